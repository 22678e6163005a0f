import { useState } from "preact/hooks";
import { api, type Change } from "../api";
import { LANGS, type LangSetting } from "../i18n";
import { act, confirmFirst, setLang, setTheme, t, useStore, type ThemeSetting } from "../store";
import { formatWhen } from "../format";
import { Card, ChangeBox, ErrorBox, Loaded, Switch, usePoll } from "../ui";
import { ClashLinksSwitch } from "../linkask";
import { RoutePage } from "./simple";
import type { Status } from "../types";

interface Sites {
  categories: { id: string; rules: string[]; route: string }[];
  sites: { domain: string; route: string; policy?: string }[];
  lists?: { name: string; url?: string; route: string; kind?: string; format?: string; rules?: number; updated_at?: string; error?: string; policy?: string }[];
  final?: { route: string; policy?: string };
}

const VIA = ["proxy", "direct", "auto"];

// A route word as the UI says it; a policy name stays as it is.
function viaText(v: string): string {
  const k = `sites.via.${v}`;
  const s = t(k);
  return s === k ? v : s;
}

interface RuleSetRow {
  name: string;
  kind: string;
  format?: string;
  source: string;
  rules?: number;
  updated_at?: string;
  error?: string;
}
interface ListUpdate {
  name: string;
  rules?: number;
  changed?: boolean;
  error?: string;
}

// The rule lists and rule sets the profile uses: count, last update, and
// an update button each (and one for all).
function RuleProviders({ lists, onUpdated }: { lists: NonNullable<Sites["lists"]>; onUpdated: () => void }) {
  const { lang } = useStore();
  const sets = usePoll(() => api.get<{ rule_sets: RuleSetRow[] | null }>("/v1/rulesets"), 30000);
  const [busy, setBusy] = useState<string | null>(null);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const say = (items: ListUpdate[]) => {
    const failed = items.filter((i) => i.error);
    const text = items
      .map((i) =>
        i.error
          ? t("providers.failed", { name: i.name, error: i.error })
          : t(i.changed ? "providers.updated" : "providers.unchanged", { name: i.name, n: String(i.rules ?? 0) }),
      )
      .join(" ");
    setResult({ ok: failed.length === 0, text: text || t("providers.none_updated") });
  };
  const updateList = async (names: string[]) => {
    setBusy(names.join(",") || "*lists");
    const r = await act(() => api.post<ListUpdate[]>("/v1/rulelists/update", { names }));
    setBusy(null);
    if (r) say(r);
    onUpdated();
  };
  const updateSet = async (names: string[]) => {
    setBusy(names.join(",") || "*sets");
    const r = await act(() => api.post<{ results: ListUpdate[] }>("/v1/rulesets/update", { names }));
    setBusy(null);
    if (r) say(r.results ?? []);
    sets.refresh();
  };
  const rows = [
    ...lists.map((l) => ({ kind: "list" as const, name: l.name, what: l.kind || l.format || "", count: l.rules, at: l.updated_at, error: l.error, route: l.route })),
    ...(sets.data?.rule_sets ?? []).map((r) => ({ kind: "set" as const, name: r.name, what: r.format || r.kind, count: r.rules, at: r.updated_at, error: r.error, route: "" })),
  ];
  return (
    <Card title={t("providers.title")} id="providers">
      <div class="row wrap">
        <button disabled={busy !== null || lists.length === 0} onClick={() => updateList([])}>
          {t("providers.update_lists")}
        </button>
        <button disabled={busy !== null || (sets.data?.rule_sets ?? []).length === 0} onClick={() => updateSet([])}>
          {t("providers.update_sets")}
        </button>
      </div>
      {result && (
        <p class={result.ok ? "change" : "error"} role="status" id="providers-result">
          {result.text}
        </p>
      )}
      {rows.length === 0 ? (
        <p class="muted">{t("common.none")}</p>
      ) : (
        <ul class="plain providers">
          {rows.map((r) => (
            <li class="prow" data-provider={r.name}>
              <span class="pname">
                <b>{r.name}</b> <span class="muted small">{t(`providers.kind.${r.kind}`)}{r.what ? ` · ${r.what}` : ""}</span>
                {r.route && <span class="badge small">{viaText(r.route)}</span>}
              </span>
              <span class="small">{t("providers.count", { n: String(r.count ?? 0) })}</span>
              <span class="small muted">
                {t("providers.updated_at")}: {formatWhen(r.at, lang)}
              </span>
              {r.error && <span class="small bad">{r.error}</span>}
              <button
                class="small"
                disabled={busy !== null}
                aria-label={t("providers.update_one", { name: r.name })}
                onClick={() => (r.kind === "list" ? updateList([r.name]) : updateSet([r.name]))}
              >
                {busy === r.name ? "…" : t("action.update_now")}
              </button>
            </li>
          ))}
        </ul>
      )}
    </Card>
  );
}

