/*
 * Checks the starter profile field by field, for independence between calls, and as input to the
 * later stages. The last test is a chain in which each step feeds the next: Marshal to YAML,
 * Parse, Resolve, CoreConfig, then the engine's check of the resulting JSON.
 */
#include "internal/profile/starter.h"

#include <gtest/gtest.h>

#include "internal/compile/compile.h"
#include "internal/core/inproc/engine.h"
#include "internal/profile/resolve.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {
namespace {

TEST(StarterProfile, HoldsTheStarterValues) {
  Profile p = StarterProfile("127.0.0.1:7891", "127.0.0.1:7901");
  EXPECT_EQ(p.mode, "rule");
  EXPECT_EQ(p.listen, "127.0.0.1:7891");
  EXPECT_EQ(p.browser_listen, "127.0.0.1:7901");
  EXPECT_EQ(p.test_url, kDefaultTestURL);
  EXPECT_EQ(p.dns.remote, std::vector<std::string>{"https://1.1.1.1/dns-query"});
  EXPECT_EQ(p.dns.direct, std::vector<std::string>{"system"});
  // Has to stop the test on a mismatch, because the lines below index groups[0].
  ASSERT_EQ(p.groups.size(), 1u);
  EXPECT_EQ(p.groups[0].name, "Proxy");
  EXPECT_EQ(p.groups[0].type, "select");
  EXPECT_EQ(p.groups[0].proxies, std::vector<std::string>{"DIRECT"});
  EXPECT_EQ(p.rules.size(), 7u);
  EXPECT_EQ(p.rules.back(), "MATCH,Proxy");
  EXPECT_TRUE(p.proxies.empty());
  EXPECT_TRUE(p.subscriptions.empty());
  EXPECT_TRUE(p.overrides.empty());

  Profile d = StarterProfile();
  EXPECT_EQ(d.listen, "127.0.0.1:7890");
  EXPECT_TRUE(d.browser_listen.empty());
}

TEST(StarterProfile, EveryCallIsIndependent) {
  Profile a = StarterProfile();
  Profile b = StarterProfile();
  a.groups.push_back(Group{.name = "Other", .type = "select"});
  // Changes a nested list as well as the outer one: b would show "REJECT" if the two profiles
  // shared a member list.
  a.groups[0].proxies.push_back("REJECT");
  ASSERT_EQ(b.groups.size(), 1u);
  EXPECT_EQ(b.groups[0].proxies, std::vector<std::string>{"DIRECT"});
}

// The starter profile survives its own file and is a document the engine
// takes.
TEST(StarterProfile, ResolvesCompilesAndPassesTheEngineCheck) {
  Profile p = StarterProfile("127.0.0.1:7890", "127.0.0.1:7900");
  auto yaml = p.Marshal();
  ASSERT_TRUE(yaml) << yaml.error().message;
  // The parsed copy, not p, goes through the later steps, so they work on what the file really
  // holds.
  auto loaded = Parse(*yaml);
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->rules, p.rules);
  EXPECT_EQ(loaded->browser_listen, "127.0.0.1:7900");

  auto r = Resolve(*loaded, {});
  ASSERT_TRUE(r) << r.error().message;
  compile::CoreConfigOptions o;
  o.platform = "linux";
  auto c = compile::CoreConfig(*r, o);
  ASSERT_TRUE(c) << c.error().message;
  core::inproc::Core engine;
  auto check = engine.Check(tree::WriteJSON(c->config));
  EXPECT_TRUE(check) << check.error().message;
}

}  // namespace
}  // namespace ostrel::profile
