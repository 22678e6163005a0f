// How fast the web UI shows the service's data and what it moves: in
// headless Chromium against `ostrel daemon run` with 2,000 nodes in one
// group and 200 open connections through the mixed port.
// - from navigation to the first frame with data, on Home and on Policies:
//   median of 10 loads each, target under 300 ms; the baseline is the same
//   loads' page load (HTML, script and style, before any data);
// - bytes on a cold load (empty cache) and on a warm reload, and the
//   assets fetched again on the reload (target: none);
// - idle polling on Home and Policies, bytes per minute as sent (gzip) and
//   as they would be without compression (the bodies' own size).
//
//   node bench/webui_load.mjs <ostrel binary>

import { existsSync, mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  Children, answers, browserOrSkip, freePort, signIn, skip, startDaemon, until,
} from "../web/e2e/harness.mjs";

const NODES = 2000;
const CONNECTIONS = 200;
const RUNS = 10;
const TARGET_MS = 300;

const ostrel = process.argv[2] && path.resolve(process.argv[2]);
if (!ostrel || !existsSync(ostrel)) skip(`no ostrel binary at ${ostrel}`);
const browserKind = browserOrSkip();
const dir = mkdtempSync(path.join(tmpdir(), "ostrel-webui-bench-"));
const children = new Children(dir);

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// One SOCKS5 CONNECT through the mixed port to the trickling server, left open.
function openTunnel(mixed, port) {
  return new Promise((resolve, reject) => {
    const s = connect(mixed, "127.0.0.1");
    let stage = 0;
    s.once("error", reject);
    s.on("connect", () => s.write(Buffer.from([5, 1, 0])));
    s.on("data", (b) => {
      if (stage === 0 && b[0] === 5) {
        stage = 1;
        s.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 255]));
      } else if (stage === 1) {
        if (b[1] !== 0) return reject(new Error(`SOCKS5 reply ${b[1]}`));
        stage = 2;
        s.write("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        resolve(s);
      }
    });
  });
}

