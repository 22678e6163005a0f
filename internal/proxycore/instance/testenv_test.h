#ifndef OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_

// Helpers for the core's integration tests: free ports, child processes,
// a small HTTP server on loopback, a running instance with a tracker.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/free_port_test.h"
#include "internal/proxycore/stat/stat.h"

extern char** environ;

namespace ostrel::proxycore::testenv {

namespace asio = boost::asio;

inline int FreePort() { return prototest::FreeLoopbackTcpPort(); }

inline std::filesystem::path TempDir() {
  char tmpl[] = "/tmp/ostrel-core-test-XXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? std::filesystem::path(d) : std::filesystem::temp_directory_path();
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process with its standard output in a file.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(5));
    }
  }
  // Exit code, or -1 when it did not end in time (or was killed by a signal).
  int Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        done_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

struct Run {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most `limit`).
inline Run RunProgram(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto dir = TempDir();
  Run r;
  {
    Child c(argv, dir / "out");
    r.code = c.Wait(limit);
  }
  r.out = ReadFile(dir / "out");
  r.err = ReadFile(dir / "out.err");
  std::filesystem::remove_all(dir);
  return r;
}

// An HTTP/1.1 server on loopback, in a thread of its own:
//   GET /bytes/N  N bytes of body, with Content-Length, keep-alive
//   GET /slow     a body without end, 1 KiB every 20 ms
class HttpServer {
 public:
  explicit HttpServer(std::vector<std::string> hosts = {"127.0.0.1"}, int ports = 1) {
    for (int p = 0; p < ports; ++p) {
      int port = 0;
      for (const auto& h : hosts) {
        auto a = std::make_unique<asio::ip::tcp::acceptor>(io_);
        asio::ip::tcp::endpoint ep(asio::ip::make_address(h), static_cast<unsigned short>(port));
        a->open(ep.protocol());
        a->set_option(asio::socket_base::reuse_address(true));
        a->bind(ep);
        a->listen();
        port = a->local_endpoint().port();
        asio::co_spawn(io_, Accept(*a), asio::detached);
        acceptors_.push_back(std::move(a));
      }
      ports_.push_back(port);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HttpServer() {
    io_.stop();
    thread_.join();
  }
  int port(int i = 0) const { return ports_[static_cast<std::size_t>(i)]; }

 private:
  asio::awaitable<void> Accept(asio::ip::tcp::acceptor& a) {
    for (;;) {
      auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tok);
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      if (path.rfind("/bytes/", 0) == 0) {
        std::size_t size = std::stoul(path.substr(7));
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        auto [e1, n1] = co_await asio::async_write(s, asio::buffer(resp), tok);
        if (e1) co_return;
        std::string chunk(64 * 1024, 'x');
        while (size > 0) {
          std::size_t m = std::min(size, chunk.size());
          auto [e2, n2] = co_await asio::async_write(s, asio::buffer(chunk.data(), m), tok);
          if (e2) co_return;
          size -= m;
        }
      } else if (path == "/slow") {
        // Announces far more than it sends, so a cut shows as a short body.
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n";
        auto [e1, n1] = co_await asio::async_write(s, asio::buffer(resp), tok);
        if (e1) co_return;
        std::string chunk(1024, 's');
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (;;) {
          auto [e2, n2] = co_await asio::async_write(s, asio::buffer(chunk), tok);
          if (e2) co_return;
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(tok);
        }
      } else {
        std::string resp = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        auto [e1, n1] = co_await asio::async_write(s, asio::buffer(resp), tok);
        if (e1) co_return;
      }
    }
  }

  asio::io_context io_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::vector<int> ports_;
  std::thread thread_;
};

// An instance made from `json` (not started), with `tracker` appended when
// given; null when the document fails.
inline std::unique_ptr<instance::Instance> Created(const std::string& json,
                                                   const std::shared_ptr<stat::Tracker>& tracker = nullptr,
                                                   int workers = 2) {
  auto regs = instance::DefaultRegistries();
  auto opts = instance::Parse(regs, json);
  if (!opts) return nullptr;
  instance::InstanceOptions io;
  io.workers = workers;
  io.console_log = false;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  if (!inst) return nullptr;
  if (tracker) (*inst)->router().AppendTracker(tracker);
  return std::move(*inst);
}

// Reloads as the engine makes them: each instance starts beside the running
// one and takes it over; the old ones stay until their last client ends.
struct Reloads {
  std::unique_ptr<instance::Instance> running;
  std::vector<std::unique_ptr<instance::Instance>> old;

  // `next` replaces the running instance (or starts, the first time);
  // nothing changes when it cannot.
  failure::Status Next(std::unique_ptr<instance::Instance> next) {
    if (running && !next->CanReplace(*running)) return failure::Fail("cannot replace the running instance");
    auto s = running ? next->StartReplacing(*running) : next->Start();
    if (!s) return s;
    if (running) old.push_back(std::move(running));
    running = std::move(next);
    DropEnded();
    return {};
  }
  void DropEnded() {
    std::erase_if(old, [](const auto& o) { return o->open_clients() == 0; });
  }
  // Whether every old instance ended within `limit`.
  bool WaitEnded(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (DropEnded(); !old.empty() && std::chrono::steady_clock::now() < until; DropEnded()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return old.empty();
  }
};

// A socket of `type` connected to 127.0.0.1:`port` whose reads wait at most
// `timeout` (0: no limit): its descriptor, or -errno. A connected UDP
// socket reads a closed port as ECONNREFUSED.
inline int ConnectedLoopback(int type, int port, std::chrono::seconds timeout) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  ::timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    const int e = errno;
    ::close(fd);
    return -e;
  }
  return fd;
}

