import { Component } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { ConnTracker, type SortBy, type SortKey, matches, processName, ruleText, sortConns, windowOf } from "../conns";
import { formatBytes, formatDuration, formatSpeed } from "../format";
import { act, confirmFirst, t } from "../store";
import { Card, ErrorBox, usePoll } from "../ui";
import type { Connection } from "../conns";

// Every row has this height (style.css sets it), so that only the rows in
// view need drawing.
const ROW = 33;
const CARD = 112; // a row as a card on a phone
const POLL_MS = 1000;
const FRAME = "ostrel:conns-frame";
const UPDATE = "ostrel:conns-update";

// Each update of the list leaves its frame's script, style and layout time
// on the performance timeline, so that the browser's own record shows it.
function markUpdate() {
  if (typeof performance !== "undefined") performance.mark(UPDATE);
}
function measureFrame(box: HTMLElement | null) {
  if (typeof performance === "undefined" || performance.getEntriesByName(UPDATE, "mark").length === 0) return;
  void box?.offsetHeight; // style and layout now, inside the measure
  performance.measure(FRAME, UPDATE);
  performance.clearMarks(UPDATE);
  if (performance.getEntriesByName(FRAME, "measure").length > 1000) performance.clearMeasures(FRAME);
}

interface RowProps {
  c: Connection;
  sec: number;
  onClose?: (c: Connection) => void;
}

// Where a rule line lives, for its tooltip: a row of the profile, a layer
// or an override.
function ruleWhere(c: Connection): string {
  if (c.rule_layer?.startsWith("override:")) return t("conn.rule_override", { name: c.rule_layer.slice(9) });
  if (c.rule_layer) return t("conn.rule_layer", { name: c.rule_layer });
  if (c.rule_row != null) return t("conn.rule_row", { n: String(c.rule_row + 1) });
  return t("conn.rule_engine");
}

// Drawn again only when its record or its shown duration changed.
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.c !== this.props.c || next.sec !== this.props.sec || next.onClose !== this.props.onClose;
  }
  render({ c, sec, onClose }: RowProps) {
    const chain = (c.chain ?? []).join(" → ");
    const host = c.host || c.dest_ip || "";
    const proc = processName(c.process);
    const source = c.source_ip ? (c.source_port ? `${c.source_ip}:${c.source_port}` : c.source_ip) : "";
    const rule = ruleText(c);
    const ups = c.up_bps ? formatSpeed(c.up_bps) : "–";
    const downs = c.down_bps ? formatSpeed(c.down_bps) : "–";
    return (
      <div class="conn" role="row" data-id={c.id}>
        <span class="host" role="cell" title={c.dest_port ? `${host}:${c.dest_port}` : host}>
          {host}
          {c.dest_port && <span class="muted">:{c.dest_port}</span>}
        </span>
        <span class="c-rule" role="cell" title={`${rule}\n${ruleWhere(c)}${c.rule_line ? `\n${c.rule}` : ""}`}>
          <code data-rule-line={c.rule_line ? "user" : "engine"}>{rule}</code>
        </span>
        <span class="c-proc" role="cell" title={c.process}>
          {proc}
        </span>
        <span class="c-src" role="cell" title={c.source_name || source}>
          {source}
        </span>
        <span class="c-in" role="cell" title={c.inbound}>
          {c.inbound}
        </span>
        <span class="c-chain" role="cell" title={chain}>
          {chain}
        </span>
        <span class="num c-ups" role="cell" title={`${t("conn.col.up_bps")}: ${ups}`}>
          {ups}
        </span>
        <span class="num c-downs" role="cell" title={`${t("conn.col.down_bps")}: ${downs}`}>
          {downs}
        </span>
        <span class="num c-up" role="cell" title={`${t("conn.col.upload")}: ↑ ${formatBytes(c.upload)}`}>
          ↑ {formatBytes(c.upload)}
        </span>
        <span class="num c-down" role="cell" title={`${t("conn.col.download")}: ↓ ${formatBytes(c.download)}`}>
          ↓ {formatBytes(c.download)}
        </span>
        <span class="num c-dur" role="cell">
          {formatDuration(sec)}
        </span>
        {onClose && (
          <span class="num c-close" role="cell">
            <button
              class="small danger"
              aria-label={`${t("action.close")} ${host}`}
              data-close={c.id}
              onClick={() => onClose(c)}
            >
              ×
            </button>
          </span>
        )}
      </div>
    );
  }
}

function seconds(c: Connection, now: number): number {
  const end = c.end ? Date.parse(c.end) : now;
  const start = Date.parse(c.start);
  return Number.isNaN(start) ? 0 : Math.max(0, Math.floor((end - start) / 1000));
}

// The header's columns: the sort key and the cell class of each.
const COLUMNS: { key: SortKey; cls: string; num?: boolean }[] = [
  { key: "host", cls: "host" },
  { key: "rule", cls: "c-rule" },
  { key: "process", cls: "c-proc" },
  { key: "source", cls: "c-src" },
  { key: "inbound", cls: "c-in" },
  { key: "chain", cls: "c-chain" },
  { key: "up_bps", cls: "c-ups", num: true },
  { key: "down_bps", cls: "c-downs", num: true },
  { key: "upload", cls: "c-up", num: true },
  { key: "download", cls: "c-down", num: true },
  { key: "start", cls: "c-dur", num: true },
];

