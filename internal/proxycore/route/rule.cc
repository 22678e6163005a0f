#include "internal/proxycore/route/rule.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "internal/strfmt/format.h"

namespace ostrel::proxycore::route {

namespace {

using failure::Result;
using failure::Status;
using tree::Tree;

std::unexpected<failure::Error> Bad(const std::string& path, std::string_view msg) {
  return failure::Fail(path + ": " + std::string(msg), "invalid");
}

std::string Key(const std::string& path, std::string_view key) {
  return path + "." + std::string(key);
}

std::string Index(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

// A value read from a "one or many" key, with the path of each element.
template <class T>
struct Item {
  T value;
  std::string path;
};

Result<std::vector<Item<std::string>>> Strings(const Tree& v, const std::string& path) {
  std::vector<Item<std::string>> out;
  if (v.is_string()) {
    out.push_back({v.get<std::string>(), path});
    return out;
  }
  if (!v.is_array()) {
    return Bad(path, strfmt::Sprintf("want a string or a list of strings, got %s", tree::KindName(v)));
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_string()) {
      return Bad(Index(path, i), strfmt::Sprintf("want a string, got %s", tree::KindName(v[i])));
    }
    out.push_back({v[i].get<std::string>(), Index(path, i)});
  }
  return out;
}

Result<std::int64_t> Integer(const Tree& v, const std::string& path, std::int64_t lo, std::int64_t hi) {
  std::int64_t n = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(hi)) {
      return Bad(path, strfmt::Sprintf("%d is out of range %d..%d", u, lo, hi));
    }
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    return Bad(path, strfmt::Sprintf("want an integer, got %s", tree::KindName(v)));
  }
  if (n < lo || n > hi) return Bad(path, strfmt::Sprintf("%d is out of range %d..%d", n, lo, hi));
  return n;
}

Result<std::vector<Item<std::int64_t>>> Integers(const Tree& v, const std::string& path, std::int64_t lo,
                                                 std::int64_t hi) {
  std::vector<Item<std::int64_t>> out;
  if (!v.is_array()) {
    if (!v.is_number_integer()) {
      return Bad(path, strfmt::Sprintf("want an integer or a list of integers, got %s", tree::KindName(v)));
    }
    auto n = Integer(v, path, lo, hi);
    if (!n) return std::unexpected(n.error());
    out.push_back({*n, path});
    return out;
  }
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto n = Integer(v[i], Index(path, i), lo, hi);
    if (!n) return std::unexpected(n.error());
    out.push_back({*n, Index(path, i)});
  }
  return out;
}

Result<bool> Bool(const Tree& v, const std::string& path) {
  if (!v.is_boolean()) return Bad(path, strfmt::Sprintf("want a bool, got %s", tree::KindName(v)));
  return v.get<bool>();
}

Result<std::string> String(const Tree& v, const std::string& path) {
  if (!v.is_string()) return Bad(path, strfmt::Sprintf("want a string, got %s", tree::KindName(v)));
  return v.get<std::string>();
}

using PortRange = std::pair<std::uint16_t, std::uint16_t>;

// "1000:2000", ":3000" (from 0), "4000:" (to 65535).
Result<PortRange> ParsePortRange(const std::string& text, const std::string& path) {
  auto colon = text.find(':');
  if (colon == std::string::npos) {
    return Bad(path, strfmt::Sprintf("bad port range %q: want start:end", text));
  }
  std::string lo_text = text.substr(0, colon);
  std::string hi_text = text.substr(colon + 1);
  if (lo_text.empty() && hi_text.empty()) {
    return Bad(path, strfmt::Sprintf("bad port range %q: want start:end", text));
  }
  std::uint16_t lo = 0;
  std::uint16_t hi = 65535;
  if (!lo_text.empty()) {
    auto p = netaddr::ParsePort(lo_text);
    if (!p) return Bad(path, strfmt::Sprintf("bad port range %q: bad start port", text));
    lo = *p;
  }
  if (!hi_text.empty()) {
    auto p = netaddr::ParsePort(hi_text);
    if (!p) return Bad(path, strfmt::Sprintf("bad port range %q: bad end port", text));
    hi = *p;
  }
  if (lo > hi) return Bad(path, strfmt::Sprintf("bad port range %q: start is above end", text));
  return PortRange{lo, hi};
}

