// The web UI server on real sockets, with curl: plain HTTP on loopback,
// listen retries, and, in a network namespace of the test's own
// (unshare -rn), an interface name as host served over HTTPS.
//
// The namespace test runs this program again inside the namespace; the
// outer run only checks how the inner one ended.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/daemon/web/web.h"
#include "internal/proclog/proclog.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/webui/webui.h"

namespace ostrel::daemon::web {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
using namespace std::chrono_literals;

// Runs the web UI server on real sockets and looks at it from outside, with curl, openssl and a
// browser. Each test makes a temporary home, captures the log, starts the server on its own thread
// and waits for its address before sending requests. The tests on an interface name change network
// settings, so they run only when this environment variable is set: the outer test starts the same
// program again under unshare with it. Waits between listen attempts go through a hook where a
// test needs to count them or to change the network in between.
constexpr const char* kInside = "OSTREL_WEB_NAMESPACE";

// The braces make the redirection cover the whole command: for "a && b" without them it would
// apply to b alone. True means exit status 0.
bool Sh(const std::string& cmd) { return std::system(("{ " + cmd + "; } >/dev/null 2>&1").c_str()) == 0; }
bool Has(const std::string& program) { return Sh("command -v " + program); }
// The link leads to the running program itself, so the inner run uses the same binary wherever it
// was built.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// Collects the process log while it lives.
class LogCapture {
 public:
  LogCapture() {
    proclog::SetOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      text_.append(line);
    });
  }
  // The sink holds `this`, so it is taken out before the text and mutex go. Tests declare the
  // capture before the server, so the server's thread has ended by then.
  ~LogCapture() { proclog::SetOutput({}); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// ServeWebWith on a thread of its own; the listening address once it serves.
class Served {
 public:
  // The thread starts in the constructor's body, when the members it uses through `this` already
  // exist. Any on_listen the caller set is replaced.
  explicit Served(WebServeOptions o) : ctx_(core::Context().WithCancel()) {
    o.on_listen = [this](const std::string& addr) {
      std::lock_guard lock(mu_);
      addr_ = addr;
      cv_.notify_all();
    };
    // The lambda is mutable so that the options can be moved on into the server.
    thread_ = std::thread([this, o = std::move(o)]() mutable { ServeWebWith(ctx_, std::move(o)); });
  }
  ~Served() { Stop(); }
  // Blocks until the server listens, at most 20 seconds, and returns an empty string if it never
  // did; callers compare the result before using it. Once the address is known, later calls return
  // at once.
  std::string Addr() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return !addr_.empty(); });
    return addr_;
  }
  // Returns how long the server took to end after the cancel. A second call finds the thread
  // joined and does nothing more, so a test may stop the server before the destructor does.
  std::chrono::steady_clock::duration Stop() {
    const auto t0 = std::chrono::steady_clock::now();
    ctx_.Cancel();
    if (thread_.joinable()) thread_.join();
    return std::chrono::steady_clock::now() - t0;
  }

 private:
  core::Context ctx_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string addr_;
  std::thread thread_;
};

WebServeOptions Options(const fs::path& home, std::string addr) {
  WebServeOptions o;
  o.server.home = home.string();
  // Answers any API request with a fixed body; sign-in and the page are the server's own work.
  o.server.api = [](const httpserve::Request&, httpserve::ResponseWriter& w, const core::Context&) {
    w.Write("{\"api\":true}\n");
  };
  o.addr = std::move(addr);
  return o;
}

testenv::Run Curl(std::vector<std::string> args) {
  // "-i" puts the response headers into the output, where the tests search for them, and "-S"
  // keeps error texts despite "-s". The time limit stops a hanging server from hanging the test.
  args.insert(args.begin(), {"curl", "-s", "-S", "-i", "--max-time", "30"});
  return testenv::RunProgram(args);
}

