// End-to-end run of the web UI in headless Chromium against a real
// `ostrel daemon run` in a temporary data folder, reached through the web
// UI server with a password. Peers on 127.0.0.1: dante (leaves from
// 127.0.0.2), tinyproxy (from 127.0.0.3), nginx serving a subscription,
// and an HTTP server that answers with the caller's address.
//
//   node web/e2e/run.mjs <ostrel binary>
//
// Exits 0 on success, 77 when something it needs is missing, 1 on a
// failed check. Screenshots go to $OSTREL_WEBUI_SHOTS (default
// build/webui-shots under the source tree).

import { execFile } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  Children, answers, browserOrSkip, freePort, rootDir, signIn, skip, startDaemon, until, which,
} from "./harness.mjs";

const ostrel = process.argv[2] && path.resolve(process.argv[2]);
if (!ostrel || !existsSync(ostrel)) skip(`no ostrel binary at ${ostrel}`);
const browserKind = browserOrSkip();
for (const p of ["nginx", "tinyproxy", "curl"]) if (!which(p)) skip(`${p} is not installed`);
const danted = existsSync("/usr/sbin/danted") ? "/usr/sbin/danted" : which("danted");
if (!danted) skip("dante-server is not installed");

const shots = path.resolve(process.env.OSTREL_WEBUI_SHOTS || path.join(rootDir, "build/webui-shots"));
const dir = mkdtempSync(path.join(tmpdir(), "ostrel-webui-e2e-"));
const children = new Children(dir);
const start = (name, argv) => children.start(name, argv);
let failed = false;

// Asynchronous: the answering HTTP server lives in this process.
function curl(mixed, url) {
  return new Promise((resolve) => {
    execFile("curl", ["-sS", "--max-time", "10", "-x", `socks5h://127.0.0.1:${mixed}`, url], (err, out, errText) =>
      resolve(err ? `curl failed: ${errText || err.message}` : out),
    );
  });
}

function check(cond, what) {
  if (!cond) throw new Error(`check failed: ${what}`);
  console.log(`ok - ${what}`);
}

