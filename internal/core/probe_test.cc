#include "internal/core/probe.h"

#include <gtest/gtest.h>

#include "internal/core/testserver_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core {
namespace {

using testing::Answer;
using testing::DialLoopback;
using testing::RunIO;
using testing::TestServer;

std::string Check(const ProbeRequest& r) {
  auto s = ValidateProbe(r);
  return s ? "" : s.error().message;
}

TEST(ProbeTest, Validation) {
  const std::string kAddr = "probe: a host name, not an address";
  const std::string kPublic = "probe: a public host name";
  struct Case {
    std::string method;
    std::int64_t max_body;
    std::string url;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"GET", 0, "https://www.example.com/path?q#f", ""},
      {"HEAD", 1048576, "https://www.example.com:443/", ""},
      {"get", 0, "https://www.example.com/", "probe: only GET and HEAD"},
      {"POST", 0, "https://www.example.com/", "probe: only GET and HEAD"},
      {"GET", -1, "https://www.example.com/", "probe: body cap out of range"},
      {"GET", 1048577, "https://www.example.com/", "probe: body cap out of range"},
      {"GET", 0, "http://localhost/", "probe: https only"},
      {"GET", 0, "www.example.com/x", "probe: https only"},
      {"GET", 0, "https://%zz/", "probe: not a URL"},
      {"GET", 0, "https://user@www.example.com/", "probe: no user info in the URL"},
      {"GET", 0, "https://www.example.com:8443/", "probe: port 443 only"},
      {"GET", 0, "https:///path", "probe: no host"},
      {"GET", 0, "https://1.2.3.4/", kAddr},
      {"GET", 0, "https://[2001:db8::1]/", kAddr},
      {"GET", 0, "https://0x7f000001/", kAddr},
      {"GET", 0, "https://1.2.3/", kAddr},
      {"GET", 0, "https://999.1.1.1/", kAddr},
      {"GET", 0, "https://localhost/", kPublic},
      {"GET", 0, "https://printer.lan/", kPublic},
      {"GET", 0, "https://home.arpa/", kPublic},
      {"GET", 0, "https://nas.home.arpa/", kPublic},
      {"GET", 0, "https://svc.internal/", kPublic},
      {"GET", 0, "https://www.example/", kPublic},
      {"GET", 0, "https://example.org/", ""},
      {"GET", 0, "https://EXAMPLE.ORG./", ""},
      {"GET", 0, "https://under_score.com/", kPublic},
      {"GET", 0,
       "https://b\xc3\xbc"
       "cher.de/",
       kPublic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check({.method = c.method, .url = c.url, .max_body = c.max_body}), c.want) << c.method << " " << c.url;
  }
  EXPECT_EQ(ProbeHeaders().size(), 4u);
  EXPECT_EQ(PrivateSuffixes().size(), 14u);
}

TEST(ProbeTest, LocalAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},
      {"0.0.0.0", true},
      {"169.254.1.1", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"192.168.1.1", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"224.0.0.1", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"ff02::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:100.100.1.1", true},
      {"100.128.0.1", false},
      {"8.8.8.8", false},
      {"203.0.113.10", false},
      {"2001:db8::1", false},
  };
  for (const auto& [text, local] : cases) {
    auto a = netaddr::Addr::Parse(text);
    ASSERT_TRUE(a) << text;
    EXPECT_EQ(IsLocalAddress(*a), local) << text;
  }
}

struct ProbeFixture : ::testing::Test {
  void SetUp() override {
    cert = proxycore::prototest::MakeCert(dir);
    ASSERT_FALSE(cert.cert_path.empty());
    server = std::make_unique<TestServer>(
        [](const testing::SeenRequest& r) -> std::string {
          if (r.path == "/page") {
            return Answer(
                "200 OK", "hello",
                "Set-Cookie: a=1\r\nset-cookie2: b=2\r\nx-multi: one\r\nX-Multi: two\r\nContent-Type: text/plain\r\n");
          }
          if (r.path == "/big") return Answer("200 OK", std::string(100000, 'b'));
          if (r.path == "/ten") return Answer("200 OK", "0123456789");
          if (r.path == "/to-http") return Answer("302 Found", "", "Location: http://www.site-a.com/\r\n");
          if (r.path.starts_with("/r")) {
            const int n = std::stoi(r.path.substr(2));
            return Answer("302 Found", "", "Location: /r" + std::to_string(n + 1) + "\r\n");
          }
          return Answer("404 Not Found", "");
        },
        &cert);
    proxycore::tls::ClientOptions trust;
    trust.certificate_path = cert.cert_path;
    trust.server_name = "proxy.test";  // the test certificate's name, whatever the URL's host
    tls = TLSFor(trust);
  }

