/*
 * Checks the node compiler by comparing whole objects. Most tests are tables: a node or transport
 * is written as JSON, decoded into its record, compiled, and compared with the expected JSON, so
 * an extra key fails a case just as a missing one does. The outbound table goes through NodeConfig
 * and also compares warnings, while the transport table calls TransportOptions directly. The tests
 * at the end cover failure messages and the lines and switches of ECH.
 */
#include "internal/compile/nodes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {
namespace {

using tree::Tree;

// Key order carries no meaning in the core's document.
nlohmann::json Plain(const Tree& t) { return nlohmann::json::parse(t.dump()); }

// Uses EXPECT and not ASSERT because GoogleTest's fatal checks return from the function and so
// need one that returns void. After a failed decode the caller gets a default node, and the test
// is already marked as failed.
node::Node NodeFromJSON(std::string_view json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  auto n = tree::Decode<node::Node>(*t);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n ? *n : node::Node{};
}

// One row of the table. The name becomes part of the test's name, so it must be unique and made of
// letters, digits and underscores.
struct OutboundCase {
  std::string name;
  std::string node;      // node JSON
  std::string expected;  // the outbounds list, or the endpoint object
  // A row that leaves this out expects no warnings at all, since the list is compared even when
  // empty.
  std::vector<std::string> warnings;
};

class OutboundTest : public testing::TestWithParam<OutboundCase> {};

// Runs the full path from node JSON to objects. The expected text is a list for outbounds but a
// single object for an endpoint, so the actual value is built in the matching shape first.
TEST_P(OutboundTest, Objects) {
  const auto& c = GetParam();
  auto got = NodeConfig(NodeFromJSON(c.node));
  // Must be fatal, as the lines below read the value of the result.
  ASSERT_TRUE(got.has_value()) << got.error().message;
  Tree actual;
  if (got->endpoint) {
    // An endpoint and outbounds exclude each other; without this check a stray outbound beside an
    // endpoint would go unseen, because only the endpoint is compared.
    EXPECT_TRUE(got->outbounds.empty());
    actual = *got->endpoint;
  } else {
    actual = Tree::array();
    // Order is kept and matters: JSON arrays compare element by element, so the main outbound has
    // to come before its ShadowTLS wrapper.
    for (const auto& o : got->outbounds) actual.push_back(o);
  }
  // Both sides are plain nlohmann::json here, which makes key order irrelevant. The indented dump
  // shows the real object when a case fails.
  EXPECT_EQ(Plain(actual), nlohmann::json::parse(c.expected)) << actual.dump(2);
  // Compares the exact wording and order, so a change to a warning text in NodeConfig needs the
  // same change in the table.
  EXPECT_EQ(got->warnings, c.warnings);
}

// Several rows pin what is left out or filled in. HTTPWithoutUser loses its password because it
// has no user name, and SSHPassphraseNeedsKey loses a passphrase that has no key. Hysteria2 drops
// its hop interval because it has no ports. ShadowTLSWrapper turns "chrome120" into "chrome" and
// expects no warning, unlike the rows with an unknown fingerprint in the node's own TLS record. In
// WireGuardEndpoint the first peer takes the node's address and port, while the second names its
// own server and so has port 0.
INSTANTIATE_TEST_SUITE_P(
    Protocols, OutboundTest,
    testing::Values(
        OutboundCase{"TrojanSNIFromHostName",
                     R"({"name":"t","type":"trojan","server":"proxy.example.test","port":443,
                         "password":"pw","tls":{"enabled":true}})",
                     R"([{"type":"trojan","tag":"t","server":"proxy.example.test","server_port":443,
                          "password":"pw","tls":{"enabled":true,"server_name":"proxy.example.test"}}])"},
        OutboundCase{"TrojanNoSNIForAddress",
                     R"({"name":"t","type":"trojan","server":"203.0.113.7","port":443,
                         "password":"pw","tls":{"enabled":true}})",
                     R"([{"type":"trojan","tag":"t","server":"203.0.113.7","server_port":443,
                          "password":"pw","tls":{"enabled":true}}])"},
        OutboundCase{"DisabledTLSStillWarnsAboutFingerprint",
                     R"({"name":"t","type":"trojan","server":"a.test","port":443,"password":"pw",
                         "tls":{"enabled":false,"fingerprint":"netscape"}})",
                     R"([{"type":"trojan","tag":"t","server":"a.test","server_port":443,"password":"pw"}])",
                     {"uTLS fingerprint \"netscape\" is unknown; using chrome"}},
        OutboundCase{"UnknownFingerprintBecomesChrome",
                     R"({"name":"v","type":"vless","server":"a.test","port":443,"uuid":"u","flow":"xtls-rprx-vision",
                         "tls":{"enabled":true,"sni":"s.test","fingerprint":"netscape","alpn":["h2"],
                                "reality":{"public_key":"pk"}}})",
                     R"([{"type":"vless","tag":"v","server":"a.test","server_port":443,"uuid":"u",
                          "flow":"xtls-rprx-vision","packet_encoding":"xudp",
                          "tls":{"enabled":true,"server_name":"s.test","alpn":["h2"],
                                 "utls":{"enabled":true,"fingerprint":"chrome"},
                                 "reality":{"enabled":true,"public_key":"pk","short_id":""}}}])",
                     {"uTLS fingerprint \"netscape\" is unknown; using chrome"}},
        OutboundCase{"VmessDefaults", R"({"name":"m","type":"vmess","server":"a.test","port":1,"uuid":"u"})",
                     R"([{"type":"vmess","tag":"m","server":"a.test","server_port":1,"uuid":"u",
                          "security":"auto","packet_encoding":"xudp"}])"},
        OutboundCase{"VmessAll",
                     R"({"name":"m","type":"vmess","server":"a.test","port":1,"uuid":"u","security":"aes-128-gcm",
                         "alter_id":2,"global_padding":true,"authenticated_length":true})",
                     R"([{"type":"vmess","tag":"m","server":"a.test","server_port":1,"uuid":"u",
                          "security":"aes-128-gcm","alter_id":2,"packet_encoding":"xudp",
                          "global_padding":true,"authenticated_length":true}])"},
        OutboundCase{"ShadowsocksPluginWithEmptyOptions",
                     R"({"name":"s","type":"shadowsocks","server":"a.test","port":8388,"method":"aes-256-gcm",
                         "password":"p","plugin":"obfs-local","udp_over_tcp":true})",
                     R"([{"type":"shadowsocks","tag":"s","server":"a.test","server_port":8388,
                          "method":"aes-256-gcm","password":"p","plugin":"obfs-local","plugin_opts":"",
                          "udp_over_tcp":true}])"},
        OutboundCase{"SnellVersionZeroIsFour",
                     R"({"name":"n","type":"snell","server":"a.test","port":1,"password":"k","obfs":"http",
                         "obfs_host":"h.test"})",
                     R"([{"type":"snell","tag":"n","server":"a.test","server_port":1,"psk":"k","version":4,
                          "obfs_mode":"http","obfs_host":"h.test"}])"},
        OutboundCase{
            "SnellFiveWarns",
            R"({"name":"n","type":"snell","server":"a.test","port":1,"password":"k","version":5,"obfs":"none"})",
            R"([{"type":"snell","tag":"n","server":"a.test","server_port":1,"psk":"k","version":4}])",
            {"snell v5 connects with the v4 protocol, which v5 servers accept"}},
        OutboundCase{
            "SnellSixHasNoObfs",
            R"({"name":"n","type":"snell","server":"a.test","port":1,"password":"k","version":6,"obfs":"tls"})",
            R"([{"type":"snell","tag":"n","server":"a.test","server_port":1,"psk":"k","version":6}])"},
        OutboundCase{"HysteriaZeroRatesAndDefaultALPN",
                     R"({"name":"h","type":"hysteria","server":"a.test","port":1,"password":"x",
                         "ports":["443","20000-20100","x"],"hop_interval":"30s","tls":{"enabled":true}})",
                     R"([{"type":"hysteria","tag":"h","server":"a.test","server_port":1,"auth_str":"x",
                          "up_mbps":0,"down_mbps":0,"server_ports":["443:443","20000:20100"],"hop_interval":"30s",
                          "tls":{"enabled":true,"server_name":"a.test","alpn":["hysteria"]}}])"},
        OutboundCase{"Hysteria2",
                     R"({"name":"h","type":"hysteria2","server":"a.test","port":1,"password":"x","up_mbps":10,
                         "obfs":"salamander","obfs_password":"o","hop_interval":"30s","tls":{"enabled":true}})",
                     R"([{"type":"hysteria2","tag":"h","server":"a.test","server_port":1,"password":"x",
                          "up_mbps":10,"obfs":{"type":"salamander","password":"o"},
                          "tls":{"enabled":true,"server_name":"a.test"}}])"},
        OutboundCase{"TUIC",
                     R"({"name":"q","type":"tuic","server":"a.test","port":1,"uuid":"u","password":"p",
                         "congestion":"bbr","udp_relay_mode":"native","zero_rtt":true,"heartbeat":"10s"})",
                     R"([{"type":"tuic","tag":"q","server":"a.test","server_port":1,"uuid":"u","password":"p",
                          "congestion_control":"bbr","udp_relay_mode":"native","zero_rtt_handshake":true,
                          "heartbeat":"10s"}])"},
        OutboundCase{"AnyTLS",
                     R"({"name":"a","type":"anytls","server":"a.test","port":1,"password":"p",
                         "idle_session_check_interval":"30s","idle_session_timeout":"1m","min_idle_session":1})",
                     R"([{"type":"anytls","tag":"a","server":"a.test","server_port":1,"password":"p",
                          "idle_session_check_interval":"30s","idle_session_timeout":"1m","min_idle_session":1}])"},
        OutboundCase{"SocksUserWithEmptyPassword",
                     R"({"name":"k","type":"socks","server":"a.test","port":1080,"username":"u"})",
                     R"([{"type":"socks","tag":"k","server":"a.test","server_port":1080,"version":"5",
                          "username":"u","password":""}])"},
        OutboundCase{"HTTPWithoutUser",
                     R"({"name":"w","type":"http","server":"a.test","port":3128,"password":"ignored"})",
                     R"([{"type":"http","tag":"w","server":"a.test","server_port":3128}])"},
        OutboundCase{"SSHPassphraseNeedsKey",
                     R"({"name":"s","type":"ssh","server":"a.test","port":22,"username":"root",
                         "private_key_passphrase":"pp","host_key":["ssh-ed25519 AAAA"]})",
                     R"([{"type":"ssh","tag":"s","server":"a.test","server_port":22,"user":"root",
                          "host_key":["ssh-ed25519 AAAA"]}])"},
        OutboundCase{"MissingCredentialsBlocks",
                     R"({"name":"w","type":"wireguard","server":"a.test","port":51820,"missing_credentials":true,
                         "wireguard":{"private_key":"","local_address":["10.0.0.2"],"peers":[{"public_key":"p"}]}})",
                     R"([{"type":"block","tag":"w"}])",
                     {"has no password, UUID or key (restored from a backup without them); it refuses "
                      "connections until they are given"}},
        OutboundCase{
            "ShadowTLSWrapper",
            R"({"name":"s","type":"shadowsocks","server":"a.test","port":443,"method":"2022-blake3-aes-128-gcm",
                         "password":"p","shadow_tls":{"version":3,"password":"sp","sni":"cover.test",
                                                      "fingerprint":"chrome120"}})",
            R"([{"type":"shadowsocks","tag":"s","server":"a.test","server_port":443,
                          "method":"2022-blake3-aes-128-gcm","password":"p","detour":"s/shadow-tls"},
                         {"type":"shadowtls","tag":"s/shadow-tls","server":"a.test","server_port":443,"version":3,
                          "password":"sp","tls":{"enabled":true,"server_name":"cover.test",
                                                 "utls":{"enabled":true,"fingerprint":"chrome"}}}])"},
        OutboundCase{"WireGuardEndpoint",
                     R"({"name":"w","type":"wireguard","server":"wg.test","port":51820,
                         "wireguard":{"private_key":"k","local_address":["10.0.0.2","fd00::2","10.0.0.3/24"],"mtu":1400,
                                      "peers":[{"public_key":"p1","reserved":[1,2]},
                                               {"server":"peer.test","public_key":"p2","pre_shared_key":"psk",
                                                "allowed_ips":["10.0.0.0/8"],"reserved":[1,2,3]}]}})",
                     R"({"type":"wireguard","tag":"w","address":["10.0.0.2/32","fd00::2/128","10.0.0.3/24"],
                         "private_key":"k","mtu":1400,
                         "peers":[{"address":"wg.test","port":51820,"public_key":"p1","allowed_ips":["0.0.0.0/0","::/0"]},
                                  {"address":"peer.test","port":0,"public_key":"p2","allowed_ips":["10.0.0.0/8"],
                                   "pre_shared_key":"psk","reserved":[1,2,3]}]})"}),
    [](const auto& info) { return info.param.name; });

