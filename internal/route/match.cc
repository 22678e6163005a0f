/*
 * Decides whether one profile rule applies to one request, with three possible answers: match,
 * no-match, or unknown when the data needed is missing. Prepare normalizes the request once, and
 * Match then picks the test by the rule's type string. AND, OR and NOT go to logical, which calls
 * Match again for each condition, so rules can nest. Address rules take their addresses from
 * candidateIPs and use Unresolved to tell a missing lookup from a real no. A note travels with the
 * answer to explain it to the user.
 */
#include "internal/route/match.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <re2/re2.h>

#include "internal/netinfo/subnet.h"
#include "internal/route/route.h"

namespace ostrel::route {
namespace internal {
namespace {

// Folds ASCII letters only and ignores the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
char LowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  }
  return true;
}

// `host` is lower case already.
bool HasSuffixFold(std::string_view host, std::string_view suffix) {
  // The size test must come first, since the subtraction is unsigned and would wrap for a suffix
  // longer than the host.
  return host.size() >= suffix.size() && EqualFold(host.substr(host.size() - suffix.size()), suffix);
}

// `host` is lower case already.
bool ContainsFold(std::string_view host, std::string_view part) {
  if (part.empty()) return true;
  if (part.size() > host.size()) return false;
  // The first letter is a cheap screen before the full comparison. Only the part is folded here,
  // so a host with capitals would be missed.
  const char first = LowerChar(part.front());
  for (std::size_t i = 0; i + part.size() <= host.size(); ++i) {
    if (host[i] == first && EqualFold(host.substr(i, part.size()), part)) return true;
  }
  return false;
}

MatchResult Yes() { return {kMatch, {}}; }
MatchResult No(std::string note = {}) { return {kNoMatch, std::move(note)}; }
MatchResult Unknown(std::string note) { return {kUnknown, std::move(note)}; }
MatchResult Is(bool b) { return b ? Yes() : No(); }

constexpr std::string_view kNotResolved = "domain not resolved; pass --resolve or --ip";
constexpr std::string_view kNoAddress = "the lookup found no address for the domain; pass --ip";

// Picks the advice by whether a lookup was already tried: after a failed one, asking for another
// would not help.
std::string NotResolved(const Prepared& p) { return std::string(p.req->looked_up ? kNoAddress : kNotResolved); }
constexpr std::string_view kNotLookedUp = "the name is not looked up for address rules in this mode";

// Compiled expressions, kept across walks; a rule table compiles once.
const RE2* Regex(const std::string& pattern) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<RE2>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(pattern);
  if (it != cache.end()) return it->second.get();
  if (cache.size() >= 4096) cache.clear();
  RE2::Options opts;
  // An invalid pattern is stored as well, so callers have to test ok() before using the
  // expression.
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, opts);
  return cache.emplace(pattern, std::move(re)).first->second.get();
}

// Both ends count: a range from 80 to 90 takes 80 and 90. A range that does not parse contains no
// port.
bool PortIn(std::string_view range, std::int64_t port) {
  auto r = profile::ParsePortRange(range);
  return r && port >= r->low && port <= r->high;
}

// The last element of a path and the name without a trailing ".exe".
std::string_view CutExe(std::string_view s) {
  if (s.size() >= 4 && s.ends_with(".exe")) s.remove_suffix(4);
  return s;
}

// Compares the part after the last slash, first as it is and then with ".exe" cut from both sides,
// so the value "curl" fits both "/usr/bin/curl" and "curl.exe".
bool ProcessNameMatches(std::string_view process, std::string_view value) {
  std::string_view base = process;
  if (auto slash = base.rfind('/'); slash != std::string_view::npos) base = base.substr(slash + 1);
  return EqualFold(base, value) || EqualFold(CutExe(base), CutExe(value));
}

