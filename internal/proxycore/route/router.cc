#include "internal/proxycore/route/router.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "internal/proxycore/route/rule.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::route {

namespace {

std::unexpected<failure::Error> Bad(const std::string& path, std::string_view msg) {
  return failure::Fail(path + ": " + std::string(msg), "invalid");
}

struct CompiledRule {
  std::unique_ptr<RuleNode> node;
  Action action;
  std::string text;
};

}  // namespace

failure::Result<std::unique_ptr<RuleSetMatcher>> CompileRuleSet(const tree::Tree& rules,
                                                                 const std::string& path) {
  auto set = InlineRuleSet::Decode(rules, path);
  if (!set) return std::unexpected(set.error());
  return std::unique_ptr<RuleSetMatcher>(std::move(*set));
}

struct Router::Impl {
  std::map<std::string, std::unique_ptr<InlineRuleSet>, std::less<>> own_sets;
  std::vector<CompiledRule> rules;
  std::string final_outbound;
  bool needs_process = false;
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

failure::Result<std::unique_ptr<Router>> Router::Build(const tree::Tree& route, const RuleSetProvider* sets) {
  std::unique_ptr<Router> router(new Router());
  Impl& impl = *router->impl_;
  if (route.is_null()) return router;
  if (!route.is_object()) {
    return Bad("route", strfmt::Sprintf("want an object, got %s", tree::KindName(route)));
  }

  // Rule sets first: rules refer to them by tag.
  std::set<std::string, std::less<>> declared;
  if (auto it = route.find("rule_set"); it != route.end() && !it->is_null()) {
    if (!it->is_array()) {
      return Bad("route.rule_set", strfmt::Sprintf("want a list, got %s", tree::KindName(*it)));
    }
    for (std::size_t i = 0; i < it->size(); ++i) {
      const tree::Tree& rs = (*it)[i];
      std::string path = fmt::format("route.rule_set[{}]", i);
      if (!rs.is_object()) return Bad(path, strfmt::Sprintf("want an object, got %s", tree::KindName(rs)));
      auto tag_it = rs.find("tag");
      if (tag_it == rs.end() || !tag_it->is_string() || tag_it->get<std::string>().empty()) {
        return Bad(path + ".tag", "missing (want the rule set's tag)");
      }
      std::string tag = tag_it->get<std::string>();
      if (!declared.insert(tag).second) return Bad(path + ".tag", strfmt::Sprintf("duplicate tag %q", tag));
      std::string type = "inline";
      if (auto t = rs.find("type"); t != rs.end()) {
        if (!t->is_string()) {
          return Bad(path + ".type", strfmt::Sprintf("want a string, got %s", tree::KindName(*t)));
        }
        type = t->get<std::string>();
      }
      if (type == "local" || type == "remote") continue;  // the runtime loads these
      if (type != "inline") {
        return Bad(path + ".type", strfmt::Sprintf("unknown rule set type %q (want inline, local or remote)", type));
      }
      for (auto k = rs.begin(); k != rs.end(); ++k) {
        if (k.key() != "type" && k.key() != "tag" && k.key() != "rules") {
          return Bad(path + "." + k.key(), "unknown key in an inline rule set");
        }
      }
      auto rules = rs.find("rules");
      if (rules == rs.end()) return Bad(path + ".rules", "missing");
      auto set = InlineRuleSet::Decode(*rules, path + ".rules");
      if (!set) return std::unexpected(set.error());
      impl.own_sets.emplace(tag, std::move(*set));
    }
  }

  DecodeOptions opt;
  opt.actions = true;
  opt.sets = [&impl, sets](std::string_view tag, const std::string& path) -> failure::Result<RuleSetRef> {
    if (auto it = impl.own_sets.find(tag); it != impl.own_sets.end()) return RuleSetRef{it->second.get(), nullptr};
    if (sets != nullptr) {
      if (const RuleSetMatcher* m = sets->Find(tag)) return RuleSetRef{nullptr, m};
    }
    return Bad(path, strfmt::Sprintf("unknown rule set %q", tag));
  };

  if (auto it = route.find("rules"); it != route.end() && !it->is_null()) {
    if (!it->is_array()) return Bad("route.rules", strfmt::Sprintf("want a list, got %s", tree::KindName(*it)));
    for (std::size_t i = 0; i < it->size(); ++i) {
      CompiledRule r;
      auto node = DecodeRule((*it)[i], fmt::format("route.rules[{}]", i), opt, &r.action);
      if (!node) return std::unexpected(node.error());
      r.node = std::move(*node);
      r.text = r.node->Text() + " => " + r.action.Text();
      impl.needs_process = impl.needs_process || r.node->ReadsProcess();
      impl.rules.push_back(std::move(r));
    }
  }

  if (auto it = route.find("final"); it != route.end() && !it->is_null()) {
    if (!it->is_string()) return Bad("route.final", strfmt::Sprintf("want a string, got %s", tree::KindName(*it)));
    impl.final_outbound = it->get<std::string>();
  }
  return router;
}

Router::Match Router::MatchFrom(const Metadata& md, std::size_t start) const {
  MatchContext c(md);
  const auto& rules = impl_->rules;
  for (std::size_t i = start; i < rules.size(); ++i) {
    if (rules[i].node->Match(c)) return Match{static_cast<int>(i), &rules[i].action};
  }
  return Match{};
}

const std::string& Router::Final() const { return impl_->final_outbound; }

bool Router::NeedsProcess() const { return impl_->needs_process; }

std::vector<std::string> Router::RuleTexts() const {
  std::vector<std::string> out;
  out.reserve(impl_->rules.size());
  for (const auto& r : impl_->rules) out.push_back(r.text);
  return out;
}

std::size_t Router::size() const { return impl_->rules.size(); }

}  // namespace ostrel::proxycore::route
