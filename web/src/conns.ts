// The connections page's state: the live list as the service answers it,
// with each record that did not change kept as the same object (so that
// its row is not drawn again), and the connections that went away since
// the last answer, kept in the page as recently closed.

import type { Connection as WireConnection } from "./types";

// A connection as the page shows it: the service's record with the rates
// the page works out from successive answers.
export interface Connection extends WireConnection {
  // Bytes per second since the previous answer.
  up_bps?: number;
  down_bps?: number;
}

function sameChain(a: string[] | undefined, b: string[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  if (x.length !== y.length) return false;
  for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return false;
  return true;
}

function same(a: Connection, b: Connection): boolean {
  return (
    a.upload === b.upload &&
    a.download === b.download &&
    a.rule === b.rule &&
    a.host === b.host &&
    sameChain(a.chain, b.chain)
  );
}

export class ConnTracker {
  private byId = new Map<string, Connection>();
  private gone: Connection[] = [];
  private at = 0;

  constructor(private readonly keep = 200) {}

  // Takes the service's list; answers it in the service's order with the
  // unchanged records of the last list in place of their copies.
  update(next: Connection[], now: number): Connection[] {
    const fresh = new Map<string, Connection>();
    const out = new Array<Connection>(next.length);
    const secs = this.at > 0 ? (now - this.at) / 1000 : 0;
    for (let i = 0; i < next.length; i++) {
      const c = next[i];
      const old = this.byId.get(c.id);
      let kept: Connection;
      if (old && same(old, c) && !old.up_bps && !old.down_bps) {
        kept = old;
      } else {
        const rate = (now: number, before: number | undefined) =>
          secs > 0 && before !== undefined ? Math.max(0, (now - before) / secs) : 0;
        kept = { ...c, up_bps: rate(c.upload, old?.upload), down_bps: rate(c.download, old?.download) };
      }
      out[i] = kept;
      fresh.set(c.id, kept);
    }
    this.at = now;
    const end = new Date(now).toISOString();
    const closed: Connection[] = [];
    for (const [id, c] of this.byId) {
      if (!fresh.has(id)) closed.push({ ...c, end: c.end ?? end, up_bps: 0, down_bps: 0 });
    }
    if (closed.length > 0) {
      // Newest start first among the ones that ended together.
      closed.sort((a, b) => Date.parse(b.start) - Date.parse(a.start));
      this.gone = closed.concat(this.gone).slice(0, this.keep);
    }
    this.byId = fresh;
    return out;
  }

  closed(): Connection[] {
    return this.gone;
  }
}

function lower(s: string | undefined): string {
  return s ? s.toLowerCase() : "";
}

// Whether the connection's host, address, rule, app or chain holds `f`
// (already in lower case); an empty filter takes everything.
export function matches(c: Connection, f: string): boolean {
  if (!f) return true;
  if (lower(c.host).includes(f) || lower(c.dest_ip).includes(f) || lower(c.rule).includes(f)) return true;
  if (lower(c.rule_line).includes(f) || lower(c.source_ip).includes(f) || lower(c.inbound).includes(f)) return true;
  if (lower(c.process).includes(f)) return true;
  return (c.chain ?? []).some((x) => lower(x).includes(f));
}

export interface Window {
  first: number; // index of the first row drawn
  last: number; // one past the last row drawn
}

// The rows of a list of `count` rows of `rowHeight` pixels that a viewport
// of `height` pixels scrolled to `top` shows, with `overscan` rows more on
// each side.
export function windowOf(top: number, height: number, rowHeight: number, count: number, overscan = 8): Window {
  if (count <= 0 || rowHeight <= 0) return { first: 0, last: 0 };
  const first = Math.max(0, Math.min(count - 1, Math.floor(Math.max(0, top) / rowHeight) - overscan));
  const shown = Math.ceil(Math.max(0, height) / rowHeight) + 1;
  const last = Math.min(count, Math.floor(Math.max(0, top) / rowHeight) + shown + overscan);
  return { first, last: Math.max(first, last) };
}

// The columns a list sorts by.
export const SORT_KEYS = [
  "host",
  "rule",
  "process",
  "source",
  "inbound",
  "chain",
  "up_bps",
  "down_bps",
  "upload",
  "download",
  "start",
] as const;
export type SortKey = (typeof SORT_KEYS)[number];
export interface SortBy {
  key: SortKey;
  desc: boolean;
}

// The base name of a program path ("/usr/bin/curl" -> "curl").
export function processName(p: string | undefined): string {
  if (!p) return "";
  const cut = p.split("/");
  return cut[cut.length - 1];
}

export function ruleText(c: Connection): string {
  return c.rule_line || c.rule || "";
}

function sortValue(c: Connection, key: SortKey): string | number {
  switch (key) {
    case "host":
      return c.host || c.dest_ip || "";
    case "rule":
      return ruleText(c);
    case "process":
      return processName(c.process);
    case "source":
      return c.source_ip ?? "";
    case "inbound":
      return c.inbound ?? "";
    case "chain":
      return (c.chain ?? []).join(" ");
    case "start": {
      const t = Date.parse(c.start);
      return Number.isNaN(t) ? 0 : t;
    }
    default:
      return c[key] ?? 0;
  }
}

// A sorted copy; ties keep the service's order (newest first).
export function sortConns(list: Connection[], by: SortBy | null): Connection[] {
  if (!by) return list;
  const dir = by.desc ? -1 : 1;
  const keyed = list.map((c, i) => ({ c, i, v: sortValue(c, by.key) }));
  keyed.sort((a, b) => {
    let d: number;
    if (typeof a.v === "number" && typeof b.v === "number") d = a.v - b.v;
    else d = String(a.v).localeCompare(String(b.v));
    return d * dir || a.i - b.i;
  });
  return keyed.map((k) => k.c);
}
