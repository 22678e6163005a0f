// Node chaining over a recording engine: the via map's edits and the
// refusals of loops and bad targets.

#include "internal/daemon/nodes/via.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/profile/profile.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;

// Runs SetVia, SetNickname and a few routes on a real Service over a temporary home and a fake
// engine. The fixture writes this profile and one stored subscription, then opens the service on
// them. The tests compare the via map, the revision, the saved file and the engine's recorded
// configs before and after each call. The group Hops leaves A out, so A can chain through it
// without a loop, while C, a member, cannot.
constexpr const char* kProfile = R"(mode: rule
listen: 127.0.0.1:17890
proxies:
  - {name: A, type: http, server: 127.0.0.1, port: 1001}
  - {name: B, type: http, server: 127.0.0.1, port: 1002}
  - {name: C, type: http, server: 127.0.0.1, port: 1003}
subscriptions: [{name: S, url: "https://sub.example/s"}]
groups:
  - {name: Proxy, type: select, proxies: [A, B, C, Sub1]}
  - {name: Hops, type: select, proxies: [B, C]}
rules: ["MATCH,Proxy"]
)";

// Members are destroyed in reverse order, so the service goes first, while its engine and home
// directory still exist. The engine is shared, which lets a test read what the service sent to it.
struct ViaFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc;

  void SetUp() override {
    WriteFile(home.path / "profile.yaml", kProfile);
    // Sub1 exists only in this stored file, not in the profile's proxies. The file name goes
    // through SafeName, and both files must be in place before Service::New reads the home.
    WriteFile(home.path / "subscriptions" / (SafeName("S") + ".yaml"),
              "nodes:\n  - {name: Sub1, type: http, server: 127.0.0.1, port: 2001}\n");
    auto s = Service::New(FakeOptions(home.path, engine));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc = std::move(*s);
  }
  // Returns a copy of the current map from node name to target, so each call shows the state after
  // the latest change.
  std::map<std::string, std::string> Via() { return svc->CurrentProfile().via; }
};

// The steps build on one another: the map goes from empty to one entry, to two, and back to empty.
TEST_F(ViaFixture, ChainsAndUnchains) {
  auto dry = svc->NodesSlice().SetVia("A", "Hops", true);
  ASSERT_TRUE(dry.has_value()) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_TRUE(Via().empty());

  // The blanks around the target are trimmed before it is stored, so the map, the summary and its
  // arguments all hold "Hops".
  auto r = svc->NodesSlice().SetVia("A", " Hops ", false);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->summary_code, "node.via");
  EXPECT_EQ(r->summary, "\"A\" connects via \"Hops\"");
  EXPECT_EQ(r->summary_args, (api::Args{{"name", "A"}, {"via", "Hops"}}));
  EXPECT_EQ(Via(), (std::map<std::string, std::string>{{"A", "Hops"}}));

  // A subscription node chains like a profile node.
  auto sub = svc->NodesSlice().SetVia("Sub1", "C", false);
  ASSERT_TRUE(sub.has_value()) << sub.error().message;
  // SetVia edits a clone of the current profile, so adding Sub1 leaves A's entry alone.
  EXPECT_EQ(Via(), (std::map<std::string, std::string>{{"A", "Hops"}, {"Sub1", "C"}}));

  // Blanks only: directly again; the last entry takes the key with it.
  auto direct = svc->NodesSlice().SetVia("A", "  ", false);
  ASSERT_TRUE(direct.has_value()) << direct.error().message;
  EXPECT_EQ(direct->summary_code, "node.via_direct");
  EXPECT_EQ(direct->summary, "\"A\" connects directly");
  EXPECT_EQ(direct->summary_args, (api::Args{{"name", "A"}}));
  ASSERT_TRUE(svc->NodesSlice().SetVia("Sub1", "", false).has_value());
  EXPECT_TRUE(Via().empty());
  // This searches the whole file for the letters "via", so no name or value in kProfile may
  // contain them.
  EXPECT_EQ(testenv::ReadFile(home.path / "profile.yaml").find("via"), std::string::npos)
      << testenv::ReadFile(home.path / "profile.yaml");
}

