/*
 * Puts a prepared request in front of the first bytes written to an inner stream and runs a
 * response reader once before payload is read. ReadSome, WriteAll and ShutdownWrite all check the
 * shared state, and the first to find it kPending sends the request through SendRequest. The state
 * sits in a Core behind a shared_ptr, so coroutines still suspended keep it alive when the stream
 * object is gone. It is changed without locks, so callers must stay on one executor.
 */
#include "internal/proxycore/wire/header_stream.h"

namespace ostrel::proxycore::wire {

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;

namespace {

class HeaderStream final : public Stream {
 public:
  struct Core {
    StreamPtr inner;
    Bytes request;
    ResponseReader read_response;
    HeaderState state = HeaderState::kPending;
    Gate sent;
    bool closed = false;
    bool got_response = false;
    Bytes wbuf;

    // `sent` takes its executor from the member `inner`, because `s` is already moved from;
    // `inner` must therefore stay declared before `sent`.
    Core(StreamPtr s, Bytes r, ResponseReader rr)
        : inner(std::move(s)), request(std::move(r)), read_response(std::move(rr)), sent(inner->GetExecutor()) {}

    Awaitable<ErrorCode> SendRequest(asio::const_buffer first) {
      // Leaves kPending before the first suspension, so a read and a write that overlap cannot
      // both send the request.
      state = HeaderState::kSending;
      wbuf = std::move(request);
      const auto* p = static_cast<const std::uint8_t*>(first.data());
      wbuf.insert(wbuf.end(), p, p + first.size());
      ErrorCode ec = co_await inner->WriteAll(asio::buffer(wbuf));
      // Assigning a fresh vector releases the memory, which clear() would keep for the life of the
      // stream.
      wbuf = Bytes();
      // Reached on failure as well: the request is not sent twice and waiters are released, while
      // the error goes to the caller that began the send.
      state = HeaderState::kSent;
      sent.Open();
      co_return ec;
    }
  };

  explicit HeaderStream(std::shared_ptr<Core> c) : c_(std::move(c)) {}

  Executor GetExecutor() override { return c_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = c_;
    if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
    if (c->state == HeaderState::kPending) {
      if (ErrorCode ec = co_await c->SendRequest(asio::const_buffer())) co_return IoResult{ec, 0};
    }
    if (!c->got_response) {
      if (c->read_response) {
        ErrorCode ec = co_await c->read_response(*c->inner);
        if (ec == asio::error::eof || ec == asio::error::connection_reset) ec = MakeError(Errc::kClosedBeforeAnswer);
        if (ec) co_return IoResult{ec, 0};
      }
      c->got_response = true;
    }
    co_return co_await c->inner->ReadSome(buf);
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = c_;
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    if (c->state == HeaderState::kPending) co_return co_await c->SendRequest(data);
    if (c->state == HeaderState::kSending) co_await c->sent.Wait();
    // Close() opens the gate too, so a finished wait does not prove that the header went out.
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    co_return co_await c->inner->WriteAll(data);
  }

  void ShutdownWrite() override {
    auto c = c_;
    if (c->state == HeaderState::kSent) {
      c->inner->ShutdownWrite();
      return;
    }
    // This call cannot suspend, so a detached coroutine first lets the header out; shutting down
    // at once would cut it off.
    SpawnDetached(GetExecutor(), [c]() -> Awaitable<void> {
      if (c->state == HeaderState::kPending && co_await c->SendRequest(asio::const_buffer())) co_return;
      co_await c->sent.Wait();
      if (!c->closed) c->inner->ShutdownWrite();
    });
  }

  void Close() override {
    if (c_->closed) return;
    c_->closed = true;
    // `closed` is set before the gate opens, so woken waiters see it and stop.
    c_->sent.Open();
    c_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return c_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return c_->inner->RemoteAddress(); }

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace

StreamPtr NewHeaderStream(StreamPtr inner, Bytes request, ResponseReader read_response) {
  return std::make_unique<HeaderStream>(
      std::make_shared<HeaderStream::Core>(std::move(inner), std::move(request), std::move(read_response)));
}

}  // namespace ostrel::proxycore::wire
