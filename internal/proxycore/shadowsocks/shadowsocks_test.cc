// Unit checks of the option decoder and keys, and streams and datagrams
// through a real ss-server (shadowsocks-libev) on loopback.

#include "internal/proxycore/shadowsocks/shadowsocks.h"

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore::shadowsocks {

using adapter::Destination;
using cipher::Bytes;
namespace {

using prototest::TestContext;

// Joins the text without escaping, so method and password must hold no quotes or backslashes. A
// non-empty extra must start with its own comma.
std::string Outbound(const std::string& method, const std::string& password, std::uint16_t port,
                     const std::string& extra = "") {
  return R"({"type":"shadowsocks","tag":"ss","server":"127.0.0.1","server_port":)" + std::to_string(port) +
         R"(,"method":")" + method + R"(","password":")" + password + "\"" + extra + "}";
}

// Each case spoils one option and expects creation to fail with a message that leads to it: port
// 0, for one, is reported under outbounds[0].server_port.
TEST(ShadowsocksOptionsTest, RefusesBadOptions) {
  struct Case {
    std::string json;
    // The start of the message; more detail may follow it, as the check is starts_with.
    std::string error;
  } cases[] = {
      {Outbound("rc4", "x", 1), "outbounds[0].method: unknown shadowsocks method \"rc4\""},
      {Outbound("2022-blake3-aes-128-gcm", "c2hvcnQ=", 1),
       "outbounds[0]: password: a 2022-blake3-aes-128-gcm key is 16 bytes in base64"},
      {Outbound("2022-blake3-chacha20-poly1305",
                "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=:MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=", 1),
       "outbounds[0]: password: 2022-blake3-chacha20-poly1305 takes one key (identity keys need an AES method)"},
      {Outbound("aes-128-gcm", "x", 1, R"(,"plugin":"simple-obfs")"),
       "outbounds[0].plugin: shadowsocks plug-in \"simple-obfs\" is not supported"},
      {Outbound("aes-128-gcm", "x", 1, R"(,"colour":"red")"), "outbounds[0].colour: unknown field"},
      {Outbound("aes-128-gcm", "x", 0), "outbounds[0].server_port: expected a port from 1 to 65535"},
      {Outbound("aes-128-gcm", "x", 1, R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k"}})"),
       "outbounds[0].tls.reality.public_key: expected 32 bytes in base64url"},
  };
  TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  for (const auto& c : cases) {
    auto r = ctx.Create(c.json);
    // Must be an ASSERT, because r.error() may be read only when r holds an error.
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

// The last part of the password becomes key and the parts before it go to ipsk. The two parts
// differ in content, so a swap would show.
TEST(ShadowsocksKeysTest, TwentyTwentyTwoKeysSplitIdentityKeys) {
  const Method* m = FindMethod("2022-blake3-aes-128-gcm");
  ASSERT_NE(m, nullptr);
  auto k = MakeKeys(*m, "AAAAAAAAAAAAAAAAAAAAAA==:AQEBAQEBAQEBAQEBAQEBAQ==");
  ASSERT_TRUE(k) << k.error().message;
  ASSERT_EQ(k->ipsk.size(), 1u);
  EXPECT_EQ(k->ipsk[0], Bytes(16, 0));
  EXPECT_EQ(k->key, Bytes(16, 1));
}

// --- against ss-server ---

class SsServerTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests may use ctx_ without checking
  // that it is set.
  void SetUp() override {
    if (!prototest::HasProgram("ss-server")) GTEST_SKIP() << "ss-server not installed";
    ctx_.emplace();
    RegisterOutbound(ctx_->mutable_registries());
  }

  // Returns after waiting for the server to accept TCP on the port. The -u flag turns on the UDP
  // relay beside TCP and -t sets the timeout in seconds. A failed start is recorded with the
  // server's log, but as an EXPECT it does not end the test, and the caller still gets the child.
  std::unique_ptr<prototest::Child> StartServer(const std::string& method, const std::string& password,
                                                std::uint16_t port) {
    auto c = std::make_unique<prototest::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password, "-m",
                                 method, "-u", "-t", "30"},
        (dir_.path() / ("ss-" + method + ".log")).string());
    EXPECT_TRUE(c->WaitTcp(port)) << c->Log();
    return c;
  }

  // GET of `n` bytes and an echo of `upload` bytes through the outbound.
  void CheckHttp(adapter::Outbound& out, std::size_t n, const std::string& upload) {
    adapter::ConnContext cc{ctx_->io().get_executor(), nullptr, {}};
    auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
    // The lambda is a temporary that lives to the end of this full expression, so its captures
    // hold while Run takes the coroutine to its result.
    auto body = ctx_->Run([&]() -> Awaitable<failure::Result<std::string>> {
      auto s = co_await out.DialStream(cc, dest);
      if (!s) co_return std::unexpected(s.error());
      auto r = co_await prototest::HttpExchange(**s, prototest::GetRequest(n));
      (*s)->Close();
      co_return r;
    }());
    // In a helper, a failed ASSERT leaves only the helper: CheckHttp returns here, and the loop of
    // the calling test goes on with its next step.
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->size(), n);
    // Compared with == inside EXPECT_TRUE so that a mismatch does not print bodies of up to 300000
    // bytes.
    EXPECT_TRUE(*body == prototest::Pattern(n));

    // The echo uses a second dial, so the upload is tried from the first byte of a fresh stream.
    auto echo = ctx_->Run([&]() -> Awaitable<failure::Result<std::string>> {
      auto s = co_await out.DialStream(cc, dest);
      if (!s) co_return std::unexpected(s.error());
      auto r = co_await prototest::HttpExchange(**s, prototest::EchoRequest(upload));
      (*s)->Close();
      co_return r;
    }());
    ASSERT_TRUE(echo) << echo.error().message;
    EXPECT_TRUE(*echo == upload) << "echo of " << upload.size() << " bytes came back as " << echo->size();
  }

  prototest::TempDir dir_;
  prototest::HttpServer http_;
  // Optional so that it is built only after ss-server was found. Being declared last, it is
  // destroyed first, while http_ and dir_ still exist.
  std::optional<TestContext> ctx_;
};

