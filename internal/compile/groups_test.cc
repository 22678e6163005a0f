// Policy groups as outbounds.

#include "internal/compile/compiler.h"
#include "internal/compile/testutil.h"

namespace ostrel::compile {
namespace {

using testutil::JSON;
using testutil::Linux;
using testutil::Plain;
using tree::Tree;

// Feeds single groups straight to Compiler::Group and compares the outbound and the warnings with
// what is expected. MakeGroup builds a group from names, the helpers below it vary one or two
// fields, and the parameter table pairs each group with its JSON. The resolved profile given to
// the compiler holds no groups of its own, so the warnings seen after the run come from the one
// direct call.
profile::ResolvedGroup MakeGroup(std::string name, std::string type, std::vector<std::string> members) {
  profile::ResolvedGroup g;
  g.name = std::move(name);
  g.type = std::move(type);
  // The copy has to come before the move on the next line, which may leave the argument empty.
  g.proxies = members;
  g.members = std::move(members);
  return g;
}

struct GroupCase {
  std::string name;
  profile::ResolvedGroup group;
  std::string expected;
  std::vector<std::string> warnings;
  // Last and defaulted, so that only the cases for an old helper need to name it; warnings left
  // out mean that none may appear.
  bool helper_too_old = false;
};

class GroupTest : public ::testing::TestWithParam<GroupCase> {};

TEST_P(GroupTest, Outbound) {
  const GroupCase& c = GetParam();
  profile::Resolved r;
  r.profile.mode = "rule";
  r.profile.listen = "127.0.0.1:7890";
  // With no fallback URL in the profile, a group without its own URL must come out as "url":"",
  // which most of the expected documents show.
  r.profile.test_url = "";
  CoreConfigOptions o = Linux();
  // Three stored choices, one per select case: "gone" is not a member, the empty string counts as
  // no choice, and "b" is a member of the group "kept". Only the last gives a "default".
  o.selections = {{"sel", "gone"}, {"empty", ""}, {"kept", "b"}};
  o.helper_too_old = c.helper_too_old;
  Compiler compiler(r, o);
  Tree got = compiler.Group(c.group);
  EXPECT_EQ(Plain(got), JSON(c.expected)) << got.dump();
  // Run hands over the warnings that the call to Group left on the same compiler, so it must come
  // after that call. Comparing the whole list also catches a warning too many.
  auto result = compiler.Run();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->warnings, c.warnings);
}

// The group is always the url-test "u" with the single member "a", so the cases differ only in the
// interval and what follows from it.
GroupCase WithInterval(std::string name, std::string interval, std::string expected) {
  auto g = MakeGroup("u", "url-test", {"a"});
  g.interval = interval;
  return GroupCase{std::move(name), g, std::move(expected)};
}

// Sets URL, interval and timeout together, so the same group can show both results: the smart
// outbound carries "1500ms", while the urltest used for an old helper has no timeout.
profile::ResolvedGroup Smart() {
  auto g = MakeGroup("s", "smart", {"a", "b"});
  g.url = "https://t.test/204";
  g.interval = "5m";
  g.timeout = 1500;
  return g;
}

// The shape that draws the subscription warning: "use" is set, no proxies are listed, and REJECT
// is the only member. MakeGroup copies the members into proxies, so these must be cleared or the
// warning would not fire.
profile::ResolvedGroup Subscribed() {
  auto g = MakeGroup("sub", "select", {"REJECT"});
  g.proxies.clear();
  g.use = {"S"};
  return g;
}

// The interval cases lie around the 30 minute limit: 45m and 1h add an idle_timeout, while exactly
// 30m does not. "often" cannot be parsed and is passed on unchanged. The type "random" matches
// none of the known types and becomes a urltest without a warning.
INSTANTIATE_TEST_SUITE_P(
    Types, GroupTest,
    ::testing::Values(
        GroupCase{"SelectionNoLongerAMember", MakeGroup("sel", "select", {"a", "b"}),
                  R"({"type":"selector","tag":"sel","outbounds":["a","b"],"interrupt_exist_connections":true})"},
        GroupCase{"EmptySelection", MakeGroup("empty", "select", {"a"}),
                  R"({"type":"selector","tag":"empty","outbounds":["a"],"interrupt_exist_connections":true})"},
        GroupCase{"Selection", MakeGroup("kept", "select", {"a", "b"}),
                  R"({"type":"selector","tag":"kept","outbounds":["a","b"],"interrupt_exist_connections":true,
                      "default":"b"})"},
        GroupCase{"FallbackWithoutAnyURL",
                  MakeGroup("f", "fallback", {"a"}),
                  R"({"type":"ostrel-fallback","tag":"f","outbounds":["a"],"url":""})",
                  {"group \"f\": ostrel-fallback is a Ostrel extension to the proxy core; only Ostrel's embedded "
                   "core runs this config"}},
        GroupCase{"Smart",
                  Smart(),
                  R"({"type":"ostrel-smart","tag":"s","outbounds":["a","b"],"url":"https://t.test/204",
                      "interval":"5m","timeout":"1500ms"})",
                  {"group \"s\": ostrel-smart is a Ostrel extension to the proxy core; only Ostrel's embedded core "
                   "runs this config"}},
        GroupCase{"SmartForAnOldHelper",
                  Smart(),
                  R"({"type":"urltest","tag":"s","outbounds":["a","b"],"url":"https://t.test/204",
                      "interrupt_exist_connections":true,"interval":"5m"})",
                  {"group \"s\": the Ostrel Helper is too old for smart groups; using url-test until it is updated"},
                  true},
        GroupCase{"LoadBalanceForAnOldHelper",
                  MakeGroup("lb", "load-balance", {"a"}),
                  R"({"type":"urltest","tag":"lb","outbounds":["a"],"url":"","interrupt_exist_connections":true})",
                  {"group \"lb\": the Ostrel Helper is too old for load balancing; using url-test until it is "
                   "updated"},
                  true},
        WithInterval("Interval45m", "45m",
                     R"({"type":"urltest","tag":"u","outbounds":["a"],"url":"","interrupt_exist_connections":true,
                         "interval":"45m","idle_timeout":"45m"})"),
        WithInterval("Interval30m", "30m",
                     R"({"type":"urltest","tag":"u","outbounds":["a"],"url":"","interrupt_exist_connections":true,
                         "interval":"30m"})"),
        WithInterval("Interval1h", "1h",
                     R"({"type":"urltest","tag":"u","outbounds":["a"],"url":"","interrupt_exist_connections":true,
                         "interval":"1h","idle_timeout":"1h"})"),
        WithInterval("IntervalNotADuration", "often",
                     R"({"type":"urltest","tag":"u","outbounds":["a"],"url":"","interrupt_exist_connections":true,
                         "interval":"often"})"),
        GroupCase{"UnknownTypeIsURLTest", MakeGroup("x", "random", {"a"}),
                  R"({"type":"urltest","tag":"x","outbounds":["a"],"url":"","interrupt_exist_connections":true})"},
        GroupCase{"NoDownloadedSubscriptionNodes",
                  Subscribed(),
                  R"({"type":"selector","tag":"sub","outbounds":["REJECT"],"interrupt_exist_connections":true})",
                  {"group \"sub\" has no downloaded subscription nodes; rejects traffic until subscriptions are "
                   "updated"}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel::compile
