// The Clash and Surge imports on a real service over a temporary data
// folder, through the route table.

#include "internal/daemon/imports/imports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::imports {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

// This computer: two subscriptions, a main group on DIRECT, an override
// that routes through group "Media", its own mode and DNS.
std::string LiveYAML() {
  return ProfileHead("global") + R"(proxies:
  - {name: Old1, type: socks, server: 127.0.0.1, port: 1081}
  - {name: Old2, type: socks, server: 127.0.0.1, port: 1082}
subscriptions:
  - {name: A, url: "https://a.example.com/sub"}
  - {name: B, url: "https://b.example.com/sub"}
groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
  - {name: Media, type: select, proxies: [Old1]}
rules:
  - DOMAIN,old.example.com,Old1
  - MATCH,Proxy
overrides:
  - name: media
    scope: all
    rules: {prepend: ["DOMAIN-SUFFIX,video.example.com,Media"]}
  - name: fine
    scope: all
    rules: {append: ["DOMAIN,fine.example.com,DIRECT"]}
)";
}

// Two proxies, a url-test group inside the main group, B again as a
// provider.
constexpr std::string_view kClash = R"(mode: rule
proxies:
  - {name: hk, type: socks5, server: 127.0.0.1, port: 2080}
  - {name: jp, type: socks5, server: 127.0.0.1, port: 2081}
  - {name: bad, type: nosuch, server: 127.0.0.1, port: 1}
proxy-providers:
  again: {type: http, url: "https://b.example.com/sub"}
proxy-groups:
  - {name: Main, type: select, proxies: [Auto, hk, jp]}
  - {name: Auto, type: url-test, proxies: [hk, jp], use: [again]}
rules:
  - DOMAIN-SUFFIX,example.org,Main
  - MATCH,Main
)";

class ImportsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    svc_.reset();
    fs::remove_all(home_);
  }
  void Open(const std::string& yaml = LiveYAML()) {
    std::ofstream(home_ / "profile.yaml") << yaml;
    engine_ = std::make_shared<FakeEngine>();
    auto s = Service::New(FakeOptions(home_, engine_));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  std::pair<int, tree::Tree> Post(std::string path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", std::move(path), "", tree::WriteJSON(body));
  }
  std::string Saved() { return testenv::ReadFile(home_ / "profile.yaml"); }
  std::size_t RecoveryPoints() {
    if (!fs::exists(home_ / "backups")) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(home_ / "backups"), {}));
  }

  fs::path home_ = testenv::TempDir();
  std::shared_ptr<FakeEngine> engine_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ImportsTest, RefusalsLeaveTheProfileAlone) {
  Open();
  const std::string before = Saved();
  struct Case {
    std::string path;
    tree::Tree body;
    int status;
    std::string error, message, suggestion;
  };
  for (const Case& c : std::vector<Case>{
           {"/v1/profile/import-clash", {{"yaml", std::string(kClash)}, {"override", {"mode", "port"}}}, 400,
            "bad_request", "unknown setting \"port\" (use mode, test_url, dns.direct, dns.hosts, dns.policy, "
                           "fake_ip_filter, listeners)",
            "override takes mode, test_url, dns.direct, dns.hosts, dns.policy, fake_ip_filter, listeners"},
           {"/v1/profile/import-clash", {{"yaml", "mode: rule\nrules: [MATCH,DIRECT]\n"}}, 422, "invalid",
            "clash config has no proxies or proxy-groups", "pass a Clash or mihomo config with proxies and proxy-groups"},
           {"/v1/profile/import-clash", {{"yaml", "proxies: ["}}, 422, "invalid", "clash yaml: ", ""},
           {"/v1/profile/import-surge", {{"conf", "[Rule]\nDOMAIN,a.example.com,DIRECT\n"}}, 422, "invalid",
            "Surge configuration has no supported proxies or groups",
            "pass a Surge .conf with supported proxies or groups"},
           {"/v1/profile/import-surge", {{"conf", "x"}, {"override", {"dns"}}}, 400, "bad_request",
            "unknown setting \"dns\"", ""},
           // A group loop does not build: the change answers, nothing is saved.
           {"/v1/profile/import-clash",
            {{"yaml", "proxy-groups:\n  - {name: X, type: select, proxies: [Y]}\n"
                      "  - {name: Y, type: select, proxies: [X]}\n"}},
            422, "invalid", "", ""},
       }) {
    SCOPED_TRACE(c.path + " " + tree::WriteJSON(c.body));
    auto [status, body] = Post(c.path, c.body);
    EXPECT_EQ(status, c.status) << tree::WriteJSON(body);
    EXPECT_EQ(body["error"], c.error);
    EXPECT_THAT(body["message"].get<std::string>(), StartsWith(c.message));
    if (!c.suggestion.empty()) EXPECT_EQ(body["suggestion"], c.suggestion);
    EXPECT_EQ(Saved(), before);
    EXPECT_EQ(RecoveryPoints(), 0u);
  }
}