export function SitesPage() {
  const sites = usePoll(() => api.get<Sites>("/v1/sites"), 15000);
  const [domain, setDomain] = useState("");
  const [via, setVia] = useState("proxy");
  const route = async (body: object) => {
    await act(() => api.post("/v1/sites/route", body));
    sites.refresh();
  };
  return (
    <Loaded p={sites}>
      {(s) => (
        <>
          <Card title={t("sites.domains")}>
            <form
              class="row wrap"
              onSubmit={(e) => {
                e.preventDefault();
                if (domain.trim()) void route({ domain: domain.trim(), via });
              }}
            >
              <input
                class="grow"
                placeholder="example.com"
                aria-label={t("common.host")}
                value={domain}
                onInput={(e) => setDomain((e.target as HTMLInputElement).value)}
              />
              <select aria-label={t("common.policy")} value={via} onChange={(e) => setVia((e.target as HTMLSelectElement).value)}>
                {VIA.map((v) => (
                  <option value={v}>{viaText(v)}</option>
                ))}
              </select>
              <button type="submit">{t("action.add")}</button>
            </form>
            <ul class="plain">
              {s.sites.map((x) => (
                <li class="row">
                  <span class="grow">{x.domain}</span> <span class="badge">{viaText(x.route)}</span>
                  <span class="muted small">{x.policy}</span>
                  <button
                    class="small danger"
                    aria-label={t("sites.remove_one", { name: x.domain })}
                    onClick={async () => {
                      if (await confirmFirst(t("sites.confirm_remove", { name: x.domain }), t("action.remove"))) {
                        await route({ domain: x.domain, via: "off" });
                      }
                    }}
                  >
                    ×
                  </button>
                </li>
              ))}
            </ul>
          </Card>
          <Card title={t("sites.categories")}>
            <ul class="plain">
              {s.categories.map((c) => (
                <li class="row">
                  <span class="grow">{c.id}</span>
                  <select
                    aria-label={c.id}
                    value={c.route}
                    onChange={(e) => route({ category: c.id, via: (e.target as HTMLSelectElement).value })}
                  >
                    {["off", ...VIA].map((v) => (
                      <option value={v}>{viaText(v)}</option>
                    ))}
                    {!["off", ...VIA].includes(c.route) && <option value={c.route}>{c.route}</option>}
                  </select>
                </li>
              ))}
            </ul>
          </Card>
          <RuleProviders lists={s.lists ?? []} onUpdated={sites.refresh} />
          {s.final && (
            <Card title={t("sites.final")}>
              <p class="row">
                <span class="grow">{s.final.policy}</span>
                <select
                  aria-label={t("sites.final")}
                  value={s.final.route}
                  onChange={(e) => route({ final: true, via: (e.target as HTMLSelectElement).value })}
                >
                  {VIA.map((v) => (
                    <option value={v}>{viaText(v)}</option>
                  ))}
                  {!VIA.includes(s.final.route) && <option value={s.final.route}>{s.final.route}</option>}
                </select>
              </p>
            </Card>
          )}
        </>
      )}
    </Loaded>
  );
}

export function AppsPage() {
  return <RoutePage path="/v1/apps" />;
}

interface Settings {
  listen: string;
  browser_listen: string;
  socks_listen?: string;
  http_listen?: string;
  allow_lan: boolean;
  dns_remote?: string[];
  dns_direct?: string[];
  launch_at_login?: boolean;
  launch_at_login_supported?: boolean;
}

const PORTS = ["listen", "browser_listen", "socks_listen", "http_listen"] as const;

function PortsForm({ s, saved }: { s: Settings; saved: () => void }) {
  const [v, setV] = useState<Record<string, string>>(Object.fromEntries(PORTS.map((k) => [k, s[k] ?? ""])));
  const [dns, setDns] = useState({ remote: (s.dns_remote ?? []).join(", "), direct: (s.dns_direct ?? []).join(", ") });
  const list = (x: string) => x.split(/[,\s]+/).filter(Boolean);
  const patch = (dry: boolean) => {
    const out: Record<string, unknown> = { dry_run: dry };
    for (const k of PORTS) if ((v[k] ?? "") !== (s[k] ?? "")) out[k] = v[k];
    if (dns.remote !== (s.dns_remote ?? []).join(", ")) out.dns_remote = list(dns.remote);
    if (dns.direct !== (s.dns_direct ?? []).join(", ")) out.dns_direct = list(dns.direct);
    return out;
  };
  return (
    <form
      class="form"
      onSubmit={async (e) => {
        e.preventDefault();
        await act(() => api.patch("/v1/settings", patch(false)));
        saved();
      }}
    >
      {PORTS.map((k) => (
        <label title={k}>
          {t(`settings.key.${k}`) === `settings.key.${k}` ? k : t(`settings.key.${k}`)}
          <input value={v[k]} onInput={(e) => setV({ ...v, [k]: (e.target as HTMLInputElement).value })} />
        </label>
      ))}
      <label>
        {t("settings.dns_remote")}
        <input value={dns.remote} onInput={(e) => setDns({ ...dns, remote: (e.target as HTMLInputElement).value })} />
      </label>
      <label>
        {t("settings.dns_direct")}
        <input value={dns.direct} onInput={(e) => setDns({ ...dns, direct: (e.target as HTMLInputElement).value })} />
      </label>
      <div class="row">
        <button type="button" onClick={() => act(() => api.patch("/v1/settings", patch(true)))}>
          {t("action.preview")}
        </button>
        <button type="submit" class="primary">
          {t("action.save")}
        </button>
      </div>
    </form>
  );
}

