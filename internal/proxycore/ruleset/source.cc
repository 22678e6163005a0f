#include "internal/proxycore/ruleset/source.h"

// stdbool.h first: without it ldns defines true and false as macros.
#include <stdbool.h>

#include <ldns/ldns.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/proxycore/ruleset/iprange.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

Rule::Rule(const Rule& other) {
  if (const auto* d = other.AsDefault()) {
    v = *d;
  } else {
    v = std::make_unique<LogicalRule>(*other.AsLogical());
  }
}

Rule& Rule::operator=(const Rule& other) {
  if (this != &other) *this = Rule(other);
  return *this;
}

const LogicalRule* Rule::AsLogical() const {
  const auto* p = std::get_if<std::unique_ptr<LogicalRule>>(&v);
  return p == nullptr ? nullptr : p->get();
}

std::uint16_t QueryTypeByName(std::string_view name) {
  if (name.empty() || name.size() > 32) return 0;
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return static_cast<std::uint16_t>(ldns_get_rr_type_by_name(upper.c_str()));
}

namespace {

using failure::Result;
using failure::Status;
using tree::Tree;

constexpr int kMaxDepth = 32;

std::unexpected<failure::Error> Bad(const std::string& path, std::string_view msg) {
  return failure::Fail(path.empty() ? std::string(msg) : path + ": " + std::string(msg), "invalid");
}

std::string Key(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string Index(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

// Calls `each(value, path)` for a bare value or every element of a list.
template <class F>
Status ForEach(const Tree& v, const std::string& path, F each) {
  if (!v.is_array()) return each(v, path);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto s = each(v[i], Index(path, i)); !s) return s;
  }
  return {};
}

Status Strings(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  return ForEach(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (!e.is_string()) return Bad(p, strfmt::Sprintf("want a string, got %s", tree::KindName(e)));
    out.push_back(e.get<std::string>());
    return {};
  });
}

Status Ports(const Tree& v, const std::string& path, std::vector<std::uint16_t>& out) {
  return ForEach(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (!e.is_number_integer()) return Bad(p, strfmt::Sprintf("want an integer, got %s", tree::KindName(e)));
    bool neg = e.is_number_integer() && !e.is_number_unsigned() && e.get<std::int64_t>() < 0;
    if (neg || e.get<std::uint64_t>() > 65535) {
      return Bad(p, strfmt::Sprintf("%s is out of range 0..65535", tree::WriteJSON(e)));
    }
    out.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
    return {};
  });
}

bool ValidPortText(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535;
}

Status PortRanges(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (auto s = Strings(v, path, list); !s) return s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& r = list[i];
    auto colon = r.find(':');
    std::string_view lo = colon == std::string::npos ? std::string_view() : std::string_view(r).substr(0, colon);
    std::string_view hi = colon == std::string::npos ? std::string_view() : std::string_view(r).substr(colon + 1);
    bool ok = colon != std::string::npos && (!lo.empty() || !hi.empty()) && (lo.empty() || ValidPortText(lo)) &&
              (hi.empty() || ValidPortText(hi));
    if (!ok) {
      return Bad(v.is_array() ? Index(path, i) : path,
                 strfmt::Sprintf("bad port range %q: want start:end, :end or start:", r));
    }
    out.push_back(r);
  }
  return {};
}

Status CIDRs(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (auto s = Strings(v, path, list); !s) return s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!ParseIPRange(list[i])) {
      return Bad(v.is_array() ? Index(path, i) : path, strfmt::Sprintf("bad address or prefix %q", list[i]));
    }
    out.push_back(list[i]);
  }
  return {};
}

Status Regexes(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (auto s = Strings(v, path, list); !s) return s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    RE2::Options opts;
    opts.set_log_errors(false);
    RE2 re(list[i], opts);
    if (!re.ok()) {
      return Bad(v.is_array() ? Index(path, i) : path, strfmt::Sprintf("bad regex %q: %s", list[i], re.error()));
    }
    out.push_back(list[i]);
  }
  return {};
}

Status QueryTypes(const Tree& v, const std::string& path, std::vector<std::uint16_t>& out) {
  return ForEach(v, path, [&](const Tree& e, const std::string& p) -> Status {
    if (e.is_string()) {
      std::uint16_t t = QueryTypeByName(e.get<std::string>());
      if (t == 0) return Bad(p, strfmt::Sprintf("unknown query type %q", e.get<std::string>()));
      out.push_back(t);
      return {};
    }
    if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 65535) {
      out.push_back(static_cast<std::uint16_t>(e.get<std::int64_t>()));
      return {};
    }
    return Bad(p, strfmt::Sprintf("want a record type name or number, got %s", tree::WriteJSON(e)));
  });
}

Status Boolean(const Tree& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return Bad(path, strfmt::Sprintf("want a bool, got %s", tree::KindName(v)));
  out = v.get<bool>();
  return {};
}

