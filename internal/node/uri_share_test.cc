/*
 * Checks the share links that ShareURI writes for a Node, and that ParseURI can read them back.
 * Each test starts from node JSON, which N turns into a Node for ShareURI; the result is either a
 * link with notes on what it could not carry, or an error. Links and VMessJSON compare exact text
 * and notes, Failures compares errors, and RoundTrip feeds the link to ParseURI and expects the
 * starting Node again. A change to the link format therefore has to agree with both the fixed
 * texts and the round trip. The tests share no state.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/node/share.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records problems with EXPECT, because ASSERT returns without a value and would not compile in a
// function that returns a Node. Bad JSON therefore does not stop the caller: it goes on with
// whatever an empty object decodes to, or with a default Node, in a test already marked as failed.
Node N(std::string_view json) {
  auto t = tree::ReadJSON(json);
  EXPECT_TRUE(t.has_value()) << json;
  auto n = tree::Decode<Node>(t.value_or(tree::Tree::object()), {.strict = true});
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
  return n.value_or(Node{});
}

// Used for RoundTrip's failure message, where two unequal nodes printed as JSON can be compared
// field by field.
std::string Show(const Node& n) { return tree::WriteJSON(tree::Encode(n, tree::Form::kJSON)); }

// Builds the note expected for a dropped setting, so the wording is kept in one place: Left("ECH")
// gives "ECH cannot be written in a share link and is left out". A note of another form, such as
// the count of WireGuard peers, is spelled out in its case.
std::string Left(std::string_view subject) {
  return std::string(subject) + " cannot be written in a share link and is left out";
}

struct WriteCase {
  std::string node;  // JSON
  // Compared as text, so order and escaping count. Query keys are expected in alphabetical order,
  // whatever order the JSON has. A space is "+" in the query ("/a b" becomes path=%2Fa+b) but
  // "%20" in the name after "#". In a hysteria2 password the first ":" stays bare and later ones
  // are escaped, so "a:b:c" becomes a:b%3Ac, while trojan escapes every ":" in its password.
  std::string link;
  // In the order ShareURI reports them. A case that omits the list gets an empty vector, and so
  // requires that nothing is reported.
  std::vector<std::string> notes;
};

// Some results depend on more than one field. TLS with a transport Host but no server name writes
// an empty "sni=" (the ws case with cdn.com), while TLS with neither leaves the key out (the
// trojan case with the oddly punctuated name). TLS that is present but disabled counts as none:
// security=none is written and its sni is dropped without a note. An http node shows enabled TLS
// by its scheme, https instead of http.
TEST(ShareURITest, Links) {
  // Hop ports join the address when the list starts with the node's own port and has more entries:
  // port 443 with "443" and "1000-2000" gives h:443,1000-2000. A lone "443", or "8443" and "9000"
  // on port 443, goes to mport. WireGuard writes the first peer, so three peers give a note that 2
  // are left out, and a peer's own address wins over the node's: peer ::2 port 2 on node h port 1
  // gives @[::2]:2. Shadowsocks encodes method and password as one block, but keeps them readable
  // and percent-escaped for the 2022 method.
  const std::vector<WriteCase> cases = {
      {R"({"name":"v","type":"vless","server":"h.com","port":443,"uuid":"u-1"})",
       "vless://u-1@h.com:443?encryption=none#v"},
      {R"({"name":"r","type":"vless","server":"h","port":443,"uuid":"u","flow":"xtls-rprx-vision",
           "tls":{"enabled":true,"sni":"www.apple.com","fingerprint":"chrome",
                  "reality":{"public_key":"PUB","short_id":"ab"}}})",
       "vless://u@h:443?encryption=none&flow=xtls-rprx-vision&fp=chrome&pbk=PUB&security=reality&sid=ab"
       "&sni=www.apple.com#r"},
      {R"({"name":"w","type":"vless","server":"2001:db8::1","port":443,"uuid":"u",
           "transport":{"type":"ws","path":"/a b","host":"cdn.com","headers":{"X-A":"1"},"max_early_data":2048},
           "tls":{"enabled":true,"insecure":true,"alpn":["h2","http/1.1"],
                  "ech":{"enabled":true,"query_server_name":"q.com"}}})",
       "vless://u@[2001:db8::1]:443?alpn=h2%2Chttp%2F1.1&ech=1&encryption=none&host=cdn.com&insecure=1"
       "&path=%2Fa+b&security=tls&sni=&type=ws#w",
       {Left("custom transport headers"), Left("WebSocket early data"), Left("ECH query_server_name")}},
      {R"({"name":"t","type":"trojan","server":"h","port":443,"password":"p@ss:w/rd"})",
       "trojan://p%40ss%3Aw%2Frd@h:443?security=none#t"},
      {R"({"name":"t","type":"trojan","server":"h","port":443,"password":"pw","tls":{"enabled":false,"sni":"s"}})",
       "trojan://pw@h:443?security=none#t"},
      {R"({"name":"t","type":"trojan","server":"h","port":443,"password":"pw",
           "transport":{"type":"grpc","service_name":"svc"},"tls":{"enabled":true,"sni":"s"}})",
       "trojan://pw@h:443?security=tls&serviceName=svc&sni=s&type=grpc#t"},
      {R"({"name":"a b#c/d;e,f?g","type":"trojan","server":"h","port":443,"password":"pw","tls":{"enabled":true}})",
       "trojan://pw@h:443?security=tls#a%20b%23c%2Fd%3Be%2Cf%3Fg"},
      {R"({"name":"t","type":"tuic","server":"h","port":443,"uuid":"u","password":"pw","congestion":"bbr",
           "udp_relay_mode":"native","zero_rtt":true,"heartbeat":"10s","tls":{"enabled":true,"sni":"s","alpn":["h3"]}})",
       "tuic://u:pw@h:443/?alpn=h3&congestion_control=bbr&reduce_rtt=1&sni=s&udp_relay_mode=native#t",
       {Left("heartbeat")}},
      {R"({"name":"t","type":"tuic","server":"h","port":443,"uuid":"u"})", "tuic://u@h:443#t"},
      {R"({"name":"a","type":"anytls","server":"h","port":443,"password":"pw","min_idle_session":1,
           "tls":{"enabled":true,"fingerprint":"chrome","reality":{"public_key":"k"}}})",
       "anytls://pw@h:443/?fp=chrome#a", {Left("idle-session settings")}},
      {R"({"name":"h","type":"hysteria","server":"h","port":443})",
       "hysteria://h:443/?auth=&downmbps=0&protocol=udp&upmbps=0#h"},
      {R"({"name":"h","type":"hysteria","server":"h","port":443,"password":"pw","up_mbps":10,"down_mbps":50,
           "obfs":"x","obfs_password":"op","ports":["443","1000-2000"],"hop_interval":"30s",
           "tls":{"enabled":true,"sni":"s"}})",
       "hysteria://h:443,1000-2000/?auth=pw&downmbps=50&obfs=xplus&obfsParam=op&protocol=udp&sni=s&upmbps=10#h",
       {Left("hop_interval")}},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"pw","ports":["443","1000-2000"],
           "tls":{"enabled":true,"sni":"s"}})",
       "hysteria2://pw@h:443,1000-2000/?sni=s#h"},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"pw","ports":["443"]})",
       "hysteria2://pw@h:443/?mport=443#h"},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"pw","ports":["8443","9000"]})",
       "hysteria2://pw@h:443/?mport=8443%2C9000#h"},
      // A ":" range or spaces cannot stand in the address: they go to mport.
      {R"({"name":"h","type":"hysteria2","server":"h","port":1000,"password":"pw","ports":["1000:2000"]})",
       "hysteria2://pw@h:1000/?mport=1000%3A2000#h"},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"pw","ports":["443"," 1000-2000"]})",
       "hysteria2://pw@h:443/?mport=443%2C+1000-2000#h"},
      {R"({"name":"h","type":"hysteria2","server":"::1","port":443,"password":"pw","ports":["443","8443"]})",
       "hysteria2://pw@[::1]:443,8443#h"},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"a:b:c","obfs":"salamander",
           "up_mbps":100})",
       "hysteria2://a:b%3Ac@h:443/?obfs=salamander&obfs-password=&upmbps=100#h"},
      {R"({"name":"h","type":"hysteria2","server":"h","port":443,"password":"abc:"})",
       "hysteria2://abc:@h:443#h"},
      {R"({"name":"s","type":"socks","server":"h","port":1080,"username":"u","password":"p"})",
       "socks5://u:p@h:1080#s"},
      {R"({"name":"s","type":"socks","server":"h","port":1080,"username":"u"})", "socks5://u@h:1080#s"},
      {R"({"name":"s","type":"socks","server":"h","port":1080,"password":"p"})", "socks5://:p@h:1080#s"},
      {R"({"name":"s","type":"socks","server":"h","port":1080,"tls":{"enabled":true,"sni":"s"}})",
       "socks5://h:1080?security=tls&sni=s#s"},
      {R"({"name":"x","type":"http","server":"h","port":443,"username":"u","password":"p",
           "tls":{"enabled":true,"sni":"s"}})",
       "https://u:p@h:443?sni=s#x"},
      {R"({"name":"x","type":"http","server":"h","port":8080})", "http://h:8080#x"},
      {R"({"name":"s","type":"ssh","server":"h","port":22,"username":"root","password":"pw"})",
       "ssh://root:pw@h:22#s"},
      {R"({"name":"s","type":"ssh","server":"h","port":22,"private_key":"KEY","transport":{"type":"ws"}})",
       "ssh://@h:22#s", {Left("private keys and host keys")}},
      {R"({"name":"w","type":"wireguard","server":"h","port":51820,
           "wireguard":{"private_key":"a/b+c=","local_address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,
             "peers":[{"public_key":"PUB","pre_shared_key":"PSK","allowed_ips":["0.0.0.0/0"],"reserved":[1,2,3]},
                      {"public_key":"P2"},{"public_key":"P3"}]}})",
       "wireguard://a%2Fb+c=@h:51820?address=10.0.0.2%2F32%2Cfd00%3A%3A2%2F128&allowedips=0.0.0.0%2F0&mtu=1280"
       "&presharedkey=PSK&publickey=PUB&reserved=1%2C2%2C3#w",
       {"a share link holds one peer; 2 more are left out"}},
      {R"({"name":"w","type":"wireguard","server":"h","port":1,
           "wireguard":{"private_key":"k","local_address":[],"peers":[{"server":"::2","port":2,"public_key":"P"}]}})",
       "wireguard://k@[::2]:2?address=&publickey=P#w"},
      {R"({"name":"s","type":"shadowsocks","server":"h","port":8388,"method":"aes-256-gcm","password":"pass"})",
       "ss://YWVzLTI1Ni1nY206cGFzcw@h:8388#s"},
      {R"({"name":"s","type":"shadowsocks","server":"h","port":8388,"method":"2022-blake3-aes-128-gcm",
           "password":"a/b+c:d","plugin":"obfs-local","udp_over_tcp":true})",
       "ss://2022-blake3-aes-128-gcm:a%2Fb+c%3Ad@h:8388?plugin=obfs-local&uot=1#s"},
      {R"({"name":"s","type":"shadowsocks","server":"h","port":8388,"method":"aes-256-gcm","password":"pass",
           "plugin":"obfs-local","plugin_opts":"obfs=http;","shadow_tls":{"version":3,"password":"sp","sni":"s.com",
           "fingerprint":"chrome"}})",
       "ss://YWVzLTI1Ni1nY206cGFzcw@h:8388?plugin=obfs-local%3Bobfs%3Dhttp"
       "&shadow-tls=eyJob3N0Ijoicy5jb20iLCJwYXNzd29yZCI6InNwIiwidmVyc2lvbiI6IjMifQ%3D%3D#s",
       {Left("ShadowTLS fingerprint")}},
  };
  for (const auto& c : cases) {
    const Node n = N(c.node);
    auto got = ShareURI(n);
    // An ASSERT, because the checks below read through got. The first node that yields no link
    // ends the whole test, so later cases are not tried.
    ASSERT_TRUE(got.has_value()) << c.node << "\n  " << got.error().message;
    EXPECT_EQ(got->uri, c.link) << c.node;
    // Vector equality, so a missing, extra or reordered note fails the case.
    EXPECT_EQ(got->notes, c.notes) << c.node;
  }
}

// A vmess link carries its settings as base64 of a JSON object after the scheme. The object is
// decoded and compared as text, which also pins the key order and the numbers written as strings,
// such as "port":"443".
TEST(ShareURITest, VMessJSON) {
  auto body = [](const std::string& uri) {
    EXPECT_TRUE(uri.starts_with("vmess://")) << uri;
    return b64::Decode(uri.substr(8), b64::Alphabet::kStd, true).value_or("<not base64>");
  };
  auto plain = ShareURI(N(R"({"name":"vm","type":"vmess","server":"h.com","port":443,"uuid":"u"})"));
  ASSERT_TRUE(plain.has_value());
  // Pins what is written for settings the node lacks: no transport gives net "tcp", no alter_id
  // gives aid "0" and no security gives scy "auto". Without TLS there are no tls, sni, fp or alpn
  // keys at all.
  EXPECT_EQ(body(plain->uri),
            R"({"add":"h.com","aid":"0","id":"u","net":"tcp","port":"443","ps":"vm","scy":"auto","type":"none","v":"2"})");
  EXPECT_THAT(plain->notes, IsEmpty());

  // Combines empty values, characters that get escaped and settings the vmess object has no key
  // for, to show which are written empty and which become notes.
  auto rich = ShareURI(N(R"({"name":"<a&b>","type":"vmess","server":"h.com","port":443,"uuid":"u","alter_id":1,
      "security":"aes-128-gcm","global_padding":true,
      "transport":{"type":"ws","host":"","headers":{"X":"1"}},
      "tls":{"enabled":true,"insecure":true,"alpn":["h2","h3"],"ech":{"enabled":false}}})"));
  ASSERT_TRUE(rich.has_value());
  EXPECT_EQ(body(rich->uri),
            R"({"add":"h.com","aid":"1","alpn":"h2,h3","fp":"","host":"","id":"u","net":"ws","path":"","port":"443",)"
            R"("ps":"\u003ca\u0026b\u003e","scy":"aes-128-gcm","sni":"","tls":"tls","type":"none","v":"2"})");
  // ElementsAre fixes the order too. ECH is reported although it is disabled here, since its
  // presence in the node is already something the link cannot show. The insecure switch is a note
  // for vmess, while the vless case in Links carries it as insecure=1.
  EXPECT_THAT(rich->notes, ElementsAre(Left("custom transport headers"),
                                       Left("insecure (skip certificate verification)"), Left("ECH"),
                                       Left("global_padding and authenticated_length")));

  // An "http" transport is named "h2" in the net key, so the name in the node is not copied
  // straight through.
  auto h2 = ShareURI(N(R"({"name":"h","type":"vmess","server":"h","port":1,"uuid":"u",
      "transport":{"type":"http","host":"a.com","path":"/p"}})"));
  ASSERT_TRUE(h2.has_value());
  EXPECT_EQ(body(h2->uri),
            R"({"add":"h","aid":"0","host":"a.com","id":"u","net":"h2","path":"/p","port":"1","ps":"h","scy":"auto",)"
            R"("type":"none","v":"2"})");
}

// Covers two kinds of error that callers can tell apart: a node type with no link format, and a
// node whose type has one but whose settings do not fit it.
TEST(ShareURITest, Failures) {
  auto snell = ShareURI(N(R"({"name":"s","type":"snell","server":"h","port":1,"password":"psk"})"));
  ASSERT_FALSE(snell.has_value());
  EXPECT_TRUE(IsNoShareLink(snell.error()));
  // The node type can be read from the error itself, so a caller need not take it out of the
  // message.
  EXPECT_EQ(NoShareLinkType(snell.error()), "snell");
  EXPECT_EQ(snell.error().message,
            "snell nodes have no common share-link format; export them as Clash YAML instead");

  // vless does have a link format and only the quic transport cannot be written. The error must
  // therefore not count as "no share link", and the type read from it is empty.
  auto quic = ShareURI(N(R"({"name":"v","type":"vless","server":"h","port":1,"uuid":"u","transport":{"type":"quic"}})"));
  ASSERT_FALSE(quic.has_value());
  EXPECT_EQ(quic.error().message, R"(transport "quic" has no share-link form)");
  EXPECT_FALSE(IsNoShareLink(quic.error()));
  EXPECT_EQ(NoShareLinkType(quic.error()), "");

  // A node without a wireguard block and one whose peer list is empty must fail in the same way,
  // because the link's address and public key come from the first peer.
  for (const char* json : {R"({"name":"w","type":"wireguard","server":"h","port":1})",
                           R"({"name":"w","type":"wireguard","server":"h","port":1,
                               "wireguard":{"private_key":"k","local_address":["10.0.0.1"],"peers":[]}})"}) {
    auto wg = ShareURI(N(json));
    ASSERT_FALSE(wg.has_value()) << json;
    EXPECT_EQ(wg.error().message, "wireguard node has no peer");
  }
}

// Nodes that a link carries whole: written and read back, they come back
// equal and without notes.
TEST(ShareURITest, RoundTrip) {
  // Only settings that a link can carry belong here; one that is dropped would add a note and come
  // back unequal. The vmess nodes spell out their security because a missing one is also written
  // as "auto", and the link cannot tell the two apart. The WireGuard node has a single peer for
  // the same reason.
  const std::vector<std::string> nodes = {
      R"({"name":"ss one","type":"shadowsocks","server":"h.com","port":8388,"method":"aes-256-gcm","password":"p@ss/+=",
          "plugin":"v2ray-plugin","plugin_opts":"mode=websocket;host=a.com","udp_over_tcp":true,
          "shadow_tls":{"version":2,"password":"sp","sni":"s.com"}})",
      R"({"name":"ss 2022","type":"shadowsocks","server":"2001:db8::1","port":8388,
          "method":"2022-blake3-aes-256-gcm","password":"a/b+c=:@?#%"})",
      R"({"name":"vm ws","type":"vmess","server":"h.com","port":443,"uuid":"u-1","alter_id":1,
          "security":"aes-128-gcm","transport":{"type":"ws","path":"/ws","host":"cdn.com"},
          "tls":{"enabled":true,"sni":"s.com","alpn":["h2","http/1.1"],"fingerprint":"ios"}})",
      R"({"name":"vm grpc","type":"vmess","server":"h.com","port":443,"uuid":"u-1","security":"auto",
          "transport":{"type":"grpc","service_name":"svc"}})",
      R"({"name":"vl","type":"vless","server":"h.com","port":443,"uuid":"u-1","flow":"xtls-rprx-vision",
          "transport":{"type":"httpupgrade","path":"/u?x=1","host":"cdn.com"},
          "tls":{"enabled":true,"sni":"s.com","insecure":true,"alpn":["h2"],"fingerprint":"safari",
                 "reality":{"public_key":"PUB","short_id":"ab"},"ech":{"enabled":true,"config":"AEX+/="}}})",
      R"({"name":"tj","type":"trojan","server":"::1","port":443,"password":"a:b@c",
          "transport":{"type":"grpc","service_name":"svc"},"tls":{"enabled":true,"sni":"s.com","insecure":true}})",
      R"({"name":"tj plain","type":"trojan","server":"h","port":443,"password":"pw",
          "transport":{"type":"http","path":"/h2","host":"a.com"}})",
      R"({"name":"tuic","type":"tuic","server":"h","port":443,"uuid":"u","password":"p:w","congestion":"bbr",
          "udp_relay_mode":"quic","zero_rtt":true,"tls":{"enabled":true,"sni":"s","alpn":["h3"]}})",
      R"({"name":"any","type":"anytls","server":"h","port":8443,"password":"pw","tls":{"enabled":true,"sni":"s",
          "insecure":true}})",
      R"({"name":"hy","type":"hysteria","server":"h","port":443,"password":"pw","obfs_password":"op",
          "up_mbps":10,"down_mbps":50,"ports":["443","1000-2000"],"tls":{"enabled":true,"sni":"s"}})",
      R"({"name":"hy2","type":"hysteria2","server":"h","port":1000,"password":"abc:","obfs":"salamander",
          "obfs_password":"op","up_mbps":10,"down_mbps":50,"ports":["1000:2000"],"tls":{"enabled":true,"sni":"s"}})",
      R"({"name":"hy2 hop","type":"hysteria2","server":"h","port":443,"password":"a:b:c",
          "ports":["443","5000-6000"],"tls":{"enabled":true}})",
      R"({"name":"hy2 v6","type":"hysteria2","server":"2001:db8::2","port":443,"password":":",
          "ports":["443","8443"],"tls":{"enabled":true}})",
      // "%" in a host (an IPv6 zone, or one a link carried as "%25").
      R"({"name":"vl zone","type":"vless","server":"fe80::1%eth0","port":443,"uuid":"u-1"})",
      R"({"name":"ss pct","type":"shadowsocks","server":"w.e%25xample","port":8388,"method":"aes-256-gcm",
          "password":"p"})",
      R"({"name":"hy2 pct","type":"hysteria2","server":"w.e%xample","port":443,"password":"p",
          "ports":["443","5000-6000"],"tls":{"enabled":true}})",
      R"({"name":"socks","type":"socks","server":"h","port":1080,"username":"u","password":"p:w",
          "tls":{"enabled":true,"sni":"s","fingerprint":"chrome"}})",
      R"({"name":"socks pw","type":"socks","server":"h","port":1080,"password":"p"})",
      R"({"name":"http","type":"http","server":"h","port":443,"username":"u","password":"p",
          "tls":{"enabled":true,"sni":"s"}})",
      R"({"name":"http pw","type":"http","server":"h","port":8080,"password":"p"})",
      R"({"name":"ssh","type":"ssh","server":"h","port":2222,"username":"root","password":"p@w"})",
      // A Host and no server name: the link must not make the Host one.
      R"({"name":"tj host","type":"trojan","server":"203.0.113.5","port":443,"password":"pw",
          "transport":{"type":"ws","path":"/ws","host":"cdn.com"},"tls":{"enabled":true}})",
      R"({"name":"vm host","type":"vmess","server":"203.0.113.5","port":443,"uuid":"u-1","security":"auto",
          "transport":{"type":"ws","path":"/ws","host":"cdn.com"},"tls":{"enabled":true,"fingerprint":"chrome"}})",
      R"({"name":"wg","type":"wireguard","server":"1.2.3.4","port":51820,
          "wireguard":{"private_key":"a/b+c=","local_address":["10.0.0.2/32","fd00::2/128"],"mtu":1280,
            "peers":[{"public_key":"PUB+/=","pre_shared_key":"PSK+/=","allowed_ips":["0.0.0.0/0","::/0"],
                      "reserved":[1,2,3]}]}})",
  };
  for (const auto& json : nodes) {
    const Node n = N(json);
    // Checked first, so that a mistake in the JSON above shows up as an invalid node and not as a
    // fault in writing or reading the link.
    ASSERT_TRUE(n.Validate().has_value()) << json << ": " << n.Validate().error().message;
    auto link = ShareURI(n);
    ASSERT_TRUE(link.has_value()) << json << ": " << link.error().message;
    // A note means that something was lost, so the node would not be a fair round-trip case.
    EXPECT_THAT(link->notes, IsEmpty()) << link->uri;
    // ParseURI gets nothing but the link text, so every field of the result has to come from the
    // link or from a default.
    auto back = ParseURI(link->uri);
    ASSERT_TRUE(back.has_value()) << link->uri << ": " << back.error().message;
    // Compares whole nodes, so a field that the reader adds fails the test just as a lost one
    // does.
    EXPECT_EQ(*back, n) << link->uri << "\n  got:  " << Show(*back) << "\n  want: " << Show(n);
  }
}

}  // namespace
}  // namespace ostrel::node
