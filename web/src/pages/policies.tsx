import { useState } from "preact/hooks";
import { api } from "../api";
import { flagOf } from "../flags";
import { latencyClass } from "../format";
import { act, t } from "../store";
import { Card, Loaded, usePoll } from "../ui";
import type { Delays, GroupInfo } from "../types";

// Groups whose member is chosen by hand; the others pick by themselves.
const PICKABLE = new Set(["select"]);

type Sort = "name" | "latency";

function sortMembers(members: string[], delays: Delays["delays"], sort: Sort): string[] {
  if (sort === "name") return [...members].sort((a, b) => a.localeCompare(b));
  const key = (m: string) => {
    const d = delays[m];
    return d?.ms != null && !d.error ? d.ms : Number.POSITIVE_INFINITY;
  };
  return [...members].sort((a, b) => key(a) - key(b) || a.localeCompare(b));
}

export function PoliciesPage() {
  const groups = usePoll(() => api.get<GroupInfo[]>("/v1/groups"), 5000);
  const delays = usePoll(() => api.get<Delays>("/v1/delays"), 5000);
  const regions = usePoll(() => api.get<Record<string, { country?: string }>>("/v1/regions"), 60000);
  const [sort, setSort] = useState<Sort | "">("");
  const [filter, setFilter] = useState("");
  const [testing, setTesting] = useState<string | null>(null);

  const test = async (group?: string) => {
    setTesting(group ?? "*");
    await act(() => api.post("/v1/test", group ? { group } : {}));
    setTesting(null);
    delays.refresh();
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
        <button id="test-all" disabled={testing !== null} onClick={() => test()}>
          {t("action.test_all")}
        </button>
      </div>
      <Loaded p={groups}>
        {(list) => {
          const f = filter.trim().toLowerCase();
          const d = delays.data?.delays ?? {};
          return (
            <div class="groups">
              {list.map((g) => {
                let members = g.members ?? [];
                if (f && !g.name.toLowerCase().includes(f)) members = members.filter((m) => m.toLowerCase().includes(f));
                if (f && members.length === 0 && !g.name.toLowerCase().includes(f)) return null;
                if (sort) members = sortMembers(members, d, sort);
                const pickable = PICKABLE.has(g.type);
                const current = g.now || g.selected;
                return (
                  <Card
                    class="group"
                    id={`group-${g.name}`}
                    title={
                      <>
                        {g.name} <span class="muted small">{g.type}</span>{" "}
                        <span class="muted small">
                          {(g.members ?? []).length} {t("common.members")}
                        </span>
                      </>
                    }
                  >
                    <div class="row">
                      <span class="muted">→ {current ?? "—"}</span>
                      <button class="small" disabled={testing !== null} onClick={() => test(g.name)}>
                        {t("action.test_all")}
                      </button>
                    </div>
                    <ul class="members">
                      {members.map((m) => {
                        const md = d[m];
                        const flag = flagOf(regions.data?.[m]?.country);
                        return (
                          <li>
                            <button
                              class={m === current ? "member on" : "member"}
                              aria-pressed={m === current}
                              disabled={!pickable}
                              data-group={g.name}
                              data-member={m}
                              onClick={async () => {
                                await act(() => api.post("/v1/groups/select", { group: g.name, member: m }));
                                groups.refresh();
                              }}
                            >
                              {flag && <img src={flag} alt={regions.data?.[m]?.country} class="flag" width={18} height={12} />}
                              <span class="name">{m}</span>
                              <span class={`lat ${latencyClass(md?.ms, !!md?.error)}`} title={md?.error}>
                                {md?.ms != null && !md.error ? `${md.ms} ms` : md?.error ? "×" : "–"}
                              </span>
                            </button>
                          </li>
                        );
                      })}
                    </ul>
                  </Card>
                );
              })}
            </div>
          );
        }}
      </Loaded>
    </>
  );
}
