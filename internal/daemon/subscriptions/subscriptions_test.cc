// The subscription list, add and remove on a real service over a temporary
// data folder, downloading from nginx and a python3 server on loopback; the
// https and through-the-listener cases run the real in-process engine with
// dante leaving from 127.0.0.2.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/ostrel/subs_fixture_test.h"
#include "internal/core/httpclient.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/outbound/peers_test.h"

namespace ostrel::daemon::subscriptions {
namespace {

namespace fs = std::filesystem;
namespace sf = subsfixture;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

// Rides in the path and the query of the addresses; never shown.
constexpr std::string_view kToken = "s3cretT0kenForTheAirport42";
// An owning std::string beside the view: the tests build paths and URLs by joining it with `+`,
// while the view serves the searches for a leak.
const std::string kTok(kToken);

// A file that cannot be opened reads as an empty string and raises no error, so a caller that must
// tell missing from empty checks for the file itself.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every file under the folder, concatenated.
std::string AllFiles(const fs::path& dir) {
  std::string all;
  std::error_code ec;
  // With the error_code a missing folder gives an empty range instead of an exception, and the
  // result is then an empty string.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file()) all += ReadText(e.path());
  }
  return all;
}

// The tests below rely on this document having three nodes with "HK 01" first: the counts of 3 and
// the line picked for a group both come from here.
const std::string kBody = sf::ClashDoc({sf::SsProxy("HK 01", 8388, "aes-256-gcm", "pw-hk"),
                                        sf::SsProxy("JP 01", 8389, "aes-256-gcm", "pw-jp"),
                                        sf::SocksProxy("US 01", 1080)});

// Proxy starts with DIRECT as its one member. The text is edited by string work: some tests append
// top-level keys after the rules, others insert list items straight after "groups:" or straight
// before "rules:", so both keys must stay at the start of a line, with the groups directly ahead
// of the rules.
const std::string kStarter =
    "mode: rule\nlisten: 127.0.0.1:1\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
    "rules: [\"MATCH,Proxy\"]\n";

// The servers and the folder they serve from are made once and shared by the whole suite, while
// home_ is new for each test. Files put on the servers and their hit counts therefore carry over
// from one test to the next, but profiles, cache records and state do not.
class SubscriptionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempHome();
    // The servers are given this folder's path, so the folder is made before them and deleted
    // after them in TearDownTestSuite.
    srv_ = new sf::SubServers(dir_->path);
    // A set-up problem is only kept here; SetUp reads it before each test and skips, so the
    // missing files are never asked for.
    if (!srv_->problem.empty()) return;
    // The token is part of the file name, which lets Hits(kTok) count the requests made for it.
    srv_->Put(kTok + ".yaml", kBody);
    srv_->Put("links-" + kTok + ".txt",
              sf::LinkList({sf::SsLink("SG 01", 8390, "aes-256-gcm", "pw-sg"),
                            sf::SsLink("SG 02", 8391, "aes-256-gcm", "pw-sg2")}));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete dir_;
  }
  void SetUp() override {
    // A skip raised in SetUp also keeps the test body from running, so the bodies can take working
    // servers for granted.
    if (!srv_->problem.empty()) GTEST_SKIP() << srv_->problem;
  }

  // Trusts the test certificate; short limits.
  static HTTPClient TestClient() {
    HTTPClient c;
    proxycore::tls::ClientOptions tls;
    tls.certificate_path = srv_->ca_path();
    c.tls = core::TLSFor(tls);
    c.timeout = 5s;
    c.header_timeout = 5s;
    c.tls_timeout = 5s;
    return c;
  }

  // Writes the profile into the current home_.path and builds a service on it, with a FakeEngine
  // unless the caller passes an engine. A failure is recorded here and comes back as a null
  // pointer, which is why callers assert on the result before using it.
  std::unique_ptr<Service> NewService(const std::string& profile, std::shared_ptr<core::Core> engine = nullptr) {
    WriteFile(home_.path / "profile.yaml", profile);
    ServiceOptions o = FakeOptions(home_.path, engine ? engine : std::make_shared<FakeEngine>());
    o.http = TestClient();
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  // The token appears three times in this address: in the file name, in an extra path segment and
  // as the value in the query. Masking that misses one of the three still leaves the token to be
  // found.
  static std::string TokURL(bool tls = false) { return srv_->Sub(kTok + ".yaml", tls) + "/" + kTok + "?token=" + kTok; }

  // Built from home_.path at the time of the call, so it follows the tests that swap that path
  // between cases.
  fs::path CacheFile(std::string_view name) const {
    return home_.path / "subscriptions" / (SafeName(name) + ".yaml");
  }

  // The pointer leads into `p`, so the caller must hold the profile in a variable that outlives
  // it; a temporary from CurrentProfile() would leave it dangling. Null means no such name.
  static const profile::Subscription* Find(const profile::Profile& p, std::string_view name) {
    for (const auto& s : p.subscriptions) {
      if (s.name == name) return &s;
    }
    return nullptr;
  }
  static const profile::Group* FindGroup(const profile::Profile& p, std::string_view name) {
    for (const auto& g : p.groups) {
      if (g.name == name) return &g;
    }
    return nullptr;
  }

  static TempHome* dir_;
  static sf::SubServers* srv_;
  // A service made in a test body is a local there and is destroyed before the fixture's members,
  // so its folder outlives it.
  TempHome home_;
};
TempHome* SubscriptionsTest::dir_ = nullptr;
sf::SubServers* SubscriptionsTest::srv_ = nullptr;

