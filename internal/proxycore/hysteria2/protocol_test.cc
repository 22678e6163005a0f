#include "internal/proxycore/hysteria2/protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "internal/proxycore/hysteria2/hysteria2.h"

namespace ostrel::proxycore::hysteria2 {
namespace {

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Hysteria2Wire, VarintsAtTheirBoundaries) {
  struct Case {
    std::uint64_t v;
    Bytes bytes;
  } cases[] = {{0, {0x00}},
               {63, {0x3f}},
               {64, {0x40, 0x40}},
               {0x401, {0x44, 0x01}},
               {16383, {0x7f, 0xff}},
               {16384, {0x80, 0x00, 0x40, 0x00}},
               {(1u << 30) - 1, {0xbf, 0xff, 0xff, 0xff}},
               {1u << 30, {0xc0, 0, 0, 0, 0x40, 0, 0, 0}}};
  for (const auto& c : cases) {
    Bytes out;
    AppendVarint(out, c.v);
    EXPECT_EQ(out, c.bytes) << c.v;
    auto back = ReadVarint(c.bytes);
    ASSERT_TRUE(back) << c.v;
    EXPECT_EQ(back->first, c.v);
    EXPECT_EQ(back->second, c.bytes.size());
    EXPECT_FALSE(ReadVarint(std::span(c.bytes).first(c.bytes.size() - 1))) << "short input of " << c.v;
  }
}

TEST(Hysteria2Wire, TcpRequestAndResponseBytes) {
  EXPECT_EQ(TcpRequest("example.com:443", "pad"), Cat({{0x44, 0x01, 0x0f}, B("example.com:443"), {0x03}, B("pad")}));
  auto req = ParseTcpRequest(TcpRequest("[::1]:53", std::string(300, 'x')));
  ASSERT_TRUE(req && *req);
  EXPECT_EQ((*req)->address, "[::1]:53");

  Bytes ok = EncodeTcpResponse(true, "", "abc");
  EXPECT_EQ(ok, Cat({{0x00, 0x00, 0x03}, B("abc")}));
  // Every prefix is "more bytes needed"; the whole is the answer, and the
  // bytes after it are left alone.
  Bytes refused = Cat({EncodeTcpResponse(false, "blocked", std::string(200, 'p')), B("DATA")});
  for (std::size_t n = 0; n + 4 < refused.size(); ++n) {
    auto r = ParseTcpResponse(std::span(refused).first(n));
    ASSERT_TRUE(r) << n;
    EXPECT_FALSE(*r) << n;
  }
  auto r = ParseTcpResponse(refused);
  ASSERT_TRUE(r && *r);
  EXPECT_FALSE((*r)->ok);
  EXPECT_EQ((*r)->message, "blocked");
  EXPECT_EQ((*r)->size, refused.size() - 4);

  // Over the receiver's limits: a protocol error, not a wait.
  Bytes long_message = {0x00};
  AppendVarint(long_message, kMaxMessage + 1);
  EXPECT_FALSE(ParseTcpResponse(long_message));
  Bytes long_padding = {0x00, 0x00};
  AppendVarint(long_padding, kMaxPadding + 1);
  EXPECT_FALSE(ParseTcpResponse(long_padding));
  EXPECT_FALSE(ParseTcpResponse(Bytes{0x02, 0x00, 0x00}));
}

TEST(Hysteria2Wire, UdpMessageBytes) {
  UdpMessage m{1, 0, 0, 1, "[::1]:53", B("q")};
  Bytes want = Cat({{0, 0, 0, 1, 0, 0, 0, 1, 8}, B("[::1]:53"), B("q")});
  EXPECT_EQ(EncodeUdpMessage(m), want);
  auto back = ParseUdpMessage(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->address, "[::1]:53");
  EXPECT_EQ(back->payload, B("q"));
  EXPECT_EQ(UdpHeaderSize("[::1]:53"), want.size() - 1);
  for (Bytes bad : {Bytes{0, 0, 0, 1, 0, 0}, Bytes{0, 0, 0, 1, 0, 0, 2, 2, 1, 'a'}, Bytes{0, 0, 0, 1, 0, 0, 0, 0, 1, 'a'},
                    Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0}}) {
    EXPECT_FALSE(ParseUdpMessage(bad));
  }
}

