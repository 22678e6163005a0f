#include "internal/proxycore/wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

namespace ostrel::proxycore::wireguard {
namespace {

namespace ip = boost::asio::ip;

netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }

// A minimal IPv4 packet from `src` to `dst` carrying `body`.
Bytes Ip4(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst, std::string_view body) {
  Bytes p(20 + body.size(), 0);
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

std::string Body(ByteView p) { return std::string(p.begin() + 20, p.end()); }

// Two devices on a simulated wire with a hand-moved clock. A is the
// client (10.0.0.2), B the server (10.0.0.1) that only knows A's key.
struct Net {
  struct Wire {
    UdpEndpoint from, to;
    Bytes data;
  };
  TimePoint now = TimePoint() + std::chrono::hours(1);
  std::deque<Wire> wire;
  std::vector<std::string> delivered_a, delivered_b, log_a, log_b;
  bool drop_to_b = false;
  UdpEndpoint ep_a{ip::make_address("192.0.2.1"), 1000}, ep_b{ip::make_address("192.0.2.2"), 51820};
  Key ka = NewPrivateKey(), kb = NewPrivateKey();
  std::unique_ptr<Device> a, b;
  std::array<std::uint8_t, 3> reserved_seen{};

  struct Options {
    std::optional<Key> b_knows;  // the key B expects from A (A's own by default)
    std::array<std::uint8_t, 3> reserved{};
    std::chrono::seconds keepalive{0};
  };
  Net() : Net(Options{}) {}
  explicit Net(Options o) {
    auto b_knows = o.b_knows;
    DeviceConfig ca;
    ca.private_key = ka;
    PeerConfig pa;
    pa.public_key = PublicKey(kb);
    pa.endpoint = ep_b;
    pa.allowed_ips = {P("10.0.0.0/24")};
    pa.reserved = o.reserved;
    pa.persistent_keepalive = o.keepalive;
    ca.peers.push_back(pa);
    DeviceConfig cb;
    cb.private_key = kb;
    PeerConfig pb;
    pb.public_key = b_knows ? *b_knows : PublicKey(ka);
    pb.allowed_ips = {P("10.0.0.2/32")};
    cb.peers.push_back(pb);
    a = std::make_unique<Device>(ca, Device::Output{[this](const UdpEndpoint& to, ByteView d) {
                                                      if (!drop_to_b)
                                                        wire.push_back({ep_a, to, Bytes(d.begin(), d.end())});
                                                    },
                                                    [this](ByteView p) { delivered_a.push_back(Body(p)); },
                                                    [this](std::string l) { log_a.push_back(l); }});
    b = std::make_unique<Device>(cb, Device::Output{[this](const UdpEndpoint& to, ByteView d) {
                                                      wire.push_back({ep_b, to, Bytes(d.begin(), d.end())});
                                                    },
                                                    [this](ByteView p) { delivered_b.push_back(Body(p)); },
                                                    [this](std::string l) { log_b.push_back(l); }});
  }
  // Delivers everything on the wire; returns the number of datagrams.
  int Pump() {
    int n = 0;
    while (!wire.empty()) {
      Wire w = std::move(wire.front());
      wire.pop_front();
      ++n;
      if (w.to == ep_b) {
        std::copy(w.data.begin() + 1, w.data.begin() + 4, reserved_seen.begin());
        b->Receive(w.data, w.from, now);
      } else if (w.to == ep_a) {
        a->Receive(w.data, w.from, now);
      }
    }
    return n;
  }
  void Advance(std::chrono::milliseconds d) {
    now += d;
    a->Tick(now);
    b->Tick(now);
  }
};

TEST(DeviceTest, HandshakeOnFirstPacketThenDataBothWays) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "ping"), n.now);
  EXPECT_EQ(n.wire.size(), 1u);  // the initiation; the packet waits
  EXPECT_EQ(n.wire.front().data.size(), kInitiationSize);
  n.Pump();
  EXPECT_TRUE(n.a->HasSession(0));
  ASSERT_EQ(n.delivered_b, std::vector<std::string>{"ping"});
  EXPECT_TRUE(n.b->HasSession(0));
  EXPECT_EQ(n.b->PeerEndpoint(0), n.ep_a);
  n.b->SendPacket(Ip4({10, 0, 0, 1}, {10, 0, 0, 2}, "pong"), n.now);
  n.Pump();
  EXPECT_EQ(n.delivered_a, std::vector<std::string>{"pong"});
  ASSERT_FALSE(n.log_a.empty());
  EXPECT_NE(n.log_a.back().find("completed"), std::string::npos);
}

