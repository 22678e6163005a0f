// The VMess decoder and header pieces, and streams and datagrams through a
// real v2ray server on loopback.

#include "internal/proxycore/vmess/vmess.h"

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::vmess {

using adapter::Destination;
namespace {

using prototest::TestContext;

// Start gives the server this id by default and Json gives it to the client, so the two agree
// unless a test says otherwise.
constexpr char kUuid[] = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VmessUuidTest, ParsesOnlyCanonicalForm) {
  auto u = ParseUuid(kUuid);
  ASSERT_TRUE(u);
  EXPECT_EQ((*u)[0], 0xb8);
  EXPECT_EQ((*u)[15], 0x11);
  // Apart from the empty text, each of these is longer than 30 bytes, so none can pass as a
  // version-5 name. In order: a dash missing (35), a digit missing (35), a letter that is not
  // hexadecimal at the full 36, and one digit too many (37).
  for (const char* bad : {"", "b831381d6324-4d53-ad4f-8cda48b30811", "b831381d-6324-4d53-ad4f-8cda48b3081",
                          "b831381d-6324-4d53-ad4f-8cda48b3081g", "b831381d-6324-4d53-ad4f-8cda48b308111"}) {
    EXPECT_FALSE(ParseUuid(bad)) << bad;
  }
}

TEST(VmessUuidTest, ShortTextsStandForTheirVersion5Uuid) {
  struct Case {
    std::string text;
    std::string uuid;
  } cases[] = {
      {"example", "feb54431-301b-52bb-a6dd-e1e93e81bb9e"},
      {"\xE6\x88\x91\xE7\x9A\x84\xE5\xAF\x86\xE7\xA0\x81", "7425d494-3b4e-5365-aa2a-adde70cdc9d4"},
      {std::string(30, 'x'), ""},
  };
  for (const auto& c : cases) {
    auto got = ParseUuid(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message;
    // This shows that ParseUuid and UuidV5 agree; the fixed ids compared next pin the value
    // itself. The 30-byte case has no fixed id, as it is there for the length limit, which the 31
    // bytes below exceed by one.
    EXPECT_EQ(*got, UuidV5(c.text));
    if (!c.uuid.empty()) EXPECT_EQ(*got, *ParseUuid(c.uuid)) << c.text;
  }
  auto long_text = ParseUuid(std::string(31, 'x'));
  ASSERT_FALSE(long_text);
  EXPECT_EQ(long_text.error().message, "invalid uuid: neither a UUID nor a text of 1 to 30 bytes");
}

// Adds one wrong option at a time to a config that is otherwise complete, so the error has to come
// from that option. Messages are matched by their start. The line break in the ws path is written
// as a JSON escape inside a raw string, so the JSON parser is what turns it into a real one.
TEST(VmessOptionsTest, RefusesWhatItCannotSpeak) {
  struct Case {
    std::string extra;
    std::string error;
  } cases[] = {
      {R"(,"alter_id":-1)", "outbounds[0].alter_id: -1 is out of range (0 to 65535)"},
      {R"(,"security":"aes-128-cfb")", "outbounds[0].security: unknown vmess security \"aes-128-cfb\""},
      {R"(,"packet_encoding":"packetaddr")", "outbounds[0].packet_encoding: unsupported packet encoding \"packetaddr\""},
      {R"(,"transport":{"type":"quic"})", "outbounds[0].transport.type: unknown transport type \"quic\""},
      {R"(,"transport":{"type":"ws","path":"/a\nb"})", "outbounds[0].transport.path: line breaks"},
      {R"(,"tls":{"enabled":true,"ech":{"enabled":true,"config":["x"]}})",
       "outbounds[0].tls.ech.config: no \"ECH CONFIGS\" PEM block"},
      {R"(,"tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"netscape"}})",
       "outbounds[0].tls.utls.fingerprint: unknown uTLS fingerprint \"netscape\""},
  };
  TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  // The ws path case needs this transport registered, or it would stop at the unknown type instead
  // of the path.
  transport::RegisterWebSocket(ctx.mutable_registries());
  for (const auto& c : cases) {
    auto r = ctx.Create(std::string(R"({"type":"vmess","server":"127.0.0.1","server_port":1,"uuid":")") + kUuid + "\"" +
                        c.extra + "}");
    ASSERT_FALSE(r) << c.extra;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  // The id is a credential: the failure does not repeat it.
  auto bad_uuid = ctx.Create(R"({"type":"vmess","server":"127.0.0.1","server_port":1,"uuid":")" +
                             std::string(40, 's') + "\"}");
  ASSERT_FALSE(bad_uuid);
  // 40 bytes is neither 36 nor within 30. The message is compared in full, unlike the cases above,
  // so an id appended to it would fail here.
  EXPECT_EQ(bad_uuid.error().message, "outbounds[0].uuid: invalid uuid: neither a UUID nor a text of 1 to 30 bytes");
}

