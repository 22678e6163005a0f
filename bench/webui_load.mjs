// How fast the web UI shows the service's data: in headless Chromium, from
// navigation to the first frame of the home page with the status drawn,
// against `ostrel daemon run` with 2,000 nodes in one group and 200 open
// connections through the mixed port. Median of 10 loads, target under
// 300 ms; the baseline is the same loads' page load (HTML, script and
// style, before any data), printed as a ratio.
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

    // One load of the home page: when its first data was drawn, and when
    // the page itself (HTML, script and style) had loaded.
    const load = async () => {
      await page.goto("about:blank");
      await page.goto(`${base}/#home`);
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
    // A warm-up, so every run measures a browser with its caches filled.
    await load();
    const home = [];
    const baseline = [];
    for (let i = 0; i < RUNS; i++) {
      const r = await load();
      home.push(r.data);
      baseline.push(r.page);
    }
    for (const t of tunnels) t.destroy();
    const m = median(home);
    const b = median(baseline);
    console.log(`web UI home, first data drawn (${NODES} nodes, ${CONNECTIONS} open connections): median ${m.toFixed(1)} ms of ${RUNS} (${home.map((x) => x.toFixed(0)).join(", ")})`);
    console.log(`baseline, the page itself loaded: median ${b.toFixed(1)} ms; ratio ${(m / b).toFixed(2)}`);
    const pass = m < TARGET_MS;
    console.log(`${pass ? "PASS" : "FAIL"} web UI first data under ${TARGET_MS} ms`);
    if (!pass) status = 1;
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
