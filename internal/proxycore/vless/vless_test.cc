// VLESS through a real v2ray server on loopback, and the decoder's refusals.

#include "internal/proxycore/vless/vless.h"

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::vless {
namespace {

using prototest::TestContext;

constexpr char kUuid[] = "27bd7c2a-8c2e-4b8e-9a07-1d3f7e9b5c10";

TEST(VlessOptionsTest, RefusesFlowAndOtherEncodings) {
  TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  transport::RegisterWebSocket(ctx.mutable_registries());
  struct Case {
    std::string extra, error;
  } cases[] = {
      {R"(,"flow":"xtls-rprx-vision")",
       "outbounds[0].flow: flow \"xtls-rprx-vision\" needs TLS directly on TCP with a utls fingerprint or reality"},
      {R"(,"flow":"xtls-rprx-vision","tls":{"enabled":true})",
       "outbounds[0].flow: flow \"xtls-rprx-vision\" needs TLS directly on TCP with a utls fingerprint or reality"},
      {R"(,"flow":"xtls-rprx-vision","tls":{"enabled":true,"utls":{"enabled":true}},"transport":{"type":"ws"})",
       "outbounds[0].flow: flow \"xtls-rprx-vision\" needs TLS directly on TCP with a utls fingerprint or reality"},
      {R"(,"flow":"xtls-rprx-direct")",
       "outbounds[0].flow: flow \"xtls-rprx-direct\" is an old XTLS flow that servers no longer speak (they use "
       "xtls-rprx-vision); ask the provider for a current link"},
      {R"(,"flow":"xtls-rprx-splice-udp443")",
       "outbounds[0].flow: flow \"xtls-rprx-splice-udp443\" is an old XTLS flow that servers no longer speak (they "
       "use xtls-rprx-vision); ask the provider for a current link"},
      {R"(,"flow":"xtls-rprx-future")",
       "outbounds[0].flow: flow \"xtls-rprx-future\" is not supported by this core (only xtls-rprx-vision is); the "
       "outbound is refused rather than connecting without it"},
      {R"(,"packet_encoding":"packet")", "outbounds[0].packet_encoding: unsupported packet encoding \"packet\""},
      {R"(,"tls":{"enabled":true,"reality":{"enabled":true,"public_key":"x"}})",
       "outbounds[0].tls.reality.public_key: expected 32 bytes in base64url"},
  };
  for (const auto& c : cases) {
    auto r = ctx.Create(std::string(R"({"type":"vless","server":"127.0.0.1","server_port":1,"uuid":")") + kUuid +
                        "\"" + c.extra + "}");
    ASSERT_FALSE(r) << c.extra;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
  EXPECT_TRUE(ctx.Create(std::string(R"({"type":"vless","server":"h","server_port":1,"flow":"","uuid":")") + kUuid + "\"}"));
  auto reality = ctx.Create(std::string(R"({"type":"vless","server":"h","server_port":1,"uuid":")") + kUuid +
                            R"(","tls":{"enabled":true,"server_name":"a.test","reality":{"enabled":true,)"
                            R"("public_key":"Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw","short_id":"ab"}}})");
  EXPECT_TRUE(reality) << reality.error().message;
}

class V2rayVlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("v2ray")) GTEST_SKIP() << "v2ray not installed";
    RegisterOutbound(ctx_.mutable_registries());
    transport::RegisterWebSocket(ctx_.mutable_registries());
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
  }

  std::uint16_t Start(const std::string& network, const std::string& uuid = kUuid) {
    std::uint16_t port = prototest::FreeTcpPort();
    tree::Tree stream = {{"network", network},
                         {"security", "tls"},
                         {"tlsSettings", {{"certificates", tree::Tree::array({{{"certificateFile", cert_.cert_path},
                                                                               {"keyFile", cert_.key_path}}})}}}};
    if (network == "ws") stream["wsSettings"] = {{"path", "/vl"}};
    tree::Tree inbound = {
        {"protocol", "vless"},
        {"settings", {{"clients", tree::Tree::array({{{"id", uuid}}})}, {"decryption", "none"}}},
        {"streamSettings", stream}};
    servers_.push_back(prototest::StartV2ray(dir_, inbound, port));
    EXPECT_NE(servers_.back(), nullptr);
    return port;
  }

  std::string Json(std::uint16_t port, const std::string& extra) {
    return R"({"type":"vless","tag":"vl","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"uuid":")" + kUuid + R"(","tls":{"enabled":true,"server_name":"proxy.test","certificate_path":")" +
           cert_.cert_path + "\"}" + extra + "}";
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
  prototest::UdpEcho echo_;
  TestContext ctx_;
  std::vector<std::unique_ptr<prototest::Child>> servers_;
};

TEST_F(V2rayVlessTest, StreamsOverTlsAndWebSocket) {
  for (auto [network, extra] : {std::pair<std::string, std::string>{"tcp", ""},
                                {"ws", R"(,"transport":{"type":"ws","path":"/vl"})"}}) {
    SCOPED_TRACE(network);
    auto out = ctx_.Create(Json(Start(network), extra));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 250000, prototest::Pattern(90000));
    EXPECT_TRUE(s) << s.error().message;
  }
}

TEST_F(V2rayVlessTest, UdpPlainAndXudp) {
  std::uint16_t port = Start("tcp");
  for (std::string extra : {std::string(""), std::string(R"(,"packet_encoding":"xudp")")}) {
    SCOPED_TRACE(extra);
    auto out = ctx_.Create(Json(port, extra));
    ASSERT_TRUE(out);
    auto s = prototest::UdpRoundTrip(ctx_, **out, echo_.port());
    EXPECT_TRUE(s) << s.error().message;
  }
}

// A text id reaches a server configured with the version-5 UUID of that text.
TEST_F(V2rayVlessTest, TextIdReachesItsUuid) {
  std::uint16_t port = Start("tcp", "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  auto out = ctx_.Create(R"({"type":"vless","tag":"vl","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                         R"(,"uuid":"example","tls":{"enabled":true,"server_name":"proxy.test","certificate_path":")" +
                         cert_.cert_path + "\"}}");
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 20000, prototest::Pattern(7000));
  EXPECT_TRUE(s) << s.error().message;
}

TEST_F(V2rayVlessTest, WrongUuidFailsThatConnectionOnly) {
  std::uint16_t port = Start("tcp", "00000000-1111-2222-3333-444444444444");
  auto bad = ctx_.Create(Json(port, ""));
  ASSERT_TRUE(bad);
  auto s = prototest::HttpRoundTrip(ctx_, **bad, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message.find("wrong password, method or uuid?"), std::string::npos) << s.error().message;
  auto good = ctx_.Create(Json(Start("tcp"), ""));
  ASSERT_TRUE(good);
  auto ok = prototest::HttpRoundTrip(ctx_, **good, http_.port(), 1000, "after");
  EXPECT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::vless
