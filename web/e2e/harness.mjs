// Helpers shared by the browser run and the web UI benchmark: free ports,
// child processes with captured output, waiting on a condition, and
// starting `ostrel daemon run` with its web UI server and a password.

import { execFileSync, spawn } from "node:child_process";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { connect, createServer } from "node:net";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const SKIP = 77;
export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
export const rootDir = path.resolve(webDir, "..");

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

export function which(name) {
  try {
    return execFileSync("sh", ["-c", `command -v ${name}`], { encoding: "utf8" }).trim() || null;
  } catch {
    return null;
  }
}

// playwright-core from web/node_modules and the system's Chromium, or a skip.
export function browserOrSkip() {
  let chromium;
  try {
    chromium = createRequire(path.join(webDir, "package.json"))("playwright-core").chromium;
  } catch {
    skip("playwright-core is not installed (run npm ci in web/)");
  }
  const executablePath = which("chromium") ?? which("chromium-browser");
  if (!executablePath) skip("chromium is not on PATH");
  return {
    launch: () =>
      chromium.launch({
        executablePath,
        headless: true,
        // Chromium's sandbox refuses to run as root.
        args: process.getuid?.() === 0 ? ["--no-sandbox"] : [],
      }),
  };
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export function answers(port) {
  return new Promise((resolve) => {
    const s = connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

export async function until(what, fn, ms = 15000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
}

// Child processes started in `dir`; `stopAll` ends them.
export class Children {
  constructor(dir) {
    this.dir = dir;
    this.list = [];
  }
  start(name, argv) {
    const out = [];
    const c = spawn(argv[0], argv.slice(1), { cwd: this.dir, stdio: ["ignore", "pipe", "pipe"] });
    c.stdout.on("data", (b) => out.push(b));
    c.stderr.on("data", (b) => out.push(b));
    c.on("exit", () => writeFileSync(path.join(this.dir, `${name}.log`), Buffer.concat(out)));
    c.logText = () => Buffer.concat(out).toString();
    this.list.push(c);
    return c;
  }
  dump() {
    for (const c of this.list) console.error(`--- ${c.spawnargs[0]}\n${c.logText().slice(-3000)}`);
  }
  async stopAll() {
    for (const c of [...this.list].reverse()) if (c.exitCode === null) c.kill("SIGTERM");
    await new Promise((r) => setTimeout(r, 300));
    for (const c of this.list) if (c.exitCode === null) c.kill("SIGKILL");
  }
}

// `ostrel daemon run` on a fresh data folder holding `profile`, with the
// web UI server behind `password`; resolves to the web UI's base address.
export async function startDaemon(children, ostrel, dir, profile, password) {
  const home = path.join(dir, "home");
  mkdirSync(home, { recursive: true });
  chmodSync(home, 0o700);
  writeFileSync(path.join(home, "profile.yaml"), profile);
  execFileSync(ostrel, ["--home", home, "web", "password"], { input: `${password}\n`, cwd: dir });
  const [api, web] = [await freePort(), await freePort()];
  const daemon = children.start("daemon", [
    ostrel, "--home", home, "daemon", "run", "--addr", `127.0.0.1:${api}`, "--web-addr", `127.0.0.1:${web}`,
  ]);
  await until("the web UI server", () => answers(web), 30000).catch((e) => {
    throw new Error(`${e.message}\n${daemon.logText()}`);
  });
  return `http://127.0.0.1:${web}`;
}

// Signs in on the sign-in page; the page then holds the session cookie.
export async function signIn(page, base, password) {
  await page.goto(`${base}/login`);
  await page.fill("#pw", password);
  await page.click("#go");
  await page.waitForURL((u) => u.pathname === "/");
}