TEST_F(SubscriptionsTest, AddRefusesBadRequestsBeforeDownloading) {
  auto svc = NewService(kStarter + "subscriptions:\n  - {name: Home, url: \"http://127.0.0.1:9/x\"}\n");
  ASSERT_TRUE(svc);
  const std::string before = svc->CurrentRevision();
  // Read as a baseline and compared later, because the servers are shared and earlier tests may
  // already have raised the count.
  const int hits = srv_->Hits(kTok);
  struct Case {
    const char* name;
    api::SubscriptionAdd req;
    std::string code, message, reason;
  } cases[] = {
      {"no name", {.url = TokURL(), .update = true}, "bad_request", "name and url are required", ""},
      {"no url", {.name = "A", .update = true}, "bad_request", "name and url are required", ""},
      {"ftp", {.name = "A", .url = "ftp://127.0.0.1/" + kTok, .update = true}, "bad_request",
       "url must be http or https", ""},
      {"no address at all", {.name = "A", .url = "just words", .update = true}, "bad_request",
       "url must be http or https", ""},
      {"a bad interval", {.name = "A", .url = TokURL(), .interval = "soon", .update = true}, "bad_request", "", ""},
      {"a name taken", {.name = "Home", .url = TokURL(), .update = true}, "invalid", "subscription \"Home\" exists",
       "sub.exists"},
  };
  for (const auto& c : cases) {
    auto got = svc->SubscriptionsSlice().AddSubscription(core::Context(), c.req);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name << ": " << got.error().message;
    // An empty message in the table leaves the wording open, as for the bad interval, where just
    // the code and the empty reason are fixed.
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message) << c.name;
    }
    EXPECT_EQ(got.error().reason_code, c.reason) << c.name;
    if (!c.reason.empty()) {
      // "Home" can be written out because the taken name is the one row that expects a reason
      // code.
      EXPECT_EQ(got.error().reason_args, (api::Args{{"name", "Home"}}));
    }
  }
  EXPECT_EQ(srv_->Hits(kTok), hits) << "a refused add downloaded";
  EXPECT_EQ(svc->CurrentRevision(), before);

  // Upper-case HTTPS is a scheme like any other; a dry run downloads nothing.
  auto upper = svc->SubscriptionsSlice().AddSubscription(
      core::Context(), {.name = "Up", .url = "HTTPS://127.0.0.1:1/" + kTok, .update = true, .dry_run = true});
  ASSERT_TRUE(upper.has_value()) << upper.error().message;
  EXPECT_TRUE(upper->dry_run);
  // Although `update` is set, the dry run answers with the plain code and not "sub.added_nodes",
  // since it has no downloaded nodes to count.
  EXPECT_EQ(upper->summary_code, "sub.added");
  EXPECT_FALSE(fs::exists(CacheFile("Up")));
  EXPECT_EQ(svc->CurrentRevision(), before);
}

