import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { type Page, PAGES, pageOf } from "./pages";
import { applyTheme, clearNotice, getState, loadCapabilities, setLang, t, useStore } from "./store";
import { ConfirmHost, NoticeBar } from "./ui";
import { LinkAsk } from "./linkask";
import { HomePage } from "./pages/home";
import { PoliciesPage } from "./pages/policies";
import { SubscriptionsPage } from "./pages/subscriptions";
import { RulesPage } from "./pages/rules";
import { OverviewPage } from "./pages/overview";
import { AppsPage, ProfilePage, SettingsPage, SitesPage } from "./pages/more";
import { RoutePage } from "./pages/simple";
import { LogsPage } from "./pages/logs";
import { StatsPage } from "./pages/stats";
import { AgentsPage, LocationsPage } from "./pages/records";
import "./style.css";

const VIEWS: Record<Page, () => preact.JSX.Element> = {
  home: HomePage,
  policies: PoliciesPage,
  subscriptions: SubscriptionsPage,
  rules: RulesPage,
  overview: OverviewPage,
  sites: SitesPage,
  apps: AppsPage,
  settings: SettingsPage,
  profile: ProfilePage,
  requests: () => <RoutePage path="/v1/requests?limit=200" />,
  stats: StatsPage,
  locations: LocationsPage,
  devices: () => <RoutePage path="/v1/devices" />,
  backups: () => <RoutePage path="/v1/profile/backups" />,
  agents: AgentsPage,
  audit: () => <RoutePage path="/v1/net/audit" />,
  logs: LogsPage,
};

function go(page: Page) {
  const want = `#${page}`;
  if (location.hash !== want) location.hash = want;
}

function App() {
  const [page, setPage] = useState<Page>(pageOf(location.hash));
  useStore();
  useEffect(() => {
    const onHash = () => setPage(pageOf(location.hash));
    // The desktop program opens a page of an open window with this event.
    const onGo = (e: Event) => go(pageOf(String((e as CustomEvent).detail ?? "")));
    window.addEventListener("hashchange", onHash);
    window.addEventListener("ostrel-go", onGo);
    // The address may have changed between the first render and now.
    onHash();
    return () => {
      window.removeEventListener("hashchange", onHash);
      window.removeEventListener("ostrel-go", onGo);
    };
  }, []);
  useEffect(() => {
    // The answer of a change belongs to the page it was made on.
    clearNotice();
    document.title = page === "home" ? "Ostrel" : `${t(`page.${page}`)} · Ostrel`;
    document.getElementById("main")?.focus({ preventScroll: true });
    // On a narrow window the page list scrolls sideways: keep this page's name in view.
    document.querySelector("nav a[aria-current]")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  }, [page]);
  const View = VIEWS[page];
  return (
    <div class="shell" data-page={page}>
      <a class="skip" href="#main" onClick={(e) => { e.preventDefault(); document.getElementById("main")?.focus(); }}>
        Ostrel
      </a>
      <nav aria-label="Ostrel">
        <span class="brand">Ostrel</span>
        <ul>
          {PAGES.map((p) => (
            <li>
              <a href={`#${p}`} aria-current={p === page ? "page" : undefined} data-page={p}>
                {t(`page.${p}`)}
              </a>
            </li>
          ))}
        </ul>
      </nav>
      <main id="main" tabIndex={-1}>
        <h1>{t(`page.${page}`)}</h1>
        <NoticeBar />
        <View key={page} />
      </main>
      <ConfirmHost />
      <LinkAsk />
    </div>
  );
}

applyTheme();
setLang(getState().langSetting);
void loadCapabilities();
render(<App />, document.getElementById("app")!);
