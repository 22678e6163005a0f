/*
 * Builds the ordered rule list from the "route" object and finds the first rule that matches a
 * connection. Both Build overloads end in BuildWith and differ only in where a rule set tag is
 * looked up. The compiled conditions keep using the set objects found then, so those have to live
 * as long as the list. After building, the list is only read.
 */
#include "internal/proxycore/route/rules.h"

#include <functional>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/route/matcher.h"
#include "internal/proxycore/route/rule.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/proxycore/ruleset/matcher.h"
#include "internal/proxycore/ruleset/source.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::route {

using adapter::Metadata;

namespace {

using adapter::InvalidAt;
}  // namespace

// Parses and compiles in two steps. Parse errors get `path` from ParseRules, compile errors get it
// from Wrap.
failure::Result<std::unique_ptr<RuleSetMatcher>> CompileRuleSet(const tree::Tree& rules,
                                                                 const std::string& path) {
  OSTREL_TRY_ASSIGN(auto list, ruleset::ParseRules(rules, path));
  ruleset::RuleSet set;
  // A bare list carries no version, so the set needs one before it is compiled.
  set.version = ruleset::kMaxVersion;
  set.rules = std::move(list);
  auto compiled = ruleset::CompiledSet::Compile(set);
  if (!compiled) return std::unexpected(compiled.error().Wrap(path));
  auto m = std::make_unique<ruleset::Matcher>("");
  m->Replace(std::move(*compiled));
  return std::unique_ptr<RuleSetMatcher>(std::move(m));
}

struct RuleList::Impl {
  // Declared before `rules` and so destroyed after them, as their conditions may use these sets.
  std::unique_ptr<ruleset::Manager> own_sets;  // when built without the instance's manager
  std::vector<Rule> rules;
  std::string final_outbound;
  bool needs_process = false;
};

// Defined here, where Impl is complete, as unique_ptr needs for deleting it.
RuleList::RuleList() : impl_(std::make_unique<Impl>()) {}
RuleList::~RuleList() = default;

// `sets` is not owned and must outlive the returned list.
failure::Result<std::unique_ptr<RuleList>> RuleList::Build(const tree::Tree& route, const ruleset::Manager& sets) {
  return BuildWith(route, nullptr, [&sets](std::string_view tag) { return sets.Find(tag); });
}

failure::Result<std::unique_ptr<RuleList>> RuleList::Build(const tree::Tree& route, const RuleSetProvider* others) {
  // BuildWith checks this too, but Manager::Create reads `route` first.
  if (!route.is_null() && !route.is_object()) {
    return InvalidAt("route", strfmt::Sprintf("want an object, got %s", tree::KindName(route)));
  }
  OSTREL_TRY_ASSIGN(auto own, ruleset::Manager::Create(route, {}, ruleset::Manager::Scope::kInline));
  // Taken before `own` is moved; the move hands over ownership and leaves the manager where it is.
  const ruleset::Manager* inline_sets = own.get();
  return BuildWith(route, std::move(own), [inline_sets, others](std::string_view tag) -> const RuleSetMatcher* {
    // An inline set hides one with the same tag in `others`.
    if (const RuleSetMatcher* m = inline_sets->Find(tag)) return m;
    return others != nullptr ? others->Find(tag) : nullptr;
  });
}

failure::Result<std::unique_ptr<RuleList>> RuleList::BuildWith(
    const tree::Tree& route, std::unique_ptr<ruleset::Manager> own_sets,
    const std::function<const RuleSetMatcher*(std::string_view)>& find) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<RuleList> router(new RuleList());
  Impl& impl = *router->impl_;
  impl.own_sets = std::move(own_sets);
  // No route object gives an empty list that matches nothing.
  if (route.is_null()) return router;
  if (!route.is_object()) {
    return InvalidAt("route", strfmt::Sprintf("want an object, got %s", tree::KindName(route)));
  }

  if (auto it = route.find("rules"); it != route.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidAt("route.rules", strfmt::Sprintf("want a list, got %s", tree::KindName(*it)));
    for (std::size_t i = 0; i < it->size(); ++i) {
      OSTREL_TRY_ASSIGN(auto r, DecodeRule((*it)[i], fmt::format("route.rules[{}]", i), find));
      // Has to read r before the next line moves it.
      impl.needs_process = impl.needs_process || r.condition->ReadsProcess();
      impl.rules.push_back(std::move(r));
    }
  }

  if (auto it = route.find("final"); it != route.end() && !it->is_null()) {
    if (!it->is_string()) {
      return InvalidAt("route.final", strfmt::Sprintf("want a string, got %s", tree::KindName(*it)));
    }
    impl.final_outbound = it->get<std::string>();
  }
  return router;
}

// A `start` at or past the end gives index -1 and no action, so continuing after the last rule is
// fine.
RuleList::Match RuleList::MatchFrom(const Metadata& md, std::size_t start) const {
  std::string buf;
  // The host is normalized once for all rules. `buf` comes first because the resulting view may
  // point into it.
  ruleset::MatchInput in{md, NormalizeHost(md.Host(), &buf), std::nullopt};
  const auto& rules = impl_->rules;
  for (std::size_t i = start; i < rules.size(); ++i) {
    // The action pointer refers into the list and is good only while the list lives.
    if (rules[i].condition->Match(in)) return Match{static_cast<int>(i), &rules[i].action};
  }
  return Match{};
}

const std::string& RuleList::Final() const { return impl_->final_outbound; }

bool RuleList::NeedsProcess() const { return impl_->needs_process; }

std::vector<std::string> RuleList::RuleTexts() const {
  std::vector<std::string> out;
  out.reserve(impl_->rules.size());
  for (const auto& r : impl_->rules) out.push_back(r.text);
  return out;
}

const std::string& RuleList::Text(std::size_t i) const { return impl_->rules[i].text; }

std::size_t RuleList::size() const { return impl_->rules.size(); }

}  // namespace ostrel::proxycore::route