// Each row adds a subscription S to a fresh service and then checks the answer, the stored
// profile, the listing and the cache file against each other, so a row fails if those four
// disagree.
TEST_F(SubscriptionsTest, AddTakesIntervalAndGroup) {
  const std::string groups = "  - {name: Auto, type: url-test, proxies: [DIRECT]}\n";
  struct Case {
    const char* name;
    api::SubscriptionAdd req;
    // The interval as the profile stores it. A requested "90m" is kept as "1h30m0s" and a
    // suggested one as "6h0m0s", while the default stays "24h" and "manual" becomes an empty
    // string.
    std::string interval;
    std::vector<std::string> proxy_use, auto_use;  // "use" lists afterwards
    bool new_group = false;                         // a select group named req.group appended
    // Zero stands for an add without a download. It also selects the expected summary code and
    // whether a cache file must exist.
    std::int64_t nodes = 0;
  } cases[] = {
      {"the provider's 6 hours", {.name = "S", .url = TokURL(), .group = "Proxy", .update = true}, "6h0m0s", {"S"},
       {}, false, 3},
      {"no suggestion: 24h",
       {.name = "S", .url = srv_->Plain("links-" + kTok + ".txt"), .group = "Auto", .update = true}, "24h", {},
       {"S"}, false, 2},
      {"manual stores none", {.name = "S", .url = TokURL(), .interval = "manual", .update = true}, "", {}, {}, false,
       3},
      {"the request's own, normalised", {.name = "S", .url = TokURL(), .interval = "90m", .update = true},
       "1h30m0s", {}, {}, false, 3},
      {"no download: 24h and no nodes", {.name = "S", .url = TokURL(), .group = "Streaming"}, "24h", {}, {}, true,
       0},
  };
  for (const auto& c : cases) {
    TempHome fresh;
    // Exchanging the paths gives this case an empty home, and CacheFile and NewService follow
    // because both read home_.path.
    home_.path.swap(fresh.path);
    std::string text = kStarter;
    // Replacing zero characters is an insertion: the Auto group lands just before "rules:", which
    // makes it the last item of the groups list.
    text.replace(text.find("rules:"), 0, groups);
    auto svc = NewService(text);
    ASSERT_TRUE(svc) << c.name;
    auto got = svc->SubscriptionsSlice().AddSubscription(core::Context(), c.req);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_TRUE(got->applied) << c.name;
    EXPECT_EQ(got->summary_code, c.nodes > 0 ? "sub.added_nodes" : "sub.added") << c.name;
    if (c.nodes > 0) {
      // Only the start is compared, because the summary can go on, for example with "; Proxy now
      // uses HK 01" when the add also moves a group to a new line.
      EXPECT_TRUE(got->summary.starts_with("subscription S added with " + std::to_string(c.nodes) + " node(s)"))
          << c.name << ": " << got->summary;
      EXPECT_EQ(got->summary_args, (api::Args{{"name", "S"}, {"count", std::to_string(c.nodes)}})) << c.name;
    }
    // A subscription no group uses is said to be offered nowhere.
    const bool grouped = !c.proxy_use.empty() || !c.auto_use.empty() || c.new_group;
    // Checked in both directions: a grouped add must not carry this warning, and an ungrouped one
    // must.
    const bool warned = std::any_of(got->warnings.begin(), got->warnings.end(), [](const std::string& w) {
      return w.starts_with("no group uses subscription \"S\", so its nodes are offered nowhere yet");
    });
    EXPECT_EQ(warned, !grouped) << c.name;
    const profile::Profile p = svc->CurrentProfile();
    const auto* sub = Find(p, "S");
    ASSERT_NE(sub, nullptr) << c.name;
    EXPECT_EQ(sub->interval, c.interval) << c.name;
    EXPECT_EQ(sub->url, c.req.url) << c.name;
    // Proxy and Auto are both in the profile written above, so these lookups are used without a
    // null check.
    EXPECT_EQ(FindGroup(p, "Proxy")->use, c.proxy_use) << c.name;
    EXPECT_EQ(FindGroup(p, "Auto")->use, c.auto_use) << c.name;
    const auto* made = FindGroup(p, "Streaming");
    // A group name that the profile lacks is created by the add. "Streaming" becomes a select
    // group that uses S and lists no proxies of its own, even when nothing was downloaded.
    EXPECT_EQ(made != nullptr, c.new_group) << c.name;
    if (made) {
      EXPECT_EQ(made->type, "select");
      EXPECT_EQ(made->use, std::vector<std::string>{"S"});
      EXPECT_TRUE(made->proxies.empty());
    }
    auto list = svc->SubscriptionsSlice().Subscriptions(false);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].nodes, c.nodes) << c.name;
    EXPECT_EQ(fs::exists(CacheFile("S")), c.nodes > 0) << c.name;
    // Put back so that `fresh` holds its own folder again when it goes out of scope. The service
    // is declared after `fresh`, so it is destroyed before it at the end of the round.
    home_.path.swap(fresh.path);
  }
}

