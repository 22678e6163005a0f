/*
 * Checks that Clash entries and nodes convert into each other as expected, with tables of cases
 * run by short loops. Reading tests parse a YAML entry, call FromClash and compare the node, or
 * the failure message, with the row. Writing tests decode a node from JSON, call ToClash and
 * compare the entry including its key order. The round-trip tests chain both and record what the
 * Clash form changes. Yaml and NodeFrom build the fixtures; they report a bad one as a test
 * failure but still return a value, so the caller goes on.
 */
#include "internal/node/clash.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using tree::Tree;

// EXPECT is used instead of ASSERT because the ASSERT macros return without a value, which does
// not compile in a function that returns a Tree. A fixture that fails to parse therefore comes
// back as a null tree.
Tree Yaml(const std::string& text) {
  auto t = tree::ReadYAML(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << (t ? "" : t.error().message);
  return t ? *t : Tree();
}

// Key order does not count when nodes are compared.
nlohmann::json Unordered(const Tree& t) { return nlohmann::json::parse(t.dump()); }

// Encodes the node in its JSON form and parses that into plain nlohmann::json, whose objects are
// sorted by key. Nodes are compared through this form, so what the encoder leaves out counts as
// absent in the comparison.
nlohmann::json NodeJSON(const Node& n) { return Unordered(tree::Encode(n, tree::Form::kJSON)); }

// Decodes a node straight from its JSON fields, with no Clash entry involved, so the writing tests
// do not depend on FromClash. After a failure an empty Node is returned.
Node NodeFrom(const std::string& json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  auto n = tree::Decode<Node>(t ? *t : Tree());
  EXPECT_TRUE(n.has_value()) << json << ": " << (n ? "" : n.error().message);
  return n ? *n : Node{};
}

// Runs the four accessors over texts, numbers, booleans, lists, null, a map and a missing key, so
// that one value's different readings stand side by side.
TEST(ClashAccessors, ReadEveryShape) {
  const Tree m = Yaml(R"(
text: "443"
int: 443
float: 443.0
half: -2.7
yes: true
no: false
list: [a, 1, b]
csv: "h2, http/1.1,"
word: 100 Mbps
signed: "-5 x"
blank: "  "
empty: ""
nothing: null
map: {a: 1}
)");
  // Floats the YAML reader would keep as text when written this way.
  Tree floats = m;
  // Above the int64 range, so Int gives 0 while Str still writes out the 21 digits.
  floats["big"] = 1e20;
  // The shortest form of this value would be 1.5e-05; Str must give plain decimals instead, and
  // Int truncates it to 0.
  floats["small"] = 0.000015;
  struct Case {
    // The key to look up; the fields after it are the expected results of Str, Int, Strs and Bool,
    // in that order.
    std::string key;
    std::string str;
    std::int64_t i;
    std::vector<std::string> strs;
    bool b;
  };
  // A text is also a list of one piece, so "443" gives {"443"} from Strs where the integer 443
  // gives nothing. In `list` the number 1 is dropped; `csv` keeps the space before http/1.1 and
  // the empty piece after its last comma. `blank` stays two spaces in Str and Strs, but Int trims
  // it to nothing and gives 0. Null, a map and a missing key cannot be told apart: each gives the
  // empty results.
  const std::vector<Case> cases = {
      {"text", "443", 443, {"443"}, false},
      {"int", "443", 443, {}, false},
      {"float", "443", 443, {}, false},
      {"half", "-2.7", -2, {}, false},
      {"big", "100000000000000000000", 0, {}, false},
      {"small", "0.000015", 0, {}, false},
      {"yes", "true", 0, {}, true},
      {"no", "false", 0, {}, false},
      {"list", "", 0, {"a", "b"}, false},
      {"csv", "h2, http/1.1,", 0, {"h2", " http/1.1", ""}, false},
      {"word", "100 Mbps", 100, {"100 Mbps"}, false},
      {"signed", "-5 x", -5, {"-5 x"}, false},
      {"blank", "  ", 0, {"  "}, false},
      {"empty", "", 0, {}, false},
      {"nothing", "", 0, {}, false},
      {"map", "", 0, {}, false},
      {"missing", "", 0, {}, false},
  };
  for (const Case& c : cases) {
    // Puts the key into failure output, since the expectations below are the same source lines for
    // each row.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(clash::Str(floats, c.key), c.str);
    EXPECT_EQ(clash::Int(floats, c.key), c.i);
    EXPECT_EQ(clash::Strs(floats, c.key), c.strs);
    EXPECT_EQ(clash::Bool(floats, c.key), c.b);
  }
  // The quotes make this a text and not a YAML boolean. It is accepted in lower case only, and the
  // number 1 is no truth value either, as the next two lines show.
  EXPECT_TRUE(clash::Bool(Yaml(R"({t: "true"})"), "t"));
  EXPECT_FALSE(clash::Bool(Yaml(R"({t: "True"})"), "t"));
  EXPECT_FALSE(clash::Bool(Yaml(R"({t: 1})"), "t"));
  // A list has no keys, so the lookup ends as a missing key instead of throwing.
  EXPECT_EQ(clash::Str(Tree::array(), "a"), "");
}

// Pins the unit rules in both directions: reading adds a unit to a bare integer, and writing
// removes the unit only when an integer is left.
TEST(ClashDurations, BothDirections) {
  // Spaces are trimmed before the test for an integer, so the unit lands directly behind the
  // digits.
  EXPECT_EQ(clash::Seconds(" 30 "), "30s");
  EXPECT_EQ(clash::Seconds("30s"), "30s");
  EXPECT_EQ(clash::Seconds("1m"), "1m");
  // Must not become "s", or an absent interval would turn into a malformed one.
  EXPECT_EQ(clash::Seconds(""), "");
  EXPECT_EQ(clash::Millis("10000"), "10000ms");
  // A text that has a unit keeps it, even when that unit is not milliseconds.
  EXPECT_EQ(clash::Millis("10s"), "10s");

  EXPECT_EQ(ClashSeconds("30s"), "30");
  EXPECT_EQ(ClashSeconds("1m"), "1m");
  // "500ms" also ends in "s", but removing it would leave "500m", which is no integer, so the text
  // must come back whole.
  EXPECT_EQ(ClashSeconds("500ms"), "500ms");
  // Here "1.5" would be left, a fraction and not an integer.
  EXPECT_EQ(ClashSeconds("1.5s"), "1.5s");
  EXPECT_EQ(ClashSeconds("30"), "30");
  // The unit alone has no digits in front of it, so it is not reduced to empty text.
  EXPECT_EQ(ClashSeconds("s"), "s");
  EXPECT_EQ(ClashMillis("10000ms"), "10000");
  // Ends in "s" but not in "ms", so its unit is not the one ClashMillis removes.
  EXPECT_EQ(ClashMillis("10s"), "10s");
  EXPECT_EQ(ClashMillis("10000"), "10000");
  EXPECT_EQ(ClashMillis("ms"), "ms");
}

// One reading case. A row sets either `node` or `error`, and the loop picks its branch by whether
// `error` is empty.
struct ReadCase {
  std::string name;
  std::string entry;  // YAML
  std::string node;   // expected node as JSON, or empty when `error` is set
  // Rows for a successful read leave this off and get the empty text.
  std::string error = {};
};

// Compares the whole node for each entry, so a field that is filled by mistake fails the row just
// as a missing one does.
TEST(FromClash, Cases) {
  // The message prefix shows who refused: `clash proxy "a":` comes from the reader, `node "a":`
  // from Validate, which runs last. Thus a vmess entry without a uuid but with network quic
  // reports the network, while reserved [1, 2, 300] gets past the reader and fails in validation.
  // Rows that combine keys settle precedence: hysteria with `auth-str: x` ignores an undecodable
  // `auth`, servername a beats sni b, and HTTP upgrade drops max-early-data 2048.
  const std::vector<ReadCase> cases = {
      {"ss obfs plugin",
       "{name: a, type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, plugin: obfs, "
       "plugin-opts: {mode: tls, host: h}}",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"password":"p","method":"aes-128-gcm",
           "plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=h"})"},
      {"ss obfs plugin without mode",
       "{name: a, type: ss, server: s, port: 1, cipher: m, password: p, plugin: obfs}",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"password":"p","method":"m",
           "plugin":"obfs-local","plugin_opts":"obfs=http"})"},
      {"ss v2ray-plugin",
       "{name: a, type: ss, server: s, port: 1, cipher: m, password: p, udp-over-tcp: true, plugin: v2ray-plugin, "
       "plugin-opts: {tls: true, path: /p}}",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"password":"p","method":"m",
           "plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;path=/p","udp_over_tcp":true})"},
      {"ss shadow-tls",
       "{name: a, type: ss, server: s, port: 1, cipher: m, password: p, plugin: shadow-tls, "
       "client-fingerprint: chrome, plugin-opts: {host: cdn.example, password: stp}}",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"password":"p","method":"m",
           "shadow_tls":{"version":2,"password":"stp","sni":"cdn.example","fingerprint":"chrome"}})"},
      {"port as text and as float",
       "{name: a, type: trojan, server: s, port: '443', password: p}",
       R"({"name":"a","type":"trojan","server":"s","port":443,"password":"p","tls":{"enabled":true}})"},
      {"port as float, sni, alpn text",
       "{name: a, type: trojan, server: s, port: 443.0, password: p, sni: b, alpn: 'h2, http/1.1', "
       "skip-cert-verify: true}",
       R"({"name":"a","type":"trojan","server":"s","port":443,"password":"p",
           "tls":{"enabled":true,"sni":"b","insecure":true,"alpn":["h2"," http/1.1"]}})"},
      {"servername wins over sni",
       "{name: a, type: vless, server: s, port: 1, uuid: u, tls: true, servername: a, sni: b}",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u","tls":{"enabled":true,"sni":"a"}})"},
      {"vmess without tls ignores sni",
       "{name: a, type: vmess, server: s, port: 1, uuid: u, alterId: '0', sni: b}",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto"})"},
      {"tls as the text true",
       "{name: a, type: vmess, server: s, port: 1, uuid: u, cipher: aes-128-gcm, alterId: 2, tls: 'true', "
       "global-padding: true, authenticated-length: true}",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"aes-128-gcm","alter_id":2,
           "global_padding":true,"authenticated_length":true,"tls":{"enabled":true}})"},
      {"tls as True and as 1 count as false",
       "{name: a, type: http, server: s, port: 1, tls: 'True', username: u, password: p}",
       R"({"name":"a","type":"http","server":"s","port":1,"username":"u","password":"p"})"},
      {"tls as 1", "{name: a, type: socks5, server: s, port: 1, tls: 1}",
       R"({"name":"a","type":"socks","server":"s","port":1})"},
      {"reality without fingerprint",
       "{name: a, type: vless, server: s, port: 1, uuid: u, flow: xtls-rprx-vision, tls: true, "
       "reality-opts: {public-key: K}}",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"fingerprint":"chrome","reality":{"public_key":"K"}}})"},
      {"empty reality-opts",
       "{name: a, type: vless, server: s, port: 1, uuid: u, tls: true, reality-opts: {}}",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u","tls":{"enabled":true}})"},
      {"ech",
       "{name: a, type: trojan, server: s, port: 1, password: p, client-fingerprint: firefox, "
       "ech-opts: {enable: true, config: C, query-server-name: q}}",
       R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p",
           "tls":{"enabled":true,"fingerprint":"firefox","ech":{"enabled":true,"config":"C","query_server_name":"q"}}})"},
      {"ws headers",
       "{name: a, type: vmess, server: s, port: 1, uuid: u, network: ws, "
       "ws-opts: {path: /w, max-early-data: 2048, early-data-header-name: Sec, headers: {HOST: h.example, X-A: '1'}}}",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"ws","path":"/w","host":"h.example","headers":{"X-A":"1"},
                        "max_early_data":2048,"early_data_header":"Sec"}})"},
      {"ws http upgrade",
       "{name: a, type: vless, server: s, port: 1, uuid: u, network: ws, "
       "ws-opts: {path: /u, max-early-data: 2048, early-data-header-name: Sec, v2ray-http-upgrade: true}}",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u",
           "transport":{"type":"httpupgrade","path":"/u"}})"},
      {"h2",
       "{name: a, type: vless, server: s, port: 1, uuid: u, network: h2, h2-opts: {host: [x.example, y], path: /h}}",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u",
           "transport":{"type":"http","path":"/h","host":"x.example"}})"},
      {"http network",
       "{name: a, type: vmess, server: s, port: 1, uuid: u, network: http, "
       "http-opts: {path: [/p1, /p2], headers: {Host: [h]}}}",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"http","path":"/p1"}})"},
      {"grpc and tcp",
       "{name: a, type: trojan, server: s, port: 1, password: p, network: grpc, grpc-opts: {grpc-service-name: g}}",
       R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p",
           "transport":{"type":"grpc","service_name":"g"},"tls":{"enabled":true}})"},
      {"tcp network", "{name: a, type: trojan, server: s, port: 1, password: p, network: tcp}",
       R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p","tls":{"enabled":true}})"},
      {"tuic",
       "{name: a, type: tuic, server: s, port: 1, uuid: u, password: p, congestion-controller: bbr, "
       "udp-relay-mode: native, reduce-rtt: true, heartbeat-interval: 10000, alpn: [h3]}",
       R"({"name":"a","type":"tuic","server":"s","port":1,"uuid":"u","password":"p","congestion":"bbr",
           "udp_relay_mode":"native","zero_rtt":true,"heartbeat":"10000ms","tls":{"enabled":true,"alpn":["h3"]}})"},
      {"anytls",
       "{name: a, type: anytls, server: s, port: 1, password: p, idle-session-check-interval: 30, "
       "idle-session-timeout: 1m, min-idle-session: 2}",
       R"({"name":"a","type":"anytls","server":"s","port":1,"password":"p","idle_session_check_interval":"30s",
           "idle_session_timeout":"1m","min_idle_session":2,"tls":{"enabled":true}})"},
      {"hysteria with auth-str and auth",
       "{name: a, type: hysteria, server: s, port: 1, auth-str: x, auth: '!!notbase64', obfs: o, "
       "up: 100 Mbps, down: 1 Gbps, ports: '1000-2000, 3000', hop-interval: 30}",
       R"({"name":"a","type":"hysteria","server":"s","port":1,"password":"x","obfs_password":"o","up_mbps":100,
           "down_mbps":1000,"ports":["1000-2000","3000"],"hop_interval":"30s","tls":{"enabled":true}})"},
      {"hysteria auth in base64",
       "{name: a, type: hysteria, server: s, port: 1, protocol: udp, auth: c2VjcmV0, up: 10, down: 20}",
       R"({"name":"a","type":"hysteria","server":"s","port":1,"password":"secret","up_mbps":10,"down_mbps":20,
           "tls":{"enabled":true}})"},
      {"hy2 alias",
       "{name: a, type: hy2, server: s, port: 1, password: p, obfs: salamander, obfs-password: op, "
       "hop-interval: 30s, up: 500kbps}",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","obfs":"salamander",
           "obfs_password":"op","hop_interval":"30s","tls":{"enabled":true}})"},
      {"snell",
       "{name: a, type: snell, server: s, port: 1, psk: k, version: 4, obfs-opts: {mode: http, host: o.example}}",
       R"({"name":"a","type":"snell","server":"s","port":1,"password":"k","obfs":"http","obfs_host":"o.example",
           "version":4})"},
      {"ssh",
       "{name: a, type: ssh, server: s, port: 22, username: u, private-key: K, private-key-passphrase: pp, "
       "host-key: [k1, k2], host-key-algorithms: 'rsa,ed25519'}",
       R"({"name":"a","type":"ssh","server":"s","port":22,"username":"u","private_key":"K",
           "private_key_passphrase":"pp","host_key":["k1","k2"],"host_key_algorithms":["rsa","ed25519"]})"},
      {"flat wireguard",
       "{name: a, type: wireguard, server: s, port: 51820, private-key: PK, ip: 10.0.0.2, ipv6: 'fd00::2', "
       "public-key: PUB, pre-shared-key: PSK, allowed-ips: ['0.0.0.0/0'], reserved: [1, 2, 3], mtu: 1280}",
       R"({"name":"a","type":"wireguard","server":"s","port":51820,
           "wireguard":{"private_key":"PK","local_address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,
             "peers":[{"public_key":"PUB","pre_shared_key":"PSK","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]}})"},
      {"wireguard takes its server from the first peer",
       "{name: a, type: wireguard, private-key: PK, ip: 10.0.0.2/24, tls: true, network: ws, "
       "peers: [{server: p1, port: 1, public-key: K1, reserved: AQID}, {server: p2, port: 2, public-key: K2}]}",
       R"({"name":"a","type":"wireguard","server":"p1","port":1,
           "wireguard":{"private_key":"PK","local_address":["10.0.0.2/24"],
             "peers":[{"server":"p1","port":1,"public_key":"K1","reserved":[1,2,3]},
                      {"server":"p2","port":2,"public_key":"K2"}]}})"},
      {"reserved byte out of range is left to validation",
       "{name: a, type: wireguard, server: s, port: 1, private-key: PK, ip: 10.0.0.2, public-key: P, "
       "reserved: [1, 2, 300]}",
       "", R"(node "a": wireguard peer 1: reserved byte 300 out of range)"},

      // Refusals, in the order the reader meets them.
      {"type compared exactly", "{name: a, type: SS, server: s, port: 1}", "",
       R"(clash proxy "a": unsupported type "SS")"},
      {"missing type", "{name: a, server: s, port: 1}", "", R"(clash proxy "a": unsupported type "")"},
      {"naive", "{name: a, type: naive, server: s, port: 1}", "", R"(clash proxy "a": naive is not supported yet)"},
      {"unknown ss plugin", "{name: a, type: ss, server: s, port: 1, cipher: m, password: p, plugin: kcptun}", "",
       R"(clash proxy "a": unsupported ss plugin "kcptun")"},
      {"tuic v4", "{name: a, type: tuic, server: s, port: 1, token: t}", "",
       R"(clash proxy "a": TUIC v4 (token) is not supported; use TUIC v5)"},
      {"hysteria over tcp", "{name: a, type: hysteria, server: s, port: 1, protocol: faketcp, up: 1, down: 1}", "",
       R"(clash proxy "a": hysteria protocol "faketcp" is not supported (only udp))"},
      {"hysteria auth not base64", "{name: a, type: hysteria, server: s, port: 1, auth: '!!', up: 1, down: 1}", "",
       R"(clash proxy "a": hysteria auth is not base64)"},
      {"xhttp", "{name: a, type: vless, server: s, port: 1, uuid: u, network: xhttp}", "",
       R"(clash proxy "a": the xhttp transport is not supported by the proxy core)"},
      {"splithttp", "{name: a, type: vless, server: s, port: 1, uuid: u, network: splithttp}", "",
       R"(clash proxy "a": the xhttp transport is not supported by the proxy core)"},
      {"quic network", "{name: a, type: vmess, server: s, port: 1, uuid: u, network: quic}", "",
       R"(clash proxy "a": unsupported network "quic")"},
      {"type refusal before network refusal", "{name: a, type: ss, server: s, port: 1, plugin: x, network: quic}",
       "", R"(clash proxy "a": unsupported ss plugin "x")"},
      {"network refusal before validation", "{name: a, type: vmess, server: s, port: 1, network: quic}", "",
       R"(clash proxy "a": unsupported network "quic")"},
      {"snell without version", "{name: a, type: snell, server: s, port: 1, psk: k}", "",
       R"(node "a": snell version 1 is not supported (4, 5 and 6 are))"},
      {"validation", "{name: a, type: trojan, server: s, port: 1}", "", R"(node "a": trojan needs a password)"},
      {"amnezia", "{name: a, type: wireguard, server: s, port: 1, amnezia-wg-option: {jc: 4}}", "",
       R"(clash proxy "a": AmneziaWG is not supported)"},
      {"reserved text of two numbers",
       "{name: a, type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.1, public-key: p, reserved: '1,2'}",
       "", R"(clash proxy "a": reserved "1,2": want three bytes)"},
      {"reserved text with a bad number",
       "{name: a, type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.1, public-key: p, "
       "reserved: '1,2,300'}",
       "", R"(clash proxy "a": reserved "1,2,300": want three bytes such as 1,2,3)"},
      {"reserved list of two",
       "{name: a, type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.1, public-key: p, reserved: [1, 2]}",
       "", R"(clash proxy "a": reserved: want three bytes)"},
      {"reserved of another shape",
       "{name: a, type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.1, public-key: p, reserved: 7}",
       "", R"(clash proxy "a": reserved: want three bytes)"},
      {"reserved in a listed peer",
       "{name: a, type: wireguard, private-key: k, ip: 10.0.0.1, peers: [{server: p, port: 1, public-key: P, "
       "reserved: 'AQ'}]}",
       "", R"(clash proxy "a": reserved "AQ": want three bytes such as 1,2,3)"},
      {"peers holding a text",
       "{name: a, type: wireguard, server: s, port: 1, private-key: k, ip: 10.0.0.1, peers: [{public-key: P}, x]}", "",
       R"(clash proxy "a": peers: want a list of maps)"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Tree entry = Yaml(c.entry);
    // FromClash promises not to change its argument. The copy is taken before the call to hold it
    // to that, and the check below covers refused entries too.
    const Tree before = entry;
    auto n = FromClash(entry);
    EXPECT_EQ(entry, before) << "the entry was changed";
    if (!c.error.empty()) {
      // `n->name` is evaluated only if the assertion fails, and then `n` does hold a node. ASSERT
      // leaves the whole test, so the rows after such a failure are not run.
      ASSERT_FALSE(n.has_value()) << n->name;
      // The full text is compared, quotes included, so rewording a message means changing the
      // table as well.
      EXPECT_EQ(n.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().message;
    // The expected JSON is compared as written, without passing through Node, so it must leave out
    // what the encoder omits: the vmess row with alterId '0' has no "alter_id". The literal must
    // also be valid JSON, since the parse result is dereferenced directly.
    EXPECT_EQ(NodeJSON(*n), Unordered(*tree::ReadJSON(c.node)));
  }
}

struct WriteCase {
  std::string name;
  std::string node;   // JSON
  std::string entry;  // expected entry, exact key order, as one-line JSON
};

// Key order does not matter to FromClash, but ToClash promises one, so the rows pin it. They also
// pin the empty or default values that are written all the same: alterId 0, cipher "auto" for an
// empty security, snell version 4, an empty `auth-str` for hysteria, an empty `private-key` and an
// empty `grpc-service-name`.
TEST(ToClash, KeysAndOrder) {
  const std::vector<WriteCase> cases = {
      {"ss with obfs, options in another order",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"obfs-local","plugin_opts":"obfs-host=h;x=1;obfs=tls","udp_over_tcp":true})",
       R"({"name":"a","server":"s","port":1,"type":"ss","cipher":"m","password":"p","udp-over-tcp":true,)"
       R"("plugin":"obfs","plugin-opts":{"host":"h","mode":"tls"}})"},
      {"ss with obfs-local and no options",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p","plugin":"obfs-local"})",
       R"({"name":"a","server":"s","port":1,"type":"ss","cipher":"m","password":"p","plugin":"obfs","plugin-opts":{}})"},
      {"ss with v2ray-plugin",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"v2ray-plugin","plugin_opts":"tls;path=/p=q;mode=websocket;mux=4"})",
       R"({"name":"a","server":"s","port":1,"type":"ss","cipher":"m","password":"p","plugin":"v2ray-plugin",)"
       R"("plugin-opts":{"tls":true,"path":"/p=q","mode":"websocket"}})"},
      {"shadow-tls wins over the plugin field",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p","plugin":"obfs-local",
           "shadow_tls":{"version":3,"password":"sp","sni":"c","fingerprint":"safari"}})",
       R"({"name":"a","server":"s","port":1,"type":"ss","cipher":"m","password":"p","plugin":"shadow-tls",)"
       R"("plugin-opts":{"host":"c","password":"sp","version":3},"client-fingerprint":"safari"})"},
      {"vmess with defaults, ws, tls",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u",
           "transport":{"type":"ws","path":"/w","host":"h","headers":{"Host":"old","X-A":"1"},
                        "max_early_data":2048,"early_data_header":"Sec"},
           "tls":{"enabled":true,"sni":"n","insecure":true,"alpn":["h2"],"fingerprint":"chrome"}})",
       R"({"name":"a","server":"s","port":1,"type":"vmess","uuid":"u","alterId":0,"cipher":"auto","network":"ws",)"
       R"("ws-opts":{"path":"/w","headers":{"Host":"h","X-A":"1"},"max-early-data":2048,)"
       R"("early-data-header-name":"Sec"},"tls":true,"servername":"n","skip-cert-verify":true,"alpn":["h2"],)"
       R"("client-fingerprint":"chrome"})"},
      {"vless reality and httpupgrade",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u","flow":"xtls-rprx-vision",
           "transport":{"type":"httpupgrade","path":"/u","max_early_data":9},
           "tls":{"enabled":true,"reality":{"public_key":"K","short_id":"ab"}}})",
       R"({"name":"a","server":"s","port":1,"type":"vless","uuid":"u","flow":"xtls-rprx-vision","network":"ws",)"
       R"("ws-opts":{"path":"/u","v2ray-http-upgrade":true},"tls":true,"reality-opts":{"public-key":"K",)"
       R"("short-id":"ab"}})"},
      {"trojan sni, grpc, ech",
       R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p","transport":{"type":"grpc"},
           "tls":{"enabled":true,"sni":"n","ech":{"enabled":true,"config":"C"}}})",
       R"({"name":"a","server":"s","port":1,"type":"trojan","password":"p","network":"grpc",)"
       R"("grpc-opts":{"grpc-service-name":""},"sni":"n","ech-opts":{"enable":true,"config":"C"}})"},
      {"http node with tls and h2",
       R"({"name":"a","type":"http","server":"s","port":1,"username":"u","transport":{"type":"http"},
           "tls":{"enabled":true,"sni":"n"}})",
       R"({"name":"a","server":"s","port":1,"type":"http","username":"u","network":"h2","h2-opts":{},)"
       R"("tls":true,"sni":"n"})"},
      {"disabled tls writes nothing",
       R"({"name":"a","type":"socks","server":"s","port":1,"tls":{"enabled":false,"sni":"n"}})",
       R"({"name":"a","server":"s","port":1,"type":"socks5"})"},
      {"snell defaults to version 4",
       R"({"name":"a","type":"snell","server":"s","port":1,"password":"k","obfs":"tls","obfs_host":"o"})",
       R"({"name":"a","server":"s","port":1,"type":"snell","psk":"k","version":4,)"
       R"("obfs-opts":{"mode":"tls","host":"o"}})"},
      {"ssh",
       R"({"name":"a","type":"ssh","server":"s","port":22,"username":"u","private_key":"K","host_key":["k1"]})",
       R"({"name":"a","server":"s","port":22,"type":"ssh","username":"u","private-key":"K","host-key":["k1"]})"},
      {"tuic",
       R"({"name":"a","type":"tuic","server":"s","port":1,"uuid":"u","congestion":"bbr","zero_rtt":true,
           "heartbeat":"500ms","tls":{"enabled":true,"alpn":["h3"]}})",
       R"({"name":"a","server":"s","port":1,"type":"tuic","uuid":"u","congestion-controller":"bbr",)"
       R"("reduce-rtt":true,"heartbeat-interval":500,"alpn":["h3"]})"},
      {"anytls",
       R"({"name":"a","type":"anytls","server":"s","port":1,"password":"p","idle_session_check_interval":"30s",
           "idle_session_timeout":"1m","min_idle_session":1,"tls":{"enabled":true}})",
       R"({"name":"a","server":"s","port":1,"type":"anytls","password":"p","idle-session-check-interval":30,)"
       R"("idle-session-timeout":"1m","min-idle-session":1})"},
      {"hysteria",
       R"({"name":"a","type":"hysteria","server":"s","port":1,"obfs":"x","obfs_password":"op","up_mbps":100,
           "ports":["1000-2000","3000"],"hop_interval":"30s","tls":{"enabled":true,"sni":"n"}})",
       R"({"name":"a","server":"s","port":1,"type":"hysteria","protocol":"udp","auth-str":"","obfs":"op",)"
       R"("up":"100 Mbps","ports":"1000-2000,3000","hop-interval":30,"sni":"n"})"},
      {"hysteria2",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","obfs":"salamander",
           "obfs_password":"op","up_mbps":100,"down_mbps":200})",
       R"({"name":"a","server":"s","port":1,"type":"hysteria2","password":"p","obfs":"salamander",)"
       R"("obfs-password":"op","up":"100 Mbps","down":"200 Mbps"})"},
      {"flat wireguard",
       R"({"name":"a","type":"wireguard","server":"s","port":51820,"tls":{"enabled":true},
           "wireguard":{"private_key":"PK","local_address":["fd00::1/128","10.0.0.1/32","10.0.0.9/32"],"mtu":1280,
             "peers":[{"public_key":"P","pre_shared_key":"S","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]}]}})",
       R"({"name":"a","server":"s","port":51820,"type":"wireguard","private-key":"PK","ipv6":"fd00::1/128",)"
       R"("ip":"10.0.0.9/32","mtu":1280,"public-key":"P","pre-shared-key":"S","allowed-ips":["0.0.0.0/0"],)"
       R"("reserved":[1,2,3]})"},
      {"wireguard with one peer that has a server",
       R"({"name":"a","type":"wireguard","server":"s","port":1,
           "wireguard":{"private_key":"PK","local_address":["10.0.0.1/32"],
             "peers":[{"server":"p","port":2,"public_key":"P","reserved":[1,2]}]}})",
       R"({"name":"a","server":"s","port":1,"type":"wireguard","private-key":"PK","ip":"10.0.0.1/32",)"
       R"("peers":[{"public-key":"P","server":"p","port":2}]})"},
      {"wireguard with two peers",
       R"({"name":"a","type":"wireguard","server":"s","port":1,
           "wireguard":{"private_key":"PK","local_address":[],
             "peers":[{"public_key":"P1"},{"server":"p","port":2,"public_key":"P2","pre_shared_key":"S"}]}})",
       R"({"name":"a","server":"s","port":1,"type":"wireguard","private-key":"PK",)"
       R"("peers":[{"public-key":"P1","server":"s","port":1},)"
       R"({"public-key":"P2","server":"p","port":2,"pre-shared-key":"S"}]})"},
      {"wireguard without peers",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"","local_address":[],
           "peers":[]}})",
       R"({"name":"a","server":"s","port":1,"type":"wireguard","private-key":"","peers":[]})"},
  };
  // The TLS keys differ by protocol: vmess writes `tls: true` with `servername`, trojan writes
  // `sni` without the flag, and an http node writes the flag with `sni`. WireGuard writes none of
  // them, even for a node with TLS enabled. Its peer is written flat only when it is the single
  // one and has no server; in a list, a peer without a server gets the node's, here s and port 1.
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // ToClash does not validate, so a row needs only the fields its case is about, as in the tuic
    // row without a password.
    const Node n = NodeFrom(c.node);
    auto entry = ToClash(n);
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    // Comparing dumped text makes a key in the wrong place fail the row, where comparing through
    // Unordered would let it pass. The expected text is parsed and dumped as well, so its own
    // spacing does not count.
    EXPECT_EQ(entry->dump(), tree::ReadJSON(c.entry)->dump());
  }
}

