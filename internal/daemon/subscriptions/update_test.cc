// Subscription updates on a real service over a temporary data folder,
// against a scripted HTTP server on loopback: failures that keep the old
// nodes, plan alerts, node lists the profile cannot take, the due rule
// with its back-off under an injected clock, the route and the loop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/httpserve/server.h"
#include "internal/node/subscription.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::subscriptions {

// Takes the service lock and holds it while the due rule runs, so a test can ask which
// subscriptions are due at a given moment without starting any download.
struct SubUpdatePeer {
  static std::vector<std::string> Due(Service& s, core::Instant now) {
    auto lock = s.Lock();
    return s.SubscriptionsSlice().DueSubscriptionsLocked(now);
  }
};

namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Rides in every subscription address; never in what is stored.
constexpr std::string_view kToken = "s3cr3tTok3nXYZ";

// A provider's Clash document: groups, rules and rule providers around the
// proxies.
std::string ClashBody(const std::vector<std::string>& names) {
  // Names may repeat, so a test can send duplicates: {"HK", "JP", "HK"} gives ports 8388, 8389 and
  // 8390, and both HK entries share the password pw-HK. The list must hold at least one name,
  // because the proxy group reads names.front().
  std::string proxies;
  int port = 8388;
  for (const auto& n : names) {
    proxies += strfmt::Sprintf("  - {name: %s, type: ss, server: 127.0.0.1, port: %d, cipher: aes-256-gcm, "
                               "password: pw-%s}\n",
                               n, port++, n);
  }
  return "mixed-port: 7890\nallow-lan: false\nproxies:\n" + proxies +
         "proxy-groups:\n  - {name: Auto, type: url-test, proxies: [" + names.front() +
         "], url: 'http://www.gstatic.com/generate_204', interval: 300}\n"
         "rule-providers:\n  ads: {type: http, behavior: domain, url: 'https://example.com/ads.yaml', "
         "interval: 86400, path: ./ads.yaml}\n"
         "rules:\n  - RULE-SET,ads,REJECT\n  - MATCH,Auto\n";
}

// What one path answers.
struct Answer {
  // A step that sets only part of an answer still means success, since the status starts at 200.
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
};

// A scripted HTTP server on 127.0.0.1: each path answers what was set for
// it (404 otherwise) and counts its hits.
class SubServer {
 public:
  // The address of `path` with the token in its path and its query.
  std::string URL(std::string_view path) const {
    // For "/a" this gives an address that ends in /a/TOKEN?token=TOKEN. A stored or reported
    // address would therefore show the token whether its path or its query leaked, which is what
    // the Not(HasSubstr(kToken)) checks look for.
    return strfmt::Sprintf("http://%s%s/%s?token=%s", http_.Addr(), path, kToken, kToken);
  }
  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  // Indexing adds a zero entry for a path that was never asked for. Code that tests AllHits() with
  // contains() must take that map before it calls Hits() on the same paths.
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  std::map<std::string, int> AllHits() {
    std::lock_guard lock(mu_);
    return hits_;
  }

