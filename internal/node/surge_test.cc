#include "internal/node/surge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::node {
namespace {

using ::testing::ElementsAre;

constexpr std::string_view kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// 32 bytes whose standard base64 has "+", "/" and one "=".
constexpr std::string_view kStdKey = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/AQI=";
constexpr std::string_view kURLKey = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_AQI";

node::Node Base(std::string type, std::string server, std::int64_t port) {
  node::Node n;
  n.name = "n";
  n.type = std::move(type);
  n.server = std::move(server);
  n.port = port;
  return n;
}

node::TLS TLSWith(std::string sni = {}) {
  node::TLS t;
  t.enabled = true;
  t.sni = std::move(sni);
  return t;
}

TEST(FromSurgeTest, GoodLines) {
  const std::string uuid(kUUID);
  struct Case {
    std::string value;
    std::function<node::Node()> want;
    std::vector<std::string> notes;
    std::string underlying;
  };
  const Case cases[] = {
      {"ss, 1.2.3.4, 8388, encrypt-method=aes-256-gcm, password=\"p,w #1\"",
       [] {
         auto n = Base("shadowsocks", "1.2.3.4", 8388);
         n.method = "aes-256-gcm";
         n.password = "p,w #1";
         return n;
       }},
      {"trojan, t.example.com, 443, password=pw, sni=s.example.com, alpn=h2;http/1.1",
       [] {
         auto n = Base("trojan", "t.example.com", 443);
         n.password = "pw";
         n.tls = TLSWith("s.example.com");
         n.tls->alpn = {"h2", "http/1.1"};
         return n;
       }},
      {"HTTPS, h.example.com, 443, username=u, password=p, sni=h.example.com, "
       "skip-cert-verify=1",
       [] {
         auto n = Base("http", "h.example.com", 443);
         n.username = "u";
         n.password = "p";
         n.tls = TLSWith("h.example.com");
         n.tls->insecure = true;
         return n;
       }},
      {"socks5, \"10.0.0.1\", 1080, username=u, password=p",
       [] {
         auto n = Base("socks", "10.0.0.1", 1080);
         n.username = "u";
         n.password = "p";
         return n;
       }},
      // The positional user and password of http and socks5 lines.
      {"socks5, 10.0.0.1, 1080, u, \"p,w\"",
       [] {
         auto n = Base("socks", "10.0.0.1", 1080);
         n.username = "u";
         n.password = "p,w";
         return n;
       }},
      {"http, h.example.com, 8080, user, pass, skip-cert-verify=false",
       [] {
         auto n = Base("http", "h.example.com", 8080);
         n.username = "user";
         n.password = "pass";
         return n;
       }},
      {"vmess, v.example.com, 443, username=" + uuid +
           ", vmess-aead=true, tls=true, ws=true, ws-headers=Host:a.example.com|X-B: c |X-B:d",
       [uuid] {
         auto n = Base("vmess", "v.example.com", 443);
         n.uuid = uuid;
         n.security = "aes-128-gcm";
         n.tls = TLSWith();
         node::Transport t;
         t.type = "ws";
         t.path = "/";
         t.headers = {{"Host", "a.example.com"}, {"X-B", "d"}};
         n.transport = t;
         return n;
       }},
      {"trojan, t.example.com, 443, password=pw, ws=true, ws-path=/up, ws-http-upgrade=true",
       [] {
         auto n = Base("trojan", "t.example.com", 443);
         n.password = "pw";
         n.tls = TLSWith();
         node::Transport t;
         t.type = "httpupgrade";
         t.path = "/up";
         n.transport = t;
         return n;
       }},
      {"snell, s.example.com, 6160, psk=k, obfs=http, obfs-host=bing.com",
       [] {
         auto n = Base("snell", "s.example.com", 6160);
         n.password = "k";
         n.obfs = "http";
         n.obfs_host = "bing.com";
         n.version = 4;
         return n;
       }},
      {"tuic-v5, q.example.com, 443, uuid=" + uuid +
           ", password=p, congestion-controller=bbr, udp-relay-mode=native",
       [uuid] {
         auto n = Base("tuic", "q.example.com", 443);
         n.uuid = uuid;
         n.password = "p";
         n.congestion = "bbr";
         n.udp_relay_mode = "native";
         n.tls = TLSWith();
         return n;
       }},
      {"hysteria2, y.example.com, 443, password=p, download-bandwidth=100, "
       "upload-bandwidth=20, salamander-password=obf",
       [] {
         auto n = Base("hysteria2", "y.example.com", 443);
         n.password = "p";
         n.down_mbps = 100;
         n.up_mbps = 20;
         n.obfs = "salamander";
         n.obfs_password = "obf";
         n.tls = TLSWith();
         return n;
       }},
      {"vless, r.example.com, 443, username=" + uuid +
           ", flow=xtls-rprx-vision-udp443, sni=www.example.com, reality-public-key=" +
           std::string(kStdKey) + ", reality-short-id=0123abcd, skip-cert-verify=true",
       [uuid] {
         auto n = Base("vless", "r.example.com", 443);
         n.uuid = uuid;
         n.flow = "xtls-rprx-vision";
         n.tls = TLSWith("www.example.com");
         n.tls->reality = node::Reality{std::string(kURLKey), "0123abcd"};
         n.tls->fingerprint = "chrome";
         return n;
       },
       {"skip-cert-verify is not applied to REALITY"}},
      {"vless, r.example.com, 443, username=" + uuid + ", reality-public-key=" +
           std::string(kURLKey) + ", client-fingerprint=firefox, encryption=none",
       [uuid] {
         auto n = Base("vless", "r.example.com", 443);
         n.uuid = uuid;
         n.tls = TLSWith();
         n.tls->reality = node::Reality{std::string(kURLKey), ""};
         n.tls->fingerprint = "firefox";
         return n;
       }},
      {"vless, v.example.com, 443, username=" + uuid + ", tls=true, client-fingerprint=apple-17",
       [uuid] {
         auto n = Base("vless", "v.example.com", 443);
         n.uuid = uuid;
         n.tls = TLSWith();
         n.tls->fingerprint = "safari";
         return n;
       },
       {"versioned Apple fingerprint imported as safari"}},
      {"vless, v.example.com, 443, username=" + uuid +
           ", tls=true, client-fingerprint=chromium-120, tfo=true",
       [uuid] {
         auto n = Base("vless", "v.example.com", 443);
         n.uuid = uuid;
         n.tls = TLSWith();
         n.tls->fingerprint = "chrome";
         return n;
       },
       {"versioned Chromium fingerprint imported as chrome", "tfo is not imported"}},
      {"vless, v.example.com, 443, username=" + uuid + ", tls=true, client-fingerprint=auto",
       [uuid] {
         auto n = Base("vless", "v.example.com", 443);
         n.uuid = uuid;
         n.tls = TLSWith();
         n.tls->fingerprint = "safari";
         return n;
       },
       {"automatic client-fingerprint imported as safari"}},
      {"trojan, t.example.com, 443, password=pw, tfo=true, test-url=http://x/, udp-relay=true, "
       "underlying-proxy=Relay",
       [] {
         auto n = Base("trojan", "t.example.com", 443);
         n.password = "pw";
         n.tls = TLSWith();
         return n;
       },
       {"test-url is not imported", "tfo is not imported", "udp-relay is not imported"},
       "Relay"},
  };
  for (const auto& c : cases) {
    auto got = FromSurge("n", c.value);
    ASSERT_TRUE(got.has_value()) << c.value << ": " << got.error().message;
    const auto want = c.want();
    EXPECT_EQ(got->node, want) << c.value << "\n got: "
                               << tree::WriteJSON(tree::Encode(got->node, tree::Form::kJSON))
                               << "\nwant: " << tree::WriteJSON(tree::Encode(want, tree::Form::kJSON));
    EXPECT_EQ(got->notes, c.notes) << c.value;
    EXPECT_EQ(got->underlying_proxy, c.underlying) << c.value;
  }
}

TEST(FromSurgeTest, NameIsKeptAsGiven) {
  auto got = FromSurge(" 香港 01 ", "trojan, t.example.com, 443, password=pw");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->node.name, " 香港 01 ");
}

