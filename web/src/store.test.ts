import { afterEach, describe, expect, it, vi } from "vitest";
import type { Change } from "./api";
import { api } from "./api";
import { act, clearNotice, getState } from "./store";

const change = (warnings?: string[]): Change =>
  ({ applied: true, summary: "rule added", warnings }) as unknown as Change;

describe("act", () => {
  afterEach(() => {
    vi.restoreAllMocks();
    clearNotice();
  });

  it.each([
    ["keeps only the warnings the change brought", ["old one"], ["old one", "new one"], ["new one"]],
    ["drops the list when every warning was known", ["old one"], ["old one"], undefined],
    ["keeps every warning of a profile that had none", [], ["new one"], ["new one"]],
    ["keeps every warning when the status cannot be read", null, ["old one", "new one"], ["old one", "new one"]],
  ])("%s", async (_name, before, after, shown) => {
    vi.spyOn(api, "get").mockImplementation(async () => {
      if (before === null) throw new Error("offline");
      return { warnings: before };
    });
    await act(async () => change(after));
    const notice = getState().notice;
    expect(notice?.kind).toBe("change");
    expect(notice?.kind === "change" ? notice.change.warnings : "none").toEqual(shown);
  });
});
