// Downloads against the subscription servers on loopback (nginx over http
// and https with a test certificate and plan headers, and the python3
// server for status codes, slow answers, large bodies, redirects and an
// address that answers 403 to every caller but 127.0.0.2), reached through
// dante behind the real in-process engine.

#include "internal/daemon/base/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "cmd/ostrel/subs_fixture_test.h"
#include "internal/b64/b64.h"
#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::daemon::subscriptions {
namespace {

namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

// Rides in the path and the query of every address; never in a failure.
constexpr std::string_view kToken = "tok3nSecretValue9876543210";

netaddr::URL U(std::string_view s) { return *netaddr::ParseURLQuiet(s); }

TEST(NoDowngrade, Table) {
  const auto refuse_all = [](const netaddr::URL&, std::span<const netaddr::URL>) -> failure::Status {
    return failure::Fail("refused by the client");
  };
  std::vector<netaddr::URL> nine, ten;
  for (int i = 0; i < 10; ++i) (i < 9 ? nine : ten).push_back(U("http://a/" + std::to_string(i)));
  ten.insert(ten.begin(), nine.begin(), nine.end());
  struct Case {
    const char* name;
    std::vector<netaddr::URL> via;
    const char* next;
    RedirectCheck previous;
    const char* want;  // "" allowed
  } cases[] = {
      {"https to http", {U("https://a/")}, "http://b/", {}, "redirected from https to an address that is not https"},
      {"https to https", {U("https://a/")}, "https://b/", {}, ""},
      {"started at https, later hop to http",
       {U("https://a/"), U("https://b/")}, "http://c/", {}, "redirected from https to an address that is not https"},
      {"http to https and back to http", {U("http://a/"), U("https://b/")}, "http://c/", {}, ""},
      {"the 9th redirect is followed", nine, "http://a/x", {}, ""},
      {"the 10th is not", ten, "http://a/x", {}, "too many redirects"},
      {"the client's own check decides", {U("http://a/")}, "http://b/", refuse_all, "refused by the client"},
      {"the downgrade comes before the client's check", {U("https://a/")}, "http://b/", refuse_all,
       "redirected from https to an address that is not https"},
  };
  for (const auto& c : cases) {
    auto got = NoDowngrade(c.previous)(U(c.next), c.via);
    EXPECT_EQ(got ? "" : got.error().message, c.want) << c.name;
  }
}

// A Clash document of the real world's shape: groups, rules and rule
// providers around the proxies, two of which share a name.
constexpr const char* kClashBody = R"(mixed-port: 7890
allow-lan: false
proxies:
  - {name: HK, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: pw1}
  - {name: HK, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: JP, type: ss, server: 127.0.0.1, port: 8389, cipher: chacha20-ietf-poly1305, password: pw2}
proxy-groups:
  - {name: Proxy, type: select, proxies: [HK, JP]}
rule-providers:
  ads: {type: http, behavior: domain, url: "https://example.com/ads.yaml", interval: 86400}
rules:
  - RULE-SET,ads,REJECT
  - MATCH,Proxy
)";

// A base64 link list as providers send it, with CRLF line ends.
const std::string kLinks = "ss://" + b64::Encode("aes-128-gcm:pw1") + "@127.0.0.1:8388#HK%20A\r\n" +
                           "ss://" + b64::Encode("chacha20-ietf-poly1305:pw2") + "@127.0.0.1:8389#JP%20B\r\n";

constexpr const char* kUserinfo = "upload=1024; download=2048; total=10240; expire=1767225600";

class DownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new Env(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    if (!env_->srv.problem.empty()) GTEST_SKIP() << env_->srv.problem;
  }

  struct Env {
    prototest::TempDir dir;
    subsfixture::SubServers srv{dir.path(), subsfixture::Plan{kUserinfo, "12"}};

    Env() {
      srv.Put(std::string(kToken) + ".yaml", kClashBody);
      srv.Put(std::string(kToken) + ".txt", b64::Encode(kLinks));
    }
  };
  static Env* env_;

  static std::string Py(std::string_view path) { return env_->srv.Py(std::string(path)); }
  static std::string SubURL(bool tls) {
    return env_->srv.Sub(std::string(kToken) + ".yaml?token=" + std::string(kToken), tls);
  }
  // A client that trusts the test certificate, with short limits.
  static HTTPClient TestClient() {
    HTTPClient c;
    proxycore::tls::ClientOptions tls;
    tls.certificate_path = env_->srv.ca_path();
    c.tls = core::TLSFor(tls);
    c.timeout = 3s;
    c.header_timeout = 3s;
    c.tls_timeout = 3s;
    return c;
  }
};
DownloadTest::Env* DownloadTest::env_ = nullptr;

