#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOTEST_PROTOTEST_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOTEST_PROTOTEST_H_

// Test fixtures for the proxy-protocol outbounds: temp folders, free
// loopback ports, child server processes, a test certificate, a small HTTP
// server and a UDP echo server on loopback, a Context for outbounds, and a
// way to run a coroutine to its end.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::prototest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const fs::path& path() const { return path_; }
  // Writes `text` to a file in the folder and returns its path.
  std::string Write(const std::string& name, const std::string& text) const;

 private:
  fs::path path_;
};

// A loopback port that was free a moment ago.
std::uint16_t FreeTcpPort();
std::uint16_t FreeUdpPort();

// Whether a program is on PATH.
bool HasProgram(const std::string& name);

// A child process; killed (SIGTERM, then SIGKILL) and reaped on destruction.
class Child {
 public:
  // Starts `argv` with standard input from /dev/null and output to `log`.
  Child(std::vector<std::string> argv, const std::string& log);
  ~Child();
  bool running();
  // Waits until 127.0.0.1:port accepts TCP connections (or the child dies).
  bool WaitTcp(std::uint16_t port, int timeout_ms = 10000);
  std::string Log() const;

 private:
  int pid_ = -1;
  std::string log_;
};

// v2ray (Debian's package, "v2ray -config file") with one inbound (the
// JSON object of its "inbounds" list, "listen" and "port" filled in) and a
// "freedom" outbound; nullptr when v2ray is missing or does not start.
std::unique_ptr<Child> StartV2ray(const TempDir& dir, tree::Tree inbound, std::uint16_t port);

// An nginx configuration whose pid, logs and temp files live in `dir`:
// `head` goes before the events block (such as "master_process off;"),
// `servers` is the http block's server sections.
std::string NginxConf(const std::string& dir, const std::string& servers, const std::string& head = "",
                      int worker_connections = 1024);

// An unbound configuration serving 127.0.0.1@port from `dir`, without
// recursion, answering the static zone "test." with `local_data` records
// ("web.test. 300 IN A 127.0.0.1").
std::string UnboundConf(const std::string& dir, int port, const std::vector<std::string>& local_data);

// A self-signed certificate for "proxy.test" and 127.0.0.1, made with the
// openssl program.
struct Cert {
  std::string cert_path;
  std::string key_path;
};
Cert MakeCert(const TempDir& dir);

// An HTTP/1.1 server on 127.0.0.1 in its own thread. Answers
//   GET /bytes/N   N bytes of a fixed pattern (Pattern)
//   POST /echo     the request body
// and closes after each answer.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};
std::string Pattern(std::size_t n);

// A UDP server on 127.0.0.1 that sends every datagram back.
class UdpEcho {
 public:
  UdpEcho();
  ~UdpEcho();
  std::uint16_t port() const { return port_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// Collects log lines.
class LogCollector : public adapter::LogWriter {
 public:
  void Write(adapter::Level level, std::string_view text) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A Context for outbounds under test: the system resolver, one io_context
// as the worker, outbounds listed by Add().
class TestContext : public adapter::Context {
 public:
  TestContext();
  ~TestContext() override;

  const adapter::Registries& registries() const override { return registries_; }
  adapter::OutboundManager& outbounds() override;
  adapter::Router& router() override;
  adapter::URLTestHistory& urltest_history() override { return history_; }
  adapter::Resolver& resolver() override { return *resolver_; }
  const std::shared_ptr<adapter::LogFactory>& log_factory() override { return log_factory_; }
  Executor NextExecutor() override { return io_.get_executor(); }
  Executor BlockingExecutor() override { return io_.get_executor(); }
  std::span<const Executor> Workers() override { return {&worker_, 1}; }

  adapter::Registries& mutable_registries() { return registries_; }
  asio::io_context& io() { return io_; }
  std::shared_ptr<LogCollector> logs() { return logs_; }

  // Decodes and creates one outbound of a registered type from JSON text;
  // failures as the check would give them (key path "outbounds[0]").
  failure::Result<adapter::OutboundPtr> Create(const std::string& json);

  // Runs `op` on the io_context until it completes.
  template <class T>
  T Run(Awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(io_, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    io_.restart();
    io_.run();
    return std::move(*out);
  }

 private:
  struct Manager;
  struct NullRouter;
  asio::io_context io_;
  Executor worker_ = io_.get_executor();
  adapter::Registries registries_;
  adapter::URLTestHistory history_;
  std::unique_ptr<adapter::Resolver> resolver_;
  std::shared_ptr<adapter::LogFactory> log_factory_;
  std::shared_ptr<LogCollector> logs_;
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<NullRouter> router_;
};

// One HTTP exchange over a stream: sends `request` text and reads until the
// server closes; returns the body (after the head). Failures name the step.
Awaitable<failure::Result<std::string>> HttpExchange(adapter::Stream& s, std::string request);
// GET /bytes/N and POST /echo requests for the HttpServer.
std::string GetRequest(std::size_t n);
std::string EchoRequest(const std::string& body);

// Through `out`: a GET of `n` bytes and an echo of `upload` from the
// HttpServer on `http_port`, each on its own stream; fails with what went
// wrong (a dial failure, a read failure, bytes that differ).
failure::Status HttpRoundTrip(TestContext& ctx, adapter::Outbound& out, std::uint16_t http_port, std::size_t n,
                              const std::string& upload);

// A GET of `n` pattern bytes from the HTTP server on `http_port` through
// `out`, read with sizes taken in turn from `sizes`: fails unless the body
// is the pattern.
failure::Status GetInSizes(TestContext& ctx, adapter::Outbound& out, std::uint16_t http_port, std::size_t n,
                           std::vector<std::size_t> sizes);
// Through `out`'s packet connection: two DNS-shaped queries to the UdpEcho
// on `echo_port`, each answered by the same bytes from that address.
failure::Status UdpRoundTrip(TestContext& ctx, adapter::Outbound& out, std::uint16_t echo_port);

// A DNS-shaped query (an A question for `name`) and a check that `reply`
// carries the same bytes.
std::string DnsQuery(std::uint16_t id, const std::string& name);

}  // namespace ostrel::proxycore::prototest

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOTEST_PROTOTEST_H_
