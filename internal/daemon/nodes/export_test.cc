// Sharing and exporting nodes on a service over a temporary data folder:
// profile nodes, a restored node, a type without a link form and a
// subscription node from its cache file.

#include "internal/daemon/nodes/export.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/node/share.h"
#include "internal/node/subscription.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// FreeListen fills the two %s in order: the first becomes listen, the second browser_listen. Each
// password is a different string, so a test that finds one in a link or a document knows which
// node it came from. Restored has no password line and carries missing_credentials instead, which
// is what the refusal and skip checks rely on.
std::string ProfileYAML() {
  // The engine is a fake that never dials, so the addresses are only text.
  return strfmt::Sprintf(R"(mode: rule
listen: %s
browser_listen: %s
proxies:
  - name: Tokyo
    type: trojan
    server: t.example
    port: 443
    password: trojan-secret
    tls: {enabled: true, sni: t.example}
  - name: Osaka
    type: shadowsocks
    server: 127.0.0.1
    port: 8388
    method: aes-256-gcm
    password: ss-secret
  - name: Restored
    type: trojan
    server: r.example
    port: 443
    tls: {enabled: true, sni: r.example}
    missing_credentials: true
    missing_fields: [password]
  - name: Snell
    type: snell
    server: 127.0.0.1
    port: 6160
    password: snell-psk
    version: 4
subscriptions:
  - name: Work
    url: https://sub.example/list
groups:
  - name: Proxy
    type: select
    proxies: [DIRECT, Tokyo, Osaka, Snell]
rules:
  - MATCH,Proxy
)",
                         FreeListen(), FreeListen());
}

// Gives the subscription Work its one node without a download. The node has its own password, so a
// secret taken from the subscription can be told from one in the profile.
constexpr std::string_view kWorkCache = R"(format: clash
nodes:
  - {name: Work HK, type: trojan, server: w.example, port: 8443, password: work-secret, tls: {enabled: true}}
)";

// Gives each test its own service with the profile and the Work cache already on disk.
class ExportTest : public ::testing::Test {
 protected:
  // Both files are written before Service::New, so the service finds them when it is made. The
  // cache file name comes from SafeName of "Work", which has to be the subscription name used in
  // the profile; with another name Work HK would be missing from the list.
  void SetUp() override {
    WriteFile(home_.path / "profile.yaml", ProfileYAML());
    WriteFile(home_.path / "subscriptions" / (SafeName("Work") + ".yaml"), std::string(kWorkCache));
    auto s = Service::New(FakeOptions(home_.path, std::make_shared<FakeEngine>()));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use svc_ without
    // a null check.
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }

  // Runs a request through the route table without a socket and hands back the status and the
  // answer as a tree. The query is passed still encoded, so decoding is part of what the route
  // tests cover.
  std::pair<int, tree::Tree> Call(std::string method, std::string path, std::string query, std::string body = "") {
    return ServeRoute(*svc_, std::move(method), std::move(path), std::move(query), std::move(body));
  }

  // Declared before svc_ because members are destroyed in reverse order: the service goes first,
  // while its folder object still exists.
  TempHome home_;
  std::unique_ptr<Service> svc_;
};

// The prefix is the 12 letters of "subscription", matched with case. One colon after it is dropped
// if present, so "subscription:a:b" keeps its second colon and gives "a:b", while "subscriptionX"
// gives "X". Nothing left after that gives "unknown", which keeps such a source apart from the
// profile's own nodes.
TEST(SubscriptionOfTest, NamesTheSubscriptionOfASource) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"profile", ""},
      {"", ""},
      {"subscriptio", ""},  // shorter than 12 characters
      {"subscription", "unknown"},
      {"subscription:", "unknown"},
      {"subscription:Home", "Home"},
      {"subscription:a:b", "a:b"},
      {"subscriptionX", "X"},
      {"Subscription:Home", ""},
  };
  for (const auto& [source, want] : cases) EXPECT_EQ(SubscriptionOf(source), want) << source;
}

// Asks for each node twice, without and with secrets, and reads the link back, so the check holds
// for what a receiver would import and not for the link's spelling.
TEST_F(ExportTest, ShareGivesPlaceholdersUnlessSecretsAreAsked) {
  struct Case {
    std::string name;
    bool secrets;
    std::string password;
    std::string source;
    // Set for the node that comes from a subscription; the warning depends on the source and not
    // on the secrets flag.
    bool sub_warning;
  };
  const std::vector<Case> cases = {
      {"Tokyo", false, "YOUR_PASSWORD", "profile", false},
      {"Tokyo", true, "trojan-secret", "profile", false},
      {"Osaka", false, "YOUR_PASSWORD", "profile", false},
      {"Osaka", true, "ss-secret", "profile", false},
      {"Work HK", false, "YOUR_PASSWORD", "subscription:Work", true},
      {"Work HK", true, "work-secret", "subscription:Work", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + (c.secrets ? " with secrets" : ""));
    auto got = svc_->NodesSlice().NodeShare(c.name, c.secrets);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->secrets, c.secrets);
    EXPECT_EQ(got->source, c.source);
    // Parsing undoes the link's encoding. The Osaka link is a different form from the trojan ones,
    // and a plain text search for the password could miss it there.
    auto back = node::ParseURI(got->uri);
    ASSERT_TRUE(back) << got->uri;
    EXPECT_EQ(back->name, c.name);
    EXPECT_EQ(back->password, c.password) << got->uri;
    const std::string warning = "from subscription \"Work\": better to share the subscription itself";
    if (c.sub_warning) {
      EXPECT_THAT(got->warnings, testing::Contains(warning));
    } else {
      EXPECT_THAT(got->warnings, Not(testing::Contains(warning)));
    }
  }
}