TEST(DeviceTest, ResponderWaitsForKeyConfirmation) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "x"), n.now);
  // Initiation to B only.
  auto init = std::move(n.wire.front());
  n.wire.clear();
  n.b->Receive(init.data, init.from, n.now);
  ASSERT_EQ(n.wire.size(), 1u);  // the response
  EXPECT_EQ(n.wire.front().data.size(), kResponseSize);
  auto resp = std::move(n.wire.front());
  n.wire.clear();
  // B has keys but no confirmation: its packet is queued, not sent.
  n.b->SendPacket(Ip4({10, 0, 0, 1}, {10, 0, 0, 2}, "early"), n.now);
  EXPECT_FALSE(n.b->HasSession(0));
  std::size_t sent_by_b = 0;
  for (const auto& w : n.wire) sent_by_b += w.from == n.ep_b && w.data[0] == kTransport;
  EXPECT_EQ(sent_by_b, 0u);
  n.wire.clear();
  n.a->Receive(resp.data, resp.from, n.now);
  n.Pump();
  EXPECT_TRUE(n.b->HasSession(0));
  EXPECT_EQ(n.delivered_b, std::vector<std::string>{"x"});
}

TEST(DeviceTest, AllowedIpsFilterBothDirections) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "ok"), n.now);
  n.Pump();
  // Nothing routes to 192.168.0.0/16 on A.
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {192, 168, 1, 1}, "nowhere"), n.now);
  EXPECT_TRUE(n.wire.empty());
  // A packet with a source outside A's allowed IPs on B is dropped.
  n.a->SendPacket(Ip4({10, 0, 0, 9}, {10, 0, 0, 1}, "spoofed"), n.now);
  n.Pump();
  EXPECT_EQ(n.delivered_b, std::vector<std::string>{"ok"});
}

// The header parser decides what a peer's plaintext delivers: the
// header's length of it, or nothing.
TEST(ParseIpHeaderTest, LengthCoversTheHeader) {
  Bytes v4 = Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "body");
  Bytes padded = v4;
  padded.resize(v4.size() + 8, 0);
  Bytes short_total = v4;  // total length 12, below the 20-byte header (found by fuzzing)
  short_total[3] = 12;
  Bytes ihl_4 = v4;
  ihl_4[0] = 0x44;
  Bytes options_past_total = v4;  // IHL 15 (60 bytes) in a 24-byte packet
  options_past_total[0] = 0x4f;
  Bytes past_end = v4;
  past_end[3] = std::uint8_t(v4.size() + 1);
  Bytes v6(48, 0);
  v6[0] = 0x60;
  v6[5] = 8;
  v6[8] = 0xfd;
  v6[24] = 0xfd;
  Bytes v6_past_end = v6;
  v6_past_end[5] = 9;
  Bytes version_5 = v4;
  version_5[0] = 0x55;
  struct Case {
    std::string name;
    Bytes packet;
    std::size_t length;  // 0: refused
  } cases[] = {
      {"ipv4", v4, v4.size()},
      {"ipv4 with padding", padded, v4.size()},
      {"total length below the header", short_total, 0},
      {"header length below 20", ihl_4, 0},
      {"header longer than the packet", options_past_total, 0},
      {"total length past the end", past_end, 0},
      {"ipv6", v6, 48},
      {"ipv6 payload past the end", v6_past_end, 0},
      {"version 5", version_5, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketAddrs a = ParseIpHeader(c.packet);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(a.destination.IsValid(), c.length != 0);
  }
}

TEST(DeviceTest, WrongServerKeyNeverCompletesAndGivesUp) {
  Net n(Net::Options{.b_knows = PublicKey(NewPrivateKey())});  // B expects someone else
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "x"), n.now);
  n.Pump();
  EXPECT_FALSE(n.a->HasSession(0));
  ASSERT_FALSE(n.log_b.empty());
  EXPECT_NE(n.log_b.back().find("unknown key"), std::string::npos);
  // Retries every 5 s (plus jitter), gives up after 90 s.
  int initiations = 1;
  for (int i = 0; i < 1000; ++i) {
    n.Advance(std::chrono::milliseconds(100));
    for (const auto& w : n.wire) initiations += w.data[0] == kInitiation;
    n.Pump();
  }
  EXPECT_GE(initiations, 16);
  EXPECT_LE(initiations, 19);
  ASSERT_GE(n.log_a.size(), 2u);
  EXPECT_NE(n.log_a[0].find("not answered within 5 seconds (wrong private_key or public_key"), std::string::npos)
      << n.log_a[0];
  ASSERT_FALSE(n.log_a.empty());
  EXPECT_NE(n.log_a.back().find("giving up"), std::string::npos);
  n.Advance(std::chrono::seconds(30));
  EXPECT_TRUE(n.wire.empty());
}

