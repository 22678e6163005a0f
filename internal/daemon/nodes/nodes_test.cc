// The node list, import and removal on a real service over a temporary data
// folder, with the in-process engine.

#include "internal/daemon/nodes/nodes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/httpserve/server.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using testing::ElementsAre;
using testing::HasSubstr;

// Two own nodes, one restored without its password, a subscription with
// one cached node, the main group on DIRECT.
std::string ProfileYAML() {
  // The order of the nodes matters: tests read Restored as proxies[1], and the cached Work HK
  // follows the three own nodes as nodes[3]. Home also stands in a rule's policy, inside an AND
  // condition, in the group Other and under nicknames, so that one removal shows how each kind of
  // mention is treated.
  return ProfileHead("rule") + R"(proxies:
  - name: Home
    type: socks
    server: 127.0.0.1
    port: 1080
  - name: Restored
    type: trojan
    server: Trojan.Example
    port: 443
    tls: {enabled: true, sni: t.example}
    missing_credentials: true
    missing_fields: [password]
  - name: Office
    type: http
    server: 127.0.0.1
    port: 3128
subscriptions:
  - name: Work
    url: https://sub.example/list
groups:
  - name: Proxy
    type: select
    proxies: [DIRECT]
  - name: Other
    type: select
    proxies: [Home, Office]
  - name: Later
    type: select
    proxies: [Office]
nicknames:
  Home: the home box
rules:
  - DOMAIN,a.example,Home
  - AND,((DOMAIN,b.example),(PROCESS-NAME,Home)),DIRECT
  - DOMAIN,c.example,Other
  - MATCH,Proxy
)";
}

// Open writes this as the cache of the subscription Work, so its node is listed without a
// download. The tests look for work-secret to tell a shown password from a masked one.
constexpr std::string_view kWorkCache = R"(nodes:
  - name: Work HK
    type: trojan
    server: w.example
    port: 443
    password: work-secret
    tls: {enabled: true, sni: w.example}
format: uri-list
)";

// Tests call Open themselves instead of getting a ready service from SetUp, because one of them
// opens a second time with a changed profile. The folder is a fresh one for each test object.
class NodesTest : public ::testing::Test {
 protected:
  // TearDown deletes home_ with all its content, so a test may not run when home_ is the shared
  // temporary folder itself.
  void SetUp() override { ASSERT_NE(home_, fs::temp_directory_path()); }
  void TearDown() override {
    // svc_ is null when a test ended before Open made a service, hence the check before asking for
    // the engine.
    if (svc_ && svc_->Engine()->Running()) (void)svc_->Stop();
    // The service goes before its folder does, so it is not left working over deleted files.
    svc_.reset();
    // Checked again because googletest runs TearDown even after a fatal failure in SetUp; without
    // it the failed assertion there would not stop the deletion.
    if (home_ != fs::temp_directory_path()) fs::remove_all(home_);
  }

  // Both files must be in place before Service::New. The streams are temporaries, so each file is
  // flushed and closed at the end of its own statement. A test that opens again has to reset svc_
  // first.
  void Open(const std::string& yaml = ProfileYAML()) {
    std::ofstream(home_ / "profile.yaml") << yaml;
    fs::create_directories(home_ / "subscriptions");
    // The file name goes through SafeName, since a subscription's name is free text and may not be
    // usable as a file name.
    std::ofstream(home_ / "subscriptions" / (SafeName("Work") + ".yaml")) << kWorkCache;
    auto s = Service::New(FakeOptions(home_, std::make_shared<core::inproc::Core>()));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }

  // The result points into p, so p has to outlive its use. A temporary profile will do only within
  // the one full expression that makes the call.
  const profile::Group& Group(const profile::Profile& p, std::string_view name) {
    for (const auto& g : p.groups) {
      if (g.name == name) return g;
    }
    // ASSERT macros cannot be used in a function that returns a value. This records the failure
    // and goes on with an empty group, so the caller's own comparison still runs.
    ADD_FAILURE() << "no group " << name;
    static const profile::Group none;
    return none;
  }
  // Lists the profile's own nodes in profile order; the subscription's Work HK is not among them.
  std::vector<std::string> ProxyNames() {
    std::vector<std::string> out;
    for (const auto& e : svc_->CurrentProfile().proxies) out.push_back(e.node.name);
    return out;
  }
  // Reads the file on disk and not the service's copy, which lets a test prove that a dry run or
  // an import without effect wrote nothing.
  std::string Saved() { return testenv::ReadFile(home_ / "profile.yaml"); }

