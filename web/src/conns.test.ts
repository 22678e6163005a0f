import { describe, expect, it } from "vitest";
import { ConnTracker, SORT_KEYS, matches, sortConns, windowOf } from "./conns";
import type { Connection } from "./conns";

function conn(id: string, start: string, up = 0, down = 0, extra: Partial<Connection> = {}): Connection {
  return { id, network: "tcp", host: `${id}.test`, rule: "MATCH", chain: ["Proxy", "dante"], upload: up, download: down, start, ...extra };
}

describe("ConnTracker", () => {
  it("keeps unchanged records as the same objects and takes changed ones", () => {
    const tr = new ConnTracker();
    const first = tr.update([conn("a", "2026-01-01T00:00:02Z", 1, 1), conn("b", "2026-01-01T00:00:01Z", 5, 5)], 0);
    const second = tr.update(
      [conn("c", "2026-01-01T00:00:03Z"), conn("a", "2026-01-01T00:00:02Z", 1, 1), conn("b", "2026-01-01T00:00:01Z", 5, 9)],
      1000,
    );
    expect(second.map((c) => c.id)).toEqual(["c", "a", "b"]); // the service's order
    expect(second[1]).toBe(first[0]);
    expect(second[2]).not.toBe(first[1]);
    expect(second[2].download).toBe(9);
    // A chain that changed is a change too.
    const third = tr.update([conn("a", "2026-01-01T00:00:02Z", 1, 1, { chain: ["Proxy", "tiny"] })], 2000);
    expect(third[0]).not.toBe(first[0]);
  });

  it("moves connections that went away to the closed list, newest first, bounded", () => {
    const tr = new ConnTracker(3);
    tr.update([conn("a", "2026-01-01T00:00:01Z"), conn("b", "2026-01-01T00:00:02Z"), conn("c", "2026-01-01T00:00:03Z")], 0);
    expect(tr.closed()).toEqual([]);
    tr.update([conn("b", "2026-01-01T00:00:02Z")], Date.parse("2026-01-01T00:01:00Z"));
    expect(tr.closed().map((c) => c.id)).toEqual(["c", "a"]);
    expect(tr.closed()[0].end).toBe("2026-01-01T00:01:00.000Z");
    tr.update([conn("d", "2026-01-01T00:00:04Z"), conn("e", "2026-01-01T00:00:05Z")], 0);
    expect(tr.closed().map((c) => c.id)).toEqual(["b", "c", "a"]);
    tr.update([], 0);
    expect(tr.closed().map((c) => c.id)).toEqual(["e", "d", "b"]);
    // The same answer twice closes nothing more.
    const before = tr.closed();
    tr.update([], 0);
    expect(tr.closed()).toBe(before);
  });
});

describe("matches", () => {
  const c = conn("x", "2026-01-01T00:00:00Z", 0, 0, { host: "WWW.Example.org", process: "/usr/bin/Firefox", chain: ["Proxy", "HK-1"] });
  it.each([
    ["", true],
    ["example", true],
    ["firefox", true],
    ["hk-1", true],
    ["match", true],
    ["tiny", false],
  ])("%j -> %s", (f, want) => {
    expect(matches(c, f)).toBe(want);
  });
  it("takes a record without the optional fields", () => {
    expect(matches({ id: "y", network: "udp", host: "", rule: "", chain: null as unknown as string[], upload: 0, download: 0, start: "" }, "a")).toBe(false);
  });
});

describe("windowOf", () => {
  it.each([
    // top, height, count -> first, last (33 px rows, 8 rows overscan)
    [0, 330, 5000, 0, 19],
    [33 * 100, 330, 5000, 92, 119],
    [33 * 4995, 330, 5000, 4987, 5000],
    [1e9, 330, 5000, 4999, 5000],
    [-50, 330, 3, 0, 3],
    [0, 330, 0, 0, 0],
    [0, 0, 10, 0, 9],
  ])("top %d height %d of %d -> [%d, %d)", (top, height, count, first, last) => {
    expect(windowOf(top, height, 33, count)).toEqual({ first, last });
  });
});

describe("speeds", () => {
  it("are the bytes moved since the previous answer, and settle to zero", () => {
    const tr = new ConnTracker();
    tr.update([conn("a", "2026-01-01T00:00:00Z", 100, 1000)], 10_000);
    const [moved] = tr.update([conn("a", "2026-01-01T00:00:00Z", 300, 5000)], 12_000);
    expect(moved.up_bps).toBe(100);
    expect(moved.down_bps).toBe(2000);
    const [idle] = tr.update([conn("a", "2026-01-01T00:00:00Z", 300, 5000)], 13_000);
    expect(idle).not.toBe(moved); // its speed changed to zero
    expect(idle.down_bps).toBe(0);
    const [still] = tr.update([conn("a", "2026-01-01T00:00:00Z", 300, 5000)], 14_000);
    expect(still).toBe(idle);
  });
});

describe("sortConns", () => {
  const list = [
    conn("b", "2026-01-01T00:00:02Z", 5, 50, { process: "/usr/bin/zsh", source_ip: "10.0.0.2", inbound: "mixed", rule_line: "MATCH,Proxy", up_bps: 9, down_bps: 1 }),
    conn("a", "2026-01-01T00:00:03Z", 7, 10, { process: "/usr/bin/curl", source_ip: "10.0.0.9", inbound: "tun", rule_line: "DOMAIN,a.test,Proxy", up_bps: 1, down_bps: 3, chain: ["Auto", "x"] }),
    conn("c", "2026-01-01T00:00:01Z", 6, 30, { process: "/opt/app", source_ip: "10.0.0.1", inbound: "http", up_bps: 5, down_bps: 2, rule: "final", chain: ["Proxy", "tiny"] }),
  ];
  it("orders by every column both ways, ties in the service's order", () => {
    const want: Record<string, string[]> = {
      host: ["a", "b", "c"],
      rule: ["a", "c", "b"],
      process: ["c", "a", "b"],
      source: ["c", "b", "a"],
      inbound: ["c", "b", "a"],
      chain: ["a", "b", "c"],
      up_bps: ["a", "c", "b"],
      down_bps: ["b", "c", "a"],
      upload: ["b", "c", "a"],
      download: ["a", "c", "b"],
      start: ["c", "b", "a"],
    };
    for (const key of SORT_KEYS) {
      expect(sortConns(list, { key, desc: false }).map((c) => c.id), key).toEqual(want[key]);
      expect(sortConns(list, { key, desc: true }).map((c) => c.id), key).toEqual([...want[key]].reverse());
    }
    expect(sortConns(list, null)).toBe(list);
  });
  it("keeps equal keys in their order", () => {
    const same = [conn("x", "2026-01-01T00:00:00Z", 1, 1), conn("y", "2026-01-01T00:00:00Z", 1, 1)];
    expect(sortConns(same, { key: "upload", desc: true }).map((c) => c.id)).toEqual(["x", "y"]);
  });
});
