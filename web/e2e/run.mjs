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
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import {
  Children, answers, browserOrSkip, freePort, rootDir, signIn, skip, startDaemon, until, which,
} from "./harness.mjs";
import { axeViolations, bigSubscription, cutWithoutTooltip, pageWidth } from "./checks.mjs";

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

  // A SOCKS server that answers nothing for a while and then hangs up: the
  // late nodes of the big subscription.
  const lateServer = net.createServer((sock) => {
    sock.on("error", () => {});
    setTimeout(() => sock.destroy(), 2500);
  });
  const late = await freePort();
  await new Promise((r) => lateServer.listen(late, "127.0.0.1", r));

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
  writeFileSync(path.join(www, "big.yaml"), bigSubscription(300, dante, late, 30));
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
      "  - {name: Auto, type: url-test, proxies: [dante, tiny]}\n" +
      "  - {name: Fallback, type: fallback, proxies: [tiny, dante]}\n" +
      "  - {name: Balance, type: load-balance, proxies: [dante, tiny]}\n" +
      "  - {name: Outer, type: select, proxies: [Auto, Fallback, Balance, DIRECT]}\n" +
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

    // Without a session every page goes to the sign-in page, and back to
    // the page asked for after it.
    await page.goto(`${base}/#rules`);
    await page.waitForURL((u) => u.pathname === "/login");
    check(new URL(page.url()).pathname === "/login", "a page opened before sign-in redirects to /login");
    await page.fill("#pw", password);
    await page.click("#go");
    await page.waitForURL((u) => u.pathname === "/" && u.hash === "#rules");
    check(true, "the deep link is kept through sign-in");
    await page.goto(`${base}/#home`);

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
    const tinyButton = 'li[data-group="Proxy"][data-member="tiny"] button.pick';
    await page.waitForSelector(tinyButton);
    await page.click(tinyButton);
    await page.waitForSelector(`${tinyButton}[aria-pressed="true"]`);
    check((await page.textContent("#notice")).includes("Proxy -> tiny"), "the service's summary is shown");
    check((await curl(mixed, `http://127.0.0.1:${echo}/`) === "127.0.0.3"), "after the pick curl goes through tinyproxy");

    // Test all fills the latency badges.
    await page.click("#test-all");
    await page.waitForFunction(() =>
      [...document.querySelectorAll('li[data-group="Proxy"] .lat')].every((e) => /ms$/.test(e.textContent ?? "")),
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

    // "Update now" says what it did.
    await page.click("#sub-plan button:text('Update now')");
    await page.waitForFunction(() => /plan updated: 2 nodes/.test(document.querySelector("#notice")?.textContent ?? ""));
    check(true, '"Update now" shows its result');
    // Removing asks first, naming what goes; "Cancel" keeps it.
    await page.click("#sub-plan button.danger");
    await page.waitForSelector("#confirm[open]");
    const subAsk = await page.textContent("#confirm-text");
    check(subAsk.includes("plan") && subAsk.includes("2 nodes"), `removing a subscription asks first (${subAsk})`);
    await page.click("#confirm-no");
    await page.waitForFunction(() => !document.querySelector("#confirm")?.open);
    check((await page.$("#sub-plan")) !== null, "and Cancel keeps it");

    // The big subscription: 300 nodes with long CJK and emoji names in a
    // group of their own.
    const added = await page.evaluate(async (url) => {
      const r = await fetch("/v1/subscriptions/add", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "big", url, group: "Big" }),
      });
      const u = await fetch("/v1/subscriptions/update", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ names: ["big"] }),
      });
      return `${r.status} ${u.status} ${await u.text()}`;
    }, `http://127.0.0.1:${nginx}/sub/big.yaml`);
    check(added.startsWith("200 200"), `the 300-node subscription is added (${added.slice(0, 120)})`);
    await page.goto(`${base}/#policies`);
    await page.waitForFunction(() => document.querySelectorAll("#group-Big li[data-member]").length === 300, null, { timeout: 30000 })
      .catch(() => {});
    const bigCount = await page.$$eval("#group-Big li[data-member]", (l) => l.length);
    check(bigCount === 300, `the Big group lists its 300 members (${bigCount}: ${await page.textContent("#group-Big")})`);
    check((await page.$("#group-Big ul.members.list")) !== null, "a big group opens as a list");
    // A group test streams: some badges show a latency while the late
    // nodes are still being tested.
    await page.click('[data-test-group="Big"]');
    await page.waitForFunction(() => {
      const lat = [...document.querySelectorAll("#group-Big .lat")].map((e) => e.textContent ?? "");
      return lat.some((x) => /ms$/.test(x)) && lat.some((x) => x === "…");
    }, null, { timeout: 20000 });
    check(true, "the first group-test results show before the last node answers");
    await page.waitForFunction(() => ![...document.querySelectorAll("#group-Big .lat")].some((e) => e.textContent === "…"), null, { timeout: 60000 });
    const failedLate = await page.$$eval("#group-Big .lat", (l) => l.filter((e) => e.textContent === "×").length);
    check(failedLate >= 10, `the late nodes and the plan entry end as failed (${failedLate})`);
    check(/Tested 300/.test(await page.textContent("#test-progress")), "the test says what it did");
    // Groups inside groups show the delay of what they use; url-test
    // members are not buttons.
    await page.click('[data-test-group="Outer"]');
    await page.waitForFunction(() => /ms$/.test(document.querySelector('li[data-group="Outer"][data-member="Auto"] .lat')?.textContent ?? ""), null, { timeout: 20000 });
    check(true, "a group inside a group shows a delay");
    check((await page.$('li[data-group="Auto"] button.pick')) === null && (await page.$('li[data-group="Auto"] .pick.auto')) !== null,
      "url-test members are shown as not clickable");
    // One node's own test.
    await page.click('li[data-group="Proxy"][data-member="tiny"] button.retest');
    await page.waitForFunction(() => /ms$/.test(document.querySelector('li[data-group="Proxy"][data-member="tiny"] .lat')?.textContent ?? ""));
    check(true, "a node has a test of its own");
    // Folding keeps the current choice in the header.
    await page.click("#group-Big button.fold");
    await page.waitForSelector("#group-Big.folded");
    check((await page.$("#group-Big li[data-member]")) === null && /→/.test(await page.textContent("#group-Big .gnow")),
      "a folded group keeps its choice in the header");
    await page.click("#group-Big button.fold");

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
    // A rule with the same key asks before it replaces the one there.
    await page.fill("#rule-text", "DOMAIN-SUFFIX,example.org,Proxy");
    await page.click("#rule-submit");
    await page.waitForSelector("#confirm[open]");
    const replaceAsk = await page.textContent("#confirm-text");
    check(replaceAsk.includes("DOMAIN-SUFFIX,example.org,DIRECT"), `replacing a rule asks first, naming it (${replaceAsk})`);
    await page.click("#confirm-no");
    check((await page.$('#rule-list code:text("DOMAIN-SUFFIX,example.org,Proxy")')) === null, "and Cancel leaves the rule alone");
    // Removing a rule asks too.
    await page.click('#rule-list li:has(code:text("DOMAIN-SUFFIX,example.org,DIRECT")) button.danger');
    await page.waitForSelector("#confirm[open]");
    check((await page.textContent("#confirm-text")).includes("DOMAIN-SUFFIX,example.org,DIRECT"), "removing a rule asks first");
    await page.click("#confirm-no");

    // The connections page shows curl's live transfer; closing it ends curl.
    const slowCurl = start("slow-curl", [
      "curl", "-sS", "-o", "/dev/null", "--limit-rate", "20k", "-x", `socks5h://127.0.0.1:${mixed}`,
      `http://127.0.0.1:${slow}/big`,
    ]);
    const curlEnded = new Promise((r) => slowCurl.once("exit", (code) => r(code)));
    // A second transfer by name, so that the list has rows to sort.
    const other = start("other-curl", [
      "curl", "-sS", "-o", "/dev/null", "--limit-rate", "10k", "-x", `socks5h://127.0.0.1:${mixed}`,
      `http://localhost:${slow}/other`,
    ]);
    await page.goto(`${base}/#overview`);
    const liveRow = `#conn-live .conn:has-text("127.0.0.1:${slow}")`;
    await page.waitForSelector(liveRow, { timeout: 20000 });
    check(true, "the connections page lists curl's live transfer");
    check(slowCurl.exitCode === null, "curl is still downloading before the close");
    // Each connection shows the user's rule line, not the engine's.
    const ruleKinds = await page.$$eval("#conn-live .conn code[data-rule-line]", (l) => l.map((e) => `${e.getAttribute("data-rule-line")} ${e.textContent}`));
    check(ruleKinds.length > 0 && ruleKinds.every((k) => k === "user MATCH,Proxy"), `a rule line for each connection (${ruleKinds.join("; ")})`);
    // Sorting by every column: the header says so and the rows follow.
    for (const key of ["host", "rule", "process", "source", "inbound", "chain", "up_bps", "down_bps", "upload", "download", "start"]) {
      await page.click(`#conn-live button.sort[data-sort="${key}"]`);
      const sorted = await page.getAttribute(`#conn-live .vhead [role=columnheader]:has(button[data-sort="${key}"])`, "aria-sort");
      check(sorted === "ascending" || sorted === "descending", `the list sorts by ${key} (${sorted})`);
    }
    await page.click('#conn-live button.sort[data-sort="host"]');
    await page.click('#conn-live button.sort[data-sort="host"]');
    const hosts = await page.$$eval("#conn-live .conn .host", (l) => l.map((e) => e.textContent ?? ""));
    check(JSON.stringify(hosts) === JSON.stringify([...hosts].sort((a, b) => b.localeCompare(a))), "sorted by host, down");
    // "Close all" asks first.
    await page.click("#close-all");
    await page.waitForSelector("#confirm[open]");
    check(/Close all \d+ open connections/.test(await page.textContent("#confirm-text")), '"Close all" asks first');
    await page.click("#confirm-no");
    check((await page.$(liveRow)) !== null, "and Cancel closes nothing");
    other.kill("SIGTERM");
    await page.click(`${liveRow} button[data-close]`);
    await page.waitForFunction(() => /closed connection /.test(document.querySelector("#notice")?.textContent ?? ""));
    const code = await Promise.race([curlEnded, new Promise((r) => setTimeout(() => r("running"), 10000))]);
    check(code !== "running" && code !== 0, `closing it on the page ends the transfer (curl exit ${code})`);
    await page.waitForSelector(`#conn-closed .conn:has-text("127.0.0.1:${slow}")`, { timeout: 10000 });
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

    // The stats page answers with its series and day cards.
    await page.goto(`${base}/#stats`);
    await page.waitForSelector("#stats-series #stats-total");
    await page.waitForSelector("#stats-days");
    check(!(await page.$("main .notbuilt")), "the stats page shows counted usage");

    // Every page at a desktop's and a phone's width in both themes: a
    // screenshot, no serious or critical axe-core violation, no name cut
    // without a tooltip, and nothing wider than the phone.
    mkdirSync(shots, { recursive: true });
    // The service keeps its newest events in memory only, stamped as they
    // happen; the pages are drawn over a month of them, long texts and every
    // kind, as a service that has run that long would list them.
    const kinds = ["select", "start", "stop", "change", "subscription", "alert", "error", "rules", "route", "update",
      "reload", "network"];
    const month = Array.from({ length: 100 }, (_, i) => ({
      time: new Date(Date.now() - (99 - i) * 7.2 * 3600 * 1000).toISOString(),
      kind: kinds[i % kinds.length],
      text: i % 3 === 0
        ? `Proxy -> 🇭🇰 香港 HKT 高速专线 ${String(i).padStart(2, "0")} | 流媒体解锁 Netflix Disney+ 4K 家宽原生IP`
        : `subscription "机场订阅 Premium ${i}" updated: 297 nodes, 3 skipped (unsupported cipher "rc4-md5")`,
    }));
    await page.route("**/v1/events?**", (r) => r.fulfill({ json: { events: month } }));
    const pages = await page.$$eval("nav a[data-page]", (l) => l.map((a) => a.getAttribute("data-page")));
    const problems = [];
    for (const scheme of ["light", "dark"]) {
      for (const [w, h] of [[1280, 800], [390, 844]]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width: w, height: h });
        for (const p of pages) {
          await page.goto(`${base}/#${p}`);
          await page.waitForSelector(`nav a[data-page="${p}"][aria-current="page"]`);
          await page.waitForFunction(() => !document.querySelector("main")?.textContent?.includes("Loading"), null, { timeout: 20000 });
          await page.waitForTimeout(300);
          await page.screenshot({ path: path.join(shots, `${p}-${w}x${h}-${scheme}.png`), fullPage: p !== "policies" });
          for (const v of await axeViolations(page)) problems.push(`${p} ${w}px ${scheme}: axe ${v.impact} ${v.id} (${v.help}): ${v.nodes.join(" | ")}`);
          const cut = await cutWithoutTooltip(page);
          if (cut.length > 0) problems.push(`${p} ${w}px ${scheme}: ${cut.length} cut without a tooltip: ${cut.slice(0, 3).join(" | ")}`);
          if (w === 390) {
            const wide = await pageWidth(page);
            if (wide > 390) problems.push(`${p} ${scheme}: ${wide} px wide at 390 px`);
          }
        }
      }
    }
    check(problems.length === 0, `every page at 1280 and 390 px in both themes passes axe, cuts no name and fits\n${problems.join("\n")}`);
    await page.unroute("**/v1/events?**");
    console.log(`screenshots in ${shots}`);
    keep.kill("SIGTERM");

    // Simplified Chinese: the UI's own words and the service's summary by its code.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(`${base}/#settings`);
    await page.selectOption("#lang", "zh");
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "设置");
    check((await page.getAttribute("html", "lang")) === "zh-CN", "the document language follows the choice");
    await page.goto(`${base}/#policies`);
    await page.click('li[data-group="Proxy"][data-member="dante"] button.pick');
    await page.waitForSelector('li[data-group="Proxy"][data-member="dante"] button.pick[aria-pressed="true"]');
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
    lateServer.close();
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
