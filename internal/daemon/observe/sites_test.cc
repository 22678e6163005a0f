// The everyday-site check through a stand-in for the main listener: an HTTP
// proxy on loopback that answers each address with the status its path
// names.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "internal/daemon/observe/fake_test.h"
#include "internal/daemon/observe/probe.h"

extern char** environ;

namespace ostrel::daemon::observe {
namespace {

using namespace std::chrono_literals;

constexpr char kProxy[] = R"py(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        code = int(self.path.rstrip("/").rsplit("/", 1)[-1])
        self.send_response(code)
        if code == 302: self.send_header("Location", "http://elsewhere.example/200")
        self.send_header("Content-Length", "5")
        self.end_headers()
        self.wfile.write(b"hello")
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)py";

class SitesTest : public ObserveTest {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ObserveTest::TearDown();
  }
  // The stand-in listener; false when python3 is missing.
  bool StartProxy() {
    std::ofstream(home_ / "proxy.py") << kProxy;
    const std::string script = (home_ / "proxy.py").string(), p = std::to_string(port_);
    std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(p.c_str()), nullptr};
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    for (int i = 0; i < 200; ++i) {
      if (DialDirect("127.0.0.1:" + p, 200ms, false).connected) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  Peers WithProxy() {
    return Peers{.explain = [](const core::Context&, const std::string& host) { return "node-for-" + host; },
                 .listen = [this]() -> failure::Result<std::pair<std::string, int>> {
                   return std::pair<std::string, int>{"127.0.0.1", port_};
                 }};
  }

  int port_ = proxycore::testenv::FreePort();
  pid_t pid_ = -1;
};

TEST_F(SitesTest, StatusesThroughTheListener) {
  Open(kProfile, WithProxy());
  auto off = slice_->CheckSites(core::Context(), {});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message, "Ostrel is off");
  EXPECT_EQ(off.error().suggestion, "turn Ostrel on first");

  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_TRUE(StartProxy());
  engine_->running = true;
  auto r = slice_->CheckSites(core::Context(), {{"a", "A", "http://a.example/404"},
                                                {"b", "B", "http://b.example/302"},
                                                {"c", "C", "http://c.example/503"},
                                                {"d", "D", "http://[::1]:1/204"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 4u);
  const auto& res = *r;
  EXPECT_TRUE(res[0].ok);
  EXPECT_EQ(res[0].status, 404);
  EXPECT_TRUE(res[1].ok);  // the redirect is the answer
  EXPECT_EQ(res[1].status, 302);
  EXPECT_FALSE(res[2].ok);
  EXPECT_EQ(res[2].status, 503);
  EXPECT_TRUE(res[2].error.empty());
  EXPECT_GE(res[0].ms, 0);
  EXPECT_EQ(res[0].via, "node-for-a.example");
  EXPECT_EQ(res[3].via, "node-for-::1");  // the host without brackets and port
  EXPECT_EQ(res[1].id, "b");
  EXPECT_EQ(res[1].name, "B");

  // The listener gone: every site fails with a short word, the explanation still runs.
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  r = slice_->CheckSites(core::Context(), {});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 6u);
  EXPECT_EQ((*r)[0].id, "google");
  EXPECT_EQ((*r)[5].name, "百度");
  for (const api::SiteResult& s : *r) {
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.ms, 0);
    EXPECT_FALSE(s.error.empty());
    EXPECT_FALSE(s.via.empty());
  }
}

}  // namespace
}  // namespace ostrel::daemon::observe
