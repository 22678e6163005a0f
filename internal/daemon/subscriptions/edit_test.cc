// Subscription edits: the interval normaliser, the policy rewrite of a rule
// line, the reference finders and rewriter on one profile, and preview and
// set over a recording engine with a subscription cache on disk.

#include "internal/daemon/subscriptions/edit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/daemon/groups/groups.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::subscriptions {
namespace {

// Checks subscription edits in two layers. The first tests call NormInterval, ReplacePolicy,
// NodeRefs, RenameRefs and Edited directly, on tables or on one profile that names the same node
// in many places. The later ones open a Service over a temporary home with a profile, a cached
// download and a remembered selection, then compare the preview, the set and the HTTP routes by
// their answers and by what they leave in the profile, the state and the fake engine. Each fixture
// test must call Open before it uses the service.
TEST(NormIntervalTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // "!" : refused
  };
  // Blanks are allowed round the words but not round a duration, since only the words are matched
  // on trimmed text. 1m is the lowest value accepted and 59s999ms falls just short. "12" has no
  // unit, and "12H" shows that units keep their case although "OFF" does not.
  const std::vector<Case> cases = {
      {"12h", "12h0m0s"},  {"90m", "1h30m0s"}, {"45m", "45m0s"},     {"1m", "1m0s"},
      {"1.5h", "1h30m0s"}, {"24h", "24h0m0s"}, {"1h30m", "1h30m0s"}, {"61m30s", "1h1m30s"},
      {" OFF ", ""},       {"off", ""},        {"Manual", ""},       {"\t0\n", ""},
      {"30s", "!"},        {"59s999ms", "!"},  {" 12h", "!"},        {"12h ", "!"},
      {"12H", "!"},        {"-1h", "!"},       {"", "!"},            {"daily", "!"},
      {"12", "!"},
  };
  for (const auto& c : cases) {
    auto got = NormInterval(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got.has_value()) << "'" << c.in << "' gave " << *got;
      EXPECT_EQ(got.error().code, "bad_request");
      // The message quotes the input as it was passed, blanks included, and not the trimmed word.
      EXPECT_EQ(got.error().message, strfmt::Sprintf("interval %q", c.in));
      EXPECT_EQ(got.error().suggestion, "e.g. 12h, or 0 to update by hand only");
      EXPECT_FALSE(got.error().retryable);
    } else {
      ASSERT_TRUE(got.has_value()) << "'" << c.in << "': " << got.error().message;
      EXPECT_EQ(*got, c.want) << "'" << c.in << "'";
    }
  }
}

TEST(ReplacePolicyTest, Table) {
  struct Case {
    std::string line, want;
  };
  // The cases cover the three ways a policy is found: at the end of the line, before an option,
  // and with blanks round it. HK 011 and XHK 01 contain the old name without being equal to it, so
  // those lines must come back unchanged.
  const std::vector<Case> cases = {
      {"MATCH,HK 01", "MATCH,HK 02"},
      // Only the policy field, never a value that reads the same.
      {"DOMAIN,HK 01,HK 01", "DOMAIN,HK 01,HK 02"},
      {"IP-CIDR,10.0.0.0/8,HK 01,no-resolve", "IP-CIDR,10.0.0.0/8,HK 02,no-resolve"},
      {"AND,((DOMAIN,HK 01),(NETWORK,udp)),HK 01", "AND,((DOMAIN,HK 01),(NETWORK,udp)),HK 02"},
      {"DOMAIN-SUFFIX,hk,HK 011", "DOMAIN-SUFFIX,hk,HK 011"},
      {"DOMAIN-SUFFIX,hk,XHK 01", "DOMAIN-SUFFIX,hk,XHK 01"},
      {"DOMAIN,a.example,Other", "DOMAIN,a.example,Other"},
      // Blanks after the commas stay where they were.
      {"MATCH, HK 01", "MATCH, HK 02"},
      {"GEOIP, hk , HK 01 , no-resolve", "GEOIP, hk , HK 02 , no-resolve"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePolicy(c.line, "HK 01", "HK 02"), c.want) << c.line;
}

// HK 01 is named in every kind of place a profile has.
constexpr const char* kRefProfile = R"(mode: rule
global: HK 01
proxies:
  - {name: A, type: http, server: 127.0.0.1, port: 1001}
subscriptions: [{name: S, url: "https://sub.example/s"}]
groups:
  - {name: Proxy, type: select, proxies: [HK 01, A, HK 01], use: [S]}
  - {name: Other, type: select, proxies: [A]}
rules:
  - DOMAIN,HK 01,HK 01
  - DOMAIN,b.example,A
  - IP-CIDR,10.0.0.0/8,HK 01,no-resolve
  - MATCH,Proxy
listeners:
  - {name: work, type: socks, listen: "127.0.0.1:7920", policy: HK 01}
sub_rules:
  zt: ["MATCH,HK 01"]
  at: ["DOMAIN,x.example,HK 01", "MATCH,A"]
nicknames: {HK 01: Home, A: Mine}
network_policies:
  - {name: office, match: {ssid: [Office]}, select: {Proxy: HK 01, Other: A}}
via: {HK 01: A, A: HK 01}
)";

