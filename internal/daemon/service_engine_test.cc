// The service over the real in-process engine: nginx as the web server and
// tinyproxy as a node on 127.0.0.1, a temp data folder each. The tests that
// need the fixed ports 7890-7909 run the program again inside a network
// namespace of their own (unshare -rn) with lo up.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

// The tests start this same program again in two roles, each chosen by an environment variable.
// This one marks the run inside the network namespace.
constexpr const char* kInside = "OSTREL_SERVICE_NAMESPACE";
// Carries the port number to the copy that only holds a port.
constexpr const char* kHold = "OSTREL_SERVICE_HOLD_PORT";

// True only for exit status 0. The redirection is appended to the text, so in a compound command
// it covers just the last part.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Reads the link to the running executable, so it works however the program was called.
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The file name of the nc on PATH, links followed.
std::string NcName() {
  auto r = testenv::RunProgram({"sh", "-c", "readlink -f \"$(command -v nc)\""});
  // Cuts at the first newline; without one, the whole output is used.
  return fs::path(r.out.substr(0, r.out.find('\n'))).filename().string();
}

// Also looks in /usr/sbin, where servers such as nginx are often installed and which an ordinary
// user's PATH may lack.
bool HasAll(std::initializer_list<const char*> programs) {
  for (const char* p : programs) {
    if (!Sh(std::string("command -v ") + p) && !fs::exists(std::string("/usr/sbin/") + p)) return false;
  }
  return true;
}

// nginx serving a small page on a free loopback port.
struct Nginx {
  // The directory and port are set before the constructor body, which writes both into the
  // configuration.
  fs::path dir = testenv::TempDir();
  int port = testenv::FreePort();
  std::unique_ptr<peers::Peer> peer;

  Nginx() {
    const std::string d = dir.string();
    fs::create_directories(dir / "www");
    peers::WriteText(dir / "www" / "index.html", "hello from nginx\n");
    // Log, pid and temp paths all lie under the test's own folder, so parallel servers do not
    // share files.
    peers::WriteText(dir / "nginx.conf",
                     "master_process off;\nuser root root;\npid " + d + "/nginx.pid;\nerror_log " + d + "/error.log;\n"
                     "events { worker_connections 64; }\n"
                     "http {\n  access_log off;\n  client_body_temp_path " + d + "/tmp;\n"
                     "  proxy_temp_path " + d + "/tmp;\n  fastcgi_temp_path " + d + "/tmp;\n"
                     "  uwsgi_temp_path " + d + "/tmp;\n  scgi_temp_path " + d + "/tmp;\n"
                     "  server { listen 127.0.0.1:" + std::to_string(port) + "; root " + d + "/www; }\n}\n");
    // With `daemon off` nginx stays in the foreground, so the process started here is the server
    // itself and ending it ends the service.
    peer = peers::StartPeer({"nginx", "-e", d + "/start.log", "-c", d + "/nginx.conf", "-p", d, "-g", "daemon off;"},
                            dir / "nginx.log", port);
  }
  ~Nginx() {
    // The server goes first, so its files are not removed while it still uses them.
    peer.reset();
    std::error_code ec;
    // The overload with an error code does not throw for a failed removal, which matters in a
    // destructor.
    fs::remove_all(dir, ec);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }
};

// The HTTP status of a GET through the local mixed port.
std::string CurlThrough(int mixed, const std::string& url) {
  // curl prints 000 when it gets no response, so callers can compare with 200 whether or not the
  // proxy is up. The request is limited to ten seconds.
  auto r = testenv::RunProgram({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "10", "-x",
                                "http://127.0.0.1:" + std::to_string(mixed), url});
  return r.out;
}

// The only rule sends everything to the group `Proxy`, so choosing `DIRECT` or `tp` there decides
// whether a request passes through tinyproxy.
std::string ProfileWithNode(int mixed, int tinyproxy) {
  return "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) +
         "\nproxies:\n  - {name: tp, type: http, server: 127.0.0.1, port: " + std::to_string(tinyproxy) +
         ", username: u1, password: pw1}\n"
         "groups:\n  - {name: Proxy, type: select, proxies: [DIRECT, tp]}\n"
         "rules: [\"MATCH,Proxy\"]\n";
}

