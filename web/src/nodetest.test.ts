import { describe, expect, it } from "vitest";
import { memberDelay, nodesOf, runLimited } from "./nodetest";
import type { GroupInfo } from "./types";

describe("memberDelay", () => {
  const groups = new Map<string, GroupInfo>([
    ["Auto", { name: "Auto", type: "url-test", members: ["hk", "jp"], now: "jp" }],
    ["Outer", { name: "Outer", type: "select", members: ["Auto"], selected: "Auto" }],
    ["Loop", { name: "Loop", type: "select", members: ["Loop"], selected: "Loop" }],
    ["Empty", { name: "Empty", type: "select", members: [] }],
  ]);
  const cached = { hk: { ms: 90 }, jp: { ms: 40 } };
  it.each([
    ["a node's own result", "hk", {}, 90],
    ["this page's result over the cache", "hk", { hk: { ms: 12 } }, 12],
    ["a group shows the member it uses", "Auto", {}, 40],
    ["through groups inside groups", "Outer", {}, 40],
    ["what it uses over its own result", "Auto", { Auto: { error: "not found" } }, 40],
    ["a group that names no member: its own", "Empty", { Empty: { ms: 7 } }, 7],
  ])("%s", (_what, name, fresh, want) => {
    expect(memberDelay(name, fresh, cached, groups)?.ms).toBe(want);
  });
  it("answers nothing for an untested node or a loop", () => {
    expect(memberDelay("sg", {}, cached, groups)).toBeUndefined();
    expect(memberDelay("Loop", {}, cached, groups)).toBeUndefined();
  });
});

describe("nodesOf", () => {
  it("reaches the nodes through groups, each once, without the built-ins", () => {
    const groups = new Map<string, GroupInfo>([
      ["Auto", { name: "Auto", type: "url-test", members: ["hk", "jp"] }],
      ["Outer", { name: "Outer", type: "select", members: ["Auto", "jp", "DIRECT", "Outer", "sg"] }],
    ]);
    expect(nodesOf(["Outer", "REJECT", "hk"], groups)).toEqual(["hk", "jp", "sg"]);
  });
});

describe("runLimited", () => {
  it("keeps at most the limit running and runs every item once, past failures", async () => {
    let running = 0;
    let most = 0;
    const seen: number[] = [];
    await runLimited([1, 2, 3, 4, 5, 6, 7], 3, async (n) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 1));
      running--;
      seen.push(n);
      if (n === 2) throw new Error("failed");
    });
    expect(most).toBe(3);
    expect(seen.sort()).toEqual([1, 2, 3, 4, 5, 6, 7]);
    await runLimited([], 3, async () => {});
  });
});