 private:
  // Cuts the last path segment, the token, to get back the key given to Set: "/a/TOKEN" is looked
  // up as "/a".
  void Serve(const httpserve::Request& r, httpserve::ResponseWriter& w) {
    const std::string path = r.path.substr(0, r.path.rfind('/'));
    Answer a{404, "", {}};
    {
      // The hit is counted before the lookup, so a path with no answer counts too, as a 404. The
      // answer is copied under the lock and written after it is released, so Set and Hits don't
      // wait for a response to go out.
      std::lock_guard lock(mu_);
      ++hits_[path];
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    for (const auto& [k, v] : a.headers) w.SetHeader(k, v);
    w.WriteHeader(a.status);
    if (!a.body.empty()) w.Write(a.body);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> hits_;
  // Must stay the last member. Members are built in order and destroyed in reverse, so the mutex
  // and both maps exist before a request can reach Serve and are still there until the server has
  // gone.
  LoopbackHTTP http_{[this](const httpserve::Request& r, httpserve::ResponseWriter& w) { Serve(r, w); }};
};

// Takes seconds, so expressions such as kDay0 - 48h or kDay0 minus some minutes convert without a
// cast.
core::Instant At(std::chrono::seconds since_epoch) {
  return core::Instant(std::chrono::system_clock::time_point(since_epoch));
}
// A fixed day for the injected clock.
constexpr std::chrono::seconds kDay0{1'780'000'000};

// A service over a temporary folder with a recording engine and a clock
// the test moves.
class SubUpdateTest : public ::testing::Test {
 protected:
  // `subs` are profile subscription items (YAML flow maps); `extra` goes
  // after them (groups, rules).
  void Open(const std::string& subs, const std::string& extra = "groups:\n  - {name: Proxy, type: select, use: [A]}\n"
                                                                  "rules:\n  - MATCH,Proxy\n",
            std::chrono::nanoseconds every = {}) {
    // Writes the profile first, because the service is created over this folder right after. The
    // function returns void since ASSERT_TRUE leaves its function with a plain return; if creation
    // fails, svc_ stays null.
    WriteFile(home_.path / "profile.yaml",
              strfmt::Sprintf("mode: rule\nlisten: %s\nbrowser_listen: %s\ndns:\n  direct: [127.0.0.1]\n"
                              "subscriptions:\n%s%s",
                              FreeListen(), FreeListen(), subs, extra));
    ServiceOptions o = FakeOptions(home_.path, engine_);
    // The service reads the time through this call, so MoveClock takes effect at its next look at
    // the clock, with no restart.
    o.clock = [this] { return core::Instant(now_.load()); };
    // A zero period, the default argument, leaves the option at its own default; only the
    // background loop test passes a value.
    if (every.count() > 0) o.sub_update_every = every;
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  // Background work is stopped before the service is destroyed. The null check covers tests where
  // Open failed or that dropped the service themselves.
  void TearDown() override {
    if (svc_) svc_->StopBackground();
    svc_.reset();
  }
  // Seeds a cache file before the service opens it.
  void Seed(const std::string& name, const SubCache& c) {
    // Uses the same SafeName mapping as CacheFile, so that a seeded record and one read back are
    // the same file.
    WriteFile(home_.path / "subscriptions" / (SafeName(name) + ".yaml"),
              tree::WriteYAML(tree::Encode(c, tree::Form::kYAML)));
  }
  std::string CacheFile(const std::string& name) {
    // A file that can't be read gives an empty string, not a test failure, so tests may look
    // before the first write has happened.
    auto t = safefile::ReadFile(home_.path / "subscriptions" / (SafeName(name) + ".yaml"));
    return t ? *t : "";
  }
  // The cache record as the file holds it.
  SubCache OnDisk(const std::string& name) {
    // Anything but an object leaves the record at its defaults and decode errors are ignored, so a
    // caller polling for nodes sees an empty list until there is a readable record.
    SubCache c;
    auto doc = tree::ReadYAML(CacheFile(name));
    if (doc && doc->is_object()) (void)tree::DecodeInto(*doc, c);
    return c;
  }
  static std::vector<std::string> Names(const SubCache& c) {
    std::vector<std::string> out;
    for (const auto& n : c.nodes) out.push_back(n.name);
    return out;
  }
  // Keeps the order in which the service lists its events; the tests rely on the newest being last
  // when they read back().
  std::vector<api::Event> EventsOf(std::string_view kind) {
    std::vector<api::Event> out;
    for (auto& e : svc_->RecordsSlice().Events(0)) {
      if (e.kind == kind) out.push_back(std::move(e));
    }
    return out;
  }
  // The load and the store are separate steps, so only the test thread may move the clock. The
  // cast is needed because the system clock's tick can be coarser than a nanosecond.
  void MoveClock(std::chrono::nanoseconds d) {
    now_.store(now_.load() + std::chrono::duration_cast<std::chrono::system_clock::duration>(d));
  }

  TempHome home_;
  SubServer srv_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  // Atomic because the background loop may read the clock while the test moves it.
  std::atomic<std::chrono::system_clock::time_point> now_{std::chrono::system_clock::time_point(kDay0)};
  // Declared last so that it is destroyed first: its options point to the engine, the clock value
  // and the folder held by the members above.
  std::unique_ptr<Service> svc_;
};

TEST_F(SubUpdateTest, FailingServerKeepsOldNodesCountsFailuresAndRecordsEvent) {
  srv_.Set("/a", {200, ClashBody({"HK", "JP", "HK"}), {}});
  Open(strfmt::Sprintf("  - {name: A, url: '%s', interval: 24h}\n", srv_.URL("/a")));
  ASSERT_TRUE(svc_->Start(false, false));
  // Starting may already have given the engine a configuration, so the later checks count from
  // here: one more after the success, none after the failures.
  const std::size_t starts = engine_->configs.size();

  auto first = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {});
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].nodes, 3);
  EXPECT_EQ((*first)[0].format, "clash");
  EXPECT_EQ(engine_->configs.size(), starts + 1) << "a successful update reloads the engine";
  // The provider sent HK twice. Node names must differ for rules and groups to pick one, so the
  // second is stored as "HK 2", and the engine gets that name too.
  EXPECT_THAT(Names(OnDisk("A")), ElementsAre("HK", "JP", "HK 2"));
  EXPECT_THAT(engine_->configs.back(), HasSubstr("HK 2"));

  srv_.Set("/a", {503, "", {}});
  // Separates the two times checked below: last_attempt must become day 0 plus one hour while
  // updated_at stays at day 0.
  MoveClock(1h);
  // Both rounds run at the same clock time. An update asked for by name ignores the back-off,
  // which would hold an automatic one for five minutes after the first failure.
  for (int round = 1; round <= 2; ++round) {
    auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {"A"});
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 1u);
    // The result reports what this download brought, so it says 0 nodes although three are still
    // cached. The call as a whole succeeds; the failure sits in the item.
    EXPECT_EQ((*r)[0].nodes, 0);
    EXPECT_FALSE((*r)[0].error.empty());
    EXPECT_THAT((*r)[0].error, Not(HasSubstr(kToken)));
    const SubCache disk = OnDisk("A");
    EXPECT_THAT(Names(disk), ElementsAre("HK", "JP", "HK 2")) << "round " << round;
    EXPECT_EQ(disk.failures, round);
    EXPECT_EQ(disk.last_attempt, core::Instant(now_.load()));
    EXPECT_EQ(disk.updated_at, core::Instant(std::chrono::system_clock::time_point(kDay0)));
    EXPECT_FALSE(disk.last_error.empty());
  }
  EXPECT_EQ(engine_->configs.size(), starts + 1) << "failed updates do not reload";
  EXPECT_THAT(CacheFile("A"), Not(HasSubstr(kToken)));
  auto events = EventsOf("subscription");
  // One event for each failed round; the successful update before them added none of this kind.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(events.back().text, HasSubstr("A: update failed ("));
  EXPECT_THAT(events.back().text, HasSubstr("still using its 3 cached node(s)"));
  EXPECT_THAT(events.back().text, Not(HasSubstr(kToken)));

  // The next success clears the failure bookkeeping.
  srv_.Set("/a", {200, ClashBody({"SG"}), {}});
  // One success is enough: the count drops from 2 to 0 and the stored error text and code are
  // emptied, so the next wait is the plain interval again.
  auto back = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {"A"});
  ASSERT_TRUE(back) << back.error().message;
  const SubCache disk = OnDisk("A");
  EXPECT_THAT(Names(disk), ElementsAre("SG"));
  EXPECT_EQ(disk.failures, 0);
  EXPECT_TRUE(disk.last_error.empty());
  EXPECT_TRUE(disk.last_error_code.empty());
}

