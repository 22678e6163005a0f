// The connections page's state: the live list as the service answers it,
// with each record that did not change kept as the same object (so that
// its row is not drawn again), and the connections that went away since
// the last answer, kept in the page as recently closed.

import type { Connection } from "./types";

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

  constructor(private readonly keep = 200) {}

  // Takes the service's list; answers it in the service's order with the
  // unchanged records of the last list in place of their copies.
  update(next: Connection[], now: number): Connection[] {
    const fresh = new Map<string, Connection>();
    const out = new Array<Connection>(next.length);
    for (let i = 0; i < next.length; i++) {
      const c = next[i];
      const old = this.byId.get(c.id);
      const kept = old && same(old, c) ? old : c;
      out[i] = kept;
      fresh.set(c.id, kept);
    }
    const end = new Date(now).toISOString();
    const closed: Connection[] = [];
    for (const [id, c] of this.byId) if (!fresh.has(id)) closed.push({ ...c, end: c.end ?? end });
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