// One transport record and the object it should become, both as JSON text. There is no field for
// warnings, because TransportOptions returns only the object or a failure.
struct TransportCase {
  std::string name;
  std::string transport;
  std::string expected;
};

class TransportTest : public testing::TestWithParam<TransportCase> {};

// Tests the transport object alone, so a row need not repeat the outbound around it.
TEST_P(TransportTest, Object) {
  // The node is only a carrier: TransportOptions reads its transport, and its name just for a
  // failure message.
  node::Node n = NodeFromJSON(R"({"name":"t","type":"trojan","server":"a.test","port":443,"password":"p"})");
  auto t = tree::ReadJSON(GetParam().transport);
  ASSERT_TRUE(t.has_value());
  // Decodes the row straight into the transport record and puts it on the node, in place of any
  // the node had.
  n.transport = *tree::Decode<node::Transport>(*t);
  auto got = TransportOptions(n);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(Plain(*got), nlohmann::json::parse(GetParam().expected)) << got->dump();
}

// The first four rows fix the rules for early data. A number in the path is moved into its own key
// together with the default header name, a text that is no number leaves the path whole, and a
// recorded value wins: with "ed=2048" and a recorded 1024 the result is 1024, yet the path is
// still cut to "/ray". In HostBecomesHeader the host replaces "old.test" while X-A is kept. The
// two HTTP rows differ in the shape of "host", a list in one and a text in the other.
INSTANTIATE_TEST_SUITE_P(
    Types, TransportTest,
    testing::Values(
        TransportCase{"EarlyDataInPath", R"({"type":"ws","path":"/ray?ed=2048"})",
                      R"({"type":"ws","path":"/ray","max_early_data":2048,
                          "early_data_header_name":"Sec-WebSocket-Protocol"})"},
        TransportCase{"EarlyDataNotANumber", R"({"type":"ws","path":"/ray?ed=abc"})",
                      R"({"type":"ws","path":"/ray?ed=abc"})"},
        TransportCase{"RecordEarlyDataWithoutHeader", R"({"type":"ws","path":"/ray?ed=2048","max_early_data":1024})",
                      R"({"type":"ws","path":"/ray","max_early_data":1024})"},
        TransportCase{"RecordEarlyDataWithHeader",
                      R"({"type":"ws","max_early_data":1024,"early_data_header":"X-Early"})",
                      R"({"type":"ws","max_early_data":1024,"early_data_header_name":"X-Early"})"},
        TransportCase{"HostBecomesHeader",
                      R"({"type":"ws","host":"cdn.example.test","headers":{"Host":"old.test","X-A":"1"}})",
                      R"({"type":"ws","headers":{"Host":"cdn.example.test","X-A":"1"}})"},
        TransportCase{"GRPCAlwaysNamesService", R"({"type":"grpc"})", R"({"type":"grpc","service_name":""})"},
        TransportCase{"HTTPHostList", R"({"type":"http","host":"h.test","path":"/p"})",
                      R"({"type":"http","host":["h.test"],"path":"/p"})"},
        TransportCase{"HTTPUpgradeHostText", R"({"type":"httpupgrade","host":"h.test"})",
                      R"({"type":"httpupgrade","host":"h.test"})"}),
    [](const auto& info) { return info.param.name; });

