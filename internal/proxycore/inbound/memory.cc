/*
 * Runs the mixed server on a stream that reads from a string, with a router that records requests
 * and dials nothing. ServeMixedFromMemory builds both around one MemoryResult, which they fill
 * through references while the io_context runs: the stream adds the written bytes and the close,
 * the router the metadata. The input is read in place from the caller's MemoryClient, so it has to
 * exist for the whole run.
 */
#include "internal/proxycore/inbound/memory.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::proxycore::inbound {
namespace {

using adapter::Destination;

// Reads hand out the input piece by piece; once it is used up they either report eof or, with
// stay_silent, wait for Close().
class MemoryStream final : public adapter::Stream {
 public:
  MemoryStream(Executor ex, const MemoryClient& c, MemoryResult& out)
      : ex_(std::move(ex)), client_(c), out_(out), wake_(ex_) {}

  Executor GetExecutor() override { return ex_; }

  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (closed_) co_return adapter::IoResult{asio::error::bad_descriptor, 0};
    const std::string& in = client_.input;
    if (at_ < in.size()) {
      // With 10 bytes of input, a chunk of 4 and a large buffer, the reads return 4, 4 and 2
      // bytes.
      std::size_t n = std::min(buf.size(), in.size() - at_);
      if (client_.chunk > 0) n = std::min(n, client_.chunk);
      std::memcpy(buf.data(), in.data() + at_, n);
      at_ += n;
      co_return adapter::IoResult{{}, n};
    }
    if (client_.stay_silent) {
      // Waits until closed, as a socket whose peer says nothing.
      wake_.expires_at(std::chrono::steady_clock::time_point::max());
      (void)co_await wake_.async_wait(kUseAwaitable);
      co_return adapter::IoResult{asio::error::operation_aborted, 0};
    }
    co_return adapter::IoResult{asio::error::eof, 0};
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (closed_) co_return ErrorCode(asio::error::bad_descriptor);
    out_.written.append(static_cast<const char*>(data.data()), data.size());
    co_return ErrorCode{};
  }

  void ShutdownWrite() override {}
  void Close() override {
    closed_ = true;
    out_.closed = true;
    // Ends the wait of a silent client in ReadSome; without it that read would stay pending until
    // the time limit.
    wake_.cancel();
  }
  Destination LocalAddress() const override { return Destination::FromIP(netaddr::Addr::V4({127, 0, 0, 1}), 1080); }
  Destination RemoteAddress() const override { return Destination::FromIP(netaddr::Addr::V4({127, 0, 0, 1}), 40000); }

 private:
  Executor ex_;
  const MemoryClient& client_;
  MemoryResult& out_;
  asio::steady_timer wake_;
  std::size_t at_ = 0;
  bool closed_ = false;
};

class NowhereRouter final : public adapter::Router {
 public:
  NowhereRouter(const MemoryClient& client, MemoryResult& out) : client_(client), out_(out) {}

  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<std::string> RuleTexts() const override { return {}; }

  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata md) override {
    out_.routed.push_back(std::move(md));
    if (client_.dial_failure) {
      co_await client->HandshakeFailure(*client_.dial_failure);
    } else if (!co_await client->HandshakeSuccess(nullptr)) {
      std::byte buf[4096];
      // Reads and discards until eof or another error. A client with stay_silent gives no eof, so
      // the loop then lasts until the stream is closed or the run is over.
      while (!(co_await client->ReadSome(asio::buffer(buf))).ec) {
      }
    }
    client->Close();
  }

  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr client, adapter::Metadata md,
                                                     asio::const_buffer) override {
    out_.routed.push_back(std::move(md));
    failure::Error refused{std::string(adapter::kErrRefused), "connection refused", {}};
    // The client is answered first, because the error is moved into the returned result below.
    co_await client->HandshakeFailure(refused);
    client->Close();
    co_return failure::Fail(std::move(refused));
  }

  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                              std::chrono::steady_clock::duration) override {
    out_.routed.push_back(std::move(md));
    client->Close();
    co_return;
  }

 private:
  const MemoryClient& client_;
  MemoryResult& out_;
};

}  // namespace

MemoryResult ServeMixedFromMemory(const MemoryClient& client, std::chrono::steady_clock::duration limit) {
  MemoryResult out;
  NowhereRouter router(client, out);
  ServerConfig cfg;
  cfg.type = "mixed";
  cfg.tag = "mixed-in";
  cfg.users = client.users;
  cfg.router = &router;
  cfg.handshake_timeout = client.handshake_timeout;
  // Last, so that a coroutine still running at the limit is destroyed while
  // what it refers to exists.
  asio::io_context io;
  asio::co_spawn(io, ServeMixed(cfg, std::make_unique<MemoryStream>(io.get_executor(), client, out)),
                 [&out](std::exception_ptr e) {
                   // An exception from the server leaves through run_for to the caller, so
                   // `finished` is set only when the coroutine ended normally.
                   if (e) std::rethrow_exception(e);
                   out.finished = true;
                 });
  // Returns early once no work is left. If the limit comes first, `finished` stays false and the
  // result holds what was recorded so far.
  io.run_for(limit);
  return out;
}

}  // namespace ostrel::proxycore::inbound