TEST_F(DownloadTest, AnswersAndRefusals) {
  const HTTPClient c = TestClient();
  HTTPClient short_header = c;
  short_header.header_timeout = 300ms;
  HTTPClient short_whole = c;
  short_whole.timeout = 500ms;
  struct Case {
    const char* name;
    std::string url;
    HTTPClient client;
    std::string body;   // on success
    std::string error;  // a part of the failure's text
  } cases[] = {
      {"the service's User-Agent", Py("/ua"), c, "Ostrel/", ""},
      {"9 redirects are followed", Py("/hop/9"), c, "landed", ""},
      {"10 are not", Py("/hop/10"), c, "", "too many redirects"},
      {"https to http is refused", env_->srv.Downgrade("x"), c, "",
       "redirected from https to an address that is not https"},
      {"a 204 is not a 200", Py("/status/204"), c, "", "HTTP 204 No Content"},
      {"no header in time", Py("/slow-header"), short_header, "", "no answer header within 300ms"},
      {"a body slower than the whole limit", Py("/slow-body"), short_whole, "", "longer than 500ms"},
      {"exactly 32 MiB is kept", Py("/size/33554432"), c, std::string(kDownloadLimit, 'y'), ""},
      {"33 MiB is refused", Py("/size/34603008"), c, "", "larger than 32 MB"},
      {"an unknown certificate", SubURL(true), HTTPClient{.timeout = 3s}, "", ""},
  };
  for (const auto& tc : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto got = DownloadHeader(core::Context(), tc.url, tc.client);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 3s) << tc.name;
    if (tc.error.empty() && !tc.body.empty()) {
      ASSERT_TRUE(got.has_value()) << tc.name << ": " << got.error().message;
      if (tc.body == "Ostrel/") {
        EXPECT_TRUE(got->body.starts_with("Ostrel/") && got->body.ends_with(" clash.meta")) << got->body;
      } else {
        EXPECT_TRUE(got->body == tc.body) << tc.name << ": " << got->body.size() << " bytes";
      }
      continue;
    }
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_NE(got.error().message.find(tc.error), std::string::npos) << tc.name << ": " << got.error().message;
  }
  // The status travels as a record.
  auto status = DownloadHeader(core::Context(), Py("/status/503"), c);
  ASSERT_FALSE(status.has_value());
  auto rec = AsHTTPStatusError(status.error());
  ASSERT_TRUE(rec.has_value()) << status.error().message;
  EXPECT_EQ(rec->code, 503);
  EXPECT_EQ(rec->status, "503 Service Unavailable");
}

TEST_F(DownloadTest, PlanHeadersOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    auto got = DownloadHeader(core::Context(), SubURL(tls), TestClient());
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->body, kClashBody);
    EXPECT_EQ(got->Header("subscription-userinfo"), kUserinfo);
    EXPECT_EQ(got->Header("Profile-Update-Interval"), "12");
  }
  // http to https is followed.
  auto up = DownloadHeader(core::Context(), env_->srv.Moved(std::string(kToken) + ".yaml"), TestClient());
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_EQ(up->body, kClashBody);
}

// A service whose engine is the real in-process one, on a profile whose
// mixed port is the main listener and whose rule sends the python server's
// port through dante leaving from 127.0.0.2.
struct EngineService {
  TempHome home;
  int mixed = prototest::FreeTcpPort();
  int dante_port = prototest::FreeTcpPort();
  std::unique_ptr<peers::Peer> dante;
  std::unique_ptr<Service> svc;

  EngineService(int py, HTTPClient client) {
    dante = peers::StartDante(home.path, dante_port, "127.0.0.2");
    WriteFile(home.path / "profile.yaml",
              "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
                  "\nproxies:\n  - {name: exit2, type: socks, server: 127.0.0.1, port: " + std::to_string(dante_port) +
                  "}\ngroups:\n  - {name: Via2, type: select, proxies: [exit2]}\n"
                  "rules: [\"DST-PORT," + std::to_string(py) + ",Via2\", \"MATCH,DIRECT\"]\n");
    ServiceOptions o = FakeOptions(home.path, std::make_shared<core::inproc::Core>());
    o.http = std::move(client);
    auto s = Service::New(std::move(o));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (s) svc = std::move(*s);
  }
};

