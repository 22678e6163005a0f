// The stats page over a month of generated usage, in headless Chromium:
// screenshots at 1280×800 and 360×740 in both themes, axe-core, nothing
// cut without a tooltip and nothing wider than the phone.
//
//   node web/e2e/stats.mjs <ostrel binary>
//
// Exits 0 on success, 77 when something it needs is missing, 1 on a
// failed check. Screenshots go to $OSTREL_WEBUI_SHOTS (default
// build/webui-shots under the source tree) as stats-month-<w>x<h>-<theme>.png.

import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { Children, browserOrSkip, freePort, rootDir, signIn, skip, startDaemon, which } from "./harness.mjs";
import { axeViolations, cutWithoutTooltip, pageWidth } from "./checks.mjs";

const ostrel = process.argv[2] && path.resolve(process.argv[2]);
if (!ostrel || !existsSync(ostrel)) skip(`no ostrel binary at ${ostrel}`);
const browserKind = browserOrSkip();
if (!which("python3")) skip("python3 is not installed");

const shots = path.resolve(process.env.OSTREL_WEBUI_SHOTS || path.join(rootDir, "build/webui-shots"));
const dir = mkdtempSync(path.join(tmpdir(), "ostrel-stats-e2e-"));
const children = new Children(dir);
const password = "stats-e2e-password";

// A month of days and two days of hours, in the store's own table, local time.
const generate = `
import datetime, random, sqlite3, sys
random.seed(7)
db = sqlite3.connect(sys.argv[1])
db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE TABLE IF NOT EXISTS usage(bucket TEXT NOT NULL, kind INTEGER NOT NULL, name TEXT NOT NULL, "
           "up INTEGER NOT NULL, down INTEGER NOT NULL, PRIMARY KEY(bucket, kind, name)) WITHOUT ROWID")
apps = ["Firefox", "curl", "Telegram", "Spotify", "Steam", "git", "code", "Slack", "zoom", "apt", "Signal", "Discord"]
lines = ["JP 01 東京", "US West 🇺🇸", "DIRECT", "HK 02"]
devices = ["192.168.1.20", "192.168.1.31", "192.168.1.45"]
now = datetime.datetime.now()
rows = []
def bucket(key, scale):
    total = 0
    for i, a in enumerate(apps):
        up, down = int(scale * random.uniform(0.02, 0.1) / (i + 1)), int(scale * random.uniform(0.3, 1.0) / (i + 1))
        rows.append((key, 0, a, up, down))
        rows.append((key, 1, lines[i % len(lines)], up, down))
        rows.append((key, 2, devices[i % len(devices)], up, down))
for d in range(30):
    bucket((now - datetime.timedelta(days=d)).strftime("%Y-%m-%d"), 2e9 * random.uniform(0.3, 1.0))
for h in range(48):
    t = now.replace(minute=0, second=0) - datetime.timedelta(hours=h)
    bucket(t.strftime("%Y-%m-%dT%H"), 1e8 * random.uniform(0.1, 1.0))
agg = {}
for r in rows:
    k = r[:3]
    u, d = agg.get(k, (0, 0))
    agg[k] = (u + r[3], d + r[4])
db.executemany("INSERT OR REPLACE INTO usage VALUES(?,?,?,?,?)", [k + v for k, v in agg.items()])
db.commit()
`;

let failed = false;
function check(ok, what) {
  console.log(`${ok ? "ok  " : "FAIL"} ${what}`);
  if (!ok) failed = true;
}

try {
  const home = path.join(dir, "home");
  mkdirSync(home, { recursive: true, mode: 0o700 });
  execFileSync("python3", ["-c", generate, path.join(home, "stats.db")]);
  const base = await startDaemon(children, ostrel, dir, `mode: rule\nlisten: 127.0.0.1:${await freePort()}\nrules:\n  - MATCH,DIRECT\n`, password);
  const browser = await browserKind.launch();
  try {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, colorScheme: "light", locale: "en-US" });
    const page = await context.newPage();
    await signIn(page, base, password);
    mkdirSync(shots, { recursive: true });
    const problems = [];
    for (const scheme of ["light", "dark"]) {
      for (const [w, h] of [[1280, 800], [360, 740]]) {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width: w, height: h });
        await page.goto(`${base}/#stats`);
        await page.waitForSelector("#stats-series .usage-items li");
        await page.waitForSelector("#stats-days table");
        await page.click('#stats-series button[data-value="30d"]');
        await page.waitForTimeout(800);
        await page.screenshot({ path: path.join(shots, `stats-month-${w}x${h}-${scheme}.png`), fullPage: true });
        for (const v of await axeViolations(page)) problems.push(`${w}px ${scheme}: axe ${v.impact} ${v.id}: ${v.nodes.join(" | ")}`);
        const cut = await cutWithoutTooltip(page);
        if (cut.length > 0) problems.push(`${w}px ${scheme}: cut without a tooltip: ${cut.slice(0, 3).join(" | ")}`);
        if (w === 360 && (await pageWidth(page)) > 360) problems.push(`${scheme}: wider than 360 px`);
      }
    }
    const rows = await page.$$eval("#stats-days tbody tr", (l) => l.length);
    check(rows === 30, `a month of days is listed (${rows})`);
    check(problems.length === 0, `the stats page passes axe, cuts no name and fits\n${problems.join("\n")}`);
    console.log(`screenshots in ${shots}`);
  } finally {
    await browser.close();
  }
} catch (e) {
  console.error(e);
  children.dump();
  failed = true;
} finally {
  await children.stopAll();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
