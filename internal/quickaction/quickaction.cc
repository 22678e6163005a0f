#include "internal/quickaction/quickaction.h"

#include <fmt/format.h>

#include <array>
#include <ctime>
#include <initializer_list>
#include <map>
#include <utility>
#include <vector>

#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::quickaction {

std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

namespace {

using Clock = std::chrono::system_clock;

// The first four limits count bytes (size()); kMaxName and kMaxNodeName count code points through
// RuneCount.
constexpr std::size_t kMaxLink = 4096;
constexpr std::size_t kMaxValue = 200;
constexpr std::size_t kMaxSite = 253;
constexpr std::size_t kMaxAddress = 2048;
constexpr std::size_t kMaxName = 64;
constexpr std::size_t kMaxNodeName = 180;

constexpr std::array<std::string_view, 3> kModes = {"rule", "global", "direct"};
// Used only for the error text in SpanEnd, which compares against its own literals, so a new span
// has to be added in both places.
constexpr std::array<std::string_view, 3> kSpans = {"1h", "4h", "tonight"};
constexpr std::array<std::string_view, 16> kPages = {
    "home",  "locations", "apps",  "devices",       "sites",    "agents",  "settings", "policies",
    "requests", "stats", "rules", "subscriptions", "overview", "backups", "profile",  "audit"};

template <std::size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  for (auto s : set) {
    if (s == v) return true;
  }
  return false;
}

// Calls f on each code point; bytes that are not UTF-8 come as U+FFFD.
template <class F>
bool AnyRune(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t w = 0;
    const std::int32_t r = text::DecodeRune(s, i, w);
    if (f(r < 0 ? U'\uFFFD' : static_cast<char32_t>(r))) return true;
    // The step is the width DecodeRune wrote; a width of 0 would loop forever.
    i += w;
  }
  return false;
}

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

// Controls, format characters and every other rune that does not print;
// the one space allowed is U+0020.
bool NotPrintable(std::string_view s) {
  return AnyRune(s, [](char32_t r) { return r == U'\uFFFD' ? false : !strfmt::IsPrintable(r); });
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  // The comma expression counts the rune and yields false, so AnyRune never stops early.
  AnyRune(s, [&n](char32_t) { return ++n, false; });
  return n;
}

std::string TrimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

// The decoded query checked against the names a kind takes: each at most
// once, short, without control characters; required ones not blank.
failure::Result<std::map<std::string, std::string>> Values(const netaddr::Values& query,
                                                           std::initializer_list<std::string_view> required,
                                                           std::initializer_list<std::string_view> allowed) {
  auto in = [](std::initializer_list<std::string_view> l, std::string_view n) {
    for (auto x : l) {
      if (x == n) return true;
    }
    return false;
  };
  std::map<std::string, std::string> out;
  for (const auto& [name, vals] : query) {
    const std::string q = strfmt::Quote(name);
    if (!in(required, name) && !in(allowed, name)) return failure::Fail(fmt::format("unknown parameter {}", q));
    if (vals.size() > 1) return failure::Fail(fmt::format("parameter {} given more than once", q));
    // The conditional yields a new string, and binding it to a const reference keeps it alive to
    // the end of the loop body.
    const std::string& v = vals.empty() ? std::string() : vals.front();
    if (v.size() > kMaxValue) return failure::Fail(fmt::format("parameter {} is too long", q));
    if (AnyRune(v, IsControl)) return failure::Fail(fmt::format("parameter {} has control characters", q));
    out[name] = v;
  }
  for (auto name : required) {
    auto it = out.find(std::string(name));
    // A name passed as allowed may be missing or blank, but a required one may be neither:
    // "for=%20" decodes to one space, trims to nothing and is refused here.
    if (it == out.end() || text::TrimSpace(it->second).empty()) {
      return failure::Fail(fmt::format("parameter {} is required", strfmt::Quote(name)));
    }
  }
  return out;
}

bool IsDomain(std::string_view s) {
  std::size_t labels = 0;
  std::size_t from = 0;
  while (true) {
    const std::size_t dot = s.find('.', from);
    const std::string_view l = s.substr(from, dot == s.npos ? s.npos : dot - from);
    // An empty label covers a leading, doubled or trailing dot: "a.com." splits into "a", "com"
    // and "", and the last one fails.
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
    for (char c : l) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    ++labels;
    if (dot == s.npos) break;
    from = dot + 1;
  }
  return labels >= 2;
}

bool IsRoute(std::string_view v) {
  if (v == "proxy" || v == "auto" || v == "direct") return true;
  // Only the shape of a country code is tested: two capital letters, so "US" passes and "us" does
  // not.
  if (v.size() == 2 && v[0] >= 'A' && v[0] <= 'Z' && v[1] >= 'A' && v[1] <= 'Z') return true;
  if (!v.starts_with("node:")) return false;
  const std::string_view line = v.substr(5);
  const std::size_t n = RuneCount(line);
  // The limit here is 180 code points, but Values has already held the whole parameter to 200
  // bytes. "node:" and 180 ASCII letters make 185 bytes and pass; with three-byte characters the
  // byte limit comes first, at 65 of them (5 + 195).
  return n >= 1 && n <= kMaxNodeName && !AnyRune(line, [](char32_t r) { return r <= 0x1F; });
}

