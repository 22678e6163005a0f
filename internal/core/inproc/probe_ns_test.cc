// Probes through the engine to a public-looking name, in a network
// namespace of the test's own (unshare -rn): nginx with a test CA's
// certificate listens on 203.0.113.10:443 (an address of the namespace's
// loopback device), the engine's DNS hosts answer the name, and the CA is
// trusted through SSL_CERT_FILE. A name the hosts map to 127.0.0.1 is
// refused.
//
// The test program runs itself again inside the namespace; the outer run
// only checks how the inner one ended.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/compile/compile.h"
#include "internal/core/inproc/engine.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {
namespace {

namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;

constexpr const char* kInside = "OSTREL_PROBE_NAMESPACE";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Whether host:port accepts a TCP connection within 5 s.
bool Listening(const char* host, unsigned short port) {
  for (int i = 0; i < 100; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::make_address(host), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(ProbeNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (!prototest::HasProgram("unshare") || !prototest::HasProgram("nginx") || !prototest::HasProgram("ip")) {
    GTEST_SKIP() << "unshare, ip or nginx missing";
  }
  if (!Sh("unshare -rn true")) GTEST_SKIP() << "user and network namespaces are not available here";
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn", SelfPath(),
                                "--gtest_filter=ProbeInsideTest.*"},
                               std::chrono::seconds(120));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

// nginx and the engine inside the namespace.
class ProbeInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_TRUE(Sh("ip link set lo up && ip addr add 203.0.113.10/32 dev lo"));
    const std::string d = dir_.path().string();
    // A test CA and a server certificate it signed.
    ASSERT_TRUE(Sh("cd " + d +
                   " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
                   " -subj /CN=ostrel-test-ca -keyout ca.key -out ca.pem"
                   " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -subj /CN=probe.example.com -keyout srv.key -out srv.csr"
                   " && printf 'subjectAltName=DNS:probe.example.com,DNS:local.example.com' > ext.cnf"
                   " && openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
                   " -extfile ext.cnf -out srv.pem"));
    fs::create_directories(dir_.path() / "www");
    std::ofstream(dir_.path() / "www" / "index.html") << std::string(100000, 'x');
    std::ofstream(dir_.path() / "www" / "final") << "final";
    std::string conf = prototest::NginxConf(
        d,
        "  server {\n"
        "    listen 203.0.113.10:443 ssl;\n    listen 127.0.0.1:443 ssl;\n"
        "    ssl_certificate " + d + "/srv.pem;\n    ssl_certificate_key " + d + "/srv.key;\n"
        "    root " + d + "/www;\n"
        "    add_header X-Probe yes always;\n    add_header Set-Cookie \"id=1\" always;\n"
        "    location = /moved { return 302 https://probe.example.com/final; }\n"
        "    location = /plain { return 301 http://probe.example.com/final; }\n"
        "    location ~ ^/hop/(.+)$ { return 302 https://probe.example.com/hop/$1x; }\n"
        "  }\n",
        "master_process off;\nuser root root;", 64);
    std::string path = dir_.Write("nginx.conf", conf);
    nginx_ = std::make_unique<testenv::Child>(
        std::vector<std::string>{"nginx", "-e", d + "/nginx-start.log", "-c", path, "-p", d, "-g", "daemon off;"},
        d + "/nginx.log");
    ASSERT_TRUE(Listening("203.0.113.10", 443))
        << testenv::ReadFile(d + "/nginx-error.log") << testenv::ReadFile(d + "/nginx.log.err");
    setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);

