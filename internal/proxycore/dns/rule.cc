/*
 * Turns the "rules" list of the DNS section into compiled rules, each a condition paired with an
 * action. DecodeRules walks the list in order and reads each entry twice: the rule set code takes
 * the condition keys, DecodeAction takes the action keys, and IsActionKey is the shared test that
 * separates the two. Tags of rule sets and servers are checked here, so an unknown one fails while
 * decoding and not at query time. The first failure ends the work and carries the key path of the
 * offending value.
 */
#include "internal/proxycore/dns/rule.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using adapter::InvalidAt;
using adapter::KeyPath;
using failure::Result;
using failure::Status;
using tree::Tree;

// Must list the same keys as ActionFields::kFields, since the condition decoder and
// CheckActionKeys both rely on it to recognise an action key.
constexpr std::array<std::string_view, 10> kActionKeys = {
    "action", "server", "rewrite_ttl", "disable_cache", "disable_optimistic_cache",
    "strategy", "rcode", "answer", "authority", "additional"};

bool IsActionKey(std::string_view k) {
  return std::find(kActionKeys.begin(), kActionKeys.end(), k) != kActionKeys.end();
}

// `listed`: the document gave a list, whose items the failures index.
Result<std::vector<Record>> Records(const adapter::TextList& texts, const std::string& path, bool listed) {
  std::vector<Record> out;
  for (std::size_t i = 0; i < texts.items.size(); ++i) {
    auto r = ParseRecord(texts.items[i]);
    // For a bad first item in a list the path ends in "answer[0]"; for a single string it is just
    // "answer", as there is no index to show.
    if (!r) return InvalidAt(listed ? KeyPath(path, i) : path, r.error().message);
    out.push_back(std::move(*r));
  }
  return out;
}

// The action keys of a DNS rule; the condition keys beside them are the
// condition decoder's.
struct ActionFields {
  // A rule without "action" is a route rule, and therefore needs a server.
  std::string action = "route";
  std::string server;
  // Signed and wider than the final type so that -1 or an oversized number arrives intact and can
  // be quoted in the failure. Being optional, it keeps an absent key apart from a TTL of 0.
  std::optional<std::int64_t> rewrite_ttl;
  bool disable_cache = false;
  bool disable_optimistic_cache = false;
  std::string strategy;
  std::string rcode;
  adapter::TextList answer;
  adapter::TextList authority;
  adapter::TextList additional;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("action", &ActionFields::action), tree::Omitempty("server", &ActionFields::server),
      tree::Omitempty("rewrite_ttl", &ActionFields::rewrite_ttl),
      tree::Omitempty("disable_cache", &ActionFields::disable_cache),
      tree::Omitempty("disable_optimistic_cache", &ActionFields::disable_optimistic_cache),
      tree::Omitempty("strategy", &ActionFields::strategy), tree::Omitempty("rcode", &ActionFields::rcode),
      tree::Omitempty("answer", &ActionFields::answer), tree::Omitempty("authority", &ActionFields::authority),
      tree::Omitempty("additional", &ActionFields::additional)};
};