TEST_F(SubUpdateTest, FailureCodesTable) {
  // The engine stays stopped: no retry through the listener.
  srv_.Set("/html", {200, "<!DOCTYPE html>\r\n<html><body>Please sign in</body></html>", {{"Content-Type", "text/html"}}});
  // A 204 is in the success range but has no body to read, so it is expected as an HTTP failure
  // with its status, not as a format error. The empty 200 below is the format error.
  srv_.Set("/nocontent", {204, "", {}});
  srv_.Set("/gone", {410, "", {}});
  srv_.Set("/empty", {200, "", {}});
  // Nothing listens on this port, so the connection itself fails and the code is sub.network. The
  // token is in the path to check that the connection error doesn't repeat it.
  const std::string dead = strfmt::Sprintf("http://127.0.0.1:%d/x/%s", testenv::FreePort(), kToken);
  Open(strfmt::Sprintf("  - {name: H, url: '%s'}\n  - {name: N, url: '%s'}\n  - {name: G, url: '%s'}\n"
                       "  - {name: E, url: '%s'}\n  - {name: D, url: '%s'}\n",
                       srv_.URL("/html"), srv_.URL("/nocontent"), srv_.URL("/gone"), srv_.URL("/empty"), dead),
       "rules:\n  - MATCH,DIRECT\n");
  // Five failing subscriptions still make a successful call: each failure is reported in its own
  // item.
  auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {});
  ASSERT_TRUE(r) << r.error().message;
  // Listed in profile order, because results come back in that order and are compared by index.
  struct Want {
    const char* name;
    const char* code;
    api::Args args;
  } want[] = {
      {"H", "sub.format", {}},
      {"N", "sub.http", {{"status", "204"}}},
      {"G", "sub.http", {{"status", "410"}}},
      {"E", "sub.format", {}},
      {"D", "sub.network", {}},
  };
  ASSERT_EQ(r->size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const auto& got = (*r)[i];
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.error_code, want[i].code) << got.name << ": " << got.error;
    EXPECT_EQ(got.error_args, want[i].args) << got.name;
    EXPECT_EQ(got.nodes, 0) << got.name;
    EXPECT_THAT(got.error, Not(HasSubstr(kToken))) << got.name;
    const SubCache disk = OnDisk(got.name);
    // The code and its arguments must reach the cache file as well as the answer, so that the
    // reason can still be shown after this call.
    EXPECT_EQ(disk.last_error_code, want[i].code) << got.name;
    EXPECT_EQ(disk.last_error_args, want[i].args) << got.name;
    EXPECT_EQ(disk.failures, 1) << got.name;
  }
  EXPECT_THAT(r->at(1).error, HasSubstr("204"));
}

