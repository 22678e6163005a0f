#include "internal/node/subscription.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string B64(std::string_view s, b64::Alphabet a = b64::Alphabet::kStd, bool pad = true) {
  return b64::Encode(s, a, pad);
}

// Good links and what they read as.
const std::string kTrojan = "trojan://pw@a.example:443#A";
const std::string kSS = "ss://" + B64("aes-128-gcm:pw", b64::Alphabet::kStd, false) + "@b.example:8388#B";
const std::string kVless = "vless://5ec2e7a1-0000-4000-8000-00000000cafe@c.example:443?security=tls&sni=c.example#C";

std::vector<std::string> Names(const ImportResult& r) {
  std::vector<std::string> out;
  for (const Node& n : r.nodes) out.push_back(n.name);
  return out;
}

struct BodyCase {
  std::string name;
  std::string body;
  std::string format;  // empty: the body fails with `error`
  std::vector<std::string> nodes;
  std::vector<SkippedItem> skipped;
  std::string error = {};
};

void Check(const BodyCase& c) {
  SCOPED_TRACE(c.name);
  auto r = ParseSubscription(c.body);
  if (c.format.empty()) {
    ASSERT_FALSE(r.has_value()) << r->format;
    EXPECT_EQ(r.error().message, c.error);
    return;
  }
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->format, c.format);
  EXPECT_EQ(Names(*r), c.nodes);
  EXPECT_EQ(r->skipped, c.skipped);
}

TEST(ParseSubscription, Detection) {
  const std::vector<BodyCase> cases = {
      {"byte-order mark and blank lines", "\xEF\xBB\xBF \n\r\n\t\n", "", {}, {}, "subscription is empty"},
      {"nothing at all", "", "", {}, {}, "subscription is empty"},
      {"Surge header in any letter case wins over links",
       "[PROXY]\nA = trojan, a.example, 443, password=pw\n# " + kSS + "\n", "surge", {"A"}, {}},
      {"share link line in a Surge proxy section", "[proxy]\nA = trojan, a.example, 443, password=pw\n" + kTrojan + "\n",
       "", {}, {}, "line 3: expected name = value"},
      {"indented proxies key is no Clash document", "top:\n  proxies:\n    - name: a\n", "", {}, {},
       "subscription is neither share links, base64 nor Clash YAML"},
      {"not base64 either", "just some words", "", {}, {}, "subscription is neither share links, base64 nor Clash YAML"},
      {"plain links", kTrojan + "\n" + kSS + "\n" + kVless, "uri-list", {"A", "B", "C"}, {}},
      {"links with CRLF, comments and blank lines", "# my nodes\r\n\r\n" + kTrojan + "\r\n  \r\n" + kSS + "\r\n",
       "uri-list", {"A", "B"}, {}},
      {"only comments", "# one\n# from https://panel.example\n\n# three", "", {}, {}, "subscription has no entries"},
      {"only comments, in base64", B64("# one\n\n#two\n"), "", {}, {}, "subscription has no entries"},
      {"base64 with padding", B64(kTrojan + "\n" + kSS), "uri-list", {"A", "B"}, {}},
      {"base64 without padding, broken over lines", [] {
         std::string s = B64(kTrojan + "\n" + kVless + "\n", b64::Alphabet::kStd, false);
         return s.substr(0, 20) + "\n" + s.substr(20, 30) + "\r\n " + s.substr(50) + "\n";
       }(),
       "uri-list", {"A", "C"}, {}},
      {"URL-safe base64", B64(kSS + "\n" + kTrojan, b64::Alphabet::kURL, true), "uri-list", {"B", "A"}, {}},
      {"decoded text is read as links only", B64("proxies:\n  - {name: a}\n"), "uri-list", {},
       {{"proxies:", R"(not a share link: "proxies:")"}, {"- {name: a}", R"(not a share link: "- {name: a}")"}}},
  };
  for (const BodyCase& c : cases) Check(c);
}