// Adding moves the main group off DIRECT to the first new line.
TEST_F(SubscriptionsTest, AddPicksTheFirstNewLine) {
  auto svc = NewService(kStarter);
  ASSERT_TRUE(svc);
  auto got = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "air", .url = TokURL(), .group = "Proxy", .update = true});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  ASSERT_TRUE(got->selected.has_value());
  // The group was on DIRECT, its sole member, and moves to the first node in kBody.
  EXPECT_EQ(*got->selected, (api::Selection{"Proxy", "HK 01"}));
  EXPECT_EQ(got->summary, "subscription air added with 3 node(s); Proxy now uses HK 01");
  // The choice must be in the service's state as well as in the answer.
  EXPECT_EQ(svc->StateCopy().selected["Proxy"], "HK 01");
}

// The listing: the plan with its days, the URL masked unless asked for
// with exactly "true", an empty list as [] through the route.
TEST_F(SubscriptionsTest, ListShowsThePlanAndMasksTheURL) {
  auto svc = NewService(kStarter);
  ASSERT_TRUE(svc);
  auto empty = ServeRoute(*svc, "GET", "/v1/subscriptions");
  EXPECT_EQ(empty.first, 200);
  EXPECT_EQ(empty.second, tree::Tree::array());

  ASSERT_TRUE(svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "air", .url = TokURL(true), .update = true}).has_value());
  auto list = svc->SubscriptionsSlice().Subscriptions(false);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const api::SubscriptionInfo& i = (*list)[0];
  EXPECT_EQ(i.nodes, 3);
  EXPECT_EQ(i.suggested_interval, "6h0m0s");
  ASSERT_TRUE(i.usage.has_value());
  // In binary units the plan is 4 GiB used of 100 GiB (4294967296 of 107374182400 bytes), which
  // leaves 103079215104 bytes, or 96 GiB.
  EXPECT_EQ(i.usage->used, 4294967296);
  EXPECT_EQ(i.usage->total, 107374182400);
  EXPECT_EQ(i.usage->remaining, 107374182400 - 4294967296);
  EXPECT_EQ(i.usage->expire, "2100-01-01T00:00:00Z");
  // The days left depend on the day the test runs, so only a lower bound is checked against the
  // expiry in 2100.
  EXPECT_TRUE(i.usage->days_left.has_value() && *i.usage->days_left > 1000);
  EXPECT_NE(i.updated_at, core::Instant{});
  EXPECT_EQ(i.url.find(kToken), std::string::npos) << i.url;

  for (const std::string query : {"", "secrets=yes", "secrets=TRUE", "secrets=1"}) {
    auto [status, body] = ServeRoute(*svc, "GET", "/v1/subscriptions", query);
    EXPECT_EQ(status, 200);
    // The search covers the whole encoded answer, so a token in a field other than the URL fails
    // here too.
    EXPECT_EQ(body.dump().find(kToken), std::string::npos) << query << ": " << body.dump();
  }
  auto [status, body] = ServeRoute(*svc, "GET", "/v1/subscriptions", "secrets=true");
  EXPECT_EQ(status, 200);
  ASSERT_TRUE(body.is_array() && body.size() == 1) << body.dump();
  EXPECT_EQ(body[0].value("url", ""), TokURL(true));
}

// A failed change transaction leaves no cache record, and the name is free
// for the next add.
TEST_F(SubscriptionsTest, FailedAddLeavesNoRecord) {
  auto svc = NewService(kStarter);
  ASSERT_TRUE(svc);
  // The filter does not compile, so the profile does not resolve.
  auto bad = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "air", .url = TokURL(), .filter = "(", .update = true});
  // The download itself succeeds here; the refusal comes afterwards, when the profile is resolved
  // with the new subscription in it.
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code, "invalid") << bad.error().message;
  EXPECT_FALSE(fs::exists(CacheFile("air")));
  // The file on disk and the record as the service loads it are checked apart, because nodes left
  // in either could turn up under the next add of this name.
  EXPECT_TRUE(ServicePeer::LoadSub(*svc, "air").nodes.empty());

  // The same name without a download has no nodes, not the failed add's.
  auto later = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "air", .url = TokURL()});
  ASSERT_TRUE(later.has_value()) << later.error().message;
  auto list = svc->SubscriptionsSlice().Subscriptions(false);
  ASSERT_TRUE(list.has_value() && list->size() == 1);
  // Stale records would show here as 3 nodes, the count of the refused download.
  EXPECT_EQ((*list)[0].nodes, 0);
}

