import { describe, expect, it } from "vitest";
import { LineSplitter, LogBuffer, type LogLine, parseLines, readStream, highlight } from "./logstream";

const line = (id: number, text = `line ${id}`): LogLine => ({ id, time: "2026-01-01T00:00:00Z", level: "info", source: "ostrel", text });

describe("LineSplitter and parseLines", () => {
  it("joins records cut across chunks and skips what is not a record", () => {
    const s = new LineSplitter();
    const a = JSON.stringify(line(1));
    const b = JSON.stringify(line(2, "two\nlines"));
    expect(s.push(a.slice(0, 10))).toEqual([]);
    expect(s.push(`${a.slice(10)}\n${b.slice(0, 5)}`)).toEqual([a]);
    expect(s.push(`${b.slice(5)}\n\nnot json\n{"id":3}\n`)).toEqual([b, "not json", '{"id":3}']);
    expect(parseLines([a, b, "not json", '{"id":3}']).map((l) => l.text)).toEqual(["line 1", "two\nlines"]);
  });
});

describe("LogBuffer", () => {
  it("keeps the last lines, once each, and says where to go on", () => {
    const b = new LogBuffer(3);
    expect(b.next()).toBe(0);
    b.add([line(1), line(2)]);
    b.add([line(2), line(3), line(4)]); // a reconnect may repeat a line
    expect(b.list().map((l) => l.id)).toEqual([2, 3, 4]);
    expect(b.next()).toBe(5);
    const before = b.list();
    b.add([line(4)]);
    expect(b.list()).toBe(before);
  });
});

describe("readStream", () => {
  it("hands over whole records as the stream delivers them", async () => {
    const enc = new TextEncoder();
    const text = `${JSON.stringify(line(1))}\n${JSON.stringify(line(2))}\n${JSON.stringify(line(3))}\n`;
    const chunks = [text.slice(0, 7), text.slice(7, 90), text.slice(90)];
    const body = new ReadableStream<Uint8Array>({
      start(c) {
        for (const ch of chunks) c.enqueue(enc.encode(ch));
        c.close();
      },
    });
    let asked = "";
    const got: number[][] = [];
    await readStream(
      async (url) => {
        asked = url;
        return new Response(body, { status: 200 });
      },
      "/v1/logs?follow=true",
      new AbortController().signal,
      {},
      (lines) => got.push(lines.map((l) => l.id)),
    );
    expect(asked).toBe("/v1/logs?follow=true");
    expect(got.flat()).toEqual([1, 2, 3]);
  });

  it("fails on a refusal", async () => {
    await expect(
      readStream(async () => new Response('{"error":"unauthorized"}', { status: 401 }), "/v1/logs", new AbortController().signal, {}, () => {}),
    ).rejects.toThrow("HTTP 401");
  });
});

describe("highlight", () => {
  it.each([
    ["dial HK node: timeout", "hk", [["dial ", false], ["HK", true], [" node: timeout", false]]],
    ["aXaXa", "x", [["a", false], ["X", true], ["a", false], ["X", true], ["a", false]]],
    ["xx", "x", [["x", true], ["x", true]]],
    ["plain", "", [["plain", false]]],
    ["plain", "zz", [["plain", false]]],
  ])("%s / %s", (text, q, want) => {
    expect(highlight(text, q).map((p) => [p.text, p.hit])).toEqual(want);
  });
});