// A profile that doesn't parse fails the test through EXPECT and yields an empty profile, so the
// caller goes on to its own checks instead of reading a missing value.
profile::Profile ParseProfile(const char* yaml) {
  auto p = profile::Parse(yaml);
  EXPECT_TRUE(p.has_value()) << p.error().message;
  return p ? std::move(*p) : profile::Profile{};
}

TEST(NodeRefsTest, EveryPlaceInOrder) {
  const profile::Profile p = ParseProfile(kRefProfile);
  // The order is part of the contract. Proxy lists HK 01 twice but appears once, and table "at"
  // comes before "zt" although the YAML has them the other way round, because the tables are
  // walked by name.
  const std::vector<std::string> want = {
      "group Proxy",
      "rule DOMAIN,HK 01,HK 01",
      "rule IP-CIDR,10.0.0.0/8,HK 01,no-resolve",
      "listener work",
      "sub-rule table at: DOMAIN,x.example,HK 01",
      "sub-rule table zt: MATCH,HK 01",
      "global policy",
      "nickname",
      "network policy office (Proxy)",
      "via A",
      "via of A",
  };
  EXPECT_EQ(NodeRefs(p, "HK 01"), want);
  // Names are matched whole, so a prefix of a known name finds nothing.
  EXPECT_EQ(NodeRefs(p, "HK 0"), std::vector<std::string>{});
  // The listener part agrees with the one the group check uses.
  const std::vector<std::string> listeners(want.begin() + 3, want.begin() + 6);
  EXPECT_EQ(groups::ListenerRefs(p, "HK 01"), listeners);
}

