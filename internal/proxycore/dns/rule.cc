#include "internal/proxycore/dns/rule.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using failure::Result;
using failure::Status;
using tree::Tree;

std::unexpected<failure::Error> Bad(const std::string& path, std::string_view msg) {
  return failure::Fail(path + ": " + std::string(msg), "invalid");
}

std::string Key(const std::string& path, std::string_view key) { return path + "." + std::string(key); }
std::string Index(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i); }

constexpr std::array<std::string_view, 10> kActionKeys = {
    "action", "server", "rewrite_ttl", "disable_cache", "disable_optimistic_cache",
    "strategy", "rcode", "answer", "authority", "additional"};

bool IsActionKey(std::string_view k) {
  return std::find(kActionKeys.begin(), kActionKeys.end(), k) != kActionKeys.end();
}

Status Text(const Tree& v, const std::string& path, std::string& out) {
  if (!v.is_string()) return Bad(path, strfmt::Sprintf("want a string, got %s", tree::KindName(v)));
  out = v.get<std::string>();
  return {};
}

Status Boolean(const Tree& v, const std::string& path, bool& out) {
  if (!v.is_boolean()) return Bad(path, strfmt::Sprintf("want a bool, got %s", tree::KindName(v)));
  out = v.get<bool>();
  return {};
}

Result<std::vector<Record>> Records(const Tree& v, const std::string& path) {
  std::vector<Record> out;
  auto s = ruleset::ForEachValue(v, path, [&](const Tree& e, const std::string& p) -> Status {
    std::string text;
    if (auto st = Text(e, p, text); !st) return st;
    auto r = ParseRecord(text);
    if (!r) return Bad(p, r.error().message);
    out.push_back(std::move(*r));
    return {};
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<RuleAction> DecodeAction(const Tree& t, const std::string& path,
                                const std::function<bool(std::string_view)>& has_server) {
  RuleAction a;
  std::string name = "route";
  if (auto it = t.find("action"); it != t.end() && !it->is_null()) {
    if (auto s = Text(*it, Key(path, "action"), name); !s) return std::unexpected(s.error());
  }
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
    return Bad(Key(path, "action"),
               strfmt::Sprintf("unknown action %q (want route, evaluate, respond or predefined)", name));
  }
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    if (k == "action" || !IsActionKey(k) || it->is_null()) continue;
    std::string kp = Key(path, k);
    if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) {
      return Bad(kp, strfmt::Sprintf("not allowed with action %q", name));
    }
    const Tree& v = *it;
    Status s;
    if (k == "server") {
      s = Text(v, kp, a.server);
    } else if (k == "rewrite_ttl") {
      if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 0x7fffffff) {
        return Bad(kp, strfmt::Sprintf("want a TTL in seconds, got %s", tree::WriteJSON(v)));
      }
      a.rewrite_ttl = static_cast<std::uint32_t>(v.get<std::int64_t>());
    } else if (k == "disable_cache") {
      s = Boolean(v, kp, a.disable_cache);
    } else if (k == "disable_optimistic_cache") {
      s = Boolean(v, kp, a.disable_optimistic_cache);
    } else if (k == "strategy") {
      std::string text;
      if (auto st = Text(v, kp, text); !st) return std::unexpected(st.error());
      auto st = adapter::ParseDomainStrategy(text);
      if (!st) return Bad(kp, st.error().message);
      a.strategy = *st;
    } else if (k == "rcode") {
      std::string text;
      if (auto st = Text(v, kp, text); !st) return std::unexpected(st.error());
      auto code = RcodeByName(text);
      if (!code) return Bad(kp, strfmt::Sprintf("unknown rcode %q", text));
      a.rcode = *code;
    } else {
      auto records = Records(v, kp);
      if (!records) return std::unexpected(records.error());
      (k == "answer" ? a.answer : (k == "authority" ? a.authority : a.additional)) = std::move(*records);
    }
    if (!s) return std::unexpected(s.error());
  }
  if (a.kind == RuleAction::Kind::kRoute || a.kind == RuleAction::Kind::kEvaluate) {
    if (a.server.empty()) return Bad(Key(path, "server"), strfmt::Sprintf("missing (action %q needs a server)", name));
    if (!has_server(a.server)) return Bad(Key(path, "server"), strfmt::Sprintf("unknown DNS server %q", a.server));
  }
  return a;
}

}  // namespace

Result<std::vector<Rule>> DecodeRules(const Tree& rules, const std::string& path, const ruleset::Manager* sets,
                                      const std::function<bool(std::string_view)>& has_server) {
  std::vector<Rule> out;
  if (rules.is_null()) return out;
  if (!rules.is_array()) return Bad(path, strfmt::Sprintf("want a list, got %s", tree::KindName(rules)));
  auto find = [sets](std::string_view tag) -> const route::RuleSetMatcher* {
    return sets != nullptr ? sets->FindSet(tag) : nullptr;
  };
  ruleset::ConditionOptions opt;
  opt.grammar = ruleset::Grammar::kDNS;
  opt.action_key = IsActionKey;
  opt.top = true;
  opt.check_set = [&find](std::string_view tag, const std::string& p) -> Status {
    if (find(tag) == nullptr) return Bad(p, strfmt::Sprintf("unknown rule set %q", tag));
    return {};
  };
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string rp = Index(path, i);
    auto cond = ruleset::DecodeCondition(rules[i], rp, opt);
    if (!cond) return std::unexpected(cond.error());
    auto action = DecodeAction(rules[i], rp, has_server);
    if (!action) return std::unexpected(action.error());
    auto compiled = ruleset::Condition::Compile(*cond, find);
    if (!compiled) return std::unexpected(compiled.error().Wrap(rp));
    out.push_back(Rule{std::move(*compiled), std::move(*action)});
  }
  return out;
}

}  // namespace ostrel::proxycore::dns