TEST(ToClash, Refusals) {
  // Trojan appears twice because a missing `tls` and one with enabled false must both be refused:
  // written out and read back, either would turn into a node with TLS, since FromClash switches it
  // on for trojan. Naive is refused in both directions. The wireguard row lacks its settings block
  // altogether, unlike the writing case whose block is merely empty and which does give an entry.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":"a","type":"naive","server":"s","port":1})", "naive nodes have no Clash form"},
      {R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p"})",
       "trojan without TLS has no Clash form (Clash always uses TLS for trojan)"},
      {R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p","tls":{"enabled":false}})",
       "trojan without TLS has no Clash form (Clash always uses TLS for trojan)"},
      {R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","plugin":"kcptun"})",
       R"(shadowsocks plugin "kcptun" has no Clash form)"},
      {R"({"name":"a","type":"wireguard","server":"s","port":1})", "wireguard node has no settings"},
  };
  for (const auto& [node, message] : cases) {
    auto entry = ToClash(NodeFrom(node));
    // There is no error text to show when this fails, so the node's JSON is printed instead.
    ASSERT_FALSE(entry.has_value()) << node;
    EXPECT_EQ(entry.error().message, message);
  }
}

// A node written as a Clash entry and read back: what the Clash form cannot
// carry changes, everything else survives.
struct RoundTrip {
  std::string name;
  std::string before;  // node JSON
  std::string after;   // node JSON; empty: same as before; "!" + message: reading back fails
};

