import { useState } from "preact/hooks";
import { api } from "../api";
import { formatBytes, formatDuration, secondsSince } from "../format";
import { act, t } from "../store";
import { Card, ErrorBox, usePoll } from "../ui";
import type { Connection } from "../types";

function matches(c: Connection, f: string): boolean {
  if (!f) return true;
  return [c.host, c.dest_ip, c.rule, c.process, ...(c.chain ?? [])].some((x) => x?.toLowerCase().includes(f));
}

function Table({ list, now, close }: { list: Connection[]; now: number; close?: (id: string) => void }) {
  if (list.length === 0) return <p class="muted">{t("common.none")}</p>;
  return (
    <div class="table-wrap">
      <table class="conns">
        <thead>
          <tr>
            <th>{t("common.host")}</th>
            <th>{t("common.rule")}</th>
            <th>{t("common.chain")}</th>
            <th class="num">↑</th>
            <th class="num">↓</th>
            <th class="num">{t("common.duration")}</th>
            {close && <th />}
          </tr>
        </thead>
        <tbody>
          {list.map((c) => {
            const end = c.end ? Date.parse(c.end) : now;
            const start = secondsSince(c.start, end);
            return (
              <tr data-id={c.id} key={c.id}>
                <td class="host">
                  {c.host || c.dest_ip}
                  {c.dest_port && <span class="muted">:{c.dest_port}</span>}
                </td>
                <td>
                  <code>{c.rule}</code>
                </td>
                <td>{(c.chain ?? []).join(" → ")}</td>
                <td class="num">{formatBytes(c.upload)}</td>
                <td class="num">{formatBytes(c.download)}</td>
                <td class="num">{formatDuration(start)}</td>
                {close && (
                  <td>
                    <button class="small danger" aria-label={t("action.close")} onClick={() => close(c.id)}>
                      ×
                    </button>
                  </td>
                )}
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

export function OverviewPage() {
  const live = usePoll(() => api.get<{ connections: Connection[] }>("/v1/connections"), 1000);
  const closed = usePoll(() => api.get<{ requests?: Connection[] }>("/v1/requests?state=closed&limit=50"), 5000);
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const now = Date.now();
  const close = async (body: object) => {
    await act(() => api.post("/v1/connections/close", body));
    live.refresh();
  };
  if (live.error?.notBuilt) return <p class="notbuilt">{t("not_built")}</p>;
  const list = (live.data?.connections ?? []).filter((c) => matches(c, f));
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
        <button class="danger" disabled={list.length === 0} onClick={() => close({ all: true })}>
          {t("action.close_all")}
        </button>
      </div>
      {live.error ? (
        <ErrorBox error={live.error} />
      ) : live.data ? (
        <Table list={list} now={now} close={(id) => close({ id })} />
      ) : (
        <p class="muted">{t("common.loading")}</p>
      )}
      <Card title={t("overview.recent")}>
        {closed.error ? (
          <ErrorBox error={closed.error} />
        ) : (
          <Table list={(closed.data?.requests ?? []).filter((c) => matches(c, f))} now={now} />
        )}
      </Card>
    </>
  );
}
