import { describe, expect, it } from "vitest";
import { linkQuestion } from "./linkask";

describe("linkQuestion", () => {
  it.each([
    [{ kind: "install-config", sub_name: "Home", sub_host: "https://sub.example/…" }, "Add the subscription “Home” from https://sub.example/…?"],
    [{ kind: "install-config", sub_host: "https://xn--fsq.example/…" }, "Add the subscription “https://xn--fsq.example/…” from https://xn--fsq.example/…?"],
    [{ kind: "install-config", sub_name: "New", sub_host: "https://a/…", existing: "Old" }, "Refresh the subscription “Old” from https://a/…?"],
    [{ kind: "mode", mode: "global" }, "Switch the routing mode to Global?"],
    [{ kind: "select", group: "Proxy", member: "hk-1" }, "Use hk-1 in Proxy?"],
    [{ kind: "route", site: "a.example", via: "direct", until: "0001-01-01T00:00:00Z" }, "Send a.example through direct?"],
    [{ kind: "later" }, "Run the link action “later”?"],
  ])("%j", (action, want) => {
    expect(linkQuestion(action)).toBe(want);
  });

  it("names the end of a timed route", () => {
    const q = linkQuestion({ kind: "route", site: "a.example", via: "US", until: "2026-12-29T20:00:00Z" });
    expect(q.startsWith("Send a.example through US until ")).toBe(true);
  });
});
