#include "internal/proxycore/hysteria/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/proxycore/hysteria/hysteria.h"

namespace ostrel::proxycore::hysteria {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every proper prefix of `whole` reads as "more bytes needed".
template <class Parse>
void PrefixesNeedMore(const Bytes& whole, Parse parse) {
  for (std::size_t n = 0; n < whole.size(); ++n) {
    auto r = parse(std::span(whole).first(n));
    ASSERT_TRUE(r) << n << ": " << r.error().message;
    EXPECT_FALSE(*r) << "prefix of " << n << " bytes";
  }
}

TEST(HysteriaWire, HellosAsBytes) {
  // auth "pw" at 20 Mbps up and 100 Mbps down.
  Bytes hello = EncodeClientHello({2500000, 12500000, "pw"});
  EXPECT_EQ(hello, (Bytes{0x03, 0, 0, 0, 0, 0, 0x26, 0x25, 0xa0, 0, 0, 0, 0, 0, 0xbe, 0xbc, 0x20, 0, 2, 'p', 'w'}));
  PrefixesNeedMore(hello, ParseClientHello);
  auto back = ParseClientHello(hello);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->value.auth, "pw");
  EXPECT_EQ((*back)->value.receive_rate, 12500000u);
  Bytes v2 = hello;
  v2[0] = 2;
  EXPECT_FALSE(ParseClientHello(v2));

  Bytes server = Cat({EncodeServerHello({false, 1, 0x0102030405060708, "bad auth"}), B("rest")});
  EXPECT_EQ(Bytes(server.begin(), server.begin() + 19),
            (Bytes{0x00, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 0, 8}));
  PrefixesNeedMore(Bytes(server.begin(), server.end() - 4), ParseServerHello);
  auto answer = ParseServerHello(server);
  ASSERT_TRUE(answer && *answer);
  EXPECT_FALSE((*answer)->value.ok);
  EXPECT_EQ((*answer)->value.receive_rate, 0x0102030405060708u);
  EXPECT_EQ((*answer)->value.message, "bad auth");
  EXPECT_EQ((*answer)->size, server.size() - 4);
}

TEST(HysteriaWire, RequestsAndResponsesAsBytes) {
  Bytes tcp = EncodeRequest({false, "example.com", 443});
  EXPECT_EQ(tcp, Cat({{0x00, 0x00, 0x0b}, B("example.com"), {0x01, 0xbb}}));
  Bytes udp = EncodeRequest({true, "::1", 53});
  EXPECT_EQ(udp, Cat({{0x01, 0x00, 0x03}, B("::1"), {0x00, 0x35}}));
  PrefixesNeedMore(tcp, ParseRequest);
  auto q = ParseRequest(udp);
  ASSERT_TRUE(q && *q);
  EXPECT_TRUE((*q)->value.udp);
  EXPECT_EQ((*q)->value.host, "::1");
  EXPECT_EQ((*q)->value.port, 53);

  Bytes ok = Cat({EncodeResponse({true, 0xdeadbeef, ""}), B("HTTP/1.1 200")});
  EXPECT_EQ(Bytes(ok.begin(), ok.begin() + 7), (Bytes{0x01, 0xde, 0xad, 0xbe, 0xef, 0x00, 0x00}));
  PrefixesNeedMore(EncodeResponse({false, 0, "no route"}), ParseResponse);
  auto r = ParseResponse(ok);
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE((*r)->value.ok);
  EXPECT_EQ((*r)->value.session, 0xdeadbeefu);
  EXPECT_EQ((*r)->size, 7u);

  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {{"unknown type", {0x02, 0x00, 0x01, 'a', 0, 80}},
             {"empty host", {0x00, 0x00, 0x00, 0, 80}},
             {"host too long", {0x00, 0xff, 0xff}}};
  for (const auto& b : bad) EXPECT_FALSE(ParseRequest(b.bytes)) << b.name;
}

TEST(HysteriaWire, UdpMessagesAsBytes) {
  UdpMessage m{7, "1.2.3.4", 53, 0x1234, 1, 2, B("abc")};
  Bytes bytes = EncodeUdpMessage(m);
  EXPECT_EQ(bytes, Cat({{0, 0, 0, 7, 0x00, 0x07}, B("1.2.3.4"), {0x00, 0x35, 0x12, 0x34, 0x01, 0x02, 0x00, 0x03},
                        B("abc")}));
  EXPECT_EQ(bytes.size(), UdpHeaderSize("1.2.3.4") + 3);
  auto back = ParseUdpMessage(bytes);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->host, "1.2.3.4");
  EXPECT_EQ(back->packet, 0x1234);
  EXPECT_EQ(back->payload, B("abc"));

  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"short", Bytes(bytes.begin(), bytes.begin() + 10)},
      {"data longer than the datagram", Bytes(bytes.begin(), bytes.end() - 1)},
      {"bytes after the data", Cat({bytes, {0x00}})},
      {"fragment beyond the count", Cat({{0, 0, 0, 7, 0, 1}, B("h"), {0, 1, 0, 0, 2, 2, 0, 0}})},
      {"zero count", Cat({{0, 0, 0, 7, 0, 1}, B("h"), {0, 1, 0, 0, 0, 0, 0, 0}})},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseUdpMessage(b.bytes)) << b.name;
}

