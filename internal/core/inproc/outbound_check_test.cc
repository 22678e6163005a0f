// The per-node engine check: a profile mixing nodes the engine runs with one
// node of every form it refuses compiles into a document the engine starts;
// the working nodes carry curl through ss-server, the refused ones stand in
// as "block" outbounds with their reason.

#include "internal/core/inproc/outbound_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/b64/b64.h"
#include "internal/compile/compile.h"
#include "internal/core/inproc/engine.h"
#include "internal/failure/try.h"
#include "internal/node/subscription.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/strfmt/format.h"

namespace ostrel::core::inproc {
namespace {

using tree::Tree;
namespace testenv = proxycore::testenv;

constexpr std::string_view kUUID = "8e1d7d3c-4b2a-4c55-9d0e-2f6a1b3c4d5e";

struct Refused {
  std::string name;
  std::string yaml;    // the node's keys after name
  std::string reason;  // what the warning's reason starts with
};

// One node of every form the engine does not run.
std::vector<Refused> RefusedForms() {
  const std::string uuid(kUUID);
  // Each form is close to one that runs. The flow of "vision" is refused over plain TLS, while
  // ClashBody's "reality" node uses the same flow and is accepted. An id need not be a UUID
  // either: Base64Body's "my-password" is accepted, the 31 characters here are not.
  return {
      {"ech", "type: trojan\n  server: 127.0.0.1\n  port: 1\n  password: p\n  tls: {enabled: true, ech: {enabled: true, config: AAA=}}",
       "tls.ech.config: "},
      {"vision", "type: vless\n  server: 127.0.0.1\n  port: 1\n  uuid: " + uuid +
                     "\n  flow: xtls-rprx-vision\n  tls: {enabled: true}",
       "flow: "},
      {"long-id", "type: vmess\n  server: 127.0.0.1\n  port: 1\n  uuid: " + std::string(31, 'x'), "uuid: "},
  };
}

// Writes a profile with two working shadowsocks nodes, on ports ss1 and ss2, followed by the
// refused ones. All of them are members of the one group Proxy, and the single rule sends all
// traffic there, so the group's selection alone decides which node a request takes.
std::string Profile(std::uint16_t listen, std::uint16_t ss1, std::uint16_t ss2, const std::vector<Refused>& refused) {
  std::string y = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(listen) + "\nproxies:\n";
  y += "- name: ok-aes\n  type: shadowsocks\n  server: 127.0.0.1\n  port: " + std::to_string(ss1) +
       "\n  method: aes-256-gcm\n  password: pa55\n";
  y += "- name: ok-chacha\n  type: shadowsocks\n  server: 127.0.0.1\n  port: " + std::to_string(ss2) +
       "\n  method: chacha20-ietf-poly1305\n  password: pa55\n";
  std::string members = "ok-aes, ok-chacha";
  for (const auto& r : refused) {
    // The first line of r.yaml gets its indent here; its further lines must bring their own two
    // spaces, or they would fall out of the list item.
    y += "- name: " + r.name + "\n  " + r.yaml + "\n";
    members += ", " + r.name;
  }
  y += "groups:\n- name: Proxy\n  type: select\n  proxies: [" + members + "]\nrules:\n- MATCH,Proxy\n";
  return y;
}

// Runs the whole path from profile text to engine document. Resolve gets an empty subscription
// lookup, so the profile has to name its nodes itself. The selections map a group to the member it
// starts with, such as Proxy to ok-aes.
failure::Result<compile::Result> Compile(const std::string& yaml, std::map<std::string, std::string> selections) {
  OSTREL_TRY_ASSIGN(auto p, profile::Parse(yaml));
  OSTREL_TRY_ASSIGN(auto r, profile::Resolve(p, {}));
  compile::CoreConfigOptions o;
  o.platform = "linux";
  o.selections = std::move(selections);
  return compile::CoreConfig(r, std::move(o));
}

// Filled by the engine library before main, as the rule-set hooks are; the
// fixture below sets it by hand and so cannot show this.
TEST(EngineStartTest, OutboundCheckHookIsFilledBeforeMain) {
  // Refers to the engine library so that its object file stays in the link: a linker may leave an
  // unreferenced one out of a static library, start-up initialisers included.
  Core uses_the_engine;
  // Has to run before the OutboundCheckTest tests of the same process, whose TearDown leaves the
  // hook null. GoogleTest runs suites in the order of their definition unless told to shuffle.
  ASSERT_TRUE(compile::NewOutboundCheck());
  auto got = Compile(Profile(1, 2, 3, RefusedForms()), {});
  ASSERT_TRUE(got) << got.error().message;
  auto s = proxycore::instance::Check(proxycore::instance::DefaultRegistries(), tree::WriteJSON(got->config, 2));
  EXPECT_TRUE(s) << s.error().message;
}

// The hook is a global of the compiler, so each test installs it afresh and clears it afterwards.
// A test may therefore change it, as the one without the hook does, and not disturb the next.
class OutboundCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { InstallOutboundCheckHook(); }
  void TearDown() override { compile::NewOutboundCheck() = nullptr; }
};

// One checker serves all the cases, accepted and refused mixed, so a refusal must not spoil the
// shared instance for the checks after it.
TEST_F(OutboundCheckTest, ReasonsNameTheKeyWithinTheObject) {
  OutboundChecker check;
  struct Case {
    Tree object;
    std::string reason;  // empty: accepted
    // Tells the two stages of Check apart: true for a failure to decode, which is coded kInvalid,
    // false for a failure to build, which carries no such code.
    bool in_objects = false;  // a reason coded as the objects' own
  } cases[] = {
      {Tree{{"type", "socks"}, {"tag", "a"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", "5"}}, ""},
      {Tree{{"type", "socks"}, {"tag", "a"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"colour", "red"}},
       "colour: unknown field", true},
      {Tree{{"type", "naive"}, {"tag", "a"}}, "type: unknown outbound type \"naive\"", true},
      // A file read while the outbound is made: true only while it is missing.
      {Tree{{"type", "trojan"},
            {"tag", "a"},
            {"server", "127.0.0.1"},
            {"server_port", 1},
            {"password", "p"},
            {"tls", {{"enabled", true}, {"certificate_path", "/nonexistent/ca.pem"}}}},
       "tls: cannot read certificate /nonexistent/ca.pem"},
      {Tree{{"type", "trojan"},
            {"tag", "a"},
            {"server", "127.0.0.1"},
            {"server_port", 1},
            {"password", "p"},
            {"tls", {{"enabled", true}, {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}}}}},
       ""},
      // ECH without configs looks them up in DNS when it dials.
      {Tree{{"type", "trojan"},
            {"tag", "a"},
            {"server", "127.0.0.1"},
            {"server_port", 1},
            {"password", "p"},
            {"tls", {{"enabled", true}, {"ech", {{"enabled", true}, {"query_server_name", "ech.example"}}}}}},
       ""},
  };
  for (const auto& c : cases) {
    auto s = check.Check({c.object}, std::nullopt);
    if (c.reason.empty()) {
      EXPECT_TRUE(s) << c.object.dump() << ": " << s.error().message;
    } else {
      ASSERT_FALSE(s) << c.object.dump();
      // Only the start is compared, so the engine may add detail after the reason. It also proves
      // that the "outbounds[0]" prefix is gone, since the message has to begin with the key.
      EXPECT_TRUE(s.error().message.starts_with(c.reason)) << s.error().message;
      // An unknown field or type shows in the object itself and is kInvalid. The missing
      // certificate file decodes well and fails only when the outbound is built, so a later check
      // of the same object could succeed.
      EXPECT_EQ(s.error().Is(failure::kInvalid), c.in_objects) << s.error().message;
    }
  }
  // Our own client writes the browser's hello exactly; OpenSSL's, which fixed
  // cipher suites still need, only approximates it.
  std::vector<std::string> warnings;
  // Index 4 is the trojan case with the uTLS fingerprint; adding or moving a case above it means
  // changing the index here and below.
  ASSERT_TRUE(check.Check({cases[4].object}, std::nullopt, &warnings));
  // The streamed warnings[0] is evaluated only when the expectation fails, and then there is an
  // element to read.
  EXPECT_TRUE(warnings.empty()) << warnings[0];
  Tree fixed_suites = cases[4].object;
  fixed_suites["tls"]["cipher_suites"] = Tree::array({"TLS_AES_128_GCM_SHA256"});
  // Check adds to the list and does not clear it. The list is empty after the previous check, so
  // the size of 1 below counts this check's warnings alone.
  ASSERT_TRUE(check.Check({fixed_suites}, std::nullopt, &warnings));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("is approximated"), std::string::npos) << warnings[0];
}

// Follows each refused node through the compiled document: it needs a warning with its reason,
// exactly one "block" outbound under its own tag, and its place in the group.
TEST_F(OutboundCheckTest, EveryRefusedFormStandsInWithItsReason) {
  const auto refused = RefusedForms();
  auto got = Compile(Profile(1, 2, 3, refused), {});
  ASSERT_TRUE(got) << got.error().message;
  const Tree& outbounds = got->config["outbounds"];
  EXPECT_FALSE(got->config.contains("endpoints"));
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    // %q puts the name in quotes, so for "ech" the head is: node "ech": the engine cannot run it,
    // then a colon and a space. What follows it is the engine's own reason.
    const std::string head = strfmt::Sprintf("node %q: the engine cannot run it: ", r.name);
    std::string warning;
    for (const auto& w : got->warnings) {
      if (w.starts_with(head)) warning = w;
    }
    // ASSERT, because the substr below would throw std::out_of_range on an empty warning.
    ASSERT_FALSE(warning.empty()) << "no warning for the node";
    EXPECT_TRUE(warning.substr(head.size()).starts_with(r.reason)) << warning;
    EXPECT_TRUE(warning.ends_with("; it refuses connections")) << warning;
    int found = 0;
    for (const auto& o : outbounds) {
      if (o.value("tag", "") == r.name) {
        ++found;
        // Equality of the whole object, not just of its type, shows that no server, password or
        // TLS key of the refused node is left behind.
        EXPECT_EQ(o, (Tree{{"type", "block"}, {"tag", r.name}}));
      }
      EXPECT_NE(o.value("tag", ""), r.name + "/shadow-tls");
    }
    // Zero would mean that the node was dropped and the group names a missing tag; two would be a
    // duplicate tag.
    EXPECT_EQ(found, 1);
  }
  // The group keeps every member, refused ones included.
  for (const auto& o : outbounds) {
    if (o.value("tag", "") != "Proxy") continue;
    // With three refused forms this is 3 + 2 = 5, the two being ok-aes and ok-chacha. Dropped
    // members would make the user's choice of them disappear.
    EXPECT_EQ(o["outbounds"].size(), refused.size() + 2);
  }
  // The whole document passes the engine's own check.
  auto s = proxycore::instance::Check(proxycore::instance::DefaultRegistries(), tree::WriteJSON(got->config, 2));
  EXPECT_TRUE(s) << s.error().message;
}

// The counterpart of the test above: it shows that the per-node check is what makes the mixed
// profile usable.
TEST_F(OutboundCheckTest, WithoutTheHookNodesAreNotCheckedOneByOne) {
  compile::NewOutboundCheck() = nullptr;
  auto got = Compile(Profile(1, 2, 3, RefusedForms()), {});
  ASSERT_TRUE(got) << got.error().message;
  auto s = proxycore::instance::Check(proxycore::instance::DefaultRegistries(), tree::WriteJSON(got->config, 2));
  // Compiling succeeds, as the compiler alone does not notice the refused nodes, but they now
  // stand in the document as written and the engine turns down all of it, the two working nodes
  // included.
  EXPECT_FALSE(s);
}

// Starts the engine three times on the same mixed profile, each time with another member selected,
// and sends a real request through it.
TEST_F(OutboundCheckTest, EngineStartsAndWorkingNodesCarryTraffic) {
  if (!proxycore::prototest::HasProgram("ss-server") || !proxycore::prototest::HasProgram("curl")) {
    GTEST_SKIP() << "ss-server or curl not installed";
  }
  proxycore::prototest::TempDir dir;
  const std::uint16_t p1 = proxycore::prototest::FreeTcpPort(), p2 = proxycore::prototest::FreeTcpPort();
  proxycore::prototest::Child aes({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p1), "-k", "pa55", "-m",
                                   "aes-256-gcm"},
                                  (dir.path() / "aes.log").string());
  proxycore::prototest::Child chacha({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p2), "-k", "pa55", "-m",
                                      "chacha20-ietf-poly1305"},
                                     (dir.path() / "chacha.log").string());
  // Waits until the servers accept connections; otherwise the first curl could run ahead of them
  // and fail for no fault of the engine.
  ASSERT_TRUE(aes.WaitTcp(p1)) << aes.Log();
  ASSERT_TRUE(chacha.WaitTcp(p2)) << chacha.Log();
  testenv::HttpServer http;
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/100000";

  struct Pick {
    std::string member;
    bool carries;
  } picks[] = {{"ok-aes", true}, {"ok-chacha", true}, {"long-id", false}};
  for (const auto& pick : picks) {
    SCOPED_TRACE(pick.member);
    // A fresh port for each round, so that a round does not depend on the previous engine's
    // listener having been released.
    const int listen = testenv::FreePort();
    auto got = Compile(Profile(static_cast<std::uint16_t>(listen), p1, p2, RefusedForms()), {{"Proxy", pick.member}});
    ASSERT_TRUE(got) << got.error().message;
    testenv::Core core(tree::WriteJSON(got->config, 2));
    ASSERT_TRUE(core.ok()) << core.error;
    // With socks5h curl leaves name resolution to the proxy, so the request depends on the engine
    // for everything beyond the local listener.
    auto c = testenv::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(listen), url});
    if (pick.carries) {
      EXPECT_EQ(c.code, 0) << c.err;
      EXPECT_EQ(c.http, 200);
      // The full body counts, not just the status: 100000 bytes have to pass through the encrypted
      // stream and come out whole.
      EXPECT_EQ(c.size_download, 100000);
    } else {
      // The selection survives; the stand-in refuses the connection.
      EXPECT_NE(c.code, 0);
    }
  }
}