  failure::Result<ProbeResponse> Probe(ProbeRequest r) {
    return RunIO(HTTPProbe(Context(), DialLoopback(server->port()), tls, std::move(r)));
  }

  proxycore::prototest::TempDir dir;
  proxycore::prototest::Cert cert;
  std::unique_ptr<TestServer> server;
  TLSFactory tls;
};

TEST_F(ProbeFixture, Answer) {
  auto r = Probe({.method = "GET",
                  .url = "https://www.site-a.com/page",
                  .header = {{"accept-language", "de"}, {"Cookie", "c=1"}, {"X-Other", "1"}, {"user-agent", "UA"}}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->final_url, "https://www.site-a.com/page");
  EXPECT_EQ(r->body.data, "hello");
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->header, (std::map<std::string, std::string>{
                           {"Content-Length", "5"}, {"Content-Type", "text/plain"}, {"X-Multi", "one, two"}}));
  const std::string head = server->Requests().at(0).head;
  EXPECT_NE(head.find("\r\nAccept-Language: de\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: UA\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
  EXPECT_EQ(head.find("X-Other"), std::string::npos) << head;
}

TEST_F(ProbeFixture, BodyCaps) {
  struct Case {
    std::string method;
    std::string path;
    std::int64_t cap;
    std::size_t size;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"GET", "/big", 0, 65536, true},
      {"GET", "/ten", 10, 10, false},
      {"GET", "/ten", 9, 9, true},
      {"HEAD", "/big", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = Probe({.method = c.method, .url = "https://www.site-a.com" + c.path, .max_body = c.cap});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.size) << c.method << c.path << c.cap;
    EXPECT_EQ(r->truncated, c.truncated) << c.method << c.path << c.cap;
  }
}

TEST_F(ProbeFixture, Redirects) {
  // Not asked to follow: the redirect is the answer.
  auto r = Probe({.method = "GET", .url = "https://www.site-a.com/r1"});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header["Location"], "/r2");

  // Five followed; the sixth redirect is the answer.
  r = Probe({.method = "GET", .url = "https://www.site-a.com/r1", .follow_redirects = true});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->final_url, "https://www.site-a.com/r6");
  EXPECT_EQ(r->header["Location"], "/r7");

  // A target that breaks the rules is not followed.
  r = Probe({.method = "GET", .url = "https://www.site-a.com/to-http", .follow_redirects = true});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header["Location"], "http://www.site-a.com/");
  EXPECT_EQ(r->final_url, "https://www.site-a.com/to-http");
}

TEST_F(ProbeFixture, Refusals) {
  auto r = Probe({.method = "GET", .url = "https://localhost/"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "probe: a public host name");

  // A public-looking name whose connection lands on a local address.
  DialFunc guarded = RefuseLocalTargets(DialLoopback(server->port()), "probe");
  r = RunIO(HTTPProbe(Context(), guarded, tls, {.method = "GET", .url = "https://www.site-a.com/page"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "probe: www.site-a.com resolves to a local address");
  EXPECT_TRUE(server->Requests().empty());  // nothing was sent

  // An address literal is refused before any dial.
  bool dialed = false;
  DialFunc never = [&](const Context&, std::string,
                       std::string) -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
    dialed = true;
    co_return std::unexpected(failure::Error{{}, "dialed", {}});
  };
  auto s = RunIO([](DialFunc d) -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
    co_return co_await d(Context(), "tcp", "10.0.0.1:80");
  }(RefuseLocalTargets(never, "fetch")));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "fetch: 10.0.0.1 resolves to a local address");
  EXPECT_FALSE(dialed);
}

}  // namespace
}  // namespace ostrel::core
