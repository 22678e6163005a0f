/*
 * Decodes the conditions of a rule from a parsed document, prints them as text, and compiles them
 * into nodes that answer Match. DecodeCondition checks keys against the grammar in use and yields
 * a Rule that still holds address ranges, port ranges and patterns as text. Condition::Compile
 * turns a Rule into a tree of LogicalNode and DefaultNode, parsing those texts again, since a Rule
 * may also come from a binary file. Nodes change only while they are built. They keep plain
 * pointers to the rule sets that the find callback returned, so those must outlive them.
 */
#include "internal/proxycore/ruleset/condition.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/route/matcher.h"
#include "internal/proxycore/ruleset/iprange.h"
#include "internal/proxycore/ruleset/source.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

namespace {

using adapter::InvalidAt;
using adapter::KeyPath;
using failure::Result;
using failure::Status;
using tree::Tree;

// Calls `each(value, path)` for a bare value, or for every element of a
// list with its indexed path; stops at the first failure.
template <class F>
Status ForEachValue(const Tree& v, const std::string& path, F each) {
  // A bare value is reported under the key's own path, an element under an indexed one such as
  // port[0]. An empty list succeeds without a call, and a list within the list is passed on as one
  // value.
  if (!v.is_array()) return each(v, path);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto s = each(v[i], path + "[" + std::to_string(i) + "]"); !s) return s;
  }
  return {};
}

// Limits the recursion of Decode. The outermost rule has depth 0, so 32 levels of nesting below it
// pass and the next is refused.
constexpr int kMaxDepth = 32;

// --- decoding ---

enum : std::uint8_t { kR = 1, kD = 2, kS = 4 };

// The bits in where tell which grammars take the key. A new key needs both a row in kKeys and a
// branch in DecodeKey; with only one of the two it is still refused as an unknown field.
struct KeyUse {
  std::string_view name;
  std::uint8_t where;
};

// The condition keys and the grammars that take them.
constexpr std::array<KeyUse, 29> kKeys = {{
    {"inbound", kR},
    {"auth_user", kR},
    {"network", kR | kS},
    {"protocol", kR},
    {"ip_version", kR},
    {"domain", kR | kD | kS},
    {"domain_suffix", kR | kD | kS},
    {"domain_keyword", kR | kD | kS},
    {"domain_regex", kR | kD | kS},
    {"rule_set", kR | kD},
    {"ip_cidr", kR | kD | kS},
    {"ip_is_private", kR | kD},
    {"source_ip_cidr", kR | kS},
    {"source_mac_address", kR},
    {"source_port", kR | kS},
    {"source_port_range", kR | kS},
    {"port", kR | kS},
    {"port_range", kR | kS},
    {"process_name", kR | kS},
    {"process_path", kR | kS},
    {"process_path_regex", kS},
    {"query_type", kD | kS},
    {"package_name", kS},
    {"wifi_ssid", kS},
    {"wifi_bssid", kS},
    {"network_type", kS},
    {"network_is_expensive", kS},
    {"network_is_constrained", kS},
    {"match_response", kD},
}};

std::uint8_t Bit(Grammar g) {
  switch (g) {
    case Grammar::kRoute:
      return kR;
    case Grammar::kDNS:
      return kD;
    case Grammar::kRuleSet:
      return kS;
  }
  return 0;
}

// For example, network has kR | kS, which is 5. For the DNS grammar Bit gives 2, and 5 & 2 is 0,
// so the key is refused there.
bool Takes(Grammar g, std::string_view key) {
  for (const auto& k : kKeys) {
    if (k.name == key) return (k.where & Bit(g)) != 0;
  }
  return false;
}

// A string or a list of strings; `check` may refuse one (by its path).
template <class Check>
Status Strings(const Tree& v, const std::string& path, std::vector<std::string>& out, Check check) {
  if (!v.is_string() && !v.is_array()) {
    return InvalidAt(path, strfmt::Sprintf("want a string or a list of strings, got %s", tree::KindName(v)));
  }
  return ForEachValue(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (!e.is_string()) return InvalidAt(p, strfmt::Sprintf("want a string, got %s", tree::KindName(e)));
    // A refused string is not stored, but those before it stay in out, so a caller must drop the
    // result on failure. DecodeDefault does so by returning the error in place of the rule.
    if (auto s = check(e.get<std::string>(), p); !s) return s;
    out.push_back(e.get<std::string>());
    return {};
  });
}

Status Strings(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  return Strings(v, path, out, [](const std::string&, const std::string&) -> Status { return {}; });
}

