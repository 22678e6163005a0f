import { useState } from "preact/hooks";
import { api, type Change } from "../api";
import { durationText, formatBytes, formatDuration, formatWhen, secondsSince, usagePercent } from "../format";
import { translateCode } from "../i18n";
import { act, confirmFirst, getState, showResult, t } from "../store";
import { Card, ChangeBox, Loaded, usePoll } from "../ui";
import type { Subscription } from "../types";

function Usage({ s }: { s: Subscription }) {
  const u = s.usage;
  if (!u) return null;
  const pct = usagePercent(u.used, u.total);
  return (
    <div class="usage">
      {pct !== null && (
        <div
          class="bar"
          role="meter"
          aria-label={t("subs.used_share", { name: s.name })}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={pct}
          aria-valuetext={`${pct}%`}
        >
          <span style={{ width: `${pct}%` }} class={pct >= 90 ? "hot" : ""} />
        </div>
      )}
      <p class="small">
        {u.total > 0 ? t("subs.usage", { used: formatBytes(u.used), total: formatBytes(u.total) }) : formatBytes(u.used)}
        {u.expire && <> · {t("subs.expires", { date: formatWhen(u.expire, getState().lang) })}</>}
        {u.alert && <span class="badge warn"> {t(`subs.alert.${u.alert}`) === `subs.alert.${u.alert}` ? u.alert : t(`subs.alert.${u.alert}`)}</span>}
      </p>
    </div>
  );
}

function EditForm({ s, done }: { s: Subscription; done: () => void }) {
  const [v, setV] = useState({ interval: s.interval ?? "", filter: s.filter ?? "", exclude: s.exclude ?? "" });
  const [preview, setPreview] = useState<Change | null>(null);
  const body = () => ({ name: s.name, ...v });
  return (
    <form
      class="form"
      onSubmit={async (e) => {
        e.preventDefault();
        if (await act(() => api.post("/v1/subscriptions/set", body()))) done();
      }}
    >
      {(["interval", "filter", "exclude"] as const).map((k) => (
        <label>
          {k}
          <input value={v[k]} onInput={(e) => setV({ ...v, [k]: (e.target as HTMLInputElement).value })} />
        </label>
      ))}
      <div class="row">
        <button
          type="button"
          onClick={async () => setPreview((await act(() => api.post("/v1/subscriptions/preview", body()))) ?? null)}
        >
          {t("action.preview")}
        </button>
        <button type="submit" class="primary">
          {t("action.save")}
        </button>
        <button type="button" class="ghost" onClick={done}>
          {t("action.cancel")}
        </button>
      </div>
      {preview && <ChangeBox change={preview} />}
    </form>
  );
}

function AddForm({ added }: { added: () => void }) {
  const [name, setName] = useState("");
  const [url, setUrl] = useState("");
  const body = (dry: boolean) => ({ name: name.trim(), url: url.trim(), update: true, dry_run: dry });
  return (
    <Card title={t("subs.add_title")} id="sub-add">
      <form
        class="form"
        onSubmit={async (e) => {
          e.preventDefault();
          if (await act(() => api.post("/v1/subscriptions/add", body(false)))) {
            setName("");
            setUrl("");
            added();
          }
        }}
      >
        <label>
          {t("common.name")}
          <input id="sub-name" required value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          {t("common.url")}
          <input
            id="sub-url"
            type="url"
            required
            value={url}
            onInput={(e) => setUrl((e.target as HTMLInputElement).value)}
          />
        </label>
        <div class="row">
          <button type="button" onClick={() => act(() => api.post("/v1/subscriptions/add", body(true)))}>
            {t("action.preview")}
          </button>
          <button type="submit" class="primary" id="sub-submit">
            {t("action.add")}
          </button>
        </div>
      </form>
    </Card>
  );
}

export function SubscriptionsPage() {
  const subs = usePoll(() => api.get<Subscription[]>("/v1/subscriptions"), 10000);
  const [editing, setEditing] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const now = Date.now();
  return (
    <>
      <Loaded p={subs}>
        {(list) =>
          list.length === 0 ? (
            <p class="muted">{t("common.none")}</p>
          ) : (
            <div class="cards">
              {list.map((s) => {
                const ago = secondsSince(s.updated_at, now);
                return (
                  <Card class="sub" id={`sub-${s.name}`} title={s.name}>
                    <p class="small muted url">{s.url}</p>
                    <p>
                      <b class="nodes">{s.nodes}</b> {t("common.nodes")} ·{" "}
                      {ago === null ? t("subs.never") : t("subs.updated", { ago: formatDuration(ago) })}
                      {s.interval && <> · {t("subs.interval", { interval: durationText(s.interval) })}</>}
                    </p>
                    <Usage s={s} />
                    {s.last_error && (
                      <p class="error small">
                        {translateCode(getState().lang, s.last_error_code, s.last_error_args, s.last_error)}
                      </p>
                    )}
                    <div class="row">
                      <button
                        disabled={busy === s.name}
                        onClick={async () => {
                          setBusy(s.name);
                          const r = await act(() =>
                            api.post<{ name: string; nodes: number; error?: string; error_code?: string; error_args?: Record<string, string> }[]>(
                              "/v1/subscriptions/update",
                              { names: [s.name] },
                            ),
                          );
                          setBusy(null);
                          const one = r?.find((x) => x.name === s.name);
                          if (one) {
                            showResult(
                              one.error
                                ? t("subs.update_failed", { name: s.name, error: translateCode(getState().lang, one.error_code, one.error_args, one.error) })
                                : t("subs.update_done", { name: s.name, n: String(one.nodes) }),
                              !one.error,
                            );
                          }
                          subs.refresh();
                        }}
                      >
                        {t("action.update_now")}
                      </button>
                      <button onClick={() => setEditing(editing === s.name ? null : s.name)}>{t("action.edit")}</button>
                      <button
                        class="danger"
                        onClick={async () => {
                          const text = t("subs.confirm_remove", { name: s.name, n: String(s.nodes) });
                          if (!(await confirmFirst(text, t("action.remove")))) return;
                          await act(() => api.post("/v1/subscriptions/remove", { names: [s.name] }));
                          subs.refresh();
                        }}
                      >
                        {t("action.remove")}
                      </button>
                    </div>
                    {editing === s.name && (
                      <EditForm
                        s={s}
                        done={() => {
                          setEditing(null);
                          subs.refresh();
                        }}
                      />
                    )}
                  </Card>
                );
              })}
            </div>
          )
        }
      </Loaded>
      <AddForm added={() => subs.refresh()} />
    </>
  );
}
