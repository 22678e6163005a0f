/*
 * Checks the node pass on small YAML profiles and hand-built nodes, then the free helpers
 * ApplyPatch, ServerKey and AddChange on their own. `Pass` parses and checks a profile, builds
 * NodeOverrides from it and collects every warning in order. The tests call Apply node by node and
 * compare the node, the outcome and the collected warnings. Since matches and header reach build
 * up inside the object, the order of Apply calls and the point where Unmatched or HeaderReach is
 * called are part of what is tested.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/node/node.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"

namespace ostrel::profile {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// NodeOverrides expects checked overrides, so a profile with any CheckOverrides finding fails the
// test here. The list does not go through ActiveOverrides, so switched-off overrides or missing
// scopes would not be filtered out. After a parse failure the empty list lets the test run on
// without reading a missing profile.
std::vector<Override> Overrides(const std::string& yaml) {
  auto p = Parse(yaml);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message);
  if (!p) return {};
  EXPECT_THAT(CheckOverrides(*p), IsEmpty());
  return p->overrides;
}

// TLS is on but the server name is empty, so tests can tell a patched `sni` from an untouched one.
node::Node Trojan(std::string name, std::string server = "t.example") {
  node::Node n{.name = std::move(name), .type = "trojan", .server = std::move(server), .port = 443,
               .password = "pw"};
  n.tls = node::TLS{.enabled = true};
  return n;
}

// The sink captures `this`, so a Pass must stay where it was built: a moved one would still report
// to the old object.
struct Pass {
  explicit Pass(const std::string& yaml)
      : overrides(Overrides(yaml), [this](OverrideWarning w) { warnings.push_back(w); }) {}

  // One line per warning: override, code, node, then text. A warning without a node leaves a blank
  // before the colon, as in "c override.no_match : ...".
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const OverrideWarning& w : warnings) {
      out.push_back(w.override + " " + w.code + " " + w.node + ": " + w.text);
    }
    return out;
  }

  // Declared before `overrides`, so it exists before the sink can be called and outlives it.
  std::vector<OverrideWarning> warnings;
  NodeOverrides overrides;
};

TEST(NodePassTest, ScopeDecidesWhichNodesAreRemoved) {
  Pass all(R"(
overrides: [{name: o, scope: all, nodes: {remove: ["^HK"]}}]
)");
  // The same node can be used for each call, because a removal leaves it as it was.
  node::Node hk = Trojan("HK 1");
  EXPECT_FALSE(all.overrides.Apply(hk, "").keep);
  EXPECT_FALSE(all.overrides.Apply(hk, "S").keep);
  EXPECT_FALSE(all.overrides.Apply(hk, "T").keep);

  Pass scoped(R"(
subscriptions: [{name: S, url: "https://s.example"}, {name: T, url: "https://t.example"}]
overrides: [{name: o, scope: "subscription:S", nodes: {remove: ["^HK"]}}]
)");
  // The empty source stands for the profile's own entries, which a subscription scope does not
  // cover.
  EXPECT_TRUE(scoped.overrides.Apply(hk, "").keep);
  EXPECT_FALSE(scoped.overrides.Apply(hk, "S").keep);
  EXPECT_TRUE(scoped.overrides.Apply(hk, "T").keep);
}

TEST(NodePassTest, RemovalStopsEveryLaterOverride) {
  Pass p(R"(
overrides:
    - {name: a, scope: all, nodes: {patch: [{match: A, set: {tls.sni: x.example}}]}}
    - {name: b, scope: all, nodes: {remove: [A]}}
    - {name: c, scope: all, nodes: {remove: ["^B$"], patch: [{match: "^B$", via: R}]}}
    - {name: d, scope: all, nodes: {patch: [{match: "^B$", set: {tls.sni: y.example}}, {match: never, via: R}]}}
)");
  // Override a patches this node before b removes it. Its pattern therefore counts as matched, and
  // a is missing from the warnings below.
  node::Node a = Trojan("A");
  EXPECT_FALSE(p.overrides.Apply(a, "").keep);
  node::Node b = Trojan("B");
  EXPECT_FALSE(p.overrides.Apply(b, "").keep);
  // c's removal runs before c's own patch, although both match "B", and d is not reached, so `sni`
  // stays empty.
  EXPECT_EQ(b.tls->sni, "");
  // Called after both nodes: the warnings reflect everything matched up to this point.
  p.overrides.Unmatched();
  // c's patch and d's patches never saw a node.
  EXPECT_THAT(p.Warnings(),
              ElementsAre("c override.no_match : nodes.patch \"^B$\": matches no node",
                          "d override.no_match : nodes.patch \"^B$\": matches no node",
                          "d override.no_match : nodes.patch \"never\": matches no node"));
}

TEST(NodePassTest, PatchesAndChains) {
  Pass p(R"(
overrides:
    - name: a
      scope: all
      nodes:
          patch:
              - {match: N, set: {tls.sni: first.example, tls.alpn: [h2]}}
              - {match: N, set: {tls.sni: second.example}, via: R1}
    - name: b
      scope: all
      nodes:
          patch: [{match: "^N", set: {tls.alpn: [h2]}, via: R2}]
)");
  // The name matches all three patches: "N" twice in a and "^N" in b. They run in document order,
  // so a's second `sni` replaces its first and b's chain replaces R1.
  node::Node n = Trojan("N");
  NodeOverrides::Outcome o = p.overrides.Apply(n, "");
  EXPECT_TRUE(o.keep);
  EXPECT_EQ(o.via, "R2");
  EXPECT_EQ(n.tls->sni, "second.example");
  EXPECT_THAT(n.tls->alpn, ElementsAre("h2"));
  // b's alpn equals what the node already had: only the via is b's change.
  EXPECT_THAT(o.changes, ElementsAre(NodeChange{"a", {"tls.alpn", "tls.sni", "via"}},
                                     NodeChange{"b", {"via"}}));
  // A chain alone gives no plaintext warning for a trojan node, even though it has a password.
  EXPECT_THAT(p.warnings, IsEmpty());
}

TEST(NodePassTest, FieldsANodeDoesNotTake) {
  Pass p(R"(
overrides:
    - name: o
      scope: all
      nodes:
          patch: [{match: ".", set: {tls.sni: s.example, up_mbps: 50, transport.path: /p}}]
)");
  node::Node ss{.name = "SS", .type = "shadowsocks", .server = "s.example", .port = 8388,
                .password = "pw", .method = "aes-128-gcm"};
  // A snapshot of the whole node, to show that refused fields leave no trace.
  const node::Node before = ss;
  // Three refusals with different causes: no TLS record, no transport record, and a protocol that
  // does not take `up_mbps`.
  NodeOverrides::Outcome o = p.overrides.Apply(ss, "");
  EXPECT_EQ(ss, before);
  EXPECT_THAT(o.changes, IsEmpty());
  node::Node hy{.name = "HY", .type = "hysteria2", .server = "h.example", .port = 443,
                .password = "pw"};
  hy.tls = node::TLS{.enabled = true};
  // This node has TLS and takes `up_mbps`, so only the transport field is refused. One patch can
  // thus apply in part.
  o = p.overrides.Apply(hy, "");
  EXPECT_EQ(hy.up_mbps, 50);
  EXPECT_EQ(hy.tls->sni, "s.example");
  EXPECT_THAT(o.changes, ElementsAre(NodeChange{"o", {"tls.sni", "up_mbps"}}));
  // Warnings follow the ascending field names, not the YAML order: "transport.path" comes before
  // "up_mbps".
  EXPECT_THAT(p.Warnings(),
              ElementsAre("o override.field_unsupported SS: tls.sni: not used by shadowsocks "
                          "nodes; skipped",
                          "o override.field_unsupported SS: transport.path: not used by "
                          "shadowsocks nodes; skipped",
                          "o override.field_unsupported SS: up_mbps: not used by shadowsocks "
                          "nodes; skipped",
                          "o override.field_unsupported HY: transport.path: not used by hysteria2 "
                          "nodes; skipped"));
}

TEST(NodePassTest, HeaderReachAndServers) {
  Pass p(R"(
overrides:
    - name: o
      scope: all
      nodes:
          patch:
              - {match: "^W", set: {transport.headers: {X-A: "1"}, transport.path: /new}, servers: []}
              - {match: "^W2", set: {transport.headers: {X-B: "2"}}, servers: [b.example]}
              - {match: "^V", set: {transport.headers: {X-C: "3"}}}
)");
  // Builds a node with a transport record but no headers, so any header found later came from a
  // patch.
  auto ws = [](std::string name, std::string server) {
    node::Node n{.name = std::move(name), .type = "vmess", .server = std::move(server), .port = 443,
                 .uuid = "u"};
    n.transport = node::Transport{.type = "ws", .path = "/ws"};
    return n;
  };
  // Upper case and the trailing dot are there for ServerKey: this server must show up as
  // "a.example" in the reach.
  node::Node w1 = ws("W1", "A.Example.");
  node::Node w2 = ws("W2", "b.example");
  node::Node v = ws("V", "c.example");
  node::Node bare{.name = "V0", .type = "vmess", .server = "d.example", .port = 443, .uuid = "u"};
  // Only "^W" matches. Its empty server list holds the headers back, yet the path of the same
  // patch is still set.
  EXPECT_THAT(p.overrides.Apply(w1, "").changes,
              ElementsAre(NodeChange{"o", {"transport.path"}}));
  EXPECT_TRUE(w1.transport->headers.empty());
  // Matches "^W", which sets the path but not X-A, and then "^W2", whose list names b.example, so
  // X-B is written.
  p.overrides.Apply(w2, "");
  EXPECT_EQ(w2.transport->headers, (std::map<std::string, std::string>{{"X-B", "2"}}));
  EXPECT_EQ(w2.transport->path, "/new");
  // "^V" has no server list at all, so its headers go to any server it matches.
  p.overrides.Apply(v, "");
  EXPECT_EQ(v.transport->headers, (std::map<std::string, std::string>{{"X-C", "3"}}));
  // Without a transport record the headers are refused as unsupported, not skipped for the server.
  p.overrides.Apply(bare, "");

  const std::string skipped =
      "transport.headers: saved for other servers, so not sent to this node; give the values "
      "again to include it";
  EXPECT_THAT(p.Warnings(),
              ElementsAre("o override.header_skipped W1: " + skipped,
                          "o override.header_skipped W2: " + skipped,
                          "o override.field_unsupported V0: transport.headers: not used by vmess "
                          "nodes; skipped"));
  // The reach includes W1, whose headers were held back, and V0, which could not take them.
  // "b.example" stands under two keys because two patches matched W2.
  EXPECT_EQ(p.overrides.HeaderReach(),
            (std::map<std::string, std::vector<std::string>>{
                {PatchKey("o", "^V"), {"c.example", "d.example"}},
                {PatchKey("o", "^W"), {"a.example", "b.example"}},
                {PatchKey("o", "^W2"), {"b.example"}},
            }));
  // The explicit length 4 is needed: without it the literal would end at the zero byte after "o".
  EXPECT_EQ(PatchKey("o", "^V"), std::string("o\0^V", 4));
}

TEST(NodePassTest, SecurityWarnings) {
  Pass p(R"(
overrides:
    - name: o
      scope: all
      nodes:
          patch:
              - {match: ".", set: {tls.insecure: true}, via: Relay}
)");
  // Has credentials and no TLS record: the insecure field is refused, no certificate warning
  // follows, and the chain brings the plaintext warning.
  node::Node socks{.name = "S", .type = "socks", .server = "s.example", .port = 1080,
                   .password = "pw", .username = "u"};
  node::Node http{.name = "H", .type = "http", .server = "h.example", .port = 443,
                  .username = "u"};
  // Already insecure, so the patch changes only the chain, but the certificate warning is still
  // due. With TLS enabled, the credentials do not count as plaintext.
  http.tls = node::TLS{.enabled = true, .insecure = true};
  p.overrides.Apply(socks, "");
  EXPECT_THAT(p.overrides.Apply(http, "").changes, ElementsAre(NodeChange{"o", {"via"}}));
  EXPECT_THAT(
      p.Warnings(),
      ElementsAre("o override.field_unsupported S: tls.insecure: not used by socks nodes; skipped",
                  "o override.via_plaintext S: its credentials go through Relay unencrypted: "
                  "whoever runs Relay can read them",
                  "o override.insecure H: skips certificate checks: anyone on the path can pose "
                  "as the server"));
}

TEST(NodePassTest, AddsBelongToTheirScope) {
  Pass p(R"(
subscriptions: [{name: S, url: "https://s.example"}]
overrides:
    - name: all
      scope: all
      nodes: {add: [{uri: "trojan://pw@a.example:443#A"}], via: {A: Relay}}
    - name: sub
      scope: "subscription:S"
      nodes: {add: [{uri: "trojan://pw@b.example:443#B"}]}
)");
  // The empty source yields only the "all" override's node, along with that override's whole chain
  // map.
  const auto profile_adds = p.overrides.Adds("");
  ASSERT_EQ(profile_adds.size(), 1u);
  EXPECT_EQ(profile_adds[0].override, "all");
  EXPECT_EQ(profile_adds[0].entry.uri, "trojan://pw@a.example:443#A");
  EXPECT_EQ(profile_adds[0].via, (std::map<std::string, std::string>{{"A", "Relay"}}));
  // The "all" override is absent here, so its node is not added a second time for the
  // subscription.
  const auto sub_adds = p.overrides.Adds("S");
  ASSERT_EQ(sub_adds.size(), 1u);
  EXPECT_EQ(sub_adds[0].override, "sub");
  EXPECT_THAT(p.overrides.Adds("T"), IsEmpty());
}

TEST(ApplyPatchTest, ReportsWhatDoesNotApply) {
  node::Node tuic{.name = "T", .type = "tuic", .server = "t.example", .port = 443, .uuid = "u"};
  std::map<std::string, tree::Tree> set = {
      {"zero_rtt", true}, {"heartbeat", "10s"}, {"tls.sni", "x"}, {"ports", tree::Tree{"1-2"}}};
  // `ports` is refused by protocol and `tls.sni` for lack of a TLS record; the result lists them
  // in ascending order. The other two fields are written all the same.
  EXPECT_THAT(ApplyPatch(tuic, set), ElementsAre("ports", "tls.sni"));
  EXPECT_TRUE(tuic.zero_rtt);
  EXPECT_EQ(tuic.heartbeat, "10s");
  EXPECT_TRUE(tuic.ports.empty());
}

TEST(ServerKeyTest, LowerCaseWithoutTrailingDot) {
  EXPECT_EQ(ServerKey("Example.COM."), "example.com");
  // Only one dot is cut, so a second one stays.
  EXPECT_EQ(ServerKey("a.example.."), "a.example.");
  EXPECT_EQ(ServerKey(""), "");
}

// "b" keeps its first place when it comes back after "a", and its repeated "via" is stored once,
// sorted behind "up_mbps".
TEST(AddChangeTest, OneEntryPerOverride) {
  std::vector<NodeChange> c;
  AddChange(c, "b", {"via"});
  AddChange(c, "a", {"tls.sni"});
  AddChange(c, "b", {"up_mbps", "via"});
  EXPECT_THAT(c, ElementsAre(NodeChange{"b", {"up_mbps", "via"}}, NodeChange{"a", {"tls.sni"}}));
}

}  // namespace
}  // namespace ostrel::profile