TEST_F(SubUpdateTest, ChoosesByNameInProfileOrder) {
  srv_.Set("/a", {200, ClashBody({"HK"}), {}});
  srv_.Set("/b", {200, ClashBody({"JP"}), {}});
  Open(strfmt::Sprintf("  - {name: A, url: '%s'}\n  - {name: B, url: '%s'}\n", srv_.URL("/a"), srv_.URL("/b")));
  // Names act as a filter over the profile: an unknown name is passed over if another matches,
  // repeats count once, the order asked for is ignored, and an empty list means all. Only a list
  // that matches nothing is an error.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;  // empty: not_found
  } cases[] = {
      {{"A", "Nope"}, {"A"}},
      {{"B", "A", "B"}, {"A", "B"}},
      {{}, {"A", "B"}},
      {{"Nope"}, {}},
  };
  for (const auto& c : cases) {
    auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), c.names);
    if (c.want.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "not_found");
      EXPECT_EQ(r.error().message, "no matching subscription");
      EXPECT_EQ(r.error().suggestion, "`ostrel sub list` shows subscriptions");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    std::vector<std::string> got;
    for (const auto& x : *r) got.push_back(x.name);
    EXPECT_EQ(got, c.want);
  }
}

// A rule names a node of the subscription; the provider drops that node.
// The profile cannot take the new list, so the records it was to bring in
// are put back in memory and on disk, and the next edit still works.
TEST_F(SubUpdateTest, NodesThatNoLongerResolveLeaveOldRecordsInUse) {
  // The old list is seeded because the profile has a rule that names HK: without a cached HK node
  // the rule would have nothing to point to when the service opens.
  auto old_nodes = node::ParseSubscription(ClashBody({"HK", "JP"}));
  ASSERT_TRUE(old_nodes);
  SubCache seeded;
  seeded.nodes = old_nodes->nodes;
  seeded.format = "clash";
  seeded.updated_at = At(kDay0 - 48h);
  seeded.last_attempt = seeded.updated_at;
  Seed("A", seeded);
  // The usage header is here so that the put-back can be checked for more than nodes: the seeded
  // record has no usage, so none may remain on disk afterwards.
  srv_.Set("/a", {200, ClashBody({"JP", "SG"}), {{"Subscription-Userinfo", "upload=1; download=2; total=1000"}}});
  Open(strfmt::Sprintf("  - {name: A, url: '%s', interval: 24h}\n", srv_.URL("/a")),
       "groups:\n  - {name: Proxy, type: select, use: [A]}\nrules:\n  - DOMAIN,hk.example,HK\n  - MATCH,Proxy\n");
  ASSERT_TRUE(svc_->Start(false, false));
  const std::size_t starts = engine_->configs.size();
  const std::string rev = svc_->CurrentRevision();

  // The download works and parses; it is the profile check afterwards that fails. That makes the
  // whole call an error, unlike a failed download, which is reported inside its item.
  auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {"A"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "invalid");
  EXPECT_THAT(r.error().message, HasSubstr("update A: "));
  EXPECT_EQ(engine_->configs.size(), starts);
  EXPECT_EQ(svc_->CurrentRevision(), rev);

  // Put back in memory (what builds see) and on disk, with the refusal
  // counted so that the back-off spaces out the retries.
  const SubCache mem = ServicePeer::LoadSub(*svc_, "A");
  EXPECT_THAT(Names(mem), ElementsAre("HK", "JP"));
  const SubCache disk = OnDisk("A");
  EXPECT_THAT(Names(disk), ElementsAre("HK", "JP"));
  EXPECT_FALSE(disk.usage.has_value());
  EXPECT_EQ(disk.updated_at, seeded.updated_at);
  EXPECT_EQ(disk.failures, 1);
  EXPECT_THAT(disk.last_error, HasSubstr("not applied"));
  // The seeded success is 48 hours old with a 24 hour interval, so by age it would be due. It is
  // not, because the refusal counts as failure 1 and starts a five minute wait.
  EXPECT_THAT(SubUpdatePeer::Due(*svc_, core::Instant(now_.load())), testing::IsEmpty());

  // Later edits are not refused over nodes that never went live.
  auto edit = svc_->ChangeProfileWithBackup(Summary{"test.edit", "test edit", {}}, false, [](profile::Profile& p) {
    p.rules.insert(p.rules.begin(), "DOMAIN,jp.example,JP");
    return api::Result<void>();
  });
  EXPECT_TRUE(edit) << edit.error().message;
}

