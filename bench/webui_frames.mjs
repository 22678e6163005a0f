// How the web UI's connections page holds up under many live connections:
// in headless Chromium, the page polls a stand-in service that answers
// 5,000 connections whose counters move and a few of which open and close
// at every answer, while the list is scrolled. Each update leaves its
// frame's script, style and layout time on the browser's performance
// timeline ("ostrel:conns-frame" measures); the browser's own long
// animation frames and its script, style and layout totals are printed
// beside them. Target: the 95th percentile under 16 ms; the baseline is
// the same run with 200 connections, printed as a ratio.
//
//   node bench/webui_frames.mjs
//
// The stand-in serves the built UI from internal/webui/dist, so no
// service needs to run.

import { existsSync, readFileSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { browserOrSkip, rootDir, skip } from "../web/e2e/harness.mjs";

const MANY = 5000;
const FEW = 200;
const SECONDS = 8;
const TARGET_MS = 16;

const dist = path.join(rootDir, "internal/webui/dist");
if (!existsSync(path.join(dist, "index.html"))) skip(`no built web UI in ${dist}`);
const browserKind = browserOrSkip();

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// The stand-in's connection list: `count` records, newest first; every
// answer moves the counters of a tenth of them and replaces ten.
function connections(count) {
  let serial = 0;
  const make = () => {
    const n = serial++;
    return {
      id: `00000000-0000-4000-8000-${String(n).padStart(12, "0")}`,
      network: "tcp",
      host: `host-${n % 977}.example.org`,
      dest_port: "443",
      rule: n % 3 ? "DOMAIN-SUFFIX,example.org" : "MATCH",
      chain: ["Proxy", `node-${n % 50}`],
      upload: 0,
      download: 0,
      start: new Date(Date.now() - (count - n) * 1000).toISOString(),
    };
  };
  let list = Array.from({ length: count }, make).reverse();
  let round = 0;
  return () => {
    round++;
    for (let i = round % 10; i < list.length; i += 10) {
      list[i].upload += 1500;
      list[i].download += 64000;
    }
    list = [...Array.from({ length: 10 }, make).reverse(), ...list.slice(0, list.length - 10)];
    return JSON.stringify({ connections: list });
  };
}

function standIn(count) {
  const next = connections(count);
  return http.createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    if (url.pathname === "/v1/connections") {
      const body = next();
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) });
      return res.end(body);
    }
    if (url.pathname === "/v1/app") {
      res.writeHead(200, { "Content-Type": "application/json" });
      return res.end('{"app":false,"restart":false}');
    }
    if (url.pathname.startsWith("/v1/")) {
      res.writeHead(501, { "Content-Type": "application/json" });
      return res.end('{"error":"unsupported","message":"not here","retryable":false,"reason_code":"api.not_built"}');
    }
    const file = path.join(dist, url.pathname === "/" ? "index.html" : path.normalize(url.pathname));
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404);
      return res.end();
    }
    res.writeHead(200, { "Content-Type": TYPES[path.extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
}

const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};

// One run: the page under `count` connections for SECONDS while scrolled.
async function run(browser, count) {
  const server = standIn(count);
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    await page.goto(`${base}/#overview`);
    await page.waitForSelector("#conn-live .conn");
    await page.waitForFunction((n) => document.querySelector("#conn-total")?.textContent?.endsWith(` ${n}`), count);
    // The browser's own totals of script, style and layout time over the run.
    const cdp = await context.newCDPSession(page);
    await cdp.send("Performance.enable");
    const metrics = async () =>
      Object.fromEntries((await cdp.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const before = await metrics();
    const out = await page.evaluate(async (seconds) => {
      const long = [];
      try {
        new PerformanceObserver((l) => long.push(...l.getEntries().map((e) => e.duration))).observe({
          type: "long-animation-frame",
        });
      } catch {
        // An older browser without long animation frames: the measures alone.
      }
      performance.clearMeasures("ostrel:conns-frame");
      const box = document.querySelector("#conn-live");
      const end = performance.now() + seconds * 1000;
      let dir = 1;
      await new Promise((done) => {
        const step = () => {
          if (performance.now() >= end) return done();
          box.scrollTop += dir * 700;
          if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1 || box.scrollTop <= 0) dir = -dir;
          setTimeout(step, 50);
        };
        step();
      });
      await new Promise((r) => setTimeout(r, 100));
      const frames = performance.getEntriesByName("ostrel:conns-frame", "measure").map((m) => m.duration);
      const rows = document.querySelectorAll("#conn-live .conn").length;
      return { frames, long, rows };
    }, SECONDS);
    const after = await metrics();
    const ms = (k) => (after[k] - before[k]) * 1000;
    out.work = { script: ms("ScriptDuration"), style: ms("RecalcStyleDuration"), layout: ms("LayoutDuration"), task: ms("TaskDuration") };
    return out;
  } finally {
    await context.close();
    server.closeAllConnections?.();
    server.close();
  }
}

let status = 0;
const browser = await browserKind.launch();
try {
  const few = await run(browser, FEW);
  const many = await run(browser, MANY);
  const show = (name, r) =>
    console.log(
      `web UI connections, ${name}: ${r.frames.length} frames, median ${pct(r.frames, 50).toFixed(2)} ms, ` +
        `p95 ${pct(r.frames, 95).toFixed(2)} ms, max ${Math.max(...r.frames).toFixed(2)} ms, ` +
        `${r.long.length} long animation frames, ${r.rows} rows drawn; per frame the browser spent ` +
        `${(r.work.script / r.frames.length).toFixed(2)} ms in script, ${(r.work.style / r.frames.length).toFixed(2)} ms in style, ` +
        `${(r.work.layout / r.frames.length).toFixed(2)} ms in layout (all tasks ${(r.work.task / r.frames.length).toFixed(2)} ms)`,
    );
  show(`${MANY} connections`, many);
  show(`baseline ${FEW} connections`, few);
  const p95 = pct(many.frames, 95);
  console.log(`ratio p95 ${MANY} / ${FEW}: ${(p95 / pct(few.frames, 95)).toFixed(2)}`);
  const pass = many.frames.length > 0 && p95 < TARGET_MS;
  console.log(`${pass ? "PASS" : "FAIL"} web UI connections frame time under ${TARGET_MS} ms with ${MANY} updating`);
  if (!pass) status = 1;
} catch (e) {
  status = 1;
  console.error(e.stack ?? e);
} finally {
  await browser.close();
}
process.exit(status);