Result<netaddr::Prefix> ParseCIDR(const std::string& text, const std::string& path) {
  if (text.find('/') == std::string::npos) {
    auto a = netaddr::Addr::Parse(text);
    if (!a) return Bad(path, a.error().message);
    return netaddr::Prefix(*a, a->BitLen());
  }
  auto p = netaddr::Prefix::Parse(text);
  if (!p) return Bad(path, p.error().message);
  return p->Masked();
}

// "aa:bb:cc:dd:ee:ff" or with "-"; returned in lower case with ":".
std::optional<std::string> ParseMAC(std::string_view s) {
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

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool InPorts(const std::vector<PortRange>& ranges, std::uint16_t p) {
  for (const auto& [lo, hi] : ranges) {
    if (p >= lo && p <= hi) return true;
  }
  return false;
}

bool IsPrivateIP(const netaddr::Addr& a) {
  return a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast();
}

constexpr std::array<std::string_view, 10> kActionKeys = {
    "action", "outbound", "override_address", "override_port", "method",
    "sniffer", "server", "strategy", "disable_cache", "disable_optimistic_cache"};

bool IsActionKey(std::string_view k) {
  return std::find(kActionKeys.begin(), kActionKeys.end(), k) != kActionKeys.end();
}

// Condition keys in the order the text form lists them.
constexpr std::array<std::string_view, 20> kConditionKeys = {
    "inbound",     "auth_user",         "network",        "protocol",       "ip_version",
    "domain",      "domain_suffix",     "domain_keyword", "domain_regex",   "rule_set",
    "ip_cidr",     "ip_is_private",     "source_ip_cidr", "source_mac_address",
    "source_port", "source_port_range", "port",           "port_range",     "process_name",
    "process_path"};

int ConditionOrder(std::string_view k) {
  auto it = std::find(kConditionKeys.begin(), kConditionKeys.end(), k);
  return it == kConditionKeys.end() ? -1 : static_cast<int>(it - kConditionKeys.begin());
}

std::string ListText(const std::vector<std::string>& values) {
  return "[" + fmt::format("{}", fmt::join(values, " ")) + "]";
}

// --- default rule ---

class DefaultRule final : public RuleNode {
 public:
  // Adds the condition keys of one object. Called more than once when several
  // rule-set rules are folded into one.
  Status Decode(const Tree& t, const std::string& path, const DecodeOptions& opt);
  void Finish(bool text);

  bool Match(const MatchContext& c) const override { return Conditions(c) != invert_; }
  const std::string& Text() const override { return text_; }
  bool ReadsProcess() const override {
    if (!process_names_.empty() || !process_paths_.empty()) return true;
    for (const auto& s : sets_) {
      if (s.own != nullptr ? s.own->NeedsProcess() : s.other->NeedsProcess()) return true;
    }
    return false;
  }

 private:
  bool Conditions(const MatchContext& c) const;
  bool Destination(const MatchContext& c) const;
  void Note(std::string_view key, std::string value) { parts_[std::string(key)].push_back(std::move(value)); }

  std::uint8_t networks_ = 0;  // bit 0 tcp, 1 udp, 2 icmp
  std::vector<std::string> inbounds_;
  std::vector<std::string> users_;
  std::vector<std::string> protocols_;
  int ip_version_ = 0;
  // One group: any of the name conditions, the address conditions and the rule sets.
  bool has_destination_ = false;
  DomainMatcher domains_;
  PrefixSet ip_cidr_;
  bool ip_is_private_ = false;
  std::vector<RuleSetRef> sets_;
  PrefixSet source_cidr_;
  bool has_source_cidr_ = false;
  std::vector<std::string> macs_;
  std::vector<PortRange> ports_;
  std::vector<PortRange> source_ports_;
  std::vector<std::string> process_names_;
  std::vector<std::string> process_paths_;
  bool invert_ = false;

  std::map<std::string, std::vector<std::string>> parts_;  // key -> values as written, for the text
  std::string text_;
};

Status DefaultRule::Decode(const Tree& t, const std::string& path, const DecodeOptions& opt) {
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    const Tree& v = it.value();
    std::string kp = Key(path, k);
    if (IsActionKey(k)) {
      if (opt.actions) continue;
      return Bad(kp, strfmt::Sprintf("action keys are not allowed in %s", opt.where));
    }
    if (k == "type") {
      if (!v.is_string() || v.get<std::string>() != "default") {
        return Bad(kp, strfmt::Sprintf("want \"default\" or \"logical\", got %s", tree::WriteJSON(v)));
      }
      continue;
    }
    if (k == "invert") {
      auto b = Bool(v, kp);
      if (!b) return std::unexpected(b.error());
      invert_ = *b;
      continue;
    }
    if (k == "ip_is_private") {
      auto b = Bool(v, kp);
      if (!b) return std::unexpected(b.error());
      if (*b) {
        ip_is_private_ = true;
        has_destination_ = true;
        Note(k, "true");
      }
      continue;
    }
    if (k == "ip_version") {
      auto n = Integer(v, kp, 0, 6);
      if (!n) return std::unexpected(n.error());
      if (*n != 4 && *n != 6) return Bad(kp, strfmt::Sprintf("want 4 or 6, got %d", *n));
      ip_version_ = static_cast<int>(*n);
      Note(k, std::to_string(*n));
      continue;
    }
    if (k == "port" || k == "source_port") {
      auto list = Integers(v, kp, 0, 65535);
      if (!list) return std::unexpected(list.error());
      auto& dst = k == "port" ? ports_ : source_ports_;
      for (const auto& item : *list) {
        auto p = static_cast<std::uint16_t>(item.value);
        dst.emplace_back(p, p);
        Note(k, std::to_string(item.value));
      }
      continue;
    }
    if (ConditionOrder(k) < 0) return Bad(kp, "unknown key");

    auto list = Strings(v, kp);
    if (!list) return std::unexpected(list.error());
    for (const auto& item : *list) {
      const std::string& s = item.value;
      if (k == "domain") {
        domains_.AddExact(s);
        has_destination_ = true;
      } else if (k == "domain_suffix") {
        domains_.AddSuffix(s);
        has_destination_ = true;
      } else if (k == "domain_keyword") {
        domains_.AddKeyword(s);
        has_destination_ = true;
      } else if (k == "domain_regex") {
        auto st = domains_.AddRegex(s);
        if (!st) return Bad(item.path, strfmt::Sprintf("bad regex %q: %s", s, st.error().message));
        has_destination_ = true;
      } else if (k == "ip_cidr" || k == "source_ip_cidr") {
        auto p = ParseCIDR(s, item.path);
        if (!p) return std::unexpected(p.error());
        if (k == "ip_cidr") {
          ip_cidr_.Add(*p);
          has_destination_ = true;
        } else {
          source_cidr_.Add(*p);
          has_source_cidr_ = true;
        }
      } else if (k == "rule_set") {
        if (!opt.sets) return Bad(kp, "rule sets cannot name other rule sets");
        auto ref = opt.sets(s, item.path);
        if (!ref) return std::unexpected(ref.error());
        sets_.push_back(*ref);
        has_destination_ = true;
      } else if (k == "port_range" || k == "source_port_range") {
        auto r = ParsePortRange(s, item.path);
        if (!r) return std::unexpected(r.error());
        (k == "port_range" ? ports_ : source_ports_).push_back(*r);
      } else if (k == "network") {
        if (s == "tcp") {
          networks_ |= 1;
        } else if (s == "udp") {
          networks_ |= 2;
        } else if (s == "icmp") {
          networks_ |= 4;
        } else {
          return Bad(item.path, strfmt::Sprintf("unknown network %q (want tcp, udp or icmp)", s));
        }
      } else if (k == "protocol") {
        protocols_.push_back(s);
      } else if (k == "auth_user") {
        users_.push_back(s);
      } else if (k == "inbound") {
        inbounds_.push_back(s);
      } else if (k == "process_name") {
        process_names_.push_back(s);
      } else if (k == "process_path") {
        process_paths_.push_back(s);
      } else if (k == "source_mac_address") {
        auto mac = ParseMAC(s);
        if (!mac) return Bad(item.path, strfmt::Sprintf("bad MAC address %q", s));
        macs_.push_back(*mac);
      }
      Note(k, s);
    }
  }
  return failure::Ok();
}

