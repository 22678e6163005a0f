// Trojan through the trojan server program and through v2ray's trojan
// inbound, both over TLS on loopback.

#include "internal/proxycore/trojan/trojan.h"

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore::trojan {
namespace {

using prototest::TestContext;

TEST(TrojanHeaderTest, KeyIsHexSha224OfThePassword) {
  auto h = RequestHeader("pw", Command::kConnect, adapter::Destination::FromHost("a.test", 443));
  std::string text(h.begin(), h.end());
  EXPECT_EQ(text.substr(0, 56), cipher::Hex(cipher::Sha224(cipher::View("pw"))));
  EXPECT_EQ(text.substr(56), std::string("\r\n\x01\x03\x06" "a.test\x01\xbb\r\n", 15));
}

TEST(TrojanOptionsTest, NeedsAPassword) {
  TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  auto r = ctx.Create(R"({"type":"trojan","server":"127.0.0.1","server_port":1})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "outbounds[0].password: trojan needs a password");
}

class TrojanServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterOutbound(ctx_.mutable_registries());
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
  }

  std::string Json(std::uint16_t port, const std::string& password, const std::string& tls_extra = "") {
    return R"({"type":"trojan","tag":"tj","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"password":")" + password + R"(","tls":{"enabled":true,"server_name":"proxy.test","certificate_path":")" +
           cert_.cert_path + "\"" + tls_extra + "}}";
  }

  // The trojan program; connections with a wrong password go to `fallback`.
  std::unique_ptr<prototest::Child> StartTrojan(std::uint16_t port, std::uint16_t fallback) {
    tree::Tree config = {
        {"run_type", "server"},
        {"local_addr", "127.0.0.1"},
        {"local_port", port},
        {"remote_addr", "127.0.0.1"},
        {"remote_port", fallback},
        {"password", tree::Tree::array({"tj-pass"})},
        {"log_level", 1},
        {"ssl", {{"cert", cert_.cert_path}, {"key", cert_.key_path}, {"key_password", ""},
                 {"alpn", tree::Tree::array({"http/1.1"})}, {"session_ticket", false}}},
    };
    std::string file = dir_.Write("trojan.json", config.dump(2));
    auto c = std::make_unique<prototest::Child>(std::vector<std::string>{"trojan", "-c", file},
                                                (dir_.path() / "trojan.log").string());
    EXPECT_TRUE(c->WaitTcp(port)) << c->Log();
    return c;
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
  prototest::UdpEcho echo_;
  TestContext ctx_;
};

TEST_F(TrojanServerTest, StreamsAndDatagramsThroughTrojanProgram) {
  if (!prototest::HasProgram("trojan")) GTEST_SKIP() << "trojan not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  auto server = StartTrojan(port, http_.port());
  for (std::string tls_extra : {std::string(""), std::string(R"(,"utls":{"enabled":true,"fingerprint":"safari"})"),
                                std::string(R"(,"min_version":"1.3")"), std::string(R"(,"max_version":"1.2")")}) {
    SCOPED_TRACE(tls_extra);
    auto out = ctx_.Create(Json(port, "tj-pass", tls_extra));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 300000, prototest::Pattern(100000));
    EXPECT_TRUE(s) << s.error().message;
  }
  auto out = ctx_.Create(Json(port, "tj-pass"));
  ASSERT_TRUE(out);
  auto u = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
  EXPECT_TRUE(u) << u.error().message;
}

TEST_F(TrojanServerTest, WrongPasswordReachesTheFallbackOnly) {
  if (!prototest::HasProgram("trojan")) GTEST_SKIP() << "trojan not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  auto server = StartTrojan(port, http_.port());
  // The trojan server hands unknown clients to its fallback (here the HTTP
  // server, which refuses the garbled request): the request fails.
  auto bad = ctx_.Create(Json(port, "not-it"));
  ASSERT_TRUE(bad);
  auto s = prototest::HttpRoundTrip(ctx_, **bad, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("404"), std::string::npos) << s.error().message;
  auto good = ctx_.Create(Json(port, "tj-pass"));
  ASSERT_TRUE(good);
  auto ok = prototest::HttpRoundTrip(ctx_, **good, http_.port(), 1000, "after");
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_F(TrojanServerTest, CertificateChecks) {
  if (!prototest::HasProgram("trojan")) GTEST_SKIP() << "trojan not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  auto server = StartTrojan(port, http_.port());
  struct Case {
    std::string json, error;
  } cases[] = {
      // The system store does not know the test certificate.
      {R"({"type":"tj","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"password":"tj-pass","tls":{"enabled":true,"server_name":"proxy.test"}})",
       "tls handshake with proxy.test: certificate verify failed: self-signed certificate"},
      // Trusted, but for another name.
      {R"({"type":"tj","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"password":"tj-pass","tls":{"enabled":true,"server_name":"other.test","certificate_path":")" +
           cert_.cert_path + "\"}}",
       "tls handshake with other.test: certificate verify failed: hostname mismatch"},
  };
  for (auto& c : cases) {
    c.json.replace(c.json.find("\"tj\""), 4, "\"trojan\"");
    auto out = ctx_.Create(c.json);
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 10, "x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "GET: " + c.error);
  }
  // No server name: the IP address itself is checked (the certificate names 127.0.0.1).
  auto by_ip = ctx_.Create(R"({"type":"trojan","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                           R"(,"password":"tj-pass","tls":{"enabled":true,"certificate_path":")" + cert_.cert_path +
                           "\"}}");
  ASSERT_TRUE(by_ip);
  auto ok = prototest::HttpRoundTrip(ctx_, **by_ip, http_.port(), 100, "ip");
  EXPECT_TRUE(ok) << ok.error().message;
}

TEST_F(TrojanServerTest, SilentServerEndsTheHandshakeAtTheConnectTimeout) {
  // A listener that never accepts: TCP connects, TLS never answers.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = silent.local_endpoint().port();
  auto out = ctx_.Create(R"({"type":"trojan","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                         R"(,"password":"p","connect_timeout":"300ms","tls":{"enabled":true,"insecure":true}})");
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "GET: tls handshake with 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

TEST_F(TrojanServerTest, V2rayTrojanInbound) {
  if (!prototest::HasProgram("v2ray")) GTEST_SKIP() << "v2ray not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  tree::Tree inbound = {
      {"protocol", "trojan"},
      {"settings", {{"clients", tree::Tree::array({{{"password", "v2-tj"}}})}}},
      {"streamSettings",
       {{"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings", {{"certificates", tree::Tree::array({{{"certificateFile", cert_.cert_path},
                                                              {"keyFile", cert_.key_path}}})}}}}}};
  auto server = prototest::StartV2ray(dir_, inbound, port);
  ASSERT_NE(server, nullptr);
  auto out = ctx_.Create(Json(port, "v2-tj"));
  ASSERT_TRUE(out);
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 200000, prototest::Pattern(50000));
  EXPECT_TRUE(s) << s.error().message;
  auto u = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
  EXPECT_TRUE(u) << u.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::trojan
