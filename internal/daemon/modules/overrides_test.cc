// The override operations and their diff: the pairing and move detection
// on their own, then the routes on a real service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/modules/diff.h"
#include "internal/daemon/modules/modules.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::modules {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::HasSubstr;
using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;

// These tests check the list matching and node flattening directly, then drive the override routes
// of a service built on a fake engine and a temporary home directory. Each fixture test starts
// from the same profile with a single override named "keep", posts JSON to a route and checks both
// the reply and a fresh listing. The listing is the proof of what was saved, since a reply alone
// does not show that. Steps within a test build on each other, so list positions depend on the
// edits before them.
TEST(OverrideDiff, PairingAndMoves) {
  // Each string is its own key, so items pair up exactly when they are equal.
  const auto same = [](const std::string& s) { return s; };
  struct Case {
    std::vector<std::string> before, after;
    Pairs pairs, moved;
    std::vector<std::size_t> added, removed;
  };
  // Pairs hold the old index, then the new one. In A B C -> C A B, A and B keep their relative
  // order, so only C, the pair {2, 0}, counts as moved. In A B C -> A C, the shift of C from 2 to
  // 1 comes from the removal and is no move.
  for (const Case& c : std::vector<Case>{
           {{"A", "B"}, {"B", "A"}, {{0, 1}, {1, 0}}, {{0, 1}}, {}, {}},
           {{"A", "B", "C"}, {"C", "A", "B"}, {{0, 1}, {1, 2}, {2, 0}}, {{2, 0}}, {}, {}},
           // Duplicates pair in order; the surplus copy is added.
           {{"X", "X"}, {"X", "X", "X"}, {{0, 0}, {1, 1}}, {}, {2}, {}},
           {{"A", "B", "C"}, {"A", "C"}, {{0, 0}, {2, 1}}, {}, {}, {1}},
           {{"A"}, {"A"}, {{0, 0}}, {}, {}, {}},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.before) + " -> " + testing::PrintToString(c.after));
    const Matched m = MatchLists(c.before, c.after, same);
    EXPECT_EQ(m.pairs, c.pairs);
    EXPECT_EQ(m.added, c.added);
    EXPECT_EQ(m.removed, c.removed);
    EXPECT_EQ(Moved(m.pairs), c.moved);
  }
}

TEST(OverrideDiff, FlatNodeHidesSecretsAndEscapes) {
  node::Node n;
  n.name = "a";
  n.type = "trojan";
  n.server = "s<&>.example";
  n.port = 443;
  n.password = "hunter2";
  n.transport.emplace();
  // A header becomes a dotted key in the flat form, and its value is masked like the password.
  n.transport->headers["Host"] = "h.example";
  const auto flat = FlatNode(n);
  EXPECT_EQ(flat.at("port"), "443");
  EXPECT_EQ(flat.at("password"), "***");
  EXPECT_EQ(flat.at("transport.headers.Host"), "***");
  // The characters <, & and > come out as JSON unicode escapes, while the rest of the server name
  // stays readable.
  EXPECT_EQ(flat.at("server"), "s\\u003c\\u0026\\u003e.example");
}

std::string Listen() { return "127.0.0.1:" + std::to_string(testenv::FreePort()); }

// A subscription's nodes stand in as profile nodes; the main group lists
// them in order.
std::string ProfileYAML() {
  return strfmt::Sprintf(R"(mode: rule
listen: %s
browser_listen: %s
proxies:
  - {name: hk, type: socks, server: 127.0.0.1, port: 1081}
  - {name: jp, type: socks, server: 127.0.0.1, port: 1082}
groups:
  - {name: Proxy, type: select, proxies: [hk, jp, DIRECT]}
rules:
  - DOMAIN,a.example,DIRECT
  - DOMAIN,b.example,Proxy
  - MATCH,Proxy
overrides:
  - name: keep
    scope: all
    nodes:
      patch:
        - match: "^hk$"
          set:
            transport.headers: {Authorization: "Bearer s3cret"}
          servers: [old.example]
)",
                         Listen(), Listen());
}