Status Ports(const Tree& v, const std::string& path, std::vector<std::uint16_t>& out) {
  if (!v.is_number_integer() && !v.is_array()) {
    return InvalidAt(path, strfmt::Sprintf("want an integer or a list of integers, got %s", tree::KindName(v)));
  }
  return ForEachValue(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (!e.is_number_integer()) return InvalidAt(p, strfmt::Sprintf("want an integer, got %s", tree::KindName(e)));
    // The value is read as int64 only when it is not held as unsigned, so a number above the int64
    // range is not taken for a negative one. The range test must come before the narrowing below,
    // which would turn 70000 into 4464.
    bool neg = !e.is_number_unsigned() && e.get<std::int64_t>() < 0;
    if (neg || e.get<std::uint64_t>() > 65535) {
      return InvalidAt(p, strfmt::Sprintf("%s is out of range 0..65535", tree::WriteJSON(e)));
    }
    out.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
    return {};
  });
}

Status Boolean(const Tree& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return InvalidAt(path, strfmt::Sprintf("want a bool, got %s", tree::KindName(v)));
  out = v.get<bool>();
  return {};
}

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

// "1000:2000", ":3000" (from 0), "4000:" (to 65535).
Result<PortRange> ParsePortRange(const std::string& text, const std::string& path) {
  auto colon = text.find(':');
  std::string_view lo_text = colon == std::string::npos ? "" : std::string_view(text).substr(0, colon);
  std::string_view hi_text = colon == std::string::npos ? "" : std::string_view(text).substr(colon + 1);
  // "9" has no colon and ":" has no ends. Both are refused, so a range must name at least one end.
  if (colon == std::string::npos || (lo_text.empty() && hi_text.empty())) {
    return InvalidAt(path, strfmt::Sprintf("bad port range %q: want start:end", text));
  }
  std::uint16_t lo = 0;
  std::uint16_t hi = 65535;
  if (!lo_text.empty()) {
    auto p = netaddr::ParsePort(lo_text);
    if (!p) return InvalidAt(path, strfmt::Sprintf("bad port range %q: bad start port", text));
    lo = *p;
  }
  if (!hi_text.empty()) {
    auto p = netaddr::ParsePort(hi_text);
    if (!p) return InvalidAt(path, strfmt::Sprintf("bad port range %q: bad end port", text));
    hi = *p;
  }
  if (lo > hi) return InvalidAt(path, strfmt::Sprintf("bad port range %q: start is above end", text));
  return PortRange{lo, hi};
}

// "aa:bb:cc:dd:ee:ff" or with "-"; returned in lower case with ":".
std::optional<std::string> ParseMAC(std::string_view s) {
  // Six pairs and five separators make 17 characters, with the separators at 2, 5, 8, 11 and 14,
  // where i % 3 is 2. AA-BB-CC-DD-EE-FF becomes aa:bb:cc:dd:ee:ff, the one spelling that
  // Rare::Match then compares as exact text.
  if (s.size() != 17) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i % 3 == 2) {
      if (c != ':' && c != '-') return std::nullopt;
      out.push_back(':');
      continue;
    }
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// A bad pattern still gives an object, so the caller must ask ok() before using it. Logging is off
// because the callers put the error in their own result.
std::unique_ptr<RE2> Regex(const std::string& expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  return std::make_unique<RE2>(expr, opts);
}

Status CheckRegex(const std::string& expr, const std::string& path) {
  auto re = Regex(expr);
  if (!re->ok()) return InvalidAt(path, strfmt::Sprintf("bad regex %q: %s", expr, re->error()));
  return {};
}

Status CheckCIDR(const std::string& text, const std::string& path) {
  if (!ParseIPRange(text)) return InvalidAt(path, strfmt::Sprintf("bad address or prefix %q", text));
  return {};
}

Status CheckPortRange(const std::string& text, const std::string& path) {
  OSTREL_RETURN_IF_ERROR(ParsePortRange(text, path));
  return {};
}

Status QueryTypes(const Tree& v, const std::string& path, std::vector<std::uint16_t>& out) {
  return ForEachValue(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (e.is_string()) {
      std::uint16_t t = QueryTypeByName(e.get<std::string>());
      if (t == 0) return InvalidAt(p, strfmt::Sprintf("unknown query type %q", e.get<std::string>()));
      out.push_back(t);
      return {};
    }
    if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 65535) {
      out.push_back(static_cast<std::uint16_t>(e.get<std::int64_t>()));
      return {};
    }
    return InvalidAt(p, strfmt::Sprintf("want a record type name or number, got %s", tree::WriteJSON(e)));
  });
}

Status NetworkTypes(const Tree& v, const std::string& path, std::vector<std::uint8_t>& out) {
  std::vector<std::string> names;
  // Strings does the type checks and fills names, which is not used afterwards. What the rule
  // keeps is each name's index in kNetworkTypes, so reordering that table changes the meaning of
  // stored numbers.
  return Strings(v, path, names, [&](const std::string& name, const std::string& p) -> Status {
    auto it = std::find_if(std::begin(kNetworkTypes), std::end(kNetworkTypes),
                           [&](const char* n) { return name == n; });
    if (it == std::end(kNetworkTypes)) {
      return InvalidAt(p, strfmt::Sprintf("unknown network type %q (want wifi, cellular, ethernet or other)", name));
    }
    out.push_back(static_cast<std::uint8_t>(it - std::begin(kNetworkTypes)));
    return {};
  });
}