Status Networks(const Tree& v, const std::string& path, std::vector<std::string>& out) {
  std::vector<std::string> list;
  if (auto s = Strings(v, path, list); !s) return s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] != "tcp" && list[i] != "udp") {
      return Bad(v.is_array() ? Index(path, i) : path, strfmt::Sprintf("unknown network %q (want tcp or udp)", list[i]));
    }
    out.push_back(list[i]);
  }
  return {};
}

Status NetworkTypes(const Tree& v, const std::string& path, std::vector<std::uint8_t>& out) {
  std::vector<std::string> list;
  if (auto s = Strings(v, path, list); !s) return s;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto it = std::find_if(std::begin(kNetworkTypes), std::end(kNetworkTypes),
                           [&](const char* n) { return list[i] == n; });
    if (it == std::end(kNetworkTypes)) {
      return Bad(v.is_array() ? Index(path, i) : path,
                 strfmt::Sprintf("unknown network type %q (want wifi, cellular, ethernet or other)", list[i]));
    }
    out.push_back(static_cast<std::uint8_t>(it - std::begin(kNetworkTypes)));
  }
  return {};
}

Result<Rule> ParseRule(const Tree& t, const std::string& path, int depth);

Result<Rule> ParseDefault(const Tree& t, const std::string& path) {
  DefaultRule r;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    const Tree& v = it.value();
    std::string kp = Key(path, k);
    Status s;
    if (v.is_null()) continue;
    if (k == "type") {
      continue;  // checked by the caller
    } else if (k == "query_type") {
      s = QueryTypes(v, kp, r.query_type);
    } else if (k == "network") {
      s = Networks(v, kp, r.network);
    } else if (k == "domain") {
      s = Strings(v, kp, r.domain);
    } else if (k == "domain_suffix") {
      s = Strings(v, kp, r.domain_suffix);
    } else if (k == "domain_keyword") {
      s = Strings(v, kp, r.domain_keyword);
    } else if (k == "domain_regex") {
      s = Regexes(v, kp, r.domain_regex);
    } else if (k == "source_ip_cidr") {
      s = CIDRs(v, kp, r.source_ip_cidr);
    } else if (k == "ip_cidr") {
      s = CIDRs(v, kp, r.ip_cidr);
    } else if (k == "source_port") {
      s = Ports(v, kp, r.source_port);
    } else if (k == "source_port_range") {
      s = PortRanges(v, kp, r.source_port_range);
    } else if (k == "port") {
      s = Ports(v, kp, r.port);
    } else if (k == "port_range") {
      s = PortRanges(v, kp, r.port_range);
    } else if (k == "process_name") {
      s = Strings(v, kp, r.process_name);
    } else if (k == "process_path") {
      s = Strings(v, kp, r.process_path);
    } else if (k == "process_path_regex") {
      s = Regexes(v, kp, r.process_path_regex);
    } else if (k == "package_name") {
      s = Strings(v, kp, r.package_name);
    } else if (k == "wifi_ssid") {
      s = Strings(v, kp, r.wifi_ssid);
    } else if (k == "wifi_bssid") {
      s = Strings(v, kp, r.wifi_bssid);
    } else if (k == "network_type") {
      s = NetworkTypes(v, kp, r.network_type);
    } else if (k == "network_is_expensive") {
      s = Boolean(v, kp, r.network_is_expensive);
    } else if (k == "network_is_constrained") {
      s = Boolean(v, kp, r.network_is_constrained);
    } else if (k == "invert") {
      s = Boolean(v, kp, r.invert);
    } else {
      return Bad(kp, "unknown field");
    }
    if (!s) return std::unexpected(s.error());
  }
  return Rule(std::move(r));
}

Result<Rule> ParseLogical(const Tree& t, const std::string& path, int depth) {
  auto l = std::make_unique<LogicalRule>();
  bool have_mode = false;
  const Tree* rules = nullptr;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    std::string kp = Key(path, k);
    if (k == "type") continue;
    if (k == "mode") {
      if (!it->is_string() || (it->get<std::string>() != "and" && it->get<std::string>() != "or")) {
        return Bad(kp, strfmt::Sprintf("want \"and\" or \"or\", got %s", tree::WriteJSON(*it)));
      }
      l->mode_and = it->get<std::string>() == "and";
      have_mode = true;
    } else if (k == "rules") {
      rules = &*it;
    } else if (k == "invert") {
      if (auto s = Boolean(*it, kp, l->invert); !s) return std::unexpected(s.error());
    } else {
      return Bad(kp, "unknown field in a logical rule");
    }
  }
  if (!have_mode) return Bad(Key(path, "mode"), "missing (want \"and\" or \"or\")");
  std::string rp = Key(path, "rules");
  if (rules == nullptr || rules->is_null()) return Bad(rp, "missing");
  if (!rules->is_array()) return Bad(rp, strfmt::Sprintf("want a list, got %s", tree::KindName(*rules)));
  if (rules->empty()) return Bad(rp, "want at least one rule");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto r = ParseRule((*rules)[i], Index(rp, i), depth + 1);
    if (!r) return std::unexpected(r.error());
    l->rules.push_back(std::move(*r));
  }
  return Rule(std::move(l));
}