TEST(Hysteria2Wire, FragmentsJoinInAnyOrderAndALostOneLosesThePacket) {
  std::string payload_text(3000, '\0');
  for (std::size_t i = 0; i < payload_text.size(); ++i) payload_text[i] = static_cast<char>(i * 7);
  Bytes payload = B(payload_text);
  auto parts = Fragment(5, 777, "10.0.0.1:53", payload, 1200);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) {
    EXPECT_LE(EncodeUdpMessage(p).size(), 1200u);
    EXPECT_EQ(p.packet, 777);
    EXPECT_EQ(p.count, 3);
  }
  // Fits: one message, packet id 0.
  auto one = Fragment(5, 777, "10.0.0.1:53", std::span(payload).first(100), 1200);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].packet, 0);
  EXPECT_TRUE(Fragment(5, 1, "10.0.0.1:53", payload, 10).empty());

  std::vector<UdpMessage> shuffled = parts;
  std::reverse(shuffled.begin(), shuffled.end());
  Reassembler r;
  std::optional<UdpMessage> whole;
  for (auto& p : shuffled) {
    EXPECT_FALSE(whole);
    whole = r.Add(p);
  }
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);

  // One fragment lost, then the next packet starts: nothing of the first.
  Reassembler lossy;
  EXPECT_FALSE(lossy.Add(parts[0]));
  EXPECT_FALSE(lossy.Add(parts[2]));
  auto next = Fragment(5, 778, "10.0.0.1:53", payload, 1200);
  EXPECT_FALSE(lossy.Add(next[0]));
  EXPECT_FALSE(lossy.Add(next[1]));
  auto got = lossy.Add(next[2]);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, payload);
  // A duplicate fragment does not complete a packet.
  Reassembler dup;
  EXPECT_FALSE(dup.Add(parts[0]));
  EXPECT_FALSE(dup.Add(parts[0]));
  EXPECT_FALSE(dup.Add(parts[1]));
}

TEST(Hysteria2Wire, SalamanderMatchesBlake2bOfKeyAndSalt) {
  // b2sum -l 256 over "secretkey" followed by the bytes 01..08.
  const std::uint8_t hash[32] = {0x8a, 0x87, 0x05, 0x6b, 0xbc, 0xc2, 0x61, 0x4b, 0x61, 0x61, 0x83,
                                 0x90, 0xc7, 0x14, 0xc4, 0x41, 0x7a, 0x3d, 0xb2, 0xb1, 0x0d, 0x58,
                                 0x05, 0xc0, 0xe7, 0x61, 0x6c, 0x86, 0x7f, 0x2b, 0x4b, 0x2c};
  const std::uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  Bytes pkt(70);
  for (std::size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<std::uint8_t>(i);
  Salamander s("secretkey");
  Bytes sealed = s.SealWithSalt(pkt, std::span<const std::uint8_t, 8>(salt));
  ASSERT_EQ(sealed.size(), 78u);
  EXPECT_TRUE(std::equal(salt, salt + 8, sealed.begin()));
  for (std::size_t i = 0; i < pkt.size(); ++i) {
    ASSERT_EQ(sealed[8 + i], pkt[i] ^ hash[i % 32]) << i;
  }
  Bytes opened = sealed;
  ASSERT_TRUE(s.Open(opened));
  EXPECT_EQ(opened, pkt);
  // Random salts round-trip; too short is dropped.
  Bytes again = pkt;
  s.Seal(again);
  EXPECT_NE(Bytes(again.begin() + 8, again.end()), pkt);
  ASSERT_TRUE(s.Open(again));
  EXPECT_EQ(again, pkt);
  Bytes tiny(8);
  EXPECT_FALSE(s.Open(tiny));
}

TEST(Hysteria2Wire, BandwidthTexts) {
  EXPECT_EQ(std::to_string(MbpsToBytes(100)), "12500000");
  struct Case {
    const char* answer;
    std::uint64_t client_up;
    std::uint64_t rate;
  } cases[] = {{"0", 5000, 5000}, {"3000", 5000, 3000}, {"9000", 5000, 5000}, {"auto", 5000, 0}, {"0", 0, 0},
               {"", 5000, 5000}};
  for (const auto& c : cases) {
    auto rx = ParseServerRx(c.answer);
    ASSERT_TRUE(rx) << c.answer;
    EXPECT_EQ(SendRate(*rx, c.client_up), c.rate) << c.answer << " / " << c.client_up;
  }
  EXPECT_FALSE(ParseServerRx("12x"));
  EXPECT_FALSE(ParseServerRx("99999999999999999999999"));
}

TEST(Hysteria2Options, PortRanges) {
  auto p = ExpandPorts({"443", "1000:1002", "1001:1003"}, "outbounds[0].server_ports");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(*p, (std::vector<std::uint16_t>{443, 1000, 1001, 1002, 1003}));
  for (std::string bad : {"0:10", "10:5", "a:b", "70000", "1:", ""}) {
    auto r = ExpandPorts({"443", bad}, "outbounds[0].server_ports");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message.rfind("outbounds[0].server_ports[1]: not a port range", 0), 0u) << r.error().message;
  }
}