// Covers the two failures by their full message, including the quotes that %q puts around the name
// and the type.
TEST(NodeConfigTest, Failures) {
  // The type matches none of the branches in Outbound, so this reaches its last else.
  auto naive = NodeConfig(NodeFromJSON(R"({"name":"n","type":"naive","server":"a.test","port":1})"));
  ASSERT_FALSE(naive.has_value());
  EXPECT_EQ(naive.error().message, "node \"n\": unsupported type \"naive\"");

  node::Node t = NodeFromJSON(R"({"name":"t","type":"trojan","server":"a.test","port":1,"password":"p"})");
  // Set directly on the decoded node. The type trojan is supported, so Outbound gets past its
  // branches and the failure can only come from the transport step.
  t.transport = node::Transport{.type = "quic"};
  auto quic = NodeConfig(t);
  ASSERT_FALSE(quic.has_value());
  // Shows that the message from TransportOptions comes through Outbound and NodeConfig unchanged.
  EXPECT_EQ(quic.error().message, "node \"t\": unsupported transport \"quic\"");
}

// Looks at ECH from both sides: first the lines made from a configuration text, then when the
// "ech" object appears among the TLS options.
TEST(NodeConfigTest, ECHLines) {
  // Bare base64 is trimmed at both ends before it is put between the boundaries, so neither the
  // leading spaces nor the newline reach the middle line.
  EXPECT_EQ(ECHPEM("  AEX+DQ==\n"),
            (std::vector<std::string>{"-----BEGIN ECH CONFIGS-----", "AEX+DQ==", "-----END ECH CONFIGS-----"}));
  // A text that already has boundaries is split and not wrapped again. The carriage return inside
  // it stays on the first line, while the newline at the end is trimmed and so yields no empty
  // fourth line.
  EXPECT_EQ(ECHPEM("-----BEGIN ECH CONFIGS-----\r\nAEX+DQ==\n-----END ECH CONFIGS-----\n"),
            (std::vector<std::string>{"-----BEGIN ECH CONFIGS-----\r", "AEX+DQ==", "-----END ECH CONFIGS-----"}));

  // ECH is enabled with a query name but no configuration, so "config" must be missing from the
  // object and not be an empty list.
  node::Node n = NodeFromJSON(R"({"name":"t","type":"trojan","server":"a.test","port":1,"password":"p",
      "tls":{"enabled":true,"insecure":true,"ech":{"enabled":true,"query_server_name":"q.test"}}})");
  // The record has no SNI, so the expected "server_name" is the host name of the server.
  EXPECT_EQ(Plain(TLSOptions(n)), nlohmann::json::parse(R"({"enabled":true,"server_name":"a.test","insecure":true,
      "ech":{"enabled":true,"query_server_name":"q.test"}})"));
  // The ECH record stays in place and only its switch changes, which shows that being present is
  // not enough for the key to be written.
  n.tls->ech->enabled = false;
  EXPECT_FALSE(TLSOptions(n).contains("ech"));
}

}  // namespace
}  // namespace ostrel::compile