// Two adds of one name: the one whose download ended last finds the name
// taken and neither writes its record nor adds a second entry.
TEST_F(SubscriptionsTest, SecondAddOfOneNameLoses) {
  srv_->Put("slow-" + kTok + ".txt",
            sf::LinkList({sf::SsLink("Slow 01", 9001, "aes-256-gcm", "a"), sf::SsLink("Slow 02", 9002, "aes-256-gcm",
                                                                                       "b")}));
  auto svc = NewService(kStarter);
  ASSERT_TRUE(svc);
  // Written by the thread and read only after join(), which orders the two accesses, so no lock is
  // needed.
  api::Result<api::Change> slow;
  std::thread t([&] {
    slow = svc->SubscriptionsSlice().AddSubscription(core::Context(),
                                {.name = "twin", .url = srv_->Py("/slow/slow-" + kTok + ".txt/4"), .update = true});
  });
  // Joins the slow download while it waits; this one has nothing to fetch.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (srv_->Hits("/slow/slow-") == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  auto fast = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "twin", .url = TokURL(), .update = true});
  // The join comes before any ASSERT: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the whole program.
  t.join();
  ASSERT_TRUE(fast.has_value()) << fast.error().message;
  ASSERT_FALSE(slow.has_value());
  // The slow add began with the name free, so this reason shows that the name is checked again
  // once its download has ended.
  EXPECT_EQ(slow.error().reason_code, "sub.exists");
  const profile::Profile p = svc->CurrentProfile();
  ASSERT_EQ(p.subscriptions.size(), 1u);
  EXPECT_EQ(p.subscriptions[0].url, TokURL());
  const SubCache c = ServicePeer::LoadSub(*svc, "twin");
  // Three nodes starting with HK 01 are the fast add's; the slow list has two, so a record
  // overwritten by the loser shows at once.
  ASSERT_EQ(c.nodes.size(), 3u);
  EXPECT_EQ(c.nodes[0].name, "HK 01");
  EXPECT_EQ(ReadText(CacheFile("twin")).find("Slow 01"), std::string::npos);
}

TEST_F(SubscriptionsTest, RemoveDropsEntriesGroupsAndCaches) {
  // One subscription is called "profile" on purpose, because "profile" is also a value that
  // lines_from can hold. Removing that subscription must not be taken for removing what lines_from
  // refers to.
  const std::string profile = kStarter +
                              "lines_from: \"subscription:A\"\n"
                              "subscriptions:\n  - {name: A, url: \"http://127.0.0.1:9/a\"}\n"
                              "  - {name: profile, url: \"http://127.0.0.1:9/p\"}\n"
                              "  - {name: B, url: \"http://127.0.0.1:9/b\"}\n";
  // Pool uses A and B but not the subscription named "profile", which is why that name is left out
  // when the expected members are worked out.
  const std::string groups_use = "  - {name: Pool, type: url-test, use: [A, B]}\n";
  struct Case {
    const char* name;
    std::string lines_from;  // of the profile before
    // Unknown names are passed over as long as one name matches: {A, Nope} removes A, and the
    // summary names A alone. A request in which nothing matches fails with "not_found".
    api::NamesRequest req;
    std::string code;             // of a failure
    std::string summary;          // on success
    std::string lines_after;      // "lines_from" afterwards
    std::vector<std::string> left;  // subscriptions afterwards
  } cases[] = {
      {"A and an unknown name", "subscription:A", {.names = {"A", "Nope"}}, "", "removed subscription(s) A", "",
       {"profile", "B"}},
      {"only unknown names", "subscription:A", {.names = {"Nope"}}, "not_found", "", "subscription:A",
       {"A", "profile", "B"}},
      {"a subscription named profile", "profile", {.names = {"profile"}}, "", "removed subscription(s) profile",
       "profile", {"A", "B"}},
      {"a dry run", "subscription:A", {.names = {"A"}, .dry_run = true}, "", "removed subscription(s) A",
       "subscription:A", {"A", "profile", "B"}},
  };
  for (const auto& c : cases) {
    TempHome fresh;
    home_.path.swap(fresh.path);
    std::string text = profile;
    // 28 is the length of the text being replaced, `lines_from: "subscription:A"`, quotes
    // included; it must change together with that text.
    text.replace(text.find("lines_from: \"subscription:A\""), 28, "lines_from: \"" + c.lines_from + "\"");
    // The 8 steps over "groups:" and its newline, so Pool becomes the first item of the list,
    // ahead of Proxy.
    text.replace(text.find("groups:\n") + 8, 0, groups_use);
    WriteFile(home_.path / "profile.yaml", text);
    for (const char* name : {"A", "profile", "B"}) {
      // The records are written before the service is built, so it starts with one node for each
      // subscription, such as A-node for A.
      WriteFile(CacheFile(name), "nodes:\n  - {name: " + std::string(name) +
                                     "-node, type: socks, server: 127.0.0.1, port: 1080}\nformat: uri-list\n");
    }
    auto svc = NewService(text);
    ASSERT_TRUE(svc) << c.name;
    auto got = svc->SubscriptionsSlice().RemoveSubscription(c.req);
    // Read after the call for failures too, so the checks below also prove that a refused or dry
    // removal left the profile alone.
    const profile::Profile p = svc->CurrentProfile();
    if (!c.code.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().code, c.code);
      EXPECT_EQ(got.error().message, "no subscription named Nope");
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->summary, c.summary) << c.name;
      EXPECT_EQ(got->summary_code, "sub.removed");
    }
    // lines_from is emptied when it reads "subscription:A" and A goes. The bare value "profile"
    // stays even though the subscription of that name was removed.
    EXPECT_EQ(p.lines_from, c.lines_after) << c.name;
    std::vector<std::string> left, pool;
    for (const auto& s : p.subscriptions) left.push_back(s.name);
    EXPECT_EQ(left, c.left) << c.name;
    // The group stays, with the names that are left.
    ASSERT_NE(FindGroup(p, "Pool"), nullptr) << c.name;
    for (const auto& u : FindGroup(p, "Pool")->use) pool.push_back(u);
    // Worked out from the names that are left: with A removed, {profile, B} gives {B}, and after
    // the dry run {A, profile, B} gives {A, B}.
    std::vector<std::string> want_pool;
    for (const auto& n : c.left) {
      if (n != "profile") want_pool.push_back(n);
    }
    EXPECT_EQ(pool, want_pool) << c.name;
    for (const char* name : {"A", "profile", "B"}) {
      const bool kept = std::find(c.left.begin(), c.left.end(), name) != c.left.end();
      // The cache file and the record the service loads must both follow the profile entry: gone
      // with a removed name, kept for the others and in a dry run.
      EXPECT_EQ(fs::exists(CacheFile(name)), kept) << c.name << ": " << name;
      EXPECT_EQ(ServicePeer::LoadSub(*svc, name).nodes.empty(), !kept) << c.name << ": " << name;
    }
    home_.path.swap(fresh.path);
  }
}

