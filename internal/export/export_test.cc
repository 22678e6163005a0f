#include "internal/export/export.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/export/yaml.h"
#include "internal/node/clash.h"
#include "internal/node/share.h"
#include "internal/node/subscription.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::export_ {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

node::Node N(std::string_view json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  auto n = tree::Decode<node::Node>(t.value_or(tree::Tree::object()), {.strict = true});
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  EXPECT_TRUE(n && n->Validate().has_value()) << json;
  return n.value_or(node::Node{});
}

std::string Show(const node::Node& n) { return tree::WriteJSON(tree::Encode(n, tree::Form::kJSON)); }

const node::Node& SS() {
  static const node::Node n = N(
      R"({"name":"SS 1","type":"shadowsocks","server":"1.2.3.4","port":8388,"method":"aes-128-gcm",
          "password":"ss-secret-1"})");
  return n;
}
const node::Node& Trojan() {
  static const node::Node n = N(
      R"({"name":"香港 TJ","type":"trojan","server":"t.example","port":443,"password":"tj-secret-2",
          "tls":{"enabled":true,"sni":"t.example"}})");
  return n;
}
const node::Node& VLESS() {
  static const node::Node n = N(
      R"({"name":"VL","type":"vless","server":"v.example","port":443,
          "uuid":"0b9c4d2e-1111-2222-3333-444455556666","tls":{"enabled":true,"sni":"v.example"}})");
  return n;
}
const node::Node& Snell() {
  static const node::Node n =
      N(R"({"name":"SN","type":"snell","server":"s.example","port":443,"password":"sn-secret-3","version":4})");
  return n;
}
const node::Node& WireGuard() {
  static const node::Node n = N(
      R"({"name":"WG","type":"wireguard","server":"w.example","port":51820,
          "wireguard":{"private_key":"aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=","local_address":["10.0.0.2/32"],
                       "peers":[{"public_key":"cHVibGljIGtleSBwdWJsaWMga2V5IHB1YmxpYyBrZXk=",
                                 "allowed_ips":["0.0.0.0/0"]}]}})");
  return n;
}
const node::Node& Restored() {
  static const node::Node n = N(
      R"({"name":"MC","type":"shadowsocks","server":"9.9.9.9","port":8388,"method":"aes-128-gcm",
          "missing_credentials":true,"missing_fields":["password"]})");
  return n;
}

const std::vector<std::string>& RealSecrets() {
  static const std::vector<std::string> s = {"ss-secret-1", "tj-secret-2", "0b9c4d2e-1111-2222-3333-444455556666",
                                             "sn-secret-3", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28="};
  return s;
}

std::vector<Item> AllItems() {
  return {{SS(), ""}, {Trojan(), "Sub A"}, {VLESS(), ""}, {Snell(), ""}, {WireGuard(), ""}, {Restored(), ""}};
}

std::vector<std::string> SkippedCodes(const Result& r) {
  std::vector<std::string> out;
  for (const Skipped& s : r.skipped) out.push_back(s.name + "=" + s.code);
  return out;
}

TEST(ExportTest, SkipsAndRecordsPerFormat) {
  struct Case {
    std::string format;
    std::string filename;
    std::vector<std::string> nodes;
    std::vector<std::string> skipped;
  };
  const std::vector<Case> cases = {
      {"clash", "ostrel-nodes.yaml", {"SS 1", "香港 TJ", "VL", "SN", "WG"}, {"MC=missing-credentials"}},
      {"links", "ostrel-nodes.txt", {"SS 1", "香港 TJ", "VL", "WG"}, {"MC=missing-credentials", "SN=no-link"}},
      {"core", "ostrel-nodes.json", {"SS 1", "香港 TJ", "VL", "SN", "WG"}, {"MC=missing-credentials"}},
  };
  for (const Case& c : cases) {
    for (bool reveal : {false, true}) {
      SCOPED_TRACE(c.format + (reveal ? " revealed" : " hidden"));
      auto r = Export(AllItems(), c.format, reveal);
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->format, c.format);
      EXPECT_EQ(r->filename, c.filename);
      EXPECT_EQ(r->secrets, reveal);
      EXPECT_EQ(std::vector<std::string>(r->nodes.begin(), r->nodes.end()), c.nodes);
      EXPECT_EQ(SkippedCodes(*r), c.skipped);
      EXPECT_EQ(r->skipped[0].reason, "it has no password, UUID or key yet");
      EXPECT_THAT(r->from_subscription, ElementsAre(FromSubscription{"香港 TJ", "Sub A"}));

      std::string text = r->content;
      if (c.format == "links") text = b64::Decode(r->content, b64::Alphabet::kStd, true).value_or("");
      for (const std::string& secret : RealSecrets()) {
        // Snell has no link; the shadowsocks secret sits base64-encoded in its link.
        if (c.format == "links" && (secret == RealSecrets()[3] || secret == RealSecrets()[0])) continue;
        if (reveal) {
          EXPECT_THAT(text, HasSubstr(secret));
        } else {
          EXPECT_THAT(text, Not(HasSubstr(secret)));
        }
      }
      if (!reveal) {
        EXPECT_THAT(text, HasSubstr("YOUR_PASSWORD"));
      }
    }
  }
}

