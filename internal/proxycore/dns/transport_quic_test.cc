// "quic" (DNS over QUIC) and "h3" (DNS over HTTP/3) servers against the
// tests' own servers on the engine's QUIC layer: directly and through a
// "socks" detour to dante, 0-RTT with a server that takes it and one that
// turns it away, a server that never answers, truncated answers, the
// acknowledgements an exchange costs; and the HTTP/3 server checked with
// Debian's ngtcp2 client.

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/dns/dnstest_test.h"
#include "internal/proxycore/dns/quic_server_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/quic/quictest.h"

namespace ostrel::proxycore::dns {
namespace {

using testing::Addresses;
using testing::QuicDnsServer;
using testing::TestContext;

namespace fs = std::filesystem;

struct Kind {
  const char* type;
  bool h3;
};
constexpr Kind kKinds[] = {{"quic", false}, {"h3", true}};

class QuicTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
  }

  // A document whose final server "s" of `type` is at 127.0.0.1:`port`.
  std::string Doc(const char* type, std::uint16_t port, const std::string& detour = "") const {
    std::string s = std::string(R"({"type": ")") + type + R"(", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                    std::to_string(port) + R"(, "tls": {"server_name": "proxy.test", "certificate_path": ")" +
                    cert_.cert_path + R"("})";
    if (!detour.empty()) s += R"(, "detour": ")" + detour + R"(")";
    return R"({"dns": {"servers": [)" + s + R"(}], "final": "s"}})";
  }

  static failure::Result<Bytes> AskA(TestContext& ctx) {
    ExchangeOptions nocache;
    nocache.disable_cache = true;
    return ctx.Ask("a.test", kTypeA, nocache);
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
};

TEST_F(QuicTransportTest, AnswersDirectlyAndThroughADetourOnOneConnection) {
  const fs::path dir = testing::TempDir("dante");
  const int dante_port = testing::FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  const std::string socks =
      R"({"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": )" + std::to_string(dante_port) + "}";
  for (const Kind& k : kKinds) {
    for (const std::string detour : {"", "proxy"}) {
      const std::string name = std::string(k.type) + (detour.empty() ? " direct" : " through socks");
      QuicDnsServer server(cert_, k.h3);
      TestContext ctx;
      ASSERT_TRUE(ctx.AddOutbound(socks).has_value());
      auto built = ctx.Build(Doc(k.type, server.port(), detour));
      ASSERT_TRUE(built.has_value()) << name << ": " << built.error().message;
      for (int round = 0; round < 3; ++round) {
        auto a = AskA(ctx);
        ASSERT_TRUE(a.has_value()) << name << ": " << a.error().message << "\n" << dante->Log();
        EXPECT_EQ(Addresses(*a), std::vector<std::string>{"10.1.2.3"}) << name;
        EXPECT_EQ(ID(*a), 0x1234) << name;
      }
      auto nx = ctx.Ask("none.test", kTypeA);
      ASSERT_TRUE(nx.has_value()) << name << ": " << nx.error().message;
      EXPECT_EQ(Rcode(*nx), kNXDomain) << name;
      EXPECT_EQ(server.connections, 1) << name;
      EXPECT_EQ(server.queries, 4) << name;
      EXPECT_EQ(server.nonzero_ids, 0) << name;
      ctx.Stop();
    }
  }
  dante.reset();
  fs::remove_all(dir);
}

// A ticket of the first server makes the next connection resume it with the
// query in 0-RTT. The same ticket shown to a second server at the address,
// which cannot read it, is turned away there: the query goes again after
// the handshake and is answered.
TEST_F(QuicTransportTest, ZeroRttWhereTheServerTakesItAndAnAnswerWhereItDoesNot) {
  for (const Kind& k : kKinds) {
    auto seen = std::make_shared<quic::testing::EarlyPackets>();
    QuicDnsServer takes(cert_, k.h3, true, seen);
    for (int round = 0; round < 2; ++round) {
      TestContext ctx;
      ASSERT_TRUE(ctx.Build(Doc(k.type, takes.port())).has_value());
      auto a = AskA(ctx);
      ASSERT_TRUE(a.has_value()) << k.type << " " << round << ": " << a.error().message;
      EXPECT_EQ(Addresses(*a), std::vector<std::string>{"10.1.2.3"}) << k.type;
      EXPECT_EQ(seen->early > 0, round == 1) << k.type << " " << round << ": " << seen->early << " 0-RTT packets";
      // Let the ticket of this connection arrive before it goes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ctx.Stop();
    }
    auto turned = std::make_shared<quic::testing::EarlyPackets>();
    QuicDnsServer refuses(cert_, k.h3, true, turned);
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(k.type, refuses.port())).has_value());
    for (int round = 0; round < 2; ++round) {
      auto a = AskA(ctx);
      ASSERT_TRUE(a.has_value()) << k.type << " refused " << round << ": " << a.error().message;
      EXPECT_EQ(Addresses(*a), std::vector<std::string>{"10.1.2.3"}) << k.type;
    }
    EXPECT_GT(turned->early, 0) << k.type << ": no 0-RTT was tried";
    EXPECT_EQ(refuses.connections, 1) << k.type;
    ctx.Stop();
  }
}

TEST_F(QuicTransportTest, ASilentServerTimesOutByName) {
  asio::io_context io;
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = silent.local_endpoint().port();
  for (const Kind& k : kKinds) {
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(k.type, port)).has_value());
    auto r = AskA(ctx);
    ASSERT_FALSE(r.has_value()) << k.type;
    EXPECT_EQ(r.error().message,
              "dns server \"s\": quic handshake with 127.0.0.1:" + std::to_string(port) + ": timed out")
        << k.type;
    EXPECT_TRUE(r.error().Is(adapter::kErrTimeout)) << k.type << ": " << r.error().code;
    ctx.Stop();
  }
}

