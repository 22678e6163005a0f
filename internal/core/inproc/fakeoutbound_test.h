/*
 * Scripts() holds one process-wide table that the test writes and FakeOutbound reads on each dial,
 * so an outbound can change behaviour between two dials. Box registers the type, decodes the
 * config and creates the instance, and leaves `error` set and `inst` null if either step fails, so
 * check `error` before calling Get. After that the test finds outbounds with Get and drives
 * coroutines to their end with Run or Dial on Box's own io_context.
 */
#ifndef OSTREL_INTERNAL_CORE_INPROC_FAKEOUTBOUND_TEST_H_
#define OSTREL_INTERNAL_CORE_INPROC_FAKEOUTBOUND_TEST_H_

// A scripted outbound type ("fake") for the group tests: each outbound's
// behaviour is set by tag in a shared table while the test runs. A working
// one hands out a stream that answers any request with "HTTP/1.1 204", so
// URL tests through it pass.

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::core::inproc::fake {

namespace adapter = proxycore::adapter;
using proxycore::Awaitable;

// kWork must stay first: `modes[tag]` creates a missing entry as zero, so a tag no test has set
// works.
enum class Mode { kWork, kRefuse, kCancel };

struct Table {
  std::mutex mu;
  std::map<std::string, Mode> modes;
  std::map<std::string, int> dials;

  void Set(const std::string& tag, Mode m) {
    std::lock_guard lock(mu);
    modes[tag] = m;
  }
  // Counts the dial as well as reading the mode, so refused and canceled dials show up in Dials()
  // too.
  Mode Get(const std::string& tag) {
    std::lock_guard lock(mu);
    ++dials[tag];
    return modes[tag];
  }
  int Dials(const std::string& tag) {
    std::lock_guard lock(mu);
    return dials[tag];
  }
};

// The table outlives a single Box: a test that reuses a tag starts with the mode and count left by
// the one before.
inline Table& Scripts() {
  static Table t;
  return t;
}

class AnswerStream final : public adapter::Stream {
 public:
  explicit AnswerStream(proxycore::Executor ex) : ex_(std::move(ex)) {}
  proxycore::Executor GetExecutor() override { return ex_; }
  // Serves the answer in pieces no larger than the caller's buffer. The answer is 46 bytes, so a
  // 40-byte buffer gets 40, then 6, then eof. Before a write `out_` is empty and the first read
  // gives eof.
  Awaitable<adapter::IoResult> ReadSome(proxycore::asio::mutable_buffer buf) override {
    if (pos_ >= out_.size()) co_return adapter::IoResult{proxycore::asio::error::eof, 0};
    std::size_t n = std::min(buf.size(), out_.size() - pos_);
    std::memcpy(buf.data(), out_.data() + pos_, n);
    pos_ += n;
    co_return adapter::IoResult{{}, n};
  }
  // The request bytes are not looked at; a write of any content makes the whole answer readable.
  Awaitable<proxycore::ErrorCode> WriteAll(proxycore::asio::const_buffer) override {
    out_ = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
    co_return proxycore::ErrorCode{};
  }
  void ShutdownWrite() override {}
  void Close() override {}

 private:
  proxycore::Executor ex_;
  std::string out_;
  std::size_t pos_ = 0;
};

struct FakeOptions {
  bool tcp_only = false;
};

class FakeOutbound final : public adapter::OutboundBase {
 public:
  // With tcp_only the outbound does not offer UDP, which lets a test exercise how a group chooses
  // by network.
  FakeOutbound(std::string tag, bool tcp_only)
      : OutboundBase("fake", std::move(tag), tcp_only ? adapter::Networks::TCPOnly() : adapter::Networks::Both()) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination&) override {
    switch (Scripts().Get(tag_)) {
      case Mode::kRefuse:
        co_return std::unexpected(
            adapter::CodedError(adapter::kErrRefused, "dial tcp 127.0.0.1:1: connect: connection refused"));
      case Mode::kCancel:
        co_return std::unexpected(adapter::CodedError(adapter::kErrCanceled, "dial tcp: operation canceled"));
      case Mode::kWork:
        break;
    }
    // The stream keeps the caller's executor, so ctx.executor has to be set before the dial, as
    // Box::Dial does.
    co_return std::make_unique<AnswerStream>(ctx.executor);
  }
};