TEST_F(SubUpdateTest, PlanAlertsNotifyOncePerChange) {
  Open(strfmt::Sprintf("  - {name: A, url: '%s'}\n", srv_.URL("/a")));
  const std::string body = ClashBody({"HK"});
  // Captures the body by reference, and every step shares it, so between steps only the usage
  // header changes.
  auto usage = [&](const std::string& v) { return Answer{200, body, {{"Subscription-Userinfo", v}}}; };
  struct Step {
    Answer answer;
    std::string alerted;                  // the word kept afterwards
    // Against a total of 1000, the first step has used 920, over the 90% mark, and 950 is still
    // the same word, so nothing new is raised. At exactly 1000 the word changes. After the renewal
    // empties the word, 905 notifies again.
    std::vector<std::string> new_codes;   // notifications this step raises
  } steps[] = {
      {usage("upload=500; download=420; total=1000"), "low", {"sub.low"}},
      {usage("upload=500; download=450; total=1000"), "low", {}},
      {usage("upload=600; download=400; total=1000"), "exhausted", {"sub.exhausted"}},
      {{200, body, {}}, "exhausted", {}},  // no usage header: the word stays
      {usage("upload=1; download=1; total=1000"), "", {}},  // renewed: cleared silently
      {usage("upload=900; download=5; total=1000"), "low", {"sub.low"}},
  };
  // Index of the first event not yet checked, so that each step compares only the events it raised
  // itself.
  std::size_t seen = 0;
  int i = 0;
  for (const auto& s : steps) {
    srv_.Set("/a", s.answer);
    auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {"A"});
    ASSERT_TRUE(r) << r.error().message;
    const SubCache disk = OnDisk("A");
    EXPECT_EQ(disk.alerted, s.alerted) << "step " << i;
    EXPECT_EQ(disk.usage.has_value(), s.answer.headers.contains("Subscription-Userinfo")) << "step " << i;
    std::vector<std::string> codes;
    auto events = EventsOf("subscription");
    for (std::size_t k = seen; k < events.size(); ++k) codes.push_back(events[k].code);
    seen = events.size();
    EXPECT_EQ(codes, s.new_codes) << "step " << i;
    ++i;
  }
  auto events = EventsOf("subscription");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().text, "A: the plan has used 90% of its data");
  EXPECT_EQ(events.back().args, (api::Args{{"name", "A"}}));
  std::vector<std::string> notified;
  for (const auto& n : svc_->RecordsSlice().Notifications(0).recent) notified.push_back(n.code);
  // A superset match, because the service may raise notifications of other kinds as well.
  EXPECT_THAT(notified, testing::IsSupersetOf({"sub.low", "sub.exhausted"}));
}