// Why a key does not belong where it stands; nullopt when it does.
std::optional<std::string> Misplaced(std::string_view key, const ConditionOptions& opt) {
  // An action key beside the outermost conditions is in its place, and the decoders then skip it.
  // Inside a logical rule top is false and the same key is refused.
  if (opt.action_key != nullptr && opt.action_key(key)) {
    if (opt.top) return std::nullopt;
    return opt.grammar == Grammar::kRuleSet ? "action keys are not allowed in rule-set rules"
                                            : "action keys are not allowed in nested rules";
  }
  // Takes would refuse this key too, but only as an unknown field; the test here gives the real
  // reason.
  if (opt.grammar == Grammar::kRuleSet && key == "rule_set") return "rule sets cannot name other rule sets";
  return std::nullopt;
}

// Stores the checked value of one key in its field. The caller has already asked Takes, so the
// branches need no grammar test, apart from network, where icmp is a valid value in route rules
// only.
Status DecodeKey(std::string_view k, const Tree& v, const std::string& kp, const ConditionOptions& opt,
                 DefaultRule& r) {
  if (k == "inbound") return Strings(v, kp, r.inbound);
  if (k == "auth_user") return Strings(v, kp, r.auth_user);
  if (k == "protocol") return Strings(v, kp, r.protocol);
  if (k == "network") {
    const bool icmp = opt.grammar == Grammar::kRoute;
    return Strings(v, kp, r.network, [icmp](const std::string& n, const std::string& p) -> Status {
      if (n == "tcp" || n == "udp" || (icmp && n == "icmp")) return {};
      return InvalidAt(p, strfmt::Sprintf("unknown network %q (want %s)", n, icmp ? "tcp, udp or icmp" : "tcp or udp"));
    });
  }
  if (k == "ip_version") {
    if (!v.is_number_integer()) return InvalidAt(kp, strfmt::Sprintf("want an integer, got %s", tree::KindName(v)));
    if (v != 4 && v != 6) return InvalidAt(kp, strfmt::Sprintf("want 4 or 6, got %s", tree::WriteJSON(v)));
    r.ip_version = v.get<int>();
    return {};
  }
  if (k == "domain") return Strings(v, kp, r.domain);
  if (k == "domain_suffix") return Strings(v, kp, r.domain_suffix);
  if (k == "domain_keyword") return Strings(v, kp, r.domain_keyword);
  if (k == "domain_regex") return Strings(v, kp, r.domain_regex, CheckRegex);
  if (k == "rule_set") {
    return Strings(v, kp, r.rule_set, [&opt](const std::string& tag, const std::string& p) -> Status {
      if (!opt.check_set) return InvalidAt(p, strfmt::Sprintf("unknown rule set %q", tag));
      return opt.check_set(tag, p);
    });
  }
  if (k == "ip_cidr") return Strings(v, kp, r.ip_cidr, CheckCIDR);
  if (k == "ip_is_private") return Boolean(v, kp, r.ip_is_private);
  if (k == "source_ip_cidr") return Strings(v, kp, r.source_ip_cidr, CheckCIDR);
  if (k == "source_mac_address") {
    return Strings(v, kp, r.source_mac_address, [](const std::string& m, const std::string& p) -> Status {
      if (!ParseMAC(m)) return InvalidAt(p, strfmt::Sprintf("bad MAC address %q", m));
      return {};
    });
  }
  if (k == "source_port") return Ports(v, kp, r.source_port);
  if (k == "source_port_range") return Strings(v, kp, r.source_port_range, CheckPortRange);
  if (k == "port") return Ports(v, kp, r.port);
  if (k == "port_range") return Strings(v, kp, r.port_range, CheckPortRange);
  if (k == "process_name") return Strings(v, kp, r.process_name);
  if (k == "process_path") return Strings(v, kp, r.process_path);
  if (k == "process_path_regex") return Strings(v, kp, r.process_path_regex, CheckRegex);
  if (k == "query_type") return QueryTypes(v, kp, r.query_type);
  if (k == "package_name") return Strings(v, kp, r.package_name);
  if (k == "wifi_ssid") return Strings(v, kp, r.wifi_ssid);
  if (k == "wifi_bssid") return Strings(v, kp, r.wifi_bssid);
  if (k == "network_type") return NetworkTypes(v, kp, r.network_type);
  if (k == "network_is_expensive") return Boolean(v, kp, r.network_is_expensive);
  if (k == "network_is_constrained") return Boolean(v, kp, r.network_is_constrained);
  if (k == "match_response") return Boolean(v, kp, r.match_response);
  return InvalidAt(kp, "unknown field");
}