    int mixed = testenv::FreePort();
    std::string yaml = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
                       "\ndns:\n  hosts:\n    probe.example.com: 203.0.113.10\n    local.example.com: 127.0.0.1\n"
                       "proxies: []\ngroups: []\nrules:\n  - MATCH,DIRECT\n";
    dir_.Write("profile.yaml", yaml);
    auto p = profile::Parse(testenv::ReadFile(dir_.path() / "profile.yaml"));
    ASSERT_TRUE(p.has_value()) << p.error().message;
    auto resolved = profile::Resolve(*p, {});
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
    compile::CoreConfigOptions o;
    o.platform = "linux";
    auto c = compile::CoreConfig(*resolved, o);
    ASSERT_TRUE(c.has_value()) << c.error().message;
    // Dials name the direct server as their resolver, which skips the DNS
    // rules that carry the hosts table; let them ask the rules.
    tree::Tree config = c->config;
    if (config["route"].is_object()) config["route"].erase("default_domain_resolver");
    doc_ = tree::WriteJSON(config, 2);
    auto s = engine_.Start(doc_);
    ASSERT_TRUE(s.has_value()) << s.error().message;
  }

  ProbeRequest Get(const std::string& url) {
    ProbeRequest r;
    r.method = "GET";
    r.url = url;
    return r;
  }

  prototest::TempDir dir_;
  std::unique_ptr<testenv::Child> nginx_;
  std::string doc_;
  Core engine_;
};

TEST_F(ProbeInsideTest, StatusHeadersBodyHeadRedirectsAndLocalNames) {
  // Status, headers without cookies, the body capped.
  ProbeRequest req = Get("https://probe.example.com/");
  req.max_body = 10;
  req.header = {{"accept-language", "en"}, {"Cookie", "dropped"}};
  auto r = engine_.Probe(Context(), "DIRECT", req);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << doc_;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header["X-Probe"], "yes");
  EXPECT_FALSE(r->header.contains("Set-Cookie"));
  EXPECT_EQ(r->body.data, std::string(10, 'x'));
  EXPECT_TRUE(r->truncated);
  EXPECT_EQ(r->final_url, "https://probe.example.com/");

  // The default cap.
  auto whole = engine_.Probe(Context(), "DIRECT", Get("https://probe.example.com/"));
  ASSERT_TRUE(whole.has_value()) << whole.error().message;
  EXPECT_EQ(whole->body.size(), 65536u);
  EXPECT_TRUE(whole->truncated);

  ProbeRequest head = Get("https://probe.example.com/");
  head.method = "HEAD";
  auto h = engine_.Probe(Context(), "DIRECT", head);
  ASSERT_TRUE(h.has_value()) << h.error().message;
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());

  // Redirects: followed when asked and allowed.
  ProbeRequest moved = Get("https://probe.example.com/moved");
  auto unfollowed = engine_.Probe(Context(), "DIRECT", moved);
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);
  moved.follow_redirects = true;
  auto followed = engine_.Probe(Context(), "DIRECT", moved);
  ASSERT_TRUE(followed.has_value()) << followed.error().message;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->final_url, "https://probe.example.com/final");
  EXPECT_EQ(followed->body.data, "final");
  ProbeRequest plain = Get("https://probe.example.com/plain");
  plain.follow_redirects = true;
  auto stopped = engine_.Probe(Context(), "DIRECT", plain);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 301);
  EXPECT_EQ(stopped->header["Location"], "http://probe.example.com/final");
  ProbeRequest chain = Get("https://probe.example.com/hop/1");
  chain.follow_redirects = true;
  auto sixth = engine_.Probe(Context(), "DIRECT", chain);
  ASSERT_TRUE(sixth.has_value());
  EXPECT_EQ(sixth->status, 302);
  EXPECT_EQ(sixth->final_url, "https://probe.example.com/hop/1xxxxx");

  // A public-looking name the DNS maps to loopback.
  auto local = engine_.Probe(Context(), "DIRECT", Get("https://local.example.com/"));
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().message, "probe: local.example.com resolves to a local address");
  // The rules before any dial.
  EXPECT_EQ(engine_.Probe(Context(), "DIRECT", Get("https://203.0.113.10/")).error().message,
            "probe: a host name, not an address");
  EXPECT_EQ(engine_.Probe(Context(), "Nope", Get("https://probe.example.com/")).error().message,
            "outbound \"Nope\" not found");
}

}  // namespace
}  // namespace ostrel::core::inproc
