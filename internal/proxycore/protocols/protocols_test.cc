// The encrypted outbounds inside a running core: curl through the "mixed"
// inbound, out through each protocol to its real server on loopback, to a
// local HTTP server. And the check of documents the core must refuse.

#include <gtest/gtest.h>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/core_curl_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/utls/echserver_test.h"

namespace ostrel::proxycore::protocols {
namespace {

using prototest::Child;
using prototest::TempDir;

adapter::Registries Registries() { return instance::DefaultRegistries(); }

class CurlThroughCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl not installed";
    cert_ = prototest::MakeCert(dir_);
  }

  // Starts a core whose only route is `outbound`, fetches N bytes with curl
  // through its mixed inbound (SOCKS5 with remote names, then HTTP CONNECT)
  // and compares them.
  void Fetch(const tree::Tree& outbound) {
    ASSERT_NO_FATAL_FAILURE(prototest::CurlThroughCore(
        tree::Tree::array({outbound, {{"type", "direct"}, {"tag", "DIRECT"}}}), outbound["tag"].get<std::string>(),
        http_.port(), 500000, dir_, {.workers = 2, .http_connect = true}));
  }

  tree::Tree TlsObject() {
    return {{"enabled", true}, {"server_name", "proxy.test"}, {"certificate_path", cert_.cert_path}};
  }

  TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
};

TEST_F(CurlThroughCoreTest, Shadowsocks) {
  if (!prototest::HasProgram("ss-server")) GTEST_SKIP() << "ss-server not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "curl-ss", "-m", "aes-256-gcm"},
               (dir_.path() / "ss.log").string());
  ASSERT_TRUE(server.WaitTcp(port)) << server.Log();
  Fetch({{"type", "shadowsocks"}, {"tag", "ss"}, {"server", "127.0.0.1"}, {"server_port", port},
         {"method", "aes-256-gcm"}, {"password", "curl-ss"}});
}

TEST_F(CurlThroughCoreTest, VmessOverWebSocketAndTls) {
  std::uint16_t port = prototest::FreeTcpPort();
  tree::Tree inbound = {
      {"protocol", "vmess"},
      {"settings", {{"clients", tree::Tree::array({{{"id", "5d0f3fa4-5a1c-4f35-9a2e-0c3b6a7d8e9f"}, {"alterId", 0}}})}}},
      {"streamSettings",
       {{"network", "ws"},
        {"security", "tls"},
        {"wsSettings", {{"path", "/curl"}}},
        {"tlsSettings", {{"certificates", tree::Tree::array({{{"certificateFile", cert_.cert_path},
                                                              {"keyFile", cert_.key_path}}})}}}}}};
  auto server = prototest::StartV2ray(dir_, inbound, port);
  if (!server) GTEST_SKIP() << "v2ray not available";
  Fetch({{"type", "vmess"}, {"tag", "vm"}, {"server", "127.0.0.1"}, {"server_port", port},
         {"uuid", "5d0f3fa4-5a1c-4f35-9a2e-0c3b6a7d8e9f"}, {"security", "auto"}, {"packet_encoding", "xudp"},
         {"tls", TlsObject()}, {"transport", {{"type", "ws"}, {"path", "/curl"}}}});
}

TEST_F(CurlThroughCoreTest, VlessOverTls) {
  std::uint16_t port = prototest::FreeTcpPort();
  tree::Tree inbound = {
      {"protocol", "vless"},
      {"settings", {{"clients", tree::Tree::array({{{"id", "9e1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a1b"}}})},
                    {"decryption", "none"}}},
      {"streamSettings",
       {{"network", "tcp"},
        {"security", "tls"},
        {"tlsSettings", {{"certificates", tree::Tree::array({{{"certificateFile", cert_.cert_path},
                                                              {"keyFile", cert_.key_path}}})}}}}}};
  auto server = prototest::StartV2ray(dir_, inbound, port);
  if (!server) GTEST_SKIP() << "v2ray not available";
  Fetch({{"type", "vless"}, {"tag", "vl"}, {"server", "127.0.0.1"}, {"server_port", port},
         {"uuid", "9e1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a1b"}, {"packet_encoding", "xudp"}, {"tls", TlsObject()}});
}

TEST_F(CurlThroughCoreTest, Trojan) {
  if (!prototest::HasProgram("trojan")) GTEST_SKIP() << "trojan not installed";
  std::uint16_t port = prototest::FreeTcpPort();
  tree::Tree config = {{"run_type", "server"}, {"local_addr", "127.0.0.1"}, {"local_port", port},
                       {"remote_addr", "127.0.0.1"}, {"remote_port", http_.port()},
                       {"password", tree::Tree::array({"curl-tj"})}, {"log_level", 1},
                       {"ssl", {{"cert", cert_.cert_path}, {"key", cert_.key_path}}}};
  std::string file = dir_.Write("trojan.json", config.dump());
  Child server({"trojan", "-c", file}, (dir_.path() / "trojan.log").string());
  ASSERT_TRUE(server.WaitTcp(port)) << server.Log();
  Fetch({{"type", "trojan"}, {"tag", "tj"}, {"server", "127.0.0.1"}, {"server_port", port},
         {"password", "curl-tj"}, {"tls", TlsObject()}});
}

