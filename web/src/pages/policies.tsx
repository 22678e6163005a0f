import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { flagOf } from "../flags";
import { latencyClass } from "../format";
import { act, t } from "../store";
import { Loaded, markFirstData, usePoll } from "../ui";
import type { Delay, Delays, GroupInfo } from "../types";
import { memberDelay, nodesOf, runLimited } from "../nodetest";

// Groups whose member is chosen by hand; the others pick by themselves.
const PICKABLE = new Set(["select"]);
// Past this many members a group opens as a list.
const BIG_GROUP = 40;
// Members each group draws in the first frame; the rest follow at once
// after it, so that a big profile shows its groups without waiting.
const FIRST_FRAME = 40;
// Tests in flight at once.
const TESTS_AT_ONCE = 12;
const FOLD_KEY = "ostrel.policies.folded";
const VIEW_KEY = "ostrel.policies.view";

type Sort = "name" | "latency";

interface NodeRow {
  name: string;
  type?: string;
  server?: string;
  port?: number;
}

function readSet(key: string): Set<string> {
  try {
    return new Set(JSON.parse(localStorage.getItem(key) ?? "[]") as string[]);
  } catch {
    return new Set();
  }
}
function readMap(key: string): Record<string, "grid" | "list"> {
  try {
    return JSON.parse(localStorage.getItem(key) ?? "{}") as Record<string, "grid" | "list">;
  } catch {
    return {};
  }
}
function keep(key: string, v: unknown) {
  try {
    localStorage.setItem(key, JSON.stringify(v));
  } catch {
    // Storage refused: the choice lasts this visit.
  }
}

function latencyText(d: Delay | undefined, pending: boolean): string {
  if (pending) return "…";
  if (d?.ms != null && !d.error) return `${d.ms} ms`;
  return d?.error ? "×" : "–";
}

function sortMembers(members: string[], delay: (m: string) => Delay | undefined, sort: Sort): string[] {
  if (sort === "name") return [...members].sort((a, b) => a.localeCompare(b));
  const key = (m: string) => {
    const d = delay(m);
    return d?.ms != null && !d.error ? d.ms : Number.POSITIVE_INFINITY;
  };
  return [...members].sort((a, b) => key(a) - key(b) || a.localeCompare(b));
}

