// Queries from the test to the "dns-in" inbound on loopback, routed to the
// DNS router as "hijack-dns" does: hosts answers, IPv4 only, fake IP.

#include "internal/proxycore/dns/inbound.h"

#include <set>

#include <gtest/gtest.h>

#include "internal/proxycore/dns/dnstest_test.h"

namespace ostrel::proxycore::dns {
namespace {

using testing::Addresses;
using testing::FreePort;
using testing::ScriptedTransport;
using testing::TestContext;

// The order of the rules matters. The nas.lan names also fit the later "lan" suffix rule, yet the
// tests expect them answered from the predefined records, without the scripted server. A
// predefined rule with no "answer" stands for an empty reply with code NOERROR: "nas.lan" AAAA is
// expected to give no addresses and no TTL. Names outside "lan" reach the last rule, so
// "video.example" gets a fake address with its TTL rewritten to 30.
constexpr std::string_view kDoc = R"({
  "dns": {
    "servers": [
      {"type": "scripted", "tag": "dns-direct"},
      {"type": "fakeip", "tag": "dns-fake", "inet4_range": "198.18.0.0/15"}
    ],
    "rules": [
      {"domain": ["nas.lan"], "query_type": ["A"], "action": "predefined", "answer": ["nas.lan. 60 IN A 10.0.0.5"]},
      {"domain_suffix": [".nas.lan"], "query_type": ["A"], "action": "predefined", "answer": ["*.nas.lan. 60 IN A 10.0.0.6"]},
      {"domain": ["nas.lan"], "query_type": ["AAAA"], "action": "predefined"},
      {"domain_suffix": ["nas.lan"], "action": "predefined"},
      {"domain_suffix": ["lan"], "server": "dns-direct"},
      {"query_type": ["A", "AAAA"], "server": "dns-fake", "rewrite_ttl": 30}
    ],
    "final": "dns-direct",
    "strategy": "ipv4_only"
  }
})";

// Each test gets its own router context and scripted server, so query and session counts start
// afresh. A test starts its inbound itself, since the listen options are what differ.
class InboundTest : public ::testing::Test {
 protected:
  InboundTest() : direct_("dns-direct", {{"printer.lan", {"10.0.0.7", "fd00::7"}}}) {}
  void SetUp() override { ASSERT_TRUE(ctx_.Build(kDoc, nullptr, {{"dns-direct", &direct_}}).has_value()); }
  void TearDown() override { ctx_.Stop(); }

  // Declared before ctx_, which is given a pointer to it in SetUp: members are destroyed in
  // reverse order, so the transport outlives the context.
  ScriptedTransport direct_;
  TestContext ctx_;
};

// The fixed ID lets a test check that the reply echoes it. The result is dereferenced unchecked,
// so `name` must be one BuildQuery accepts.
Bytes Query(const std::string& name, std::uint16_t type) { return *BuildQuery(name, type, 0x4242); }

TEST_F(InboundTest, AnswersUDPQueriesFromTheRules) {
  std::uint16_t port = FreePort();
  auto in = ctx_.StartInbound(R"({"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": )" +
                              std::to_string(port) + R"(, "network": "udp"})");
  ASSERT_TRUE(in.has_value()) << in.error().message;
  struct Case {
    const char* name;
    std::string qname;
    std::uint16_t type;
    std::vector<std::string> addrs;
    // nullopt where the reply has neither answer nor authority records, which is what MinTTL then
    // returns.
    std::optional<std::uint32_t> ttl;
  };
  // The cases share one running context, and the checks after the loop rely on what they leave
  // behind: the fake address handed to video.example and the scripted server's query count.
  const std::vector<Case> cases = {
      {"hosts name", "nas.lan", kTypeA, {"10.0.0.5"}, 60},
      {"hosts subdomain", "disk.NAS.lan", kTypeA, {"10.0.0.6"}, 60},
      {"hosts AAAA empty", "nas.lan", kTypeAAAA, {}, std::nullopt},
      {"hosts other type empty", "nas.lan", 16, {}, std::nullopt},
      {"IPv4 only keeps the A answer", "printer.lan", kTypeA, {"10.0.0.7"}, 300},
      {"IPv4 only drops AAAA", "printer.lan", kTypeAAAA, {}, std::nullopt},
      {"fake IP", "video.example", kTypeA, {"198.18.0.1"}, 30},
      {"fake IPv6 refused by the strategy", "video.example", kTypeAAAA, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes q = Query(c.qname, c.type);
    Bytes r = testing::UdpQuery(port, q);
    // Stops the test here, because ID and Rcode read an empty reply as 0 and would hide that
    // nothing came back.
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(ID(r), 0x4242) << c.name;
    EXPECT_EQ(Rcode(r), kNoError) << c.name;
    EXPECT_EQ(Addresses(r), c.addrs) << c.name;
    EXPECT_EQ(MinTTL(r), c.ttl) << c.name;
  }
  // The record comes from "*.nas.lan", but the reply has to name the host that was asked for.
  auto d = Describe(testing::UdpQuery(port, Query("disk.nas.lan", kTypeA)));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->answers.at(0).name, "disk.nas.lan");
  EXPECT_EQ(ctx_.dns().FakeIPDomain(*netaddr::Addr::Parse("198.18.0.1")), "video.example");
  // Of all the names asked so far, just printer.lan belongs to this server: the nas.lan names have
  // predefined answers and video.example gets a fake address.
  EXPECT_EQ(direct_.queries.load(), 1);  // AAAA never reached the server
  EXPECT_EQ(ctx_.hijack().LastInbound(), "dns-in");
  // No TCP listener with "network": "udp".
  EXPECT_TRUE(testing::TcpQuery(port, Query("nas.lan", kTypeA)).empty());
  ASSERT_TRUE((*in)->Close().has_value());
}

