// Latency tests of the Policies page: the delay a member shows, and a
// small pool that runs one test per node.

import type { Delay, GroupInfo } from "./types";

// The member's latency: this page's newest result, else the service's; a
// group shows the member it uses now (followed through groups inside
// groups), its own result only when it names none.
export function memberDelay(
  name: string,
  fresh: Record<string, Delay>,
  cached: Record<string, Delay>,
  groups: Map<string, GroupInfo>,
): Delay | undefined {
  const seen = new Set<string>();
  let m: string | undefined = name;
  while (m && !seen.has(m)) {
    seen.add(m);
    const g = groups.get(m);
    const next = g ? g.now || g.selected : undefined;
    if (!next) return fresh[m] ?? cached[m];
    m = next;
  }
  return undefined;
}

// Runs `job` over `items` with at most `limit` running at once; resolves
// when every job has ended (a failing job ends too).
export async function runLimited<T>(items: T[], limit: number, job: (item: T) => Promise<void>): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < items.length) {
      const item = items[next++];
      try {
        await job(item);
      } catch {
        // One failure does not stop the others.
      }
    }
  };
  await Promise.all(Array.from({ length: Math.max(1, Math.min(limit, items.length)) }, worker));
}

// The nodes a test of these members reaches: groups give their members,
// through groups inside groups, each node once.
export function nodesOf(members: string[], groups: Map<string, GroupInfo>): string[] {
  const out = new Set<string>();
  const seen = new Set<string>();
  const walk = (m: string) => {
    if (seen.has(m)) return;
    seen.add(m);
    const g = groups.get(m);
    if (g) (g.members ?? []).forEach(walk);
    else if (m !== "DIRECT" && m !== "REJECT") out.add(m);
  };
  members.forEach(walk);
  return [...out];
}