async function main() {
  const [dante, tiny, echo, nginx, mixed, browserPort] = await Promise.all(Array.from({ length: 6 }, freePort));

  // Peers.
  writeFileSync(
    path.join(dir, "danted.conf"),
    `logoutput: stderr\ninternal: 127.0.0.1 port = ${dante}\nexternal: 127.0.0.2\nsocksmethod: none\n` +
      "clientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n" +
      "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n" +
      "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: bind connect udpassociate bindreply udpreply\n}\n",
  );
  start("danted", [danted, "-f", path.join(dir, "danted.conf"), "-N", "1", "-p", path.join(dir, "danted.pid")]);
  writeFileSync(
    path.join(dir, "tinyproxy.conf"),
    `Port ${tiny}\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nUser nobody\nGroup nogroup\nAllow 127.0.0.1\n` +
      "LogLevel Info\nBasicAuth tp-user tp-secret\nBind 127.0.0.3\n",
  );
  start("tinyproxy", ["tinyproxy", "-d", "-c", path.join(dir, "tinyproxy.conf")]);

  const echoServer = http.createServer((req, res) => {
    const body = (req.socket.remoteAddress ?? "").replace(/^::ffff:/, "");
    res.writeHead(200, { "Content-Type": "text/plain", "Content-Length": Buffer.byteLength(body), Connection: "close" });
    res.end(body);
  });
  await new Promise((r) => echoServer.listen(echo, "127.0.0.1", r));
  // A download that trickles without end, for the live-connection checks.
  const slowServer = http.createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": String(1e9) });
    const chunk = Buffer.alloc(4096, 120);
    const t = setInterval(() => res.write(chunk), 20);
    res.on("close", () => clearInterval(t));
  });
  const slow = await freePort();
  await new Promise((r) => slowServer.listen(slow, "127.0.0.1", r));

  const www = path.join(dir, "www");
  const ntmp = path.join(dir, "nginx-tmp");
  mkdirSync(www, { recursive: true });
  mkdirSync(ntmp, { recursive: true });
  writeFileSync(
    path.join(www, "plan.yaml"),
    "proxies:\n" +
      `  - {name: "HK sub-dante", type: socks5, server: 127.0.0.1, port: ${dante}}\n` +
      `  - {name: "JP sub-tiny", type: http, server: 127.0.0.1, port: ${tiny}, username: tp-user, password: tp-secret}\n`,
  );
  writeFileSync(
    path.join(dir, "nginx.conf"),
    `master_process off;\ndaemon off;\nworker_processes 1;\npid ${ntmp}/nginx.pid;\nerror_log ${ntmp}/error.log;\n` +
      "events { worker_connections 64; }\nhttp {\n  access_log off;\n" +
      `  client_body_temp_path ${ntmp};\n  proxy_temp_path ${ntmp};\n  fastcgi_temp_path ${ntmp};\n` +
      `  uwsgi_temp_path ${ntmp};\n  scgi_temp_path ${ntmp};\n` +
      `  server {\n    listen 127.0.0.1:${nginx};\n    location /sub/ {\n      alias ${www}/;\n` +
      '      add_header Subscription-Userinfo "upload=1073741824; download=3221225472; total=107374182400; expire=4102444800";\n' +
      '      add_header Profile-Update-Interval "6";\n    }\n  }\n}\n',
  );
  start("nginx", ["nginx", "-c", path.join(dir, "nginx.conf"), "-p", ntmp]);

  for (const [name, port] of [["dante", dante], ["tinyproxy", tiny], ["nginx", nginx]]) {
    await until(`${name} on ${port}`, () => answers(port));
  }

  // The service.
  const password = "correct horse";
  const base = await startDaemon(
    children,
    ostrel,
    dir,
    `mode: rule\nlisten: 127.0.0.1:${mixed}\nbrowser_listen: 127.0.0.1:${browserPort}\n` +
      `test_url: http://127.0.0.1:${echo}/\n` +
      "proxies:\n" +
      `  - {name: dante, type: socks, server: 127.0.0.1, port: ${dante}}\n` +
      `  - {name: tiny, type: http, server: 127.0.0.1, port: ${tiny}, username: tp-user, password: tp-secret}\n` +
      "groups:\n  - {name: Proxy, type: select, proxies: [dante, tiny]}\n" +
      "rules:\n  - MATCH,Proxy\n",
    password,
  );

  const browser = await browserKind.launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "light", locale: "en-US" });
    const page = await context.newPage();
    const outside = [];
    page.on("request", (r) => {
      if (!r.url().startsWith(base)) outside.push(r.url());
    });
    const pageErrors = [];
    page.on("pageerror", (e) => pageErrors.push(String(e)));

    // Without a session every page goes to the sign-in page.
    await page.goto(`${base}/#policies`);
    await page.waitForURL((u) => u.pathname === "/login");
    check(new URL(page.url()).pathname === "/login", "a page opened before sign-in redirects to /login");
    await signIn(page, base, password);

    // Home: the switch starts the core.
    await page.waitForSelector("#state");
    check((await page.textContent("#state")) === "stopped", "home shows stopped before the switch");
    await page.click("label:has(#power)");
    await page.waitForFunction(() => document.querySelector("#state")?.textContent === "running");
    check(true, 'home shows "running" after the switch');
    await until("the mixed port", () => answers(mixed));
    check((await curl(mixed, `http://127.0.0.1:${echo}/`) === "127.0.0.2"), "the first curl goes through dante");

    // Policies: picking tiny moves the next curl.
    await page.goto(`${base}/#policies`);
    const tinyButton = 'button[data-group="Proxy"][data-member="tiny"]';
    await page.waitForSelector(tinyButton);
    await page.click(tinyButton);
    await page.waitForSelector(`${tinyButton}[aria-pressed="true"]`);
    check((await page.textContent("#notice")).includes("Proxy -> tiny"), "the service's summary is shown");
    check((await curl(mixed, `http://127.0.0.1:${echo}/`) === "127.0.0.3"), "after the pick curl goes through tinyproxy");

    // Test all fills the latency badges.
    await page.click("#test-all");
    await page.waitForFunction(() =>
      [...document.querySelectorAll('button[data-group="Proxy"] .lat')].every((e) => /ms$/.test(e.textContent ?? "")),
    );
    check(true, "test all shows a latency for every member");

    // A page opened by its address lands there, and so does the event.
    await page.goto(`${base}/#subscriptions`);
    await page.waitForSelector('nav a[data-page="subscriptions"][aria-current="page"]');
    check((await page.textContent("h1")) === "Subscriptions", '"/#subscriptions" lands on the subscriptions page');
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("ostrel-go", { detail: "rules" })));
    await page.waitForSelector('nav a[data-page="rules"][aria-current="page"]');
    check(true, "the ostrel-go event opens its page");
    await page.goto(`${base}/#subscriptions`);

    // Adding a subscription by address lists its nodes and usage.
    await page.fill("#sub-name", "plan");
    await page.fill("#sub-url", `http://127.0.0.1:${nginx}/sub/plan.yaml`);
    await page.click("#sub-submit");
    await page.waitForSelector("#sub-plan .nodes", { timeout: 20000 });
    await page.waitForFunction(() => document.querySelector("#sub-plan .nodes")?.textContent === "2", null, { timeout: 20000 });
    const usage = await page.textContent("#sub-plan .usage");
    check(usage.includes("Used 4.0 GB of 100 GB"), `the subscription shows its usage (${usage.trim()})`);

    // Rules: a new rule changes the explanation.
    await page.goto(`${base}/#rules`);
    await page.fill("#explain-host", "www.example.org");
    await page.click("#explain-go");
    await page.waitForSelector("#explain-out .policy");
    check((await page.textContent("#explain-out .policy")) === "Proxy", "www.example.org goes to Proxy");
    await page.fill("#rule-text", "DOMAIN-SUFFIX,example.org,DIRECT");
    await page.click("#rule-submit");
    await page.waitForSelector('#rule-list code:text("DOMAIN-SUFFIX,example.org,DIRECT")');
    await page.click("#explain-go");
    await page.waitForFunction(() => document.querySelector("#explain-out .policy")?.textContent === "DIRECT");
    check(true, "after adding the rule it goes DIRECT");

    // The connections page shows curl's live transfer; closing it ends curl.
    const slowCurl = start("slow-curl", [
      "curl", "-sS", "-o", "/dev/null", "--limit-rate", "20k", "-x", `socks5h://127.0.0.1:${mixed}`,
      `http://127.0.0.1:${slow}/big`,
    ]);
    const curlEnded = new Promise((r) => slowCurl.once("exit", (code) => r(code)));
    await page.goto(`${base}/#overview`);
    const liveRow = `#conn-live .conn:has-text(":${slow}")`;
    await page.waitForSelector(liveRow, { timeout: 20000 });
    check(true, "the connections page lists curl's live transfer");
    check(slowCurl.exitCode === null, "curl is still downloading before the close");
    await page.click(`${liveRow} button[data-close]`);
    await page.waitForFunction(() => /closed connection /.test(document.querySelector("#notice")?.textContent ?? ""));
    const code = await Promise.race([curlEnded, new Promise((r) => setTimeout(() => r("running"), 10000))]);
    check(code !== "running" && code !== 0, `closing it on the page ends the transfer (curl exit ${code})`);
    await page.waitForSelector(`#conn-closed .conn:has-text(":${slow}")`, { timeout: 10000 });
    check((await page.$(liveRow)) === null, "and it moves to recently closed");

    // Home: the open-connection count and the speed chart.
    const keep = start("keep-curl", [
      "curl", "-sS", "-o", "/dev/null", "--limit-rate", "20k", "-x", `socks5h://127.0.0.1:${mixed}`,
      `http://127.0.0.1:${slow}/big`,
    ]);
    await page.goto(`${base}/#home`);
    await page.waitForFunction(() => Number(document.querySelector("#conn-count")?.textContent) >= 1, null, { timeout: 20000 });
    await page.waitForSelector("#speed .chart canvas");
    await page.waitForFunction(() => /[1-9][0-9.]* KB\/s/.test(document.querySelector("#speed .down")?.textContent ?? ""), null, { timeout: 20000 });
    check(true, `home shows the open connection and its speed (${(await page.textContent("#speed .down")).trim()})`);

    // The log page follows the service's log.
    await page.goto(`${base}/#logs`);
    await page.waitForSelector("#log-lines .line", { timeout: 20000 });
    const before = await page.$$eval("#log-lines .line", (l) => l.length);
    await page.click("#log-pause");
    check((await page.getAttribute("#log-pause", "aria-pressed")) === "true", `the log page shows ${before} lines and pauses`);
    await page.selectOption("#log-level", "error");
    await page.click("#log-pause");
    await page.waitForFunction(() => !document.querySelector("#log-lines .lv-info"));
    check(true, "the level filter asks for errors only");

    // Routes that are not built say so in one sentence.
    await page.goto(`${base}/#stats`);
    await page.waitForSelector("main .notbuilt");
    check((await page.textContent("main .notbuilt")) === "Not available in this build yet.", "the stats page says it is not built");

    // Screenshots: home, policies and overview, two sizes, two themes.
    mkdirSync(shots, { recursive: true });
    for (const scheme of ["light", "dark"]) {
      for (const [w, h] of [[1280, 800], [360, 740]]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width: w, height: h });
        for (const p of ["home", "policies", "overview"]) {
          await page.goto(`${base}/#${p}`);
          await page.waitForSelector(`nav a[data-page="${p}"][aria-current="page"]`);
          await page.waitForFunction(() => !document.querySelector("main")?.textContent?.includes("Loading"));
          await page.waitForTimeout(300);
          const file = path.join(shots, `${p}-${w}x${h}-${scheme}.png`);
          await page.screenshot({ path: file });
        }
        // Nothing is wider than the window at 360 px.
        if (w === 360) {
          const wide = await page.evaluate(() => document.documentElement.scrollWidth);
          check(wide <= 360, `no sideways scrolling at 360 px in ${scheme} (${wide})`);
        }
      }
    }
    console.log(`screenshots in ${shots}`);
    keep.kill("SIGTERM");

    // Simplified Chinese: the UI's own words and the service's summary by its code.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/#settings`);
    await page.selectOption("#lang", "zh");
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "设置");
    check((await page.getAttribute("html", "lang")) === "zh-CN", "the document language follows the choice");
    await page.goto(`${base}/#policies`);
    await page.click('button[data-group="Proxy"][data-member="dante"]');
    await page.waitForSelector('button[data-group="Proxy"][data-member="dante"][aria-pressed="true"]');
    const zhNotice = await page.textContent("#notice");
    check(zhNotice.includes("Proxy → dante") && !zhNotice.includes("->"), `the summary is translated by its code (${zhNotice})`);
    check((await curl(mixed, `http://127.0.0.1:${echo}/`)) === "127.0.0.2", "and curl goes through dante again");
    await page.reload();
    await page.waitForSelector('nav a[data-page="home"]:text("首页")');
    check(true, "the language choice outlives a reload");
    check(outside.length === 0, `no request leaves the service (${outside.join(", ")})`);
    check(pageErrors.length === 0, `no script errors (${pageErrors.join("; ")})`);
  } catch (e) {
    // What the page showed when a check failed.
    try {
      mkdirSync(shots, { recursive: true });
      const pages = browser.contexts().flatMap((c) => c.pages());
      for (const p of pages) {
        await p.screenshot({ path: path.join(shots, "failure.png") });
        console.error(`page ${p.url()}:\n${(await p.textContent("body"))?.slice(0, 2000)}`);
      }
    } catch {
      // The browser itself may be gone.
    }
    throw e;
  } finally {
    await browser.close();
    echoServer.close();
    slowServer.closeAllConnections?.();
    slowServer.close();
  }
}

try {
  await main();
  console.log("PASS");
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
  children.dump();
} finally {
  await children.stopAll();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