TEST_F(DownloadTest, FetchFillsTheRecordAndKeepsTheTokenOut) {
  EngineService e(env_->srv.py_port(), TestClient());
  ASSERT_TRUE(e.svc);
  // Through https with the test CA; names made unique, plan read.
  auto got = e.svc->SubscriptionsSlice().Fetch(core::Context(), SubURL(true));
  ASSERT_TRUE(got.has_value()) << got.error().msg;
  std::vector<std::string> names;
  for (const auto& n : got->nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"HK", "HK 2", "JP"}));
  EXPECT_EQ(got->format, "clash");
  EXPECT_EQ(got->suggested_interval, "12h0m0s");
  EXPECT_EQ(got->usage, (SubUsage{1024, 2048, 10240, core::Instant(std::chrono::sys_seconds(1767225600s))}));
  ASSERT_TRUE(got->updated_at.has_value());
  EXPECT_EQ(got->updated_at, got->last_attempt);
  EXPECT_TRUE(got->last_error.empty() && got->alerted.empty() && got->failures == 0);

  // A link list over plain http.
  std::string links = SubURL(false);
  links.replace(links.find(".yaml"), 5, ".txt");
  auto listed = e.svc->SubscriptionsSlice().Fetch(core::Context(), links);
  ASSERT_TRUE(listed.has_value()) << listed.error().msg;
  names.clear();
  for (const auto& n : listed->nodes) names.push_back(n.name);
  EXPECT_EQ(names, (std::vector<std::string>{"HK A", "JP B"}));
  EXPECT_EQ(listed->format, "uri-list");
  EXPECT_EQ(listed->suggested_interval, "12h0m0s");

  const std::string q = "?key=" + std::string(kToken);
  struct Case {
    const char* name;
    std::string url;
    std::string code;
    api::Args args;
    std::string text;
  } cases[] = {
      {"a 204", Py("/status/204/" + std::string(kToken)) + q, "sub.http", {{"status", "204"}}, "HTTP 204 No Content"},
      {"refused with 403",
       Py("/guarded/" + std::string(kToken) + ".yaml") + q,
       "sub.http",
       {{"status", "403"}},
       "HTTP 403"},
      {"an HTML page", Py("/html/" + std::string(kToken)) + q, "sub.format", {}, "subscription"},
      {"nothing listens", "http://127.0.0.1:9/" + std::string(kToken) + q, "sub.network", {}, "refused"},
      {"33 MiB", Py("/size/34603008") + q, "sub.format", {}, "larger than 32 MB"},
      {"https to http",
       env_->srv.Downgrade(std::string(kToken)) + q,
       "sub.network",
       {},
       "redirected from https to an address that is not https"},
      {"bad address", "http://[::1/" + std::string(kToken) + q, "sub.network", {}, ""},
  };
  for (const auto& tc : cases) {
    auto f = e.svc->SubscriptionsSlice().Fetch(core::Context(), tc.url);
    ASSERT_FALSE(f.has_value()) << tc.name;
    EXPECT_EQ(f.error().code, tc.code) << tc.name << ": " << f.error().msg;
    EXPECT_EQ(f.error().args, tc.args) << tc.name;
    EXPECT_NE(f.error().msg.find(tc.text), std::string::npos) << tc.name << ": " << f.error().msg;
    EXPECT_EQ(f.error().msg.find(kToken), std::string::npos) << tc.name << ": " << f.error().msg;
  }
  for (const auto& ev : e.svc->RecordsSlice().Events(1000)) EXPECT_EQ(ev.text.find(kToken), std::string::npos) << ev.text;
  for (const auto& line : e.svc->RecordsSlice().Logs(0, "", "", "", 10000).lines) {
    EXPECT_EQ(line.text.find(kToken), std::string::npos) << line.text;
  }
}

TEST_F(DownloadTest, RetryThroughTheMainListener) {
  if (!fs::exists("/usr/sbin/danted")) GTEST_SKIP() << "dante-server missing";
  EngineService e(env_->srv.py_port(), TestClient());
  ASSERT_TRUE(e.svc);
  ASSERT_TRUE(e.dante->ok) << e.dante->Log();
  const std::string url = Py("/guarded/" + std::string(kToken) + ".yaml?key=" + std::string(kToken));

  // Engine stopped: the direct 403 is the answer.
  auto stopped = e.svc->SubscriptionsSlice().Fetch(core::Context(), url);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().code, "sub.http");
  EXPECT_EQ(stopped.error().args, (api::Args{{"status", "403"}}));

  // Engine running: direct 403, then 200 through the listener and dante.
  auto started = e.svc->Start(false, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto got = e.svc->SubscriptionsSlice().Fetch(core::Context(), url);
  ASSERT_TRUE(got.has_value()) << got.error().msg;
  EXPECT_EQ(got->nodes.size(), 3u);
  EXPECT_FALSE(got->usage.has_value());
  EXPECT_TRUE(got->suggested_interval.empty());

  // The proxy client on its own: https tunnels with CONNECT, http goes in
  // absolute form; the token stays out of the proxy's failure too.
  const HTTPClient via = ThroughProxy(TestClient(), "127.0.0.1", e.mixed);
  for (bool tls : {false, true}) {
    auto proxied = DownloadHeader(core::Context(), SubURL(tls), via);
    ASSERT_TRUE(proxied.has_value()) << proxied.error().message;
    EXPECT_EQ(proxied->Header("Profile-Update-Interval"), "12");
  }

  // The retry's own failure replaces the first one.
  auto gone = e.svc->SubscriptionsSlice().Fetch(core::Context(), Py("/status/410?key=" + std::string(kToken)));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().args, (api::Args{{"status", "410"}}));
  e.svc->Shutdown();
}

}  // namespace
}  // namespace ostrel::daemon::subscriptions
