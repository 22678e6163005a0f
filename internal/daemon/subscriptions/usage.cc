/*
 * Turns the usage and interval headers a provider sends into checked values, and the usage into
 * what the user is told. ParseUserinfo builds a SubUsage; UsageInfo and NextAlert both judge it
 * through SubAlert, so the shown and the notified word agree for the same moment. No state is kept
 * here: the caller passes the current time and the last alert word, and has to store the word
 * NextAlert returns, or the same alert is raised again.
 */
#include "internal/daemon/subscriptions/usage.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <cstdio>

#include "internal/duration/duration.h"
#include "internal/text/text.h"

namespace ostrel::daemon::subscriptions {

namespace {

// A decimal real number (an exponent allowed, one leading "+"), the whole text.
std::optional<double> ReadReal(std::string_view s) {
  // std::from_chars does not accept a leading plus, so it is removed here. The second check keeps
  // "+-5" from being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('+') || s.starts_with('-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Text left after the number is refused, so "12GB" is no value rather than 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr double kMaxUsageValue = 4611686018427387904.0;  // 2^62

// The latest whole second an Instant holds (in 2262).
constexpr std::int64_t kLatestSecond =
    std::chrono::floor<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();

// A usage value from 0 to 2^62, cut to a whole number. Plain digits are
// compared exactly (as a real number 2^62 + 1 would round to 2^62).
std::optional<std::int64_t> ReadUsageValue(std::string_view s) {
  std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
  std::uint64_t whole = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (!digits.empty() && end == digits.data() + digits.size() && digits.front() != '-') {
    // On overflow from_chars still consumes all the digits, so a number too long for 64 bits is
    // refused here and never gets to the rounded reading below.
    if (ec != std::errc() || whole > (std::uint64_t{1} << 62)) return std::nullopt;
    return static_cast<std::int64_t>(whole);
  }
  const auto v = ReadReal(s);
  // from_chars also reads "inf" and "nan", and NaN would pass both range comparisons, so it needs
  // the finite check.
  if (!v || !std::isfinite(*v) || *v < 0 || *v > kMaxUsageValue) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

// Upload plus download; two values near 2^62 would overflow.
std::int64_t Used(const SubUsage& u) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(u.upload, u.download, &sum)) return std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

std::optional<SubUsage> ParseUserinfo(std::string_view header) {
  SubUsage u;
  bool ok = false;
  for (std::size_t pos = 0; pos <= header.size();) {
    std::size_t end = header.find(';', pos);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view part = header.substr(pos, end - pos);
    pos = end + 1;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = text::Lower(text::TrimSpace(part.substr(0, eq)));
    auto n = ReadUsageValue(text::TrimSpace(part.substr(eq + 1)));
    // An unreadable value drops only its own field; the others still count. If a key repeats, the
    // last readable value wins.
    if (!n) continue;
    if (key == "upload") {
      u.upload = *n;
    } else if (key == "download") {
      u.download = *n;
    } else if (key == "total") {
      u.total = *n;
    } else if (key == "expire") {
      // Zero means no expiry date. It doesn't count as a field found, so a header of just
      // "expire=0" gives no usage at all.
      if (*n <= 0) continue;
      // An Instant counts nanoseconds, so a far later second would overflow; it is cut to the
      // latest one that fits.
      u.expire = core::Instant(std::chrono::sys_seconds(std::chrono::seconds(std::min(*n, kLatestSecond))));
    } else {
      continue;
    }
    ok = true;
  }
  if (!ok) return std::nullopt;
  return u;
}

std::string ParseUpdateInterval(std::string_view header) {
  const auto h = ReadReal(text::TrimSpace(header));
  // Accepts more than 0 and up to 8760 hours, which is 365 days. For example "1.5" becomes 90
  // minutes.
  if (!h || std::isnan(*h) || !(*h > 0) || *h > 8760) return "";
  const double ns = std::trunc(*h * 3'600'000'000'000.0);
  const double minutes = std::round(ns / 60'000'000'000.0);  // halves away from zero
  return duration::Format(std::chrono::minutes(static_cast<std::int64_t>(minutes)));
}

std::string SubAlert(const SubUsage& usage, core::Instant now) {
  const std::int64_t used = Used(usage);
  // The order decides which word wins, as several can hold at once: a plan past its date is
  // expired even with no data left, and 1000 used of 1000 is exhausted, not low. A total of 0
  // skips both data checks.
  if (usage.expire && now >= *usage.expire) return std::string(kAlertExpired);
  if (usage.total > 0 && used >= usage.total) return std::string(kAlertExhausted);
  if (usage.expire && usage.expire->at - now.at <= std::chrono::seconds(604800)) return std::string(kAlertExpiring);
  if (usage.total > 0 && static_cast<double>(used) >= 0.9 * static_cast<double>(usage.total)) {
    return std::string(kAlertLow);
  }
  return "";
}

std::optional<api::SubscriptionUsage> UsageInfo(const std::optional<SubUsage>& usage, core::Instant now) {
  if (!usage) return std::nullopt;
  api::SubscriptionUsage out;
  out.upload = usage->upload;
  out.download = usage->download;
  out.used = Used(*usage);
  out.total = usage->total;
  // Left unset without a total. Use beyond the plan gives 0, not a negative number: 1200 of 1000
  // leaves 0.
  if (usage->total > 0) out.remaining = std::max<std::int64_t>(usage->total - out.used, 0);
  if (usage->expire) {
    const auto at = std::chrono::floor<std::chrono::seconds>(usage->expire->at);
    out.expire = core::FormatInstant(core::Instant(at));
    const double hours = std::chrono::duration<double, std::ratio<3600>>(usage->expire->at - now.at).count();
    // Rounds up, so 25 hours left show as 2 days. A plan that ended an hour ago shows 0, and one
    // that ended 25 hours ago shows -1.
    out.days_left = static_cast<std::int64_t>(std::ceil(hours / 24));
  }
  out.alert = SubAlert(*usage, now);
  return out;
}

Summary SubAlertEvent(std::string_view name, std::string_view alert, const SubUsage& usage) {
  std::string date;
  if (usage.expire) {
    // The date is in the machine's local time zone, so it can differ by a day from the UTC one.
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(usage.expire->at));
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    date = buf;
  }
  if (alert == kAlertExpiring) return Sum("sub.expiring", "%s: the plan expires on %s", "name", name, "date", date);
  if (alert == kAlertExhausted) return Sum("sub.exhausted", "%s: the plan has no data left", "name", name);
  if (alert == kAlertExpired) return Sum("sub.expired", "%s: the plan expired on %s", "name", name, "date", date);
  return Sum("sub.low", "%s: the plan has used 90%% of its data", "name", name);
}

AlertStep NextAlert(std::string_view name, std::string_view alerted, const SubUsage& usage, core::Instant now) {
  AlertStep step{SubAlert(usage, now), std::nullopt};
  // Only a change to a non-empty word makes a note. Going from "low" to "" is silent but clears
  // the word, so a later "low" is announced again.
  if (step.word != alerted && !step.word.empty()) step.note = SubAlertEvent(name, step.word, usage);
  return step;
}

}  // namespace ostrel::daemon::subscriptions