// Which subscriptions one automatic run updates, by interval and cache
// bookkeeping, at one moment of the injected clock.
TEST_F(SubUpdateTest, DueRuleTable) {
  // After three failures the wait is 5 minutes doubled twice, 20 minutes, so 19 is too early and
  // 20 is due. The wait runs from the later of the last attempt and the last success. An interval
  // that is empty, zero, negative or unreadable, such as "1d", is never due.
  struct Case {
    const char* name;
    const char* interval;
    std::optional<std::chrono::minutes> updated_ago;  // none: never downloaded
    std::int64_t failures;
    std::optional<std::chrono::minutes> attempt_ago;
    bool due;
  } cases[] = {
      {"day-old", "24h", 25h, 0, {}, true},
      {"fresh", "24h", 1h, 0, {}, false},
      {"just-due", "24h", 24h, 0, {}, true},
      {"three-failures-19m", "24h", 1h, 3, 19min, false},
      {"three-failures-20m", "24h", 1h, 3, 20min, true},
      {"attempt-older-than-success", "24h", 10min, 3, 2h, false},  // waits from the success
      {"attempt-older-than-success-2", "24h", 20min, 3, 2h, true},
      {"never", "24h", {}, 0, {}, true},
      {"never-failed-1m-ago", "24h", {}, 1, 1min, false},
      {"never-failed-5m-ago", "24h", {}, 1, 5min, true},
      {"minutes-form", "90m", 91min, 0, {}, true},
      {"manual", "manual", {}, 0, {}, false},
      {"off", "off", {}, 0, {}, false},
      {"zero", "0", {}, 0, {}, false},
      {"by-hand", "", {}, 0, {}, false},
      {"unreadable", "1d", {}, 0, {}, false},
      {"negative", "-1h", {}, 0, {}, false},
  };
  std::string subs;
  for (const auto& c : cases) {
    subs += strfmt::Sprintf("  - {name: %s, url: '%s', interval: '%s'}\n", c.name, srv_.URL(std::string("/") + c.name),
                            c.interval);
    // A missing time leaves the field unset, which is how the record says that nothing was ever
    // downloaded or tried.
    SubCache rec;
    if (c.updated_ago) rec.updated_at = At(kDay0 - *c.updated_ago);
    if (c.attempt_ago) rec.last_attempt = At(kDay0 - *c.attempt_ago);
    rec.failures = c.failures;
    if (c.failures > 0) rec.last_error = "HTTP 503 Service Unavailable";
    Seed(c.name, rec);
  }
  Open(subs, "rules:\n  - MATCH,DIRECT\n");
  // No answers are set for these paths, so each download ends in a 404. That doesn't matter here:
  // the server counts the request, and being asked at all is what shows a subscription was due.
  svc_->SubscriptionsSlice().AutoUpdate(core::Context());
  // Taken before the updates by hand below, which add hits for subscriptions that must not have
  // been due.
  const auto hits = srv_.AllHits();
  for (const auto& c : cases) {
    EXPECT_EQ(hits.contains(std::string("/") + c.name), c.due) << c.name;
  }
  // "manual", "off" and "0" are still updated by hand.
  auto r = svc_->SubscriptionsSlice().UpdateSubscriptions(core::Context(), {"manual", "off", "zero"});
  ASSERT_TRUE(r);
  // Exactly one hit each: a higher sum would mean that the automatic run had asked for them too.
  EXPECT_EQ(srv_.Hits("/manual") + srv_.Hits("/off") + srv_.Hits("/zero"), 3);
}