TEST(WebServe, LoopbackIsPlainHTTP) {
  if (!Has("curl")) GTEST_SKIP() << "curl missing";
  const fs::path home = testenv::TempDir();
  LogCapture log;
  // Port 0 lets the system choose a free port; the address reported back carries the real one.
  Served web(Options(home, "127.0.0.1:0"));
  const std::string addr = web.Addr();
  ASSERT_FALSE(addr.empty());
  // The log is read as soon as the address is known, so these lines have to be written before
  // on_listen is called.
  EXPECT_NE(log.Text().find("ostreld: web UI on http://" + addr + "\n"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("ostreld: web UI: no password yet; set one with `ostrel web password`"), std::string::npos);

  auto page = Curl({"http://" + addr + "/login"});
  EXPECT_NE(page.out.find("HTTP/1.1 200"), std::string::npos) << page.out << page.err;
  for (const char* h : {"X-Frame-Options: DENY", "Content-Security-Policy: frame-ancestors 'none'",
                        "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer"}) {
    EXPECT_NE(page.out.find(h), std::string::npos) << h;
  }
  EXPECT_NE(page.out.find("Sign in to manage Ostrel."), std::string::npos);
  EXPECT_NE(page.out.find("ostrel.theme"), std::string::npos);
  EXPECT_NE(page.out.find("ostrel.session"), std::string::npos);
  // The way back from sign-in keeps the page asked for.
  EXPECT_NE(page.out.find("+ location.hash"), std::string::npos);
  // The packed body is thrown away and the headers alone go to the output.
  auto packed = Curl({"-H", "Accept-Encoding: gzip", "-o", "/dev/null", "-D", "-", "http://" + addr + "/login"});
  EXPECT_NE(packed.out.find("Content-Encoding: gzip"), std::string::npos) << packed.out;
  EXPECT_NE(packed.out.find("Vary: Accept-Encoding"), std::string::npos) << packed.out;

  // An Origin that differs from the host is refused with the reason, and the answer still carries
  // the framing header.
  auto cross = Curl({"-X", "POST", "-H", "Origin: http://evil.example", "--data", "{}", "http://" + addr + "/v1/web/login"});
  EXPECT_NE(cross.out.find("HTTP/1.1 401"), std::string::npos) << cross.out;
  EXPECT_NE(cross.out.find("X-Frame-Options: DENY"), std::string::npos);
  EXPECT_NE(cross.out.find("\"message\":\"cross-site request refused\""), std::string::npos);

  // curl does not follow redirects unless told to, so the 302 itself is seen.
  auto root = Curl({"http://" + addr + "/"});
  EXPECT_NE(root.out.find("HTTP/1.1 302"), std::string::npos) << root.out;
  EXPECT_NE(root.out.find("Location: /login"), std::string::npos);

  // The password is set while the server runs, and the login that follows must work without a
  // restart.
  ASSERT_TRUE(SetWebPassword(home.string(), "correct horse"));
  auto in = Curl({"-H", "Content-Type: application/json", "--data", "{\"password\":\"correct horse\"}",
                  "http://" + addr + "/v1/web/login"});
  EXPECT_NE(in.out.find("Set-Cookie: ostrel_session="), std::string::npos) << in.out;
  // The line end is part of the text searched for, so any attribute after SameSite=Strict would
  // make this fail.
  EXPECT_NE(in.out.find("HttpOnly; SameSite=Strict\r\n"), std::string::npos) << "no Secure over plain HTTP";
  // Serving plain HTTP must not leave a TLS key behind.
  EXPECT_FALSE(fs::exists(home / "web-tls.key"));

  EXPECT_LT(web.Stop(), 3s);
  fs::remove_all(home);
}

TEST(WebServe, ListenRetriesDoubleUpTo30s) {
  // The address is taken until the seventh wait.
  httpserve::Server::Options bo;
  bo.tcp = "127.0.0.1:0";
  // Holds a port picked by the system; the server under test is then given the same address and
  // cannot bind it.
  auto blocker = httpserve::Server::Listen(bo, [](const auto&, auto&, const auto&) {});
  ASSERT_TRUE(blocker);
  const std::string addr = (*blocker)->Addr();
  const fs::path home = testenv::TempDir();
  LogCapture log;
  std::vector<std::chrono::milliseconds> waits;
  WebServeOptions o = Options(home, addr);
  // Stands in for the real sleep and returns at once, so 1+2+4+8+16+30+30 = 91 seconds of waiting
  // cost no time. The seventh call frees the port, and the next attempt succeeds.
  o.sleep = [&](const core::Context&, std::chrono::milliseconds d) {
    waits.push_back(d);
    if (waits.size() == 7) (*blocker)->Stop();
    return true;
  };
  Served web(std::move(o));
  EXPECT_EQ(web.Addr(), addr);
  // Safe to read here because the address is known only after the last retry. Doubling 16 would
  // give 32, which is cut to 30 and stays there.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  const std::string text = log.Text();
  for (const char* d : {"1s", "2s", "4s", "8s", "16s", "30s"}) {
    EXPECT_NE(text.find(std::string("address already in use; trying again in ") + d + "\n"), std::string::npos)
        << d << "\n" << text;
  }
  EXPECT_EQ(text.find("trying again in 32s"), std::string::npos);
  web.Stop();
  fs::remove_all(home);
}

TEST(WebServeNamespace, RunsInItsOwnNamespace) {
  // Keeps an inner run from starting another one, should its filter ever include this test.
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (!Has("unshare") || !Has("ip") ||
      !Has("curl") || !Has("openssl")) {
    GTEST_SKIP() << "unshare, ip, curl or openssl missing";
  }
  // Some systems do not let ordinary users create namespaces, which is a reason to skip and not a
  // failure.
  if (!Sh("unshare -rn true")) GTEST_SKIP() << "user and network namespaces are not available here";
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn", SelfPath(),
                                "--gtest_filter=WebInsideTest.*"},
                               std::chrono::seconds(290));
  // A test skipped in the inner run does not fail it: GoogleTest still exits with 0 and prints the
  // PASSED line.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out << r.err;
}

class WebInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body. Without this guard the commands below would act on
    // the machine's own network. Both tests share one namespace, so the pair is created only if
    // absent, and the flush removes an address the test before left behind.
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    // A veth pair stands in for the router's LAN interface; it has no
    // address until the server has waited a few times.
    ASSERT_TRUE(Sh("ip link set lo up && (ip link show lan0 || ip link add lan0 type veth peer name lan1) && "
                   "ip addr flush dev lan0 && ip link set lan0 up && ip link set lan1 up"));
  }
};

TEST_F(WebInsideTest, InterfaceNameServedOverHTTPS) {
  const fs::path home = testenv::TempDir();
  ASSERT_TRUE(SetWebPassword(home.string(), "correct horse"));
  LogCapture log;
  std::atomic<int> waits{0};
  WebServeOptions o = Options(home, "lan0:8443");
  o.sleep = [&](const core::Context&, std::chrono::milliseconds) {
    // The address appears during the third wait, so the log shows waits of 1, 2 and 4 seconds and
    // the fourth attempt listens.
    if (++waits == 3) {
      EXPECT_TRUE(Sh("ip addr add 192.0.2.1/24 dev lan0"));
    }
    return true;
  };
  auto web = std::make_unique<Served>(std::move(o));
  ASSERT_EQ(web->Addr(), "192.0.2.1:8443") << log.Text();
  // A copy taken now keeps the first run's lines apart from those of the second server below.
  const std::string text = log.Text();
  for (const char* d : {"1s", "2s", "4s"}) {
    EXPECT_NE(text.find(std::string("ostreld: web UI: lan0 has no address yet; trying again in ") + d + "\n"),
              std::string::npos)
        << text;
  }
  EXPECT_NE(text.find("ostreld: web UI on https://192.0.2.1:8443\n"), std::string::npos) << text;

  // The certificate was made once, its key private, its fingerprint logged.
  struct stat st {};
  ASSERT_EQ(::stat((home / "web-tls.key").c_str(), &st), 0);
  // The mask leaves the permission bits: the owner may read and write, and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto fp = testenv::RunProgram({"openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                 (home / "web-tls.crt").string()});
  ASSERT_EQ(fp.code, 0) << fp.err;
  // A SHA-256 fingerprint prints as 32 pairs of hex digits with 31 colons between them, 64+31 = 95
  // characters after the "=".
  const std::string want = fp.out.substr(fp.out.find('=') + 1, 95);
  EXPECT_EQ(WebCertFingerprint(home.string()), want);
  EXPECT_NE(text.find("ostreld: web UI certificate SHA-256 fingerprint " + want + "\n"), std::string::npos) << text;

  const std::string ca = (home / "web-tls.crt").string();
  // Naming the made certificate as the trusted authority also has curl check that it is valid for
  // this address.
  auto page = Curl({"--cacert", ca, "https://192.0.2.1:8443/login"});
  EXPECT_NE(page.out.find("HTTP/1.1 200"), std::string::npos) << page.out << page.err;
  EXPECT_NE(page.out.find("Referrer-Policy: no-referrer"), std::string::npos);
  // A header too large for the server, from the LAN before sign-in: 431,
  // and the server goes on.
  auto big = Curl({"--cacert", ca, "-H", "X-Pad: " + std::string(65534, 'a'), "https://192.0.2.1:8443/login"});
  EXPECT_NE(big.out.find("HTTP/1.1 431"), std::string::npos) << big.out << big.err;
  // A fresh request after the refused one shows that the server still answers.
  EXPECT_NE(Curl({"--cacert", ca, "https://192.0.2.1:8443/login"}).out.find("HTTP/1.1 200"), std::string::npos);
  auto in = Curl({"--cacert", ca, "-H", "Content-Type: application/json", "--data", "{\"password\":\"correct horse\"}",
                  "https://192.0.2.1:8443/v1/web/login"});
  // 604800 seconds are 7 days. Unlike the loopback case, the cookie ends with Secure, as it was
  // given over HTTPS.
  EXPECT_NE(in.out.find("; Path=/; Max-Age=604800; HttpOnly; SameSite=Strict; Secure\r\n"), std::string::npos)
      << in.out << in.err;
  // Without the certificate the client refuses; plain HTTP is not served.
  EXPECT_NE(Curl({"https://192.0.2.1:8443/login"}).code, 0);
  EXPECT_EQ(Curl({"http://192.0.2.1:8443/login"}).out.find("HTTP/1.1 200"), std::string::npos);

  // A restart keeps the certificate.
  EXPECT_LT(web->Stop(), 3s);
  // The first server is gone before the second starts, so both can use the same address and home.
  web.reset();
  LogCapture again;
  Served second(Options(home, "lan0:8443"));
  ASSERT_EQ(second.Addr(), "192.0.2.1:8443");
  EXPECT_EQ(WebCertFingerprint(home.string()), want);
  // The fingerprint is logged at each start, not just when the certificate is made.
  EXPECT_NE(again.Text().find("fingerprint " + want), std::string::npos);
  auto still = Curl({"--cacert", ca, "https://192.0.2.1:8443/v1/web/state"});
  EXPECT_NE(still.out.find("{\"password_set\":true,\"signed_in\":false}"), std::string::npos) << still.out;
  second.Stop();
  fs::remove_all(home);
}