void DefaultRule::Finish(bool text) {
  domains_.Finish();
  ip_cidr_.Finish();
  source_cidr_.Finish();
  if (text) {
    std::vector<std::string> items;
    for (std::string_view k : kConditionKeys) {
      auto it = parts_.find(std::string(k));
      if (it == parts_.end()) continue;
      if (k == "ip_is_private" || k == "ip_version") {
        items.push_back(fmt::format("{}={}", k, it->second.back()));
      } else {
        items.push_back(fmt::format("{}={}", k, ListText(it->second)));
      }
    }
    text_ = items.empty() ? "always" : fmt::format("{}", fmt::join(items, " "));
    if (invert_) text_ = "!(" + text_ + ")";
  }
  parts_.clear();
}

bool DefaultRule::Destination(const MatchContext& c) const {
  if (!domains_.empty() && domains_.Match(c.host)) return true;
  if (!ip_cidr_.empty() || ip_is_private_) {
    auto test = [&](const netaddr::Addr& a) {
      return a.IsValid() && ((ip_is_private_ && IsPrivateIP(a)) || ip_cidr_.Contains(a));
    };
    if (test(c.md.destination)) return true;
    for (const auto& a : c.md.resolved) {
      if (test(a)) return true;
    }
  }
  for (const auto& s : sets_) {
    if (s.own != nullptr ? s.own->MatchIn(c) : s.other->Match(c.md)) return true;
  }
  return false;
}

