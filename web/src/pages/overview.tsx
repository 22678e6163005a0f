import { Component } from "preact";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { ConnTracker, matches, windowOf } from "../conns";
import { formatBytes, formatDuration } from "../format";
import { act, t } from "../store";
import { Card, ErrorBox, usePoll } from "../ui";
import type { Connection } from "../types";

// Every row has this height (style.css sets it), so that only the rows in
// view need drawing.
const ROW = 33;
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
  onClose?: (id: string) => void;
}

// Drawn again only when its record or its shown duration changed.
class Row extends Component<RowProps> {
  shouldComponentUpdate(next: RowProps) {
    return next.c !== this.props.c || next.sec !== this.props.sec || next.onClose !== this.props.onClose;
  }
  render({ c, sec, onClose }: RowProps) {
    const chain = (c.chain ?? []).join(" → ");
    const host = c.host || c.dest_ip || "";
    return (
      <div class="conn" role="row" data-id={c.id}>
        <span class="host" role="cell" title={c.dest_port ? `${host}:${c.dest_port}` : host}>
          {host}
          {c.dest_port && <span class="muted">:{c.dest_port}</span>}
        </span>
        <span role="cell" title={c.rule}>
          <code>{c.rule}</code>
        </span>
        <span role="cell" title={chain}>
          {chain}
        </span>
        <span class="num" role="cell">
          {formatBytes(c.upload)}
        </span>
        <span class="num" role="cell">
          {formatBytes(c.download)}
        </span>
        <span class="num" role="cell">
          {formatDuration(sec)}
        </span>
        {onClose && (
          <span class="num" role="cell">
            <button class="small danger" aria-label={t("action.close")} data-close={c.id} onClick={() => onClose(c.id)}>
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

// A scrolling table that draws only the rows in view: a body as tall as
// every row, and in it the drawn rows moved to where they belong.
function ConnList(props: {
  list: Connection[];
  now: number;
  onClose?: (id: string) => void;
  id: string;
  label: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  const [height, setHeight] = useState(600);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight || 600);
    if (typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);
  const { list, now, onClose } = props;
  const w = windowOf(top, height, ROW, list.length);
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
        <span role="columnheader">{t("common.host")}</span>
        <span role="columnheader">{t("common.rule")}</span>
        <span role="columnheader">{t("common.chain")}</span>
        <span class="num" role="columnheader">
          ↑
        </span>
        <span class="num" role="columnheader">
          ↓
        </span>
        <span class="num" role="columnheader">
          {t("common.duration")}
        </span>
        {onClose && <span role="columnheader" />}
      </div>
      <div class="vbody" role="rowgroup" style={{ height: `${list.length * ROW}px` }}>
        <div class="vwin" style={{ transform: `translateY(${w.first * ROW}px)` }}>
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
  const shown = useMemo(() => (f ? all.filter((c) => matches(c, f)) : all), [all, f]);
  const closed = tracker.current.closed();
  const closedShown = useMemo(() => (f ? closed.filter((c) => matches(c, f)) : closed), [closed, f]);
  const refresh = useRef(live.refresh);
  refresh.current = live.refresh;
  const close = useCallback(async (body: { id?: string; all?: boolean }) => {
    await act(() => api.post("/v1/connections/close", body));
    refresh.current();
  }, []);
  const closeOne = useCallback((id: string) => void close({ id }), [close]);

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
        <button class="danger" id="close-all" disabled={all.length === 0} onClick={() => void close({ all: true })}>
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
        <ConnList id="conn-live" label={t("page.overview")} list={shown} now={now} onClose={closeOne} />
      ) : (
        <p class="muted">{t("common.loading")}</p>
      )}
      <Card title={t("overview.recent")} id="conn-closed-card">
        <ConnList id="conn-closed" label={t("overview.recent")} list={closedShown} now={now} />
      </Card>
    </>
  );
}