TEST(ParseSubscription, MixedGoodAndBadEntries) {
  const std::string long_line = "this line is not a share link at all, it is sixty bytes long";
  ASSERT_EQ(long_line.size(), 60u);
  const std::vector<BodyCase> cases = {
      {"links", kTrojan + "\ntrojan://secretpw@d.example:443?type=kcp#D\n" + long_line + "\n" + kSS + "\n",
       "uri-list", {"A", "B"},
       {{"trojan://***@d.example:443...", R"(trojan link: unsupported transport "kcp")"},
        {"this line is not a share link at all, it...",
         R"(not a share link: "this line is not a share link at all, it...")"}}},
      {"only a bad link", "trojan://pw@e.example:0#E", "uri-list", {},
       {{"trojan://***@e.example:0...", R"(node "E": port 0 out of range)"}}},
      {"base64 with a bad link", B64(kVless + "\nfoo://x\n"), "uri-list", {"C"},
       {{"foo://***", R"(unsupported link scheme "foo")"}}},
      {"clash", R"(proxies:
  - {name: good, type: trojan, server: a.example, port: 443, password: pw}
  - {name: bad, type: vmess, server: b.example, port: 443}
  - {type: snell, server: c.example, port: 1, psk: k, version: 4}
  - {name: 7, type: naive, server: c.example, port: 1}
  - {name: also good, type: ss, server: d.example, port: "8388", cipher: aes-128-gcm, password: pw}
)",
       "clash", {"good", "also good"},
       {{"bad", R"(node "bad": vmess needs a uuid)"},
        {"", "node has no name"},
        {"7", R"(clash proxy "7": naive is not supported yet)"}}},
      {"clash without proxies", "proxies: []\nrules:\n  - MATCH,DIRECT\n", "clash", {}, {}},
      {"clash with an empty proxies key", "proxies:\nmode: rule\n", "clash", {}, {}},
      {"surge", R"([General]
loglevel = notify

[Proxy]
A = trojan, a.example, 443, password=pw
B = vless, b.example, 443, username=5ec2e7a1-0000-4000-8000-00000000cafe, ws=true
C = trojan, c.example, 443, password=pw, tfo=true, test-url=http://x.example
D = trojan, d.example, 443, password=pw, underlying-proxy=A
Direct = direct

[Rule]
FINAL,DIRECT
)",
       "surge", {"A", "C"},
       {{"proxy at line 6", "WebSocket transport is only supported for VMess and Trojan"},
        {"C", "test-url is not imported"},
        {"C", "tfo is not imported"},
        {"proxy at line 8", "subscription proxy chains require a profile-level via mapping"},
        {"proxy at line 9", "proxy needs protocol, server and port"}}},
      {"surge without a usable proxy", "[Proxy]\nDirect = direct\n", "", {}, {},
       "Surge subscription has no supported proxies"},
  };
  for (const BodyCase& c : cases) Check(c);
}