// Uses the options of the fake tests but with the real in-process core. Null means creation
// failed, so callers assert on the pointer first.
std::unique_ptr<Service> RealService(const fs::path& home) {
  ServiceOptions o = FakeOptions(home, std::make_shared<core::inproc::Core>());
  auto s = Service::New(o);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// An engine error comes back as text and an unknown group as an empty string, so a failed
// comparison shows what went wrong.
std::string SelectedOf(Service& s, const std::string& group) {
  auto groups = s.Engine()->Groups();
  if (!groups) return "error: " + groups.error().message;
  for (const auto& g : *groups) {
    if (g.name == group) return g.selected;
  }
  return "";
}

TEST(ServiceEngineTest, StartRestartShutdownAndResume) {
  if (!HasAll({"nginx", "tinyproxy", "curl"})) GTEST_SKIP() << "nginx, tinyproxy or curl missing";
  Nginx web;
  ASSERT_TRUE(web.peer->ok) << web.peer->Log();
  TempHome home;
  int tp_port = testenv::FreePort();
  auto tp = peers::StartTinyproxy(home.path, tp_port, "u1", "pw1");
  ASSERT_TRUE(tp->ok) << tp->Log();
  int mixed = testenv::FreePort();
  // Written before the service is created, so that it finds this profile instead of making a
  // starter one.
  WriteFile(home.path / "profile.yaml", ProfileWithNode(mixed, tp_port));

  auto s = RealService(home.path);
  ASSERT_TRUE(s);
  auto started = s->Start(false, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_TRUE(started->applied);
  EXPECT_EQ(started->summary_code, "core.started");
  EXPECT_EQ(CurlThrough(mixed, web.URL()), "200");
  EXPECT_TRUE(s->StateCopy().running);

  // A live choice survives a restart: captured before, applied after.
  ASSERT_TRUE(s->Engine()->Select("Proxy", "tp").has_value());
  // Starting a running engine is a restart: `Start` captures the choice of `tp` first and applies
  // it again to the new run.
  started = s->Start(false, false);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(SelectedOf(*s, "Proxy"), "tp");
  EXPECT_EQ(s->StateCopy().selected.at("Proxy"), "tp");
  EXPECT_EQ(CurlThrough(mixed, web.URL()), "200");  // now through tinyproxy

  auto status = s->Status();
  EXPECT_TRUE(status.running);
  EXPECT_EQ(status.listen, "127.0.0.1:" + std::to_string(mixed));
  // Only `tp` counts as a node; the built-in `DIRECT` does not.
  EXPECT_EQ(status.nodes, 1);

  // Shut down: the engine stops, the state says to start it again.
  s->Shutdown();
  // Anything but 200 shows that the local port no longer serves requests.
  EXPECT_NE(CurlThrough(mixed, web.URL()), "200");
  auto saved = tree::ReadJSON(testenv::ReadFile(home.path / "state.json"));
  ASSERT_TRUE(saved.has_value());
  // `Stop` inside `Shutdown` saves false first; `Shutdown` then puts the earlier value back and
  // saves again.
  EXPECT_EQ((*saved)["running"], true);
  // The first service must be gone before a second one opens the same home folder.
  s.reset();

  auto again = RealService(home.path);
  ASSERT_TRUE(again);
  // Creating a service does not start the engine, even with `running` saved as true; that is left
  // to `Resume`.
  EXPECT_FALSE(again->Engine()->Running());
  ASSERT_TRUE(again->Resume().has_value());
  EXPECT_TRUE(again->Engine()->Running());
  // This is a new process state in all but name: the choice can only have come from the saved
  // files.
  EXPECT_EQ(SelectedOf(*again, "Proxy"), "tp");
  EXPECT_EQ(CurlThrough(mixed, web.URL()), "200");
  auto stopped = again->Stop();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->changed);
  EXPECT_FALSE(again->StateCopy().running);
}

// Listens on 127.0.0.1:$OSTREL_SERVICE_HOLD_PORT for a while: another copy
// of this program holding a port.
TEST(ServicePortHolder, Hold) {
  // In an ordinary run the variable is not set and the test is skipped. The busy-port test sets it
  // for the copy it starts.
  const char* port = std::getenv(kHold);
  if (port == nullptr) GTEST_SKIP() << "only as a port holder";
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // Limits the holder's life to 30 seconds, should nothing end it sooner.
  std::this_thread::sleep_for(30s);
  ::close(fd);
}

// Checks that one port conflict is told the same way in the returned error, its details, the
// suggestion and the later status. One holder is a foreign program, the other this same
// executable, which must be recognised as Ostrel.
TEST(ServiceEngineTest, ABusyPortNamesSettingFreePortAndHolder) {
  if (!HasAll({"nc", "curl"})) GTEST_SKIP() << "nc missing";
  struct Case {
    std::string name;
    std::vector<std::string> holder;  // argv; the port is appended
    std::string want_name;
    bool want_ostrel;
  } cases[] = {
      // Debian's nc is a link to nc.openbsd; the name is the executable's.
      {"nc", {"nc", "-lk", "127.0.0.1"}, NcName(), false},
      {"this program", {"env", std::string(kHold) + "={port}", SelfPath(), "--gtest_filter=ServicePortHolder.Hold"},
       fs::path(SelfPath()).filename().string(), true},
  };
  for (auto& c : cases) {
    TempHome home;
    int busy = testenv::FreePort();
    std::vector<std::string> argv;
    for (auto& a : c.holder) {
      auto at = a.find("{port}");
      // With port 41000, `OSTREL_SERVICE_HOLD_PORT={port}` becomes
      // `OSTREL_SERVICE_HOLD_PORT=41000`. Arguments without the placeholder pass unchanged.
      argv.push_back(at == std::string::npos ? a : a.substr(0, at) + std::to_string(busy));
    }
    // nc takes the port as its last argument, while the other holder already got it through the
    // environment.
    if (c.name == "nc") argv.push_back(std::to_string(busy));
    testenv::Child holder(argv, home.path / "holder.log");
    // The holder must be listening before the service starts, or the service could take the port
    // itself. nc runs with `-k` so that it survives this trial connection.
    ASSERT_TRUE(peers::WaitTcp(busy)) << c.name;

    WriteFile(home.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + std::to_string(busy) +
                                              "\nrules: [\"MATCH,DIRECT\"]\n");
    auto s = RealService(home.path);
    ASSERT_TRUE(s);
    auto r = s->Start(false, false);
    ASSERT_FALSE(r.has_value()) << c.name;
    const api::Error& e = r.error();
    EXPECT_EQ(e.code, "unavailable") << c.name;
    EXPECT_FALSE(e.retryable) << c.name;
    EXPECT_EQ(e.reason_code, "core.port_busy") << c.name;
    const std::string addr = "127.0.0.1:" + std::to_string(busy);
    EXPECT_EQ(e.reason_args.at("addr"), addr) << c.name;
    ASSERT_TRUE(e.start_issue.has_value()) << c.name;
    EXPECT_EQ(e.start_issue->reason, "port_in_use");
    EXPECT_EQ(e.start_issue->setting, "listen");
    EXPECT_EQ(e.start_issue->listen, addr);
    EXPECT_FALSE(e.start_issue->free_listen.empty());
    // Holds for the second case too, because `env` replaces itself with the program it runs and
    // keeps the process id.
    EXPECT_EQ(e.start_issue->holder_pid, holder.pid()) << c.name;
    EXPECT_EQ(e.start_issue->holder_name, c.want_name) << c.name;
    EXPECT_EQ(e.start_issue->holder_ostrel, c.want_ostrel) << c.name;
    EXPECT_NE(e.suggestion.find("ostrel settings set --listen " + e.start_issue->free_listen), std::string::npos)
        << e.suggestion;
    // Order matters to the checks below: reason, then busy address, then setting, with a free
    // address after them if one was found.
    ASSERT_GE(e.details.size(), 3u);
    EXPECT_EQ(e.details[0], "reason: port_in_use");
    EXPECT_EQ(e.details[1], "busy: " + addr);
    EXPECT_EQ(e.details[2], "setting: listen");

    // The failure must also be readable afterwards, from the status, by someone who never saw the
    // answer to `Start`.
    auto st = s->Status();
    EXPECT_FALSE(st.running);
    ASSERT_TRUE(st.start_issue.has_value());
    EXPECT_EQ(st.last_error_code, "core.port_busy");
    EXPECT_EQ(st.last_error_args.at("addr"), addr);
  }
}

TEST(ServiceNamespaceTest, RunsInItsOwnNamespace) {
  // Keeps the inner run from opening a further namespace.
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (!HasAll({"unshare", "ip"})) GTEST_SKIP() << "unshare or ip missing";
  // Some systems forbid unprivileged namespaces, so this is tried out before relying on it.
  if (!Sh("unshare -rn true")) GTEST_SKIP() << "user and network namespaces are not available here";
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn", SelfPath(),
                                "--gtest_filter=ServiceInsideTest.*"},
                               std::chrono::seconds(120));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Exit code 0 is not enough, since skipped tests give it too. googletest leaves them out of the
  // passed count, so this number must follow the number of `ServiceInsideTest` tests.
  EXPECT_NE(r.out.find("[  PASSED  ] 2 tests"), std::string::npos) << r.out << r.err;
}

class ServiceInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in `SetUp` also keeps the test body from running, so the fixed ports are not touched
    // outside the namespace.
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_TRUE(Sh("ip link set lo up"));
  }
};

// Holds 127.0.0.1:port until destroyed.
struct Held {
  // The port stays taken for as long as this descriptor is open, so the object's scope sets how
  // long the port is busy.
  int fd = -1;
  explicit Held(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
    ::listen(fd, 1);
  }
  ~Held() { ::close(fd); }
};

// The listen port is sought in 7890-7899 and the browser port from 7900. With 7890, 7891 and 7900
// held, the results are 7892 and 7901. With the whole first range held, the listen port falls back
// to 7890.
TEST_F(ServiceInsideTest, StarterPortsAreTheFirstFreeOrTheFirstOfTheRange) {
  struct Case {
    std::vector<int> held;
    std::string listen, browser;
  } cases[] = {
      {{}, "127.0.0.1:7890", "127.0.0.1:7900"},
      {{7890, 7891, 7900}, "127.0.0.1:7892", "127.0.0.1:7901"},
      {{7890, 7891, 7892, 7893, 7894, 7895, 7896, 7897, 7898, 7899}, "127.0.0.1:7890", "127.0.0.1:7900"},
  };
  for (const auto& c : cases) {
    // Held through pointers, because a copied `Held` would close the shared descriptor when either
    // copy ends.
    std::vector<std::unique_ptr<Held>> held;
    for (int p : c.held) held.push_back(std::make_unique<Held>(p));
    TempHome home;
    // The ports are chosen while the service is created, so the holders must already be in place.
    // No engine start is needed, and the fake one is enough.
    auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
    ASSERT_TRUE(s.has_value());
    auto p = (*s)->CurrentProfile();
    EXPECT_EQ(p.listen, c.listen);
    EXPECT_EQ(p.browser_listen, c.browser);
  }
}