export function PoliciesPage() {
  const groups = usePoll(() => api.get<GroupInfo[]>("/v1/groups"), 5000);
  const delays = usePoll(() => api.get<Delays>("/v1/delays"), 10000);
  const regions = usePoll(() => api.get<Record<string, { country?: string }>>("/v1/regions"), 60000);
  const nodes = usePoll(() => api.get<{ nodes: NodeRow[] }>("/v1/nodes?limit=100000"), 60000);
  const [sort, setSort] = useState<Sort | "">("");
  const [filter, setFilter] = useState("");
  // Results that came in on this page, newer than the service's cache.
  const [fresh, setFresh] = useState<Record<string, Delay>>({});
  const [pending, setPending] = useState<Set<string>>(new Set());
  const [run, setRun] = useState<{ done: number; total: number; failed: number; running: boolean } | null>(null);
  const [folded, setFolded] = useState(() => readSet(FOLD_KEY));
  const [views, setViews] = useState(() => readMap(VIEW_KEY));
  const alive = useRef(true);
  useEffect(() => () => void (alive.current = false), []);
  const [whole, setWhole] = useState(false);
  useEffect(() => {
    if (!groups.data) return;
    markFirstData();
    if (!whole) requestAnimationFrame(() => setTimeout(() => setWhole(true), 0));
  }, [groups.data]);

  const byGroup = new Map((groups.data ?? []).map((g) => [g.name, g]));
  const byNode = new Map((nodes.data?.nodes ?? []).map((n) => [n.name, n]));
  const delay = (m: string) => memberDelay(m, fresh, delays.data?.delays ?? {}, byGroup);

  // One request per node, a few at a time: each badge changes as its node
  // answers.
  const test = async (names: string[]) => {
    const list = [...new Set(names)];
    if (list.length === 0) return;
    setPending((p) => new Set([...p, ...list]));
    let done = 0;
    let failed = 0;
    setRun({ done: 0, total: list.length, failed: 0, running: true });
    await runLimited(list, TESTS_AT_ONCE, async (name) => {
      let d: Delay;
      try {
        const r = await api.post<{ results: ({ name: string } & Delay)[] }>("/v1/test", { names: [name] });
        const got = r.results.find((x) => x.name === name) ?? r.results[0];
        d = { ms: got?.ms, error: got?.error, error_code: got?.error_code, at: new Date().toISOString() };
      } catch (e) {
        d = { error: String((e as Error).message ?? e), at: new Date().toISOString() };
      }
      if (!alive.current) return;
      done++;
      if (d.error) failed++;
      setFresh((f) => ({ ...f, [name]: d }));
      setPending((p) => {
        const n = new Set(p);
        n.delete(name);
        return n;
      });
      setRun({ done, total: list.length, failed, running: done < list.length });
    });
    delays.refresh();
  };
  const testAll = () => test(nodesOf((groups.data ?? []).map((g) => g.name), byGroup));

  const fold = (name: string) => {
    const n = new Set(folded);
    if (n.has(name)) n.delete(name);
    else n.add(name);
    setFolded(n);
    keep(FOLD_KEY, [...n]);
  };
  const setView = (name: string, v: "grid" | "list") => {
    const n = { ...views, [name]: v };
    setViews(n);
    keep(VIEW_KEY, n);
  };

  const tooltip = (m: string) => {
    const n = byNode.get(m);
    const g = byGroup.get(m);
    const d = delay(m);
    const kind = g ? `${t("policies.group")}: ${g.type}${g.now ? ` → ${g.now}` : ""}` : n?.type ?? "";
    const where = n?.server ? `${n.server}${n.port ? `:${n.port}` : ""}` : "";
    const last = d?.ms != null && !d.error ? `${d.ms} ms` : d?.error ? `${t("policies.failed")}: ${d.error}` : t("policies.untested");
    return [m, [kind, where].filter(Boolean).join(" · "), `${t("policies.latency")}: ${last}`].filter(Boolean).join("\n");
  };

  return (
    <>
      <div class="toolbar">
        <input
          type="search"
          placeholder={t("common.filter")}
          aria-label={t("common.filter")}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <select aria-label={t("common.sort")} value={sort} onChange={(e) => setSort((e.target as HTMLSelectElement).value as Sort)}>
          <option value="">{t("common.sort")}</option>
          <option value="name">{t("common.sort_name")}</option>
          <option value="latency">{t("common.sort_latency")}</option>
        </select>
        <button id="test-all" disabled={run?.running} onClick={testAll}>
          {t("action.test_all")}
        </button>
      </div>
      <p class="muted small" id="test-progress" role="status">
        {run &&
          (run.running
            ? t("policies.testing", { done: String(run.done), total: String(run.total) })
            : t("policies.tested", { total: String(run.total), ok: String(run.total - run.failed), failed: String(run.failed) }))}
      </p>
      <Loaded p={groups}>
        {(list) => {
          const f = filter.trim().toLowerCase();
          return (
            <div class="groups">
              {list.map((g) => {
                let members = g.members ?? [];
                if (f && !g.name.toLowerCase().includes(f)) members = members.filter((m) => m.toLowerCase().includes(f));
                if (f && members.length === 0 && !g.name.toLowerCase().includes(f)) return null;
                if (sort) members = sortMembers(members, delay, sort);
                if (!whole) members = members.slice(0, FIRST_FRAME);
                const pickable = PICKABLE.has(g.type);
                const current = g.now || g.selected;
                const open = !folded.has(g.name) || !!f;
                const view = views[g.name] ?? ((g.members ?? []).length > BIG_GROUP ? "list" : "grid");
                const gd = current ? delay(current) : undefined;
                const bodyId = `group-body-${g.name}`;
                return (
                  <section class={`card group ${open ? "open" : "folded"}`} id={`group-${g.name}`} data-group={g.name}>
                    <div class="ghead">
                      <button class="fold ghost" aria-expanded={open} aria-controls={bodyId} onClick={() => fold(g.name)}>
                        <span class="chev" aria-hidden="true">
                          {open ? "▾" : "▸"}
                        </span>
                        <span class="gname">{g.name}</span>
                        <span class="muted small">
                          {t(`policies.type.${g.type}`) === `policies.type.${g.type}` ? g.type : t(`policies.type.${g.type}`)} ·{" "}
                          {t("policies.members", { n: String((g.members ?? []).length) })}
                        </span>
                        <span class="gnow" title={current ? tooltip(current) : undefined}>
                          → {current ?? "—"}
                          {current && <span class={`lat ${latencyClass(gd?.ms, !!gd?.error)}`}> {latencyText(gd, pending.has(current))}</span>}
                        </span>
                      </button>
                      <div class="gtools">
                        <div class="seg small" role="group" aria-label={t("policies.view")}>
                          <button aria-pressed={view === "grid"} onClick={() => setView(g.name, "grid")}>
                            {t("policies.view_grid")}
                          </button>
                          <button aria-pressed={view === "list"} onClick={() => setView(g.name, "list")}>
                            {t("policies.view_list")}
                          </button>
                        </div>
                        <button class="small" data-test-group={g.name} disabled={run?.running} onClick={() => test(nodesOf([g.name], byGroup))}>
                          {t("policies.test_group")}
                        </button>
                      </div>
                    </div>
                    {!pickable && open && <p class="muted small auto-note">{t("policies.auto_note")}</p>}
                    {open && (
                      <ul class={view === "list" ? "members list" : "members"} id={bodyId}>
                        {members.map((m) => {
                          const md = delay(m);
                          const country = regions.data?.[m]?.country;
                          const flag = flagOf(country);
                          const sub = byGroup.get(m);
                          const n = byNode.get(m);
                          const on = m === current;
                          const inner = (
                            <>
                              {flag && <img src={flag} alt={country} class="flag" width={18} height={12} />}
                              <span class="name">{m}</span>
                              {view === "list" && (
                                <span class="muted small where">
                                  {sub ? `${t("policies.group")} · ${sub.type}` : [n?.type, n?.server].filter(Boolean).join(" · ")}
                                </span>
                              )}
                            </>
                          );
                          return (
                            <li class={on ? "member on" : "member"} title={tooltip(m)} data-member={m} data-group={g.name}>
                              {pickable ? (
                                <button
                                  class="pick"
                                  aria-pressed={on}
                                  onClick={async () => {
                                    await act(() => api.post("/v1/groups/select", { group: g.name, member: m }));
                                    groups.refresh();
                                  }}
                                >
                                  {inner}
                                </button>
                              ) : (
                                <div class="pick auto">
                                  {inner}
                                  {on && <span class="badge small">{t("policies.in_use")}</span>}
                                </div>
                              )}
                              <span class={`lat ${latencyClass(md?.ms, !!md?.error)}`} title={md?.error} data-lat={m}>
                                {latencyText(md, pending.has(m))}
                              </span>
                              <button
                                class="retest ghost small"
                                aria-label={t("policies.test_one", { name: m })}
                                disabled={pending.has(m)}
                                onClick={() => test(nodesOf([m], byGroup))}
                              >
                                ⟳
                              </button>
                            </li>
                          );
                        })}
                      </ul>
                    )}
                  </section>
                );
              })}
            </div>
          );
        }}
      </Loaded>
    </>
  );
}
