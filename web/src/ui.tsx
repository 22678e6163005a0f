// Shared pieces of the pages.

import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { ApiError, type Change } from "./api";
import { translateCode } from "./i18n";
import { Poller } from "./poll";
import { clearNotice, getState, t, useStore } from "./store";

export interface Polled<T> {
  data: T | undefined;
  error: ApiError | undefined;
  refresh: () => void;
}

// Polls `load` every `ms` while the page is visible.
export function usePoll<T>(load: () => Promise<T>, ms: number): Polled<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<ApiError | undefined>(undefined);
  const poller = useRef<Poller | null>(null);
  const loadRef = useRef(load);
  loadRef.current = load;
  useEffect(() => {
    const p = new Poller(async () => {
      try {
        const d = await loadRef.current();
        setData(d);
        setError(undefined);
      } catch (e) {
        setError(e instanceof ApiError ? e : new ApiError(0, { error: "internal", message: String(e) }));
      }
    }, ms);
    poller.current = p;
    p.start();
    return () => p.stop();
  }, [ms]);
  return { data, error, refresh: () => poller.current?.refresh() };
}

// Marks the first frame with the service's data, for the load benchmark.
let firstDrawn = false;
export function markFirstData() {
  if (firstDrawn || typeof performance === "undefined") return;
  firstDrawn = true;
  requestAnimationFrame(() => performance.mark("ostrel:first-data"));
}

export function summaryOf(c: Change): string {
  return translateCode(getState().lang, c.summary_code, c.summary_args, c.summary);
}

export function ErrorBox({ error }: { error: ApiError }) {
  if (error.notBuilt) return <p class="notbuilt">{t("not_built")}</p>;
  const text = translateCode(getState().lang, error.reasonCode, error.body.reason_args, error.message);
  return (
    <div class="error" role="alert">
      <p class="msg">{text}</p>
      {error.suggestion && (
        <p class="suggestion">
          {t("common.suggestion")}: {error.suggestion}
        </p>
      )}
    </div>
  );
}

export function ChangeBox({ change }: { change: Change }) {
  return (
    <div class={change.dry_run ? "change preview" : "change"} role="status">
      {change.dry_run && <p class="tag">{t("common.preview")}</p>}
      <p class="msg">{summaryOf(change)}</p>
      {change.changes && change.changes.length > 0 && (
        <ul class="changes">
          {change.changes.map((c) => (
            <li>
              <span class={`act act-${c.action}`}>{c.action}</span> {c.kind} <b>{c.name}</b>
            </li>
          ))}
          {(change.changes_more ?? 0) > 0 && <li>+{change.changes_more}</li>}
        </ul>
      )}
      {change.warnings && change.warnings.length > 0 && (
        <div class="warnings">
          <p>{t("common.warnings")}:</p>
          <ul>
            {change.warnings.map((w) => (
              <li>{w}</li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

// The open question of confirmFirst, as a modal dialog: Escape and
// "Cancel" say no.
export function ConfirmHost() {
  const { ask } = useStore();
  const ref = useRef<HTMLDialogElement>(null);
  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (ask && !d.open) d.showModal?.();
    if (!ask && d.open) d.close();
  }, [ask]);
  return (
    <dialog
      ref={ref}
      id="confirm"
      aria-labelledby="confirm-text"
      onCancel={(e) => {
        e.preventDefault();
        getState().ask?.answer(false);
      }}
    >
      {ask && (
        <form method="dialog" onSubmit={(e) => e.preventDefault()}>
          <p id="confirm-text">{ask.text}</p>
          <div class="row end">
            <button type="button" id="confirm-no" onClick={() => ask.answer(false)}>
              {t("action.cancel")}
            </button>
            <button type="button" class="danger-fill" id="confirm-yes" autoFocus onClick={() => ask.answer(true)}>
              {ask.yes}
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}

// The answer of the last change, at the top of every page.
export function NoticeBar() {
  const { notice } = useStore();
  if (!notice) return null;
  return (
    <div class="notice" id="notice">
      {notice.kind === "change" ? (
        <ChangeBox change={notice.change} />
      ) : notice.kind === "result" ? (
        <div class={notice.ok ? "change" : "error"} role="status">
          <p class="msg">{notice.text}</p>
        </div>
      ) : (
        <ErrorBox error={notice.error} />
      )}
      <button class="ghost" onClick={clearNotice} aria-label={t("action.dismiss")}>
        ×
      </button>
    </div>
  );
}

export function Switch(props: {
  checked: boolean;
  label: string;
  onChange: (on: boolean) => void;
  disabled?: boolean;
  id?: string;
}) {
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        id={props.id}
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange((e.target as HTMLInputElement).checked)}
      />
      <span class="track" aria-hidden="true" />
      <span>{props.label}</span>
    </label>
  );
}

export function Card(props: { title?: ComponentChildren; children: ComponentChildren; class?: string; id?: string }) {
  return (
    <section class={`card ${props.class ?? ""}`} id={props.id}>
      {props.title && <h2>{props.title}</h2>}
      {props.children}
    </section>
  );
}

// A page's data, its failure, or a loading line.
export function Loaded<T>(props: { p: Polled<T>; children: (d: T) => ComponentChildren }) {
  if (props.p.error && props.p.data === undefined) return <ErrorBox error={props.p.error} />;
  if (props.p.data === undefined) return <p class="muted">{t("common.loading")}</p>;
  return <>{props.children(props.p.data)}</>;
}