TEST(FromSurgeTest, BadLines) {
  const std::string uuid(kUUID);
  const std::string vless = "vless, v.example.com, 443, username=" + uuid;
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"direct", "proxy needs protocol, server and port"},
      {"ss, h", "proxy needs protocol, server and port"},
      {"ss, h, \"443\"", "invalid port"},
      {"ss, h, 8388, password=\"abc", "unclosed quoted value"},
      {"ss, h, 8388, aes-256-gcm", "expected proxy parameter name=value"},
      {"http, h, 80, u, p, extra", "expected proxy parameter name=value"},
      {"socks5, h, 1080, u, username=v", "duplicate proxy parameter username"},
      {"trojan, h, 443, TLS=true, tls=false", "duplicate proxy parameter tls"},
      {"wireguard, h, 51820, section-name=x", "unsupported proxy protocol"},
      {"vmess, h, 443, username=" + uuid, "legacy VMess is unsupported; set vmess-aead=true"},
      {"snell, h, 1, psk=k, version=3", "unsupported Snell version; use version 4, 5 or 6"},
      {"tuic, h, 1, token=abc", "TUIC v4 is unsupported; use TUIC v5 with uuid"},
      {"hysteria2, h, 1, password=p, download-bandwidth=0", "invalid download-bandwidth"},
      {"hysteria2, h, 1, password=p, upload-bandwidth=fast", "invalid upload-bandwidth"},
      {"trojan, h, 443, password=p, tls=yes", "invalid tls boolean"},
      {"trojan, h, 443, password=p, skip-cert-verify=on", "invalid skip-cert-verify boolean"},
      {"ss, h, 1, encrypt-method=aes-256-gcm, password=p, tls=true",
       "TLS wrapping is unsupported for this proxy protocol"},
      {"http, h, 80, sni=h", "TLS parameters require TLS"},
      {"ss, h, 1, encrypt-method=aes-256-gcm, password=p, obfs=http",
       "unsupported proxy parameter obfs"},
      {"trojan, h, 443, password=p, tfo=true, interface=eth0",
       "unsupported proxy parameter interface"},
      {"vmess, h, 443, username=" + uuid + ", vmess-aead=true, ws=false, ws-path=/x",
       "unsupported proxy parameter ws-path"},
      {"vmess, h, 443, username=" + uuid + ", vmess-aead=true, ws=true, ws-headers=Host",
       "invalid ws-headers"},
      {"vmess, h, 443, username=" + uuid + ", vmess-aead=true, ws=true, ws-http-upgrade=2",
       "invalid ws-http-upgrade boolean"},
      {"ss, h, 0, encrypt-method=aes-256-gcm, password=p",
       "proxy has invalid or missing required fields"},
      {"trojan, h, 443", "proxy has invalid or missing required fields"},
      // VLESS specifics.
      {vless + ", ws=true, tls=true", "WebSocket transport is only supported for VMess and Trojan"},
      {vless + ", reality-public-key=", "invalid reality-public-key"},
      {vless + ", reality-public-key=+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/AQ",
       "invalid reality-public-key"},
      {vless + ", reality-public-key=" + std::string(kStdKey) + ", reality-short-id=0123456789abcdef01",
       "invalid reality-short-id"},
      {vless + ", reality-public-key=" + std::string(kStdKey) + ", reality-short-id=abc",
       "invalid reality-short-id"},
      {vless + ", reality-public-key=" + std::string(kStdKey) + ", reality-short-id=zz",
       "invalid reality-short-id"},
      {vless + ", tls=true, reality-short-id=ab", "reality-short-id requires reality-public-key"},
      {vless + ", tls=true, encryption=aes-128-gcm", "VLESS encryption is unsupported"},
      {vless + ", tls=true, flow=xtls-rprx-direct", "unsupported VLESS flow"},
      {vless + ", flow=xtls-rprx-vision", "VLESS Vision requires TLS or REALITY"},
      {vless + ", client-fingerprint=chrome", "client-fingerprint requires TLS or REALITY"},
      {vless + ", tls=true, client-fingerprint=apple", "unsupported VLESS client-fingerprint"},
      {vless + ", tls=true, client-fingerprint=apple-0", "unsupported VLESS client-fingerprint"},
      {vless + ", tls=true, client-fingerprint=edge-12", "unsupported VLESS client-fingerprint"},
      {vless + ", tls=true, client-fingerprint=Chrome", "unsupported VLESS client-fingerprint"},
      {"trojan, h, 443, password=p, client-fingerprint=chrome",
       "unsupported proxy parameter client-fingerprint"},
  };
  for (const auto& c : cases) {
    auto got = FromSurge("n", c.value);
    ASSERT_FALSE(got.has_value()) << c.value;
    EXPECT_EQ(got.error().message, c.message) << c.value;
  }
}