Result<Rule> DecodeDefault(const Tree& t, const std::string& path, const ConditionOptions& opt) {
  DefaultRule r;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    const Tree& v = it.value();
    std::string kp = KeyPath(path, k);
    if (auto why = Misplaced(k, opt)) return InvalidAt(kp, *why);
    // Past the placement test above, a null value counts as an absent key, even for a name that no
    // grammar knows.
    if ((opt.action_key != nullptr && opt.action_key(k)) || v.is_null()) continue;
    if (k == "type") {
      // An empty string counts as "default". A logical rule does not come here, because Decode has
      // sent it to DecodeLogical.
      if (!v.is_string() || (v.get<std::string>() != "default" && !v.get<std::string>().empty())) {
        return InvalidAt(kp, strfmt::Sprintf("want \"default\" or \"logical\", got %s", tree::WriteJSON(v)));
      }
      continue;
    }
    if (k == "invert") {
      OSTREL_RETURN_IF_ERROR(Boolean(v, kp, r.invert));
      continue;
    }
    if (!Takes(opt.grammar, k)) return InvalidAt(kp, "unknown field");
    OSTREL_RETURN_IF_ERROR(DecodeKey(k, v, kp, opt, r));
  }
  // Checked after the loop, since match_response may come after the address keys. An explicit
  // false is treated like a missing key.
  if (opt.grammar == Grammar::kDNS && (!r.ip_cidr.empty() || r.ip_is_private) && !r.match_response) {
    return InvalidAt(path, "ip_cidr and ip_is_private need \"match_response\": true (a query has no address yet)");
  }
  return Rule(std::move(r));
}

Result<Rule> Decode(const Tree& t, const std::string& path, const ConditionOptions& opt, int depth);

Result<Rule> DecodeLogical(const Tree& t, const std::string& path, const ConditionOptions& opt, int depth) {
  auto l = std::make_unique<LogicalRule>();
  bool have_mode = false;
  // Only remembered during the loop and decoded after it, so the result does not depend on the
  // order of mode, invert and rules. The pointer refers into t, which outlives it.
  const Tree* rules = nullptr;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    std::string kp = KeyPath(path, k);
    if (k == "type") continue;
    if (auto why = Misplaced(k, opt)) return InvalidAt(kp, *why);
    if (opt.action_key != nullptr && opt.action_key(k)) continue;
    if (k == "mode") {
      if (!it->is_string() || (it->get<std::string>() != "and" && it->get<std::string>() != "or")) {
        return InvalidAt(kp, strfmt::Sprintf("want \"and\" or \"or\", got %s", tree::WriteJSON(*it)));
      }
      l->mode_and = it->get<std::string>() == "and";
      have_mode = true;
    } else if (k == "rules") {
      rules = &*it;
    } else if (k == "invert") {
      OSTREL_RETURN_IF_ERROR(Boolean(*it, kp, l->invert));
    } else {
      return InvalidAt(kp, "unknown field in a logical rule");
    }
  }
  if (!have_mode) return InvalidAt(KeyPath(path, "mode"), "missing (want \"and\" or \"or\")");
  std::string rp = KeyPath(path, "rules");
  if (rules == nullptr || rules->is_null()) return InvalidAt(rp, "missing");
  if (!rules->is_array()) return InvalidAt(rp, strfmt::Sprintf("want a list, got %s", tree::KindName(*rules)));
  if (rules->empty()) return InvalidAt(rp, "want at least one rule");
  ConditionOptions inner = opt;
  // Keeps the grammar and callbacks but makes Misplaced refuse action keys in the nested rules.
  inner.top = false;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto r = Decode((*rules)[i], KeyPath(rp, i), inner, depth + 1);
    if (!r) return r;
    l->rules.push_back(std::move(*r));
  }
  return Rule(std::move(l));
}

Result<Rule> Decode(const Tree& t, const std::string& path, const ConditionOptions& opt, int depth) {
  if (!t.is_object()) return InvalidAt(path, strfmt::Sprintf("want an object, got %s", tree::KindName(t)));
  if (depth > kMaxDepth) return InvalidAt(path, "logical rules nest too deep");
  if (auto it = t.find("type"); it != t.end() && it->is_string() && it->get<std::string>() == "logical") {
    return DecodeLogical(t, path, opt, depth);
  }
  return DecodeDefault(t, path, opt);
}

// --- text ---

std::string ListText(const std::vector<std::string>& values) { return fmt::format("[{}]", fmt::join(values, " ")); }

std::string ListText(const std::vector<std::uint16_t>& values) { return fmt::format("[{}]", fmt::join(values, " ")); }