  // One request through the route table.
  std::pair<int, tree::Tree> Call(std::string method, std::string path, std::string query = "",
                                  std::string body = "") {
    return ServeRoute(*svc_, std::move(method), std::move(path), std::move(query), std::move(body));
  }


  // Declared before svc_, so it is initialised first and destroyed last.
  fs::path home_ = testenv::TempDir();
  std::unique_ptr<Service> svc_;
};

TEST_F(NodesTest, ListsEveryNodeWithItsSource) {
  Open();
  auto list = svc_->NodesSlice().Nodes(false);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> names, sources;
  for (const auto& n : list->nodes) {
    names.push_back(n.node.name);
    sources.push_back(n.source);
  }
  // Own nodes come first in profile order, then the cached subscription nodes.
  EXPECT_THAT(names, ElementsAre("Home", "Restored", "Office", "Work HK"));
  EXPECT_THAT(sources, ElementsAre("profile", "profile", "profile", "subscription:Work"));
  EXPECT_EQ(list->nodes[3].node.password, "***");
  // The plain list leaves total at 0; the count is filled in when a query is applied, as the route
  // test shows.
  EXPECT_EQ(list->total, 0);

  auto shown = svc_->NodesSlice().Nodes(true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->nodes[3].node.password, "work-secret");
}

TEST_F(NodesTest, ListRoute) {
  Open();
  // Only the exact "true" shows secrets.
  for (const char* q : {"secrets=TRUE", "secrets=1", ""}) {
    auto [status, body] = Call("GET", "/v1/nodes", q);
    ASSERT_EQ(status, 200) << q;
    EXPECT_EQ(body["nodes"][3]["password"], "***") << q;
  }
  auto [status, body] = Call("GET", "/v1/nodes", "secrets=true&source=subscription:Work");
  ASSERT_EQ(status, 200);
  ASSERT_EQ(body["nodes"].size(), 1u);
  // The node's own keys sit beside "source".
  EXPECT_EQ(body["nodes"][0]["name"], "Work HK");
  EXPECT_EQ(body["nodes"][0]["password"], "work-secret");
  EXPECT_EQ(body["nodes"][0]["source"], "subscription:Work");
  EXPECT_EQ(body["total"], 1);
  EXPECT_FALSE(body.contains("truncated"));

  // The limit cuts the answer but not the count: 4 nodes match, 2 are returned, total stays 4 and
  // truncated is set. The key is absent when nothing was cut, as in the answer before.
  auto [s2, limited] = Call("GET", "/v1/nodes", "limit=2");
  EXPECT_EQ(s2, 200);
  EXPECT_EQ(limited["nodes"].size(), 2u);
  EXPECT_EQ(limited["total"], 4);
  EXPECT_EQ(limited["truncated"], true);

  auto [s3, bad] = Call("GET", "/v1/nodes", "limit=abc");
  EXPECT_EQ(s3, 400);
  EXPECT_EQ(bad["error"], "bad_request");
  EXPECT_EQ(bad["message"], R"(limit "abc")");

  // Home is a node and not a subscription, so the source is unknown. That is an error naming the
  // sources there are, not an empty list.
  auto [s4, missing] = Call("GET", "/v1/nodes", "source=subscription:Home");
  EXPECT_EQ(s4, 404);
  EXPECT_EQ(missing["error"], "not_found");
  EXPECT_EQ(missing["suggestion"], "sources: profile, subscription:Work");
}

