// App-wide state: language, theme, the service's capabilities and the
// answer of the last change. A small observable; components read it with
// `useStore`.

import { useEffect, useState } from "preact/hooks";
import type { Change } from "./api";
import { ApiError, api } from "./api";
import { type Lang, type LangSetting, parseLangSetting, resolveLang, translate } from "./i18n";
import type { Status } from "./types";

export type ThemeSetting = "system" | "light" | "dark";

export interface Capabilities {
  app: boolean;
  restart?: boolean;
  lang?: boolean;
  web?: boolean;
  server?: boolean;
}

export type Notice =
  | { kind: "change"; change: Change }
  | { kind: "error"; error: ApiError }
  | { kind: "result"; text: string; ok: boolean }
  | null;

// A question before a destructive action: what goes, and the word on the
// button that lets it go.
export interface Ask {
  text: string;
  yes: string;
  answer: (ok: boolean) => void;
}

export interface State {
  langSetting: LangSetting;
  lang: Lang;
  theme: ThemeSetting;
  caps: Capabilities | null;
  notice: Notice;
  ask: Ask | null;
}

const LANG_KEY = "ostrel.lang";
const THEME_KEY = "ostrel.theme";

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function store(key: string, v: string) {
  try {
    localStorage.setItem(key, v);
  } catch {
    // Private windows may refuse storage; the choice then lasts this visit.
  }
}

function browserLangs(): string[] {
  return typeof navigator === "undefined" ? [] : [...(navigator.languages ?? [navigator.language])];
}

const initialLang = parseLangSetting(stored(LANG_KEY));
const initialTheme = stored(THEME_KEY);

let state: State = {
  langSetting: initialLang,
  lang: resolveLang(initialLang, browserLangs()),
  theme: initialTheme === "light" || initialTheme === "dark" ? initialTheme : "system",
  caps: null,
  notice: null,
  ask: null,
};
const listeners = new Set<() => void>();

export function getState(): State {
  return state;
}

function set(patch: Partial<State>) {
  state = { ...state, ...patch };
  for (const l of listeners) l();
}

export function useStore(): State {
  const [, bump] = useState(0);
  useEffect(() => {
    const l = () => bump((n) => n + 1);
    listeners.add(l);
    return () => {
      listeners.delete(l);
    };
  }, []);
  return state;
}

export function t(key: string, args?: Record<string, string>): string {
  return translate(state.lang, key, args);
}

// The desktop program keeps the tray's language in step with the window's.
async function reportLang() {
  if (!state.caps?.lang) return;
  try {
    await api.put("/v1/app/lang", { lang: state.langSetting });
  } catch {
    // The window keeps its own language even if the tray's stays behind.
  }
}

export function setLang(setting: LangSetting) {
  store(LANG_KEY, setting);
  set({ langSetting: setting, lang: resolveLang(setting, browserLangs()) });
  document.documentElement.lang = state.lang === "zh" ? "zh-CN" : state.lang;
  void reportLang();
}

export function applyTheme() {
  const root = document.documentElement;
  if (state.theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", state.theme);
}

export function setTheme(theme: ThemeSetting) {
  store(THEME_KEY, theme);
  set({ theme });
  applyTheme();
}

export async function loadCapabilities() {
  try {
    set({ caps: await api.get<Capabilities>("/v1/app") });
  } catch {
    set({ caps: { app: false } });
  }
  void reportLang();
}

export function showChange(change: Change) {
  set({ notice: { kind: "change", change } });
}
export function showError(e: unknown) {
  const error =
    e instanceof ApiError ? e : new ApiError(0, { error: "internal", message: String((e as Error)?.message ?? e) });
  set({ notice: { kind: "error", error } });
}
// The outcome of an action whose answer is no change (an update, a test).
export function showResult(text: string, ok: boolean) {
  set({ notice: { kind: "result", text, ok } });
}
export function clearNotice() {
  set({ notice: null });
}

// A change's answer carries every check warning of the new profile; its
// notice keeps only those the profile did not have before. The rest are
// shown where the profile is edited.
export function withoutKnown(change: Change, known: readonly string[]): Change {
  const seen = new Set(known);
  const warnings = (change.warnings ?? []).filter((w) => !seen.has(w));
  return { ...change, warnings: warnings.length > 0 ? warnings : undefined };
}

async function warningsNow(): Promise<string[] | null> {
  try {
    return (await api.get<Status>("/v1/status")).warnings ?? [];
  } catch {
    return null;
  }
}

// Runs one change and shows the service's answer (or its refusal).
export async function act<T>(fn: () => Promise<T>): Promise<T | undefined> {
  try {
    const before = await warningsNow();
    const out = await fn();
    if (out && typeof out === "object" && "summary" in out && "applied" in out) {
      const change = out as unknown as Change;
      showChange(before ? withoutKnown(change, before) : change);
    }
    return out;
  } catch (e) {
    showError(e);
    return undefined;
  }
}

// Asks first; true once the user lets it go. A question still open is
// answered "no".
export function confirmFirst(text: string, yes: string): Promise<boolean> {
  state.ask?.answer(false);
  return new Promise((resolve) => {
    set({
      ask: {
        text,
        yes,
        answer: (ok) => {
          set({ ask: null });
          resolve(ok);
        },
      },
    });
  });
}