failure::Result<Clock::time_point> SpanEnd(std::string_view span) {
  // Read once, so that the end and the "already ended" test use the same instant.
  const Clock::time_point now = clock();
  // Flooring drops the fraction: 12:00:00.700 gives 13:00:00, which keeps the end in whole
  // seconds.
  if (span == "1h") return std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(1));
  if (span == "4h") return std::chrono::floor<std::chrono::seconds>(now + std::chrono::hours(4));
  if (span == "tonight") {
    const std::time_t t = Clock::to_time_t(now);
    std::tm local{};
    localtime_r(&t, &local);
    local.tm_hour = 23;
    local.tm_min = 59;
    local.tm_sec = 0;
    // -1 makes mktime work out daylight saving for 23:59 itself; the flag copied from now could be
    // wrong on a day the clocks change.
    local.tm_isdst = -1;
    const Clock::time_point end = Clock::from_time_t(std::mktime(&local));
    // At 23:58:00 exactly one minute is left and the span is accepted; at 23:58:30 it is refused,
    // as is any time after 23:59, where the difference is negative.
    if (end - now < std::chrono::minutes(1)) return failure::Fail("tonight has already ended");
    return end;
  }
  std::vector<std::string> spans(kSpans.begin(), kSpans.end());
  return failure::Fail("for must be " + text::Join(spans, ", "));
}

// Pieces after "url" that are not "name" belong to the address's own query:
// links are often written without escaping it.
failure::Result<Action> ParseInstall(std::string_view raw_query, std::string_view link_fragment) {
  std::string address;
  std::string name;
  bool have_url = false, have_name = false;
  std::vector<std::string_view> kept;
  std::size_t from = 0;
  while (from <= raw_query.size()) {
    const std::size_t amp = raw_query.find('&', from);
    const std::string_view piece = raw_query.substr(from, amp == raw_query.npos ? raw_query.npos : amp - from);
    // Stepping past the size ends the loop after the last piece. A trailing '&' leaves from equal
    // to the size, where substr still gives an empty piece instead of throwing.
    from = amp == raw_query.npos ? raw_query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto key = netaddr::QueryUnescape(piece.substr(0, eq));
    auto value = netaddr::QueryUnescape(eq == piece.npos ? std::string_view() : piece.substr(eq + 1));
    if (!key || !value) return failure::Fail("malformed parameters");
    if (*key == "url") {
      if (have_url) return failure::Fail("parameter \"url\" given more than once");
      have_url = true;
      address = *value;
    } else if (*key == "name") {
      if (have_name) return failure::Fail("parameter \"name\" given more than once");
      have_name = true;
      name = *value;
    } else if (have_url) {
      // Kept in raw form, since the piece goes back into a query where its escapes still have
      // meaning. This also makes order matter: an unknown name before "url" is an error, after it
      // a part of the address.
      kept.push_back(piece);
    } else {
      return failure::Fail(fmt::format("unknown parameter {}", strfmt::Quote(*key)));
    }
  }
  if (!kept.empty()) {
    // With "…/api?token=1" and a kept "flag=2" the joint is '&'; an address without a '?' gets one
    // first.
    address += address.find('?') == std::string::npos ? '?' : '&';
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i > 0) address += '&';
      address += kept[i];
    }
  }
  // Runs before trimming, so a tab at the end of the address is refused and not quietly dropped.
  if (NotPrintable(address) || AnyRune(address, IsControl)) {
    return failure::Fail("subscription address has control or invisible characters");
  }
  const std::string trimmed(text::TrimSpace(address));
  if (trimmed.empty()) return failure::Fail("parameter \"url\" is required");
  if (trimmed.size() > kMaxAddress) {
    return failure::Fail(fmt::format("subscription address longer than {} characters", kMaxAddress));
  }
  if (trimmed.find(' ') != std::string::npos) return failure::Fail("subscription address has spaces");
  auto u = netaddr::ParseURLQuiet(trimmed);
  if (!u || u->host.empty() || !u->opaque.empty()) return failure::Fail("subscription address is not a web address");
  if (u->scheme != "http" && u->scheme != "https") return failure::Fail("subscription address must be http or https");
  if (u->user) return failure::Fail("subscription address must not carry a user name or password");

  // An explicit "name=" counts as given even when blank: the fragments and the address's own
  // "name" are then passed over and the host name is used.
  if (!have_name) {
    if (!u->fragment.empty()) {
      name = u->fragment;
    } else if (!link_fragment.empty()) {
      name = std::string(link_fragment);
    } else {
      name = netaddr::Get(u->Query(), "name");
    }
  }
  name = std::string(text::TrimSpace(name));
  const std::string hostname = text::Lower(u->Hostname());
  if (name.empty()) name = hostname.starts_with("www.") ? hostname.substr(4) : hostname;
  if (RuneCount(name) > kMaxName) {
    return failure::Fail(fmt::format("subscription name longer than {} characters", kMaxName));
  }
  if (NotPrintable(name) || AnyRune(name, IsControl)) {
    return failure::Fail("subscription name has control or invisible characters");
  }
  auto ascii = ToASCII(hostname);
  if (!ascii || ascii->empty()) return failure::Fail("subscription address has an invalid host name");
  std::string host = *ascii;
  if (const std::string port = u->Port(); !port.empty()) {
    // Without brackets the port would run into an IPv6 address: "::1" and 8080 give "[::1]:8080".
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    host += ":" + port;
  }
  Action a;
  a.kind = "install-config";
  a.sub_name = std::move(name);
  // Only scheme, host and port are shown; the path and query, which can hold a token, are cut to
  // an ellipsis.
  a.sub_host = u->scheme + "://" + host + "/…";
  a.sub_url = trimmed;
  a.insecure = u->scheme == "http";
  return a;
}

}  // namespace