// The sign-in page in headless Chromium, over HTTPS with the made
// certificate (trusted by its key hash), against a start page that
// fetches "/v1/status" the way the web UI does.
TEST_F(WebInsideTest, BrowserSignIn) {
  // Debian's python3, where python3-selenium is.
  if (!Has("chromium") || !Has("chromedriver") || !Sh("/usr/bin/python3 -c 'import selenium'")) {
    GTEST_SKIP() << "chromium, chromium-driver or python3-selenium missing";
  }
  // The address is there before the server starts, so it need not wait; the real sleep is in use
  // here.
  ASSERT_TRUE(Sh("ip addr add 192.0.2.1/24 dev lan0"));
  const fs::path home = testenv::TempDir();
  WebServeOptions o = Options(home, "lan0:8443");
  o.server.api = [](const httpserve::Request& r, httpserve::ResponseWriter& w, const core::Context&) {
    w.SetHeader("Content-Type", "application/json");
    w.Write(r.path == "/v1/status" ? "{\"running\":true}\n" : "{}\n");
  };
  // Reads the session id under the same key the sign-in page writes and sends it as a header if
  // there is one. The status text therefore appears whether the session travels by cookie or by
  // header.
  o.server.ui = webui::HandlerFor({{"index.html", R"(<!doctype html><title>Ostrel</title><p id="status"></p>
<script>
const id = sessionStorage.getItem("ostrel.session");
fetch("/v1/status", {headers: id ? {"X-Ostrel-Session": id} : {}})
  .then(r => r.json()).then(s => { document.getElementById("status").textContent = s.running ? "running" : "stopped"; });
</script>)"}});
  auto web = std::make_unique<Served>(o);
  ASSERT_EQ(web->Addr(), "192.0.2.1:8443");
  const std::string crt = (home / "web-tls.crt").string();
  // Takes the public key out of the certificate, turns it into DER, hashes it with SHA-256 and
  // encodes that as base64, the form in which Chromium accepts a key to trust.
  auto spki = testenv::RunProgram({"sh", "-c", "openssl x509 -pubkey -noout -in " + crt +
                                                   " | openssl pkey -pubin -outform der"
                                                   " | openssl dgst -sha256 -binary | base64"});
  ASSERT_EQ(spki.code, 0) << spki.err;
  // Cuts the newline that base64 adds, as the hash is passed on as an argument.
  const std::string hash = spki.out.substr(0, spki.out.find('\n'));
  const std::string script = std::string(OSTREL_TESTDATA_DIR) + "/web_signin_browser.py";

  // This has to come before a password is set, because it checks the note shown while there is
  // none.
  auto nopw = testenv::RunProgram({"/usr/bin/python3", script, "https://192.0.2.1:8443", hash, "nopw"}, 120s);
  EXPECT_EQ(nopw.code, 0) << nopw.out << nopw.err;
  EXPECT_NE(nopw.out.find("OK"), std::string::npos) << nopw.out << nopw.err;

  // The same server now has a password, so the second script run meets the form instead of the
  // note.
  ASSERT_TRUE(SetWebPassword(home.string(), "correct horse"));
  auto in = testenv::RunProgram({"/usr/bin/python3", script, "https://192.0.2.1:8443", hash, "signin"}, 240s);
  EXPECT_EQ(in.code, 0) << in.out << in.err;
  EXPECT_NE(in.out.find("OK"), std::string::npos) << in.out << in.err;
  // Stops the server before its home directory is deleted.
  web.reset();
  fs::remove_all(home);
}

}  // namespace
}  // namespace ostrel::daemon::web