// Covers four separate refusals: an empty name, a name that differs in case, a node without
// credentials and a type without a link form. An empty name is a bad request and not a failed
// lookup, so its code differs from that of "tokyo".
TEST_F(ExportTest, ShareRefusals) {
  struct Case {
    std::string name;
    std::string code, message, suggestion;
  };
  const std::vector<Case> cases = {
      {"", "bad_request", "name is required", "pass the node name"},
      {"tokyo", "not_found", "no node \"tokyo\"", "run `ostrel node list`"},
      {"Restored", "invalid",
       "this node was restored without its password, UUID or key; give them first (import its link again)",
       "import the node's link again, with its credentials"},
      {"Snell", "unsupported", "snell nodes have no common share-link format; export them as Clash YAML instead",
       "export it as Clash YAML: ostrel node export --format clash --name Snell"},
  };
  for (const Case& c : cases) {
    // Secrets are asked for here, so Restored is refused even when the caller wants the real
    // values that it lacks.
    auto got = svc_->NodesSlice().NodeShare(c.name, true);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().code, c.code) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
    EXPECT_EQ(got.error().suggestion, c.suggestion) << c.name;
    EXPECT_FALSE(got.error().retryable);
  }
}

TEST_F(ExportTest, ShareRouteReadsNameAndTheExactSecretsFlag) {
  // The plus sign decodes to a space, which finds "Work HK". The value "yes" does not turn secrets
  // on, so the answer carries the placeholder.
  auto [status, body] = Call("GET", "/v1/nodes/share", "name=Work+HK&secrets=yes");
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  EXPECT_EQ(body["secrets"], false);
  EXPECT_EQ(body["source"], "subscription:Work");
  EXPECT_THAT(body.value("uri", ""), HasSubstr("YOUR_PASSWORD"));

  // With repeated parameters the first one counts: Tokyo over Osaka, and true over false.
  std::tie(status, body) = Call("GET", "/v1/nodes/share", "name=Tokyo&name=Osaka&secrets=true&secrets=false");
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  EXPECT_EQ(body["name"], "Tokyo");
  EXPECT_EQ(body["secrets"], true);
  EXPECT_THAT(body.value("uri", ""), HasSubstr("trojan-secret"));
  // The warnings key is left out when there are none, rather than sent as an empty list.
  EXPECT_FALSE(body.contains("warnings"));

  // A missing name is treated like an empty one and answers 400, not 404.
  std::tie(status, body) = Call("GET", "/v1/nodes/share", "secrets=true");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(body["error"], "bad_request");
}

// The secrets of the exported nodes as the document carries them.
std::vector<std::string> PasswordsIn(const export_::Result& r) {
  std::vector<std::string> out;
  // The core document is not read back as nodes here; it is searched for the known strings. The
  // result therefore has no node names, and a string counts once however often it occurs: four
  // nodes with the placeholder give one "YOUR_PASSWORD".
  if (r.format == "core") {
    for (const char* s : {"trojan-secret", "ss-secret", "work-secret", "snell-psk", "YOUR_PASSWORD"}) {
      if (r.content.find(s) != std::string::npos) out.push_back(s);
    }
    return out;
  }
  // The clash and links documents go through the subscription parser, so each entry ties a
  // password to its node, as in "Tokyo=trojan-secret".
  auto parsed = node::ParseSubscription(r.content);
  // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a vector. The if below guards the access instead.
  EXPECT_TRUE(parsed) << r.content;
  if (parsed) {
    for (const node::Node& n : parsed->nodes) out.push_back(n.name + "=" + n.password);
  }
  return out;
}

