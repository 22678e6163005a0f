// The engine under short connections at full rate while it reloads, stops
// and starts: every command answers in time, the service ends on SIGTERM,
// and no connection of the mixed port is left behind.

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel::opstest {
namespace {

using Clock = std::chrono::steady_clock;

int PortOf(const std::string& host_port) { return std::stoi(host_port.substr(host_port.rfind(':') + 1)); }

// Open descriptors of `pid`, leaving out the usage store's SQLite files,
// which the service opens at its first save and keeps for its life.
int Descriptors(pid_t pid) {
  int n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::error_code ec;
      const std::string target = std::filesystem::read_symlink(dir + "/" + e->d_name, ec).string();
      if (target.find("/stats.db") != std::string::npos) continue;
      ++n;
    }
    ::closedir(d);
  }
  return n;
}

// Sockets with local port `port` that hold a descriptor on their side:
// established, or in CLOSE-WAIT (the peer left, we did not close).
struct PortSockets {
  int established = 0, close_wait = 0;
};
PortSockets SocketsOf(int port) {
  PortSockets out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      row >> slot >> local >> remote >> state;
      if (std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16) != port) continue;
      if (state == "01") ++out.established;
      if (state == "08") ++out.close_wait;
    }
  }
  return out;
}

// One plain HTTP request through the mixed port at 127.0.0.1:`mixed` for
// 64 bytes from 127.0.0.1:`target`, within 3 s; whether the whole answer came.
bool OneRequest(int mixed, int target) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixed));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto until = Clock::now() + 3s;
  auto wait = [&](short events) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{fd, events, 0};
    return left > 0 && ::poll(&p, 1, static_cast<int>(left)) == 1 && (p.revents & (events | POLLHUP | POLLERR));
  };
  bool ok = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 || (errno == EINPROGRESS && wait(POLLOUT))) {
    const std::string target_host = "127.0.0.1:" + std::to_string(target);
    const std::string req =
        "GET http://" + target_host + "/bytes/64 HTTP/1.1\r\nHost: " + target_host + "\r\nConnection: close\r\n\r\n";
    std::string got;
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      while (wait(POLLIN)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        const auto head = got.find("\r\n\r\n");
        if (head != std::string::npos && got.size() >= head + 4 + 64) {
          ok = got.starts_with("HTTP/1.1 200");
          break;
        }
      }
    }
  }
  ::close(fd);
  return ok;
}

// Threads that send requests back to back until stopped.
class Load {
 public:
  Load(int mixed, int target, int threads) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, mixed, target] {
        while (!stop_.load()) (OneRequest(mixed, target) ? ok_ : failed_).fetch_add(1);
      });
    }
  }
  ~Load() { Stop(); }
  void Stop() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  long ok() const { return ok_.load(); }
  long failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> ok_{0}, failed_{0};
  std::vector<std::thread> threads_;
};

// A user waits at most 2 s on a call while reloads run. The sanitizer
// build runs several times slower, beside the rest of the suite, so it
// gets three times that.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kAnswerWithin = std::chrono::seconds(6);
#else
constexpr auto kAnswerWithin = std::chrono::seconds(2);
#endif

class ReloadSoak : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    WriteProfile(ProfileHead() + "rules:\n  - MATCH,DIRECT\n");
    StartDaemon();
    StartCore();
    ASSERT_TRUE(OneRequest(PortOf(mixed_), server_.port()));
    // Settled: the descriptors of a running engine without clients.
    std::this_thread::sleep_for(500ms);
    idle_ = Descriptors(daemon_->pid());
  }

  // An API call (as the command line makes it) that must answer within
  // kAnswerWithin; timed at the client, without the start of a program.
  void Timely(const std::string& method, const std::string& path, tree::Tree body = nullptr) {
    auto c = client::Client::New(home_);
    ASSERT_TRUE(c) << c.error().message;
    tree::Tree out;
    const auto t0 = Clock::now();
    auto r = body.is_null() ? c->Do(core::Context(), method, path, nullptr, &out)
                            : c->Do(core::Context(), method, path, body, &out);
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message);
    EXPECT_LT(took, kAnswerWithin) << method << " " << path << " took "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  void Status() { Timely("GET", "/v1/status"); }
  void CoreStop() { Timely("POST", "/v1/core/stop"); }
  void CoreStart() { Timely("POST", "/v1/core/start", tree::Tree{{"system_proxy", false}}); }

  // Within 5 s of the load's end, the mixed port has no socket left and the
  // service no more descriptors than idle; then SIGTERM ends it with 0 in
  // the shut-down time.
  void ExpectSettledAndStop(const Load& load) {
    EXPECT_GT(load.ok(), 0);
    const int mixed = PortOf(mixed_);
    const auto until = Clock::now() + 5s;
    PortSockets s;
    int fds = 0;
    do {
      std::this_thread::sleep_for(100ms);
      s = SocketsOf(mixed);
      fds = Descriptors(daemon_->pid());
    } while ((s.established + s.close_wait > 0 || fds > idle_) && Clock::now() < until);
    EXPECT_EQ(s.close_wait, 0);
    EXPECT_EQ(s.established, 0);
    EXPECT_LE(fds, idle_) << "idle " << idle_;
    const auto t0 = Clock::now();
    EXPECT_EQ(daemon_->Signal(SIGTERM, 30s), 0) << daemon_->err();
    EXPECT_LT(Clock::now() - t0, 20s);
  }

  HttpServer server_;
  int idle_ = 0;
};

// A rule added or removed every 2 s for 60 s, each a reload, then a stop
// and a start.
TEST_F(ReloadSoak, ReloadsUnderLoadAnswerAndLeaveNoConnection) {
  Load load(PortOf(mixed_), server_.port(), 8);
  const auto end = Clock::now() + 60s;
  for (int i = 0; Clock::now() < end; ++i) {
    const std::string rule = "DOMAIN,reload-" + std::to_string(i / 2) + ".test,DIRECT";
    if (i % 2 == 0) {
      Timely("POST", "/v1/rules/add", tree::Tree{{"rule", rule}, {"position", 0}});
    } else {
      Timely("POST", "/v1/rules/remove", tree::Tree{{"rule", rule}});
    }
    Status();
    std::this_thread::sleep_until(end - 60s + (i + 1) * 2s);
  }
  CoreStop();
  Status();
  CoreStart();
  std::this_thread::sleep_for(1s);
  load.Stop();
  ExpectSettledAndStop(load);
}

// core stop and core start in turn, a second apart, for 20 s.
TEST_F(ReloadSoak, StopAndStartUnderLoadAnswerAndLeaveNoConnection) {
  Load load(PortOf(mixed_), server_.port(), 8);
  const auto end = Clock::now() + 20s;
  for (int i = 0; Clock::now() < end; ++i) {
    if (i % 2 == 0) {
      CoreStop();
    } else {
      CoreStart();
    }
    Status();
    std::this_thread::sleep_until(end - 20s + (i + 1) * 1s);
  }
  CoreStart();
  std::this_thread::sleep_for(1s);
  load.Stop();
  ExpectSettledAndStop(load);
}

}  // namespace
}  // namespace ostrel::opstest