bool DefaultRule::Conditions(const MatchContext& c) const {
  const Metadata& md = c.md;
  if (networks_ != 0 && (networks_ & (md.network == Network::kUDP ? 2 : 1)) == 0) return false;
  if (!inbounds_.empty() && !Contains(inbounds_, md.inbound_tag)) return false;
  if (!users_.empty() && !Contains(users_, md.user)) return false;
  if (!protocols_.empty() && !Contains(protocols_, md.protocol)) return false;
  if (ip_version_ != 0) {
    if (!md.destination.IsValid()) return false;
    if ((ip_version_ == 4) != md.destination.Is4()) return false;
  }
  if (!ports_.empty() && !InPorts(ports_, md.port)) return false;
  if (!source_ports_.empty() && !InPorts(source_ports_, md.source_port)) return false;
  if (has_source_cidr_ && !source_cidr_.Contains(md.source)) return false;
  if (!macs_.empty() && !Contains(macs_, md.source_mac)) return false;
  if (!process_names_.empty() && !Contains(process_names_, md.process_name)) return false;
  if (!process_paths_.empty() && !Contains(process_paths_, md.process_path)) return false;
  if (has_destination_ && !Destination(c)) return false;
  return true;
}

// --- logical rule ---

class LogicalRule final : public RuleNode {
 public:
  bool Match(const MatchContext& c) const override {
    return route::MatchLogical(rules_, and_, invert_, [&c](const auto& r) { return r.Match(c); });
  }
  const std::string& Text() const override { return text_; }
  bool ReadsProcess() const override {
    return std::any_of(rules_.begin(), rules_.end(), [](const auto& r) { return r->ReadsProcess(); });
  }

  bool and_ = true;
  bool invert_ = false;
  std::vector<std::unique_ptr<RuleNode>> rules_;
  std::string text_;
};

Result<std::unique_ptr<RuleNode>> DecodeLogical(const Tree& t, const std::string& path,
                                                const DecodeOptions& opt) {
  auto rule = std::make_unique<LogicalRule>();
  bool have_mode = false;
  const Tree* rules = nullptr;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    std::string kp = Key(path, k);
    if (k == "type") continue;
    if (IsActionKey(k)) {
      if (opt.actions) continue;
      return Bad(kp, strfmt::Sprintf("action keys are not allowed in %s", opt.where));
    }
    if (k == "mode") {
      auto s = String(it.value(), kp);
      if (!s) return std::unexpected(s.error());
      if (*s != "and" && *s != "or") return Bad(kp, strfmt::Sprintf("want \"and\" or \"or\", got %q", *s));
      rule->and_ = *s == "and";
      have_mode = true;
    } else if (k == "invert") {
      auto b = Bool(it.value(), kp);
      if (!b) return std::unexpected(b.error());
      rule->invert_ = *b;
    } else if (k == "rules") {
      rules = &it.value();
    } else {
      return Bad(kp, "unknown key in a logical rule");
    }
  }
  if (!have_mode) return Bad(Key(path, "mode"), "missing (want \"and\" or \"or\")");
  std::string rp = Key(path, "rules");
  if (rules == nullptr) return Bad(rp, "missing");
  if (!rules->is_array()) return Bad(rp, strfmt::Sprintf("want a list, got %s", tree::KindName(*rules)));
  if (rules->empty()) return Bad(rp, "want at least one rule");
  DecodeOptions inner = opt;
  inner.actions = false;
  inner.where = opt.actions ? "nested rules" : opt.where;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto r = DecodeRule((*rules)[i], Index(rp, i), inner, nullptr);
    if (!r) return std::unexpected(r.error());
    if (opt.text) texts.push_back((*r)->Text());
    rule->rules_.push_back(std::move(*r));
  }
  if (opt.text) {
    rule->text_ = fmt::format("{}({})", rule->and_ ? "and" : "or", fmt::join(texts, ", "));
    if (rule->invert_) rule->text_ = "!" + rule->text_;
  }
  return std::unique_ptr<RuleNode>(std::move(rule));
}