// Whether the window is a phone's: the rows are cards then.
function useNarrow(): boolean {
  const q = typeof matchMedia === "undefined" ? null : matchMedia("(max-width: 720px)");
  const [narrow, setNarrow] = useState(q?.matches ?? false);
  useEffect(() => {
    if (!q) return;
    const on = () => setNarrow(q.matches);
    q.addEventListener("change", on);
    return () => q.removeEventListener("change", on);
  }, []);
  return narrow;
}

// A scrolling table that draws only the rows in view: a body as tall as
// every row, and in it the drawn rows moved to where they belong.
function ConnList(props: {
  list: Connection[];
  now: number;
  onClose?: (c: Connection) => void;
  id: string;
  label: string;
  sort: SortBy | null;
  onSort: (key: SortKey) => void;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  const rowHeight = useNarrow() ? CARD : ROW;
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { list, now, onClose, sort } = props;
  const w = windowOf(top, height, rowHeight, list.length);
  useLayoutEffect(() => measureFrame(box.current));
  if (list.length === 0) return <p class="muted">{t("common.none")}</p>;
  return (
    <div
      class={onClose ? "vlist closable" : "vlist"}
      id={props.id}
      ref={box}
      role="table"
      tabIndex={0}
      aria-label={props.label}
      aria-rowcount={list.length}
      onScroll={(e) => {
        markUpdate();
        setTop((e.currentTarget as HTMLDivElement).scrollTop);
      }}
    >
      <div class="vhead" role="row">
        {COLUMNS.map((col) => {
          const on = sort?.key === col.key;
          return (
            <span
              class={`${col.num ? "num " : ""}${col.cls}`}
              role="columnheader"
              aria-sort={on ? (sort!.desc ? "descending" : "ascending") : undefined}
            >
              <button class="sort" data-sort={col.key} onClick={() => props.onSort(col.key)}>
                {t(`conn.col.${col.key}`)}
                <span aria-hidden="true">{on ? (sort!.desc ? " ▼" : " ▲") : ""}</span>
              </button>
            </span>
          );
        })}
        {onClose && (
          <span role="columnheader" class="c-close">
            <span class="sr">{t("action.close")}</span>
          </span>
        )}
      </div>
      <div class="vbody" role="rowgroup" style={{ height: `${list.length * rowHeight}px` }}>
        <div class="vwin" style={{ transform: `translateY(${w.first * rowHeight}px)` }}>
          {list.slice(w.first, w.last).map((c) => (
            <Row key={c.id} c={c} sec={seconds(c, now)} onClose={onClose} />
          ))}
        </div>
      </div>
    </div>
  );
}

export function OverviewPage() {
  const live = usePoll(async () => {
    const d = await api.get<{ connections: Connection[] | null }>("/v1/connections");
    markUpdate();
    return d;
  }, POLL_MS);
  const tracker = useRef(new ConnTracker());
  const [filter, setFilter] = useState("");
  const f = filter.trim().toLowerCase();
  const now = Date.now();
  const all = useMemo(
    () => (live.data ? tracker.current.update(live.data.connections ?? [], Date.now()) : []),
    [live.data],
  );
  const [sort, setSort] = useState<SortBy | null>(null);
  // A first click sorts up (numbers: largest first), a second reverses,
  // a third goes back to the service's order.
  const onSort = useCallback((key: SortKey) => {
    setSort((s) => {
      const numeric = ["up_bps", "down_bps", "upload", "download"].includes(key);
      if (s?.key !== key) return { key, desc: numeric };
      if (s.desc === numeric) return { key, desc: !numeric };
      return null;
    });
  }, []);
  const shown = useMemo(() => sortConns(f ? all.filter((c) => matches(c, f)) : all, sort), [all, f, sort]);
  const closed = tracker.current.closed();
  const closedShown = useMemo(
    () => sortConns(f ? closed.filter((c) => matches(c, f)) : closed, sort),
    [closed, f, sort],
  );
  const refresh = useRef(live.refresh);
  refresh.current = live.refresh;
  const close = useCallback(async (body: { id?: string; all?: boolean }) => {
    await act(() => api.post("/v1/connections/close", body));
    refresh.current();
  }, []);
  const closeOne = useCallback((c: Connection) => void close({ id: c.id }), [close]);
  const closeAll = async () => {
    const n = String(all.length);
    if (await confirmFirst(t("conn.confirm_close_all", { n }), t("action.close_all"))) await close({ all: true });
  };

  if (live.error?.notBuilt) return <p class="notbuilt">{t("not_built")}</p>;
  return (
    <>
      <div class="toolbar">
        <input
          type="search"
          id="conn-filter"
          placeholder={t("common.filter")}
          aria-label={t("common.filter")}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
        />
        <span class="muted" id="conn-total">
          {t("overview.count", { shown: String(shown.length), total: String(all.length) })}
        </span>
        <button class="danger" id="close-all" disabled={all.length === 0} onClick={() => void closeAll()}>
          {t("action.close_all")}
        </button>
      </div>
      {live.error ? (
        live.error.code === "unavailable" && !live.error.body.retryable ? (
          <p class="muted">{t("not_running")}</p>
        ) : (
          <ErrorBox error={live.error} />
        )
      ) : live.data ? (
        <ConnList
          id="conn-live"
          label={t("page.overview")}
          list={shown}
          now={now}
          onClose={closeOne}
          sort={sort}
          onSort={onSort}
        />
      ) : (
        <p class="muted">{t("common.loading")}</p>
      )}
      <Card title={t("overview.recent")} id="conn-closed-card">
        <ConnList
          id="conn-closed"
          label={t("overview.recent")}
          list={closedShown}
          now={now}
          sort={sort}
          onSort={onSort}
        />
      </Card>
    </>
  );
}