// Gives each test its own service and home directory, with helpers that go through the route table
// instead of calling the operations directly.
class OverridesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The profile has to be on disk before the service is created. The temporary stream closes at
    // the end of the statement, which flushes the file.
    std::ofstream(home_ / "profile.yaml") << ProfileYAML();
    auto s = Service::New(FakeOptions(home_, std::make_shared<FakeEngine>()));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  void TearDown() override {
    // The service goes first, so it is gone before its directory is deleted.
    svc_.reset();
    fs::remove_all(home_);
  }
  std::pair<int, tree::Tree> Post(std::string path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", std::move(path), "", tree::WriteJSON(body));
  }
  // Returns only the body; the status is dropped, so a failed listing shows up as missing keys.
  tree::Tree List(std::string query = "") {
    return ServeRoute(*svc_, "GET", "/v1/overrides", std::move(query)).second;
  }

  fs::path home_ = testenv::TempDir();
  std::unique_ptr<Service> svc_;
};

TEST_F(OverridesTest, ADryRunShowsTheDiffAndAStaleRevisionIsRefused) {
  // Deleting hk and appending it again turns [hk, jp, DIRECT] into [jp, DIRECT, hk]. The members
  // are the same, so the diff has to report a new order and no additions.
  const std::string yaml = R"(name: mine
groups:
  members:
    Proxy: {delete: [hk], append: [hk]}
rules:
  prepend: ["DOMAIN,c.example,DIRECT"]
)";
  auto [status, dry] = Post("/v1/overrides/set", {{"yaml", yaml}, {"dry_run", true}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(dry);
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["summary"], "override mine saved");
  EXPECT_EQ(dry["override"]["scope"], "all");
  EXPECT_EQ(dry["diff"]["rules"]["added"], tree::Tree::parse(R"([{"line":"DOMAIN,c.example,DIRECT","at":0}])"));
  const tree::Tree& members = dry["diff"]["groups"]["members"][0];
  EXPECT_EQ(members["group"], "Proxy");
  EXPECT_EQ(members["order_from"], tree::Tree({"hk", "jp", "DIRECT"})) << "a reorder shows both orders";
  EXPECT_EQ(members["order_to"], tree::Tree({"jp", "DIRECT", "hk"}));
  EXPECT_FALSE(members.contains("added")) << tree::WriteJSON(members);

  // The preview's revision goes stale once the next request switches "keep" off, so the set that
  // expects it has to get a 409.
  const std::string rev = dry["revision"].get<std::string>();
  ASSERT_EQ(Post("/v1/overrides/enable", {{"name", "keep"}, {"enabled", false}}).first, 200);
  auto [stale, err] = Post("/v1/overrides/set", {{"yaml", yaml}, {"expect_revision", rev}});
  EXPECT_EQ(stale, 409) << tree::WriteJSON(err);
  EXPECT_EQ(err["reason_code"], "profile.conflict");
  EXPECT_EQ(err["suggestion"], "preview the change again");
  // Still one override: neither the dry run nor the refused set stored "mine".
  EXPECT_EQ(List()["overrides"].size(), 1u) << "nothing saved";
}

TEST_F(OverridesTest, AListingRoundTripKeepsSecretsAndPins) {
  auto listed = List();
  ASSERT_EQ(listed["overrides"].size(), 1u);
  tree::Tree shown = listed["overrides"][0];
  EXPECT_EQ(shown["nodes"]["patch"][0]["set"]["transport.headers"]["Authorization"], "***");
  EXPECT_EQ(List("secrets=true")["overrides"][0]["nodes"]["patch"][0]["set"]["transport.headers"]["Authorization"],
            "Bearer s3cret");
  // The listing works out "active" itself and it is no field of an override, so it is removed
  // before the entry is posted back.
  shown.erase("active");
  // The posted header value is the mask "***"; the service has to put the saved secret back in its
  // place.
  auto [status, body] = Post("/v1/overrides/set", {{"override", shown}});
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  const auto back = List("secrets=true")["overrides"][0]["nodes"]["patch"][0];
  EXPECT_EQ(back["set"]["transport.headers"]["Authorization"], "Bearer s3cret");
  EXPECT_EQ(back["servers"], tree::Tree({"old.example"})) << "a value taken back keeps its pin";

  // Saving another override leaves this one's pin alone.
  ASSERT_EQ(Post("/v1/overrides/set", {{"yaml", "name: other\nrules: {append: [\"DOMAIN,d.example,DIRECT\"]}\n"}})
                .first,
            200);
  EXPECT_EQ(List("secrets=true")["overrides"][0]["nodes"]["patch"][0]["servers"], tree::Tree({"old.example"}));
}