TEST(DeviceTest, LostResponseIsRetried) {
  Net n;
  n.drop_to_b = true;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "late"), n.now);
  n.Advance(std::chrono::seconds(4));
  EXPECT_TRUE(n.wire.empty());
  n.drop_to_b = false;
  n.Advance(std::chrono::milliseconds(1400));
  EXPECT_EQ(n.wire.size(), 1u);
  n.Pump();
  EXPECT_EQ(n.delivered_b, std::vector<std::string>{"late"});
}

TEST(DeviceTest, PassiveKeepaliveAndRekey) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "1"), n.now);
  n.Pump();
  // B received data and sent nothing: after 10 s it sends a keepalive.
  n.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(n.wire.empty());
  n.Advance(std::chrono::seconds(1));
  ASSERT_EQ(n.wire.size(), 1u);
  EXPECT_EQ(n.wire.front().data.size(), 32u);
  EXPECT_EQ(n.wire.front().from, n.ep_b);
  n.Pump();
  // After 120 s A's next packet starts a new handshake; the packet itself
  // still goes out on the old keys.
  n.Advance(std::chrono::seconds(111));
  n.Pump();
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "2"), n.now);
  ASSERT_EQ(n.wire.size(), 2u);
  EXPECT_EQ(n.wire[0].data[0], kTransport);
  EXPECT_EQ(n.wire[1].data[0], kInitiation);
  n.Pump();
  EXPECT_EQ(n.a->Handshakes(0), 2u);
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "3"), n.now);
  n.Pump();
  EXPECT_EQ(n.delivered_b, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(n.b->Handshakes(0), 2u);
}

TEST(DeviceTest, KeysExpireAfterRejectTime) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "1"), n.now);
  n.Pump();
  n.Advance(std::chrono::seconds(10));  // B's passive keepalive answers A
  n.Pump();
  n.Advance(std::chrono::seconds(171));
  n.Pump();
  n.b->SendPacket(Ip4({10, 0, 0, 1}, {10, 0, 0, 2}, "old"), n.now);
  // B may not use its keys of 181 s ago: it starts its own handshake to
  // A's last endpoint, and the packet waits for it.
  ASSERT_EQ(n.wire.size(), 1u);
  EXPECT_EQ(n.wire.front().data[0], kInitiation);
  n.Pump();
  EXPECT_EQ(n.delivered_a, std::vector<std::string>{"old"});
}

TEST(DeviceTest, RoamingFollowsTheLatestAuthenticatedSource) {
  Net n;
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "1"), n.now);
  n.Pump();
  n.ep_a = UdpEndpoint(ip::make_address("198.51.100.7"), 2000);
  n.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "2"), n.now);
  // A forged datagram from elsewhere does not move the endpoint.
  Bytes junk(64, 0);
  junk[0] = kTransport;
  n.b->Receive(junk, UdpEndpoint(ip::make_address("203.0.113.66"), 9), n.now);
  n.Pump();
  EXPECT_EQ(n.b->PeerEndpoint(0), n.ep_a);
  n.b->SendPacket(Ip4({10, 0, 0, 1}, {10, 0, 0, 2}, "back"), n.now);
  ASSERT_EQ(n.wire.size(), 1u);
  EXPECT_EQ(n.wire.front().to, n.ep_a);
}

TEST(DeviceTest, ReservedBytesGoOnEveryMessage) {
  Net r(Net::Options{.reserved = {7, 8, 9}});
  r.a->SendPacket(Ip4({10, 0, 0, 2}, {10, 0, 0, 1}, "x"), r.now);
  ASSERT_EQ(r.wire.size(), 1u);
  EXPECT_EQ(r.wire.front().data[1], 7);
  r.Pump();
  EXPECT_EQ(r.reserved_seen, (std::array<std::uint8_t, 3>{7, 8, 9}));
  EXPECT_EQ(r.delivered_b, std::vector<std::string>{"x"});
}

TEST(DeviceTest, PersistentKeepaliveRunsWithoutTraffic) {
  Net n(Net::Options{.keepalive = std::chrono::seconds(25)});
  // The first tick already starts a session.
  n.Advance(std::chrono::milliseconds(1));
  n.Pump();
  EXPECT_TRUE(n.a->HasSession(0));
  int keepalives = 0;
  for (int i = 0; i < 100; ++i) {
    n.Advance(std::chrono::seconds(1));
    for (const auto& w : n.wire) keepalives += w.from == n.ep_a && w.data.size() == 32;
    n.Pump();
  }
  EXPECT_EQ(keepalives, 4);
}

}  // namespace
}  // namespace ostrel::proxycore::wireguard