// Each method gets its own port, server and outbound, so one round does not meet the server of the
// round before.
TEST_F(SsServerTest, StreamsForEveryAeadMethod) {
  for (std::string method : {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    std::uint16_t port = prototest::FreeTcpPort();
    auto server = StartServer(method, "pa55-" + method, port);
    auto out = ctx_->Create(Outbound(method, "pa55-" + method, port));
    ASSERT_TRUE(out) << out.error().message;
    // Sizes across one chunk, several chunks and several write rounds.
    CheckHttp(**out, 1, "x");
    // An AEAD chunk carries at most 16383 payload bytes, so the 300000-byte answer takes at least
    // 19 chunks.
    CheckHttp(**out, 300000, prototest::Pattern(200000));
  }
}

// These methods have no tag that would reveal a wrong key or iv, so comparing the bodies byte for
// byte is what proves the cipher right.
TEST_F(SsServerTest, StreamsForEveryStreamMethod) {
  for (std::string method : {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                             "camellia-128-cfb", "camellia-192-cfb", "camellia-256-cfb", "chacha20-ietf", "chacha20",
                             "salsa20", "rc4-md5"}) {
    SCOPED_TRACE(method);
    std::uint16_t port = prototest::FreeTcpPort();
    auto server = StartServer(method, "pa55-" + method, port);
    auto out = ctx_->Create(Outbound(method, "pa55-" + method, port));
    ASSERT_TRUE(out) << out.error().message;
    // A part block first, then sizes across many cipher blocks.
    CheckHttp(**out, 1, "x");
    CheckHttp(**out, 300000, prototest::Pattern(200000));
  }
  // One matching line in the whole log is enough; the warning is not checked for each method.
  bool warned = false;
  for (const auto& line : ctx_->logs()->Lines()) warned |= line.find("insecure") != std::string::npos;
  EXPECT_TRUE(warned) << "no warning that stream methods are insecure";
}

TEST_F(SsServerTest, ReadsOfAnySizeGetTheBytesInOrder) {
  // Reads smaller than one chunk, and larger ones that take two buffered
  // chunks at once.
  for (std::string method : {"aes-128-gcm", "chacha20-ietf-poly1305"}) {
    SCOPED_TRACE(method);
    std::uint16_t port = prototest::FreeTcpPort();
    auto server = StartServer(method, "sizes", port);
    auto out = ctx_->Create(Outbound(method, "sizes", port));
    ASSERT_TRUE(out) << out.error().message;
    constexpr std::size_t kN = 400000;
    // Mixes reads far below the 16383-byte chunk limit with reads above it. The sizes add up to
    // 126240, less than a third of kN, so one pass over the list cannot take the whole body.
    std::vector<std::size_t> sizes{1, 700, 20000, 3, 40000, 65536};
    auto got = prototest::GetInSizes(*ctx_, **out, http_.port(), kN, sizes);
    EXPECT_TRUE(got) << got.error().message;
  }
}

TEST_F(SsServerTest, WrongPasswordFailsThatConnectionOnly) {
  // ss-server answers a wrong key with silence (no probe learns anything),
  // so that connection only ends by a timeout; the server and the client
  // go on serving others. Only AEAD: a stream method has no
  // authentication, so ss-server would read the garbage as an address and
  // dial it, which may lie off this machine.
  for (std::string method : {"aes-256-gcm"}) {
    SCOPED_TRACE(method);
    std::uint16_t port = prototest::FreeTcpPort();
    auto server = StartServer(method, "right", port);
    auto bad = ctx_->Create(Outbound(method, "wrong", port));
    auto good = ctx_->Create(Outbound(method, "right", port));
    ASSERT_TRUE(bad && good);
    adapter::ConnContext cc{ctx_->io().get_executor(), nullptr, {}};
    auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
    auto r = ctx_->Run([&]() -> Awaitable<failure::Result<std::string>> {
      auto s = co_await (*bad)->DialStream(cc, dest);
      if (!s) co_return std::unexpected(s.error());
      // Two seconds is far below the 30-second timeout StartServer gives the server, so the
      // client's limit is reached first.
      auto limited = co_await WithTimeout(prototest::HttpExchange(**s, prototest::GetRequest(10)), std::chrono::seconds(2));
      (*s)->Close();
      // The limit gets a message of its own, so the check below can tell silence from a failed
      // dial or a broken stream.
      if (!limited) co_return failure::Fail("timed out");
      co_return *limited;
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "timed out");
    // The server process that has just met the wrong key must still serve a client with the right
    // one.
    CheckHttp(**good, 1000, "after a bad client");
  }
}

// Sends two queries with different ids over one packet connection, each after the answer to the
// one before. A repeated first answer would fail the comparison of the second.
TEST_F(SsServerTest, DnsShapedDatagramsEchoThroughUdpRelay) {
  prototest::UdpEcho echo;
  std::uint16_t port = prototest::FreeTcpPort();
  auto server = StartServer("chacha20-ietf-poly1305", "udp-pass", port);
  auto out = ctx_->Create(Outbound("chacha20-ietf-poly1305", "udp-pass", port));
  ASSERT_TRUE(out);
  adapter::ConnContext cc{ctx_->io().get_executor(), nullptr, {}};
  auto dest = adapter::Destination::FromHost("127.0.0.1", echo.port());
  auto r = ctx_->Run([&]() -> Awaitable<failure::Result<std::vector<std::string>>> {
    auto pc = co_await (*out)->ListenPacket(cc, dest);
    if (!pc) co_return std::unexpected(pc.error());
    std::vector<std::string> got;
    for (std::uint16_t id : {0x1234, 0x4321}) {
      std::string q = prototest::DnsQuery(id, "example.test");
      if (ErrorCode ec = co_await (*pc)->WriteTo(asio::buffer(q), dest)) co_return failure::Fail(ec.message());
      char buf[2048];
      // UDP can lose a datagram without an error, so an unlimited read could hang the test.
      auto rr = co_await WithTimeout((*pc)->ReadFrom(asio::buffer(buf)), std::chrono::seconds(5));
      if (!rr) co_return failure::Fail("no answer");
      if (rr->ec) co_return failure::Fail(rr->ec.message());
      // The address sealed in the answer must be that of the echo server, although the datagram
      // itself comes from ss-server.
      if (rr->from != dest) co_return failure::Fail("answer from " + rr->from.String());
      got.emplace_back(buf, rr->n);
    }
    (*pc)->Close();
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message;
  // Stops before the indexing below if an answer is missing.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0], prototest::DnsQuery(0x1234, "example.test"));
  EXPECT_EQ((*r)[1], prototest::DnsQuery(0x4321, "example.test"));
}

TEST_F(SsServerTest, V2rayShadowsocksInbound) {
  if (!prototest::HasProgram("v2ray")) GTEST_SKIP() << "v2ray not installed";
  prototest::UdpEcho echo;
  // Pairs the outbound's method name with the one given to v2ray, which differs for ChaCha. "none"
  // is tried here over both TCP and UDP; the ss-server tests above do not cover it.
  for (auto [ours, theirs] : {std::pair<std::string, std::string>{"aes-128-gcm", "aes-128-gcm"},
                              {"aes-256-gcm", "aes-256-gcm"},
                              {"chacha20-ietf-poly1305", "chacha20-poly1305"},
                              {"none", "none"}}) {
    SCOPED_TRACE(ours);
    std::uint16_t port = prototest::FreeTcpPort();
    // The network value makes the inbound take datagrams as well, which UdpRoundTrip needs.
    tree::Tree inbound = {{"protocol", "shadowsocks"},
                          {"settings", {{"method", theirs}, {"password", "v2-ss"}, {"network", "tcp,udp"}}}};
    auto server = prototest::StartV2ray(dir_, inbound, port);
    ASSERT_NE(server, nullptr);
    auto out = ctx_->Create(Outbound(ours, "v2-ss", port));
    ASSERT_TRUE(out);
    auto s = prototest::HttpRoundTrip(*ctx_, **out, http_.port(), 120000, prototest::Pattern(40000));
    EXPECT_TRUE(s) << s.error().message;
    auto u = prototest::UdpRoundTrip(*ctx_, **out, echo.port());
    EXPECT_TRUE(u) << u.error().message;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::shadowsocks
