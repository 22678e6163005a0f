import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { SESSION_KEY } from "../api";
import { LEVELS, LogBuffer, type LogLine, highlight, readStream } from "../logstream";
import { documentVisibility } from "../poll";
import { t } from "../store";

const KEEP = 1000;
const RETRY_MS = 2000;

function sessionHeaders(): Record<string, string> {
  const h: Record<string, string> = { Accept: "application/x-ndjson" };
  try {
    const id = sessionStorage.getItem(SESSION_KEY);
    if (id) h["X-Ostrel-Session"] = id;
  } catch {
    // No storage: the cookie alone signs the request in.
  }
  return h;
}

function timeOf(iso: string): string {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleTimeString();
}

export function LogsPage() {
  const [level, setLevel] = useState<string>("info");
  const [paused, setPaused] = useState(false);
  const [lines, setLines] = useState<LogLine[]>([]);
  const [failed, setFailed] = useState("");
  const [query, setQuery] = useState("");
  const buffer = useRef(new LogBuffer(KEEP));
  const pausedRef = useRef(paused);
  pausedRef.current = paused;
  const box = useRef<HTMLPreElement>(null);
  const stick = useRef(true);

  useEffect(() => {
    buffer.current = new LogBuffer(KEEP);
    setLines([]);
    let stop = false;
    let ctrl: AbortController | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const follow = async () => {
      if (stop || documentVisibility.hidden()) return;
      const c = new AbortController();
      ctrl = c;
      const q = new URLSearchParams({ follow: "true", level, since: String(buffer.current.next()) });
      try {
        await readStream((i, init) => fetch(i, init), `/v1/logs?${q}`, c.signal, sessionHeaders(), (batch) => {
          buffer.current.add(batch);
          setFailed("");
          if (!pausedRef.current) setLines(buffer.current.list());
        });
      } catch (e) {
        if (stop || c.signal.aborted) return;
        setFailed(String((e as Error)?.message ?? e));
      }
      // The stream ended (the service restarted, the network dropped): again shortly.
      if (!stop && !c.signal.aborted) timer = setTimeout(() => void follow(), RETRY_MS);
    };
    // A hidden page holds no stream open; back in view it picks up where it was.
    const unsubscribe = documentVisibility.subscribe(() => {
      if (documentVisibility.hidden()) {
        ctrl?.abort();
        if (timer) clearTimeout(timer);
      } else if (!ctrl || ctrl.signal.aborted) {
        void follow();
      }
    });
    void follow();
    return () => {
      stop = true;
      unsubscribe();
      ctrl?.abort();
      if (timer) clearTimeout(timer);
    };
  }, [level]);

  useEffect(() => {
    if (!paused) setLines(buffer.current.list());
  }, [paused]);

  // Follows the end unless the reader scrolled up.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  }, [lines]);

  const q = query.trim();
  const ql = q.toLowerCase();
  const shown = q ? lines.filter((l) => l.text.toLowerCase().includes(ql) || l.source.toLowerCase().includes(ql)) : lines;
  const marked = (text: string) =>
    highlight(text, q).map((p) => (p.hit ? <mark>{p.text}</mark> : p.text));
  return (
    <>
      <div class="toolbar">
        <label class="inline">
          {t("logs.level")}
          <select id="log-level" value={level} onChange={(e) => setLevel((e.target as HTMLSelectElement).value)}>
            {LEVELS.map((l) => (
              <option value={l}>{t(`logs.level_${l}`)}</option>
            ))}
          </select>
        </label>
        <button id="log-pause" aria-pressed={paused} onClick={() => setPaused(!paused)}>
          {t(paused ? "logs.resume" : "logs.pause")}
        </button>
        <input
          type="search"
          id="log-search"
          placeholder={t("logs.search")}
          aria-label={t("logs.search")}
          value={query}
          onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        />
        <span class="muted" id="log-count">
          {q
            ? t("logs.found", { n: String(shown.length), total: String(lines.length) })
            : t("logs.count", { n: String(lines.length), max: String(KEEP) })}
        </span>
      </div>
      {failed && (
        <p class="error" role="alert">
          {t("logs.lost")} ({failed})
        </p>
      )}
      <pre
        class="logs"
        id="log-lines"
        ref={box}
        tabIndex={0}
        aria-live={paused ? "off" : "polite"}
        onScroll={(e) => {
          const el = e.currentTarget as HTMLPreElement;
          stick.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
        }}
      >
        {shown.length === 0 ? (
          <span class="muted">{t("common.none")}</span>
        ) : (
          shown.map((l) => (
            <div class="line" key={l.id}>
              <span class="muted">{timeOf(l.time)}</span> <span class={`lv lv-${l.level}`}>{t(`logs.lv.${l.level}`)}</span>{" "}
              <span class="muted">{marked(l.source)}</span> {marked(l.text)}
            </div>
          ))
        )}
      </pre>
    </>
  );
}