// A skipped share line never shows what stands before the host: that is the
// password or UUID of most link forms.
TEST(ParseSubscription, SkippedLinksHideCredentials) {
  const std::string vmess_json =
      R"({"v":"2","ps":"V","add":"v.example","port":"443","id":"5ec2e7a1-secret-4000","net":"kcp"})";
  const std::string long_host = std::string(40, 'h') + ".example";
  struct Case {
    std::string line;
    std::string secret;
    std::string item;
    bool reason_may_name_it = false;  // the link's own name part holds it
  };
  const std::vector<Case> cases = {
      {"vless://5ec2e7a1-secret-4000@v.example:443?type=kcp#V", "secret", "vless://***@v.example:443..."},
      {"tuic://uuid-secret:pass-secret@t.example:0", "secret", "tuic://***@t.example:0"},
      {"ss://" + B64("aes-128-gcm:secret@host") + "#legacy", "c2VjcmV0", "ss://***..."},
      {"vmess://" + B64(vmess_json), B64(vmess_json).substr(0, 8), "vmess://***"},
      {"trojan://pass@word-secret@x.example:443?type=kcp", "secret", "trojan://***@x.example:443..."},
      {"trojan://pass#secret@x.example:443", "secret", "trojan://***...", true},
      {"trojan://secret@" + long_host + ":443?type=kcp", "secret", "trojan://***@" + std::string(27, 'h') + "..."},
      {"HYSTERIA2://secret@y.example:0/?obfs=salamander&obfs-password=secret2", "secret",
       "HYSTERIA2://***@y.example:0..."},
      {"socks://z.example:0#no-credentials", "", "socks://z.example:0..."},
      {"- trojan://secret@x.example:443", "secret", "- trojan://***@x.example:443"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseSubscription(c.line);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(r->skipped.size(), 1u);
    EXPECT_EQ(r->skipped[0].item, c.item);
    EXPECT_LE(r->skipped[0].item.size(), 43u);
    if (!c.secret.empty()) {
      EXPECT_THAT(r->skipped[0].item, Not(HasSubstr(c.secret)));
      if (!c.reason_may_name_it) EXPECT_THAT(r->skipped[0].reason, Not(HasSubstr(c.secret)));
    }
  }
}

TEST(ParseSubscription, ClashDocumentFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"proxies:\n  - {name: a\n", "clash yaml: yaml: line "},
      {"proxies: []\nrules: {a: b}\n", "clash yaml: rules: "},
      {"proxies:\n  - {name: a, type: ss}\n  - just text\n", "clash yaml: proxies[1]: "},
      {"proxies: {name: a}\n", "clash yaml: proxies: "},
      {"proxies: []\nrule-providers:\n  r: [1]\n", "clash yaml: rule-providers.r: "},
      {"proxies: []\nsub-rules:\n  s: text\n", "clash yaml: sub-rules.s: "},
  };
  for (const auto& [body, prefix] : cases) {
    SCOPED_TRACE(body);
    auto r = ParseSubscription(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, StartsWith(prefix));
  }
}

TEST(ParseSubscription, YAMLStreamsAndDocumentsWithoutProxies) {
  const std::string ss = "{name: S, type: ss, server: s.example, port: 1, cipher: aes-128-gcm, password: p}";
  const std::string tj = "{name: T, type: trojan, server: t.example, port: 443, password: p}";
  const std::vector<BodyCase> cases = {
      {"two Clash documents", "proxies:\n  - " + ss + "\n---\nproxies:\n  - " + tj + "\n", "clash", {"S", "T"}, {}},
      {"documents that are lists of proxies", "---\n- " + ss + "\n---\n- " + tj + "\n...\n", "clash", {"S", "T"}, {}},
      {"a document without proxies is named",
       "proxies:\n  - " + ss + "\n---\nrules:\n  - MATCH,DIRECT\n---\n- " + tj + "\n", "clash", {"S", "T"},
       {{"YAML document 2", "holds no proxies; it is left out"}}},
      {"a document that does not read is named", "proxies:\n  - " + ss + "\n---\nproxies: {a: b}\n", "clash", {"S"},
       {{"YAML document 2", "clash yaml: proxies: cannot read map as a list"}}},
      {"no document with proxies", "---\nrules: []\n---\npayload: []\n", "", {}, {},
       "subscription has no proxies"},
      {"a configuration template", "mixed-port: 7890\nmode: rule\nrule-providers:\n  r: {type: http, url: "
       "'https://rules.example/r.yaml'}\nrules:\n  - RULE-SET,r,DIRECT\n", "", {}, {}, "subscription has no proxies"},
      {"a rule-provider file", "payload:\n  - DOMAIN-SUFFIX,example.com\n  - 'https://x.example/'\n", "", {}, {},
       "subscription has no proxies"},
      {"an empty proxies list is no failure", "proxies: []\nrules: []\n", "clash", {}, {}},
  };
  for (const BodyCase& c : cases) Check(c);
}

