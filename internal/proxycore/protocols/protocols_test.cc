// The encrypted outbounds inside a running core: curl through the "mixed"
// inbound, out through each protocol to its real server on loopback, to a
// local HTTP server. And the check of documents the core must refuse.

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore::protocols {
namespace {

using prototest::Child;
using prototest::TempDir;

adapter::Registries Registries() { return instance::DefaultRegistries(); }

std::string Document(std::uint16_t mixed_port, const tree::Tree& outbound) {
  tree::Tree doc = {
      {"log", {{"level", "warn"}}},
      {"inbounds", tree::Tree::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                       {"listen_port", mixed_port}}})},
      {"outbounds", tree::Tree::array({outbound, {{"type", "direct"}, {"tag", "DIRECT"}}})},
      {"route", {{"final", outbound["tag"]}}}};
  return doc.dump();
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    std::uint16_t port = prototest::FreeTcpPort();
    auto regs = Registries();
    auto opts = instance::Parse(regs, Document(port, outbound));
    ASSERT_TRUE(opts) << opts.error().message;
    instance::InstanceOptions io;
    io.workers = 2;
    io.console_log = false;
    auto inst = instance::Instance::Create(regs, std::move(*opts), io);
    ASSERT_TRUE(inst) << inst.error().message;
    auto started = (*inst)->Start();
    ASSERT_TRUE(started) << started.error().message;
    std::size_t n = 500000;
    std::string url = "http://localhost:" + std::to_string(http_.port()) + "/bytes/" + std::to_string(n);
    for (std::string proxy : {"--socks5-hostname 127.0.0.1:" + std::to_string(port),
                              "-p -x http://127.0.0.1:" + std::to_string(port)}) {
      std::string out = (dir_.path() / "body").string();
      std::string cmd = "curl -sS --max-time 20 -o " + out + " " + proxy + " " + url + " 2>" + out + ".err";
      int rc = std::system(cmd.c_str());
      EXPECT_EQ(rc, 0) << proxy << ": " << ReadAll(out + ".err");
      EXPECT_TRUE(ReadAll(out) == prototest::Pattern(n)) << proxy << ": " << ReadAll(out).size() << " bytes";
    }
    (void)(*inst)->Close();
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
