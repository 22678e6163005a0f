import { useEffect, useRef, useState } from "preact/hooks";
import { api, isChange } from "./api";
import { showChange, showError, t, useStore } from "./store";
import { Switch } from "./ui";

// A link from outside (a web page, another program) that waits for the
// user: the desktop program holds it and this dialog answers it.
export interface LinkAction {
  kind: string;
  mode?: string;
  group?: string;
  member?: string;
  site?: string;
  via?: string;
  for?: string;
  until?: string;
  sub_name?: string;
  sub_host?: string;
  insecure?: boolean;
  existing?: string;
}

export interface PendingLink {
  id: string;
  action: LinkAction;
  expires: string;
}

const TRUSTABLE = ["mode", "select", "route"];
const POLL_MS = 1500;

// What the link asks, in the UI's words.
export function linkQuestion(a: LinkAction): string {
  switch (a.kind) {
    case "install-config":
      return a.existing
        ? t("link.refresh", { name: a.existing, host: a.sub_host ?? "" })
        : t("link.install", { name: a.sub_name || a.sub_host || "", host: a.sub_host ?? "" });
    case "mode":
      return t("link.mode", { mode: t(`mode.${a.mode}`) });
    case "select":
      return t("link.select", { group: a.group ?? "", member: a.member ?? "" });
    case "route":
      return a.until && !a.until.startsWith("0001-")
        ? t("link.route_until", { site: a.site ?? "", via: a.via ?? "", until: new Date(a.until).toLocaleString() })
        : t("link.route", { site: a.site ?? "", via: a.via ?? "" });
    default:
      return t("link.other", { kind: a.kind });
  }
}

export function LinkAsk() {
  const { caps } = useStore();
  const [pending, setPending] = useState<PendingLink | null>(null);
  const [remember, setRemember] = useState(false);
  const ref = useRef<HTMLDialogElement>(null);
  const answering = useRef(false);

  useEffect(() => {
    if (!caps?.app) return;
    let stopped = false;
    const read = async () => {
      if (stopped || answering.current || document.visibilityState !== "visible") return;
      try {
        const p = await api.get<PendingLink | null>("/v1/app/action");
        if (!stopped && !answering.current) setPending(p && p.id ? p : null);
      } catch {
        // The next tick asks again.
      }
    };
    void read();
    const timer = setInterval(read, POLL_MS);
    window.addEventListener("focus", read);
    return () => {
      stopped = true;
      clearInterval(timer);
      window.removeEventListener("focus", read);
    };
  }, [caps?.app]);

  useEffect(() => {
    const d = ref.current;
    if (!d) return;
    if (pending && !d.open) d.showModal?.();
    if (!pending && d.open) d.close();
  }, [pending]);

  const answer = async (allow: boolean) => {
    if (!pending) return;
    answering.current = true;
    const id = pending.id;
    setPending(null);
    try {
      const r = await api.post<{ done: boolean; change?: unknown }>(`/v1/app/action/${id}`, { allow, remember });
      if (r.done && isChange(r.change)) showChange(r.change);
    } catch (e) {
      showError(e);
    } finally {
      answering.current = false;
      setRemember(false);
    }
  };

  const a = pending?.action;
  return (
    <dialog
      ref={ref}
      id="link-ask"
      aria-labelledby="link-ask-text"
      onCancel={(e) => {
        e.preventDefault();
        void answer(false);
      }}
    >
      {a && (
        <form method="dialog" onSubmit={(e) => e.preventDefault()}>
          <p id="link-ask-text">{linkQuestion(a)}</p>
          {a.insecure && <p class="warn">{t("link.insecure")}</p>}
          {TRUSTABLE.includes(a.kind) && (
            <label class="row">
              <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
              {t("link.remember")}
            </label>
          )}
          <div class="row end">
            <button type="button" id="link-no" onClick={() => void answer(false)}>
              {t("link.no")}
            </button>
            <button type="button" class="primary" id="link-yes" autoFocus onClick={() => void answer(true)}>
              {t("link.yes")}
            </button>
          </div>
        </form>
      )}
    </dialog>
  );
}

interface ClashLinksState {
  supported: boolean;
  on: boolean;
}

// The settings switch that makes this program the desktop's clash:// link
// handler; shown only where the system and the build can do it.
export function ClashLinksSwitch() {
  const { caps } = useStore();
  const [st, setSt] = useState<ClashLinksState | null>(null);
  useEffect(() => {
    if (!caps?.app) return;
    api.get<ClashLinksState>("/v1/app/clash-links").then(setSt, () => setSt(null));
  }, [caps?.app]);
  if (!st?.supported) return null;
  return (
    <Switch
      id="clash-links"
      checked={st.on}
      label={t("settings.clash_links")}
      onChange={async (on) => {
        try {
          setSt(await api.put<ClashLinksState>("/v1/app/clash-links", { on }));
        } catch (e) {
          showError(e);
          api.get<ClashLinksState>("/v1/app/clash-links").then(setSt, () => setSt(null));
        }
      }}
    />
  );
}