TEST(VmessOptionsTest, FingerprintIsWarnedOnlyWhereItIsApproximated) {
  // Our own client writes the hello exactly; fixed cipher suites keep
  // OpenSSL's, which only comes near it.
  struct Case {
    std::string extra;
    bool warned;
  } cases[] = {{"", false}, {R"(,"cipher_suites":["TLS_AES_128_GCM_SHA256"])", true}};
  for (const auto& c : cases) {
    // A new context for each case, so that the log holds the lines of this outbound alone.
    TestContext ctx;
    RegisterOutbound(ctx.mutable_registries());
    transport::RegisterWebSocket(ctx.mutable_registries());
    // c.extra lands after the brace that closes "utls", so cipher_suites becomes an option of
    // "tls".
    auto r = ctx.Create(std::string(R"({"type":"vmess","server":"127.0.0.1","server_port":1,"uuid":")") + kUuid +
                        R"(","tls":{"enabled":true,"utls":{"enabled":true,"fingerprint":"firefox"})" + c.extra +
                        "}}");
    ASSERT_TRUE(r) << r.error().message;
    auto lines = ctx.logs()->Lines();
    if (!c.warned) {
      // The streamed lines[0] is evaluated only when the check fails, which is when a first line
      // exists.
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("uTLS fingerprint \"firefox\" is approximated"), std::string::npos) << lines[0];
  }
}

// --- against v2ray ---

class V2rayVmessTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can count on
  // the server program and a certificate.
  void SetUp() override {
    if (!prototest::HasProgram("v2ray")) GTEST_SKIP() << "v2ray not installed";
    RegisterOutbound(ctx_.mutable_registries());
    transport::RegisterWebSocket(ctx_.mutable_registries());
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
  }

  // A v2ray vmess inbound with the given stream settings.
  std::uint16_t Start(const std::string& network, bool tls, const std::string& uuid = kUuid, int alter_id = 0) {
    std::uint16_t port = prototest::FreeTcpPort();
    tree::Tree stream = {{"network", network}, {"security", tls ? "tls" : "none"}};
    if (tls) {
      stream["tlsSettings"] = {{"certificates", tree::Tree::array({{{"certificateFile", cert_.cert_path},
                                                                    {"keyFile", cert_.key_path}}})}};
    }
    if (network == "ws") stream["wsSettings"] = {{"path", "/vm"}};
    tree::Tree inbound = {{"protocol", "vmess"},
                          {"settings", {{"clients", tree::Tree::array({{{"id", uuid}, {"alterId", alter_id}}})}}},
                          {"streamSettings", stream}};
    auto c = prototest::StartV2ray(dir_, inbound, port);
    // An EXPECT, because ASSERT needs a function that returns void.
    EXPECT_NE(c, nullptr);
    // Held until the fixture is destroyed, so one test can use several servers side by side.
    servers_.push_back(std::move(c));
    return port;
  }

  // `extra` is pasted in as raw JSON, so it is either empty or begins with a comma.
  std::string Json(std::uint16_t port, const std::string& extra) {
    return R"({"type":"vmess","tag":"vm","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"uuid":")" + kUuid + "\"" + extra + "}";
  }

  // Points the client at the fixture's own certificate; the "insecure" case of the stream test
  // does without it.
  std::string TlsJson() {
    return R"(,"tls":{"enabled":true,"server_name":"proxy.test","certificate_path":")" + cert_.cert_path + "\"}";
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
  prototest::UdpEcho echo_;
  TestContext ctx_;
  // Declared last and so destroyed first: the server handles go before the directory and the
  // certificate they were started with.
  std::vector<std::unique_ptr<prototest::Child>> servers_;
};