TEST(ExportTest, ClashDocumentReadsBack) {
  for (bool reveal : {false, true}) {
    SCOPED_TRACE(reveal ? "revealed" : "hidden");
    auto r = Export(AllItems(), "clash", reveal);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->content.starts_with("# Secrets are placeholders (YOUR_PASSWORD, YOUR_UUID, ...): fill them in "
                                     "before use.\nproxies:\n"),
              !reveal)
        << r->content;
    EXPECT_THAT(r->content,
                HasSubstr("  # from subscription \"Sub A\": better to share the subscription itself\n  - name: 香港 TJ\n"));
    auto back = node::ParseSubscription(r->content);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->format, "clash");
    EXPECT_THAT(back->skipped, IsEmpty());
    std::vector<node::Node> want = {SS(), Trojan(), VLESS(), Snell(), WireGuard()};
    ASSERT_EQ(back->nodes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      node::Node expect = reveal ? want[i] : node::WithPlaceholders(want[i]);
      auto direct = node::FromClash(*node::ToClash(expect));
      ASSERT_TRUE(direct.has_value()) << direct.error().message;
      EXPECT_EQ(Show(back->nodes[i]), Show(*direct)) << "the document carries what ToClash wrote";
      EXPECT_EQ(back->nodes[i].name, want[i].name);
      EXPECT_EQ(back->nodes[i].server, want[i].server);
      EXPECT_EQ(back->nodes[i].password, expect.password);
      EXPECT_EQ(back->nodes[i].uuid, expect.uuid);
    }
  }
}

TEST(ExportTest, LinkListReadsBack) {
  for (bool reveal : {false, true}) {
    SCOPED_TRACE(reveal ? "revealed" : "hidden");
    auto r = Export(AllItems(), "links", reveal);
    ASSERT_TRUE(r.has_value());
    auto plain = b64::Decode(r->content, b64::Alphabet::kStd, true);
    ASSERT_TRUE(plain.has_value()) << "standard alphabet with padding";
    EXPECT_FALSE(plain->ends_with("\n"));
    auto back = node::ParseSubscription(r->content);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    std::vector<node::Node> want = {SS(), Trojan(), VLESS(), WireGuard()};
    ASSERT_EQ(back->nodes.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      node::Node expect = reveal ? want[i] : node::WithPlaceholders(want[i]);
      auto one = node::ParseURI(node::ShareURI(expect)->uri);
      ASSERT_TRUE(one.has_value());
      EXPECT_EQ(Show(back->nodes[i]), Show(*one));
      EXPECT_EQ(back->nodes[i].name, want[i].name);
      EXPECT_EQ(back->nodes[i].password, expect.password);
      EXPECT_EQ(back->nodes[i].uuid, expect.uuid);
    }
  }
}