// The starter profile starts on 7890 and answers through its mixed port;
// with 7890 busy the start names 7891 as the free port.
TEST_F(ServiceInsideTest, StarterProfileStartsAndABusyStarterPortIsNamed) {
  if (!HasAll({"nginx", "curl"})) GTEST_SKIP() << "nginx or curl missing";
  Nginx web;
  ASSERT_TRUE(web.peer->ok) << web.peer->Log();
  {
    TempHome home;
    auto s = RealService(home.path);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->CurrentProfile().listen, "127.0.0.1:7890");
    auto r = s->Start(false, false);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    // Loopback goes direct in the starter's rules.
    EXPECT_EQ(CurlThrough(7890, web.URL()), "200");
    // Frees 7890 for the second half, which needs the starter profile to pick it again.
    ASSERT_TRUE(s->Stop().has_value());
  }
  TempHome home;
  auto s = RealService(home.path);
  ASSERT_TRUE(s);
  // Taken only after the service exists. Held earlier, 7890 would have been passed over and the
  // profile would listen on 7891, with no conflict to report.
  Held busy(7890);
  auto r = s->Start(false, false);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().start_issue.has_value()) << r.error().message;
  EXPECT_EQ(r.error().start_issue->free_listen, "127.0.0.1:7891");
  // The socket belongs to the test itself, so the holder found must be this very process.
  EXPECT_EQ(r.error().start_issue->holder_pid, ::getpid());
}

}  // namespace
}  // namespace ostrel::daemon
