#include "internal/proxycore/dns/rule.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "internal/proxycore/route/matcher.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using failure::Result;
using failure::Status;
using tree::Tree;

constexpr int kMaxDepth = 32;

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

// A bare value or a list of values, each with its path.
template <class F>
Status Each(const Tree& v, const std::string& path, F f) {
  if (!v.is_array()) return f(v, path);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (auto s = f(v[i], Index(path, i)); !s) return s;
  }
  return {};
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

bool IsPrivateIP(const netaddr::Addr& a) { return a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast(); }

class DefaultCondition final : public RuleCondition {
 public:
  bool Match(const QueryContext& q) const override { return Conditions(q) != invert_; }

  Status Decode(const Tree& t, const std::string& path, bool top, const ruleset::Manager* sets) {
    for (auto it = t.begin(); it != t.end(); ++it) {
      const std::string& k = it.key();
      const Tree& v = it.value();
      std::string kp = Key(path, k);
      if (IsActionKey(k)) {
        if (top) continue;
        return Bad(kp, "action keys are not allowed in nested rules");
      }
      if (v.is_null()) continue;
      Status s;
      if (k == "type") {
        if (!v.is_string() || v.get<std::string>() != "default") {
          return Bad(kp, strfmt::Sprintf("want \"default\" or \"logical\", got %s", tree::WriteJSON(v)));
        }
      } else if (k == "domain" || k == "domain_suffix" || k == "domain_keyword" || k == "domain_regex") {
        s = Each(v, kp, [&](const Tree& e, const std::string& p) -> Status {
          std::string text;
          if (auto st = Text(e, p, text); !st) return st;
          if (k == "domain") {
            domains_.AddExact(text);
          } else if (k == "domain_suffix") {
            domains_.AddSuffix(text);
          } else if (k == "domain_keyword") {
            domains_.AddKeyword(text);
          } else if (auto st = domains_.AddRegex(text); !st) {
            return Bad(p, strfmt::Sprintf("bad regex %q: %s", text, st.error().message));
          }
          has_names_ = true;
          return {};
        });
      } else if (k == "rule_set") {
        s = Each(v, kp, [&](const Tree& e, const std::string& p) -> Status {
          std::string tag;
          if (auto st = Text(e, p, tag); !st) return st;
          const ruleset::Matcher* m = sets != nullptr ? sets->FindSet(tag) : nullptr;
          if (m == nullptr) return Bad(p, strfmt::Sprintf("unknown rule set %q", tag));
          sets_.push_back(m);
          return {};
        });
      } else if (k == "query_type") {
        s = Each(v, kp, [&](const Tree& e, const std::string& p) -> Status {
          if (e.is_string()) {
            auto type = TypeByName(e.get<std::string>());
            if (!type) return Bad(p, strfmt::Sprintf("unknown query type %q", e.get<std::string>()));
            qtypes_.push_back(*type);
            return {};
          }
          if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 65535) {
            qtypes_.push_back(static_cast<std::uint16_t>(e.get<std::int64_t>()));
            return {};
          }
          return Bad(p, strfmt::Sprintf("want a record type name or number, got %s", tree::WriteJSON(e)));
        });
      } else if (k == "ip_cidr") {
        s = Each(v, kp, [&](const Tree& e, const std::string& p) -> Status {
          std::string text;
          if (auto st = Text(e, p, text); !st) return st;
          if (text.find('/') == std::string::npos) {
            auto a = netaddr::Addr::Parse(text);
            if (!a) return Bad(p, a.error().message);
            ip_.Add(netaddr::Prefix(*a, a->BitLen()));
          } else {
            auto pr = netaddr::Prefix::Parse(text);
            if (!pr) return Bad(p, pr.error().message);
            ip_.Add(pr->Masked());
          }
          has_ip_ = true;
          return {};
        });
      } else if (k == "ip_is_private") {
        s = Boolean(v, kp, ip_is_private_);
      } else if (k == "match_response") {
        s = Boolean(v, kp, match_response_);
      } else if (k == "invert") {
        s = Boolean(v, kp, invert_);
      } else {
        return Bad(kp, "unknown key in a DNS rule");
      }
      if (!s) return s;
    }
    if ((has_ip_ || ip_is_private_) && !match_response_) {
      return Bad(path, "ip_cidr and ip_is_private need \"match_response\": true (a query has no address yet)");
    }
    domains_.Finish();
    ip_.Finish();
    return {};
  }

 private:
  bool Conditions(const QueryContext& q) const {
    if (match_response_ && q.response == nullptr) return false;
    if (!qtypes_.empty() && std::find(qtypes_.begin(), qtypes_.end(), q.qtype) == qtypes_.end()) return false;
    bool has_dest = has_names_ || has_ip_ || ip_is_private_ || !sets_.empty();
    if (!has_dest) return true;
    if (has_names_ && !q.host.empty() && domains_.Match(q.host)) return true;
    const route::Metadata& md = match_response_ ? *q.response : q.md;
    if (match_response_ && (has_ip_ || ip_is_private_)) {
      for (const auto& a : md.resolved) {
        if ((ip_is_private_ && IsPrivateIP(a)) || (has_ip_ && ip_.Contains(a))) return true;
      }
    }
    for (const auto* s : sets_) {
      if (s->MatchQuery(md, q.qtype)) return true;
    }
    return false;
  }

  std::vector<std::uint16_t> qtypes_;
  route::DomainMatcher domains_;
  bool has_names_ = false;
  route::PrefixSet ip_;
  bool has_ip_ = false;
  bool ip_is_private_ = false;
  std::vector<const ruleset::Matcher*> sets_;
  bool match_response_ = false;
  bool invert_ = false;
};