TEST(ParseSurgeProxiesTest, MixedBody) {
  const std::string body =
      "[General]\n"
      "loglevel = notify\n"
      "\n"
      "[Proxy]\n"
      "DIRECT = direct\n"
      "HK = trojan, hk.example.com, 443, password=pw, tfo=true # fast\n"
      "Old = vmess, v.example.com, 443, username=" + std::string(kUUID) + "\n"
      "Chained = trojan, c.example.com, 443, password=pw, underlying-proxy=HK\n"
      "SG = ss, sg.example.com, 8388, encrypt-method=chacha20-ietf-poly1305, password=x\n"
      "[Proxy Group]\n"
      "auto = url-test, HK, SG\n"
      "[Rule]\n"
      "FINAL,auto\n";
  auto got = ParseSurgeProxies(body);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->format, "surge");

  auto hk = Base("trojan", "hk.example.com", 443);
  hk.name = "HK";
  hk.password = "pw";
  hk.tls = TLSWith();
  auto sg = Base("shadowsocks", "sg.example.com", 8388);
  sg.name = "SG";
  sg.method = "chacha20-ietf-poly1305";
  sg.password = "x";
  EXPECT_THAT(got->nodes, ElementsAre(hk, sg));
  EXPECT_THAT(got->skipped,
              ElementsAre(SkippedItem{"proxy at line 5", "proxy needs protocol, server and port"},
                          SkippedItem{"HK", "tfo is not imported"},
                          SkippedItem{"proxy at line 7",
                                      "legacy VMess is unsupported; set vmess-aead=true"},
                          SkippedItem{"proxy at line 8",
                                      "subscription proxy chains require a profile-level via mapping"}));

  // The JSON form: nodes always, skipped when there are any.
  auto t = tree::Encode(*got, tree::Form::kJSON);
  EXPECT_EQ(t["format"], "surge");
  EXPECT_EQ(t["nodes"].size(), 2u);
  EXPECT_EQ(t["skipped"][0], (tree::Tree{{"item", "proxy at line 5"},
                                         {"reason", "proxy needs protocol, server and port"}}));
  ImportResult none;
  none.format = "surge";
  EXPECT_EQ(tree::WriteJSON(tree::Encode(none, tree::Form::kJSON)), R"({"format":"surge","nodes":null})");
}

TEST(ParseSurgeProxiesTest, Failures) {
  struct Case {
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"[Proxy]\nDIRECT = direct\nOld = vmess, h, 443, username=u\n",
       "Surge subscription has no supported proxies"},
      {"[General]\nloglevel = notify\n", "Surge subscription has no supported proxies"},
      {"[Proxy]\nHK = trojan, h, 443, password=p\ntrojan://p@h:443\n",
       "line 3: expected name = value"},
      {"\n[Proxy\n", "line 2: invalid section"},
  };
  for (const auto& c : cases) {
    auto got = ParseSurgeProxies(c.body);
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().message, c.message) << c.body;
  }
}

}  // namespace
}  // namespace ostrel::node