// Our Chrome hello to a TLS 1.3 server written in the test that takes
// X25519MLKEM768, with a trojan server (v2ray, no TLS of its own) behind it.
TEST_F(CurlThroughCoreTest, TrojanOverTheHybridKeyExchange) {
  if (!prototest::HasProgram("v2ray")) GTEST_SKIP() << "v2ray not installed";
  std::uint16_t trojan_port = prototest::FreeTcpPort();
  tree::Tree inbound = {{"protocol", "trojan"},
                        {"settings", {{"clients", tree::Tree::array({{{"password", "curl-pq"}}})}}},
                        {"streamSettings", {{"network", "tcp"}, {"security", "none"}}}};
  auto trojan = prototest::StartV2ray(dir_, inbound, trojan_port);
  ASSERT_NE(trojan, nullptr);
  // TLS ends here; the plaintext goes on to the trojan server.
  auto relay = [trojan_port](int fd, utls::Keys& in, utls::Keys& out) {
    int up = utls::ConnectLoopback(trojan_port);
    if (up < 0) return;
    std::thread back([&] {
      std::vector<std::uint8_t> buf(16000);
      for (;;) {
        ssize_t n = recv(up, buf.data(), buf.size(), 0);
        if (n <= 0 || !utls::WriteAllFd(fd, out.Seal(23, utls::Bytes(buf.begin(), buf.begin() + n)))) break;
      }
      utls::WriteAllFd(fd, out.Seal(21, {1, 0}));
    });
    std::uint8_t type = 0;
    utls::Bytes data;
    while (in.Open(fd, type, data) && type == 23) {
      if (!utls::WriteAllFd(up, data)) break;
    }
    shutdown(up, SHUT_RDWR);
    back.join();
    close(up);
  };
  // At once, and after a HelloRetryRequest with a cookie (one naming the
  // group cannot answer Chrome's hello, which already shares it).
  for (bool cookie : {false, true}) {
    SCOPED_TRACE(cookie);
    utls::KexServer server(cert_.cert_path, cert_.key_path, 0, cookie, relay);
    tree::Tree tls = TlsObject();
    tls["utls"] = {{"enabled", true}, {"fingerprint", "chrome"}};
    Fetch({{"type", "trojan"}, {"tag", "tj"}, {"server", "127.0.0.1"}, {"server_port", server.port()},
           {"password", "curl-pq"}, {"tls", tls}});
    std::lock_guard<std::mutex> l(server.mu);
    ASSERT_FALSE(server.chosen.empty());
    for (auto g : server.chosen) EXPECT_EQ(g, utls::kX25519MlKem768);
  }
}

TEST(CoreCheckTest, RefusesProtectionItCannotGive) {
  auto regs = Registries();
  struct Case {
    std::string outbound, error;
  } cases[] = {
      {R"({"type":"vless","tag":"r","server":"h","server_port":443,"uuid":"9e1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a1b",)"
       R"("tls":{"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":""}}})",
       "outbounds[0].tls.reality.public_key: expected 32 bytes in base64url"},
      {R"({"type":"trojan","tag":"e","server":"h","server_port":443,"password":"p",)"
       R"("tls":{"enabled":true,"ech":{"enabled":true,"config":["a","b","c"]}}})",
       "outbounds[0].tls.ech.config: no \"ECH CONFIGS\" PEM block"},
      {R"({"type":"vless","tag":"f","server":"h","server_port":443,"uuid":"9e1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a1b",)"
       R"("flow":"xtls-rprx-vision"})",
       "outbounds[0].flow: flow \"xtls-rprx-vision\" needs TLS directly on TCP with a utls fingerprint or reality"},
  };
  for (const auto& c : cases) {
    auto s = instance::Check(regs, R"({"outbounds":[)" + c.outbound + "]}");
    ASSERT_FALSE(s) << c.outbound;
    EXPECT_NE(s.error().message.find(c.error), std::string::npos) << s.error().message;
  }
  auto ok = instance::Check(regs, R"({"outbounds":[{"type":"vmess","tag":"v","server":"h","server_port":443,)"
                                  R"("uuid":"9e1c2b3a-4d5e-4f60-8a7b-6c5d4e3f2a1b","security":"auto",)"
                                  R"("packet_encoding":"xudp","tls":{"enabled":true,"server_name":"h",)"
                                  R"("utls":{"enabled":true,"fingerprint":"chrome"}},)"
                                  R"("transport":{"type":"ws","path":"/p","headers":{"Host":"h"}}}]})");
  EXPECT_TRUE(ok) << ok.error().message;
}

}  // namespace
}  // namespace ostrel::proxycore::protocols
