// Locations and Agents: the service's records as tables with the UI's own
// labels (cards on a phone), times in the UI's language.

import { useState } from "preact/hooks";
import { api } from "../api";
import { flagOf } from "../flags";
import { formatWhen, localeOf } from "../format";
import { translateCode } from "../i18n";
import { act, t, useStore } from "../store";
import { Card, Loaded, usePoll } from "../ui";

interface Region {
  country?: string;
  city?: string;
  area?: string;
  org?: string;
  ip?: string;
  checked_at?: string;
  error?: string;
}

interface Event {
  time: string;
  kind: string;
  text: string;
  code?: string;
  args?: Record<string, string>;
}

function countryName(code: string | undefined, lang: string): string {
  if (!code) return "";
  try {
    return new Intl.DisplayNames([localeOf(lang)], { type: "region" }).of(code) ?? code;
  } catch {
    return code;
  }
}

// A labelled cell: the label shows on a phone, where each row is a card.
function Cell(props: { label: string; children?: preact.ComponentChildren; class?: string }) {
  return (
    <td data-label={props.label} class={props.class}>
      {props.children}
    </td>
  );
}

// A table whose rows turn into cards on a phone.
function RTable(props: { id: string; cols: string[]; children: preact.ComponentChildren }) {
  return (
    <Card>
      <table class="rtable" id={props.id}>
        <thead>
          <tr>
            {props.cols.map((c) => (
              <th scope="col">{c}</th>
            ))}
          </tr>
        </thead>
        <tbody>{props.children}</tbody>
      </table>
    </Card>
  );
}

export function LocationsPage() {
  const { lang } = useStore();
  const regions = usePoll(() => api.get<Record<string, Region>>("/v1/regions"), 30000);
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const locate = async () => {
    setBusy(true);
    const r = await act(() => api.post<Record<string, Region>>("/v1/regions/locate", { force: true }));
    setBusy(false);
    if (r) setDone(t("locations.done", { n: String(Object.keys(r).length) }));
    regions.refresh();
  };
  return (
    <>
      <div class="toolbar">
        <button id="locate" disabled={busy} onClick={locate}>
          {busy ? t("locations.locating") : t("locations.locate")}
        </button>
        {done && (
          <span class="muted" role="status">
            {done}
          </span>
        )}
      </div>
      <Loaded p={regions}>
        {(map) => {
          const names = Object.keys(map).sort((a, b) => a.localeCompare(b));
          if (names.length === 0) return <p class="muted">{t("locations.none")}</p>;
          const cols = ["node", "country", "city", "org", "ip", "checked"].map((c) => t(`locations.col.${c}`));
          return (
            <RTable id="locations" cols={cols}>
                  {names.map((n) => {
                    const r = map[n];
                    const flag = flagOf(r.country);
                    return (
                      <tr>
                        <Cell label={cols[0]} class="wrap-cell">
                          <b>{n}</b>
                        </Cell>
                        <Cell label={cols[1]}>
                          {flag && <img src={flag} alt="" class="flag" width={18} height={12} />} {countryName(r.country, lang)}
                        </Cell>
                        <Cell label={cols[2]}>{[r.city, r.area].filter(Boolean).join(", ")}</Cell>
                        <Cell label={cols[3]} class="wrap-cell">
                          {r.org}
                        </Cell>
                        <Cell label={cols[4]}>
                          <code>{r.ip}</code>
                        </Cell>
                        <Cell label={cols[5]}>
                          {formatWhen(r.checked_at, lang)}
                          {r.error && <span class="bad small"> · {r.error}</span>}
                        </Cell>
                      </tr>
                    );
                  })}
            </RTable>
          );
        }}
      </Loaded>
    </>
  );
}

function kindText(kind: string): string {
  const k = `event.kind.${kind}`;
  const s = t(k);
  return s === k ? kind : s;
}

export function AgentsPage() {
  const { lang } = useStore();
  const events = usePoll(() => api.get<{ events: Event[] | null }>("/v1/events?limit=100"), 10000);
  return (
    <Loaded p={events}>
      {(d) => {
        const list = [...(d.events ?? [])].reverse();
        if (list.length === 0) return <p class="muted">{t("common.none")}</p>;
        const cols = ["time", "kind", "text"].map((c) => t(`events.col.${c}`));
        return (
          <RTable id="events" cols={cols}>
                {list.map((e) => (
                  <tr>
                    <Cell label={cols[0]}>{formatWhen(e.time, lang)}</Cell>
                    <Cell label={cols[1]}>
                      <span class="badge">{kindText(e.kind)}</span>
                    </Cell>
                    <Cell label={cols[2]} class="wrap-cell">
                      {translateCode(lang, e.code, e.args, e.text)}
                    </Cell>
                  </tr>
                ))}
          </RTable>
        );
      }}
    </Loaded>
  );
}