// The shape providers really serve: settings, groups, rule providers and
// rules around the proxies, anchors and merge keys.
constexpr std::string_view kClashDocument = R"(# generated by a provider panel
port: 7890
socks-port: 7891
allow-lan: false
mode: Rule
log-level: info
external-controller: 127.0.0.1:9090
dns:
  enable: true
  ipv6: false
  enhanced-mode: fake-ip
  nameserver: [223.5.5.5, 'https://dns.alidns.com/dns-query']
  fake-ip-filter: ['*.lan', '+.msftconnecttest.com']
  nameserver-policy:
    'geosite:cn': [223.5.5.5]
    '+.corp.example': 10.0.0.53
    'a.example': 'https://1.1.1.1/dns-query'
hosts:
  router.lan: 192.168.1.1
  '*.dev.example': 127.0.0.1
  multi.example: [10.0.0.1, 10.0.0.2]
x-common: &common
  type: ss
  cipher: chacha20-ietf-poly1305
  password: "p@ss:word"
  udp: true
proxies:
  - {<<: *common, name: "🇭🇰 Hong Kong 01", server: hk1.example, port: 20001}
  - <<: *common
    name: "🇯🇵 Japan 01"
    server: jp1.example
    port: 20002
  - name: "🇺🇸 US vmess"
    type: vmess
    server: us1.example
    port: 443
    uuid: 5ec2e7a1-0000-4000-8000-00000000cafe
    alterId: 0
    cipher: auto
    tls: true
    servername: us1.example
    network: ws
    ws-opts:
      path: /ray
      headers:
        Host: us1.example
  - name: "剩余流量：100 GB"
    type: ss
    server: 127.0.0.1
    port: 1
    cipher: xchacha20
    password: info
  - name: "Naive"
    type: naive
    server: n.example
    port: 443
proxy-groups:
  - name: Proxy
    type: select
    proxies: ["🇭🇰 Hong Kong 01", "🇯🇵 Japan 01", "🇺🇸 US vmess", DIRECT]
  - name: Auto
    type: url-test
    url: http://www.gstatic.com/generate_204
    interval: 300
    tolerance: 50
    proxies: ["🇭🇰 Hong Kong 01", "🇯🇵 Japan 01"]
rule-providers:
  reject:
    type: http
    behavior: domain
    url: https://rules.example/reject.txt
    path: ./ruleset/reject.yaml
    interval: 86400
  cncidr: {type: http, behavior: ipcidr, url: 'https://rules.example/cncidr.txt', path: ./ruleset/cncidr.yaml}
listeners:
  - {name: in-1, type: socks, port: 10808}
sub-rules:
  office:
    - DOMAIN-SUFFIX,corp.example,DIRECT
    - MATCH,Proxy
rules:
  - RULE-SET,reject,REJECT
  - DOMAIN-SUFFIX,local,DIRECT
  - IP-CIDR,192.168.0.0/16,DIRECT,no-resolve
  - RULE-SET,cncidr,DIRECT
  - SUB-RULE,(NETWORK,tcp),office
  - GEOIP,CN,DIRECT
  - MATCH,Proxy
)";

TEST(ParseSubscription, ClashDocumentOfRealShape) {
  auto r = ParseSubscription(kClashDocument);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->format, "clash");
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"🇭🇰 Hong Kong 01", "🇯🇵 Japan 01", "🇺🇸 US vmess", "剩余流量：100 GB"}));
  EXPECT_EQ(r->skipped, (std::vector<SkippedItem>{{"Naive", R"(clash proxy "Naive": naive is not supported yet)"}}));
  EXPECT_EQ(r->nodes[1].password, "p@ss:word");
  EXPECT_EQ(r->nodes[1].method, "chacha20-ietf-poly1305");
  ASSERT_TRUE(r->nodes[2].transport.has_value());
  EXPECT_EQ(r->nodes[2].transport->host, "us1.example");
}

