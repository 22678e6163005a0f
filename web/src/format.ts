// Display forms of sizes, speeds, durations and latencies.

const UNITS = ["B", "KB", "MB", "GB", "TB", "PB"];

// Binary multiples, one decimal below 100 of a unit: "512 B", "1.5 KB", "150 MB".
export function formatBytes(n: number | null | undefined): string {
  if (n == null || !Number.isFinite(n) || n < 0) return "—";
  if (n < 1024) return `${Math.round(n)} B`;
  let v = n;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  // 1023.96 KB would print as "1024.0 KB": carry into the next unit instead.
  if (Number(v.toFixed(1)) >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  const text = v < 100 ? v.toFixed(1) : Math.round(v).toString();
  return `${text} ${UNITS[u]}`;
}

export function formatSpeed(bytesPerSecond: number | null | undefined): string {
  const b = formatBytes(bytesPerSecond);
  return b === "—" ? b : `${b}/s`;
}

// Whole seconds as the two largest units: "45s", "3m 05s", "2h 03m", "3d 4h".
export function formatDuration(seconds: number | null | undefined): string {
  if (seconds == null || !Number.isFinite(seconds) || seconds < 0) return "—";
  const s = Math.floor(seconds);
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const two = (x: number) => x.toString().padStart(2, "0");
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(sec)}s`;
  return `${sec}s`;
}

// Seconds between an RFC 3339 instant and now; null when it does not parse.
export function secondsSince(iso: string | undefined, now: number): number | null {
  if (!iso) return null;
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return null;
  return Math.max(0, (now - t) / 1000);
}

export type LatencyClass = "none" | "good" | "fair" | "slow" | "bad";

// The badge colour of a latency: untested, under 200 ms, under 500 ms,
// slower, or failed.
export function latencyClass(ms: number | null | undefined, failed = false): LatencyClass {
  if (failed) return "bad";
  if (ms == null || !Number.isFinite(ms) || ms < 0) return "none";
  if (ms < 200) return "good";
  if (ms < 500) return "fair";
  return "slow";
}

// Used of total as a whole percentage, clamped to 0..100; null without a total.
export function usagePercent(used: number, total: number): number | null {
  if (!(total > 0) || !Number.isFinite(used)) return null;
  return Math.min(100, Math.max(0, Math.round((used / total) * 100)));
}

// The locale tag of a UI language.
export function localeOf(lang: string): string {
  return lang === "zh" ? "zh-CN" : lang === "zh-TW" ? "zh-TW" : "en-GB";
}

// An RFC 3339 instant as the UI's language writes a date and time, to the
// minute; "—" for none (the zero time the service writes for "never" too).
export function formatWhen(iso: string | undefined, lang: string, timeZone?: string): string {
  if (!iso || iso.startsWith("0001-")) return "—";
  const at = Date.parse(iso);
  if (Number.isNaN(at)) return "—";
  return new Intl.DateTimeFormat(localeOf(lang), {
    year: "numeric",
    month: "short",
    day: "numeric",
    hour: "2-digit",
    minute: "2-digit",
    hourCycle: "h23",
    timeZone,
  }).format(at);
}

// A duration as the service writes it ("12h0m0s", "90m", "1h30m0s") in the
// short form the UI shows ("12h", "1h 30m"); other text as it is.
export function durationText(s: string): string {
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+(?:\.\d+)?)s)?$/.exec(s.trim());
  if (!m || !(m[1] || m[2] || m[3])) return s;
  const total = (Number(m[1] ?? 0) * 60 + Number(m[2] ?? 0)) * 60 + Math.round(Number(m[3] ?? 0));
  const h = Math.floor(total / 3600);
  const min = Math.floor((total % 3600) / 60);
  const sec = total % 60;
  const parts = [h ? `${h}h` : "", min ? `${min}m` : "", sec ? `${sec}s` : ""].filter(Boolean);
  return parts.length ? parts.join(" ") : "0s";
}