TEST_F(OverridesTest, EditsAndTheirRefusals) {
  ASSERT_EQ(Post("/v1/overrides/set", {{"yaml", "name: two\nrules: {append: [\"DOMAIN,e.example,DIRECT\"]}\n"}}).first,
            200);
  ASSERT_EQ(Post("/v1/overrides/set", {{"yaml", "name: three\nrules: {append: [\"DOMAIN,f.example,DIRECT\"]}\n"}})
                .first,
            200);
  // Position 2 is the last of three, so the order becomes two, three, keep. Later checks by index
  // rely on this.
  auto [moved, body] = Post("/v1/overrides/move", {{"name", "keep"}, {"to", 2}});
  ASSERT_EQ(moved, 200) << tree::WriteJSON(body);
  EXPECT_EQ(List()["overrides"][2]["name"], "keep");
  struct Case {
    std::string path;
    tree::Tree body;
    int status;
    std::string message, suggestion;
  };
  // The refusals run in turn on the same service with its three overrides, hence "from 0 to 2".
  // For the size case, "name: x" with its newline is 8 bytes, and 8 + 1048576 gives 1048584; the
  // padding is a YAML comment, so only the length is at fault.
  for (const Case& c : std::vector<Case>{
           {"/v1/overrides/move", {{"name", "keep"}, {"to", 3}}, 400, "position 3 is out of range",
            "give a position from 0 to 2"},
           {"/v1/overrides/remove", {{"name", "keep "}}, 404, "no override \"keep \"", ""},
           {"/v1/overrides/set", {{"yaml", "name: x\nbogus: 1\n"}}, 400, "override YAML: ", ""},
           {"/v1/overrides/set", {{"yaml", "name: x\n---\nname: y\n"}}, 400, "override YAML has more than one document",
            ""},
           {"/v1/overrides/set", {{"override", {{"name", "  "}}}}, 400, "an override needs a name", ""},
           {"/v1/overrides/set", {{"yaml", "name: x\n" + std::string(1 << 20, '#')}}, 422,
            "override.too_large: the override is 1048584 bytes, at most 1048576", ""},
           {"/v1/overrides/import-cvr", {{"yaml", "rules: []\n"}, {"name", std::string(65, 'n')}}, 400,
            "override name of 65 bytes, at most 64", ""},
       }) {
    // Cut to 120 characters because one case carries a body of over a megabyte.
    SCOPED_TRACE(c.path + " " + tree::WriteJSON(c.body).substr(0, 120));
    auto [status, err] = Post(c.path, c.body);
    EXPECT_EQ(status, c.status) << tree::WriteJSON(err).substr(0, 300);
    // Only the start is compared, since the YAML errors go on with the reader's own message.
    EXPECT_THAT(err["message"].get<std::string>(), testing::StartsWith(c.message));
    if (!c.suggestion.empty()) {
      EXPECT_EQ(err["suggestion"], c.suggestion);
    }
  }
  auto [on, changed] = Post("/v1/overrides/enable", {{"name", "two"}, {"enabled", false}});
  ASSERT_EQ(on, 200);
  EXPECT_EQ(changed["summary_code"], "override.disabled");
  ASSERT_EQ(Post("/v1/overrides/enable", {{"name", "two"}, {"enabled", true}}).first, 200);
  // Index 0 is "two" since the move. Switching it on again removes the key instead of storing
  // true.
  EXPECT_FALSE(List()["overrides"][0].contains("enabled")) << "on is the key left out";

  // No name is given, so the import falls back to "cvr".
  auto [cvr, imported] = Post("/v1/overrides/import-cvr", {{"yaml", "prepend:\n  - DOMAIN,g.example,DIRECT\n"},
                                                          {"kind", "rules"}});
  ASSERT_EQ(cvr, 200) << tree::WriteJSON(imported);
  EXPECT_EQ(imported["override"]["name"], "cvr");
  // Two, three, keep and cvr: the refused requests above added nothing.
  EXPECT_EQ(List()["overrides"].size(), 4u);
}

}  // namespace
}  // namespace ostrel::daemon::modules