bool IsLogical(const Tree& t) {
  auto it = t.find("type");
  return it != t.end() && it->is_string() && it->get<std::string>() == "logical";
}

}  // namespace

Result<std::unique_ptr<RuleNode>> DecodeRule(const Tree& t, const std::string& path, const DecodeOptions& opt,
                                             Action* action) {
  if (!t.is_object()) return Bad(path, strfmt::Sprintf("want an object, got %s", tree::KindName(t)));
  std::unique_ptr<RuleNode> node;
  if (IsLogical(t)) {
    auto r = DecodeLogical(t, path, opt);
    if (!r) return r;
    node = std::move(*r);
  } else {
    auto rule = std::make_unique<DefaultRule>();
    auto st = rule->Decode(t, path, opt);
    if (!st) return std::unexpected(st.error());
    rule->Finish(opt.text);
    node = std::move(rule);
  }
  if (opt.actions && action != nullptr) {
    auto a = DecodeAction(t, path);
    if (!a) return std::unexpected(a.error());
    *action = std::move(*a);
  }
  return node;
}

Result<Action> DecodeAction(const Tree& t, const std::string& path) {
  Action a;
  std::string name = "route";
  if (auto it = t.find("action"); it != t.end()) {
    auto s = String(*it, Key(path, "action"));
    if (!s) return std::unexpected(s.error());
    name = *s;
  }
  std::vector<std::string_view> allowed;
  if (name == "route") {
    a.kind = Action::Kind::kRoute;
    allowed = {"outbound", "override_address", "override_port"};
  } else if (name == "reject") {
    a.kind = Action::Kind::kReject;
    a.reject_method = "default";
    allowed = {"method"};
  } else if (name == "sniff") {
    a.kind = Action::Kind::kSniff;
    allowed = {"sniffer"};
  } else if (name == "hijack-dns") {
    a.kind = Action::Kind::kHijackDNS;
  } else if (name == "resolve") {
    a.kind = Action::Kind::kResolve;
    allowed = {"server", "strategy", "disable_cache", "disable_optimistic_cache"};
  } else {
    return Bad(Key(path, "action"),
               strfmt::Sprintf("unknown action %q (want route, reject, sniff, hijack-dns or resolve)", name));
  }
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    if (k == "action" || !IsActionKey(k)) continue;
    std::string kp = Key(path, k);
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      return Bad(kp, strfmt::Sprintf("not allowed with action %q", name));
    }
    const Tree& v = it.value();
    if (k == "outbound" || k == "override_address" || k == "server" || k == "strategy" || k == "method") {
      auto s = String(v, kp);
      if (!s) return std::unexpected(s.error());
      if (k == "outbound") {
        a.outbound = *s;
      } else if (k == "override_address") {
        a.override_address = *s;
      } else if (k == "server") {
        a.server = *s;
      } else if (k == "strategy") {
        if (*s != "prefer_ipv4" && *s != "prefer_ipv6" && *s != "ipv4_only" && *s != "ipv6_only") {
          return Bad(kp, strfmt::Sprintf(
                             "unknown strategy %q (want prefer_ipv4, prefer_ipv6, ipv4_only or ipv6_only)", *s));
        }
        a.strategy = *s;
      } else {
        if (*s != "default" && *s != "drop") {
          return Bad(kp, strfmt::Sprintf("unknown method %q (want default or drop)", *s));
        }
        a.reject_method = *s;
      }
    } else if (k == "override_port") {
      auto n = Integer(v, kp, 0, 65535);
      if (!n) return std::unexpected(n.error());
      a.override_port = static_cast<std::uint16_t>(*n);
    } else if (k == "sniffer") {
      auto list = Strings(v, kp);
      if (!list) return std::unexpected(list.error());
      for (const auto& item : *list) {
        if (item.value != "http" && item.value != "tls" && item.value != "quic" && item.value != "dns") {
          return Bad(item.path, strfmt::Sprintf("unknown sniffer %q (want http, tls, quic or dns)", item.value));
        }
        a.sniffers.push_back(item.value);
      }
    } else {
      auto b = Bool(v, kp);
      if (!b) return std::unexpected(b.error());
      (k == "disable_cache" ? a.disable_cache : a.disable_optimistic_cache) = *b;
    }
  }
  if (a.kind == Action::Kind::kRoute && a.outbound.empty()) {
    return Bad(Key(path, "outbound"), "missing (action \"route\" needs an outbound)");
  }
  return a;
}

