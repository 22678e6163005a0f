// The tuic outbound: its commands against hand-built bytes, and the
// outbound against a small TUIC v5 server written here on our QUIC layer
// (exporter-token authentication, Connect streams, Packet commands in
// datagrams and on unidirectional streams), inside a running core.

#include "internal/proxycore/tuic/tuic.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/quictest.h"
#include "internal/proxycore/tuic/test_server.h"

namespace ostrel::proxycore::tuic {
namespace {

using adapter::Destination;
using quic::testing::Loopback;
using quic::testing::RunOn;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

// The same UUID as kUuidBytes, in text form: each pair of hex digits is one byte and the dashes
// carry nothing. Change both together, because the options take this text while the test server
// compares against the bytes.
constexpr const char* kUuid = "6ba85179-d7a6-4d6a-8a4c-3b1b0b3a4f5e";
const Uuid kUuidBytes = {0x6b, 0xa8, 0x51, 0x79, 0xd7, 0xa6, 0x4d, 0x6a, 0x8a, 0x4c, 0x3b, 0x1b, 0x0b, 0x3a, 0x4f, 0x5e};

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(TuicWire, CommandBytes) {
  EXPECT_EQ(Heartbeat(), (Bytes{0x05, 0x04}));
  EXPECT_EQ(Dissociate(0x1234), (Bytes{0x05, 0x03, 0x12, 0x34}));
  // Address type 0x00 is a host name, followed by its length, 0x0b for the 11 characters of
  // "example.com". The port comes last with the high byte first: 443 is 0x01 0xbb.
  Bytes connect = {0x05, 0x01, 0x00, 0x0b};
  auto name = B("example.com");
  connect.insert(connect.end(), name.begin(), name.end());
  connect.push_back(0x01);
  connect.push_back(0xbb);
  EXPECT_EQ(Connect(Destination::FromHost("example.com", 443)), connect);
  std::array<std::uint8_t, 32> token{};
  token[31] = 9;
  Bytes auth = Authenticate(kUuidBytes, token);
  // Two bytes of version and command, 16 of UUID and 32 of token make 50, so the token's last byte
  // sits at index 49. The assertion stops the test before the lines below index a shorter buffer.
  ASSERT_EQ(auth.size(), 50u);
  EXPECT_EQ(auth[1], 0x00);
  EXPECT_TRUE(std::equal(kUuidBytes.begin(), kUuidBytes.end(), auth.begin() + 2));
  EXPECT_EQ(auth[49], 9);
}

// Each case is encoded and compared byte for byte, then parsed back. The second half of the parse
// result is the number of bytes consumed, which tells a caller where the payload begins. Port 258
// is 0x0102, so swapped port bytes would show.
TEST(TuicWire, AddressesRoundTrip) {
  struct Case {
    std::optional<Destination> dest;
    Bytes bytes;
  } cases[] = {
      {std::nullopt, {0xff}},
      {Destination::FromHost("1.2.3.4", 53), {0x01, 1, 2, 3, 4, 0, 53}},
      {Destination::FromHost("::1", 80), {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}},
      {Destination::FromHost("a.b", 258), {0x00, 3, 'a', '.', 'b', 1, 2}},
  };
  for (const auto& c : cases) {
    Bytes out;
    AppendAddress(out, c.dest);
    EXPECT_EQ(out, c.bytes);
    auto back = ParseAddress(c.bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, c.dest);
    EXPECT_EQ(back->second, c.bytes.size());
    // An address that lacks its last byte must be refused. The None address is the single byte
    // 0xff, and cutting that would leave an empty input, a different case.
    if (c.bytes.size() > 1) {
      EXPECT_FALSE(ParseAddress(std::span(c.bytes).first(c.bytes.size() - 1)));
    }
  }
  EXPECT_FALSE(ParseAddress(Bytes{0x07, 0, 0}));
}

TEST(TuicWire, PacketsFragmentWithNoneAddressesAndJoin) {
  Bytes payload(3000);
  // 13 is odd, so the pattern passes through all 256 byte values before it repeats. A piece joined
  // at a wrong offset therefore changes the payload, unless it is off by a multiple of 256.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 13);
  auto dest = Destination::FromHost("10.0.0.1", 53);
  auto parts = Fragment(7, 99, dest, payload, 1200);
  // Two datagrams of 1200 bytes cannot hold 3000 bytes of payload, but three can, even with 10
  // bytes of header and a 7-byte IPv4 address in the first.
  ASSERT_EQ(parts.size(), 3u);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    Bytes wire = EncodePacket(parts[i]);
    EXPECT_LE(wire.size(), 1200u);
    if (i > 0) {
      // Header: 05 02 assoc pkt total index size, then the None address.
      EXPECT_EQ(wire[10], 0xff) << i;
      // The fields add up as 2 (version, command) + 2 + 2 (association, packet) + 1 + 1 (total,
      // index) + 2 (size) = 10, and the None address makes 11.
      EXPECT_EQ(wire.size(), 11 + parts[i].payload.size());
    }
    auto back = ParsePacket(wire);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->index, i);
    EXPECT_EQ(back->total, 3);
  }
  Reassembler r;
  // The pieces arrive as last, first, middle, and only the one that completes the set yields a
  // packet. The destination must come from piece 0, as the others carry the None address.
  EXPECT_FALSE(r.Add(parts[2]));
  EXPECT_FALSE(r.Add(parts[0]));
  auto whole = r.Add(parts[1]);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->payload, payload);
  EXPECT_EQ(whole->address, dest);
  // A size that does not match the rest is refused.
  Bytes bad = EncodePacket(parts[1]);
  bad.pop_back();
  EXPECT_FALSE(ParsePacket(bad));
}