// An empty address list has three outcomes: unknown if a lookup is still needed, no-match with a
// note if this mode does no lookups, and a plain no-match if no-resolve held the rule back.
MatchResult IPRule(const profile::Rule& rule, const Prepared& p) {
  auto prefix = netaddr::Prefix::Parse(rule.value);
  if (!prefix || !prefix->IsValid()) return No("bad prefix");
  auto ips = candidateIPs(p, rule.no_resolve);
  if (ips.empty() && Unresolved(p, rule.no_resolve)) return Unknown(NotResolved(p));
  if (ips.empty() && !p.resolves) return No(std::string(kNotLookedUp));
  for (const auto& ip : ips) {
    // One address inside the prefix is enough, even if the name has others outside it.
    if (prefix->Contains(ip)) return Yes();
  }
  return No();
}

MatchResult GeoIP(const profile::Rule& rule, const Prepared& p) {
  // These two values can be judged from the address alone. Other values stay unknown, even for a
  // literal address.
  if (!EqualFold(rule.value, "private") && !EqualFold(rule.value, "lan")) return Unknown("GEOIP needs rule-set data");
  auto ips = candidateIPs(p, rule.no_resolve);
  if (ips.empty()) {
    if (Unresolved(p, rule.no_resolve)) return Unknown("domain not resolved");
    return p.resolves ? No() : No(std::string(kNotLookedUp));
  }
  for (const auto& ip : ips) {
    if (ip.IsPrivate() || ip.IsLoopback() || ip.IsLinkLocalUnicast()) return Yes();
  }
  return No();
}

MatchResult ASN(const profile::Rule& rule, const Prepared& p) {
  auto ips = candidateIPs(p, rule.no_resolve);
  if (ips.empty()) {
    if (Unresolved(p, rule.no_resolve)) return Unknown(NotResolved(p));
    if (!p.resolves) return No(std::string(kNotLookedUp));
    // Reached only when the rule has no-resolve and the name was not resolved earlier, as the two
    // checks above cover the other cases.
    return No("domain skipped by no-resolve");
  }
  // An absent entry means the list was not cached, so the answer is unknown. An entry with an
  // empty list is known data and gives no-match.
  auto it = p.req->asn_prefixes.find(rule.value);
  if (it == p.req->asn_prefixes.end()) {
    return Unknown("IP-ASN needs cached rule-list data; run ostrel rulelist update");
  }
  for (const auto& prefix : it->second) {
    for (const auto& ip : ips) {
      if (prefix.Contains(ip)) return {kMatch, "cached ASN IP ranges"};
    }
  }
  return {kNoMatch, "cached ASN IP ranges"};
}

MatchResult Protocol(const profile::Rule& rule, const Prepared& p) {
  const std::string value = Lower(rule.value);
  const std::string& network = p.req->network;
  // These values ask about the transport only, so they are settled before a sniffed protocol is
  // required.
  if (value == "tcp" || value == "udp") return Is(EqualFold(network, value));
  const std::string_view want = value == "quic" ? "udp" : "tcp";
  // A wrong transport rules the protocol out without sniffing: a QUIC rule on a tcp request is a
  // no, not an unknown.
  if (network != want) return No("different transport");
  if (p.req->protocol.empty()) return Unknown("no sniffed protocol given; pass --protocol");
  std::string_view protocol = p.req->protocol;
  if (protocol == "tls") protocol = "https";
  // The rule's value was lowered but the request's protocol is compared as it stands, so it must
  // arrive in lower case.
  return Is(protocol == value);
}

}  // namespace

Prepared Prepare(const Request& req) {
  Prepared p;
  p.req = &req;
  std::string_view host = req.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  p.host = Lower(host);
  p.host_ip = parseIP(p.host);
  if (!p.host_ip) {
    for (const std::string& text : req.ips) {
      if (auto ip = parseIP(text)) p.ips.push_back(*ip);
    }
  }
  p.src_ip = parseIP(req.src_ip);
  return p;
}