// A started instance with a tracker appended.
struct Core {
  std::unique_ptr<instance::Instance> inst;
  std::shared_ptr<stat::Tracker> tracker;
  std::string error;  // start or decode failure

  explicit Core(const std::string& json, int workers = 2) {
    auto regs = instance::DefaultRegistries();
    auto opts = instance::Parse(regs, json);
    if (!opts) {
      error = opts.error().message;
      return;
    }
    instance::InstanceOptions io;
    io.workers = workers;
    io.console_log = false;
    auto i = instance::Instance::Create(regs, std::move(*opts), io);
    if (!i) {
      error = i.error().message;
      return;
    }
    tracker = std::make_shared<stat::Tracker>();
    (*i)->router().AppendTracker(tracker);
    if (auto s = (*i)->Start(); !s) {
      error = s.error().message;
      return;
    }
    inst = std::move(*i);
  }
  bool ok() const { return inst != nullptr; }

  // Waits until no connection is live (at most `limit`).
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (tracker->LiveCount() > 0) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

// A core document: `inbounds`, a "direct" outbound "DIRECT" followed by
// `outbounds`, the route `rules` and `final_tag`, logging warnings.
inline std::string Doc(nlohmann::json inbounds, nlohmann::json outbounds, nlohmann::json rules,
                       std::string final_tag) {
  nlohmann::json all = nlohmann::json::array({{{"type", "direct"}, {"tag", "DIRECT"}}});
  for (auto& o : outbounds) all.push_back(o);
  nlohmann::json doc = {{"log", {{"level", "warn"}}},
                        {"inbounds", inbounds},
                        {"outbounds", all},
                        {"route", {{"rules", rules}, {"final", final_tag}}}};
  return doc.dump();
}

// A "mixed" inbound on 127.0.0.1:`port`.
inline nlohmann::json Mixed(const char* tag, int port) {
  return {{"type", "mixed"}, {"tag", tag}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

struct CurlResult {
  int code = -1;
  int http = 0;
  long long size_download = 0, size_header = 0, size_request = 0;
  std::string err;
};

// curl with `args`, the body thrown away; what it moved and how it ended.
inline CurlResult Curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "--max-time", "20", "-w",
                                   "%{http_code} %{size_download} %{size_header} %{size_request}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunProgram(argv);
  CurlResult c;
  c.code = r.code;
  c.err = r.err;
  std::sscanf(r.out.c_str(), "%d %lld %lld %lld", &c.http, &c.size_download, &c.size_header, &c.size_request);
  return c;
}

inline std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// A TCP connection to 127.0.0.1:`port`: its descriptor, or -errno.
inline int ConnectLoopback(int port) { return ConnectedLoopback(SOCK_STREAM, port, std::chrono::seconds(0)); }

// A CONNECT tunnel through the proxy at 127.0.0.1:`port` to HttpServer's
// endless /slow answer at `host`:`web`; -1 when the proxy does not answer.
inline int SlowTunnel(int port, const std::string& host, int web) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string req = "CONNECT " + host + ":" + std::to_string(web) +
                          " HTTP/1.1\r\nHost: x\r\n\r\nGET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// Bytes that arrive on `fd` within `within`; -1 once the other side closed
// it (the end of the stream or a reset).
inline long Received(int fd, std::chrono::steady_clock::duration within) {
  const auto until = std::chrono::steady_clock::now() + within;
  long total = 0;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
    if (n > 0) total += n;
  }
  return total;
}

// Asks the SOCKS5 proxy at 127.0.0.1:`port` for a UDP association over
// `ctl` (which must stay open while it is used); the relay's IPv4 address,
// or nullopt when the proxy refuses.
inline std::optional<asio::ip::udp::endpoint> Socks5Associate(asio::ip::tcp::socket& ctl, int port) {
  ctl.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  std::uint8_t hello[] = {5, 1, 0};
  asio::write(ctl, asio::buffer(hello));
  std::uint8_t choice[2];
  asio::read(ctl, asio::buffer(choice));
  if (choice[1] != 0) return std::nullopt;
  std::uint8_t req[] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  asio::write(ctl, asio::buffer(req));
  std::uint8_t rep[10];
  asio::read(ctl, asio::buffer(rep));
  if (rep[1] != 0 || rep[3] != 1) return std::nullopt;
  return asio::ip::udp::endpoint(asio::ip::address_v4({rep[4], rep[5], rep[6], rep[7]}),
                                 static_cast<unsigned short>((rep[8] << 8) | rep[9]));
}

// `payload` behind a SOCKS5 UDP header addressed to 127.0.0.1:`port`.
inline std::vector<std::uint8_t> Socks5Datagram(unsigned short port, const std::string& payload) {
  std::vector<std::uint8_t> pkt = {0, 0, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port & 0xff)};
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  return pkt;
}

}  // namespace ostrel::proxycore::testenv

#endif  // OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_