// Picks the kind first, as it decides which other keys are allowed, then converts the values and
// last checks the server.
Result<RuleAction> DecodeAction(const Tree& t, const std::string& path,
                                const std::function<bool(std::string_view)>& has_server) {
  ActionFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(t, f, {}, path));
  RuleAction a;
  const std::string& name = f.action;
  // Stays empty for "respond", which takes no further action keys.
  std::vector<std::string_view> allowed;
  if (name == "route" || name == "evaluate") {
    a.kind = name == "route" ? RuleAction::Kind::kRoute : RuleAction::Kind::kEvaluate;
    allowed = {"server", "rewrite_ttl", "disable_cache", "disable_optimistic_cache", "strategy"};
  } else if (name == "respond") {
    a.kind = RuleAction::Kind::kRespond;
  } else if (name == "predefined") {
    a.kind = RuleAction::Kind::kPredefined;
    allowed = {"rcode", "answer", "authority", "additional"};
  } else {
    return InvalidAt(KeyPath(path, "action"),
                     strfmt::Sprintf("unknown action %q (want route, evaluate, respond or predefined)", name));
  }
  // Comes before the values are looked at, so "server" beside "predefined" is reported as not
  // allowed whether or not the tag exists.
  OSTREL_RETURN_IF_ERROR(ruleset::CheckActionKeys(t, path, name, allowed, IsActionKey));
  a.server = std::move(f.server);
  if (f.rewrite_ttl) {
    // The upper bound is the largest TTL DNS permits, 2^31 - 1. Both 0 and the bound pass, and the
    // cast below cannot lose bits.
    if (*f.rewrite_ttl < 0 || *f.rewrite_ttl > 0x7fffffff) {
      return InvalidAt(KeyPath(path, "rewrite_ttl"), strfmt::Sprintf("want a TTL in seconds, got %d", *f.rewrite_ttl));
    }
    a.rewrite_ttl = static_cast<std::uint32_t>(*f.rewrite_ttl);
  }
  a.disable_cache = f.disable_cache;
  a.disable_optimistic_cache = f.disable_optimistic_cache;
  // An empty string counts as not given and leaves the action's strategy unset; "rcode" is treated
  // the same way.
  if (!f.strategy.empty()) {
    auto st = adapter::ParseDomainStrategy(f.strategy);
    if (!st) return InvalidAt(KeyPath(path, "strategy"), st.error().message);
    a.strategy = *st;
  }
  if (!f.rcode.empty()) {
    auto code = RcodeByName(f.rcode);
    if (!code) return InvalidAt(KeyPath(path, "rcode"), strfmt::Sprintf("unknown rcode %q", f.rcode));
    a.rcode = *code;
  }
  for (auto [key, texts, dst] :
       {std::tuple{"answer", &f.answer, &a.answer}, std::tuple{"authority", &f.authority, &a.authority},
        std::tuple{"additional", &f.additional, &a.additional}}) {
    // The contains test must come first, so that a missing key is not indexed.
    OSTREL_TRY_ASSIGN(auto records, Records(*texts, KeyPath(path, key), t.contains(key) && t[key].is_array()));
    *dst = std::move(records);
  }
  if (a.kind == RuleAction::Kind::kRoute || a.kind == RuleAction::Kind::kEvaluate) {
    if (a.server.empty()) {
      return InvalidAt(KeyPath(path, "server"), strfmt::Sprintf("missing (action %q needs a server)", name));
    }
    // Asks the caller, which knows the server tags; this code holds no list of its own.
    if (!has_server(a.server)) {
      return InvalidAt(KeyPath(path, "server"), strfmt::Sprintf("unknown DNS server %q", a.server));
    }
  }
  return a;
}

}  // namespace

// A null `rules` gives an empty list, while any other value that is not a list is a failure. The
// output keeps the document's order, which matters because "evaluate" supplies the answer that
// later rules test.
Result<std::vector<Rule>> DecodeRules(const Tree& rules, const std::string& path, const ruleset::Manager* sets,
                                      const std::function<bool(std::string_view)>& has_server) {
  std::vector<Rule> out;
  if (rules.is_null()) return out;
  if (!rules.is_array()) return InvalidAt(path, strfmt::Sprintf("want a list, got %s", tree::KindName(rules)));
  // Without a manager every tag is unknown, so a rule naming a rule set is refused.
  auto find = [sets](std::string_view tag) -> const route::RuleSetMatcher* {
    return sets != nullptr ? sets->FindSet(tag) : nullptr;
  };
  ruleset::ConditionOptions opt;
  opt.grammar = ruleset::Grammar::kDNS;
  opt.action_key = IsActionKey;
  opt.top = true;
  // Holds `find` by reference, so `opt` must not be used after this function returns.
  opt.check_set = [&find](std::string_view tag, const std::string& p) -> Status {
    if (find(tag) == nullptr) return InvalidAt(p, strfmt::Sprintf("unknown rule set %q", tag));
    return {};
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string rp = KeyPath(path, i);
    // The condition is decoded first, so a misspelt condition key is reported ahead of a missing
    // server in the same rule.
    OSTREL_TRY_ASSIGN(auto cond, ruleset::DecodeCondition(rules[i], rp, opt));
    OSTREL_TRY_ASSIGN(auto action, DecodeAction(rules[i], rp, has_server));
    auto compiled = ruleset::Condition::Compile(cond, find);
    // Compile is not given the path, so the rule's position is added to its error here.
    if (!compiled) return std::unexpected(compiled.error().Wrap(rp));
    out.push_back(Rule{std::move(*compiled), std::move(action)});
  }
  return out;
}

}  // namespace ostrel::proxycore::dns
