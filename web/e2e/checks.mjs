// Page-wide checks of the browser run: accessibility (axe-core), names cut
// without a tooltip, sideways overflow, and the generated subscription.

import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

// The serious and critical axe-core violations of the page as it is.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.slice(0, 3).map((n) => `${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(0, 2).join(" ")}`),
    }));
  });
  return found.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// Elements whose text is cut (ellipsis or clipped) with no tooltip on
// them or an ancestor that holds their whole text.
export async function cutWithoutTooltip(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll("main *")) {
      if (el.children.length > 0 && !el.matches(".name, .gname, code")) continue;
      // Text kept for screen readers only is clipped on purpose.
      if (el.closest(".sr")) continue;
      const text = (el.textContent ?? "").trim();
      if (!text) continue;
      const s = getComputedStyle(el);
      if (s.display === "none" || s.visibility === "hidden") continue;
      const cut = el.scrollWidth > el.clientWidth + 1 && (s.overflowX === "hidden" || s.textOverflow === "ellipsis");
      if (!cut) continue;
      const tip = el.closest("[title]");
      if (!tip || !tip.getAttribute("title").includes(text)) out.push(text.slice(0, 80));
    }
    return out;
  });
}

export async function pageWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth);
}

const PLACES = ["🇭🇰 香港", "🇯🇵 日本東京", "🇸🇬 新加坡", "🇺🇸 美国洛杉矶", "🇹🇼 台灣台北", "🇰🇷 韩国首尔", "🇬🇧 英国伦敦"];
const TAGS = ["IPLC 专线", "家宽原生 IP", "Netflix 🎬 解锁", "游戏加速 🎮", "高速中转 ⚡", "BGP 多线 🚀"];

// A Clash subscription of `n` nodes with long CJK and emoji names: the
// first is a provider's plan-information entry that points nowhere, every
// `slowEvery`-th node goes to `slowPort` (which answers late), the rest to
// dante.
export function bigSubscription(n, dante, slowPort, slowEvery) {
  const lines = ["proxies:"];
  lines.push(`  - {name: "剩余流量：150.05 GB", type: socks5, server: 127.0.0.1, port: 1}`);
  for (let i = 1; i < n; i++) {
    const place = PLACES[i % PLACES.length];
    const tag = TAGS[i % TAGS.length];
    const long = i % 3 === 0 ? ` · 倍率 1.5x · 到期 2027-01-31 · 备注：晚高峰稳定` : "";
    const name = `${place} ${String(i).padStart(3, "0")} ${tag}${long}`;
    const port = i % slowEvery === 0 ? slowPort : dante;
    lines.push(`  - {name: "${name}", type: socks5, server: 127.0.0.1, port: ${port}}`);
  }
  return `${lines.join("\n")}\n`;
}
