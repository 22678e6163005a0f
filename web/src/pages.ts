// The pages, by the name after "#" in the address.

export const PAGES = [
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