TEST(RenameRefsTest, RewritesEveryReferenceButUseLists) {
  profile::Profile p = ParseProfile(kRefProfile);
  // "Unused" is named nowhere in the profile, so its entry must have no effect.
  RenameRefs(p, {{"HK 01", "HK 02"}, {"Unused", "X"}});
  EXPECT_EQ(p.global, "HK 02");
  // Both copies are rewritten, although NodeRefs reports the group only once.
  EXPECT_EQ(p.groups[0].proxies, (std::vector<std::string>{"HK 02", "A", "HK 02"}));
  EXPECT_EQ(p.groups[0].use, std::vector<std::string>{"S"});
  // In the first rule only the policy changes; the domain value that reads the same stays HK 01.
  EXPECT_EQ(p.rules, (std::vector<std::string>{"DOMAIN,HK 01,HK 02", "DOMAIN,b.example,A",
                                               "IP-CIDR,10.0.0.0/8,HK 02,no-resolve", "MATCH,Proxy"}));
  EXPECT_EQ(p.listeners[0].policy, "HK 02");
  EXPECT_EQ(p.sub_rules["zt"], std::vector<std::string>{"MATCH,HK 02"});
  EXPECT_EQ(p.sub_rules["at"], (std::vector<std::string>{"DOMAIN,x.example,HK 02", "MATCH,A"}));
  EXPECT_EQ(p.nicknames, (std::map<std::string, std::string>{{"HK 02", "Home"}, {"A", "Mine"}}));
  EXPECT_EQ(p.network_policies[0].select, (std::map<std::string, std::string>{{"Proxy", "HK 02"}, {"Other", "A"}}));
  EXPECT_EQ(p.via, (std::map<std::string, std::string>{{"HK 02", "A"}, {"A", "HK 02"}}));
  EXPECT_EQ(NodeRefs(p, "HK 01"), std::vector<std::string>{});
  // Renaming must neither lose nor add a place: the new name has as many references, 11, as the
  // old one had in a fresh copy of the profile.
  EXPECT_EQ(NodeRefs(p, "HK 02").size(), NodeRefs(ParseProfile(kRefProfile), "HK 01").size());
}

TEST(EditedTest, GivenKeysOnly) {
  // Every field that a request can change has a non-empty value here, so a field wrongly cleared
  // or overwritten shows up in the comparison.
  const profile::Subscription entry{.name = "S",
                                    .url = "https://sub.example/s",
                                    .interval = "24h0m0s",
                                    .filter = "HK",
                                    .exclude = "test",
                                    .rename = {{"^HK", "Hong Kong"}},
                                    .flag = true};
  struct Case {
    std::string name;
    api::SubscriptionSet req;
    profile::Subscription want;
  };
  // Builds an expected entry from a copy of the original, so each case states only the fields that
  // should differ and the whole struct is still compared.
  auto with = [&entry](auto f) {
    profile::Subscription s = entry;
    f(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"nothing given", {.name = "S"}, entry},
      {"empty filter keeps all",
       {.name = "S", .filter = ""},
       with([](auto& s) { s.filter.clear(); })},
      {"empty rename list removes the rules",
       {.name = "S", .rename = std::vector<profile::RenameRule>{}},
       with([](auto& s) { s.rename.clear(); })},
      {"interval normalised, flag off",
       {.name = "S", .interval = "90m", .flag = false},
       with([](auto& s) {
         s.interval = "1h30m0s";
         s.flag = false;
       })},
      {"manual", {.name = "S", .interval = " off "}, with([](auto& s) { s.interval.clear(); })},
  };
  for (const auto& c : cases) {
    auto got = Edited(c.req, entry);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // A bad interval fails the whole edit; no partly edited entry comes back.
  auto bad = Edited({.name = "S", .interval = "30s"}, entry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "interval \"30s\"");
}

// Subscription S delivers HK 01, HK 02 and JP 01; HK 01 is named by a rule
// and remembered in Proxy, HK 02 has a nickname, JP 01 is a member of group
// Other.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:17890
subscriptions: [{name: S, url: "https://sub.example/s"}, {name: Empty, url: "https://sub.example/e"}]
groups:
  - {name: Proxy, type: select, use: [S]}
  - {name: Other, type: select, proxies: [JP 01, DIRECT]}
rules: ["DOMAIN,hk.example,HK 01", "MATCH,Proxy"]
nicknames: {HK 02: Second}
)";

// Raw names in download order, before any rename rule. The preview lists its nodes in this order.
// Only S gets a cache file; the subscription Empty has none.
constexpr const char* kSubCache = R"(nodes:
  - {name: HK 01, type: http, server: 127.0.0.1, port: 2001}
  - {name: HK 02, type: http, server: 127.0.0.1, port: 2002}
  - {name: JP 01, type: http, server: 127.0.0.1, port: 2003}
format: uri-list
)";