// The one-pass query answers what the full list narrowed afterwards does,
// refusals included, and redacts the nodes it answers.
TEST_F(NodesTest, QueryAnswersWhatTheFilteredListDoes) {
  Open();
  // A plus sign is a space in a query string, so one search term has blanks around it and other
  // letter case. Limits of 0 and -1, a term without a match and an unknown source cover the edges.
  for (const char* q : {"", "q=o&limit=2", "q=+WORK+", "source=profile&limit=1", "source=subscription:Work",
                        "q=nothing", "limit=0", "limit=-1", "source=subscription:Home", "q=e&limit=9"}) {
    for (bool secrets : {false, true}) {
      // Fetched anew in each round because FilterNodes is given the list by move.
      auto list = svc_->NodesSlice().Nodes(secrets);
      ASSERT_TRUE(list) << list.error().message;
      auto want = svc_->NodesSlice().FilterNodes(std::move(*list), Query(q));
      auto got = svc_->NodesSlice().QueryNodes(Query(q), secrets);
      // Must be fatal: if the two disagreed, the code below would read a value or an error that is
      // not there.
      ASSERT_EQ(got.has_value(), want.has_value()) << q;
      if (want) {
        EXPECT_EQ(*got, *want) << q << " secrets " << secrets;
      } else {
        EXPECT_EQ(got.error().code, want.error().code) << q;
        EXPECT_EQ(got.error().message, want.error().message) << q;
        EXPECT_EQ(got.error().suggestion, want.error().suggestion) << q;
      }
    }
  }
  // The comparison above would also hold if both ways leaked the password, so the mask is checked
  // here against a fixed text.
  auto work = svc_->NodesSlice().QueryNodes(Query("q=work"), false);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->nodes.size(), 1u);
  EXPECT_EQ(work->nodes[0].node.password, "***");
}

TEST_F(NodesTest, ImportsEveryProtocolSkipsDuplicatesAndFillsRestored) {
  Open();
  const std::string text =
      "ss://YWVzLTI1Ni1nY206cGFzcw@127.0.0.1:8388#SS\n"
      "vmess://11111111-1111-1111-1111-111111111111@127.0.0.1:10086?encryption=auto#VMess\n"
      "vless://22222222-2222-2222-2222-222222222222@127.0.0.1:8443?security=tls&sni=v.example&type=ws&path=/v#VLESS\n"
      "trojan://pw@127.0.0.1:9443?sni=t.example#Trojan\n"
      "ssh://root:pw@127.0.0.1:2222#SSH\n"
      "socks://u:p@127.0.0.1:1081#SOCKS\n"
      "http://u:p@127.0.0.1:3129#HTTP\n"
      // The content of Home under another name.
      "socks://127.0.0.1:1080#Home again\n"
      // The same new link twice.
      "trojan://pw@127.0.0.1:9443?sni=t.example#Trojan copy\n"
      // Names already taken by a group and a built-in policy.
      "socks://127.0.0.1:1090#Other\n"
      "socks://127.0.0.1:1091#DIRECT\n"
      // The restored node with its password.
      "trojan://secret@trojan.example:443?sni=t.example#Restored\n"
      "vless://not-a-link\n";
  // The text holds 13 links, and each ends in one list: 9 imported, 1 filled and 3 skipped.
  auto r = svc_->NodesSlice().ImportNodes(text, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->format, "uri-list");
  EXPECT_THAT(r->imported,
              ElementsAre("SS", "VMess", "VLESS", "Trojan", "SSH", "SOCKS", "HTTP", "Other 2", "DIRECT 2"));
  // The link writes the host as trojan.example and the profile as Trojan.Example, so the match has
  // to ignore letter case in the host.
  EXPECT_THAT(r->filled, ElementsAre("Restored"));
  ASSERT_EQ(r->skipped.size(), 3u);
  // The unreadable link stands last in the text but first here: links that fail to parse are
  // reported ahead of the duplicates.
  EXPECT_THAT(r->skipped[0].item, HasSubstr("vless://"));
  EXPECT_EQ(r->skipped[1].item, "Home again");
  EXPECT_EQ(r->skipped[1].reason, R"(already in the profile as "Home")");
  EXPECT_EQ(r->skipped[2].item, "Trojan copy");
  EXPECT_EQ(r->skipped[2].reason, R"(already in the profile as "Trojan")");

  EXPECT_TRUE(r->change.applied);
  EXPECT_TRUE(r->change.changed);
  EXPECT_EQ(r->change.summary_code, "nodes.imported");
  // Filled nodes count too: 9 imported and 1 filled make 10.
  EXPECT_EQ(r->change.summary_args.at("count"), "10");
  // The main group was on DIRECT with no lines: it moves to the first one.
  EXPECT_EQ(r->change.summary, "imported 10 node(s); Proxy now uses SS");
  ASSERT_TRUE(r->change.selected);
  EXPECT_EQ(r->change.selected->member, "SS");
  // The pick is kept in the state, apart from the profile's group, so both are checked.
  EXPECT_EQ(svc_->StateCopy().selected.at("Proxy"), "SS");

  const profile::Profile p = svc_->CurrentProfile();
  // The restored entry is filled where it was.
  EXPECT_THAT(ProxyNames(), ElementsAre("Home", "Restored", "Office", "SS", "VMess", "VLESS", "Trojan", "SSH",
                                        "SOCKS", "HTTP", "Other 2", "DIRECT 2"));
  EXPECT_EQ(p.proxies[1].node.password, "secret");
  EXPECT_FALSE(p.proxies[1].node.missing_credentials);
  EXPECT_TRUE(p.proxies[1].node.missing_fields.empty());
  // Only the main group gains the new nodes; the filled one is not added again.
  EXPECT_THAT(Group(p, "Proxy").proxies, ElementsAre("DIRECT", "SS", "VMess", "VLESS", "Trojan", "SSH", "SOCKS",
                                                     "HTTP", "Other 2", "DIRECT 2"));
  EXPECT_THAT(Group(p, "Other").proxies, ElementsAre("Home", "Office"));
  EXPECT_THAT(Saved(), HasSubstr("DIRECT 2"));
}