// The retry back-off, driven through AutoUpdate against a server that
// keeps failing: the wait after each failure, then the interval.
TEST_F(SubUpdateTest, BackOffTableThroughAutoUpdate) {
  using std::chrono::minutes;
  // The wait is 5 minutes doubled after each further failure, capped at the interval. For 24h the
  // ninth is 1280 minutes and the tenth would be 2560, so it becomes 24h; for 1h the fifth would
  // be 80 minutes and becomes 1h.
  struct Case {
    const char* interval;
    std::vector<minutes> waits;  // after failure 1, 2, ...
  } cases[] = {
      {"24h", {5min, 10min, 20min, 40min, 80min, 160min, 320min, 640min, 1280min, 24h, 24h}},
      {"1h", {5min, 10min, 20min, 40min, 1h, 1h}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval);
    // The previous service must be gone before Open writes a new profile into the same folder. The
    // name differs for each interval, so the second case starts without a cache record.
    svc_.reset();
    const std::string name = std::string("every-") + c.interval;
    const std::string path = "/" + name;
    Open(strfmt::Sprintf("  - {name: %s, url: '%s', interval: %s}\n", name, srv_.URL(path), c.interval),
         "rules:\n  - MATCH,DIRECT\n");
    srv_.Set(path, {503, "", {}});
    int hits = srv_.Hits(path);
    svc_->SubscriptionsSlice().AutoUpdate(core::Context());  // never downloaded: due at once
    ASSERT_EQ(srv_.Hits(path), ++hits);
    for (std::size_t f = 0; f < c.waits.size(); ++f) {
      // Stops one second short of the wait, then moves the last second, which pins the limit: not
      // due just before it, due exactly on it.
      MoveClock(c.waits[f] - 1s);
      svc_->SubscriptionsSlice().AutoUpdate(core::Context());
      EXPECT_EQ(srv_.Hits(path), hits) << "failures " << f + 1 << ": tried before the wait";
      MoveClock(1s);
      svc_->SubscriptionsSlice().AutoUpdate(core::Context());
      EXPECT_EQ(srv_.Hits(path), ++hits) << "failures " << f + 1 << ": not tried after the wait";
      // Takes the real count again, so that one wrong step doesn't make all later ones fail as
      // well.
      hits = srv_.Hits(path);
    }
    // One failure from the first attempt plus one for each wait: 12 for the 24h case and 7 for the
    // 1h case.
    EXPECT_EQ(OnDisk(name).failures, static_cast<std::int64_t>(c.waits.size()) + 1);

    // A success resets the wait to the interval.
    srv_.Set(path, {200, ClashBody({"HK"}), {}});
    // The last wait equals the interval, so this step makes the subscription due for the attempt
    // that succeeds.
    MoveClock(c.waits.back());
    svc_->SubscriptionsSlice().AutoUpdate(core::Context());
    ASSERT_EQ(OnDisk(name).failures, 0);
    hits = srv_.Hits(path);
    // Counted from the success just made. One second before the full interval nothing may be
    // downloaded, which also shows that the five minute wait no longer applies.
    MoveClock(std::string_view(c.interval) == "1h" ? 1h - 1s : 24h - 1s);
    svc_->SubscriptionsSlice().AutoUpdate(core::Context());
    EXPECT_EQ(srv_.Hits(path), hits);
    MoveClock(1s);
    svc_->SubscriptionsSlice().AutoUpdate(core::Context());
    EXPECT_EQ(srv_.Hits(path), hits + 1);
    svc_.reset();
  }
}