TEST(Hysteria2Options, DecodeRefusesWithKeyPaths) {
  struct Case {
    tree::Tree object;
    std::string error;  // "" = accepted
  } cases[] = {
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}}, ""},
      {{{"server", "h.test"}, {"server_port", 443}}, "o.password: hysteria2 needs a password"},
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}, {"obfs", {{"type", "salamander"}, {"password", "abc"}}}},
       "o.obfs.password: salamander needs a password of at least 4 bytes"},
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}, {"obfs", {{"type", "gecko"}, {"password", "abcd"}}}},
       "o.obfs.type: unsupported obfs type \"gecko\""},
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}, {"detour", "x"}},
       "o.detour: hysteria2 runs over QUIC and cannot go through a detour"},
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}, {"hop_interval", "1s"}},
       "o.hop_interval: must be at least 5s"},
      {{{"server", "h.test"}, {"server_port", 443}, {"password", "p"}, {"colour", "red"}}, "o.colour: unknown field"},
  };
  for (const auto& c : cases) {
    auto o = Decode(c.object, "o");
    if (c.error.empty()) {
      ASSERT_TRUE(o) << o.error().message;
      EXPECT_EQ(o->quic.server_name, "h.test");
      EXPECT_EQ(o->quic.alpn, std::vector<std::string>{"h3"});
    } else {
      ASSERT_FALSE(o) << c.object.dump();
      EXPECT_EQ(o.error().message, c.error);
    }
  }
  auto full = Decode({{"server", "127.0.0.1"},
                      {"server_port", 443},
                      {"password", "p"},
                      {"up_mbps", 100},
                      {"down_mbps", 8},
                      {"server_ports", tree::Tree::array({"2000:2001"})},
                      {"hop_interval", "10s"},
                      {"tls", {{"enabled", true}, {"server_name", "s.test"}, {"alpn", tree::Tree::array({"x"})}}}},
                     "o");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->up_bps, 12500000u);
  EXPECT_EQ(full->down_bps, 1000000u);
  EXPECT_EQ(full->hop_ports, (std::vector<std::uint16_t>{2000, 2001}));
  EXPECT_EQ(full->hop_interval, std::chrono::seconds(10));
  EXPECT_EQ(full->quic.server_name, "s.test");
  EXPECT_EQ(full->quic.alpn, std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace ostrel::proxycore::hysteria2