// The handshake goes through, the query is never heard: the exchange's own
// time limit ends the wait and names the server.
TEST_F(QuicTransportTest, AServerThatNeverAnswersTimesOutByName) {
  for (const Kind& k : kKinds) {
    QuicDnsServer deaf(cert_, k.h3, false, std::make_shared<quic::testing::EarlyPackets>(true));
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(k.type, deaf.port())).has_value());
    const auto start = std::chrono::steady_clock::now();
    auto r = AskA(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << k.type;
    EXPECT_NE(r.error().message.find(std::string(k.h3 ? "h3" : "doq") + " exchange with 127.0.0.1:" +
                                     std::to_string(deaf.port())),
              std::string::npos)
        << k.type << ": " << r.error().message;
    EXPECT_TRUE(r.error().Is(adapter::kErrTimeout)) << k.type << ": " << r.error().code;
    EXPECT_LT(took, kExchangeTimeout + std::chrono::seconds(2)) << k.type;
    EXPECT_EQ(deaf.connections, 1) << k.type;
    EXPECT_EQ(deaf.queries, 0) << k.type;
    ctx.Stop();
  }
}

TEST_F(QuicTransportTest, TruncatedAnswersFailAndNameTheServer) {
  for (const Kind& k : kKinds) {
    QuicDnsServer server(cert_, k.h3);
    server.truncate = true;
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(k.type, server.port())).has_value());
    auto r = AskA(ctx);
    ASSERT_FALSE(r.has_value()) << k.type;
    const std::string want = k.h3 ? "dns server \"s\": h3: bad DNS message in the reply"
                                  : "dns server \"s\": doq: dns: the message is cut short (20 of 65535 bytes)";
    EXPECT_EQ(r.error().message, want) << k.type;
    // The connection stays: an answer in full afterwards comes on it.
    server.truncate = false;
    auto a = AskA(ctx);
    ASSERT_TRUE(a.has_value()) << k.type << ": " << a.error().message;
    EXPECT_EQ(server.connections, 1) << k.type;
    ctx.Stop();
  }
}

// Counts the packets with a short header (1-RTT) a server sends and takes.
class ShortPackets final : public quic::PacketFilter {
 public:
  void Seal(Bytes& p) override {
    if (!p.empty() && !(p[0] & 0x80)) ++sent;
  }
  bool Open(Bytes& d) override {
    if (!d.empty() && !(d[0] & 0x80)) ++taken;
    return true;
  }
  std::atomic<int> sent{0}, taken{0};
};

// An answer carries the acknowledgement of its query, and the client's
// acknowledgement of the answer still comes when no query follows: the
// server never sends an acknowledgement alone, nor an answer again.
TEST_F(QuicTransportTest, AnswersCarryTheAcknowledgementAndAreNeverSentTwice) {
  for (const Kind& k : kKinds) {
    auto count = std::make_shared<ShortPackets>();
    QuicDnsServer server(cert_, k.h3, false, count);
    TestContext ctx;
    ASSERT_TRUE(ctx.Build(Doc(k.type, server.port())).has_value());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(AskA(ctx).has_value()) << k.type;  // the handshake's tail
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    constexpr int kBackToBack = 20, kSpaced = 5;
    const int sent = count->sent, taken = count->taken;
    for (int i = 0; i < kBackToBack; ++i) ASSERT_TRUE(AskA(ctx).has_value()) << k.type;
    // Farther apart than the server's probe time-out (its RTT and the
    // client's 25 ms allowance), after which an unacknowledged answer goes
    // out again.
    for (int i = 0; i < kSpaced; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
      ASSERT_TRUE(AskA(ctx).has_value()) << k.type;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // One packet per answer, and now and then more stream credit.
    EXPECT_LE(count->sent - sent, kBackToBack + kSpaced + 2) << k.type;
    // Each spaced answer was acknowledged on its own.
    EXPECT_GE(count->taken - taken, kBackToBack + 2 * kSpaced) << k.type;
    EXPECT_EQ(server.connections, 1) << k.type;
    ctx.Stop();
  }
}

// Debian's ngtcp2 client asks the HTTP/3 server with a GET.
TEST_F(QuicTransportTest, TheHttp3ServerAnswersNgtcp2sClient) {
  if (!prototest::HasProgram("gtlsclient")) GTEST_SKIP() << "ngtcp2-client is not installed";
  QuicDnsServer server(cert_, true);
  auto q = BuildQuery("a.test", kTypeA, 0);
  ASSERT_TRUE(q.has_value());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string b64;
  unsigned bits = 0, n = 0;
  for (std::uint8_t b : *q) {
    bits = (bits << 8) | b;
    n += 8;
    while (n >= 6) b64.push_back(kAlphabet[(bits >> (n -= 6)) & 0x3f]);
  }
  if (n > 0) b64.push_back(kAlphabet[(bits << (6 - n)) & 0x3f]);
  const fs::path out = dir_.path() / "download";
  fs::create_directories(out);
  const std::string port = std::to_string(server.port());
  std::string cmd = "timeout 10 gtlsclient -q --exit-on-all-streams-close --download=" + out.string() +
                    " 127.0.0.1 " + port + " https://127.0.0.1:" + port + "/dns-query?dns=" + b64 + " >" +
                    (dir_.path() / "client.log").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string body;
  for (const auto& e : fs::directory_iterator(out)) {
    std::ifstream f(e.path(), std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(f), {});
  }
  Bytes reply(body.begin(), body.end());
  EXPECT_EQ(AnswerAddresses(reply).size(), 1u) << body.size() << " bytes";
  EXPECT_EQ(server.queries, 1);
}

}  // namespace
}  // namespace ostrel::proxycore::dns