export function SettingsPage() {
  const { langSetting, theme, caps } = useStore();
  const settings = usePoll(() => api.get<Settings>("/v1/settings"), 30000);
  return (
    <div class="grid">
      <Card title={`${t("common.language")} · ${t("common.theme")}`}>
        <div class="form">
          <label>
            {t("common.language")}
            <select id="lang" value={langSetting} onChange={(e) => setLang((e.target as HTMLSelectElement).value as LangSetting)}>
              <option value="system">{t("lang.system")}</option>
              {LANGS.map((l) => (
                <option value={l}>{l === "en" ? "English" : l === "zh" ? "简体中文" : "繁體中文"}</option>
              ))}
            </select>
          </label>
          <label>
            {t("common.theme")}
            <select id="theme" value={theme} onChange={(e) => setTheme((e.target as HTMLSelectElement).value as ThemeSetting)}>
              {(["system", "light", "dark"] as const).map((x) => (
                <option value={x}>{t(`theme.${x}`)}</option>
              ))}
            </select>
          </label>
        </div>
      </Card>
      <Loaded p={settings}>
        {(s) => (
          <>
            <Card title={t("settings.ports")}>
              <PortsForm key={JSON.stringify(s)} s={s} saved={() => settings.refresh()} />
            </Card>
            <Card>
              <Switch
                checked={s.allow_lan}
                label={t("settings.lan")}
                onChange={async (on) => {
                  await act(() => api.patch("/v1/settings", { allow_lan: on }));
                  settings.refresh();
                }}
              />
              {s.launch_at_login_supported && !caps?.server && (
                <Switch
                  checked={!!s.launch_at_login}
                  label={t("settings.login")}
                  onChange={async (on) => {
                    await act(() => api.patch("/v1/settings", { launch_at_login: on }));
                    settings.refresh();
                  }}
                />
              )}
              <ClashLinksSwitch />
              {caps?.web && <p class="muted small">{t("settings.web_password")}</p>}
            </Card>
          </>
        )}
      </Loaded>
    </div>
  );
}

interface Profile {
  yaml: string;
  revision: string;
  secrets_hidden?: boolean;
}

export function ProfilePage() {
  const profile = usePoll(() => api.get<Profile>("/v1/profile"), 60000);
  const status = usePoll(() => api.get<Status>("/v1/status"), 60000);
  const warnings = status.data?.warnings ?? [];
  const compiled = usePoll(() => api.get<unknown>("/v1/profile/compiled"), 60000);
  const [text, setText] = useState<string | null>(null);
  const [checked, setChecked] = useState<Change | null>(null);
  return (
    <Loaded p={profile}>
      {(p) => {
        const yaml = text ?? p.yaml;
        return (
          <>
            {warnings.length > 0 && (
              <Card title={t("profile.warnings")} id="profile-warnings" class="warnings">
                <ul>
                  {warnings.map((w) => (
                    <li>{w}</li>
                  ))}
                </ul>
              </Card>
            )}
            <Card>
              <textarea
                id="profile-yaml"
                class="code"
                spellcheck={false}
                rows={18}
                value={yaml}
                aria-label={t("page.profile")}
                onInput={(e) => {
                  setText((e.target as HTMLTextAreaElement).value);
                  setChecked(null);
                }}
              />
              <div class="row">
                <button onClick={async () => setChecked((await act(() => api.post("/v1/profile/check", { yaml }))) ?? null)}>
                  {t("action.check")}
                </button>
                <button
                  class="primary"
                  disabled={text === null}
                  onClick={async () => {
                    if (await act(() => api.put("/v1/profile", { yaml, revision: p.revision }))) {
                      setText(null);
                      profile.refresh();
                      compiled.refresh();
                    }
                  }}
                >
                  {t("action.save")}
                </button>
              </div>
              {checked && <ChangeBox change={checked} />}
            </Card>
            <Card title={t("profile.compiled")}>
              {compiled.error ? <ErrorBox error={compiled.error} /> : <pre class="json" tabIndex={0}>{JSON.stringify(compiled.data, null, 2)}</pre>}
            </Card>
          </>
        );
      }}
    </Loaded>
  );
}