std::string DefaultText(const DefaultRule& r) {
  std::vector<std::string> items;
  auto list = [&](std::string_view key, const auto& values) {
    if (!values.empty()) items.push_back(fmt::format("{}={}", key, ListText(values)));
  };
  list("inbound", r.inbound);
  list("auth_user", r.auth_user);
  list("network", r.network);
  list("protocol", r.protocol);
  if (r.ip_version != 0) items.push_back(fmt::format("ip_version={}", r.ip_version));
  list("domain", r.domain);
  list("domain_suffix", r.domain_suffix);
  list("domain_keyword", r.domain_keyword);
  list("domain_regex", r.domain_regex);
  list("rule_set", r.rule_set);
  list("ip_cidr", r.ip_cidr);
  if (r.ip_is_private) items.push_back("ip_is_private=true");
  list("source_ip_cidr", r.source_ip_cidr);
  list("source_mac_address", r.source_mac_address);
  list("source_port", r.source_port);
  list("source_port_range", r.source_port_range);
  list("port", r.port);
  list("port_range", r.port_range);
  list("process_name", r.process_name);
  list("process_path", r.process_path);
  std::string text = items.empty() ? "always" : fmt::format("{}", fmt::join(items, " "));
  // The parentheses show that invert covers the whole list: an inverted rule for port 443 prints
  // as !(port=[443]).
  return r.invert ? "!(" + text + ")" : text;
}

// --- matching ---

bool IsPrivateIP(const netaddr::Addr& a) { return a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast(); }

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool InPorts(const std::vector<PortRange>& ranges, std::uint16_t p) {
  for (const auto& [lo, hi] : ranges) {
    if (p >= lo && p <= hi) return true;
  }
  return false;
}

