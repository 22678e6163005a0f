#include "internal/proxycore/route/rule.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/proxycore/ruleset/source.h"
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

Result<bool> Bool(const Tree& v, const std::string& path) {
  if (!v.is_boolean()) return Bad(path, strfmt::Sprintf("want a bool, got %s", tree::KindName(v)));
  return v.get<bool>();
}

Result<std::string> String(const Tree& v, const std::string& path) {
  if (!v.is_string()) return Bad(path, strfmt::Sprintf("want a string, got %s", tree::KindName(v)));
  return v.get<std::string>();
}

constexpr std::pair<std::string_view, adapter::DomainStrategy> kStrategies[] = {
    {"prefer_ipv4", adapter::DomainStrategy::kPreferIPv4},
    {"prefer_ipv6", adapter::DomainStrategy::kPreferIPv6},
    {"ipv4_only", adapter::DomainStrategy::kIPv4Only},
    {"ipv6_only", adapter::DomainStrategy::kIPv6Only}};

constexpr std::pair<std::string_view, Action::Sniffer> kSniffers[] = {
    {"http", Action::Sniffer::kHTTP}, {"tls", Action::Sniffer::kTLS},
    {"quic", Action::Sniffer::kQUIC}, {"dns", Action::Sniffer::kDNS}};

template <class T, std::size_t N>
std::optional<T> ByName(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

template <class T, std::size_t N>
std::string_view NameOf(const std::pair<std::string_view, T> (&table)[N], T value) {
  for (const auto& [n, v] : table) {
    if (v == value) return n;
  }
  return "";
}

}  // namespace

Result<Rule> DecodeRule(const Tree& t, const std::string& path, const FindSet& find) {
  ruleset::ConditionOptions opt;
  opt.grammar = ruleset::Grammar::kRoute;
  opt.action_key = ruleset::IsRouteActionKey;
  opt.top = true;
  opt.check_set = [&find](std::string_view tag, const std::string& p) -> Status {
    if (find(tag) == nullptr) return Bad(p, strfmt::Sprintf("unknown rule set %q", tag));
    return {};
  };
  auto cond = ruleset::DecodeCondition(t, path, opt);
  if (!cond) return std::unexpected(cond.error());
  auto action = DecodeAction(t, path);
  if (!action) return std::unexpected(action.error());
  auto compiled = ruleset::Condition::Compile(*cond, find);
  if (!compiled) return std::unexpected(compiled.error().Wrap(path));
  Rule r;
  r.condition = std::move(*compiled);
  r.action = std::move(*action);
  r.text = ruleset::ConditionText(*cond) + " => " + r.action.Text();
  return r;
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
    if (k == "action" || !ruleset::IsRouteActionKey(k)) continue;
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
        auto st = ByName(kStrategies, *s);
        if (!st) {
          return Bad(kp, strfmt::Sprintf(
                             "unknown strategy %q (want prefer_ipv4, prefer_ipv6, ipv4_only or ipv6_only)", *s));
        }
        a.strategy = *st;
      } else {
        if (*s != "default" && *s != "drop") {
          return Bad(kp, strfmt::Sprintf("unknown method %q (want default or drop)", *s));
        }
        a.reject_method = *s == "drop" ? Action::RejectMethod::kDrop : Action::RejectMethod::kDefault;
      }
    } else if (k == "override_port") {
      auto n = Integer(v, kp, 0, 65535);
      if (!n) return std::unexpected(n.error());
      a.override_port = static_cast<std::uint16_t>(*n);
    } else if (k == "sniffer") {
      auto list = Strings(v, kp);
      if (!list) return std::unexpected(list.error());
      for (const auto& item : *list) {
        auto sniffer = ByName(kSniffers, item.value);
        if (!sniffer) {
          return Bad(item.path, strfmt::Sprintf("unknown sniffer %q (want http, tls, quic or dns)", item.value));
        }
        a.sniffers.push_back(*sniffer);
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
      return reject_method == RejectMethod::kDrop ? "reject(drop)" : "reject(default)";
    case Kind::kSniff: {
      if (sniffers.empty()) return "sniff";
      std::vector<std::string_view> names;
      for (Sniffer s : sniffers) names.push_back(NameOf(kSniffers, s));
      return fmt::format("sniff({})", fmt::join(names, ","));
    }
    case Kind::kHijackDNS:
      return "hijack-dns";
    case Kind::kResolve: {
      std::vector<std::string> opts;
      if (!server.empty()) opts.push_back("server=" + server);
      if (strategy != adapter::DomainStrategy::kAsIs) {
        opts.push_back("strategy=" + std::string(NameOf(kStrategies, strategy)));
      }
      if (disable_cache) opts.push_back("disable_cache");
      if (disable_optimistic_cache) opts.push_back("disable_optimistic_cache");
      return opts.empty() ? "resolve" : fmt::format("resolve({})", fmt::join(opts, ", "));
    }
  }
  return "route(" + outbound + ")";
}

}  // namespace ostrel::proxycore::route
