import { useEffect, useRef } from "preact/hooks";
import { api } from "../api";
import { formatSpeed, latencyClass } from "../format";
import { usePlot } from "../plot";
import { act, t, useStore } from "../store";
import { Card, markFirstData, ErrorBox, Loaded, Switch, usePoll } from "../ui";
import type { Delays, Status, Traffic } from "../types";

function SpeedChart({ history }: { history: { up: number; down: number }[] }) {
  const box = useRef<HTMLDivElement>(null);
  const plot = usePlot(
    box,
    140,
    (c) => ({
      opts: {
        legend: { show: false },
        cursor: { show: false },
        scales: { x: { time: false } },
        axes: [{ show: false }, { size: 86, values: (_u, vals) => vals.map((v) => formatSpeed(v)), stroke: c.muted }],
        series: [{}, { stroke: c.up, width: 1.5, points: { show: false } }, { stroke: c.down, width: 1.5, points: { show: false } }],
      },
      data: [[], [], []],
    }),
    [],
  );
  useEffect(() => {
    plot.current?.setData([history.map((_, i) => i), history.map((h) => h.up), history.map((h) => h.down)]);
  }, [history]);
  return <div class="chart" ref={box} aria-hidden="true" />;
}

export function HomePage() {
  const { caps } = useStore();
  const status = usePoll(() => api.get<Status>("/v1/status"), 2000);
  useEffect(() => {
    if (status.data) markFirstData();
  }, [status.data]);
  const traffic = usePoll(() => api.get<Traffic>("/v1/traffic"), 1000);
  const delays = usePoll(() => api.get<Delays>("/v1/delays"), 10000);
  const server = !!caps?.server;

  return (
    <Loaded p={status}>
      {(st) => {
        const main = st.groups?.[0];
        const node = main ? main.now || main.selected || "" : "";
        const d = node ? delays.data?.delays?.[node] : undefined;
        const power = async (on: boolean) => {
          await act(() => (on ? api.post("/v1/core/start", { system_proxy: false }) : api.post("/v1/core/stop", {})));
          status.refresh();
        };
        return (
          <div class="grid">
            <Card class="hero" id="power-card">
              <div class="row">
                <Switch id="power" checked={st.running} label={t("home.switch")} onChange={power} />
                <span id="state" class={st.running ? "badge on" : "badge off"}>
                  {t(st.running ? "state.running" : "state.stopped")}
                </span>
              </div>
              <p class="muted">
                {t("home.listen")}: <code>{st.listen}</code>
              </p>
              <div class="seg" role="group" aria-label={t("home.mode")}>
                {(["rule", "global", "direct"] as const).map((m) => (
                  <button
                    aria-pressed={st.mode === m}
                    data-mode={m}
                    onClick={async () => {
                      await act(() => api.post("/v1/mode", { mode: m }));
                      status.refresh();
                    }}
                  >
                    {t(`mode.${m}`)}
                  </button>
                ))}
              </div>
              <div class="row wrap">
                {!server && (
                  <Switch
                    id="sysproxy"
                    checked={!!st.system_proxy?.enabled}
                    label={t("home.system_proxy")}
                    onChange={async (on) => {
                      await act(() => api.post("/v1/system-proxy", { enabled: on }));
                      status.refresh();
                    }}
                  />
                )}
                <Switch
                  id="tun"
                  checked={!!st.tun}
                  label={t("home.tun")}
                  onChange={async (on) => {
                    await act(() => api.post("/v1/tun", { enabled: on }));
                    status.refresh();
                  }}
                />
              </div>
            </Card>
            <Card title={t("home.current")} id="current">
              {main ? (
                <p class="current">
                  <span class="muted">{main.name}</span> <b id="current-node">{node || "—"}</b>{" "}
                  <span class={`lat ${latencyClass(d?.ms, !!d?.error)}`}>{d?.ms != null ? `${d.ms} ms` : d?.error ? "×" : "–"}</span>
                </p>
              ) : (
                <p class="muted">{t("common.none")}</p>
              )}
            </Card>
            <Card title={t("home.speed")} id="speed">
              {traffic.error?.notBuilt ? (
                <p class="notbuilt">{t("not_built")}</p>
              ) : traffic.data ? (
                <>
                  <p class="speeds">
                    <span class="up">↑ {formatSpeed(traffic.data.up_bps)}</span>
                    <span class="down">↓ {formatSpeed(traffic.data.down_bps)}</span>
                  </p>
                  <SpeedChart history={traffic.data.history ?? []} />
                  <p>
                    {t("home.connections")}: <b id="conn-count">{traffic.data.connections}</b>
                  </p>
                </>
              ) : traffic.error ? (
                <ErrorBox error={traffic.error} />
              ) : (
                <p class="muted">{t("common.loading")}</p>
              )}
            </Card>
            {/* Only what stopped or degraded a start; the profile's check
                warnings are shown where the profile is edited. */}
            {(st.start_issue || st.last_error) && (
              <Card title={t("home.issues")} class="issues" id="issues">
                {st.last_error && <p class="msg">{st.last_error}</p>}
                {st.start_issue && (
                  <p>
                    {st.start_issue.setting}: <code>{st.start_issue.listen}</code>
                    {st.start_issue.holder_name && <> ({st.start_issue.holder_name})</>}
                    {st.start_issue.free_listen && (
                      <>
                        {" "}
                        → <code>{st.start_issue.free_listen}</code>{" "}
                        <button
                          onClick={async () => {
                            await act(() => api.patch("/v1/settings", { [st.start_issue!.setting]: st.start_issue!.free_listen }));
                            status.refresh();
                          }}
                        >
                          {t("action.apply")}
                        </button>
                      </>
                    )}
                  </p>
                )}
              </Card>
            )}
          </div>
        );
      }}
    </Loaded>
  );
}
