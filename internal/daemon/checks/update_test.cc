// The check list's download on a real service from nginx over https with a
// test certificate: the address checks, the size limit at its edge, the
// redirect rules, and what a dry run and a real update change.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/daemon/checks/checks.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon::checks {
namespace {

namespace fs = std::filesystem;
namespace prototest = proxycore::prototest;
using namespace std::chrono_literals;

// One service, against the six of the built-in list, so the count of targets tells which list is
// in use.
constexpr const char* kList = R"yaml(version: 1
targets:
  - id: one
    name: One
    category: other
    steps:
      - request: {url: "https://www.one.com/"}
        rules: [{status: [200], result: available}]
)yaml";

// One nginx and one certificate serve the whole suite, while each test gets its own home folder,
// engine and service.
class UpdateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Leaves `env_` null when a program is missing; SetUp then skips each test, and deleting the
    // null pointer at the end does nothing.
    if (!prototest::HasProgram("nginx") || !prototest::HasProgram("openssl")) return;
    env_ = new Env();
  }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  void SetUp() override {
    // Has to come before any use of `env_`. The skip returns from SetUp, and the test body does
    // not run.
    if (env_ == nullptr) GTEST_SKIP() << "nginx or openssl missing";
    ASSERT_TRUE(env_->ok) << env_->log;
    ServiceOptions o = FakeOptions(home_.path, engine_);
    proxycore::tls::ClientOptions tls;
    // The server's certificate is made for the test, so the client is pointed at it.
    tls.certificate_path = env_->cert.cert_path;
    o.http.tls = core::TLSFor(tls);
    o.http.timeout = o.http.header_timeout = o.http.tls_timeout = 5s;
    // Keeps an update without a recorded address on the local server instead of the public
    // default.
    o.checks.default_list_url = URL("/list.yaml");
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    svc_ = std::move(*s);
  }

  struct Env {
    // Declared first and so destroyed last, after the nginx child that serves files from it.
    prototest::TempDir dir;
    std::uint16_t https = prototest::FreeTcpPort();
    std::uint16_t http = prototest::FreeTcpPort();
    prototest::Cert cert;
    std::unique_ptr<prototest::Child> nginx;
    bool ok = false;
    std::string log;

    Env() {
      const std::string d = dir.path().string();
      cert = prototest::MakeCert(dir);
      fs::create_directories(dir.path() / "www");
      dir.Write("www/list.yaml", kList);
      // A list padded with a comment to exactly the limit, and one byte more.
      std::string edge = std::string(kList) + "#";
      // With n bytes so far and a limit of L, this adds L - n - 1 letters and a newline, which
      // makes exactly L. The list ends in a newline, so the "#" opens a comment line and the YAML
      // still parses.
      edge += std::string(unlock::kMaxListBytes - edge.size() - 1, 'x') + "\n";
      dir.Write("www/edge.yaml", edge);
      // The extra byte is an empty comment, so the size is the one thing wrong with this list.
      dir.Write("www/over.yaml", edge + "#");
      dir.Write("www/bad.yaml", "version: 2\n");
      std::string hops;
      // /hop/1 leads to the list and /hop/n to /hop/n-1, so the number in the path is the number
      // of redirects: /hop/4 is the longest chain allowed and /hop/5 is one too many.
      for (int i = 1; i <= 5; ++i) {
        hops += "    location = /hop/" + std::to_string(i) + " { return 302 https://127.0.0.1:" + std::to_string(https) +
                (i == 1 ? std::string("/list.yaml") : "/hop/" + std::to_string(i - 1)) + "; }\n";
      }
      // The plain http server offers the same files, so /plain leads to a list that exists and is
      // refused for its scheme alone.
      const std::string servers =
          "  server {\n    listen 127.0.0.1:" + std::to_string(https) + " ssl;\n" +
          "    ssl_certificate " + cert.cert_path + ";\n    ssl_certificate_key " + cert.key_path + ";\n" +
          "    root " + d + "/www;\n" + hops + "    location = /plain { return 302 http://127.0.0.1:" +
          std::to_string(http) + "/list.yaml; }\n  }\n" + "  server {\n    listen 127.0.0.1:" + std::to_string(http) +
          ";\n    root " + d + "/www;\n  }\n";
      const std::string conf = dir.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
      // With "daemon off" and "master_process off", nginx stays in the foreground as a single
      // process, the one this child object holds.
      nginx = std::make_unique<prototest::Child>(
          std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
      // The tests may connect as soon as SetUp is done, so both ports must answer first. The log
      // is kept for the message when they do not.
      ok = nginx->WaitTcp(https) && nginx->WaitTcp(http);
      log = nginx->Log();
    }
  };
  static Env* env_;

  static std::string URL(std::string_view path) {
    return "https://127.0.0.1:" + std::to_string(env_->https) + std::string(path);
  }
  api::Result<api::UnlockUpdate> Update(std::string url, bool dry_run = false) {
    return svc_->ChecksSlice().UpdateUnlockList(core::Context(), {.url = std::move(url), .dry_run = dry_run});
  }

  TempHome home_;
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  std::unique_ptr<Service> svc_;
};
UpdateTest::Env* UpdateTest::env_ = nullptr;