Result<Rule> ParseRule(const Tree& t, const std::string& path, int depth) {
  if (!t.is_object()) return Bad(path, strfmt::Sprintf("want an object, got %s", tree::KindName(t)));
  if (depth > kMaxDepth) return Bad(path, "logical rules nest too deep");
  std::string type = "default";
  if (auto it = t.find("type"); it != t.end() && !it->is_null()) {
    if (!it->is_string()) return Bad(Key(path, "type"), strfmt::Sprintf("want a string, got %s", tree::KindName(*it)));
    type = it->get<std::string>();
  }
  if (type == "logical") return ParseLogical(t, path, depth);
  if (type != "default" && !type.empty()) {
    return Bad(Key(path, "type"), strfmt::Sprintf("unknown rule type %q (want default or logical)", type));
  }
  return ParseDefault(t, path);
}

// --- writing the source form ---

Tree StringList(const std::vector<std::string>& v) { return Tree(v); }

Tree ToSourceRule(const Rule& rule) {
  Tree o = Tree::object();
  if (const LogicalRule* l = rule.AsLogical()) {
    o["type"] = "logical";
    o["mode"] = l->mode_and ? "and" : "or";
    Tree list = Tree::array();
    for (const auto& r : l->rules) list.push_back(ToSourceRule(r));
    o["rules"] = std::move(list);
    if (l->invert) o["invert"] = true;
    return o;
  }
  const DefaultRule& r = *rule.AsDefault();
  auto strings = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) o[key] = StringList(v);
  };
  auto numbers = [&](const char* key, const std::vector<std::uint16_t>& v) {
    if (!v.empty()) o[key] = Tree(v);
  };
  numbers("query_type", r.query_type);
  strings("network", r.network);
  strings("domain", r.domain);
  std::vector<std::string> suffixes = r.domain_suffix;
  suffixes.insert(suffixes.end(), r.domain_suffix_text.begin(), r.domain_suffix_text.end());
  strings("domain_suffix", suffixes);
  strings("domain_keyword", r.domain_keyword);
  strings("domain_regex", r.domain_regex);
  strings("source_ip_cidr", r.source_ip_cidr);
  strings("ip_cidr", r.ip_cidr);
  numbers("source_port", r.source_port);
  strings("source_port_range", r.source_port_range);
  numbers("port", r.port);
  strings("port_range", r.port_range);
  strings("process_name", r.process_name);
  strings("process_path", r.process_path);
  strings("process_path_regex", r.process_path_regex);
  strings("package_name", r.package_name);
  strings("wifi_ssid", r.wifi_ssid);
  strings("wifi_bssid", r.wifi_bssid);
  if (!r.network_type.empty()) {
    Tree list = Tree::array();
    for (auto t : r.network_type) list.push_back(t < 4 ? kNetworkTypes[t] : "other");
    o["network_type"] = std::move(list);
  }
  if (r.network_is_expensive) o["network_is_expensive"] = true;
  if (r.network_is_constrained) o["network_is_constrained"] = true;
  if (r.invert) o["invert"] = true;
  return o;
}

}  // namespace

Result<std::vector<Rule>> ParseRules(const Tree& rules, const std::string& path) {
  if (!rules.is_array()) return Bad(path, strfmt::Sprintf("want a list, got %s", tree::KindName(rules)));
  std::vector<Rule> out;
  out.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto r = ParseRule(rules[i], Index(path, i), 0);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Result<RuleSet> ParseSource(const Tree& doc) {
  if (!doc.is_object()) return Bad("", strfmt::Sprintf("rule set: want an object, got %s", tree::KindName(doc)));
  RuleSet set;
  const Tree* rules = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    if (k == "version") {
      const Tree& v = *it;
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return Bad("version", strfmt::Sprintf("want an integer, got %s", tree::KindName(v)));
      std::int64_t n = v.get<std::int64_t>();
      if (n == 0) continue;
      if (n < 0 || n > kMaxVersion) return Bad("", strfmt::Sprintf("unknown rule-set version %d", n));
      set.version = static_cast<int>(n);
    } else if (k == "rules") {
      rules = &*it;
    } else {
      return Bad(k, "unknown field");
    }
  }
  if (set.version == 0) return Bad("", "missing rule-set version");
  if (rules == nullptr || rules->is_null()) return Bad("rules", "missing");
  auto list = ParseRules(*rules, "rules");
  if (!list) return std::unexpected(list.error());
  set.rules = std::move(*list);
  return set;
}

Result<RuleSet> ParseSourceText(std::string_view json) {
  auto doc = tree::ReadJSON(json);
  if (!doc) return std::unexpected(doc.error());
  return ParseSource(*doc);
}

Tree ToSource(const RuleSet& set) {
  Tree o = Tree::object();
  o["version"] = set.version;
  Tree list = Tree::array();
  for (const auto& r : set.rules) list.push_back(ToSourceRule(r));
  o["rules"] = std::move(list);
  return o;
}

}  // namespace ostrel::proxycore::ruleset