let status = 0;
try {
  const [mixed, browserPort, dead] = await Promise.all([freePort(), freePort(), freePort()]);
  // A server that answers slowly without end, so that the tunnels stay open.
  const trickle = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Length": String(1e9) });
    const t = setInterval(() => res.write("x".repeat(64)), 500);
    res.on("close", () => clearInterval(t));
  });
  const slowPort = await freePort();
  await new Promise((r) => trickle.listen(slowPort, "127.0.0.1", r));

  let proxies = "proxies:\n";
  const names = [];
  for (let i = 0; i < NODES; i++) {
    const name = `node-${String(i).padStart(4, "0")}`;
    names.push(name);
    proxies += `  - {name: ${name}, type: socks, server: 127.0.0.1, port: ${dead}}\n`;
  }
  const profile =
    `mode: rule\nlisten: 127.0.0.1:${mixed}\nbrowser_listen: 127.0.0.1:${browserPort}\n` +
    proxies +
    `groups:\n  - {name: Proxy, type: select, proxies: [${names.join(", ")}]}\n` +
    "rules:\n  - IP-CIDR,127.0.0.1/32,DIRECT\n  - MATCH,Proxy\n";
  const password = "bench password";
  const base = await startDaemon(children, ostrel, dir, profile, password);

  const browser = await browserKind.launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await signIn(page, base, password);
    // The engine runs, carrying the open connections.
    await page.goto(`${base}/`);
    await page.waitForSelector("#state");
    await page.click("label:has(#power)");
    await page.waitForFunction(() => document.querySelector("#state")?.textContent === "running", null, { timeout: 60000 });
    await until("the mixed port", () => answers(mixed));
    const tunnels = [];
    for (let i = 0; i < CONNECTIONS; i++) tunnels.push(await openTunnel(mixed, slowPort));

    // Bytes over the wire (headers and bodies as sent) and the bodies'
    // own size, by request, from the browser's network log.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Network.enable");
    const reqs = new Map();
    cdp.on("Network.requestWillBeSent", (e) => reqs.set(e.requestId, { url: e.request.url, wire: 0, body: 0, status: 0, cached: false }));
    cdp.on("Network.responseReceived", (e) => {
      const r = reqs.get(e.requestId);
      if (r) Object.assign(r, { status: e.response.status, cached: e.response.fromDiskCache || e.response.fromMemoryCache });
    });
    cdp.on("Network.requestServedFromCache", (e) => {
      const r = reqs.get(e.requestId);
      if (r) r.cached = true;
    });
    cdp.on("Network.dataReceived", (e) => {
      const r = reqs.get(e.requestId);
      if (r) r.body += e.dataLength;
    });
    cdp.on("Network.loadingFinished", (e) => {
      const r = reqs.get(e.requestId);
      if (r) r.wire = e.encodedDataLength;
    });
    const traffic = async (fn) => {
      reqs.clear();
      await fn();
      await page.waitForTimeout(200);
      const list = [...reqs.values()];
      const sum = (f) => list.reduce((a, r) => a + f(r), 0);
      // Fetched again: a file whose body came over the wire (a 304 or a
      // cache hit moves headers at most).
      const assets = list.filter((r) => /\/assets\/|\/$|\/#|favicon/.test(r.url) && r.wire > 1024);
      return { wire: sum((r) => r.wire), body: sum((r) => r.body), fetched: assets.map((r) => r.url.replace(base, "")) };
    };
    const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
    await cdp.send("Network.clearBrowserCache");
    await page.goto("about:blank");
    const cold = await traffic(async () => {
      await page.goto(`${base}/#home`);
      await page.waitForSelector("#state");
    });
    const warm = await traffic(async () => {
      await page.reload();
      await page.waitForSelector("#state");
    });
    console.log(`cold load: ${kb(cold.wire)} over the wire (${kb(cold.body)} of bodies)`);
    console.log(`warm reload: ${kb(warm.wire)} over the wire; assets fetched again: ${warm.fetched.length ? warm.fetched.join(" ") : "none"}`);
    if (warm.fetched.some((u) => u.includes("/assets/"))) {
      console.log("FAIL the warm reload fetches no asset again");
      status = 1;
    } else {
      console.log("PASS the warm reload fetches no asset again");
    }
    for (const p of ["home", "policies"]) {
      await page.goto(`${base}/#${p}`);
      await page.waitForTimeout(1000);
      const idle = await traffic(() => page.waitForTimeout(30000));
      console.log(`idle polling on ${p}: ${kb(idle.wire * 2)} per minute sent, ${kb(idle.body * 2)} per minute without compression (${(idle.body / Math.max(1, idle.wire)).toFixed(1)}x)`);
    }
    await cdp.detach();

    // One load of a page: when its first data was drawn, and when the page
    // itself (HTML, script and style) had loaded.
    const load = async (p) => {
      await page.goto("about:blank");
      await page.goto(`${base}/#${p}`);
      return page.evaluate(
        () =>
          new Promise((resolve) => {
            const look = () => {
              const d = performance.getEntriesByName("ostrel:first-data")[0];
              const n = performance.getEntriesByType("navigation")[0];
              if (d && n && n.loadEventEnd > 0) resolve({ data: d.startTime, page: n.loadEventEnd });
              else setTimeout(look, 5);
            };
            look();
          }),
      );
    };
    for (const p of ["home", "policies"]) {
      // A warm-up, so every run measures a browser with its caches filled.
      await load(p);
      const data = [];
      const baseline = [];
      for (let i = 0; i < RUNS; i++) {
        const r = await load(p);
        data.push(r.data);
        baseline.push(r.page);
      }
      const m = median(data);
      const b = median(baseline);
      console.log(`web UI ${p}, first data drawn (${NODES} nodes, ${CONNECTIONS} open connections): median ${m.toFixed(1)} ms of ${RUNS} (${data.map((x) => x.toFixed(0)).join(", ")})`);
      console.log(`baseline, the page itself loaded: median ${b.toFixed(1)} ms; ratio ${(m / b).toFixed(2)}`);
      const pass = m < TARGET_MS;
      console.log(`${pass ? "PASS" : "FAIL"} web UI ${p} first data under ${TARGET_MS} ms`);
      if (!pass) status = 1;
    }
    for (const t of tunnels) t.destroy();
  } finally {
    await browser.close();
    trickle.closeAllConnections?.();
    trickle.close();
  }
} catch (e) {
  status = 1;
  console.error(e.stack ?? e);
  children.dump();
} finally {
  await children.stopAll();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(status);