TEST(ExportTest, CoreDocument) {
  auto r = Export(AllItems(), "core", false);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->content.ends_with("}\n"));
  auto doc = tree::ReadJSON(r->content);
  ASSERT_TRUE(doc.has_value());
  ASSERT_TRUE(doc->contains("endpoints")) << "the WireGuard node is an endpoint";
  EXPECT_EQ((*doc)["endpoints"].size(), 1u);
  EXPECT_EQ((*doc)["outbounds"].size(), 4u);
  // Keys in ascending order at every level, two-space indentation.
  EXPECT_TRUE(r->content.starts_with("{\n  \"endpoints\": ["));
  std::function<void(const tree::Tree&)> sorted = [&](const tree::Tree& t) {
    if (t.is_object()) {
      std::string last;
      for (const auto& [k, v] : t.items()) {
        EXPECT_LT(last, k);
        last = k;
        sorted(v);
      }
    } else if (t.is_array()) {
      for (const auto& v : t) sorted(v);
    }
  };
  sorted(*doc);
}

TEST(ExportTest, EmptyItemList) {
  auto clash = Export({}, "clash", false);
  ASSERT_TRUE(clash.has_value());
  EXPECT_EQ(clash->content,
            "# Secrets are placeholders (YOUR_PASSWORD, YOUR_UUID, ...): fill them in before use.\nproxies: []\n");
  auto revealed = Export({}, "clash", true);
  EXPECT_EQ(revealed->content, "proxies: []\n");
  auto links = Export({}, "links", false);
  EXPECT_EQ(links->content, "");
  auto core = Export({}, "core", false);
  EXPECT_EQ(core->content, "{\n  \"outbounds\": []\n}\n");
  for (const auto* r : {&*clash, &*links, &*core}) {
    EXPECT_THAT(r->nodes, IsEmpty());
    EXPECT_EQ(tree::WriteJSON(tree::Encode(*r, tree::Form::kJSON)).find("\"nodes\":[]") != std::string::npos, true)
        << "nodes is an empty list in JSON, never null";
  }
}

TEST(ExportTest, UnknownFormat) {
  for (std::string_view f : {"yaml", "Clash", ""}) {
    auto r = Export({{Restored(), ""}}, f, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "format \"" + std::string(f) + "\": want clash, core, links");
  }
}

TEST(ExportTest, ClashKeyOrder) {
  auto entry = tree::ReadJSON(
      R"({"udp":true,"port":443,"cipher":"aes-128-gcm","name":"a","server":"h","type":"ss","password":"p",
          "plugin-opts":{"mode":"websocket","host":"x"}})");
  auto text = WriteYAML(orderedMap(*entry), 2);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "name: a\ntype: ss\nserver: h\nport: 443\ncipher: aes-128-gcm\npassword: p\nplugin-opts:\n  host: x\n"
            "  mode: websocket\nudp: true\n");
}

TEST(ShareTest, PlaceholdersAndRestoredNodes) {
  auto hidden = Share(false, Trojan());
  ASSERT_TRUE(hidden.has_value());
  EXPECT_THAT(hidden->uri, HasSubstr("YOUR_PASSWORD"));
  EXPECT_THAT(hidden->uri, Not(HasSubstr("tj-secret-2")));
  auto shown = Share(true, Trojan());
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(node::ParseURI(shown->uri)->password, "tj-secret-2");

  auto refused = Share(true, Restored());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(IsMissingCredentials(refused.error()));
  EXPECT_EQ(refused.error().message,
            "this node was restored without its password, UUID or key; give them first (import its link again)");

  auto no_link = Share(true, Snell());
  ASSERT_FALSE(no_link.has_value());
  EXPECT_TRUE(node::IsNoShareLink(no_link.error()));
}

}  // namespace
}  // namespace ostrel::export_
