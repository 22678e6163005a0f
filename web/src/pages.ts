// The pages, by the name after "#" in the address.

// The sixteen names a link may open.
export const LINK_PAGES = [
  "home",
  "policies",
  "subscriptions",
  "rules",
  "overview",
  "sites",
  "apps",
  "settings",
  "profile",
  "requests",
  "stats",
  "locations",
  "devices",
  "backups",
  "agents",
  "audit",
] as const;

// Every page: the link names and the service's log.
export const PAGES = [...LINK_PAGES, "logs"] as const;

export type Page = (typeof PAGES)[number];

// "#subscriptions", "#/rules" or "subscriptions" -> the page; anything
// else opens the home page.
export function pageOf(hashOrName: string): Page {
  let s = hashOrName.replace(/^#\/?/, "");
  try {
    s = decodeURIComponent(s);
  } catch {
    // A broken escape names no page.
  }
  s = s.split(/[?/]/)[0];
  return (PAGES as readonly string[]).includes(s) ? (s as Page) : "home";
}