TEST(ParseClash, ReadsTheKnownParts) {
  auto cfg = ParseClash(kClashDocument);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message;
  EXPECT_EQ(cfg->mode, "Rule");
  ASSERT_EQ(cfg->proxies.size(), 5u);
  EXPECT_EQ(cfg->proxies[0]["type"], "ss");  // merged from the anchor
  ASSERT_EQ(cfg->proxy_groups.size(), 2u);
  EXPECT_EQ(cfg->proxy_groups[1]["interval"], 300);
  EXPECT_EQ(cfg->rules.size(), 7u);
  EXPECT_EQ(cfg->rules[4], "SUB-RULE,(NETWORK,tcp),office");
  ASSERT_EQ(cfg->rule_providers.size(), 2u);
  EXPECT_EQ(cfg->rule_providers.at("cncidr")["behavior"], "ipcidr");
  ASSERT_EQ(cfg->listeners.size(), 1u);
  EXPECT_EQ(cfg->sub_rules.at("office"), (std::vector<std::string>{"DOMAIN-SUFFIX,corp.example,DIRECT", "MATCH,Proxy"}));
  // Unconverted, in document order.
  EXPECT_EQ(cfg->hosts.dump(),
            R"({"router.lan":"192.168.1.1","*.dev.example":"127.0.0.1","multi.example":["10.0.0.1","10.0.0.2"]})");
  EXPECT_EQ(cfg->dns.nameserver_policy.dump(),
            R"({"geosite:cn":["223.5.5.5"],"+.corp.example":"10.0.0.53","a.example":"https://1.1.1.1/dns-query"})");
  EXPECT_EQ(cfg->dns.fake_ip_filter, (std::vector<std::string>{"*.lan", "+.msftconnecttest.com"}));

  // Rules that are not all texts read as every field reads.
  auto mixed = ParseClash("rules: [\"MATCH,DIRECT\", 12, true, null]\n");
  ASSERT_TRUE(mixed.has_value()) << mixed.error().message;
  EXPECT_EQ(mixed->rules, (std::vector<std::string>{"MATCH,DIRECT", "12", "true", ""}));
  EXPECT_FALSE(ParseClash("rules: [MATCH, [x]]\n").has_value());
  EXPECT_FALSE(ParseClash("rules: MATCH\n").has_value());

  auto empty = ParseClash("");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->proxies.empty());
  EXPECT_TRUE(empty->hosts.is_null());
}

TEST(ParseSubscription, Base64BodyOfRealShape) {
  std::string links;
  for (int i = 1; i <= 3; ++i) {
    links += "trojan://pw" + std::to_string(i) + "@n" + std::to_string(i) + ".example:443?sni=n.example#Node%20" +
             std::to_string(i) + "\r\n";
  }
  links += kSS + "\r\n";
  std::string body = B64(links);
  std::string wrapped;
  for (std::size_t i = 0; i < body.size(); i += 76) wrapped += body.substr(i, 76) + "\r\n";
  auto r = ParseSubscription(wrapped);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"Node 1", "Node 2", "Node 3", "B"}));
  EXPECT_TRUE(r->skipped.empty());
}

