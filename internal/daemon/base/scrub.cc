/*
 * Shortens addresses for display and takes their secret pieces out of free text such as error
 * messages. MaskURL keeps scheme and host, and MapURLs applies such a function to each address
 * found in a text. URLSecretParts lists the pieces of a known address that could give it away, and
 * ScrubURLs replaces those that are left once the full addresses are shortened. DNS servers follow
 * their own rule, because there the host name itself can hold an account id.
 */
#include "internal/daemon/base/scrub.h"

#include <algorithm>

#include "internal/daemon/base/startup.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

// Builds the result aside, so replaced text is not searched again. An empty `from` would match at
// each position without moving on, hence the early return.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  for (std::size_t at; (at = s.find(from, pos)) != std::string::npos; pos = at + from.size()) {
    out.append(s, pos, at - pos);
    out.append(to);
  }
  // Each match moves pos past at least one character, so 0 here means nothing was found and s can
  // stay as it is.
  if (pos == 0) return;
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// Empty pieces are kept: "/a/bc" gives "", "a" and "bc". The views point into `path`, which must
// outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A user part that is present but empty counts as none.
bool HasUser(const netaddr::URL& u) { return u.user.has_value() && !u.user->String().empty(); }

}  // namespace

std::string MaskURL(std::string_view address) {
  auto u = netaddr::ParseURLQuiet(address);
  if (!u) return std::string(kEllipsis);
  return MaskURL(*u);
}

std::string MaskURL(const netaddr::URL& address) {
  if (address.host.empty()) return std::string(kEllipsis);
  return address.scheme + "://" + address.host + "/" + std::string(kEllipsis);
}

std::string MapURLs(std::string_view text, std::string (*map)(std::string_view)) {
  std::string out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  const auto& re = PlainURLPattern();
  std::size_t done = 0;
  // Searches the whole input from an offset, not a cut-off rest, so the pattern still sees the
  // character before the start. It must not match empty text, or done would stop advancing.
  while (re.Match(input, done, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t at = static_cast<std::size_t>(match.data() - input.data());
    out.append(text.substr(done, at - done));
    out += map(std::string_view(match.data(), match.size()));
    done = at + match.size();
  }
  out.append(text.substr(done));
  return out;
}

std::vector<std::string> URLSecretParts(std::string_view address) {
  if (address.empty()) return {};
  std::vector<std::string> parts{std::string(address)};
  auto u = netaddr::ParseURLQuiet(address);
  if (!u) return parts;
  if (!u->raw_query.empty()) {
    parts.push_back(u->raw_query);
    for (const auto& [key, values] : u->Query()) {
      for (const auto& v : values) {
        // ScrubURLs replaces each part wherever it occurs, so a short value would blot out
        // unrelated text. For "?token=abcdef&v=1" the value "abcdef" is listed and "1" is not. The
        // escaped form is added because a message may quote either.
        if (v.size() <= 5) continue;
        parts.push_back(v);
        parts.push_back(netaddr::QueryEscape(v));
      }
    }
  }
  // A bare "/" is left out, since replacing it would hit every slash in the text.
  if (u->path.size() > 1) {
    parts.push_back(u->path);
    parts.push_back(u->EscapedPath());
  }
  for (auto seg : Segments(u->path)) {
    if (seg.size() > 11) parts.emplace_back(seg);
  }
  if (u->user.has_value()) {
    std::string info = u->user->String();
    if (!info.empty()) parts.push_back(std::move(info));
  }
  return parts;
}

std::vector<std::string> TokenURLParts(std::string_view address) {
  if (address.empty()) return {};
  auto u = netaddr::ParseURLQuiet(address);
  if (!u || u->host.empty()) return {};
  bool token = !u->raw_query.empty() || HasUser(*u);
  // A segment of 12 or more characters counts as a token: ".../list.txt" alone gives no parts, but
  // with a query it gives the full list.
  for (auto seg : Segments(u->path)) token = token || seg.size() > 11;
  if (!token) return {};
  return URLSecretParts(address);
}

std::string ScrubURLs(std::string_view text, std::span<const std::string> addresses) {
  std::vector<std::string> parts;
  for (const auto& a : addresses) {
    auto p = URLSecretParts(a);
    parts.insert(parts.end(), std::make_move_iterator(p.begin()), std::make_move_iterator(p.end()));
  }
  // Longest first, so that "token=abcdef" goes as a whole; replacing "abcdef" first would leave
  // "token=" standing.
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  // Comes before the parts, as the address itself is one of them and would otherwise vanish with
  // its scheme and host.
  std::string out = MapURLs(text, MaskURL);
  for (const auto& p : parts) ReplaceAll(out, p, kEllipsis);
  return out;
}

std::string SubError(const failure::Error& error, std::string_view address) {
  std::string_view msg = error.message;
  if (msg.empty() && error.code.empty()) return {};
  // The HTTP client's URL error: a method word, the quoted address, ": ", the cause.
  static const re2::RE2 url_error(R"(\b(?:Get|Head|Post|Put|Patch|Delete|Options) "[^"]*": )");
  re2::StringPiece input(msg.data(), msg.size());
  re2::StringPiece match;
  if (url_error.Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) {
    const std::size_t end = static_cast<std::size_t>(match.data() - input.data()) + match.size();
    if (end < msg.size()) msg = msg.substr(end);
  }
  const std::string addr(address);
  return ScrubURLs(msg, std::span<const std::string>(&addr, 1));
}

std::vector<std::string> DNSAccountID(std::string_view server) {
  auto u = netaddr::ParseURLQuiet(server);
  if (!u || u->host.empty()) return {};
  const std::string scheme = text::Lower(u->scheme);
  if (scheme != "h3" && scheme != "tls" && scheme != "quic" && scheme != "https") return {};
  const std::string host = u->Hostname();
  if (netaddr::Addr::Parse(host).has_value()) return {};
  const auto dot = host.find('.');
  if (dot == std::string::npos) return {};
  // Two dots mean at least three labels: "acct1234.dns.example" can give "acct1234", while
  // "dns.example" gives nothing.
  if (std::count(host.begin(), host.end(), '.') < 2) return {};
  const std::string label = host.substr(0, dot);
  if (CommonDNSLabels().contains(text::Lower(label))) return {};
  if (label.size() < 4) return {};
  return {label};
}

std::string MaskDNSServer(std::string_view server) {
  if (server.find("://") == std::string_view::npos) return std::string(server);
  auto u = netaddr::ParseURLQuiet(server);
  if (!u || u->host.empty()) return std::string(kEllipsis);
  std::string host = u->host;
  if (auto id = DNSAccountID(server); !id.empty() && host.starts_with(id[0])) {
    host = "***" + host.substr(id[0].size());
  }
  std::string out = u->scheme + "://" + host;
  if ((!u->path.empty() && u->path != "/") || !u->raw_query.empty() || u->force_query || u->user.has_value()) {
    out += "/" + std::string(kEllipsis);
  }
  return out;
}

}  // namespace ostrel::daemon