// --- subscription bodies of the shapes providers serve ---

constexpr std::string_view kPass = "pa55";

// A Clash document of a few hundred nodes of mixed protocols, a handful of
// forms the engine does not run among them, and the working node "work".
std::string ClashBody(std::uint16_t work) {
  std::string y = "port: 7890\nmode: rule\nlog-level: info\nproxies:\n";
  y += "  - {name: work, type: ss, server: 127.0.0.1, port: " + std::to_string(work) +
       ", cipher: aes-256-gcm, password: " + std::string(kPass) + ", udp: true}\n";
  for (int i = 0; i < 300; ++i) {
    // The name is quoted in the YAML, as it holds spaces and bytes outside ASCII. The space after
    // the last escape also ends it: a hex digit right there would be read as part of the escape.
    const std::string name = "\"\xF0\x9F\x87\xAD\xF0\x9F\x87\xB0 HK " + std::to_string(i) + "\"";
    const std::string server = "hk" + std::to_string(i) + ".example.test";
    // Six forms over 300 nodes give 50 of each. The vmess case is written in block style and the
    // others as flow mappings, so the reader meets both in one list.
    switch (i % 6) {
      case 0:
        y += "  - {name: " + name + ", type: ss, server: " + server + ", port: 8388, cipher: chacha20-ietf-poly1305, "
             "password: p" + std::to_string(i) + "}\n";
        break;
      case 1:
        y += "  - name: " + name + "\n    type: vmess\n    server: " + server + "\n    port: 443\n    uuid: " +
             std::string(kUUID) + "\n    alterId: 0\n    cipher: auto\n    tls: true\n    servername: " + server +
             "\n    network: ws\n    ws-opts:\n      path: /ray\n      headers: {Host: " + server + "}\n";
        break;
      case 2:
        y += "  - {name: " + name + ", type: trojan, server: " + server + ", port: 443, password: p, sni: " + server +
             ", skip-cert-verify: false}\n";
        break;
      case 3:
        y += "  - {name: " + name + ", type: vless, server: " + server + ", port: 443, uuid: " + std::string(kUUID) +
             ", tls: true, servername: " + server + "}\n";
        break;
      case 4:
        y += "  - {name: " + name + ", type: http, server: " + server + ", port: 8080, username: u, password: p}\n";
        break;
      default:
        y += "  - {name: " + name + ", type: socks5, server: " + server + ", port: 1080}\n";
        break;
    }
  }
  // QUIC (Hysteria 1 and 2, TUIC), REALITY and WireGuard nodes run.
  y += "  - {name: hy1, type: hysteria, server: h1.example.test, port: 443, auth-str: p, up: 10, down: 50}\n";
  y += "  - {name: hy2, type: hysteria2, server: h.example.test, port: 443, password: p}\n";
  y += "  - {name: tuic, type: tuic, server: t.example.test, port: 443, uuid: " + std::string(kUUID) +
       ", password: p}\n";
  // Uses the flow that RefusedForms has refused; here reality-opts is given as well, and the node
  // must be accepted.
  y += "  - {name: reality, type: vless, server: r.example.test, port: 443, uuid: " + std::string(kUUID) +
       ", flow: xtls-rprx-vision, tls: true, servername: www.example.test, reality-opts: {public-key: "
       "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw, short-id: ab}}\n";
  y += "  - {name: wg, type: wireguard, server: w.example.test, port: 51820, ip: 10.7.0.2, private-key: "
       "eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=, public-key: Cr8hWlKvtDt7nrvf+f0brNQQzabAqrjfBvas9pmowjo=}\n";
  // The test takes only the nodes from the body. The group and the rule that carry the traffic
  // come from the profile it writes itself.
  y += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [work]}\nrules:\n  - MATCH,Proxy\n";
  return y;
}