TEST_F(V2rayVmessTest, StreamsOverTcpWsAndTls) {
  struct Case {
    std::string name, network;
    bool tls;
    std::string extra;
  } cases[] = {
      {"tcp", "tcp", false, ""},
      {"tcp+tls", "tcp", true, TlsJson()},
      {"ws", "ws", false, R"(,"transport":{"type":"ws","path":"/vm","headers":{"Host":"cdn.test"}})"},
      {"ws+tls", "ws", true, TlsJson() + R"(,"transport":{"type":"ws","path":"/vm"})"},
      {"tls insecure + fingerprint", "tcp", true,
       R"(,"tls":{"enabled":true,"insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"}})"},
  };
  // Each case gets a server of its own, since the network and TLS are server settings. The sizes
  // passed below are well above the 8094 bytes of one chunk.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint16_t port = Start(c.network, c.tls);
    auto out = ctx_.Create(Json(port, c.extra));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 200000, prototest::Pattern(70000));
    EXPECT_TRUE(s) << s.error().message;
  }
}

TEST_F(V2rayVmessTest, LegacyHeaderWithAlterId) {
  // An alter id above 0 on both sides selects the legacy header. One server takes all the
  // combinations below.
  std::uint16_t port = Start("tcp", false, kUuid, 64);
  for (std::string extra : {R"(,"alter_id":64,"security":"aes-128-gcm")", R"(,"alter_id":64,"security":"chacha20-poly1305")",
                            R"(,"alter_id":64,"security":"none")", R"(,"alter_id":64,"security":"aes-128-gcm","global_padding":true)"}) {
    SCOPED_TRACE(extra);
    auto out = ctx_.Create(Json(port, extra));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 200000, prototest::Pattern(70000));
    EXPECT_TRUE(s) << s.error().message;
  }
  bool warned = false;
  // The log is shared by all outbounds made so far, so one matching line is enough, whichever of
  // them caused it.
  for (const auto& line : ctx_.logs()->Lines()) warned |= line.find("legacy header") != std::string::npos;
  EXPECT_TRUE(warned) << "no warning that the legacy header is weaker";
  // A wrong id fails its own connection; the right one goes on working.
  auto wrong = ctx_.Create(R"({"type":"vmess","tag":"vm","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                           R"(,"uuid":"00000000-0000-4000-8000-000000000001","alter_id":64})");
  ASSERT_TRUE(wrong) << wrong.error().message;
  EXPECT_FALSE(prototest::HttpRoundTrip(ctx_, **wrong, http_.port(), 1000, "x"));
  auto right = ctx_.Create(Json(port, R"(,"alter_id":64)"));
  ASSERT_TRUE(right) << right.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **right, http_.port(), 1000, "x");
  EXPECT_TRUE(s) << s.error().message;
}

TEST_F(V2rayVmessTest, EverySecurityAndOption) {
  std::uint16_t port = Start("tcp", false);
  // One server serves all of these, because security and options travel in each request header.
  // "none" still sends masked chunks, while "zero" sends the body with no chunks at all.
  for (std::string extra : {R"(,"security":"aes-128-gcm")", R"(,"security":"chacha20-poly1305")",
                            R"(,"security":"none")", R"(,"security":"zero")",
                            R"(,"security":"aes-128-gcm","global_padding":true)",
                            R"(,"security":"chacha20-poly1305","global_padding":true)"}) {
    SCOPED_TRACE(extra);
    auto out = ctx_.Create(Json(port, extra));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 100000, prototest::Pattern(30000));
    EXPECT_TRUE(s) << s.error().message;
  }
}