// FromClash validates before it returns, so a row that passes also shows that the written entry
// leads to a valid node, not just to one with the expected fields.
TEST(ClashRoundTrip, ReadBackTable) {
  // Many of the changes come from defaults. An empty vmess security returns as "auto" and snell
  // version 0 as 4. TLS with enabled false writes no keys, so vless comes back without TLS, but
  // hysteria2 comes back with it enabled and without its sni, because the reader turns TLS on for
  // that type. REALITY without a fingerprint gains "chrome". Obfs options return in the reader's
  // order, mode before host, and x=1 is gone.
  const std::vector<RoundTrip> cases = {
      {"vmess with empty security",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u"})",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto"})"},
      {"snell version 0",
       R"({"name":"a","type":"snell","server":"s","port":1,"password":"k"})",
       R"({"name":"a","type":"snell","server":"s","port":1,"password":"k","version":4})"},
      {"http transport", R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u",
           "transport":{"type":"http","host":"h","path":"/p"}})", ""},
      {"ws early data header without size",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"ws","path":"/w","early_data_header":"Sec"}})",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"ws","path":"/w"}})"},
      {"Host among the ws headers",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"ws","headers":{"Host":"h","X-A":"1"}}})",
       R"({"name":"a","type":"vmess","server":"s","port":1,"uuid":"u","security":"auto",
           "transport":{"type":"ws","host":"h","headers":{"X-A":"1"}}})"},
      {"disabled tls on vless",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u","tls":{"enabled":false,"sni":"n"}})",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u"})"},
      {"disabled tls on hysteria2",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","tls":{"enabled":false,"sni":"n"}})",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","tls":{"enabled":true}})"},
      {"reality without fingerprint",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u",
           "tls":{"enabled":true,"sni":"n","reality":{"public_key":"K","short_id":"01"}}})",
       R"({"name":"a","type":"vless","server":"s","port":1,"uuid":"u",
           "tls":{"enabled":true,"sni":"n","fingerprint":"chrome","reality":{"public_key":"K","short_id":"01"}}})"},
      {"obfs options in another order",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"obfs-local","plugin_opts":"obfs-host=h; x=1;obfs=tls"})",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"obfs-local","plugin_opts":"obfs=tls;obfs-host=h"})"},
      {"v2ray-plugin without mode",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"v2ray-plugin","plugin_opts":"path=/p;tls;host=h"})",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p",
           "plugin":"v2ray-plugin","plugin_opts":"mode=websocket;tls;host=h;path=/p"})"},
      {"hysteria obfs field",
       R"({"name":"a","type":"hysteria","server":"s","port":1,"password":"p","obfs":"xplus","obfs_password":"o",
           "up_mbps":10,"down_mbps":20,"tls":{"enabled":true}})",
       R"({"name":"a","type":"hysteria","server":"s","port":1,"password":"p","obfs_password":"o",
           "up_mbps":10,"down_mbps":20,"tls":{"enabled":true}})"},
      {"peer without server among several",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["10.0.0.1/32"],"peers":[{"public_key":"P1"},{"server":"p","port":2,"public_key":"P2"}]}})",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["10.0.0.1/32"],"peers":[{"server":"s","port":1,"public_key":"P1"},
           {"server":"p","port":2,"public_key":"P2"}]}})"},
      {"local addresses of one family, IPv6 first",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["fd00::1/128","10.0.0.1/32","10.0.0.2/32"],"peers":[{"public_key":"P"}]}})",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["10.0.0.2/32","fd00::1/128"],"peers":[{"public_key":"P"}]}})"},
      {"reserved bytes not three (refused as written)",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["10.0.0.1/32"],"peers":[{"public_key":"P","reserved":[1,2]}]}})",
       R"({"name":"a","type":"wireguard","server":"s","port":1,"wireguard":{"private_key":"PK",
           "local_address":["10.0.0.1/32"],"peers":[{"public_key":"P"}]}})"},
      {"no up bandwidth",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","down_mbps":5,"tls":{"enabled":true}})",
       ""},
      {"hop interval and heartbeat",
       R"({"name":"a","type":"tuic","server":"s","port":1,"uuid":"u","heartbeat":"500ms","tls":{"enabled":true}})",
       ""},
      {"hop interval 30s and 1m",
       R"({"name":"a","type":"hysteria2","server":"s","port":1,"password":"p","hop_interval":"30s",
           "ports":["1000-2000"],"tls":{"enabled":true}})",
       ""},
      {"duration of a minute",
       R"({"name":"a","type":"anytls","server":"s","port":1,"password":"p","idle_session_timeout":"1m",
           "tls":{"enabled":true}})",
       ""},
      {"everything that survives",
       R"({"name":"a","type":"trojan","server":"s","port":443,"password":"p",
           "transport":{"type":"grpc","service_name":"g"},
           "tls":{"enabled":true,"sni":"n","insecure":true,"alpn":["h2","http/1.1"],"fingerprint":"ios",
                  "ech":{"enabled":true,"config":"C","query_server_name":"q"}}})",
       ""},
      {"ssh", R"({"name":"a","type":"ssh","server":"s","port":22,"username":"u","password":"p","private_key":"K",
           "private_key_passphrase":"x","host_key":["h1","h2"],"host_key_algorithms":["rsa"]})", ""},
      {"shadow-tls",
       R"({"name":"a","type":"shadowsocks","server":"s","port":1,"method":"m","password":"p","udp_over_tcp":true,
           "shadow_tls":{"version":3,"password":"sp","sni":"c","fingerprint":"edge"}})",
       ""},
      {"snell with obfs", R"({"name":"a","type":"snell","server":"s","port":1,"password":"k","version":5,
           "obfs":"http","obfs_host":"o"})", ""},
      {"trojan with disabled tls",
       R"({"name":"a","type":"trojan","server":"s","port":1,"password":"p","tls":{"enabled":false}})",
       "!trojan without TLS has no Clash form (Clash always uses TLS for trojan)"},
  };
  for (const RoundTrip& c : cases) {
    SCOPED_TRACE(c.name);
    const Node before = NodeFrom(c.before);
    auto entry = ToClash(before);
    // A row starting with "!" expects ToClash itself to refuse the node, with the rest of the text
    // as its message, so there is no entry to read back.
    if (c.after.starts_with("!")) {
      ASSERT_FALSE(entry.has_value());
      EXPECT_EQ(entry.error().message, c.after.substr(1));
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << entry.error().message;
    // Through YAML text, as an export is read back by another program.
    auto reread = tree::ReadYAML(tree::WriteYAML(*entry));
    // Catches an entry whose YAML text does not parse, which handing the tree over directly would
    // hide.
    ASSERT_TRUE(reread.has_value()) << reread.error().message;
    auto after = FromClash(*reread);
    // A failure here means that ToClash wrote something FromClash refuses. The YAML is printed
    // with the message to show the entry that caused it.
    ASSERT_TRUE(after.has_value()) << after.error().message << "\n" << tree::WriteYAML(*entry);
    // An empty `after` stands for a trip without loss. Otherwise the expected JSON is decoded into
    // a Node and encoded again below, so a default value spelled out in a row makes no difference
    // here, unlike in the reading table.
    const Node want = c.after.empty() ? before : NodeFrom(c.after);
    EXPECT_EQ(NodeJSON(*after), NodeJSON(want)) << tree::WriteYAML(*entry);
  }
}

// Clash tells `http` from `h2`, but the node has a single "http" transport for both, and ToClash
// writes that one as h2. The case starts from an entry and not from a node, since the node no
// longer shows which network it came from.
TEST(ClashRoundTrip, HttpNetworkComesBackAsH2) {
  // `path` is a list here, of which the reader keeps the first element.
  auto n = FromClash(Yaml("{name: a, type: vless, server: s, port: 1, uuid: u, network: http, "
                          "http-opts: {path: [/p]}}"));
  ASSERT_TRUE(n.has_value()) << n.error().message;
  auto entry = ToClash(*n);
  ASSERT_TRUE(entry.has_value());
  // On a missing key operator[] adds a null, so an absent `network` would fail this comparison
  // instead of throwing.
  EXPECT_EQ((*entry)["network"], "h2");
  // The path is now a single text, and no `host` key appears because the entry named none.
  EXPECT_EQ((*entry)["h2-opts"].dump(), R"({"path":"/p"})");
}

}  // namespace
}  // namespace ostrel::node