TEST_F(NodesTest, ImportOfOnlyDuplicatesChangesNothing) {
  Open();
  const std::string rev = svc_->CurrentRevision();
  const std::string before = Saved();
  auto r = svc_->NodesSlice().ImportNodes("socks://127.0.0.1:1080#Copy\nhttp://127.0.0.1:3128#Copy 2", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->imported.empty());
  // An empty list has to be encoded as [] and not left out or turned into null.
  EXPECT_THAT(tree::EncodeJSON(*r), HasSubstr(R"("imported":[])"));
  ASSERT_EQ(r->skipped.size(), 2u);
  EXPECT_EQ(r->skipped[1].reason, R"(already in the profile as "Office")");
  EXPECT_FALSE(r->change.changed);
  // With nothing to do the change still counts as applied; changed is what tells that the profile
  // stayed the same. The revision and the file stay as they were, and the engine is not reloaded.
  EXPECT_TRUE(r->change.applied);
  EXPECT_FALSE(r->change.reloaded);
  EXPECT_EQ(r->change.revision, rev);
  EXPECT_EQ(r->change.summary, "imported 0 node(s)");
  EXPECT_EQ(r->change.summary_args.at("count"), "0");
  EXPECT_FALSE(r->change.selected);
  EXPECT_EQ(Saved(), before);
  EXPECT_FALSE(svc_->StateCopy().selected.contains("Proxy"));
}

TEST_F(NodesTest, ImportDryRunSavesAndPicksNothing) {
  Open();
  const std::string before = Saved();
  auto r = svc_->NodesSlice().ImportNodes("socks://127.0.0.1:1095#New", true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->change.dry_run);
  EXPECT_FALSE(r->change.applied);
  // In a dry run changed tells what a real import would do, while applied stays false. The summary
  // also leaves out the part about the main group's new node, as none was picked.
  EXPECT_TRUE(r->change.changed);
  EXPECT_THAT(r->imported, ElementsAre("New"));
  EXPECT_FALSE(r->change.selected);
  EXPECT_EQ(r->change.summary, "imported 1 node(s)");
  EXPECT_EQ(Saved(), before);
  EXPECT_FALSE(svc_->StateCopy().selected.contains("Proxy"));
}

TEST_F(NodesTest, ImportRefusals) {
  Open();
  struct Case {
    const char* text;
    const char* message;
    const char* suggestion;
  } cases[] = {
      {"  \n", "subscription is empty",
       "pass share links (vless://, vmess://, ss://, trojan://, hy2://, tuic://), base64 of them, or Clash YAML"},
      {"vless://nope\n# a comment\nss://x", "nothing to import (2 skipped)", ""},
  };
  // In the second text the comment line is not counted: two bad links give 2 skipped. When no link
  // at all can be read, the import is refused instead of answering with an empty result.
  for (const auto& c : cases) {
    auto r = svc_->NodesSlice().ImportNodes(c.text, false);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code, "bad_request") << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().suggestion, c.suggestion) << c.text;
  }
}