struct SubeditFixture : ::testing::Test {
  // Declared before the service, so it is destroyed after it and the directory outlives the
  // service that uses it.
  TempHome home;
  // Shared with the service, so a test can set the engine's groups and read back the choices it
  // was given.
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc;

  // The files are written before the service is created, so that it starts from them. An ASSERT in
  // here only leaves Open itself, which is why the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
  void Open(const std::string& profile = kProfile) {
    WriteFile(home.path / "profile.yaml", profile);
    WriteFile(home.path / "subscriptions" / (SafeName("S") + ".yaml"), kSubCache);
    WriteFile(home.path / "state.json", R"({"selected":{"Proxy":"HK 01"}})");
    auto s = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
  }
  std::string Remembered(const std::string& group) {
    auto st = svc->StateCopy();
    auto it = st.selected.find(group);
    return it == st.selected.end() ? "<none>" : it->second;
  }
  // Reads the file itself, to tell a choice that was saved from one changed only in memory.
  std::string StateFile() {
    std::ifstream in(home.path / "state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Turns HK 01 into Hong Kong 01 and HK 02 into Hong Kong 02. JP 01 doesn't match "^HK" and keeps
// its name.
api::SubscriptionSet RenameHK() {
  return {.name = "S", .rename = std::vector<profile::RenameRule>{{"^HK", "Hong Kong"}}};
}

TEST_F(SubeditFixture, PreviewListsRenamesThatReferencesFollow) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Compared again at the end, to show that a preview leaves the profile alone.
  const std::string rev = svc->CurrentRevision();
  auto p = svc->SubscriptionsSlice().PreviewSubscription(RenameHK());
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->nodes, (std::vector<api::SubscriptionNode>{{"HK 01", "Hong Kong 01", true},
                                                          {"HK 02", "Hong Kong 02", true},
                                                          {"JP 01", "JP 01", true}}));
  EXPECT_EQ(p->total, 3);
  EXPECT_EQ(p->kept, 3);
  EXPECT_EQ(p->renamed, 2);
  // Sorted by old name, and in each entry the profile's references come before the remembered
  // selection. JP 01 is a member of Other but isn't renamed, so it is missing here.
  EXPECT_EQ(p->follow,
            (std::vector<api::NodeRefChange>{
                {"HK 01", "Hong Kong 01", {"rule DOMAIN,hk.example,HK 01", "selected in Proxy"}},
                {"HK 02", "Hong Kong 02", {"nickname"}}}));
  EXPECT_TRUE(p->lost.empty());
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().subscriptions[0].rename.size(), 0u);
}

TEST_F(SubeditFixture, SetRenamesReferencesAndMovesTheSelection) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // The engine has to be running, as the set passes a moved choice on to it only then.
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // The engine still runs on the old name until the edit reloads it.
  engine->groups = {core::GroupState{.name = "Proxy", .type = "select", .selected = "HK 01"}};

  auto c = svc->SubscriptionsSlice().SetSubscription(RenameHK());
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->applied);
  EXPECT_TRUE(c->reloaded);
  EXPECT_EQ(c->summary_code, "sub.changed_renamed");
  // Two names change, HK 01 and HK 02, whatever the number of references that follow them.
  EXPECT_EQ(c->summary, "subscription S changed; 2 node(s) renamed");
  EXPECT_EQ(c->summary_args, (api::Args{{"name", "S"}, {"count", "2"}}));

  const profile::Profile p = svc->CurrentProfile();
  EXPECT_EQ(p.rules[0], "DOMAIN,hk.example,Hong Kong 01");
  EXPECT_EQ(p.subscriptions[0].rename, (std::vector<profile::RenameRule>{{"^HK", "Hong Kong"}}));
  EXPECT_EQ(p.nicknames, (std::map<std::string, std::string>{{"Hong Kong 02", "Second"}}));
  EXPECT_EQ(Remembered("Proxy"), "Hong Kong 01");
  EXPECT_NE(StateFile().find("\"Proxy\": \"Hong Kong 01\""), std::string::npos) << StateFile();
  {
    // The recorded choices are read under the engine's own mutex. Only the last one is checked, so
    // earlier ones don't matter.
    std::lock_guard lock(engine->mu);
    ASSERT_FALSE(engine->selects.empty());
    EXPECT_EQ(engine->selects.back(), "Proxy=Hong Kong 01");
  }
  // Nothing left to follow: the same edit again renames nothing.
  auto again = svc->SubscriptionsSlice().SetSubscription(RenameHK());
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // The stored settings already hold the rule, so both views give the same names, the rename map
  // is empty and the plain summary is used.
  EXPECT_EQ(again->summary_code, "sub.changed");
  EXPECT_FALSE(again->changed);
}