// The first three addresses are refused before any download, the others by the download or the
// parser. The state is checked once after the loop, so no case may have left a trace.
TEST_F(UpdateTest, RefusalsLeaveTheListInUse) {
  struct Case {
    std::string url, code, message;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1/list.yaml", "bad_request", "not an https address"},
      {"https://user@127.0.0.1/list.yaml", "bad_request", "not an https address"},
      {"https:///list.yaml", "bad_request", "not an https address"},
      {URL("/over.yaml"), "invalid", "the list was refused: the list is larger than 256 KB"},
      {URL("/bad.yaml"), "invalid", "the list was refused: the list is version 2; this Ostrel reads version 1"},
      {URL("/missing.yaml"), "unavailable", "could not download the list: HTTP 404 Not Found"},
      {URL("/hop/5"), "unavailable", "could not download the list: too many redirects"},
      // The shared downloads refuse the downgrade in their own words first.
      {URL("/plain"), "unavailable", "could not download the list: redirected from https to an address that is not https"},
  };
  for (const auto& c : cases) {
    auto r = Update(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().code, c.code) << c.url;
    // Only the start is compared, which leaves room for detail after the expected text.
    EXPECT_TRUE(r.error().message.starts_with(c.message)) << c.url << ": " << r.error().message;
  }
  EXPECT_EQ(svc_->ChecksSlice().Unlock()->list.source, "builtin");
  EXPECT_FALSE(fs::exists(home_.path / "unlock-targets.yaml"));
}

TEST_F(UpdateTest, DryRunThenRealUpdateAndRestart) {
  // A list of exactly the size limit passes.
  auto edge = Update(URL("/edge.yaml"), true);
  ASSERT_TRUE(edge) << edge.error().message;
  EXPECT_TRUE(edge->changed);
  EXPECT_EQ(svc_->ChecksSlice().Unlock()->targets.size(), 6u) << "a dry run swaps nothing";

  // nginx matches its locations without the query, so the token does not disturb the chain. It is
  // there to show that the source hides it, while the port stays visible.
  auto four = Update(URL("/hop/4?token=s3cret"));
  ASSERT_TRUE(four) << four.error().message;
  EXPECT_TRUE(four->changed);
  EXPECT_EQ(four->list.source, "https://127.0.0.1:" + std::to_string(env_->https) + "/\xE2\x80\xA6");
  ASSERT_EQ(four->targets.size(), 1u);
  EXPECT_EQ(*safefile::ReadFile(home_.path / "unlock-targets.yaml"), kList);

  // No address: the recorded one, kept whole, is asked again.
  auto again = Update("");
  // The same bytes come back through the recorded address, so nothing counts as changed.
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_FALSE(again->changed);

  svc_.reset();
  // These options carry neither the test's TLS settings nor its default address, so the list must
  // come from the home folder.
  auto s = Service::New(FakeOptions(home_.path, engine_));
  ASSERT_TRUE(s.has_value());
  auto st = (*s)->ChecksSlice().Unlock();
  ASSERT_EQ(st->targets.size(), 1u) << "the downloaded list is loaded at start";
  EXPECT_EQ(st->targets[0].id, "one");
}

}  // namespace
}  // namespace ostrel::daemon::checks
