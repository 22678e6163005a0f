#ifndef OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_

// Helpers for the core's integration tests: free ports, child processes,
// a small HTTP server on loopback, a running instance with a tracker.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/stat/stat.h"

extern char** environ;

namespace ostrel::proxycore::testenv {

namespace asio = boost::asio;

inline int FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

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

}  // namespace ostrel::proxycore::testenv

#endif  // OSTREL_INTERNAL_PROXYCORE_INSTANCE_TESTENV_TEST_H_
