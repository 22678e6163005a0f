import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { formatBytes } from "../format";
import { usePlot } from "../plot";
import { t } from "../store";
import { Card, Loaded, usePoll } from "../ui";
import type { Usage, UsageDay, UsageItem, UsageSeries } from "../types";

type By = "app" | "line" | "device";
type Range = "today" | "7d" | "30d";

// Up and down per bucket of the range, as two filled curves.
function SeriesChart({ series }: { series: UsageSeries }) {
  const box = useRef<HTMLDivElement>(null);
  const labels = series.buckets.map((b) => (b.length === 13 ? `${b.slice(11)}h` : b.slice(5)));
  usePlot(
    box,
    180,
    (c) => ({
      opts: {
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false } },
        axes: [
          { stroke: c.muted, values: (_u, vals) => vals.map((v) => labels[Math.round(v)] ?? "") },
          { size: 70, stroke: c.muted, values: (_u, vals) => vals.map((v) => formatBytes(v)) },
        ],
        series: [
          {},
          { stroke: c.down, fill: `${c.down}33`, width: 1.5, points: { show: false } },
          { stroke: c.up, fill: `${c.up}33`, width: 1.5, points: { show: false } },
        ],
      },
      data: [series.buckets.map((_, i) => i), series.total.map((p) => p.down), series.total.map((p) => p.up)],
    }),
    [series],
  );
  return <div class="chart" ref={box} aria-hidden="true" />;
}

function Choice<T extends string>(props: { label: string; value: T; options: T[]; text: (v: T) => string; onPick: (v: T) => void }) {
  return (
    <div class="seg" role="group" aria-label={props.label}>
      {props.options.map((o) => (
        <button aria-pressed={props.value === o} data-value={o} onClick={() => props.onPick(o)}>
          {props.text(o)}
        </button>
      ))}
    </div>
  );
}

function SeriesCard() {
  const [by, setBy] = useState<By>("app");
  const [range, setRange] = useState<Range>("7d");
  const series = usePoll(() => api.get<UsageSeries>(`/v1/stats/series?by=${by}&range=${range}&top=10`), 10000);
  useEffect(() => series.refresh(), [by, range]);
  return (
    <Card title={t("stats.series")} id="stats-series" class="span-all">
      <div class="row wrap">
        <Choice label={t("stats.by")} value={by} options={["app", "line", "device"]} text={(v) => t(`stats.by.${v}`)} onPick={setBy} />
        <Choice label={t("stats.range")} value={range} options={["today", "7d", "30d"]} text={(v) => t(`stats.range.${v}`)} onPick={setRange} />
      </div>
      <Loaded p={series}>
        {(s) => {
          const top = Math.max(1, ...s.items.map((i) => i.up + i.down));
          return (
            <>
              <p class="current">
                <b id="stats-total">{formatBytes(s.up + s.down)}</b>{" "}
                <span class="muted">
                  ↑ {formatBytes(s.up)} ↓ {formatBytes(s.down)}
                </span>
              </p>
              <SeriesChart series={s} />
              {s.items.length === 0 ? (
                <p class="muted">{t("stats.empty")}</p>
              ) : (
                <ul class="usage-items">
                  {s.items.map((i) => (
                    <li class={i.other ? "other" : ""}>
                      <span class="usage-name" title={i.name}>
                        {i.label ? `${i.label} (${i.name})` : i.name}
                      </span>
                      <span class="usage-bar" aria-hidden="true">
                        <span style={{ width: `${((i.up + i.down) / top) * 100}%` }} />
                      </span>
                      <span class="usage-bytes">{formatBytes(i.up + i.down)}</span>
                    </li>
                  ))}
                </ul>
              )}
            </>
          );
        }}
      </Loaded>
    </Card>
  );
}

function topText(items: UsageItem[]): string {
  return items
    .slice(0, 3)
    .map((i) => `${i.name} ${formatBytes(i.up + i.down)}`)
    .join(", ");
}

function DayTable({ rows, caption, withTops }: { rows: UsageDay[]; caption: string; withTops: boolean }) {
  return (
    <div class="table-wrap" tabIndex={0} role="region" aria-label={caption}>
      <table>
        <thead>
          <tr>
            <th>{t("stats.date")}</th>
            <th>{t("stats.up")}</th>
            <th>{t("stats.down")}</th>
            {withTops && <th>{t("stats.apps")}</th>}
            {withTops && <th>{t("stats.lines")}</th>}
          </tr>
        </thead>
        <tbody>
          {rows.map((d) => (
            <tr>
              <td>{d.date}</td>
              <td>{formatBytes(d.up)}</td>
              <td>{formatBytes(d.down)}</td>
              {withTops && <td>{topText(d.apps)}</td>}
              {withTops && <td>{topText(d.vias)}</td>}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function StatsPage() {
  const usage = usePoll(() => api.get<Usage>("/v1/stats?days=30"), 30000);
  return (
    <div class="grid">
      <SeriesCard />
      <Loaded p={usage}>
        {(u) => (
          <>
            <Card title={t("stats.days")} id="stats-days" class="span-all">
              {u.days.length === 0 ? (
                <p class="muted">{t("stats.empty")}</p>
              ) : (
                <DayTable rows={[...u.days].reverse()} caption={t("stats.days")} withTops={true} />
              )}
            </Card>
            <Card title={t("stats.months")} id="stats-months">
              {u.months.length === 0 ? (
                <p class="muted">{t("common.none")}</p>
              ) : (
                <DayTable rows={[...u.months].reverse()} caption={t("stats.months")} withTops={false} />
              )}
            </Card>
          </>
        )}
      </Loaded>
    </div>
  );
}