TEST_F(ImportsTest, ClashDryRunThenImport) {
  Open();
  const std::string before = Saved();
  auto [status, dry] = Post("/v1/profile/import-clash", {{"yaml", std::string(kClash)}, {"dry_run", true}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(dry);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["applied"], false);
  EXPECT_EQ(dry["summary_code"], "profile.clash");
  EXPECT_EQ(dry["proxies"], 2);
  EXPECT_EQ(dry["groups"], 2);
  EXPECT_EQ(dry["rules"], 2);
  EXPECT_EQ(dry["replaces"], (tree::Tree{{"proxies", 2}, {"groups", 2}, {"rules", 2}}));
  EXPECT_EQ(dry["proxy_names"], (tree::Tree{"hk", "jp"}));
  EXPECT_EQ(dry["group_names"], (tree::Tree{"Main", "Auto"}));
  EXPECT_EQ(dry["main_group"], "Main");
  // B comes back as the imported provider, so only A joins the main group.
  EXPECT_EQ(dry["subscriptions_join"], (tree::Tree{"A"}));
  ASSERT_EQ(dry["dropped"].size(), 1u);
  EXPECT_THAT(dry["dropped"][0]["item"].get<std::string>(), "proxy bad");
  ASSERT_EQ(dry["settings"].size(), 1u);
  EXPECT_EQ(dry["settings"][0], (tree::Tree{{"key", "mode"}, {"current", "global"}, {"imported", "rule"},
                                            {"overridden", false}}));
  ASSERT_EQ(dry["overrides"].size(), 2u);
  EXPECT_EQ(dry["overrides"][0]["name"], "media");
  EXPECT_EQ(dry["overrides"][0]["enabled"], false);
  EXPECT_EQ(dry["overrides"][0]["switched_off"], true);
  EXPECT_THAT(dry["overrides"][0]["warnings"][0].get<std::string>(),
              StartsWith("switched off: it no longer fits the imported routing: "));
  EXPECT_EQ(dry["overrides"][1], (tree::Tree{{"name", "fine"}, {"scope", "all"}, {"enabled", true}}));
  EXPECT_EQ(Saved(), before);
  EXPECT_EQ(RecoveryPoints(), 0u);

  auto [status2, real] = Post("/v1/profile/import-clash", {{"yaml", std::string(kClash)}});
  ASSERT_EQ(status2, 200) << tree::WriteJSON(real);
  EXPECT_EQ(real["applied"], true);
  EXPECT_EQ(real["changed"], true);
  EXPECT_FALSE(real["backup_id"].get<std::string>().empty());
  EXPECT_EQ(RecoveryPoints(), 1u);
  // The main group was on DIRECT with no lines: it moves to its url-test member.
  EXPECT_EQ(real["selected"], (tree::Tree{{"group", "Main"}, {"member", "Auto"}}));
  EXPECT_EQ(real["summary"], "profile replaced from Clash config; Main now uses Auto");

  const profile::Profile p = svc_->CurrentProfile();
  EXPECT_EQ(p.mode, "global");
  EXPECT_EQ(p.dns.direct, std::vector<std::string>{"127.0.0.1"});
  ASSERT_EQ(p.subscriptions.size(), 2u);
  EXPECT_EQ(p.groups[0].use, std::vector<std::string>{"A"});
  EXPECT_EQ(p.groups[1].use, std::vector<std::string>{"B"});
  EXPECT_EQ(p.overrides[0].enabled, false);
  EXPECT_THAT(Saved(), HasSubstr("name: hk"));
}

TEST_F(ImportsTest, SurgeImportKeepsSubscriptionsAhead) {
  Open(strfmt::Sprintf(R"(mode: rule
listen: %s
browser_listen: %s
subscriptions:
  - {name: Surge subscription 1, url: "https://other.example.com/x"}
groups:
  - {name: Proxy, type: select, proxies: [DIRECT]}
rules: ["MATCH,Proxy"]
)",
                       FreeListen(), FreeListen()));
  const std::string conf =
      "[Proxy]\nhk = socks5, 127.0.0.1, 2080\n[Proxy Group]\nMain = select, hk, "
      "policy-path=https://sub.example.com/s\n[Rule]\nDOMAIN,x.example.com,hk\nFINAL,Main\n";
  auto [status, dry] = Post("/v1/profile/import-surge", {{"conf", conf}, {"dry_run", true}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(dry);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["summary_code"], "profile.surge");
  EXPECT_EQ(dry["proxies"], 1);
  EXPECT_FALSE(dry.contains("selected"));
  EXPECT_FALSE(dry.contains("main_group"));

  auto [status2, real] = Post("/v1/profile/import-surge", {{"conf", conf}});
  ASSERT_EQ(status2, 200) << tree::WriteJSON(real);
  EXPECT_EQ(real["summary"], "before Surge import; Main now uses hk") << tree::WriteJSON(real);
  EXPECT_EQ(RecoveryPoints(), 1u);
  const profile::Profile p = svc_->CurrentProfile();
  ASSERT_EQ(p.subscriptions.size(), 2u);
  EXPECT_EQ(p.subscriptions[0].name, "Surge subscription 1");
  EXPECT_EQ(p.subscriptions[1].name, "Surge subscription 1 2");
  EXPECT_EQ(p.groups[0].use, std::vector<std::string>{"Surge subscription 1 2"});
}

TEST_F(ImportsTest, SurgeChangeFailureMasksAddresses) {
  Open();
  // Two groups that name each other pass the reader and fail the build.
  const std::string conf =
      "[Proxy]\nhk = socks5, 127.0.0.1, 2080\n[Proxy Group]\nMain = select, hk, Loop, "
      "policy-path=https://user:secret@sub.example.com/s?token=abcdef\nLoop = select, Main\n";
  auto [status, body] = Post("/v1/profile/import-surge", {{"conf", conf}});
  EXPECT_EQ(status, 422) << tree::WriteJSON(body);
  EXPECT_EQ(body["error"], "invalid");
  EXPECT_THAT(body["message"].get<std::string>(), StartsWith("Surge import: "));
  EXPECT_THAT(body["message"].get<std::string>(), testing::Not(HasSubstr("secret")));
  EXPECT_EQ(body["suggestion"], "review policy references and supported parameters");
}

}  // namespace
}  // namespace ostrel::daemon::imports