failure::Result<Action> Parse(std::string_view link, std::string_view scheme) {
  if (link.size() > kMaxLink) return failure::Fail(fmt::format("link longer than {} characters", kMaxLink));
  auto u = netaddr::ParseURLQuiet(link);
  if (!u) return failure::Fail("not a link");
  if (!text::AsciiEqualFold(u->scheme, scheme)) return failure::Fail(fmt::format("not a {}:// link", scheme));
  const std::string path = TrimSlashes(u->path);
  const bool odd_parts = !u->opaque.empty() || u->user.has_value() || !u->Port().empty() ||
                         (u->host.size() > 0 && u->host.back() == ':');
  // Decided before the general check for odd parts, because here a fragment is allowed: it may
  // supply the subscription's name.
  if (text::AsciiEqualFold(u->host, "install-config") && u->opaque.empty() && !u->user) {
    if (!path.empty()) return failure::Fail("install-config takes no path");
    return ParseInstall(u->raw_query, u->fragment);
  }
  if (odd_parts || !u->fragment.empty() || !u->raw_fragment.empty()) {
    return failure::Fail("unexpected parts in the link");
  }
  auto parsed = netaddr::ParseQuery(u->raw_query);
  if (parsed.error) return failure::Fail("malformed parameters");
  const netaddr::Values& query = parsed.values;
  // The action is matched in any letter case but the path keeps its own, so "MODE/global" is
  // accepted and "mode/Global" is not.
  const std::string kind = text::AsciiLower(u->host);
  Action a;
  if (kind == "mode") {
    if (!query.empty()) return failure::Fail("mode takes no parameters");
    if (!OneOf(kModes, path)) return failure::Fail("mode must be rule, global or direct");
    a.kind = "mode";
    a.mode = path;
    return a;
  }
  if (kind == "open") {
    if (!path.empty()) return failure::Fail("open takes no path");
    OSTREL_TRY_ASSIGN(auto v, Values(query, {}, {"page"}));
    // Indexing the map adds an empty entry when "page" is missing, so "open" and "open?page=" both
    // give "home".
    a.page = v["page"].empty() ? "home" : v["page"];
    if (!OneOf(kPages, a.page)) return failure::Fail("unknown page");
    a.kind = "open";
    return a;
  }
  if (kind == "route") {
    if (!path.empty()) return failure::Fail("route takes no path");
    OSTREL_TRY_ASSIGN(auto v, Values(query, {"site", "via", "for"}, {}));
    // Lowercased before the checks, so the length and the labels are judged on the value that is
    // stored.
    a.site = text::Lower(v["site"]);
    if (a.site.size() > kMaxSite || !IsDomain(a.site)) {
      return failure::Fail("site must be a domain such as example.com");
    }
    a.via = v["via"];
    if (!IsRoute(a.via)) return failure::Fail("via must be proxy, auto, direct, a country code or node:<line>");
    a.span = v["for"];
    OSTREL_TRY_ASSIGN(a.until, SpanEnd(a.span));
    a.kind = "route";
    return a;
  }
  if (kind == "select") {
    if (!path.empty()) return failure::Fail("select takes no path");
    // Both names pass only the checks in Values; whether such a group or member exists is not
    // known here.
    OSTREL_TRY_ASSIGN(auto v, Values(query, {"group", "member"}, {}));
    a.kind = "select";
    a.group = v["group"];
    a.member = v["member"];
    return a;
  }
  return failure::Fail("unknown action");
}

}  // namespace ostrel::quickaction