// Adds "fake" ({"tcp_only": bool}) to `r`.
inline void Register(adapter::Registries& r) {
  r.outbound.Register<FakeOptions>(
      "fake",
      [](const tree::Tree& o, std::string_view) -> failure::Result<FakeOptions> {
        FakeOptions f;
        if (o.contains("tcp_only")) f.tcp_only = o["tcp_only"].get<bool>();
        return f;
      },
      [](adapter::Context&, adapter::Router&, adapter::Logger, const std::string& tag,
         const FakeOptions& o) -> failure::Result<adapter::OutboundPtr> {
        return std::make_unique<FakeOutbound>(tag, o.tcp_only);
      });
}

// An instance made (not started) from `outbounds` with the program's own
// types and "fake"; each group is started to its start stage by hand, so
// no loop runs and the test drives every step.
struct Box {
  std::unique_ptr<proxycore::instance::Instance> inst;
  adapter::StartScope scope;
  proxycore::asio::io_context io;
  std::string error;

  Box(adapter::Registries regs, const tree::Tree& outbounds) {
    // Comes before Decode so that `outbounds` can use the type "fake".
    Register(regs);
    tree::Tree doc = {{"log", {{"level", "error"}}}, {"outbounds", outbounds}};
    auto opts = proxycore::instance::Decode(regs, doc);
    if (!opts) {
      error = opts.error().message;
      return;
    }
    proxycore::instance::InstanceOptions io_opts;
    io_opts.console_log = false;
    io_opts.workers = 1;
    auto made = proxycore::instance::Instance::Create(regs, std::move(*opts), io_opts);
    if (!made) {
      error = made.error().message;
      return;
    }
    inst = std::move(*made);
  }
  // A destructor body runs before the members are destroyed, so the scope is closed while the
  // instance and `io` still exist.
  ~Box() { scope.Close(); }

  // Null when the outbound found is not a T.
  template <class T>
  T* Get(std::string_view tag) {
    return dynamic_cast<T*>(inst->outbounds().Find(tag));
  }

  // Blocks the calling thread until `op` has finished, then returns its value. An exception thrown
  // inside `op` leaves through io.run() and reaches the test.
  template <class T>
  T Run(Awaitable<T> op) {
    std::optional<T> out;
    proxycore::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    // An earlier run() that ran out of work leaves the context stopped, and without restart() the
    // next run() would return at once.
    io.restart();
    io.run();
    return std::move(*out);
  }

  // Separate from the template because there is no std::optional<void> to hold a result.
  void Run(Awaitable<void> op) {
    proxycore::asio::co_spawn(io, std::move(op), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.restart();
    io.run();
  }

  // One TCP dial through `o` to 127.0.0.1:80; its failure or "".
  std::string Dial(adapter::Outbound& o, adapter::Destination dest = adapter::Destination::FromHost("127.0.0.1", 80)) {
    // The lambda's captures live in a temporary that lasts to the end of this statement. That is
    // long enough only because Run does not return before the coroutine ends.
    return Run([&]() -> Awaitable<std::string> {
      adapter::ConnContext ctx;
      ctx.executor = co_await proxycore::asio::this_coro::executor;
      ctx.chain = {o.Tag()};
      auto r = co_await o.DialStream(ctx, dest);
      co_return r ? std::string() : r.error().message;
    }());
  }
};

}  // namespace ostrel::core::inproc::fake

#endif  // OSTREL_INTERNAL_CORE_INPROC_FAKEOUTBOUND_TEST_H_