// The quiet counterpart of ParsePortRange for use in Build: it gives nullopt and no error text.
// "8000:8100" becomes {8000, 8100}, and a missing end becomes 0 or 65535.
std::optional<PortRange> ParseRange(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto num = [](std::string_view t, std::uint16_t def) -> std::optional<std::uint16_t> {
    if (t.empty()) return def;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // from_chars stops at the first character it cannot use, so the end pointer is compared as
    // well; otherwise "80x" would pass as 80.
    if (ec != std::errc() || p != t.data() + t.size() || v > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(v);
  };
  auto lo = num(s.substr(0, colon), 0);
  auto hi = num(s.substr(colon + 1), 65535);
  if (!lo || !hi) return std::nullopt;
  return PortRange{*lo, *hi};
}

std::optional<netaddr::Prefix> ParseCIDR(const std::string& text) {
  if (text.find('/') == std::string::npos) {
    auto a = netaddr::Addr::Parse(text);
    if (!a) return std::nullopt;
    return netaddr::Prefix(*a, a->BitLen());
  }
  auto p = netaddr::Prefix::Parse(text);
  if (!p) return std::nullopt;
  return p->Masked();
}

// The ad-block matcher: a byte trie of the stored keys, walked with the
// wildcard bytes '*' and 0x08 taking any run of query bytes.
class AdBlockTrie {
 public:
  // Node 0 is the root. Children are held by index and not by pointer, because nodes_ grows while
  // keys are added and its elements may move.
  explicit AdBlockTrie(const std::vector<std::string>& keys) {
    nodes_.emplace_back();
    for (const auto& k : keys) {
      std::size_t n = 0;
      for (char c : k) {
        auto& ch = nodes_[n].children;
        auto it = std::find_if(ch.begin(), ch.end(), [c](const auto& e) { return e.first == c; });
        if (it == ch.end()) {
          // This may move the nodes and make ch and it invalid, so the link is made through a
          // fresh nodes_[n].
          nodes_.emplace_back();
          nodes_[n].children.emplace_back(c, nodes_.size() - 1);
          n = nodes_.size() - 1;
        } else {
          n = it->second;
        }
      }
      nodes_[n].leaf = true;
    }
  }

  // Keys are compared with the host read backwards, so their first bytes stand for its end. After
  // the plain name, each round puts 0x08 in front and then drops one more label from the host's
  // end: a.b.com is tried as "moc.b.a", "b.a" and "a" behind that byte, and then the search ends.
  bool Match(std::string_view host) const {
    std::string rev(host.rbegin(), host.rend());
    if (Walk(0, rev, 0, 0)) return true;
    std::string_view rest = rev;
    for (;;) {
      std::string attempt = "\b" + std::string(rest);
      if (Walk(0, attempt, 0, 0)) return true;
      auto dot = rest.find('.');
      if (dot == std::string_view::npos) return false;
      rest = rest.substr(dot + 1);
    }
  }

 private:
  struct Node {
    bool leaf = false;
    std::vector<std::pair<char, std::size_t>> children;
  };

  bool Walk(std::size_t node, std::string_view q, std::size_t pos, int depth) const {
    // Nested wildcards can branch widely, so past depth 100 a branch counts as no match. A byte
    // matched literally also uses one level.
    if (depth > 100) return false;
    const Node& n = nodes_[node];
    // The query is used up. Besides a finished key, a key whose next byte is 0x0D, 0x0A or 0x08
    // also matches, since these may stand for nothing more.
    if (pos == q.size()) {
      if (n.leaf) return true;
      for (const auto& [c, child] : n.children) {
        if (c == 0x0D || c == 0x0A || c == 0x08) return true;
      }
      return false;
    }
    for (const auto& [c, child] : n.children) {
      if (c == 0x0D) return true;
      // Accepts a label boundary at the end of a key: "moc.b" followed by 0x0A takes b.com, where
      // the query ends, and a.b.com, where the next byte is a dot, but not ab.com.
      if (c == 0x0A && q[pos] == '.' && nodes_[child].leaf) return true;
      if (c == '*' || c == 0x08) {
        // k runs from pos up to and including the size, so the wildcard may take nothing or
        // everything that is left.
        for (std::size_t k = pos; k <= q.size(); ++k) {
          if (Walk(child, q, k, depth + 1)) return true;
        }
      } else if (c == q[pos] && Walk(child, q, pos + 1, depth + 1)) {
        return true;
      }
    }
    return false;
  }

  std::vector<Node> nodes_;
};

// The compiled form of one plain rule. Conditions of different kinds must all hold, while
// destination items such as names, addresses and rule sets are alternatives of which one is
// enough. The invert flag flips the final answer.
class DefaultNode final : public Condition {
 public:
  Status Build(const DefaultRule& r, const FindSet& find) {
    Rare rare;
    rare.qtypes = r.query_type;
    for (const auto& n : r.network) networks_ |= n == "tcp" ? 1 : (n == "udp" ? 2 : (n == "icmp" ? 4 : 0));
    rare.inbounds = r.inbound;
    rare.users = r.auth_user;
    rare.protocols = r.protocol;
    rare.ip_version = r.ip_version;
    ip_is_private_ = r.ip_is_private;
    match_response_ = r.match_response;
    std::size_t name_bytes = 0;
    for (const auto& d : r.domain) name_bytes += d.size();
    for (const auto& s : r.domain_suffix) name_bytes += s.size();
    domains_.Reserve(r.domain.size() + r.domain_suffix.size(), name_bytes);
    for (const auto& d : r.domain) domains_.AddExact(d);
    for (const auto& s : r.domain_suffix) domains_.AddSuffix(s);
    for (const auto& k : r.domain_keyword) domains_.AddKeyword(k);
    for (const auto& e : r.domain_regex) {
      // A rule that did not come through DecodeCondition has not passed CheckRegex, so a bad
      // pattern can still turn up here.
      if (auto s = domains_.AddRegex(e); !s) {
        return failure::Fail(strfmt::Sprintf("bad regex %q: %s", e, s.error().message), failure::kInvalid);
      }
    }
    // Finish comes after the last Add and before any Match; the prefix sets below keep the same
    // order.
    domains_.Finish();
    for (const auto& s : r.domain_suffix_text) {
      std::string l = s;
      for (char& c : l) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      text_suffixes_.push_back(std::move(l));
    }
    if (!r.adguard_keys.empty()) adblock_ = std::make_unique<AdBlockTrie>(r.adguard_keys);
    for (const auto& c : r.ip_cidr) {
      if (auto p = ParseCIDR(c)) ip_.Add(*p);
    }
    ip_.Finish();
    for (const auto& c : r.source_ip_cidr) {
      if (auto p = ParseCIDR(c)) rare.source_ip.Add(*p);
    }
    rare.source_ip.Finish();
    // Set from the rule and not from the parsed set. If no entry could be parsed, the condition
    // remains and fails, where dropping it would let the rule match more.
    rare.has_source_ip = !r.source_ip_cidr.empty();
    for (const auto& tag : r.rule_set) {
      // Without a callback every tag counts as unknown. The pointer is kept but not owned.
      const route::RuleSetMatcher* m = find ? find(tag) : nullptr;
      if (m == nullptr) return failure::Fail(strfmt::Sprintf("unknown rule set %q", tag), failure::kInvalid);
      sets_.push_back(m);
    }
    has_destination_ = !domains_.empty() || !text_suffixes_.empty() || adblock_ || !r.ip_cidr.empty() ||
                       ip_is_private_ || !sets_.empty();
    // A single port 443 becomes the pair {443, 443}, so InPorts can test single ports and ranges
    // in one list, where either may match.
    for (auto p : r.port) rare.ports.emplace_back(p, p);
    for (const auto& s : r.port_range) {
      if (auto pr = ParseRange(s)) rare.ports.push_back(*pr);
    }
    for (auto p : r.source_port) rare.source_ports.emplace_back(p, p);
    for (const auto& s : r.source_port_range) {
      if (auto pr = ParseRange(s)) rare.source_ports.push_back(*pr);
    }
    for (const auto& m : r.source_mac_address) {
      if (auto mac = ParseMAC(m)) rare.macs.push_back(*mac);
    }
    rare.process_names = r.process_name;
    rare.process_paths = r.process_path;
    for (const auto& e : r.process_path_regex) {
      auto re = Regex(e);
      if (!re->ok()) return failure::Fail(strfmt::Sprintf("bad regex %q: %s", e, re->error()), failure::kInvalid);
      rare.process_regexes.push_back(std::move(re));
    }
    if (!rare.Empty()) rare_ = std::make_unique<Rare>(std::move(rare));
    // No check here compares these items with a connection, so a rule that uses one does not hold.
    // The invert flag still applies, so the same rule inverted matches everything.
    never_ = !r.package_name.empty() || !r.wifi_ssid.empty() || !r.wifi_bssid.empty() || !r.network_type.empty() ||
             r.network_is_expensive || r.network_is_constrained;
    invert_ = r.invert;
    // Most rules name destinations only: they skip the other checks.
    only_destination_ = has_destination_ && !never_ && !match_response_ && networks_ == 0 && !rare_;
    return {};
  }

  // Comparing with invert_ flips the answer when it is set. The short path skips Conditions only
  // when Build has found that its other tests do not apply.
  bool Match(const MatchInput& in) const override {
    return (only_destination_ ? Destination(in) : Conditions(in)) != invert_;
  }

  bool ReadsProcess() const override {
    if (rare_ && rare_->ReadsProcess()) return true;
    return std::any_of(sets_.begin(), sets_.end(), [](const route::RuleSetMatcher* s) { return s->NeedsProcess(); });
  }

 private:
  // True as soon as one item fits: names first, then addresses, then rule sets. An empty host
  // skips the names, but addresses and sets are still asked.
  bool Destination(const MatchInput& in) const {
    std::string_view host = in.host;
    if (!host.empty()) {
      if (!domains_.empty() && domains_.Match(host)) return true;
      for (const auto& s : text_suffixes_) {
        // The size is tested first because the subtraction would wrap below zero. No dot is needed
        // before the text, so cn also takes xcn.
        if (host.size() >= s.size() && host.substr(host.size() - s.size()) == s) return true;
      }
      if (adblock_ && adblock_->Match(host)) return true;
    }
    // With "match_response" the addresses are those of the kept answer.
    const adapter::Metadata& md = match_response_ ? *in.response : in.md;
    if (!ip_.empty() || ip_is_private_) {
      auto test = [&](const netaddr::Addr& a) {
        return a.IsValid() && ((ip_is_private_ && IsPrivateIP(a)) || ip_.Contains(a));
      };
      // With match_response only the resolved addresses count, and the destination field is left
      // out.
      if (!match_response_ && test(md.destination)) return true;
      for (const auto& a : md.resolved) {
        if (test(a)) return true;
      }
    }
    for (const route::RuleSetMatcher* s : sets_) {
      if (s->MatchIn(md, host, in.qtype)) return true;
    }
    return false;
  }

  bool Conditions(const MatchInput& in) const {
    const adapter::Metadata& md = in.md;
    if (never_) return false;
    // Must come before Destination, which dereferences in.response. Build keeps only_destination_
    // false for these rules, so Match cannot reach Destination without passing this test.
    if (match_response_ && in.response == nullptr) return false;
    // A network other than kUDP is tested with the tcp bit. A rule that names only icmp holds 4,
    // which shares no bit with 1 or 2, so it fails here.
    if (networks_ != 0 && (networks_ & (md.network == adapter::Network::kUDP ? 2 : 1)) == 0) return false;
    if (rare_ && !rare_->Match(in)) return false;
    // Destination returns false when a rule has no destination item, so without the flag a rule
    // that names only a port could not match.
    if (has_destination_ && !Destination(in)) return false;
    return true;
  }

  // The conditions few rules use, kept apart so that a plain rule stays small.
  struct Rare {
    std::vector<std::uint16_t> qtypes;
    std::vector<std::string> inbounds;
    std::vector<std::string> users;
    std::vector<std::string> protocols;
    int ip_version = 0;
    route::PrefixSet source_ip;
    bool has_source_ip = false;
    std::vector<std::string> macs;
    std::vector<PortRange> ports;
    std::vector<PortRange> source_ports;
    std::vector<std::string> process_names;
    std::vector<std::string> process_paths;
    std::vector<std::unique_ptr<RE2>> process_regexes;

    // A field added to Rare must be listed here as well. If Empty returned true for a rule that
    // uses it, Build would leave rare_ null and the condition would vanish.
    bool Empty() const {
      return qtypes.empty() && inbounds.empty() && users.empty() && protocols.empty() && ip_version == 0 &&
             !has_source_ip && macs.empty() && ports.empty() && source_ports.empty() && !ReadsProcess();
    }
    bool ReadsProcess() const {
      return !process_names.empty() || !process_paths.empty() || !process_regexes.empty();
    }
    // Within one list any entry will do, but each list that is not empty must be met. Empty lists
    // put no limit on the connection.
    bool Match(const MatchInput& in) const {
      const adapter::Metadata& md = in.md;
      if (!qtypes.empty() && (!in.qtype || std::find(qtypes.begin(), qtypes.end(), *in.qtype) == qtypes.end())) {
        return false;
      }
      if (!inbounds.empty() && !Contains(inbounds, md.inbound_tag)) return false;
      if (!users.empty() && !Contains(users, md.user)) return false;
      if (!protocols.empty() && !Contains(protocols, md.protocol)) return false;
      if (ip_version != 0) {
        // Without an address neither version can be true; this keeps an unset destination from
        // passing as version 6.
        if (!md.destination.IsValid()) return false;
        if ((ip_version == 4) != md.destination.Is4()) return false;
      }
      if (!ports.empty() && !InPorts(ports, md.port)) return false;
      if (!source_ports.empty() && !InPorts(source_ports, md.source_port)) return false;
      if (has_source_ip && !(md.source.IsValid() && source_ip.Contains(md.source))) return false;
      if (!macs.empty() && !Contains(macs, md.source_mac)) return false;
      if (!process_names.empty() && !Contains(process_names, md.process_name)) return false;
      // Paths and path patterns form one condition, met by either, while process_name above stands
      // on its own. An empty path is not given to the patterns, because one that matches the empty
      // string would then accept an unknown process.
      if (!process_paths.empty() || !process_regexes.empty()) {
        bool hit = Contains(process_paths, md.process_path);
        for (const auto& re : process_regexes) {
          if (hit) break;
          hit = !md.process_path.empty() && RE2::PartialMatch(md.process_path, *re);
        }
        if (!hit) return false;
      }
      return true;
    }
  };

  std::uint8_t networks_ = 0;  // bit 0 tcp, 1 udp, 2 icmp
  bool has_destination_ = false;
  route::DomainMatcher domains_;
  std::vector<std::string> text_suffixes_;
  std::unique_ptr<AdBlockTrie> adblock_;
  route::PrefixSet ip_;
  bool ip_is_private_ = false;
  // Borrowed from the find callback given to Compile; their owner must keep them alive as long as
  // this node.
  std::vector<const route::RuleSetMatcher*> sets_;
  std::unique_ptr<Rare> rare_;  // null when the rule uses none of them
  bool match_response_ = false;
  bool never_ = false;
  bool only_destination_ = false;
  bool invert_ = false;
};

// Filled in directly by Condition::Compile. Each nested rule applies its own invert inside Match,
// so the flag here concerns only the combined answer.
class LogicalNode final : public Condition {
 public:
  bool Match(const MatchInput& in) const override {
    return route::MatchLogical(rules_, and_, invert_, [&in](const auto& r) { return r.Match(in); });
  }
  bool ReadsProcess() const override {
    return std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return r->ReadsProcess(); });
  }

  bool and_ = true;
  bool invert_ = false;
  std::vector<std::unique_ptr<Condition>> rules_;
};

}  // namespace

