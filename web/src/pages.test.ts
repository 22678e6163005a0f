import { describe, expect, it } from "vitest";
import { LINK_PAGES, PAGES, pageOf } from "./pages";

describe("pageOf", () => {
  it.each([
    ["", "home"],
    ["#", "home"],
    ["#subscriptions", "subscriptions"],
    ["#/rules", "rules"],
    ["overview", "overview"],
    ["#policies?group=Proxy", "policies"],
    ["#%70rofile", "profile"],
    ["#%E0%A4%A", "home"],
    ["#nodes", "home"],
    ["#Home", "home"],
  ])("%j -> %s", (h, want) => {
    expect(pageOf(h)).toBe(want);
  });

  it("takes every one of the sixteen link page names", () => {
    const names = "home locations apps devices sites agents settings policies requests stats rules subscriptions overview backups profile audit".split(" ");
    for (const n of names) expect(pageOf(`#${n}`)).toBe(n);
    expect([...LINK_PAGES].sort()).toEqual([...names].sort());
    expect(PAGES).toContain("logs");
    expect(pageOf("#logs")).toBe("logs");
  });
});