TEST_F(NodesTest, ImportReadsBase64AndClash) {
  Open();
  auto b64 = svc_->NodesSlice().ImportNodes("c29ja3M6Ly8xMjcuMC4wLjE6MTA5NiNCNjQ=", false);  // socks://127.0.0.1:1096#B64
  ASSERT_TRUE(b64) << b64.error().message;
  EXPECT_THAT(b64->imported, ElementsAre("B64"));
  auto clash = svc_->NodesSlice().ImportNodes(
      "proxies:\n  - {name: C1, type: ss, server: 127.0.0.1, port: 8390, cipher: aes-128-gcm, password: x}\n", false);
  ASSERT_TRUE(clash) << clash.error().message;
  EXPECT_EQ(clash->format, "clash");
  EXPECT_THAT(clash->imported, ElementsAre("C1"));
  // The main group had a line after the first import: no second pick.
  EXPECT_FALSE(clash->change.selected);
  // The second import added C1 to the profile but left the earlier pick alone.
  EXPECT_EQ(svc_->StateCopy().selected.at("Proxy"), "B64");
}

TEST_F(NodesTest, RestoredNodeUnderAnotherNameIsNew) {
  Open();
  // Same server, port and sni as Restored, with a password, yet the name differs. Filling needs
  // the name to match as well, so this becomes a new node and the old entry keeps its mark.
  auto r = svc_->NodesSlice().ImportNodes("trojan://secret@trojan.example:443?sni=t.example#Elsewhere", false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(r->imported, ElementsAre("Elsewhere"));
  EXPECT_TRUE(r->filled.empty());
  EXPECT_TRUE(svc_->CurrentProfile().proxies[1].node.missing_credentials);
}

TEST_F(NodesTest, RemovesWithGroupAndRuleReferences) {
  Open();
  // An unknown name beside a known one is passed over, and the count covers just the node that was
  // there. The request is refused when none of the names match, as RemoveRefusals shows.
  auto c = svc_->NodesSlice().RemoveNodes({"Home", "nowhere"}, false);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->applied);
  EXPECT_EQ(c->summary, "removed 1 node(s)");
  EXPECT_EQ(c->summary_code, "nodes.removed");
  const profile::Profile p = svc_->CurrentProfile();
  EXPECT_THAT(ProxyNames(), ElementsAre("Restored", "Office"));
  EXPECT_THAT(Group(p, "Other").proxies, ElementsAre("Office"));
  // The rule whose policy was the node goes; a mention inside conditions stays.
  EXPECT_THAT(p.rules, ElementsAre("AND,((DOMAIN,b.example),(PROCESS-NAME,Home)),DIRECT", "DOMAIN,c.example,Other",
                                   "MATCH,Proxy"));
  // The nickname outlives its node.
  EXPECT_EQ(p.nicknames.at("Home"), "the home box");
}

TEST_F(NodesTest, RemovingAGroupsLastMemberWarns) {
  Open();
  // Office is the one member of Later but shares Other with Home, so the same removal empties one
  // group and not the other.
  auto c = svc_->NodesSlice().RemoveNodes({"Office"}, false);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_THAT(c->warnings, testing::Contains("group \"Later\" lost all its members; it rejects until you add some"));
  // The emptied group itself stays in the profile, so the rules that name it still resolve.
  EXPECT_TRUE(Group(svc_->CurrentProfile(), "Later").proxies.empty());
  // Other still has Home.
  for (const auto& w : c->warnings) EXPECT_THAT(w, testing::Not(HasSubstr("\"Other\""))) << w;
}

TEST_F(NodesTest, RemoveDryRunKeepsEverything) {
  Open();
  const std::string before = Saved();
  auto c = svc_->NodesSlice().RemoveNodes({"Office"}, true);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->dry_run);
  EXPECT_TRUE(c->changed);
  EXPECT_EQ(Saved(), before);
  EXPECT_THAT(ProxyNames(), ElementsAre("Home", "Restored", "Office"));
}

