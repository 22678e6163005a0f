// Following the service's log: "GET /v1/logs?follow=true" answers one JSON
// record per line for as long as the request stays open.

export interface LogLine {
  id: number;
  time: string;
  level: string;
  source: string;
  text: string;
}

export const LEVELS = ["trace", "debug", "info", "warn", "error"] as const;

// Cuts a byte stream's text into whole lines; a line may arrive in pieces.
export class LineSplitter {
  private rest = "";

  push(chunk: string): string[] {
    const text = this.rest + chunk;
    const parts = text.split("\n");
    this.rest = parts.pop() ?? "";
    return parts.filter((p) => p.trim() !== "");
  }
}

// The records of whole lines; a line that is not a log record is skipped.
export function parseLines(lines: string[]): LogLine[] {
  const out: LogLine[] = [];
  for (const l of lines) {
    try {
      const v = JSON.parse(l) as LogLine;
      if (v && typeof v === "object" && typeof v.text === "string") out.push(v);
    } catch {
      // A broken line says nothing; the next one still counts.
    }
  }
  return out;
}

// The last `max` lines, oldest first; a line id seen before is not added twice.
export class LogBuffer {
  private lines: LogLine[] = [];
  private lastId = -1;

  constructor(private readonly max = 1000) {}

  add(batch: LogLine[]): void {
    const fresh = batch.filter((l) => typeof l.id !== "number" || l.id > this.lastId);
    if (fresh.length === 0) return;
    for (const l of fresh) if (typeof l.id === "number") this.lastId = Math.max(this.lastId, l.id);
    const all = this.lines.concat(fresh);
    this.lines = all.length > this.max ? all.slice(all.length - this.max) : all;
  }

  // The id after which a new stream should start.
  next(): number {
    return this.lastId + 1;
  }

  list(): LogLine[] {
    return this.lines;
  }

  clear(): void {
    this.lines = [];
  }
}

export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

// Reads one follow stream until it ends, the signal aborts it, or it fails;
// every batch of whole records goes to `onLines`.
export async function readStream(
  fetchFn: Fetch,
  url: string,
  signal: AbortSignal,
  headers: Record<string, string>,
  onLines: (lines: LogLine[]) => void,
): Promise<void> {
  const res = await fetchFn(url, { signal, headers, credentials: "same-origin" });
  if (!res.ok || !res.body) throw new Error(`HTTP ${res.status}`);
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  const split = new LineSplitter();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      const lines = parseLines(split.push(decoder.decode(value, { stream: true })));
      if (lines.length > 0) onLines(lines);
    }
  } finally {
    reader.releaseLock();
  }
}

// `text` cut into pieces around each case-insensitive occurrence of `q`;
// `hit` marks the occurrences. No query gives the whole text.
export function highlight(text: string, q: string): { text: string; hit: boolean }[] {
  if (!q) return [{ text, hit: false }];
  const lower = text.toLowerCase();
  const needle = q.toLowerCase();
  const out: { text: string; hit: boolean }[] = [];
  let at = 0;
  for (;;) {
    const i = lower.indexOf(needle, at);
    if (i < 0) break;
    if (i > at) out.push({ text: text.slice(at, i), hit: false });
    out.push({ text: text.slice(i, i + needle.length), hit: true });
    at = i + needle.length;
  }
  if (at < text.length || out.length === 0) out.push({ text: text.slice(at), hit: false });
  return out;
}