TEST_F(V2rayVmessTest, ReadsOfAnySizeGetTheBytesInOrder) {
  // Reads smaller than one chunk, and larger ones that take several
  // buffered chunks at once.
  std::uint16_t tcp = Start("tcp", false);
  std::uint16_t tls = Start("tcp", true);
  struct Case {
    std::uint16_t port;
    std::string extra;
  } cases[] = {
      {tcp, R"(,"security":"aes-128-gcm")"},
      {tcp, R"(,"security":"chacha20-poly1305","global_padding":true)"},
      {tcp, R"(,"security":"none")"},
      {tls, R"(,"security":"aes-128-gcm")" + TlsJson()},
  };
  constexpr std::size_t kN = 300000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    auto out = ctx_.Create(Json(c.port, c.extra));
    ASSERT_TRUE(out) << out.error().message;
    // Reads of 1 and 3 bytes leave most of an opened chunk for the next calls, which exercises
    // ppos and pend; 20000 and 65536 have room for several chunks at once.
    std::vector<std::size_t> sizes{1, 700, 8000, 3, 20000, 65536};
    auto got = prototest::GetInSizes(ctx_, **out, http_.port(), kN, sizes);
    EXPECT_TRUE(got) << got.error().message;
  }
}

TEST_F(V2rayVmessTest, UdpPlainAndXudp) {
  std::uint16_t port = Start("tcp", false);
  // The empty text means one chunk per datagram; xudp carries the datagrams over a multiplexed
  // connection instead.
  for (std::string extra : {std::string(""), std::string(R"(,"packet_encoding":"xudp")")}) {
    SCOPED_TRACE(extra);
    auto out = ctx_.Create(Json(port, extra));
    ASSERT_TRUE(out);
    auto s = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
    EXPECT_TRUE(s) << s.error().message;
  }
}

// A text id reaches a server configured with the version-5 UUID of that text.
TEST_F(V2rayVmessTest, TextIdReachesItsUuid) {
  // The same pair as in ShortTextsStandForTheirVersion5Uuid. The server is given the UUID alone,
  // so a different hash in the client would fail the request.
  std::uint16_t port = Start("tcp", false, "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  auto out = ctx_.Create(R"({"type":"vmess","tag":"vm","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                         R"(,"uuid":"example"})");
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 20000, prototest::Pattern(7000));
  EXPECT_TRUE(s) << s.error().message;
}

TEST_F(V2rayVmessTest, WrongUuidFailsThatConnectionOnly) {
  std::uint16_t port = Start("tcp", false, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  auto bad = ctx_.Create(Json(port, ""));
  ASSERT_TRUE(bad);
  // v2ray reads (drains) a few KiB from a client it does not know before it
  // closes; a large enough request makes that close come at once.
  auto r = ctx_.Run([&]() -> Awaitable<failure::Result<std::string>> {
    // The lambda is a temporary that lives until Run returns, so its references stay valid while
    // the coroutine is suspended.
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    // The text expected below begins with "read response", so the failure must come from the
    // exchange, not from this dial.
    auto s = co_await (*bad)->DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_.port()));
    if (!s) co_return std::unexpected(s.error());
    // Bounds the wait: a server that holds the connection open gives "timed out", which fails the
    // comparison below instead of hanging the test.
    auto x = co_await WithTimeout(prototest::HttpExchange(**s, prototest::EchoRequest(prototest::Pattern(16000))),
                                  std::chrono::seconds(10));
    (*s)->Close();
    if (!x) co_return failure::Fail("timed out");
    co_return *x;
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "read response: the server closed the connection without answering (wrong password, method or uuid?) "
            "(after 0 bytes)");
  // Another server, now with kUuid, reached through the same context: the failed connection must
  // leave nothing there that disturbs the next one.
  std::uint16_t good_port = Start("tcp", false);
  auto good = ctx_.Create(Json(good_port, ""));
  ASSERT_TRUE(good);
  auto ok = prototest::HttpRoundTrip(ctx_, **good, http_.port(), 1000, "after");
  EXPECT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::vmess