TEST_F(SubeditFixture, DryRunSavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string rev = svc->CurrentRevision();
  api::SubscriptionSet req = RenameHK();
  req.dry_run = true;
  auto c = svc->SubscriptionsSlice().SetSubscription(req);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_TRUE(c->dry_run);
  EXPECT_FALSE(c->applied);
  // A dry run still reports that the edit would change the profile; only applied stays false.
  EXPECT_TRUE(c->changed);
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().rules[0], "DOMAIN,hk.example,HK 01");
  // Selections move only when the change was applied, so the remembered choice keeps the old name
  // along with the rule.
  EXPECT_EQ(Remembered("Proxy"), "HK 01");
}

TEST_F(SubeditFixture, DroppedNodeInUseWarnsOrFails) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // HK 02 is only named by its nickname: the profile still builds, so the
  // edit is made with a warning.
  const api::SubscriptionSet drop_second{.name = "S", .exclude = "02$"};
  auto p = svc->SubscriptionsSlice().PreviewSubscription(drop_second);
  ASSERT_TRUE(p.has_value()) << p.error().message;
  EXPECT_EQ(p->kept, 2);
  EXPECT_EQ(p->lost, (std::vector<api::NodeRefChange>{{"HK 02", "", {"nickname"}}}));
  auto c = svc->SubscriptionsSlice().SetSubscription(drop_second);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->summary_code, "sub.changed");
  ASSERT_FALSE(c->warnings.empty());
  // The set adds its own warnings after those of the apply step, so this one is last.
  EXPECT_EQ(c->warnings.back(), "HK 02 is no longer in the subscription but is used by nickname");
  EXPECT_EQ(svc->CurrentProfile().subscriptions[0].exclude, "02$");

  // JP 01 is a member of group Other: the preview names the group, and the
  // set fails as the profile no longer resolves; nothing changes.
  const api::SubscriptionSet drop_jp{.name = "S", .exclude = "^JP"};
  auto lost = svc->SubscriptionsSlice().PreviewSubscription(drop_jp);
  ASSERT_TRUE(lost.has_value()) << lost.error().message;
  EXPECT_EQ(lost->lost, (std::vector<api::NodeRefChange>{{"JP 01", "", {"group Other"}}}));
  const std::string rev = svc->CurrentRevision();
  auto refused = svc->SubscriptionsSlice().SetSubscription(drop_jp);
  ASSERT_FALSE(refused.has_value());
  // The expression itself is valid, so the view succeeds and the preview works. The refusal comes
  // from applying the profile, hence "invalid" and not "bad_request".
  EXPECT_EQ(refused.error().code, "invalid");
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(svc->CurrentProfile().subscriptions[0].exclude, "02$");
}