class LogicalCondition final : public RuleCondition {
 public:
  bool Match(const QueryContext& q) const override {
    return route::MatchLogical(rules_, and_, invert_, [&q](const auto& r) { return r.Match(q); });
  }

  bool and_ = true;
  bool invert_ = false;
  std::vector<std::unique_ptr<RuleCondition>> rules_;
};

Result<std::unique_ptr<RuleCondition>> DecodeCondition(const Tree& t, const std::string& path, bool top,
                                                       const ruleset::Manager* sets, int depth);

Result<std::unique_ptr<RuleCondition>> DecodeLogical(const Tree& t, const std::string& path, bool top,
                                                     const ruleset::Manager* sets, int depth) {
  auto l = std::make_unique<LogicalCondition>();
  bool have_mode = false;
  const Tree* rules = nullptr;
  for (auto it = t.begin(); it != t.end(); ++it) {
    const std::string& k = it.key();
    std::string kp = Key(path, k);
    if (k == "type") continue;
    if (IsActionKey(k)) {
      if (top) continue;
      return Bad(kp, "action keys are not allowed in nested rules");
    }
    if (k == "mode") {
      if (!it->is_string() || (it->get<std::string>() != "and" && it->get<std::string>() != "or")) {
        return Bad(kp, strfmt::Sprintf("want \"and\" or \"or\", got %s", tree::WriteJSON(*it)));
      }
      l->and_ = it->get<std::string>() == "and";
      have_mode = true;
    } else if (k == "invert") {
      if (auto s = Boolean(*it, kp, l->invert_); !s) return std::unexpected(s.error());
    } else if (k == "rules") {
      rules = &*it;
    } else {
      return Bad(kp, "unknown key in a logical rule");
    }
  }
  if (!have_mode) return Bad(Key(path, "mode"), "missing (want \"and\" or \"or\")");
  std::string rp = Key(path, "rules");
  if (rules == nullptr || rules->is_null()) return Bad(rp, "missing");
  if (!rules->is_array()) return Bad(rp, strfmt::Sprintf("want a list, got %s", tree::KindName(*rules)));
  if (rules->empty()) return Bad(rp, "want at least one rule");
  for (std::size_t i = 0; i < rules->size(); ++i) {
    auto r = DecodeCondition((*rules)[i], Index(rp, i), false, sets, depth + 1);
    if (!r) return r;
    l->rules_.push_back(std::move(*r));
  }
  return std::unique_ptr<RuleCondition>(std::move(l));
}

Result<std::unique_ptr<RuleCondition>> DecodeCondition(const Tree& t, const std::string& path, bool top,
                                                       const ruleset::Manager* sets, int depth) {
  if (!t.is_object()) return Bad(path, strfmt::Sprintf("want an object, got %s", tree::KindName(t)));
  if (depth > kMaxDepth) return Bad(path, "logical rules nest too deep");
  if (auto it = t.find("type"); it != t.end() && it->is_string() && it->get<std::string>() == "logical") {
    return DecodeLogical(t, path, top, sets, depth);
  }
  auto d = std::make_unique<DefaultCondition>();
  if (auto s = d->Decode(t, path, top, sets); !s) return std::unexpected(s.error());
  return std::unique_ptr<RuleCondition>(std::move(d));
}

Result<std::vector<Record>> Records(const Tree& v, const std::string& path) {
  std::vector<Record> out;
  auto s = Each(v, path, [&](const Tree& e, const std::string& p) -> Status {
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
  for (std::size_t i = 0; i < rules.size(); ++i) {
    std::string rp = Index(path, i);
    auto cond = DecodeCondition(rules[i], rp, true, sets, 0);
    if (!cond) return std::unexpected(cond.error());
    auto action = DecodeAction(rules[i], rp, has_server);
    if (!action) return std::unexpected(action.error());
    out.push_back(Rule{std::move(*cond), std::move(*action)});
  }
  return out;
}

}  // namespace ostrel::proxycore::dns