// A group that comes out of a removal with no members says so, and the
// group list shows every group with the type the profile gives it.
TEST_F(SubscriptionsTest, RemoveWarnsOfGroupsItEmpties) {
  // Three groups lose A in different ways. Auto still uses B, but its HK filter matches nothing
  // there; Solo used A alone; Pool still has JP 1 from B. Only the first two end up empty.
  const std::string text =
      "mode: rule\nlisten: 127.0.0.1:1\n"
      "subscriptions:\n  - {name: A, url: \"http://127.0.0.1:9/a\"}\n  - {name: B, url: \"http://127.0.0.1:9/b\"}\n"
      "groups:\n  - {name: Proxy, type: select, proxies: [Auto, Solo, Pool, DIRECT]}\n"
      "  - {name: Auto, type: url-test, use: [A, B], filter: HK}\n"  // B has no HK line
      "  - {name: Solo, type: url-test, use: [A]}\n"
      "  - {name: Pool, type: url-test, use: [A, B]}\n"
      "rules: [\"MATCH,Proxy\"]\n";
  // Both records are written once for the two rounds below, so the real run depends on the dry run
  // having left them in place.
  WriteFile(CacheFile("A"), "nodes:\n  - {name: HK 1, type: socks, server: 127.0.0.1, port: 1080}\n");
  WriteFile(CacheFile("B"), "nodes:\n  - {name: JP 1, type: socks, server: 127.0.0.1, port: 1081}\n");
  // The dry run goes first because the real one removes A. Both must give the same warnings.
  for (const bool dry : {true, false}) {
    SCOPED_TRACE(dry ? "dry run" : "real run");
    auto svc = NewService(text);
    ASSERT_TRUE(svc);
    auto got = svc->SubscriptionsSlice().RemoveSubscription({.names = {"A"}, .dry_run = dry});
    ASSERT_TRUE(got.has_value()) << got.error().message;
    const auto& w = got->warnings;
    // Compares whole strings, so a change in a warning's wording fails the test.
    auto warned = [&](std::string_view text) { return std::ranges::find(w, text) != w.end(); };
    // The two empty groups get different words: Auto still names a subscription, so its text says
    // what is missing and how to add members, while Solo has nothing left in its list.
    EXPECT_TRUE(warned("group \"Auto\" has no members without subscription A; it rejects until you add some "
                       "(`ostrel sub add --group \"Auto\"` or `ostrel group set`)"))
        << testing::PrintToString(w);
    EXPECT_TRUE(warned("group \"Solo\" lost all its members; it rejects until you add some"))
        << testing::PrintToString(w);
    // Pool keeps a member, so no warning may mention it.
    for (const std::string& one : w) EXPECT_EQ(one.find("Pool"), std::string::npos) << one;
    if (dry) continue;

    auto groups = svc->GroupsSlice().Groups();
    ASSERT_TRUE(groups.has_value()) << groups.error().message;
    std::map<std::string, std::string> shown;
    // An empty group keeps its type and shows REJECT as its selection, which agrees with the "it
    // rejects" in the warnings.
    for (const auto& g : *groups) shown[g.name] = g.type + " → " + g.selected;
    EXPECT_EQ(shown["Auto"], "url-test → REJECT");
    EXPECT_EQ(shown["Solo"], "url-test → REJECT");
    EXPECT_EQ(shown["Pool"], "url-test → JP 1");
  }
}