TEST_F(SubUpdateTest, RouteUpdatesAndRefusesDryRun) {
  srv_.Set("/a", {200, ClashBody({"HK", "JP"}), {}});
  Open(strfmt::Sprintf("  - {name: A, url: '%s'}\n", srv_.URL("/a")));
  // A null list and an empty body both mean every subscription. An unknown name, a dry run and
  // broken JSON must be refused before anything is downloaded, which the hit count checks.
  struct Case {
    const char* body;
    int status;
    const char* error;  // "" for success
  } cases[] = {
      {R"({"names":null})", 200, ""},
      {R"({"names":["A"]})", 200, ""},
      {"", 200, ""},
      {R"({"names":["Nope"]})", 404, "not_found"},
      {R"({"names":["A"],"dry_run":true})", 400, "bad_request"},
      {R"({"names":)", 400, "bad_request"},
  };
  for (const auto& c : cases) {
    const int before = srv_.Hits("/a");
    auto [status, answer] = ServeRoute(*svc_, "POST", "/v1/subscriptions/update", "", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    if (*c.error) {
      EXPECT_EQ(answer.value("error", ""), c.error) << c.body;
      EXPECT_EQ(srv_.Hits("/a"), before) << c.body << ": downloaded anyway";
      continue;
    }
    ASSERT_TRUE(answer.is_array()) << c.body;
    ASSERT_EQ(answer.size(), 1u);
    // The fallback values differ from the expected ones, so a missing key fails the check too.
    EXPECT_EQ(answer[0].value("name", ""), "A");
    EXPECT_EQ(answer[0].value("nodes", 0), 2);
    EXPECT_EQ(answer[0].value("format", ""), "clash");
    EXPECT_FALSE(answer[0].contains("error"));
    EXPECT_EQ(srv_.Hits("/a"), before + 1);
  }
}

// The background group runs the automatic update on its period (here a
// short one); a never-downloaded subscription is due on the first tick.
TEST_F(SubUpdateTest, BackgroundLoopRunsAutoUpdate) {
  srv_.Set("/a", {200, ClashBody({"HK"}), {}});
  Open(strfmt::Sprintf("  - {name: A, url: '%s', interval: 24h}\n", srv_.URL("/a")),
       "groups:\n  - {name: Proxy, type: select, use: [A]}\nrules:\n  - MATCH,Proxy\n", 20ms);
  core::Context ctx = core::Context().WithCancel();
  svc_->Background(ctx);
  // The limit uses the steady clock because the service's clock stands still until the test moves
  // it. Polling ends as soon as the nodes are on disk.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       OnDisk("A").nodes.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(Names(OnDisk("A")), ElementsAre("HK"));
  // Due again once the service clock has passed the interval.
  const int hits = srv_.Hits("/a");
  MoveClock(24h);
  for (auto until = std::chrono::steady_clock::now() + 10s;
       srv_.Hits("/a") == hits && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  // Exactly one more, although the loop keeps ticking every 20 ms: the service clock has stopped
  // again, so after this update the subscription is not due.
  EXPECT_EQ(srv_.Hits("/a"), hits + 1);
  ctx.Cancel();
  svc_->StopBackground();
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