// A literal address wins over fixed, and fixed wins over looked-up addresses. The span points into
// p and is valid only as long as p is alive and unchanged.
std::span<const netaddr::Addr> candidateIPs(const Prepared& p, bool no_resolve) {
  if (p.host_ip) return std::span<const netaddr::Addr>(&*p.host_ip, 1);
  if (!p.fixed.empty()) return p.fixed;
  // no_resolve hides the addresses only until the name has been resolved; after that the rule may
  // use them.
  if (!p.resolves || (no_resolve && !p.resolved)) return {};
  return p.ips;
}

// True when the rule would use a lookup but has no address, which callers report as unknown. For a
// name without addresses, an ordinary rule gets true, while a no-resolve rule gets false and so
// becomes a no-match. Keep the conditions in step with candidateIPs.
bool Unresolved(const Prepared& p, bool no_resolve) {
  return !p.host_ip && p.fixed.empty() && p.ips.empty() && p.resolves && (!no_resolve || p.resolved);
}

// A known condition can settle the result despite an unknown one before it, so the loop goes on
// after an unknown. Take AND over an uncached IP-ASN and DST-PORT,443: port 80 gives no-match,
// port 443 leaves it unknown. Without conditions, OR is a no-match and AND a match.
MatchResult logical(const profile::Rule& rule, const Prepared& p) {
  const bool is_or = std::string_view(rule.type) == "OR";
  const bool is_not = std::string_view(rule.type) == "NOT";
  bool unknown = false;
  std::string note;
  for (const profile::Rule& c : rule.conditions) {
    MatchResult r = Match(c, p);
    if (r.result == kUnknown) {
      // Keeps the first note that has text, so the user sees the earliest reason.
      if (!unknown || note.empty()) note = r.note;
      unknown = true;
      continue;
    }
    if (is_not) return r.result == kMatch ? No() : Yes();
    if (is_or && r.result == kMatch) return Yes();
    if (!is_or && r.result == kNoMatch) return No();
  }
  if (unknown) return Unknown(std::move(note));
  return is_or ? No() : Yes();
}

