// Policy groups as outbounds.

#include <algorithm>
#include <chrono>
#include <string_view>

#include "internal/compile/compiler.h"
#include "internal/duration/duration.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

using tree::Tree;

namespace {

// Turns one resolved policy group into one outbound object. Compiler::Group gives a selector for
// select groups, one of Ostrel's own outbound types for fallback, smart and load-balance, and a
// urltest for any other type. The urltest also replaces Ostrel's own types when the helper is too
// old. Warnings raised on the way are collected by the compiler and come out with the result of
// its run.
Tree Members(const std::vector<std::string>& members) {
  Tree list = Tree::array();
  for (const auto& m : members) list.push_back(m);
  return list;
}

}  // namespace

Tree Compiler::Group(const profile::ResolvedGroup& g) {
  if (!g.use.empty() && g.proxies.empty() && g.members == std::vector<std::string>{"REJECT"}) {
    Warn("group %q has no downloaded subscription nodes; rejects traffic until subscriptions are updated", g.name);
  }
  const std::string url = !g.url.empty() ? g.url : profile_.test_url;

  if (g.type == "select"sv) {
    Tree o = {{"type", "selector"},
              {"tag", g.name},
              {"outbounds", Members(g.members)},
              {"interrupt_exist_connections", true}};
    // A stored selection becomes the default only while it is still a member. With members a and
    // b, a stored "b" is written and a stored "gone" is dropped without a warning.
    if (auto sel = options_.selections.find(g.name);
        sel != options_.selections.end() && !sel->second.empty() &&
        std::find(g.members.begin(), g.members.end(), sel->second) != g.members.end()) {
      o["default"] = sel->second;
    }
    return o;
  }

  struct Own {
    std::string_view group_type, core_type, too_old;
  };
  static constexpr Own kOwn[] = {
      {"fallback", "ostrel-fallback", "fallback groups"},
      {"smart", "ostrel-smart", "smart groups"},
      {"load-balance", "ostrel-load-balance", "load balancing"},
  };
  for (const Own& own : kOwn) {
    if (g.type != own.group_type) continue;
    if (options_.helper_too_old) {
      Warn("group %q: the Ostrel Helper is too old for %s; using url-test until it is updated", g.name, own.too_old);
      // Leaves the loop, not the function, so the group goes on to the urltest below; strategy and
      // timeout are not carried over.
      break;
    }
    Tree o = {{"type", own.core_type}, {"tag", g.name}, {"outbounds", Members(g.members)}};
    if (g.type == "load-balance"sv) o["strategy"] = g.strategy.empty() ? std::string("round-robin") : g.strategy;
    o["url"] = url;
    if (!g.interval.empty()) o["interval"] = g.interval;
    // The number is in milliseconds: 1500 becomes "1500ms". Load-balance groups never get a
    // timeout.
    if (g.type != "load-balance"sv && g.timeout > 0) o["timeout"] = strfmt::Sprintf("%dms", g.timeout);
    Warn("group %q: %s is a Ostrel extension to the proxy core; only Ostrel's embedded core runs this config", g.name,
         own.core_type);
    return o;
  }

  Tree o = {{"type", "urltest"},
            {"tag", g.name},
            {"outbounds", Members(g.members)},
            {"url", url},
            {"interrupt_exist_connections", true}};
  if (!g.interval.empty()) {
    o["interval"] = g.interval;
    // Only an interval above 30 minutes sets idle_timeout: "45m" does, "30m" does not. Text that
    // is no duration still goes out as the interval, without idle_timeout.
    if (auto d = duration::Parse(g.interval); d && *d > std::chrono::minutes(30)) o["idle_timeout"] = g.interval;
  }
  if (g.tolerance > 0) o["tolerance"] = g.tolerance;
  return o;
}

}  // namespace ostrel::compile