// Three documents: a Clash document, a bare list of proxies, and rules.
std::string MultiDocumentBody(std::uint16_t work) {
  // Nodes are gathered across documents: one from the first and two from the bare list make 3. The
  // last document holds no nodes and has to be reported as skipped, not to fail the body.
  return "proxies:\n  - {name: a, type: trojan, server: a.example.test, port: 443, password: p}\n---\n"
         "- {name: work, type: ss, server: 127.0.0.1, port: " + std::to_string(work) +
         ", cipher: aes-256-gcm, password: " + std::string(kPass) + "}\n"
         "- {name: b, type: ss, server: b.example.test, port: 1, cipher: aes-128-gcm, password: p}\n"
         "---\nrules:\n  - MATCH,DIRECT\n";
}

std::string VMessLink(std::string_view json) { return "vmess://" + b64::Encode(json); }

// vmess links as different tools write them, and the working node as a
// percent-encoded ss link, all in base64.
std::string Base64Body(std::uint16_t work) {
  const std::string uuid(kUUID);
  std::string links;
  // The links differ in JSON types on purpose. tool-a writes port and aid as strings and tls as
  // "tls"; tool-b writes numbers, a boolean and nulls; tool-c mixes them and ends its line with
  // CRLF. Each first raw string stops right after the opening quote of the id, where the uuid is
  // put in.
  links += VMessLink(R"({"v":"2","ps":"tool-a","add":"a.example.test","port":"443","id":")" + uuid +
                     R"(","aid":"0","scy":"auto","net":"ws","type":"none","host":"a.example.test","path":"/ws","tls":"tls","sni":""})") + "\n";
  links += VMessLink(R"({"v":2,"ps":"tool-b","add":"b.example.test","port":443,"id":")" + uuid +
                     R"(","aid":0,"net":"tcp","tls":true,"sni":null,"alpn":null,"fp":null})") + "\n";
  links += VMessLink(R"({"ps":"tool-c","add":"c.example.test","port":8080,"id":")" + uuid +
                     R"(","aid":"0","net":"grpc","path":"svc","tls":false,"host":null})") + "\r\n";
  // The id is not a UUID, yet the node has to be kept and must not be refused by the engine.
  links += VMessLink(R"({"ps":"legacy-id","add":"d.example.test","port":443,"id":"my-password","aid":0,"net":"tcp"})") + "\n";
  links += "ss://" + b64::Encode("aes-256-gcm:" + std::string(kPass)) + "@127.0.0.1:" + std::to_string(work) + "#work\n";
  // The links are encoded a second time as one block, so the reader has to decode the body first
  // and then each link.
  return b64::Encode(links);
}

