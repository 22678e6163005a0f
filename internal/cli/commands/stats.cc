// Counted usage: stats show and stats series.

#include <string>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/call.h"
#include "internal/cli/commands/commands.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// Label column of the series rows, in the units of Width. Longer labels are cut to fit, so the
// figures after them stay aligned.
constexpr std::size_t kLabelWidth = 28;

// The values go into the query as they were given, with no clamping here: `--top 0` is sent as
// top=0. The limits named in the flag help are not enforced by this function.
api::Result<Value> StatsSeriesRun(const core::Context& ctx, Env& env) {
  return Do<api::UsageSeries>(
      ctx, env, "GET",
      api::routes::kGetStatsSeries.Target(
          Query({{"by", env.Str("by")}, {"range", env.Str("range")}, {"top", std::to_string(env.Int("top"))}})));
}

// As with top above, a day count beyond the documented 90 is passed on: 500 becomes days=500.
api::Result<Value> StatsShowRun(const core::Context& ctx, Env& env) {
  return Do<api::Usage>(ctx, env, "GET",
                        api::routes::kGetStats.Target(Query({{"days", std::to_string(env.Int("days"))}})));
}

// The first `n` code points of `s`.
std::string FirstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < s.size() && seen < n; ++seen) {
    // Takes one lead byte, then the UTF-8 continuation bytes (10xxxxxx) that belong to it, so a
    // cut never splits a character. For "台湾" and n = 1, i goes to 1 and then to 3, and "台" is
    // returned. A string with fewer than n characters comes back whole.
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

std::string SeriesRow(std::string label, std::int64_t bytes, const api::List<api::UsagePoint>& series) {
  // One place is kept for the ellipsis: a label of 29 becomes its first 27 characters plus "…",
  // which is 28 again. A label of exactly 28 is left alone.
  if (Width(label) > kLabelWidth) label = FirstChars(label, kLabelWidth - 1) + "…";
  std::vector<std::pair<std::int64_t, std::int64_t>> points;
  points.reserve(series.size());
  for (const auto& p : series) points.emplace_back(p.up, p.down);
  return "  " + PadRight(label, kLabelWidth) + " " + PadLeft(Bytes(bytes), 9) + "  " + Spark(points) + "\n";
}

void HumanUsageSeries(std::string& out, const Value& v) {
  Render<api::UsageSeries>(out, v, [&](const api::UsageSeries& s) {
    out += "by " + s.by + " · " + s.range + " · ↑ " + Bytes(s.up) + " ↓ " + Bytes(s.down) + "\n";
    // The "all" row comes first and uses the service's own totals; it is not summed from the
    // items.
    out += SeriesRow("all", s.up + s.down, s.total);
    for (const auto& item : s.items) {
      const std::string label = item.label.empty() ? item.name : item.label + " (" + item.name + ")";
      out += SeriesRow(label, item.up + item.down, item.series);
    }
    if (s.items.empty()) out += "  no traffic counted in this range yet\n";
  });
}

std::string TopList(const api::List<api::UsageItem>& items) {
  std::vector<std::string> parts;
  // Takes the first three in the order received, without sorting, so the result is the top three
  // only if the service sends the largest first. An empty list gives an empty string.
  for (std::size_t i = 0; i < items.size() && i < 3; ++i) {
    parts.push_back(items[i].name + " " + Bytes(items[i].up + items[i].down));
  }
  return text::Join(parts, ", ");
}

void HumanUsage(std::string& out, const Value& v) {
  Render<api::Usage>(out, v, [&](const api::Usage& u) {
    for (const auto& d : u.days) {
      out += d.date + "  ↑ " + PadRight(Bytes(d.up), 9) + " ↓ " + PadRight(Bytes(d.down), 9) +
             " apps: " + TopList(d.apps) + " · lines: " + TopList(d.vias) + "\n";
    }
    // A month is three characters shorter than a day ("2026-12" against "2026-12-01"), so five
    // spaces follow it instead of two and the arrows line up.
    for (const auto& m : u.months) out += m.date + "     ↑ " + PadRight(Bytes(m.up), 9) + " ↓ " + Bytes(m.down) + "\n";
    if (u.days.empty()) out += "no traffic counted yet\n";
  });
}

// --- the rows of these commands ---

using rows::Number;
using rows::OneOf;
using rows::Text;

// The last argument of a flag is its default, which is why a bare `stats show` asks for days=7 and
// a bare `stats series` for by=app, range=7d and top=10.
std::vector<Command> StatsRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "stats",
      .verb = "series",
      .summary = "data used over time by app, line or device: today by hour, 7 or 30 days by day, largest first "
                 "with a curve each",
      .flags =
          {
              OneOf(Text("by", "app, line or device", "app"), std::vector<std::string>{"app", "line", "device"}),
              OneOf(Text("range", "today, 7d or 30d", "7d"), std::vector<std::string>{"today", "7d", "30d"}),
              Number("top", "items before the rest are one \"Other\" (1 to 50)", "10"),
          },
      .example = "ostrel stats series --by device --range today",
  });
  r.push_back({
      .noun = "stats",
      .verb = "show",
      .summary = "data used per day and month, by app and by line (kept 90 days in stats.db)",
      .flags = {Number("days", "how many recent days (up to 90)", "7")},
      .example = "ostrel stats show --days 30",
      .aliases = {"usage show"},
  });
  return r;
}

}  // namespace

// The keys are the row's noun and verb joined by a space. They must change together with the rows,
// or a command loses its function and renderer.
void RegisterStats() {
  RegisterRows(StatsRows());
  Register("stats series", StatsSeriesRun, HumanUsageSeries);
  Register("stats show", StatsShowRun, HumanUsage);
}

}  // namespace ostrel::cli::commands