TEST_F(InboundTest, AnswersTCPWhenNoNetworkIsGiven) {
  std::uint16_t port = FreePort();
  auto in = ctx_.StartInbound(R"({"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": )" +
                              std::to_string(port) + "}");
  ASSERT_TRUE(in.has_value()) << in.error().message;
  // Without "network" both tcp and udp keep their default of true, so the same port number must
  // answer over either protocol.
  Bytes r = testing::TcpQuery(port, Query("nas.lan", kTypeA));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(Addresses(r), std::vector<std::string>{"10.0.0.5"});
  EXPECT_EQ(Addresses(testing::UdpQuery(port, Query("nas.lan", kTypeA))), std::vector<std::string>{"10.0.0.5"});
  ASSERT_TRUE((*in)->Close().has_value());
}

TEST_F(InboundTest, ManyQueriesOfOneClientAreAllAnswered) {
  std::uint16_t port = FreePort();
  auto in = ctx_.StartInbound(R"({"type": "direct", "tag": "dns-in", "listen": "127.0.0.1", "listen_port": )" +
                              std::to_string(port) + R"(, "network": "udp"})");
  ASSERT_TRUE(in.has_value());
  asio::io_context io;
  // One socket means one source address and port for all 50 queries, which is what makes them a
  // single client to the inbound.
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  timeval tv{3, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    // The loop index is the message ID, so each reply can be told apart. The names match the fake
    // IP rule, so the scripted server is not needed.
    Bytes q = *BuildQuery("n" + std::to_string(i) + ".example", kTypeA, static_cast<std::uint16_t>(i));
    s.send_to(asio::buffer(q), to);
  }
  // A set, so that a reply received twice counts once and cannot stand in for a missing one.
  std::set<std::uint16_t> ids;
  Bytes buf(4096);
  for (int i = 0; i < kCount; ++i) {
    asio::ip::udp::endpoint from;
    ErrorCode ec;
    std::size_t n = s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) break;
    // The view covers the n bytes just received; the rest of the buffer may still hold an earlier,
    // longer reply.
    ids.insert(ID(Wire(buf.data(), n)));
  }
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  // Fifty datagrams from one endpoint have to share one session instead of opening one each.
  EXPECT_EQ(ctx_.hijack().sessions.load(), 1);
  ASSERT_TRUE((*in)->Close().has_value());
}

// The path passed to the decoder prefixes each message, so the error points at the exact key in
// the document. The cases cover a host name where an address is needed, a port above 65535, an
// unsupported network and a key the decoder does not know.
TEST(InboundOptionsTest, BadOptionsNameTheKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"listen": "localhost", "listen_port": 53})", "inbounds[0].listen: want an IP address, got \"localhost\""},
      {R"({"listen_port": 70000})", "inbounds[0].listen_port: 70000 is out of range (0 to 65535)"},
      {R"({"network": "icmp"})", "inbounds[0].network: want \"tcp\" or \"udp\", got \"icmp\""},
      {R"({"override_address": "1.1.1.1"})", "inbounds[0].override_address: unknown field"},
  };
  for (const auto& [json, want] : cases) {
    auto o = DecodeDirectInbound(testing::JSON(json), "inbounds[0]");
    ASSERT_FALSE(o.has_value()) << json;
    EXPECT_EQ(o.error().message, want);
  }
}

}  // namespace
}  // namespace ostrel::proxycore::dns