// Chaining and nicknames take exact node names, of the profile or of a
// subscription; a group is none.
TEST_F(ViaFixture, NoSuchNode) {
  const std::string rev = svc->CurrentRevision();
  // "a" and "sub1" differ from real nodes only in case, "Proxy" is a group and "DIRECT" is no node
  // of the profile.
  for (std::string name : {"Proxy", "a", "sub1", "Nope", "DIRECT", ""}) {
    for (bool nickname : {false, true}) {
      // The nickname and the target B are both acceptable, so the node name alone can cause the
      // refusal.
      auto r = nickname ? svc->NodesSlice().SetNickname(name, "x", false) : svc->NodesSlice().SetVia(name, "B", false);
      ASSERT_FALSE(r.has_value()) << name;
      EXPECT_EQ(r.error().code, "not_found");
      EXPECT_EQ(r.error().message, "no node \"" + name + "\"");
      EXPECT_EQ(r.error().suggestion, "node names: ostrel node list");
      EXPECT_EQ(r.error().reason_code, "node.not_found");
      EXPECT_EQ(r.error().reason_args, (api::Args{{"name", name}}));
    }
  }
  // None of the twelve calls, six names through two methods, may produce a new revision.
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

// Starts from the chain A -> B -> C, then tries changes that the profile resolution must refuse,
// and checks that nothing moved.
TEST_F(ViaFixture, RefusesLoopsAndBadTargets) {
  ASSERT_TRUE(svc->NodesSlice().SetVia("A", "B", false).has_value());
  ASSERT_TRUE(svc->NodesSlice().SetVia("B", "C", false).has_value());
  const std::string rev = svc->CurrentRevision();
  const std::string saved = testenv::ReadFile(home.path / "profile.yaml");
  // Taken after the two accepted changes, so any later growth would mean a refused change reached
  // the engine.
  const std::size_t starts = engine->configs.size();

  struct Case {
    std::string name, via, reason;
  };
  // An empty reason means that only the "invalid" code is checked, not the reason code.
  const std::vector<Case> cases = {
      {"C", "A", "node.via_cycle"},     // C -> A -> B -> C
      {"C", "Hops", "node.via_cycle"},  // Hops holds B, which goes through C
      {"A", "A", ""},                   // the node itself
      {"A", "Missing", ""},
      {"A", "DIRECT", ""},
  };
  for (const auto& c : cases) {
    // The dry run must be refused just like the real change, so a preview cannot promise something
    // that would then fail.
    auto dry = svc->NodesSlice().SetVia(c.name, c.via, true);
    auto r = svc->NodesSlice().SetVia(c.name, c.via, false);
    ASSERT_FALSE(r.has_value()) << c.name << " via " << c.via;
    ASSERT_FALSE(dry.has_value()) << c.name << " via " << c.via;
    EXPECT_EQ(r.error().code, "invalid") << c.name << " via " << c.via;
    EXPECT_EQ(dry.error().code, "invalid");
    if (!c.reason.empty()) {
      EXPECT_EQ(r.error().reason_code, c.reason) << c.name << " via " << c.via;
    }
  }
  EXPECT_EQ(svc->CurrentRevision(), rev);
  EXPECT_EQ(testenv::ReadFile(home.path / "profile.yaml"), saved);
  EXPECT_EQ(engine->configs.size(), starts);
  // The cases for A replaced its entry only in a discarded clone, so A still goes through B.
  EXPECT_EQ(Via(), (std::map<std::string, std::string>{{"A", "B"}, {"B", "C"}}));
}

// The four rows of this package through the route table on the service.
TEST_F(ViaFixture, RowsReachTheService) {
  auto mux = RouteMux(*svc);
  // Serves one request straight through the mux, without a socket, and returns the recorder
  // holding the status and body.
  auto post = [&](std::string path, std::string body) {
    httpserve::Request r;
    r.method = "POST";
    r.path = std::move(path);
    r.body = std::move(body);
    auto w = std::make_unique<httpserve::Recorder>();
    mux->Serve(r, *w, core::Context());
    return w;
  };
  auto answer = [](const httpserve::Recorder& w, std::string_view key) {
    auto t = tree::ReadJSON(w.body());
    return t && t->contains(key) ? (*t)[std::string(key)].dump() : std::string("<none>");
  };

  auto via = post("/v1/nodes/via", R"({"name":"A","via":"B","dry_run":true})");
  EXPECT_EQ(via->status(), 200) << via->body();
  EXPECT_EQ(answer(*via, "summary_code"), "\"node.via\"");
  EXPECT_EQ(answer(*via, "dry_run"), "true");
  EXPECT_TRUE(Via().empty());

  // The body leaves dry_run out and the nickname is saved, so the field defaults to false.
  auto nick = post("/v1/nodes/nickname", R"({"name":"Sub1","nickname":"fast"})");
  EXPECT_EQ(nick->status(), 200) << nick->body();
  EXPECT_EQ(answer(*nick, "reloaded"), "false");
  EXPECT_EQ(svc->CurrentProfile().nicknames.at("Sub1"), "fast");

  // Read after the nickname was saved. Everything below is either refused or a dry run, so the
  // revision must still match at the end.
  const std::string rev = svc->CurrentRevision();
  // An array is refused even though its values stand in the order of the fields.
  auto array = post("/v1/nodes/nickname", R"(["Sub1","x"])");
  EXPECT_EQ(array->status(), 400);
  EXPECT_EQ(answer(*array, "error"), "\"bad_request\"");

  // Mode names are matched by exact case, so "Rule" is refused although "rule" is valid.
  auto mode = post("/v1/mode", R"({"mode":"Rule"})");
  EXPECT_EQ(mode->status(), 400);
  EXPECT_EQ(answer(*mode, "message"), "\"mode \\\"Rule\\\": want rule, global or direct\"");
  auto global = post("/v1/mode", R"({"mode":"global","dry_run":true})");
  EXPECT_EQ(global->status(), 200) << global->body();
  EXPECT_EQ(answer(*global, "summary"), "\"mode -> global\"");

  // The profile has only the subscription S, so T is a 404, while the same request for S passes as
  // a dry run.
  auto lines = post("/v1/lines/from", R"({"source":"subscription:T"})");
  EXPECT_EQ(lines->status(), 404);
  EXPECT_EQ(answer(*lines, "error"), "\"not_found\"");
  auto sub = post("/v1/lines/from", R"({"source":"subscription:S","dry_run":true})");
  EXPECT_EQ(sub->status(), 200) << sub->body();
  EXPECT_EQ(answer(*sub, "summary_code"), "\"lines.sub\"");
  EXPECT_EQ(svc->CurrentRevision(), rev);
}

}  // namespace
}  // namespace ostrel::daemon::nodes
