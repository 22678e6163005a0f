import { describe, expect, it } from "vitest";
import { formatBytes, formatDuration, formatSpeed, formatWhen, durationText, latencyClass, secondsSince, usagePercent } from "./format";

describe("formatBytes and formatSpeed", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [99.94 * 1024, "99.9 KB"],
    [150 * 1024, "150 KB"],
    // Rounding must not print "1024 KB".
    [1024 * 1024 - 1, "1.0 MB"],
    [3221225472, "3.0 GB"],
    [107374182400, "100 GB"],
    [-1, "—"],
    [Number.NaN, "—"],
    [null, "—"],
  ])("%s bytes -> %s", (n, want) => {
    expect(formatBytes(n as number)).toBe(want);
  });

  it("adds /s to a rate and keeps the dash for no value", () => {
    expect(formatSpeed(2.5 * 1024 * 1024)).toBe("2.5 MB/s");
    expect(formatSpeed(0)).toBe("0 B/s");
    expect(formatSpeed(undefined)).toBe("—");
  });
});

describe("formatDuration", () => {
  it.each([
    [0, "0s"],
    [59.9, "59s"],
    [60, "1m 00s"],
    [185, "3m 05s"],
    [3600, "1h 00m"],
    [7380, "2h 03m"],
    [86399, "23h 59m"],
    [86400 * 3 + 3600 * 4 + 59, "3d 4h"],
    [-5, "—"],
    [Infinity, "—"],
  ])("%s s -> %s", (s, want) => {
    expect(formatDuration(s)).toBe(want);
  });

  it("measures from an RFC 3339 instant with an offset", () => {
    const now = Date.parse("2026-03-01T10:00:30Z");
    expect(secondsSince("2026-03-01T18:00:00+08:00", now)).toBe(30);
    expect(secondsSince("not a time", now)).toBeNull();
    // A clock slightly behind the service never gives a negative age.
    expect(secondsSince("2026-03-01T10:00:31Z", now)).toBe(0);
  });
});

describe("latencyClass", () => {
  it.each([
    [undefined, false, "none"],
    [0, false, "good"],
    [199, false, "good"],
    [200, false, "fair"],
    [499, false, "fair"],
    [500, false, "slow"],
    [3000, false, "slow"],
    [120, true, "bad"],
    [undefined, true, "bad"],
  ])("%s ms failed=%s -> %s", (ms, failed, want) => {
    expect(latencyClass(ms as number | undefined, failed)).toBe(want);
  });
});

describe("usagePercent", () => {
  it.each([
    [4294967296, 107374182400, 4],
    [0, 100, 0],
    [150, 100, 100],
    [10, 0, null],
  ])("%s of %s -> %s", (used, total, want) => {
    expect(usagePercent(used, total)).toBe(want);
  });
});

describe("formatWhen", () => {
  it.each([
    ["en", "2026-12-28T09:05:07.123456789Z", "28 Dec 2026, 09:05"],
    ["zh", "2026-12-28T09:05:07Z", "2026年12月28日 09:05"],
    ["zh-TW", "2026-12-28T19:05:07Z", "2026年12月28日 19:05"],
    ["en", "", "—"],
    ["en", "0001-01-01T00:00:00Z", "—"],
    ["en", "not a time", "—"],
  ])("%s %s", (lang, iso, want) => {
    expect(formatWhen(iso, lang, "UTC")).toBe(want);
  });
});

describe("durationText", () => {
  it.each([
    ["12h0m0s", "12h"],
    ["1h30m0s", "1h 30m"],
    ["90m", "1h 30m"],
    ["45s", "45s"],
    ["0s", "0s"],
    ["weekly", "weekly"],
    ["", ""],
  ])("%s -> %s", (s, want) => {
    expect(durationText(s)).toBe(want);
  });
});
