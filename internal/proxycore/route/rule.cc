/*
 * Turns one object of the rule list into a compiled condition, an action and a line of text for
 * display. DecodeRule has the ruleset code read the condition keys, calls DecodeAction on the same
 * object for the action keys, and compiles the condition last. DecodeAction picks the kind by name
 * and refuses the keys that kind does not take before it looks at the values. Action::Text goes
 * the other way, through the same two name tables the decoding uses, so strategies and sniffers
 * print as they are written in a document.
 */
#include "internal/proxycore/route/rule.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/ruleset/source.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::route {

namespace {

using adapter::InvalidAt;
using adapter::KeyPath;
using failure::Result;
using failure::Status;
using tree::Tree;

// The action keys of a route rule; the condition keys beside them are the
// condition decoder's.
struct ActionFields {
  // Kept when the object has no "action" key, so {"outbound": "proxy"} decodes as a route rule.
  std::string action = "route";
  std::string outbound;
  std::string override_address;
  // Optional, so an absent key differs from 0, and wide enough for -1 or 70000 to reach the range
  // check in DecodeAction.
  std::optional<std::int64_t> override_port;
  std::string method;
  adapter::TextList sniffer;
  std::string server;
  std::string strategy;
  bool disable_cache = false;
  bool disable_optimistic_cache = false;
  // Ties each key to its member. A new action key also needs a place in the allowed list of its
  // kind in DecodeAction.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("action", &ActionFields::action), tree::Omitempty("outbound", &ActionFields::outbound),
      tree::Omitempty("override_address", &ActionFields::override_address),
      tree::Omitempty("override_port", &ActionFields::override_port), tree::Omitempty("method", &ActionFields::method),
      tree::Omitempty("sniffer", &ActionFields::sniffer), tree::Omitempty("server", &ActionFields::server),
      tree::Omitempty("strategy", &ActionFields::strategy),
      tree::Omitempty("disable_cache", &ActionFields::disable_cache),
      tree::Omitempty("disable_optimistic_cache", &ActionFields::disable_optimistic_cache)};
};

// kAsIs has no entry: it is what an Action holds when no strategy is given, and Text then leaves
// the option out.
constexpr std::pair<std::string_view, adapter::DomainStrategy> kStrategies[] = {
    {"prefer_ipv4", adapter::DomainStrategy::kPreferIPv4},
    {"prefer_ipv6", adapter::DomainStrategy::kPreferIPv6},
    {"ipv4_only", adapter::DomainStrategy::kIPv4Only},
    {"ipv6_only", adapter::DomainStrategy::kIPv6Only}};

// The error text in DecodeAction spells these names out again, so the two lists change together.
constexpr std::pair<std::string_view, Action::Sniffer> kSniffers[] = {
    {"http", Action::Sniffer::kHTTP}, {"tls", Action::Sniffer::kTLS},
    {"quic", Action::Sniffer::kQUIC}, {"dns", Action::Sniffer::kDNS}};

// Compares exactly, so "TLS" is not found; nullopt lets the caller report the key path.
template <class T, std::size_t N>
std::optional<T> ByName(const std::pair<std::string_view, T> (&table)[N], std::string_view name) {
  for (const auto& [n, v] : table) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// Reverse of ByName. The view points at a string literal and stays valid after the call; a value
// without an entry gives "".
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
  // Marks the keys the condition decoder leaves to DecodeAction. CheckActionKeys gets the same
  // predicate, so both agree on which keys belong to the action.
  opt.action_key = ruleset::IsRouteActionKey;
  opt.top = true;
  // Looks each tag up while its own path is at hand, so the failure can name the entry, as in
  // route.rules[1].rule_set[0].
  opt.check_set = [&find](std::string_view tag, const std::string& p) -> Status {
    if (find(tag) == nullptr) return InvalidAt(p, strfmt::Sprintf("unknown rule set %q", tag));
    return {};
  };
  OSTREL_TRY_ASSIGN(auto cond, ruleset::DecodeCondition(t, path, opt));
  OSTREL_TRY_ASSIGN(auto action, DecodeAction(t, path));
  auto compiled = ruleset::Condition::Compile(cond, find);
  // Compile is not given the path, so it is added here.
  if (!compiled) return std::unexpected(compiled.error().Wrap(path));
  Rule r;
  r.condition = std::move(*compiled);
  r.action = std::move(action);
  // Reads r.action because `action` has already been moved from.
  r.text = ruleset::ConditionText(cond) + " => " + r.action.Text();
  return r;
}