TEST(TuicOptions, DecodeRefusesWithKeyPaths) {
  // Builds a new, valid tree on each call, so a case's change cannot leak into the next and the
  // refusal can only come from the key under test.
  auto base = [] {
    return tree::Tree{{"server", "t.test"}, {"server_port", 443}, {"uuid", kUuid}, {"password", "p"}};
  };
  struct Case {
    std::string key;
    tree::Tree value;
    std::string error;
  } cases[] = {
      {"uuid", "not-a-uuid", "o.uuid: not a UUID \"not-a-uuid\""},
      {"congestion_control", "vegas", "o.congestion_control: unknown congestion control \"vegas\""},
      {"udp_relay_mode", "carrier", "o.udp_relay_mode: unknown UDP relay mode \"carrier\""},
      {"detour", "x", "o.detour: tuic runs over QUIC and cannot go through a detour"},
      {"colour", "red", "o.colour: unknown field"},
      // Port hopping belongs to the hysteria outbounds only.
      {"server_ports", tree::Tree::array({"443:444"}), "o.server_ports: unknown field"},
      {"hop_interval", "30s", "o.hop_interval: unknown field"},
  };
  for (const auto& c : cases) {
    tree::Tree o = base();
    o[c.key] = c.value;
    // The second argument is the path of the object in the configuration. Errors start with it,
    // hence "o.uuid: ..." in the table.
    auto r = Decode(o, "o");
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().message, c.error);
  }
  tree::Tree o = base();
  o["congestion_control"] = "NewReno";
  o["udp_relay_mode"] = "quic";
  o["heartbeat"] = "10s";
  auto r = Decode(o, "o");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->uuid, kUuidBytes);
  EXPECT_EQ(r->quic.congestion, quic::Congestion::kReno);
  EXPECT_EQ(r->relay, RelayMode::kQuic);
  EXPECT_EQ(r->heartbeat, std::chrono::seconds(10));
  EXPECT_TRUE(r->quic.alpn.empty());
  // With no "tls" object in the tree, the server name falls back to the value of "server".
  EXPECT_EQ(r->quic.server_name, "t.test");
}

using Server = TestServer;

class TuicTest : public quic::testing::OutboundTest<RegisterOutbound> {
 protected:
  tree::Tree Outbound(std::uint16_t port, std::string uuid, std::string password, std::string mode = "native") {
    return {{"type", "tuic"},
            {"tag", "tuic"},
            {"server", "127.0.0.1"},
            {"server_port", port},
            {"uuid", uuid},
            {"password", password},
            {"udp_relay_mode", mode},
            {"congestion_control", "bbr"},
            {"tls", Tls()}};
  }
};

TEST_F(TuicTest, CurlThroughTheCore) {
  if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl not installed";
  Server server(cert_, kUuidBytes, "pw");
  // A fatal assertion inside the helper only returns from the helper. The wrapper ends this test
  // as well, so the counters below are not read after a failed transfer. 3 << 20 is 3 MiB.
  ASSERT_NO_FATAL_FAILURE(
      quic::testing::CurlThroughCore(dir_, Outbound(server.port(), kUuid, "pw"), http_.port(), 3 << 20));
  EXPECT_GE(server.auth_ok, 1);
  EXPECT_EQ(server.auth_bad, 0);
  EXPECT_EQ(server.connects, 2);
}

TEST_F(TuicTest, WrongUuidOrPasswordEndsTheConnection) {
  Server server(cert_, kUuidBytes, "pw");
  // First an unknown UUID with the right password, then the known UUID with a wrong one. One
  // server sees both attempts, so its counters are checked after the loop. Both pairs must deduce
  // to the same type, which works because kUuid is a const char* like the literals.
  for (auto [uuid, password] : {std::pair{"00000000-0000-0000-0000-000000000001", "pw"}, std::pair{kUuid, "guess"}}) {
    auto out = Make(Outbound(server.port(), uuid, password));
    ASSERT_TRUE(out) << out.error().message;
    // The coroutine reads its captures through this temporary lambda, which lives until the end of
    // the statement. That is long enough because RunOn hands back the finished result.
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto s = co_await (*out)->DialStream(cc, Destination::FromHost("127.0.0.1", http_.port()));
      // The refusal may surface at the dial or only in the exchange that follows; the test accepts
      // either.
      if (!s) co_return std::unexpected(s.error());
      co_return co_await prototest::HttpExchange(**s, prototest::GetRequest(100));
    }());
    EXPECT_FALSE(r) << uuid << " " << password;
    (void)(*out)->Close();
    // The log says why the connection ended.
    auto lines = ctx_.logs()->Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("quic connection closed by server with application error 0x101: authentication failed") !=
             std::string::npos;
    })) << (lines.empty() ? "no log" : lines.back());
  }
  EXPECT_EQ(server.auth_bad, 2);
  // No Connect may be counted for a client that failed to authenticate.
  EXPECT_EQ(server.connects, 0);
}