Status CheckActionKeys(const Tree& t, const std::string& path, std::string_view action,
                       std::span<const std::string_view> allowed, bool (*is_action_key)(std::string_view)) {
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    if (k == "action" || !is_action_key(k) || it->is_null()) continue;
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      return InvalidAt(KeyPath(path, k), strfmt::Sprintf("not allowed with action %q", action));
    }
  }
  return {};
}

Result<Rule> DecodeCondition(const Tree& t, const std::string& path, const ConditionOptions& opt) {
  return Decode(t, path, opt, 0);
}

// Joins nested texts with commas: a logical "or" of port 53 and network udp prints as
// or(port=[53], network=[udp]). The parentheses are already there, so invert only adds "!" in
// front.
std::string ConditionText(const Rule& rule) {
  if (const LogicalRule* l = rule.AsLogical()) {
    std::vector<std::string> texts;
    for (const auto& r : l->rules) texts.push_back(ConditionText(r));
    std::string text = fmt::format("{}({})", l->mode_and ? "and" : "or", fmt::join(texts, ", "));
    return l->invert ? "!" + text : text;
  }
  return DefaultText(*rule.AsDefault());
}

// Hands the same find to every level. The first failure is returned as it is, and the nodes built
// so far are freed with their unique_ptr.
Result<std::unique_ptr<Condition>> Condition::Compile(const Rule& rule, const FindSet& find) {
  if (const LogicalRule* l = rule.AsLogical()) {
    auto node = std::make_unique<LogicalNode>();
    node->and_ = l->mode_and;
    node->invert_ = l->invert;
    for (const auto& r : l->rules) {
      auto sub = Compile(r, find);
      if (!sub) return sub;
      node->rules_.push_back(std::move(*sub));
    }
    return std::unique_ptr<Condition>(std::move(node));
  }
  auto node = std::make_unique<DefaultNode>();
  OSTREL_RETURN_IF_ERROR(node->Build(*rule.AsDefault(), find));
  return std::unique_ptr<Condition>(std::move(node));
}

}  // namespace ostrel::proxycore::ruleset