TEST_F(NodesTest, RemoveRefusals) {
  Open();
  // A subscription node is not the profile's to remove.
  auto c = svc_->NodesSlice().RemoveNodes({"Work HK", "ghost"}, false);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().code, "not_found");
  // Both names are listed in the order they were asked for, though Work HK does exist as a
  // subscription node.
  EXPECT_EQ(c.error().message, "no profile node named Work HK, ghost");
  EXPECT_EQ(c.error().suggestion,
            "`ostrel node list` shows names; subscription nodes are removed with their subscription");
  EXPECT_EQ(c.error().reason_code, "node.not_found");
  EXPECT_EQ(c.error().reason_args.at("name"), "Work HK, ghost");

  // A node another one connects through: the profile would not resolve.
  std::string yaml = ProfileYAML();
  // Replacing zero characters inserts the block in front of nicknames. It makes Office connect
  // through Home.
  yaml.replace(yaml.find("nicknames:"), 0, "via:\n  Office: Home\n");
  // Open writes into the same folder, so the first service has to be gone before its profile is
  // replaced.
  svc_.reset();
  Open(yaml);
  auto chained = svc_->NodesSlice().RemoveNodes({"Home"}, false);
  ASSERT_FALSE(chained);
  EXPECT_EQ(chained.error().code, "invalid");
  // A refused removal leaves the node list whole; Home is not dropped halfway.
  EXPECT_THAT(ProxyNames(), ElementsAre("Home", "Restored", "Office"));
}

TEST_F(NodesTest, RemoveRoute) {
  Open();
  auto [status, body] = Call("POST", "/v1/nodes/remove", "", R"({"names":["ghost"]})");
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body["reason_code"], "node.not_found");
  auto [ok, change] = Call("POST", "/v1/nodes/remove", "", R"({"names":["Office"],"dry_run":true})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(change["dry_run"], true);
  auto [imp, result] = Call("POST", "/v1/nodes/import", "", R"({"text":"socks://127.0.0.1:1097#R","dry_run":true})");
  EXPECT_EQ(imp, 200);
  // The change's keys and the import's at one level.
  EXPECT_EQ(result["dry_run"], true);
  EXPECT_EQ(result["imported"], tree::Tree::array({"R"}));
  EXPECT_EQ(result["format"], "uri-list");
}

TEST(ClearRestoredMarks, LiftsOnlyWhenEveryMissingFieldIsThere) {
  struct Case {
    const char* name;
    std::vector<std::string> missing;
    std::string password;
    bool marked_after;
  } cases[] = {
      {"password given", {"password"}, "pw", false},
      {"password still missing", {"password"}, "", true},
      {"no list: never lifted here", {}, "pw", true},
      {"one of two given", {"password", "uuid"}, "pw", true},
  };
  for (const auto& c : cases) {
    profile::Profile p;
    profile::ProxyEntry e;
    e.node.name = "n";
    e.node.type = "trojan";
    e.node.password = c.password;
    e.node.missing_credentials = true;
    e.node.missing_fields = c.missing;
    p.proxies.push_back(e);
    // Works on the profile in place, so the results are read back from p and not from e, which was
    // copied in.
    ClearRestoredMarks(p);
    EXPECT_EQ(p.proxies[0].node.missing_credentials, c.marked_after) << c.name;
    // The list is empty afterwards in two cases: the mark was lifted, or there was no list to
    // begin with. With password and uuid missing and only a password given, the mark stays and the
    // list is not empty.
    EXPECT_EQ(p.proxies[0].node.missing_fields.empty(), !c.marked_after || c.missing.empty()) << c.name;
  }
}

TEST(ContentKey, IgnoresOnlyTheName) {
  node::Node a;
  a.name = "a";
  a.type = "socks";
  a.server = "h";
  a.port = 1;
  // A full copy, so the name is the one difference at the first comparison. Changing the port from
  // 1 to 2 then has to change the key.
  node::Node b = a;
  b.name = "b";
  EXPECT_EQ(ContentKey(a), ContentKey(b));
  b.port = 2;
  EXPECT_NE(ContentKey(a), ContentKey(b));
}

}  // namespace
}  // namespace ostrel::daemon::nodes
