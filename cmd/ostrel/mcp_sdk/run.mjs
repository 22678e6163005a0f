// The official MCP TypeScript client starts `ostrel mcp` over stdio against a
// real `ostrel daemon run` on loopback in a temporary data folder: it
// initialises, lists the tools (the SDK checks the answer; every input
// schema must compile as a JSON Schema) and calls a table of tools.
//
//   OSTREL_BIN=build/quick/cmd/ostrel/ostrel node run.mjs
// Exits 77 (skipped) when the client is not installed (npm ci here).

import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";

let Client, StdioClientTransport, Ajv;
try {
  ({ Client } = await import("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js"));
  Ajv = (await import("ajv")).default;
} catch (e) {
  console.log(`skipped: the MCP client is not installed (npm ci in ${path.dirname(new URL(import.meta.url).pathname)})`);
  process.exit(77);
}

const bin = process.env.OSTREL_BIN;
assert.ok(bin, "OSTREL_BIN names the ostrel program");

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), "ostrel-mcp-sdk-"));
const home = path.join(dir, "home");
fs.mkdirSync(home, { mode: 0o700 });
const [api, mixed, browser, peerA, peerB] = await Promise.all([freePort(), freePort(), freePort(), freePort(), freePort()]);
fs.writeFileSync(
  path.join(home, "profile.yaml"),
  `mode: rule
listen: 127.0.0.1:${mixed}
browser_listen: 127.0.0.1:${browser}
proxies:
  - {name: hk-01, type: socks, server: 127.0.0.1, port: ${peerA}}
  - {name: us-01, type: socks, server: 127.0.0.1, port: ${peerB}}
groups:
  - {name: Proxy, type: select, proxies: [hk-01, us-01]}
rules:
  - MATCH,Proxy
`,
  { mode: 0o600 },
);

const daemon = spawn(bin, ["--home", home, "daemon", "run", "--addr", `127.0.0.1:${api}`], {
  stdio: ["ignore", "ignore", "pipe"],
});
let daemonErr = "";
daemon.stderr.on("data", (d) => (daemonErr += d));

let client;
let failures = 0;
async function cleanup() {
  try {
    await client?.close();
  } catch {}
  daemon.kill("SIGTERM");
  await new Promise((r) => (daemon.exitCode !== null ? r() : daemon.once("exit", r)));
  fs.rmSync(dir, { recursive: true, force: true });
}

try {
  // The service answers once `ostrel status` does.
  const until = Date.now() + 20000;
  for (;;) {
    try {
      execFileSync(bin, ["--home", home, "--json", "status"], { stdio: "ignore" });
      break;
    } catch {
      if (Date.now() > until || daemon.exitCode !== null) throw new Error(`daemon run did not answer: ${daemonErr}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  const transport = new StdioClientTransport({ command: bin, args: ["--home", home, "mcp"], stderr: "inherit" });
  client = new Client({ name: "ostrel-e2e", version: "1.0.0" });
  await client.connect(transport);
  const info = client.getServerVersion();
  assert.equal(info.name, "ostrel");
  assert.match(info.version, /^v\d+\.\d+\.\d+/);
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  assert.match(client.getInstructions(), /^Ostrel is the user's proxy client\./);

  const { tools } = await client.listTools();
  assert.equal(tools.length, 120);
  assert.equal(tools[0].name, "export_profile_backup");
  assert.equal(tools.at(-1).name, "close_connections");
  const ajv = new Ajv({ strict: true, allowUnionTypes: false });
  for (const t of tools) {
    assert.equal(t.inputSchema.type, "object", t.name);
    assert.ok(t.annotations && typeof t.annotations.readOnlyHint === "boolean", t.name);
    ajv.compile(t.inputSchema); // throws on a schema that is not one
  }
  console.log(`ok   tools/list: ${tools.length} tools, every input schema compiles`);

  const text = (r) => JSON.parse(r.content[0].text);
  const cases = [
    ["status", {}, false, (v) => assert.equal(typeof v, "object")],
    ["status", { brief: true }, false, (v) => assert.equal(typeof v, "object")],
    [
      "list_nodes",
      { q: "01" },
      false,
      (v) => assert.deepEqual(v.nodes.map((n) => n.name).sort(), ["hk-01", "us-01"]),
    ],
    ["select_node", { group: "Proxy", member: "us-01" }, false, (v) => assert.equal(v.changed, true)],
    [
      "list_groups",
      {},
      false,
      (v) => {
        const proxy = v.find((g) => g.name === "Proxy");
        assert.equal(proxy.selected, "us-01", JSON.stringify(proxy));
      },
    ],
    [
      "add_rule",
      { rule: "DOMAIN-SUFFIX,dry.example,DIRECT", dry_run: true },
      false,
      (v) => assert.equal(v.dry_run, true),
    ],
    ["list_rules", {}, false, (v) => assert.equal(JSON.stringify(v).includes("dry.example"), false)],
    ["add_rule", { rule: "DOMAIN-SUFFIX,example.com,DIRECT", position: 0 }, false, (v) => assert.equal(v.changed, true)],
    [
      "explain_route",
      { host: "www.example.com" },
      false,
      (v) => assert.match(JSON.stringify(v), /DOMAIN-SUFFIX,example\.com,DIRECT/),
    ],
    ["set_mode", { mode: "global", dry_run: true }, false, (v) => assert.equal(v.dry_run, true)],
    [
      "set_module_enabled",
      { name: "m", enabled: "true" },
      true,
      (v) => {
        assert.equal(v.error, "bad_request");
        assert.match(v.message, /enabled must be boolean/);
      },
    ],
    ["install_update", {}, true, (v) => assert.equal(v.error, "bad_request")],
    ["share_node", { name: "hk-01", secrets: true }, true, (v) => assert.match(v.message, /confirm=true/)],
    ["select_node", { group: "Proxy", member: "nobody" }, true, (v) => assert.equal(typeof v.error, "string")],
    ["get_stats", { days: 7 }, false, (v) => assert.ok(Array.isArray(v.days))],
    ["list_modules", {}, false, (v) => assert.deepEqual(v.modules, [])],
    [
      "remove_rule",
      { rule: "DOMAIN-SUFFIX,nothing.example,DIRECT", if_exists: true, dry_run: true },
      false,
      (v) => assert.equal(v.changed, false),
    ],
  ];
  for (const [name, args, isError, check] of cases) {
    const label = `${name} ${JSON.stringify(args)}`;
    try {
      const r = await client.callTool({ name, arguments: args });
      assert.equal(r.isError, isError, `isError of ${r.content[0].text}`);
      if (process.env.MCP_E2E_SHOW) console.log(r.content[0].text.slice(0, 400));
      check(text(r));
      console.log(`ok   ${label}`);
    } catch (e) {
      failures++;
      console.log(`FAIL ${label}: ${e.message}`);
    }
  }

  // An unknown tool is a protocol error, not a tool result.
  await assert.rejects(client.callTool({ name: "no_such_tool", arguments: {} }), /unknown tool/);
  console.log("ok   unknown tool: protocol error");
  assert.deepEqual(await client.ping(), {});
} catch (e) {
  failures++;
  console.log(`FAIL ${e.stack}`);
} finally {
  await cleanup();
}
process.exit(failures === 0 ? 0 : 1);