// A removal that would leave a rule without its node changes nothing.
TEST_F(SubscriptionsTest, RemoveOfAUsedNodeFails) {
  // The first rule points straight at A-node, which exists only in A's cached record. Without A
  // the rule has no target and the profile no longer resolves.
  const std::string text = "mode: rule\nlisten: 127.0.0.1:1\n"
                           "subscriptions:\n  - {name: A, url: \"http://127.0.0.1:9/a\"}\n"
                           "groups:\n  - {name: Proxy, type: select, use: [A]}\n"
                           "rules: [\"DOMAIN,example.com,A-node\", \"MATCH,Proxy\"]\n";
  WriteFile(CacheFile("A"), "nodes:\n  - {name: A-node, type: socks, server: 127.0.0.1, port: 1080}\n");
  auto svc = NewService(text);
  ASSERT_TRUE(svc);
  auto got = svc->SubscriptionsSlice().RemoveSubscription({.names = {"A"}});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "invalid");
  EXPECT_EQ(svc->CurrentProfile().subscriptions.size(), 1u);
  // A refused removal must leave the cache record as well as the entry: the rule needs the node,
  // not just the subscription's name.
  EXPECT_TRUE(fs::exists(CacheFile("A")));
}

// The downloads the service cannot make directly go through its own
// listener while the engine runs; failures of each kind keep the token out
// of every answer, event, log line and file.
TEST_F(SubscriptionsTest, AddThroughTheListenerAndItsRefusals) {
  // The detour needs a real SOCKS server that leaves from another address, so the test is skipped
  // where dante is not installed.
  if (!fs::exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server missing";
  const int mixed = proxycore::prototest::FreeTcpPort();
  const int dante_port = proxycore::prototest::FreeTcpPort();
  auto dante = peers::StartDante(home_.path, dante_port, "127.0.0.2");
  ASSERT_TRUE(dante->ok) << dante->Log();
  const std::string profile =
      "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
      "\nproxies:\n  - {name: exit2, type: socks, server: 127.0.0.1, port: " + std::to_string(dante_port) +
      "}\ngroups:\n  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
      "  - {name: Via2, type: select, proxies: [exit2]}\n"
      "rules: [\"DST-PORT," + std::to_string(srv_->py_port()) + ",Via2\", \"MATCH,Proxy\"]\n";
  // The real engine is needed here, because the second attempt has to travel through an actual
  // listener.
  auto svc = NewService(profile, std::make_shared<core::inproc::Core>());
  ASSERT_TRUE(svc);
  const std::string guarded = srv_->Py("/guarded/" + kTok + ".yaml/" + kTok + "?key=" + kTok);

  // Engine stopped: the direct 403 is the answer.
  auto stopped = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "g", .url = guarded, .update = true});
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "unavailable");
  EXPECT_FALSE(stopped.error().retryable) << "asking again gets the same 403";
  EXPECT_EQ(stopped.error().suggestion, "check the URL; the subscription was not added");
  EXPECT_EQ(stopped.error().reason_code, "sub.http");
  EXPECT_EQ(stopped.error().reason_args, (api::Args{{"status", "403"}}));
  EXPECT_TRUE(stopped.error().message.starts_with("fetch: HTTP 403")) << stopped.error().message;

  const std::string q = "/" + kTok + "?key=" + kTok;
  struct Case {
    const char* name;
    std::string url;
    // An empty message matches any text, so the HTML row fixes only the reason. The size row asks
    // for 34603008 bytes, which is 33 × 1048576 and so just past the 32 MB limit.
    std::string reason, message;
    // True for the 503 and the refused connection, which may pass with time; the 204, the
    // oversized body and the HTML page are expected to be the same on a second try.
    bool retryable = false;
  } cases[] = {
      {"https to http", srv_->Downgrade(kTok + ".yaml") + q, "sub.network",
       "redirected from https to an address that is not https"},
      {"33 MiB", srv_->Py("/size/34603008") + q, "sub.format", "larger than 32 MB"},
      {"a 204", srv_->Py("/status/204") + q, "sub.http", "HTTP 204"},
      {"a 503", srv_->Py("/status/503") + q, "sub.http", "HTTP 503", true},
      {"an HTML page", srv_->Py("/html") + q, "sub.format", ""},
      {"nothing listens", "https://127.0.0.1:9" + q, "sub.network", "fetch: connection refused by 127.0.0.1:9", true},
  };
  // Refusals first, while the engine is stopped and each answer is the direct one.
  for (const auto& c : cases) {
    auto got = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "bad", .url = c.url, .update = true});
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().code, "unavailable") << c.name;
    EXPECT_EQ(got.error().reason_code, c.reason) << c.name << ": " << got.error().message;
    EXPECT_NE(got.error().message.find(c.message), std::string::npos) << c.name << ": " << got.error().message;
    // For the redirect row the retryable flag is left open and not compared.
    if (std::string_view(c.name) != "https to http") {
      EXPECT_EQ(got.error().retryable, c.retryable) << c.name;
    }
    // The whole error is encoded before the search, so its suggestion and reason arguments are
    // covered along with the message.
    EXPECT_EQ(tree::Encode(got.error(), tree::Form::kJSON).dump().find(kToken), std::string::npos) << c.name;
    EXPECT_FALSE(fs::exists(CacheFile("bad"))) << c.name;
  }

  // Engine running: direct 403, then 200 through the listener and dante.
  ASSERT_TRUE(svc->Start(false, false).has_value());
  // The address and name are those refused above while the engine was stopped. The running
  // listener makes the difference, and the name is free because the refused add stored nothing.
  auto through = svc->SubscriptionsSlice().AddSubscription(core::Context(), {.name = "g", .url = guarded, .group = "Proxy", .update = true});
  ASSERT_TRUE(through.has_value()) << through.error().message;
  EXPECT_EQ(through->summary_code, "sub.added_nodes");
  EXPECT_TRUE(through->reloaded);

  // Refused both ways: the words name the server, not our own listener's 502.
  const int closed = proxycore::prototest::FreeTcpPort();
  auto refused = svc->SubscriptionsSlice().AddSubscription(
      core::Context(), {.name = "r", .url = "http://127.0.0.1:" + std::to_string(closed) + "/s", .update = true});
  ASSERT_FALSE(refused.has_value());
  // The closing words appear because both routes were tried this time, and the address named is
  // still the one asked for.
  EXPECT_EQ(refused.error().message, "fetch: connection refused by 127.0.0.1:" + std::to_string(closed) +
                                         " (tried directly and through Ostrel)");
  EXPECT_EQ(refused.error().reason_code, "sub.network");
  EXPECT_TRUE(refused.error().retryable);

  ASSERT_TRUE(through->selected.has_value());
  EXPECT_EQ(through->selected->group, "Proxy");
  // Only "g" is stored: neither the refused "bad" rows nor "r" left an entry behind.
  EXPECT_EQ(svc->CurrentProfile().subscriptions.size(), 1u);
  auto list = svc->SubscriptionsSlice().Subscriptions(false);
  ASSERT_TRUE(list.has_value());
  // Encoding the complete list searches each field of each entry, not just the masked address.
  EXPECT_EQ(tree::Encode(*list, tree::Form::kJSON).dump().find(kToken), std::string::npos);
  for (const auto& ev : svc->RecordsSlice().Events(1000)) EXPECT_EQ(ev.text.find(kToken), std::string::npos) << ev.text;
  for (const auto& line : svc->RecordsSlice().Logs(0, "", "", "", 10000).lines) {
    EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
  }
  // The service is shut down before its files are read, so the searches below also cover what it
  // has written by then.
  svc->Shutdown();
  // The cache files and state.json; profile.yaml keeps the address itself.
  EXPECT_EQ(AllFiles(home_.path / "subscriptions").find(kToken), std::string::npos);
  EXPECT_EQ(ReadText(home_.path / "state.json").find(kToken), std::string::npos);
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