TEST_F(SubeditFixture, Refusals) {
  ASSERT_NO_FATAL_FAILURE(Open());
  const std::string rev = svc->CurrentRevision();
  struct Case {
    std::string name;
    api::SubscriptionSet req;
    // The message is only a prefix to match: for a bad filter or exclude, the text after the field
    // name isn't pinned down.
    std::string code, message, suggestion;
  };
  // Each request is tried as a preview and as a set, and both must give the same error. The index
  // in "rename[1]" counts from zero, so it means the second rule.
  const std::vector<Case> cases = {
      {"unknown", {.name = "T"}, "not_found", "no subscription \"T\"", "`ostrel sub list` shows subscriptions"},
      {"bad filter", {.name = "S", .filter = "(HK"}, "bad_request", "filter: ", "check the regular expression"},
      {"bad exclude", {.name = "S", .exclude = "[a"}, "bad_request", "exclude: ", "check the regular expression"},
      {"empty pattern",
       {.name = "S", .rename = std::vector<profile::RenameRule>{{"a", "b"}, {"", "x"}}},
       "bad_request",
       "rename[1]: empty pattern",
       "check the regular expression"},
      {"bad interval", {.name = "S", .interval = "30s"}, "bad_request", "interval \"30s\"",
       "e.g. 12h, or 0 to update by hand only"},
  };
  for (const auto& c : cases) {
    for (bool set : {false, true}) {
      // The two calls return different result types, so each is reduced to an optional error that
      // one set of checks can read. A call that succeeds gives nullopt and fails the next line.
      const std::optional<api::Error> err =
          set ? [&] { auto r = svc->SubscriptionsSlice().SetSubscription(c.req); return r ? std::nullopt : std::optional(r.error()); }()
              : [&] { auto r = svc->SubscriptionsSlice().PreviewSubscription(c.req); return r ? std::nullopt : std::optional(r.error()); }();
      ASSERT_TRUE(err.has_value()) << c.name;
      EXPECT_EQ(err->code, c.code) << c.name;
      EXPECT_TRUE(err->message.starts_with(c.message)) << c.name << ": " << err->message;
      EXPECT_EQ(err->suggestion, c.suggestion) << c.name;
    }
  }
  // Compared once after the whole table: none of the refused sets may have saved anything.
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

TEST_F(SubeditFixture, RoutesAnswerPreviewAndSet) {
  ASSERT_NO_FATAL_FAILURE(Open());
  // Nothing cached: an empty list, never null, and no reference keys.
  auto [status, empty] = ServeRoute(*svc, "POST", "/v1/subscriptions/preview", "", R"({"name":"Empty"})");
  ASSERT_EQ(status, 200) << tree::WriteJSON(empty);
  // Compared as exact text, because the point is the JSON shape: "nodes" is there as an empty
  // list, while the keys for followed and lost references are left out.
  EXPECT_EQ(tree::WriteJSON(empty), R"({"nodes":[],"total":0,"kept":0,"renamed":0})");

  auto [bad, err] = ServeRoute(*svc, "POST", "/v1/subscriptions/preview", "", R"({"name":"S","filter":"("})");
  EXPECT_EQ(bad, 400) << tree::WriteJSON(err);

  auto [ok, change] = ServeRoute(*svc, "POST", "/v1/subscriptions/set", "",
                                 R"({"name":"S","rename":[{"pattern":"^HK","replace":"Hong Kong"}]})");
  ASSERT_EQ(ok, 200) << tree::WriteJSON(change);
  EXPECT_EQ(svc->CurrentProfile().rules[0], "DOMAIN,hk.example,Hong Kong 01");
  EXPECT_EQ(Remembered("Proxy"), "Hong Kong 01");

  // "rename": [] removes the rules again, and the references follow back.
  auto [back, _] = ServeRoute(*svc, "POST", "/v1/subscriptions/set", "", R"({"name":"S","rename":[]})");
  ASSERT_EQ(back, 200);
  EXPECT_TRUE(svc->CurrentProfile().subscriptions[0].rename.empty());
  EXPECT_EQ(svc->CurrentProfile().rules[0], "DOMAIN,hk.example,HK 01");
  EXPECT_EQ(Remembered("Proxy"), "HK 01");
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