// Runs the three formats with and without secrets over the whole list; the empty names argument
// means every node.
TEST_F(ExportTest, ExportFormatsSecretsSkipsAndSubscriptions) {
  struct Case {
    std::string format;
    bool secrets;
    std::string filename;
    std::vector<std::string> passwords;
  };
  // The links rows have no Snell, which has no link form, while clash and core carry it. The core
  // row without secrets would also fail if a real password slipped in, since the match allows no
  // extra entries.
  const std::vector<Case> cases = {
      {"clash", false, "ostrel-nodes.yaml",
       {"Tokyo=YOUR_PASSWORD", "Osaka=YOUR_PASSWORD", "Snell=YOUR_PASSWORD", "Work HK=YOUR_PASSWORD"}},
      {"clash", true, "ostrel-nodes.yaml",
       {"Tokyo=trojan-secret", "Osaka=ss-secret", "Snell=snell-psk", "Work HK=work-secret"}},
      {"links", false, "ostrel-nodes.txt", {"Tokyo=YOUR_PASSWORD", "Osaka=YOUR_PASSWORD", "Work HK=YOUR_PASSWORD"}},
      {"links", true, "ostrel-nodes.txt", {"Tokyo=trojan-secret", "Osaka=ss-secret", "Work HK=work-secret"}},
      {"core", false, "ostrel-nodes.json", {"YOUR_PASSWORD"}},
      {"core", true, "ostrel-nodes.json", {"trojan-secret", "ss-secret", "work-secret", "snell-psk"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + (c.secrets ? " with secrets" : ""));
    auto got = svc_->NodesSlice().NodesExport(c.format, {}, c.secrets);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->format, c.format);
    EXPECT_EQ(got->filename, c.filename);
    EXPECT_EQ(got->secrets, c.secrets);
    EXPECT_THAT(PasswordsIn(*got), testing::UnorderedElementsAreArray(c.passwords));
    // The restored node never goes out, in any format.
    EXPECT_THAT(got->nodes, Not(testing::Contains("Restored")));
    // Starts as false, so the check fails both when Restored is missing from the skipped list and
    // when it is there with another code.
    bool restored_skipped = false;
    for (const auto& s : got->skipped) {
      if (s.name == "Restored") restored_skipped = s.code == export_::kSkipMissingCredentials;
    }
    EXPECT_TRUE(restored_skipped) << tree::EncodeJSON(*got);
    // Work HK is the single node reported with a subscription, in each format and with either
    // secrets setting.
    EXPECT_THAT(got->from_subscription, ElementsAre(export_::FromSubscription{"Work HK", "Work"}));
  }
}

TEST_F(ExportTest, ExportTakesTheNamedNodesInListOrder) {
  auto one = svc_->NodesSlice().NodesExport("clash", {"Tokyo"}, false);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_THAT(one->nodes, ElementsAre("Tokyo"));
  EXPECT_TRUE(one->from_subscription.empty());

  // The names are given out of order and with Work HK twice. The export walks the node list and
  // not the names, so it gives Osaka, then Work HK once.
  auto two = svc_->NodesSlice().NodesExport("clash", {"Work HK", "Osaka", "Work HK"}, false);
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_THAT(two->nodes, ElementsAre("Osaka", "Work HK"));

  // One unknown name fails the whole export; Tokyo is not exported on its own.
  auto missing = svc_->NodesSlice().NodesExport("clash", {"Tokyo", "Nagoya"}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "not_found");
  EXPECT_EQ(missing.error().message, "no node \"Nagoya\"");
  EXPECT_EQ(missing.error().suggestion, "run `ostrel node list`");

  // The format is matched exactly: "Clash" is refused for its capital, and an empty format does
  // not fall back to a default.
  for (const std::string format : {"yaml", "", "Clash"}) {
    auto bad = svc_->NodesSlice().NodesExport(format, {}, false);
    ASSERT_FALSE(bad) << format;
    EXPECT_EQ(bad.error().code, "bad_request");
    EXPECT_THAT(bad.error().message, HasSubstr("want clash, core, links"));
    EXPECT_EQ(bad.error().suggestion, "format is clash, core or links");
  }
}

// Sends the same body twice and changes the query alone, which shows that the flag is read from
// there.
TEST_F(ExportTest, ExportRouteTakesSecretsFromTheQuery) {
  const std::string body = R"({"format":"links","names":["Tokyo"]})";
  auto [status, plain] = Call("POST", "/v1/nodes/export", "", body);
  ASSERT_EQ(status, 200) << tree::WriteJSON(plain);
  EXPECT_EQ(plain["secrets"], false);

  auto [status2, shown] = Call("POST", "/v1/nodes/export", "secrets=true", body);
  ASSERT_EQ(status2, 200) << tree::WriteJSON(shown);
  EXPECT_EQ(shown["secrets"], true);
  EXPECT_EQ(shown["filename"], "ostrel-nodes.txt");
  // The default "" stands in when content is absent, and the checks on the parsed nodes below then
  // fail instead of the lookup.
  auto nodes = node::ParseSubscription(shown.value("content", ""));
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->nodes.size(), 1u);
  EXPECT_EQ(nodes->nodes[0].password, "trojan-secret");

  // A refused format reaches the client as status 400 with the error code in the body.
  auto [status3, bad] = Call("POST", "/v1/nodes/export", "", R"({"format":"yaml"})");
  EXPECT_EQ(status3, 400);
  EXPECT_EQ(bad["error"], "bad_request");
}

}  // namespace
}  // namespace ostrel::daemon::nodes