Result<Action> DecodeAction(const Tree& t, const std::string& path) {
  ActionFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(t, f, {}, path));
  Action a;
  const std::string& name = f.action;
  // Stays empty for hijack-dns, which therefore takes no other action key.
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
    return InvalidAt(KeyPath(path, "action"),
                     strfmt::Sprintf("unknown action %q (want route, reject, sniff, hijack-dns or resolve)", name));
  }
  // Runs before the values are checked, so "outbound" beside "reject" is refused as a key. After
  // it the fields can be carried over without asking for the kind, since those of other kinds
  // still hold their defaults.
  OSTREL_RETURN_IF_ERROR(ruleset::CheckActionKeys(t, path, name, allowed, ruleset::IsRouteActionKey));
  a.outbound = std::move(f.outbound);
  a.override_address = std::move(f.override_address);
  if (f.override_port) {
    // Must come before the cast to 16 bits, which would turn 65536 into 0.
    if (*f.override_port < 0 || *f.override_port > 65535) {
      return InvalidAt(KeyPath(path, "override_port"),
                       strfmt::Sprintf("%d is out of range 0..65535", *f.override_port));
    }
    a.override_port = static_cast<std::uint16_t>(*f.override_port);
  }
  a.server = std::move(f.server);
  if (!f.strategy.empty()) {
    auto st = ByName(kStrategies, f.strategy);
    if (!st) {
      return InvalidAt(
          KeyPath(path, "strategy"),
          strfmt::Sprintf("unknown strategy %q (want prefer_ipv4, prefer_ipv6, ipv4_only or ipv6_only)", f.strategy));
    }
    a.strategy = *st;
  }
  if (!f.method.empty()) {
    if (f.method != "default" && f.method != "drop") {
      return InvalidAt(KeyPath(path, "method"), strfmt::Sprintf("unknown method %q (want default or drop)", f.method));
    }
    a.reject_method = f.method == "drop" ? Action::RejectMethod::kDrop : Action::RejectMethod::kDefault;
  }
  // A single string and a list both end up in f.sniffer, so the tree is asked which it was:
  // ["tls", "ssh"] fails at sniffer[1], a plain "ssh" at sniffer.
  const bool listed = t.contains("sniffer") && t["sniffer"].is_array();
  for (std::size_t i = 0; i < f.sniffer.items.size(); ++i) {
    const std::string& item = f.sniffer.items[i];
    auto sniffer = ByName(kSniffers, item);
    if (!sniffer) {
      return InvalidAt(listed ? KeyPath(KeyPath(path, "sniffer"), i) : KeyPath(path, "sniffer"),
                       strfmt::Sprintf("unknown sniffer %q (want http, tls, quic or dns)", item));
    }
    a.sniffers.push_back(*sniffer);
  }
  a.disable_cache = f.disable_cache;
  a.disable_optimistic_cache = f.disable_optimistic_cache;
  // Catches an empty tag as well as a missing one.
  if (a.kind == Action::Kind::kRoute && a.outbound.empty()) {
    return InvalidAt(KeyPath(path, "outbound"), "missing (action \"route\" needs an outbound)");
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
  // Each Kind returns inside the switch; this only gives the function a result on the path after
  // it.
  return "route(" + outbound + ")";
}

}  // namespace ostrel::proxycore::route