// UDP both ways in each relay mode: a small and a fragmented payload, two
// sessions on one connection; each session's end dissociates it; a DNS query
// reaches unbound.
TEST_F(TuicTest, UdpInBothRelayModes) {
  prototest::UdpEcho echo;
  for (std::string mode : {"native", "quic"}) {
    // A new server for each mode starts its counters at zero, so the checks at the end of the
    // round count that mode alone.
    Server server(cert_, kUuidBytes, "pw");
    auto out = Make(Outbound(server.port(), kUuid, "pw", mode));
    ASSERT_TRUE(out) << out.error().message;
    auto dest = Destination::FromHost("127.0.0.1", echo.port());
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Status> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto a = co_await (*out)->ListenPacket(cc, dest);
      if (!a) co_return std::unexpected(a.error());
      auto b = co_await (*out)->ListenPacket(cc, dest);
      if (!b) co_return std::unexpected(b.error());
      for (std::size_t size : {40, 3000}) {
        // The two sessions take turns at each size, so both associations are open and in use while
        // the fragmented payloads pass.
        for (auto* pc : {a->get(), b->get()}) {
          if (auto s = co_await quic::testing::EchoOnce(*pc, dest, size); !s) co_return s;
        }
      }
      (*a)->Close();
      co_return failure::Status{};
    }());
    EXPECT_TRUE(r) << mode << ": " << r.error().message;
    // Both associations end (a closed, b dropped); the DNS query's too, when
    // unbound could be started.
    int sessions = 2;
    std::uint16_t dns_port = 0;
    if (auto unbound = quic::testing::StartUnbound(dir_, dns_port)) {
      auto d = RunOn(ctx_.io(), quic::testing::AskDns(**out, dns_port));
      EXPECT_TRUE(d) << mode << ": " << d.error().message;
      ++sessions;
    }
    // The Dissociate travels on a stream of its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The client's own work, sending the Dissociate included, needs this context to run, so the
    // wait drives it instead of sleeping. The 20 ms limit returns control to check the count and
    // the deadline even when no handler is ready.
    while (server.dissociates < sessions && std::chrono::steady_clock::now() < deadline) {
      ctx_.io().run_one_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(server.dissociates, sessions) << mode;
    if (mode == "quic") {
      // Two sessions sending two payloads each give four packets. The DNS query can add more, so
      // this is a lower bound.
      EXPECT_GE(server.uni_packets, 4);
    }
    (void)(*out)->Close();
  }
}

// "zero_rtt_handshake": a later connection to the server resumes, and its
// first Connect goes out in 0-RTT packets ahead of the authentication,
// which follows the handshake; the server holds the relay until then.
TEST_F(TuicTest, ZeroRttSendsTheFirstRelayEarly) {
  // Shared with the server, which records the 0-RTT packets it sees; the test reads the count
  // after each round.
  auto seen = std::make_shared<quic::testing::EarlyPackets>();
  Server server(cert_, kUuidBytes, "pw", true, seen);
  tree::Tree o = Outbound(server.port(), kUuid, "pw");
  o["zero_rtt_handshake"] = true;
  // Round 0 has nothing to resume and makes a full handshake; round 1 resumes. Each round builds
  // its own outbound, so what round 1 resumes from has to outlive the Close of the first.
  for (int round = 0; round < 2; ++round) {
    auto out = Make(o);
    ASSERT_TRUE(out) << out.error().message;
    auto r = RunOn(ctx_.io(), [&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{ctx_.io().get_executor(), nullptr, {}};
      auto s = co_await (*out)->DialStream(cc, Destination::FromHost("127.0.0.1", http_.port()));
      if (!s) co_return std::unexpected(s.error());
      co_return co_await prototest::HttpExchange(**s, prototest::GetRequest(20000));
    }());
    ASSERT_TRUE(r) << round << ": " << r.error().message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 20000 bytes.
    EXPECT_TRUE(*r == prototest::Pattern(20000)) << round;
    // Checks both directions: no early packet in round 0, at least one in round 1.
    EXPECT_EQ(seen->early > 0, round == 1) << round << ": " << seen->early << " 0-RTT packets";
    (void)(*out)->Close();
  }
  // Resuming does not replace authentication: both connections authenticate. Two Connects in all
  // also mean that the early one was not counted a second time after the handshake.
  EXPECT_EQ(server.auth_ok, 2);
  EXPECT_EQ(server.auth_bad, 0);
  EXPECT_EQ(server.connects, 2);
}

}  // namespace
}  // namespace ostrel::proxycore::tuic
