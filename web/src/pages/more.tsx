import { useState } from "preact/hooks";
import { api, type Change } from "../api";
import { LANGS, type LangSetting } from "../i18n";
import { act, setLang, setTheme, t, useStore, type ThemeSetting } from "../store";
import { Card, ChangeBox, ErrorBox, Loaded, Switch, usePoll } from "../ui";
import { RoutePage } from "./simple";

interface Sites {
  categories: { id: string; rules: string[]; route: string }[];
  sites: { domain: string; route: string; policy?: string }[];
  lists?: { name?: string; url?: string; route: string }[];
  final?: { route: string; policy?: string };
}

const VIA = ["proxy", "direct", "auto"];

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
                  <option value={v}>{v}</option>
                ))}
              </select>
              <button type="submit">{t("action.add")}</button>
            </form>
            <ul class="plain">
              {s.sites.map((x) => (
                <li class="row">
                  <span class="grow">{x.domain}</span> <span class="badge">{x.route}</span>
                  <span class="muted small">{x.policy}</span>
                  <button class="small danger" onClick={() => route({ domain: x.domain, via: "off" })}>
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
                      <option value={v}>{v}</option>
                    ))}
                    {!["off", ...VIA].includes(c.route) && <option value={c.route}>{c.route}</option>}
                  </select>
                </li>
              ))}
            </ul>
          </Card>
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
                    <option value={v}>{v}</option>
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
        <label>
          {k}
          <input value={v[k]} onInput={(e) => setV({ ...v, [k]: (e.target as HTMLInputElement).value })} />
        </label>
      ))}
      <label>
        {t("settings.dns")} (remote)
        <input value={dns.remote} onInput={(e) => setDns({ ...dns, remote: (e.target as HTMLInputElement).value })} />
      </label>
      <label>
        {t("settings.dns")} (direct)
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
  const compiled = usePoll(() => api.get<unknown>("/v1/profile/compiled"), 60000);
  const [text, setText] = useState<string | null>(null);
  const [checked, setChecked] = useState<Change | null>(null);
  return (
    <Loaded p={profile}>
      {(p) => {
        const yaml = text ?? p.yaml;
        return (
          <>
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
              {compiled.error ? <ErrorBox error={compiled.error} /> : <pre class="json">{JSON.stringify(compiled.data, null, 2)}</pre>}
            </Card>
          </>
        );
      }}
    </Loaded>
  );
}