// Plain links: percent-encoded ss user information in both orders.
std::string SSLinksBody(std::uint16_t work) {
  std::string encoded = b64::Encode("aes-256-gcm:" + std::string(kPass) + "+=");
  std::string pct;
  for (char c : encoded) {
    if (c == '=') pct += "%3D";
    else if (c == '+') pct += "%2B";
    else pct += c;
  }
  std::string plain = b64::Encode("aes-256-gcm:" + std::string(kPass));
  std::string plain_pct;
  // The 16 bytes of "aes-256-gcm:pa55" take 24 base64 characters, the last two being padding, so
  // the user information ends in %3D%3D and must be unescaped before it is decoded.
  for (char c : plain) plain_pct += c == '=' ? std::string("%3D") : std::string(1, c);
  // The third link has no base64 at all: "aes-128-gcm%3Ap" unescapes to method and password
  // directly. Ports 1 and 2 are never dialled, as the test selects "work".
  return "ss://" + pct + "@127.0.0.1:1#other\n" + "ss://" + plain_pct + "@127.0.0.1:" + std::to_string(work) +
         "#work\nss://aes-128-gcm%3Ap@127.0.0.1:2#plain\n";
}

// Takes each body the whole way: parse the subscription, resolve a profile that uses it, compile,
// start the engine and fetch through the node "work", the only one with a live server behind it.
TEST_F(OutboundCheckTest, RealShapedSubscriptionsStartTheEngineAndCarryCurl) {
  if (!proxycore::prototest::HasProgram("ss-server") || !proxycore::prototest::HasProgram("curl")) {
    GTEST_SKIP() << "ss-server or curl not installed";
  }
  proxycore::prototest::TempDir dir;
  const std::uint16_t port = proxycore::prototest::FreeTcpPort();
  proxycore::prototest::Child ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", std::string(kPass),
                                  "-m", "aes-256-gcm"},
                                 (dir.path() / "ss.log").string());
  ASSERT_TRUE(ss.WaitTcp(port)) << ss.Log();
  testenv::HttpServer http;
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/bytes/50000";

  // The node counts follow from the builders above: 306 is "work", the 300 of the loop and the 5
  // written after it; 5 is four vmess links and one ss link.
  struct Body {
    std::string name;
    std::string text;
    std::size_t nodes;
    std::vector<std::string> refused;  // nodes the engine cannot run
    std::vector<std::string> skipped;  // items the reader left out
  } bodies[] = {
      {"clash document", ClashBody(port), 306, {}, {}},
      {"multi-document yaml", MultiDocumentBody(port), 3, {}, {"YAML document 3"}},
      {"base64 of vmess links", Base64Body(port), 5, {}, {}},
      {"percent-encoded ss links", SSLinksBody(port), 3, {}, {}},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    auto parsed = node::ParseSubscription(b.text);
    ASSERT_TRUE(parsed) << parsed.error().message;
    std::vector<std::string> skipped;
    for (const auto& s : parsed->skipped) skipped.push_back(s.item);
    // Compares the names of the skipped items, so that a failure shows which one was dropped or
    // kept by mistake.
    EXPECT_EQ(skipped, b.skipped);
    EXPECT_EQ(parsed->nodes.size(), b.nodes);
    // The lookup below hands out spans into this vector, so it has to outlive the resolved
    // profile.
    const std::vector<node::Node> nodes = parsed->nodes;

    const int listen = testenv::FreePort();
    const std::string yaml = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(listen) +
                             "\nsubscriptions:\n- name: sub\n  url: https://sub.example.test/s\n"
                             "groups:\n- name: Proxy\n  type: select\n  use: [sub]\nrules:\n- MATCH,Proxy\n";
    auto p = profile::Parse(yaml);
    ASSERT_TRUE(p) << p.error().message;
    // Stands in for the stored subscription: the nodes parsed above are served under the name
    // "sub", and another name gets an empty span.
    auto r = profile::Resolve(*p, [&](std::string_view name) {
      return name == "sub" ? std::span<const node::Node>(nodes) : std::span<const node::Node>();
    });
    ASSERT_TRUE(r) << r.error().message;
    compile::CoreConfigOptions o;
    o.platform = "linux";
    // The group holds all nodes of the subscription, so without this choice the request could go
    // to one that has no server.
    o.selections = {{"Proxy", "work"}};
    auto got = compile::CoreConfig(*r, o);
    ASSERT_TRUE(got) << got.error().message;
    std::vector<std::string> refused;
    for (const auto& w : got->warnings) {
      // The name starts at index 6, just past the opening quote of: node "name". The next quote
      // ends it; for "wg" that quote is at index 8, and 8 - 6 = 2 characters are taken.
      if (w.find("the engine cannot run it") != std::string::npos) refused.push_back(w.substr(6, w.find('"', 6) - 6));
    }
    // No body expects a refusal, so a node form that the engine stops accepting shows up here by
    // name.
    EXPECT_EQ(refused, b.refused);

    testenv::Core core(tree::WriteJSON(got->config, 2));
    // The engine is started with every node of the body in its document, so this fails if one of
    // them cannot be built, even though only "work" carries traffic.
    ASSERT_TRUE(core.ok()) << core.error;
    auto c = testenv::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(listen), url});
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_EQ(c.size_download, 50000);
  }
}

}  // namespace
}  // namespace ostrel::core::inproc