TEST(HysteriaWire, FragmentsAllOrNothing) {
  Bytes payload(3000);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  auto parts = Fragment(5, 777, "10.0.0.1", 53, payload, 1200);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) {
    EXPECT_LE(EncodeUdpMessage(p).size(), 1200u);
    EXPECT_EQ(p.packet, 777);
    EXPECT_EQ(p.count, 3);
  }
  auto one = Fragment(5, 777, "10.0.0.1", 53, std::span(payload).first(100), 1200);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].packet, 0) << "an unfragmented message has id 0";
  EXPECT_NE(Fragment(5, 0, "10.0.0.1", 53, payload, 1200)[0].packet, 0) << "a fragmented one never has";
  EXPECT_TRUE(Fragment(5, 1, "10.0.0.1", 53, payload, 10).empty());

  Reassembler r;
  std::optional<UdpMessage> whole;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    EXPECT_FALSE(whole);
    whole = r.Add(*ParseUdpMessage(EncodeUdpMessage(*it)));
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  // A lost fragment, then the next packet: nothing of the first.
  Reassembler lossy;
  EXPECT_FALSE(lossy.Add(parts[0]));
  EXPECT_FALSE(lossy.Add(parts[2]));
  auto next = Fragment(5, 778, "10.0.0.1", 53, payload, 1200);
  EXPECT_FALSE(lossy.Add(next[0]));
  EXPECT_FALSE(lossy.Add(next[1]));
  EXPECT_TRUE(lossy.Add(next[2]));
}

TEST(HysteriaWire, XPlusMatchesSha256OfKeyAndSalt) {
  // sha256sum over "xplus key" followed by the bytes 01..10.
  const std::uint8_t hash[32] = {0xd4, 0xe9, 0xcd, 0x02, 0x4d, 0xae, 0x6c, 0xe1, 0x42, 0x0f, 0x24,
                                 0x94, 0xa2, 0x4b, 0xc2, 0xa0, 0x53, 0xd2, 0xc5, 0x7a, 0xf0, 0x30,
                                 0xb5, 0x7e, 0xb2, 0x8a, 0xff, 0xc6, 0x81, 0xc4, 0x4b, 0xf2};
  std::uint8_t salt[16];
  for (int i = 0; i < 16; ++i) salt[i] = static_cast<std::uint8_t>(i + 1);
  Bytes pkt(70);
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i);
  XPlus x("xplus key");
  Bytes sealed = x.SealWithSalt(pkt, std::span<const std::uint8_t, 16>(salt));
  ASSERT_EQ(sealed.size(), 86u);
  EXPECT_TRUE(std::equal(salt, salt + 16, sealed.begin()));
  for (std::size_t i = 0; i < pkt.size(); ++i) ASSERT_EQ(sealed[16 + i], pkt[i] ^ hash[i % 32]) << i;
  ASSERT_TRUE(x.Open(sealed));
  EXPECT_EQ(sealed, pkt);
  Bytes again = pkt;
  x.Seal(again);
  ASSERT_TRUE(x.Open(again));
  EXPECT_EQ(again, pkt);
  Bytes tiny(16);
  EXPECT_FALSE(x.Open(tiny));
}

TEST(HysteriaOptions, DecodeWithKeyPaths) {
  auto base = [] {
    return tree::Tree{{"server", "h.test"}, {"server_port", 443}, {"auth_str", "pw"}, {"up_mbps", 20},
                      {"down_mbps", 100}};
  };
  struct Case {
    const char* key;
    tree::Tree value;
    std::string error;  // "" = accepted
  } cases[] = {
      {"", nullptr, ""},
      {"up_mbps", 0, "o.up_mbps: hysteria needs a rate of at least 1 Mbps"},
      {"down_mbps", 0, "o.down_mbps: hysteria needs a rate of at least 1 Mbps"},
      {"hop_interval", "5s", "o.hop_interval: must be at least 8s"},
      {"detour", "x", "o.detour: hysteria runs over QUIC and cannot go through a detour"},
      {"server_ports", tree::Tree::array({"9:3"}), "o.server_ports[0]: not a port range \"9:3\""},
      {"obfs", tree::Tree{{"type", "salamander"}}, "o.obfs: "},
      {"password", "p", "o.password: unknown field"},
  };
  for (const auto& c : cases) {
    tree::Tree o = base();
    if (*c.key) o[c.key] = c.value;
    auto d = Decode(o, "o");
    if (c.error.empty()) {
      ASSERT_TRUE(d) << d.error().message;
      EXPECT_EQ(d->up_bps, 2500000u);
      EXPECT_EQ(d->down_bps, 12500000u);
      EXPECT_EQ(d->quic.alpn, std::vector<std::string>{"hysteria"});
      EXPECT_EQ(d->quic.server_name, "h.test");
      EXPECT_EQ(d->hop_interval, std::chrono::seconds(10));
      EXPECT_EQ(d->quic.idle_timeout, std::chrono::seconds(20));
    } else {
      ASSERT_FALSE(d) << c.key;
      EXPECT_TRUE(d.error().message.starts_with(c.error)) << d.error().message;
    }
  }
  tree::Tree o = base();
  o["obfs"] = "xplus key";
  o["server_ports"] = tree::Tree::array({"2000:2001", "2005:2005"});
  o["hop_interval"] = "30s";
  o["tls"] = {{"enabled", true}, {"server_name", "s.test"}, {"alpn", tree::Tree::array({"hy", "x"})}};
  auto d = Decode(o, "o");
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->obfs, "xplus key");
  EXPECT_EQ(d->hop_ports, (std::vector<std::uint16_t>{2000, 2001, 2005}));
  EXPECT_EQ(d->hop_interval, std::chrono::seconds(30));
  EXPECT_EQ(d->quic.server_name, "s.test");
  EXPECT_EQ(d->quic.alpn, (std::vector<std::string>{"hy", "x"}));
}

}  // namespace
}  // namespace ostrel::proxycore::hysteria