TEST(ImportResult, Keys) {
  ImportResult r;
  r.format = "uri-list";
  EXPECT_EQ(tree::WriteJSON(tree::Encode(r, tree::Form::kJSON)), R"({"format":"uri-list","nodes":null})");
  EXPECT_EQ(tree::WriteYAML(tree::Encode(r, tree::Form::kYAML)), "format: uri-list\nnodes: []\n");
  r.skipped.push_back({"a", "b"});
  EXPECT_EQ(tree::WriteJSON(tree::Encode(r, tree::Form::kJSON)),
            R"({"format":"uri-list","nodes":null,"skipped":[{"item":"a","reason":"b"}]})");
  auto back = tree::Decode<ImportResult>(*tree::ReadYAML("format: clash\nnodes: []\nskipped:\n  - item: x\n    reason: y\n"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->skipped, (std::vector<SkippedItem>{{"x", "y"}}));
}

TEST(Dedupe, Cases) {
  auto named = [](std::vector<std::string> names) {
    std::vector<Node> out;
    for (auto& n : names) out.push_back(Node{.name = n});
    return out;
  };
  auto names = [](const std::vector<Node>& nodes) {
    std::vector<std::string> out;
    for (const Node& n : nodes) out.push_back(n.name);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names(Dedupe(named({"A", "A", "A"}))), (V{"A", "A 2", "A 3"}));
  EXPECT_EQ(names(Dedupe(named({"A", "A", "B"}))), (V{"A", "A 2", "B"}));

  std::unordered_set<std::string> taken{"A"};
  EXPECT_EQ(names(Dedupe(named({"A", "A"}), &taken)), (V{"A 2", "A 3"}));
  EXPECT_EQ(taken, (std::unordered_set<std::string>{"A", "A 2", "A 3"}));

  std::unordered_set<std::string> with_a2{"A 2"};
  EXPECT_EQ(names(Dedupe(named({"A", "A", "A 2"}), &with_a2)), (V{"A", "A 3", "A 2 2"}));

  const std::vector<Node> input = named({"A", "A"});
  Dedupe(input);
  EXPECT_EQ(names(input), (V{"A", "A"}));
}

// Many nodes under one name, some suffixed names taken in between: linear
// work (this took half a minute when every node searched from " 2").
TEST(Dedupe, ManySameName) {
  std::vector<Node> nodes(50000, Node{.name = "a"});
  nodes[10].name = "a 5";
  std::unordered_set<std::string> taken{"a 3"};
  const std::vector<Node> out = Dedupe(nodes, &taken);
  EXPECT_EQ(out[0].name, "a");
  EXPECT_EQ(out[1].name, "a 2");
  EXPECT_EQ(out[2].name, "a 4");
  EXPECT_EQ(out[3].name, "a 5");   // free when this node came
  EXPECT_EQ(out[10].name, "a 5 2");
  EXPECT_EQ(out.back().name, "a 50000");
  EXPECT_EQ(taken.size(), 50001u);
}


// Every key of `want` has the same value in `got`; objects are compared
// key by key, so a case names only the fields it is about.
bool Within(const tree::Tree& want, const tree::Tree& got) {
  if (!want.is_object()) return want == got;
  if (!got.is_object()) return false;
  for (const auto& [k, v] : want.items()) {
    if (!got.contains(k) || !Within(v, got[k])) return false;
  }
  return true;
}

// The forms real subscriptions carry, each read into what the engine runs.
TEST(SubscriptionForms, RealWorldFormsRead) {
  const std::string uuid = "5ec2e7a1-0000-4000-8000-00000000cafe";
  const std::string ss_list_a = kSS + "\n" + "ss://" + B64("aes-256-gcm:pw2") + "@d.example:8389#D\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // the fields of the first node, JSON
    std::size_t nodes = 1;
  } cases[] = {
      {"ech name and DoH server", "trojan://pw@e.example:443?sni=e.example&ech=cloudflare-ech.com+https://dns.alidns.com/dns-query#E",
       R"({"tls":{"ech":{"enabled":true,"query_server_name":"cloudflare-ech.com","resolver":"https://dns.alidns.com/dns-query"}}})"},
      {"ech with an escaped plus",
       "trojan://pw@e.example:443?ech=cloudflare-ech.com%2Bhttps%3A%2F%2Fdoh.example%2Fq#E",
       R"({"tls":{"ech":{"enabled":true,"query_server_name":"cloudflare-ech.com","resolver":"https://doh.example/q"}}})"},
      {"ech without a configuration", "trojan://pw@e.example:443?ech=1#E", R"({"tls":{"ech":{"enabled":true}}})"},
      {"vision over TLS gets the default fingerprint",
       "vless://" + uuid + "@v.example:443?security=tls&flow=xtls-rprx-vision&sni=v.example#V",
       R"({"flow":"xtls-rprx-vision","tls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"vision over TLS keeps its own fingerprint",
       "vless://" + uuid + "@v.example:443?security=tls&flow=xtls-rprx-vision&fp=firefox#V",
       R"({"tls":{"fingerprint":"firefox"}})"},
      {"vision in Clash YAML",
       "proxies:\n  - {name: V, type: vless, server: v.example, port: 443, uuid: " + uuid +
           ", flow: xtls-rprx-vision, tls: true}\n",
       R"({"tls":{"enabled":true,"fingerprint":"chrome"}})"},
      {"old flows are read and left to the engine",
       "vless://" + uuid + "@v.example:443?security=tls&flow=xtls-rprx-direct#V", R"({"flow":"xtls-rprx-direct"})"},
      {"ss alias chacha20-poly1305", "ss://" + B64("chacha20-poly1305:pw") + "@s.example:1#S",
       R"({"method":"chacha20-ietf-poly1305"})"},
      {"ss alias AEAD_CHACHA20_POLY1305",
       "proxies:\n  - {name: S, type: ss, server: s.example, port: 1, cipher: AEAD_CHACHA20_POLY1305, password: pw}\n",
       R"({"method":"chacha20-ietf-poly1305"})"},
      {"ss method none", "ss://" + B64("none:pw") + "@s.example:1#S", R"({"method":"none"})"},
      {"ss cipher none in Clash YAML",
       "proxies:\n  - {name: S, type: ss, server: s.example, port: 1, cipher: none, password: pw}\n",
       R"({"method":"none"})"},
      {"simple-obfs without a mode takes http",
       "ss://" + B64("aes-128-gcm:pw") + "@s.example:1/?plugin=simple-obfs%3Bobfs-host%3Dcdn.example#O",
       R"({"plugin":"obfs-local","plugin_opts":"obfs=http;obfs-host=cdn.example"})"},
      {"simple-obfs keeps a mode it names",
       "ss://" + B64("aes-128-gcm:pw") + "@s.example:1/?plugin=obfs-local%3Bobfs%3Dtls%3Bobfs-host%3Dc#O",
       R"({"plugin_opts":"obfs=tls;obfs-host=c"})"},
      {"Surge anytls", "[Proxy]\nA = anytls, a.example, 443, password=pw, sni=a.example\n",
       R"({"type":"anytls","password":"pw","tls":{"enabled":true,"sni":"a.example"}})"},
      {"Surge shadow-tls-password",
       "[Proxy]\nS = ss, s.example, 443, encrypt-method=aes-128-gcm, password=pw, shadow-tls-password=stp, "
       "shadow-tls-sni=sni.example, shadow-tls-version=3\n",
       R"({"type":"shadowsocks","shadow_tls":{"version":3,"password":"stp","sni":"sni.example"}})"},
      {"Surge socks5-tls", "[Proxy]\nT = socks5-tls, t.example, 443, u, p, sni=t.example\n",
       R"({"type":"socks","username":"u","password":"p","tls":{"enabled":true,"sni":"t.example"}})"},
      {"base64 lists on single lines", B64(ss_list_a) + "\n" + B64(kTrojan + "\n") + "\n", R"({"name":"B"})", 3},
      {"a base64 list among links", kTrojan + "\n" + B64(ss_list_a) + "\n", R"({"name":"A"})", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseSubscription(c.body);
    ASSERT_TRUE(got) << got.error().message;
    ASSERT_EQ(got->nodes.size(), c.nodes) << tree::WriteJSON(tree::Encode(got->skipped, tree::Form::kJSON));
    const tree::Tree node = tree::Encode(got->nodes.front(), tree::Form::kJSON);
    auto want = tree::ReadJSON(c.want);
    ASSERT_TRUE(want);
    EXPECT_TRUE(Within(*want, node)) << tree::WriteJSON(node);
  }
}

}  // namespace
}  // namespace ostrel::node