// Type names are compared exactly. A type not handled here ends as unknown rather than no-match,
// so it is reported instead of silently passed over.
MatchResult Match(const profile::Rule& rule, const Prepared& p) {
  using namespace std::string_view_literals;
  const std::string_view t = rule.type;
  const Request& req = *p.req;
  const bool is_ip = p.host_ip.has_value();
  if (t == "AND"sv || t == "OR"sv || t == "NOT"sv) return logical(rule, p);
  if (t == "SUB-RULE"sv) {
    if (rule.conditions.empty()) return Unknown("unsupported rule type");
    // Only the guarding condition is tested; the table that the rule names is not consulted here.
    return Match(rule.conditions.front(), p);
  }
  if (t == "MATCH"sv) return Yes();
  // Domain rules do not apply to a literal address, so a keyword "1.1" does not match the host
  // 1.1.1.1.
  if (t == "DOMAIN"sv) return Is(!is_ip && EqualFold(p.host, rule.value));
  if (t == "DOMAIN-SUFFIX"sv) {
    std::string_view v = rule.value;
    if (v.starts_with('.')) v.remove_prefix(1);
    if (is_ip) return No();
    if (EqualFold(p.host, v)) return Yes();
    return Is(p.host.size() > v.size() && p.host[p.host.size() - v.size() - 1] == '.' && HasSuffixFold(p.host, v));
  }
  if (t == "DOMAIN-KEYWORD"sv) return Is(!is_ip && ContainsFold(p.host, rule.value));
  if (t == "DOMAIN-REGEX"sv) {
    const RE2* re = Regex(rule.value);
    // The pattern may match anywhere in the name unless it brings its own anchors, and it sees the
    // lowered host. An invalid pattern matches nothing.
    return Is(re->ok() && !is_ip && RE2::PartialMatch(p.host, *re));
  }
  if (t == "GEOSITE"sv || t == "RULE-SET"sv) return Unknown(rule.type + " needs rule-set data");
  if (t == "GEOIP"sv) return GeoIP(rule, p);
  if (t == "IP-CIDR"sv) return IPRule(rule, p);
  if (t == "IP-ASN"sv) return ASN(rule, p);
  if (t == "SRC-IP-CIDR"sv) {
    if (!p.src_ip) return No("no source IP given");
    auto prefix = netaddr::Prefix::Parse(rule.value);
    return Is(prefix && prefix->Contains(*p.src_ip));
  }
  if (t == "DST-PORT"sv) {
    if (req.port == 0) return No("no port given");
    return Is(PortIn(rule.value, req.port));
  }
  if (t == "SRC-PORT"sv) {
    // 0 stands for not given. A missing source port leaves the rule open, whereas a missing
    // destination port or source address counts as no-match.
    if (req.src_port == 0) return Unknown("no source port given; pass --src-port");
    return Is(PortIn(rule.value, req.src_port));
  }
  if (t == "NETWORK"sv) return Is(req.network == rule.value);
  if (t == "PROTOCOL"sv) return Protocol(rule, p);
  if (t == "PROCESS-NAME"sv) {
    if (req.process.empty()) return No("no process given");
    return Is(ProcessNameMatches(req.process, rule.value));
  }
  if (t == "PROCESS-PATH"sv) return Is(!req.process.empty() && req.process == rule.value);
  if (t == "IN-NAME"sv) return Is(req.listener == rule.value);
  if (t == "IN-PORT"sv) return Is(PortIn(rule.value, req.in_port));
  if (t == "IN-TYPE"sv) {
    // An empty type means the inbound could not be identified, so neither yes nor no would be
    // justified.
    if (req.in_type.empty()) return Unknown("the port's type is not known; pass --listener or --in-port");
    return Is(req.in_type == rule.value);
  }
  if (t == "IN-USER"sv) return Is(req.user == rule.value);
  if (t == "SUBNET"sv) {
    // The snapshot is optional and goes in as a null pointer when absent; the reason that comes
    // back is passed on as the note.
    auto [result, reason] =
        netinfo::EvalSubnet(rule.value, req.network_snapshot ? &*req.network_snapshot : nullptr);
    switch (result) {
      case netinfo::Result::kMatch: return {kMatch, std::move(reason)};
      case netinfo::Result::kUnknown: return {kUnknown, std::move(reason)};
      default: return {kNoMatch, std::move(reason)};
    }
  }
  return Unknown("unsupported rule type");
}

}  // namespace internal

// Accepts bracketed forms, so "[::1]" is read as "::1". An empty text or a name gives nullopt,
// which Prepare takes to mean that the host is a domain.
std::optional<netaddr::Addr> parseIP(std::string_view text) {
  while (!text.empty() && (text.front() == '[' || text.front() == ']')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '[' || text.back() == ']')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  // Only digits, hex letters, dots, colons and a zone can make an address;
  // anything else is a name, told apart without building a parse failure.
  bool colon = false;
  for (char c : text) {
    if (c == ':') colon = true;
    // A zone may contain letters outside the hex range, as in "fe80::1%eth0", so checking stops at
    // the percent sign.
    if (c == '%') break;
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == ':' || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return std::nullopt;
  }
  // Names made only of hex letters, such as "cafe", pass the loop; without a colon, an address has
  // to begin with a digit.
  if (!colon && !(text.front() >= '0' && text.front() <= '9')) return std::nullopt;
  auto a = netaddr::Addr::Parse(text);
  if (!a) return std::nullopt;
  return *a;
}

// Prepares the request afresh on each call. To test many rules against one request, call Prepare
// once and pass its result to Match.
MatchResult match(const profile::Rule& rule, const Request& req) {
  internal::Prepared p = internal::Prepare(req);
  return internal::Match(rule, p);
}

}  // namespace ostrel::route