std::string Action::Text() const {
  switch (kind) {
    case Kind::kRoute: {
      std::string s = "route(" + outbound;
      if (!override_address.empty()) s += ", override_address=" + override_address;
      if (override_port != 0) s += fmt::format(", override_port={}", override_port);
      return s + ")";
    }
    case Kind::kReject:
      return "reject(" + (reject_method.empty() ? std::string("default") : reject_method) + ")";
    case Kind::kSniff:
      return sniffers.empty() ? "sniff" : fmt::format("sniff({})", fmt::join(sniffers, ","));
    case Kind::kHijackDNS:
      return "hijack-dns";
    case Kind::kResolve: {
      std::vector<std::string> opts;
      if (!server.empty()) opts.push_back("server=" + server);
      if (!strategy.empty()) opts.push_back("strategy=" + strategy);
      if (disable_cache) opts.push_back("disable_cache");
      if (disable_optimistic_cache) opts.push_back("disable_optimistic_cache");
      return opts.empty() ? "resolve" : fmt::format("resolve({})", fmt::join(opts, ", "));
    }
  }
  return "route(" + outbound + ")";
}

// --- rule sets ---

namespace {

// Rules of a set that only name destinations can be folded into one rule:
// the set matches when any of them does.
bool Foldable(const Tree& t) {
  if (!t.is_object() || t.empty()) return false;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    if (k != "domain" && k != "domain_suffix" && k != "domain_keyword" && k != "domain_regex" &&
        k != "ip_cidr") {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<std::unique_ptr<InlineRuleSet>> InlineRuleSet::Decode(const Tree& rules, const std::string& path) {
  if (!rules.is_array()) return Bad(path, strfmt::Sprintf("want a list, got %s", tree::KindName(rules)));
  auto set = std::make_unique<InlineRuleSet>();
  DecodeOptions opt;
  opt.where = "rule-set rules";
  opt.text = false;
  std::unique_ptr<DefaultRule> folded;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Tree& r = rules[i];
    std::string rp = Index(path, i);
    if (Foldable(r)) {
      if (!folded) folded = std::make_unique<DefaultRule>();
      auto st = folded->Decode(r, rp, opt);
      if (!st) return std::unexpected(st.error());
      continue;
    }
    auto node = DecodeRule(r, rp, opt, nullptr);
    if (!node) return std::unexpected(node.error());
    set->rules_.push_back(std::move(*node));
  }
  if (folded) {
    folded->Finish(false);
    set->rules_.insert(set->rules_.begin(), std::move(folded));
  }
  set->reads_process_ =
      std::any_of(set->rules_.begin(), set->rules_.end(), [](const auto& r) { return r->ReadsProcess(); });
  return set;
}

bool InlineRuleSet::MatchIn(const MatchContext& c) const {
  for (const auto& r : rules_) {
    if (r->Match(c)) return true;
  }
  return false;
}

bool InlineRuleSet::Match(const Metadata& md) const {
  MatchContext c(md);
  return MatchIn(c);
}

}  // namespace ostrel::proxycore::route
