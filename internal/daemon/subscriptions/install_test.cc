// Installing a subscription from a link, in process: a known address is
// updated, a new one is added under a free name, downloading from nginx and
// a python3 server on loopback.

#include "internal/daemon/subscriptions/install.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/ostrel/subs_fixture_test.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"

namespace ostrel::daemon::subscriptions {
namespace {

namespace fs = std::filesystem;
namespace sf = subsfixture;
using namespace std::chrono_literals;

// Covers the numbering rules: "Work" passes over the taken "Work 2" to "Work 3", "Home" is free
// although "Home 3" exists, and a taken "Home 3" gets a number of its own as "Home 3 2". Names
// compare by case, so "work" is free, and an empty name that nobody has comes back empty.
TEST(UniqueSubName, Table) {
  profile::Profile p;
  for (const char* n : {"Work", "Work 2", "Home 3", "x"}) p.subscriptions.push_back({.name = n, .url = "http://a/"});
  struct Case {
    std::string name, want;
  } cases[] = {
      {"Work", "Work 3"},   {"Home", "Home"},     {"Home 3", "Home 3 2"},
      {"work", "work"},     {"Work 2", "Work 2 2"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(UniqueSubName(p, c.name), c.want) << c.name;
  profile::Profile none;
  EXPECT_EQ(UniqueSubName(none, "Work"), "Work");
}

class InstallTest : public ::testing::Test {
 protected:
  // Starts the servers over dir_ and skips the test when they report a problem, so a machine that
  // cannot run them does not count as a failure. The served document holds two nodes, "New 01" and
  // "New 02", whose names tell a fresh download from the old cache.
  void SetUp() override {
    srv_ = std::make_unique<sf::SubServers>(dir_.path);
    if (!srv_->problem.empty()) GTEST_SKIP() << srv_->problem;
    srv_->Put("work.yaml", sf::ClashDoc({sf::SsProxy("New 01", 8388, "aes-256-gcm", "pw1"),
                                         sf::SsProxy("New 02", 8389, "aes-256-gcm", "pw2")}));
  }

  // Writes a profile that ends with the caller's subscription rows, then builds a service on it.
  // Auto stands before Proxy but is a url-test group, and Other is a second select group, so a
  // test can see that exactly the first select group is picked.
  std::unique_ptr<Service> NewService(const std::string& subs) {
    WriteFile(home_.path / "profile.yaml",
              "mode: rule\nlisten: 127.0.0.1:1\n"
              "groups:\n  - {name: Auto, type: url-test, proxies: [DIRECT]}\n"
              "  - {name: Proxy, type: select, proxies: [DIRECT]}\n"
              "  - {name: Other, type: select, proxies: [DIRECT]}\n"
              "rules: [\"MATCH,Proxy\"]\nsubscriptions:\n" +
                  subs);
    // Both cache records are written whichever rows the caller passed; each holds one "Old ..."
    // node that an update would replace.
    for (const char* name : {"Work", "Work 2"}) {
      WriteFile(home_.path / "subscriptions" / (SafeName(name) + ".yaml"),
                "nodes:\n  - {name: Old " + std::string(name) +
                    ", type: socks, server: 127.0.0.1, port: 1080}\nformat: uri-list\n");
    }
    ServiceOptions o = FakeOptions(home_.path, std::make_shared<FakeEngine>());
    o.http.timeout = o.http.header_timeout = o.http.tls_timeout = 5s;
    auto s = Service::New(std::move(o));
    // EXPECT does not end the function, so a failed start returns null and each caller must check
    // the pointer before using it.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? std::move(*s) : nullptr;
  }

  static std::vector<std::string> NodeNames(const SubCache& c) {
    std::vector<std::string> out;
    for (const auto& n : c.nodes) out.push_back(n.name);
    return out;
  }

  TempHome dir_, home_;
  // Declared after the directories and therefore destroyed first, before the directory whose path
  // it was given.
  std::unique_ptr<sf::SubServers> srv_;
};

TEST_F(InstallTest, AKnownAddressIsUpdated) {
  const std::string url = srv_->Sub("work.yaml") + "?token=abc";
  auto svc = NewService("  - {name: Work, url: \"" + url + "\", interval: 24h}\n"
                        "  - {name: Work 2, url: \"http://127.0.0.1:9/two\"}\n");
  ASSERT_TRUE(svc);
  EXPECT_EQ(svc->SubscriptionsSlice().SubscriptionWithURL(url), "Work");
  // One extra "&" is enough to miss, because addresses are compared as plain strings and not as
  // parsed URLs.
  EXPECT_EQ(svc->SubscriptionsSlice().SubscriptionWithURL(url + "&"), "");

  // The link brings a different name on purpose: for a known address it is ignored, and the checks
  // below find still two subscriptions and the 24h interval unchanged.
  auto got = svc->SubscriptionsSlice().InstallSubscription({.name = "From the link", .url = url});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_TRUE(got->applied && got->changed);
  EXPECT_EQ(got->summary, "subscriptions updated");
  EXPECT_EQ(got->summary_code, "sub.updated");
  EXPECT_EQ(got->revision, svc->CurrentRevision());
  EXPECT_FALSE(got->dry_run);
  const profile::Profile p = svc->CurrentProfile();
  ASSERT_EQ(p.subscriptions.size(), 2u);
  EXPECT_EQ(p.subscriptions[0].interval, "24h");
  EXPECT_EQ(NodeNames(ServicePeer::LoadSub(*svc, "Work")), (std::vector<std::string>{"New 01", "New 02"}));
  // The install asks for an update of "Work" alone, so the other record keeps its old node.
  EXPECT_EQ(NodeNames(ServicePeer::LoadSub(*svc, "Work 2")), std::vector<std::string>{"Old Work 2"});
}

// The server answers 503, and the install must pass on the update's own reason code and status
// under a message that names the subscription. The last check shows that the failure left the old
// nodes in the cache.
TEST_F(InstallTest, AFailedUpdateNamesTheSubscription) {
  const std::string url = srv_->Py("/status/503/work");
  auto svc = NewService("  - {name: Work, url: \"" + url + "\"}\n");
  ASSERT_TRUE(svc);
  auto got = svc->SubscriptionsSlice().InstallSubscription({.name = "Work", .url = url});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code, "unavailable");
  EXPECT_TRUE(got.error().retryable);
  EXPECT_EQ(got.error().message, "update Work: HTTP 503 Service Unavailable");
  EXPECT_EQ(got.error().suggestion, "check the subscription on the Subscriptions page");
  EXPECT_EQ(got.error().reason_code, "sub.http");
  EXPECT_EQ(got.error().reason_args, (api::Args{{"status", "503"}}));
  EXPECT_EQ(NodeNames(ServicePeer::LoadSub(*svc, "Work")), std::vector<std::string>{"Old Work"});
}

// An address that differs by a trailing slash is another subscription:
// added as Work 3 with 12 hours, downloaded first, in the first select group.
TEST_F(InstallTest, ANewAddressIsAddedUnderAFreeName) {
  const std::string url = srv_->Sub("work.yaml");
  auto svc = NewService("  - {name: Work, url: \"" + url + "\"}\n"
                        "  - {name: Work 2, url: \"http://127.0.0.1:9/two\"}\n");
  ASSERT_TRUE(svc);
  auto got = svc->SubscriptionsSlice().InstallSubscription({.name = "Work", .url = url + "/"});
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // This code is chosen only when a download was passed to the add, so it also proves that the
  // body was fetched.
  EXPECT_EQ(got->summary_code, "sub.added_nodes");
  EXPECT_EQ(got->summary_args.at("name"), "Work 3");
  const profile::Profile p = svc->CurrentProfile();
  ASSERT_EQ(p.subscriptions.size(), 3u);
  EXPECT_EQ(p.subscriptions[2].name, "Work 3");
  EXPECT_EQ(p.subscriptions[2].url, url + "/");
  // The install asks for "12h"; AddSubscription normalises it before it is stored, hence the
  // longer form.
  EXPECT_EQ(p.subscriptions[2].interval, "12h0m0s");
  for (const auto& g : p.groups) {
    EXPECT_EQ(g.use, g.name == "Proxy" ? std::vector<std::string>{"Work 3"} : std::vector<std::string>{}) << g.name;
  }
  EXPECT_EQ(NodeNames(ServicePeer::LoadSub(*svc, "Work 3")), (std::vector<std::string>{"New 01", "New 02"}));

  // A link whose download fails adds nothing.
  const std::string rev = svc->CurrentRevision();
  // "Work" to "Work 3" are taken by now, so this add would be called "Work 4"; that is why the
  // last check looks for a cache file of that name.
  auto failed = svc->SubscriptionsSlice().InstallSubscription({.name = "Work", .url = srv_->Py("/status/404/none")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason_code, "sub.http");
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_FALSE(fs::exists(home_.path / "subscriptions" / (SafeName("Work 4") + ".yaml")));
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
