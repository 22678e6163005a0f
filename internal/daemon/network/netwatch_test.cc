// The network watch's debounce, what a change of network does to the
// overlay and the running engine, the policy edits and the network audit,
// on a real service over a temporary data folder.

#include "internal/daemon/network/netwatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/network/slice_fixture_test.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::network {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// Ticks every 5 s unless a case says otherwise.
TEST(NetWatchStep, Debounce) {
  // One tick of a case: the key seen, whether Step must ask for a read, and an optional clock
  // jump.
  struct Tick {
    std::string key;
    bool read;
    std::chrono::seconds wall_jump{0};  // the wall clock moves this much more than the monotonic one
  };
  // Gives n ticks on one key, none of which may cause a read.
  auto steady = [](std::string key, int n) { return std::vector<Tick>(n, Tick{std::move(key), false}); };
  // Eleven ticks of 5 s end at 55 s, just short of the reread; the twelfth reaches 60 s and reads.
  // The second round shows that the read restarts the minute.
  std::vector<Tick> minute = steady("a", 11);
  minute.push_back({"a", true});  // 60 s after the last read
  for (const Tick& t : steady("a", 11)) minute.push_back(t);
  minute.push_back({"a", true});
  const struct {
    std::string name;
    std::vector<Tick> ticks;
  } cases[] = {
      // A new key is read on its second sighting; the current key between
      // the two keeps it pending.
      {"seen twice", {{"b", false}, {"a", false}, {"b", true}, {"b", false}}},
      // A key that moves on every tick is never read.
      {"never settles", {{"b", false}, {"c", false}, {"d", false}, {"d", true}}},
      {"once a minute", minute},
      // A suspend: the wall clock jumps while the monotonic one stands.
      {"gap", {{"a", false}, {"a", true, 20s}, {"a", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NetWatch::Mono mono{};
    // Starts away from zero, because Step skips the gap check while its last tick is zero.
    core::Instant wall = core::Instant(std::chrono::system_clock::time_point(1000s));
    NetWatch w("a", mono, wall);
    int i = 0;
    for (const Tick& t : c.ticks) {
      mono += 5s;
      // Both clocks move 5 s, and the wall clock also takes the jump: 5 + 20 = 25 s is over the 15
      // s gap, while the monotonic clock is still far from the 60 s reread.
      wall.at += 5s + t.wall_jump;
      EXPECT_EQ(w.Step(t.key, mono, wall), t.read) << "tick " << ++i << " " << t.key;
    }
  }
}

// A notice needs a changed key or a changed route, and either is enough by itself. No second
// sighting is asked for, unlike in Step.
TEST(NetWatchNotice, ReadsAChangedKeyOrRouteAtOnce) {
  NetWatch w("a", {}, {});
  EXPECT_FALSE(w.Notice("a", false, {}));
  EXPECT_TRUE(w.Notice("a", true, {}));
  EXPECT_TRUE(w.Notice("b", false, {}));
  EXPECT_EQ(w.Current(), "b");
  // Notice has already made "b" current, so the tick finds nothing new, and 5 s is too soon for
  // the reread. The zero wall times keep the gap check out of it.
  EXPECT_FALSE(w.Step("b", NetWatch::Mono{} + 5s, {}));
}

netinfo::Snapshot On(std::string addr, std::string mac = "") {
  netinfo::Snapshot s;
  s.interface = "eth0";
  s.type = "ethernet";
  s.addrs = {*netaddr::Prefix::Parse(addr)};
  s.gateway = netaddr::Addr::Parse("10.20.0.1").value();
  s.router_mac = std::move(mac);
  return s;
}

// Two select groups; "office" picks members, "home" sets direct mode.
std::string YAML(std::string extra_rule = "") {
  // `extra_rule` lands before the closing MATCH and has to bring its own indent and line end. The
  // policies match on separate ranges, so an address in a test picks at most one of them.
  return strfmt::Sprintf(R"(mode: rule
listen: 127.0.0.1:%d
proxies:
  - {name: A, type: socks, server: 127.0.0.1, port: 1081}
  - {name: B, type: socks, server: 127.0.0.1, port: 1082}
  - {name: C, type: socks, server: 127.0.0.1, port: 1083}
groups:
  - {name: Proxy, type: select, proxies: [A, B, C]}
  - {name: Media, type: select, proxies: [A, B]}
network_policies:
  - {name: office, match: {cidr: [10.20.0.0/16]}, select: {Proxy: B, Media: B}}
  - {name: cafe, match: {cidr: [10.40.0.0/16]}, select: {Proxy: B}}
  - {name: home, match: {cidr: [192.168.7.0/24]}, mode: direct}
rules:
%s  - MATCH,Proxy
)",
                         testenv::FreePort(), extra_rule);
}

// An engine that also gives the helper's change record.
class ReportingEngine : public FakeEngine, public dual::NetworkReporter {
 public:
  // Takes the engine's lock because tests replace `state` under it while the service may be
  // asking.
  failure::Result<std::string> NetworkState() override {
    std::lock_guard lock(mu);
    return state;
  }
  // Starts as an error, so a test sees an unreachable helper until it stores a record here.
  failure::Result<std::string> state = std::unexpected(failure::Error{.message = "the Ostrel Helper is not running"});
};

// Runs a real service with a fake engine and a fake network read. Tests set the network with Join,
// then look at the events, the selections and the number of engine configurations to tell a live
// switch from a reload.
class NetWatchTest : public SliceTest<ReportingEngine> {
 protected:
  void Open(const std::string& yaml = YAML(), std::string platform = "") {
    engine_ = std::make_shared<ReportingEngine>();
    // Both groups start on A, so a selection of A seen later means a group was put back.
    for (const char* g : {"Proxy", "Media"}) {
      core::GroupState st;
      st.name = g;
      st.type = "select";
      st.members = {"A", "B"};
      st.selected = "A";
      engine_->groups.push_back(st);
    }
    OpenService(yaml, [this, platform](ServiceOptions& o) {
      o.platform = platform;
      o.net_read = [this](const core::Context&) -> failure::Result<netinfo::Snapshot> {
        std::lock_guard lock(net_mu_);
        // Counted before the outcome is known, so failed reads count as well.
        ++reads_;
        if (!net_) return std::unexpected(failure::Error{.message = "no read"});
        return *net_;
      };
    });
  }
  // Puts the service on the given network and has it read at once, without the watch thread or its
  // debounce. An empty value makes the read fail.
  void Join(std::optional<netinfo::Snapshot> s) {
    {
      std::lock_guard lock(net_mu_);
      net_ = std::move(s);
    }
    // Called after the lock is released: the read hook takes net_mu_ itself, and a std::mutex
    // cannot be locked twice by one thread.
    svc_->RefreshNetwork(core::Context());
  }
  void StartCore() {
    auto r = svc_->Start(false, false);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_TRUE(r) << r.error().message;
  }
  // Flattens each event to "kind: text [code]", without the brackets when it has no code, so that
  // a test can match a whole event as one string.
  std::vector<std::string> Events() {
    auto [status, body] = Get("/v1/events", "limit=100");
    std::vector<std::string> out;
    for (const tree::Tree& e : body["events"]) {
      std::string line = e.at("kind").get<std::string>() + ": " + e.at("text").get<std::string>();
      if (e.contains("code")) line += " [" + e.at("code").get<std::string>() + "]";
      out.push_back(std::move(line));
    }
    return out;
  }
  // Counts the configurations the engine has been given. A reload adds one, while switching a
  // group live adds none.
  std::size_t Starts() {
    std::lock_guard lock(engine_->mu);
    return engine_->configs.size();
  }
  // Empties the record as it reads it, so each check sees only the selections made since the last
  // call.
  std::vector<std::string> TakeSelects() {
    std::lock_guard lock(engine_->mu);
    return std::exchange(engine_->selects, {});
  }

  int Reads() {
    std::lock_guard lock(net_mu_);
    return reads_;
  }

  std::mutex net_mu_;
  std::optional<netinfo::Snapshot> net_;
  int reads_ = 0;  // under net_mu_
};

// On a phone the watch reads once at start, then on a nudge (or a minute).
TEST_F(NetWatchTest, PhonesReadOnANudge) {
  Open(YAML(), "android");
  core::Context ctx = core::Context().WithCancel();
  std::thread watch([&] { svc_->WatchNetwork(ctx); });
  auto reads_reach = [&](int n) {
    // Polls for about 2 s at most, since the read happens on the watch thread.
    for (int i = 0; i < 200 && Reads() < n; ++i) std::this_thread::sleep_for(10ms);
    return Reads() >= n;
  };
  // The first read has to be in before the nudge; otherwise the second read could not be put down
  // to it.
  EXPECT_TRUE(reads_reach(1));
  svc_->NetworkChanged();
  EXPECT_TRUE(reads_reach(2));
  ctx.Cancel();
  // Joined before the last count, so no further read can slip in. Exactly 2 shows that nothing but
  // the start and the nudge caused one.
  watch.join();
  EXPECT_EQ(Reads(), 2);
}

TEST_F(NetWatchTest, PoliciesThatKeepTheModeSwitchGroupsLive) {
  Open();
  StartCore();
  const std::size_t starts = Starts();
  // Drops anything selected during the start, so the checks below see only what the policies do.
  TakeSelects();

  Join(On("10.20.3.4/16"));
  EXPECT_THAT(Events(), Contains("network: on the network of \"office\": Media → B, Proxy → B [netpolicy.applied]"));
  EXPECT_THAT(TakeSelects(), testing::UnorderedElementsAre("Proxy=B", "Media=B"));
  EXPECT_EQ(Starts(), starts);
  auto [s1, info] = Get("/v1/network");
  EXPECT_EQ(info["policy"], "office");
  EXPECT_EQ(info["select"]["Proxy"], "B");

  // Another policy naming fewer groups: the one it drops goes back to the
  // member it starts on (nobody chose one), the one it keeps is left alone.
  Join(On("10.40.3.4/16"));
  EXPECT_THAT(TakeSelects(), testing::ElementsAre("Media=A"));

  // The same network read again changes nothing.
  Join(On("10.40.3.4/16"));
  EXPECT_THAT(TakeSelects(), testing::IsEmpty());

  // No policy covers this address, so Proxy, the one group "cafe" still held, goes back to A.
  Join(On("172.16.0.9/24"));
  EXPECT_THAT(Events(), Contains("network: left the network of \"cafe\": back to your own settings"));
  EXPECT_THAT(TakeSelects(), testing::ElementsAre("Proxy=A"));
  EXPECT_EQ(Starts(), starts);
  EXPECT_THAT(svc_->CurrentProfile().mode, "rule");
}

// The user's own choice comes back when the policy that overrode it ends,
// and the connections through the policy's member are closed.
TEST_F(NetWatchTest, LeavingBringsTheUsersChoiceBack) {
  Open();
  StartCore();
  // Picks C, which is neither the starting member nor the policy's, so the final check can tell
  // the user's choice from a plain reset to A.
  auto [s0, chosen] = Post("/v1/groups/select", {{"group", "Proxy"}, {"member", "C"}});
  ASSERT_EQ(s0, 200) << tree::WriteJSON(chosen);
  Join(On("10.40.3.4/16"));
  // Throws away the policy's own switch of Proxy, leaving only what happens on departure.
  TakeSelects();
  Join(On("172.16.0.9/24"));
  EXPECT_THAT(TakeSelects(), testing::ElementsAre("Proxy=C"));
  auto [s1, groups] = Get("/v1/network");
  EXPECT_FALSE(groups.contains("policy"));
}

TEST_F(NetWatchTest, AnotherModeReloadsAndSubnetRulesAlwaysDo) {
  Open();
  StartCore();
  const std::size_t starts = Starts();
  // "home" sets a mode, which cannot be switched live here: one more engine configuration is
  // expected.
  Join(On("192.168.7.20/24"));
  EXPECT_EQ(Starts(), starts + 1);
  EXPECT_THAT(Events(), Contains(HasSubstr("reload: network policy home; reloaded")));
  auto [s1, status] = Get("/v1/status");
  EXPECT_EQ(status["mode"], "direct");
  // Nothing of the overlay reaches the saved profile.
  EXPECT_THAT(testenv::ReadFile(home_ / "profile.yaml"), Not(HasSubstr("mode: direct\nlisten")));

  // A failed read keeps the network and the policy in force.
  Join(std::nullopt);
  EXPECT_EQ(Get("/v1/network").second["policy"], "home");
}

TEST_F(NetWatchTest, SubnetRulesReloadOnEveryChangeWhileTheEngineRuns) {
  // The SUBNET condition is nested inside an AND, so it has to be found within a compound rule
  // too.
  Open(YAML("  - AND,((SUBNET,10.99.0.0/16),(NETWORK,tcp)),DIRECT\n"));
  Join(On("172.16.0.9/24"));  // stopped: nothing but the record
  StartCore();
  const std::size_t starts = Starts();
  Join(On("172.16.0.10/24"));
  EXPECT_EQ(Starts(), starts + 1);
  EXPECT_THAT(Events(), Contains(HasSubstr("reload: network changed; reloaded")));
}

TEST_F(NetWatchTest, NetworkInfoBeforeAndAfterTheFirstRead) {
  Open("mode: rule\nlisten: 127.0.0.1:" + std::to_string(testenv::FreePort()) + "\nrules:\n  - MATCH,DIRECT\n");
  auto [s0, before] = Get("/v1/network");
  ASSERT_EQ(s0, 200);
  // Compares the whole body, which also shows that policy, mode and select are left out when
  // empty, while `policies` stays as an empty list.
  EXPECT_EQ(tree::WriteJSON(before), R"({"network":{},"known":false,"policies":[]})");
  Join(On("10.20.3.4/16", "a4:2b:b0:01:02:03"));
  auto [s1, after] = Get("/v1/network");
  EXPECT_EQ(after["known"], true);
  EXPECT_EQ(after["network"]["router_mac"], "a4:2b:b0:01:02:03");
  EXPECT_FALSE(after.contains("policy"));
}

TEST_F(NetWatchTest, SetNetworkPolicy) {
  Open();
  // Without a network "here" has nothing to add.
  auto [s0, off] = Post("/v1/network/policies", {{"policy", {{"name", "lab"}, {"mode", "global"}}}, {"here", true}});
  EXPECT_EQ(s0, 503) << tree::WriteJSON(off);
  EXPECT_EQ(off["message"], "not on a network");

  Join(On("10.30.0.5/16", "a4:2b:b0:01:02:03"));
  auto [s1, dry] = Post("/v1/network/policies",
                        {{"policy", {{"name", "lab"}, {"mode", "global"}}}, {"here", true}, {"dry_run", true}});
  ASSERT_EQ(s1, 200) << tree::WriteJSON(dry);
  EXPECT_EQ(dry["dry_run"], true);
  // A dry run answers like a real edit but leaves the three policies, and the policy in force, as
  // they were.
  EXPECT_EQ(svc_->CurrentProfile().network_policies.size(), 3u);
  EXPECT_EQ(Get("/v1/network").second.contains("policy"), false);

  // The router's MAC is added, and the policy applies in the same change.
  auto [s2, set] = Post("/v1/network/policies", {{"policy", {{"name", "lab"}, {"mode", "global"}}}, {"here", true}});
  ASSERT_EQ(s2, 200) << tree::WriteJSON(set);
  EXPECT_EQ(set["summary"], "network policy lab set");
  auto p = svc_->CurrentProfile();
  ASSERT_EQ(p.network_policies.size(), 4u);
  // A new name goes to the end, index 3 after the first three. With a MAC known, the gateway list
  // stays empty.
  EXPECT_EQ(p.network_policies[3].match.router, std::vector<std::string>{"a4:2b:b0:01:02:03"});
  EXPECT_TRUE(p.network_policies[3].match.gateway.empty());
  EXPECT_EQ(Get("/v1/network").second["policy"], "lab");

  // Without a MAC the gateway goes in; an edit replaces in place.
  Join(On("10.30.0.5/16"));
  auto [s3, again] = Post("/v1/network/policies",
                          {{"policy", {{"name", "office"}, {"select", {{"Proxy", "A"}}}}}, {"here", true}});
  ASSERT_EQ(s3, 200) << tree::WriteJSON(again);
  p = svc_->CurrentProfile();
  EXPECT_EQ(p.network_policies[0].name, "office");
  EXPECT_EQ(p.network_policies[0].match.gateway[0].String(), "10.20.0.1");

  // Removal wins over "policy" and "here"; an unknown name is not found.
  auto [s4, gone] = Post("/v1/network/policies", {{"remove", "lab"}, {"here", true}, {"policy", {{"name", "x"}}}});
  ASSERT_EQ(s4, 200) << tree::WriteJSON(gone);
  EXPECT_EQ(gone["summary"], "network policy lab removed");
  // Four less "lab" makes three, so the policy "x" sent along was not added.
  EXPECT_EQ(svc_->CurrentProfile().network_policies.size(), 3u);
  auto [s5, missing] = Post("/v1/network/policies", {{"remove", "lab"}});
  EXPECT_EQ(s5, 404);
  EXPECT_EQ(missing["message"], "no network policy \"lab\"");
}

TEST_F(NetWatchTest, AuditTargetsAndRedaction) {
  Open();
  std::string sixteen, seventeen;
  for (int i = 1; i <= 17; ++i) {
    // The first sixteen targets go in one string and the seventeenth alone in the other; joined
    // below, they put one query on each side of the limit.
    std::string& q = i <= 16 ? sixteen : seventeen;
    q += (q.empty() ? "" : "&") + strfmt::Sprintf("target=10.0.0.%d", i);
  }
  seventeen = sixteen + "&" + seventeen;
  EXPECT_EQ(Get("/v1/net/audit", sixteen).first, 200);
  auto [s1, many] = Get("/v1/net/audit", seventeen);
  EXPECT_EQ(s1, 400);
  EXPECT_EQ(many["message"], "too many audit targets");
  // A host name is refused: it is not an IP address.
  auto [s2, name] = Get("/v1/net/audit", "target=example.com");
  EXPECT_EQ(s2, 400);
  EXPECT_EQ(name["message"], "invalid audit target");
  EXPECT_EQ(Get("/v1/net/audit", "redact=no").first, 400);

  // No helper: the one finding, and the Linux limitation.
  auto [s3, r] = Get("/v1/net/audit");
  ASSERT_EQ(s3, 200) << tree::WriteJSON(r);
  EXPECT_EQ(r["platform"], "linux");
  EXPECT_EQ(r["supported"], false);
  EXPECT_EQ(r["redacted"], true);
  ASSERT_EQ(r["findings"].size(), 1u);
  EXPECT_EQ(r["findings"][0]["id"], "helper_journal_unavailable");
  EXPECT_EQ(r["limitations"].size(), 1u);
  EXPECT_EQ(Get("/v1/net/audit", "redact=false").second["redacted"], false);
}

TEST_F(NetWatchTest, AuditAndRecoveryReadTheHelpersRecord) {
  Open();
  {
    std::lock_guard lock(engine_->mu);
    // An empty record is not the same as no record: the helper answered, so the finding about its
    // journal is gone.
    engine_->state = std::string("{}");
  }
  auto [s0, empty] = Get("/v1/net/audit");
  EXPECT_EQ(empty["changes"], tree::Tree::object());
  EXPECT_EQ(empty["findings"].size(), 0u);
  StartCore();
  // Stopping is what writes the recovery event, here with all counts at zero because the record
  // lists no services.
  ASSERT_TRUE(svc_->Stop());
  EXPECT_THAT(Events(), Contains("network: DNS recovery record: 0 restored, 0 external changes preserved, 0 pending; "
                                 "inspect network audit for details"));

  {
    std::lock_guard lock(engine_->mu);
    // Holds one service in each of three states and one leftover route, so every count in the
    // later event is 1 and each kind of finding has a source.
    engine_->state = std::string(R"({"dns":{"version":1,"at":"2026-01-02T03:04:05Z","services":{
      "Wi-Fi":{"before":["192.168.1.1"],"installed":["198.18.0.2"],"status":"restored"},
      "USB":{"before":[],"installed":["198.18.0.2"],"status":"pending","error":"busy"},
      "LAN":{"before":[],"installed":[],"status":"external_change"}}},
      "session":{"started_at":"2026-01-02T03:04:05Z","before":{"at":"2026-01-02T03:04:05Z","interfaces":[],"routes":[],"resolvers":[]},
      "residuals":[{"id":"route_left","severity":"warning","summary":"a route stayed","evidence":["10.0.0.0/8 via utun9"]}]}})");
  }
  auto [s1, r] = Get("/v1/net/audit");
  ASSERT_EQ(s1, 200) << tree::WriteJSON(r);
  std::vector<std::string> ids;
  for (const tree::Tree& f : r["findings"]) {
    ids.push_back(f.at("id").get<std::string>() + " " + f.at("summary").get<std::string>());
  }
  // Three findings from four entries: the restored service gives none, the other two services and
  // the route give one each.
  EXPECT_THAT(ids, testing::UnorderedElementsAre(
                       "route_left a route stayed",
                       "dns_recovery DNS change record: pending. Inspect the service recovery record.",
                       "dns_recovery DNS change record: external_change. Inspect the service recovery record."));
  // The audit is redacted unless told otherwise, so the route's evidence is left out.
  EXPECT_FALSE(r["findings"][0].contains("evidence"));
  // Service names are replaced by numbers in name order: LAN is 1, USB is 2 and Wi-Fi is 3.
  // Wi-Fi's earlier resolver shows only as its family and length, and USB's "busy" as a fixed
  // phrase.
  EXPECT_EQ(r["changes"]["dns"]["services"]["service-3"]["before"][0], "IPv4/32");
  EXPECT_EQ(r["changes"]["dns"]["services"]["service-2"]["error"], "DNS operation detail omitted");
  StartCore();
  ASSERT_TRUE(svc_->Stop());
  EXPECT_THAT(Events(), Contains("network: DNS recovery record: 1 restored, 1 external changes preserved, 1 pending; "
                                 "inspect network audit for details"));
}

}  // namespace
}  // namespace ostrel::daemon::network
