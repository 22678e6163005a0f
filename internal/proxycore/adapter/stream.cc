#include "internal/proxycore/adapter/stream.h"

#include <algorithm>
#include <cstring>

namespace ostrel::proxycore::adapter {

using namespace asio::experimental::awaitable_operators;
namespace {
constexpr std::size_t kMaxSend = std::size_t{1} << 30;
// Gathering (see TcpStream): reads of at least kBigRead bytes, this many in
// a row, switch it on; a batch is kGatherLow bytes or what kGatherWait
// brought.
constexpr std::size_t kBigRead = 8 * 1024;
constexpr int kBigReadsToGather = 4;
constexpr std::size_t kGatherLow = 256 * 1024;
constexpr auto kGatherWait = std::chrono::microseconds(1000);
}  // namespace

std::size_t ReadSizer::Next(std::size_t size, std::size_t n, std::size_t room, std::size_t kept) {
  constexpr int kShortReadsToShrink = 8;
  if (n >= room - room / 8) {  // (nearly) full: framed streams rarely fill it to the byte
    short_reads_ = 0;
    return size < max_ ? std::min(size * 2, max_) : size;
  }
  if (n >= room / 4) {
    short_reads_ = 0;
    return size;
  }
  if (size > min_ && kept < size / 2 && ++short_reads_ >= kShortReadsToShrink) {
    short_reads_ = 0;
    return std::max(size / 2, min_);
  }
  return size;
}

Awaitable<ErrorCode> Stream::HandshakeSuccess(Stream* remote) {
  if (Stream* in = Inner()) co_return co_await in->HandshakeSuccess(remote);
  co_return ErrorCode{};
}

Awaitable<void> Stream::HandshakeFailure(const failure::Error& error) {
  if (Stream* in = Inner()) co_await in->HandshakeFailure(error);
}

Awaitable<IoResult> WrapperStream::ReadSome(asio::mutable_buffer buf) {
  IoResult r = co_await inner_->ReadSome(buf);
  if (r.n > 0) CountRead(r.n);
  co_return r;
}

Awaitable<ErrorCode> WrapperStream::WriteAll(asio::const_buffer data) {
  ErrorCode ec = co_await inner_->WriteAll(data);
  if (!ec) CountWrite(data.size());
  co_return ec;
}

Awaitable<ErrorCode> WrapperStream::HandshakeSuccess(Stream* remote) {
  co_return co_await inner_->HandshakeSuccess(remote);
}

Awaitable<void> WrapperStream::HandshakeFailure(const failure::Error& error) {
  co_await inner_->HandshakeFailure(error);
}

void CountReadAll(Stream& s, std::size_t n) {
  for (Stream* cur = &s; cur != nullptr; cur = cur->Inner()) cur->CountRead(n);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  (void)LocalAddress();
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FromEndpoint(r);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket, Destination remote)
    : socket_(std::move(socket)), remote_(std::move(remote)) {}

Destination TcpStream::LocalAddress() const {
  if (!local_known_ && socket_.is_open()) {
    ErrorCode ec;
    auto l = socket_.local_endpoint(ec);
    if (!ec) {
      local_ = FromEndpoint(l);
      local_known_ = true;
    }
  }
  return local_;
}

void TcpStream::StopGathering() {
  if (!gathering_) return;
  gathering_ = false;
  ErrorCode oc;
  socket_.set_option(asio::socket_base::receive_low_watermark(1), oc);
}

Awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  if (gathering_) co_return co_await GatherRead(buf);
  auto [ec, n] = co_await socket_.async_read_some(buf, kUseAwaitable);
  if (!ec && n >= kBigRead) {
    if (++big_reads_ >= kBigReadsToGather) {
      ErrorCode oc;
      socket_.set_option(asio::socket_base::receive_low_watermark(static_cast<int>(kGatherLow)), oc);
      gathering_ = !oc;
      big_reads_ = 0;
    }
  } else {
    big_reads_ = 0;
  }
  co_return IoResult{ec, n};
}

Awaitable<IoResult> TcpStream::GatherRead(asio::mutable_buffer buf) {
  auto stop = [this] { StopGathering(); };
  if (buf.size() < kBigRead) {
    stop();
    auto [ec, n] = co_await socket_.async_read_some(buf, kUseAwaitable);
    co_return IoResult{ec, n};
  }
  ErrorCode ec;
  if (socket_.available(ec) < std::min(buf.size(), kGatherLow) && !ec) {
    if (!gather_timer_) gather_timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
    gather_timer_->expires_after(kGatherWait);
    auto r = co_await (socket_.async_wait(asio::socket_base::wait_read, kUseAwaitable) ||
                       gather_timer_->async_wait(kUseAwaitable));
    // The timer won: the peer paused; read what there is the usual way.
    if (r.index() == 1) stop();
  }
  if (!socket_.is_open()) co_return IoResult{asio::error::operation_aborted, 0};
  if (!socket_.non_blocking()) socket_.non_blocking(true, ec);
  std::size_t n = socket_.read_some(buf, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    stop();
    auto [rec, rn] = co_await socket_.async_read_some(buf, kUseAwaitable);
    co_return IoResult{rec, rn};
  }
  if (ec || n < kBigRead) stop();
  co_return IoResult{ec, n};
}

Awaitable<ErrorCode> TcpStream::WriteAll(asio::const_buffer data) {
  // Everything in as few sends as the socket takes (transfer_all would cut
  // the buffer into 64 KiB sends).
  auto all = [](const ErrorCode& ec, std::size_t) -> std::size_t { return ec ? 0 : kMaxSend; };
  auto [ec, n] = co_await asio::async_write(socket_, data, all, kUseAwaitable);
  (void)n;
  co_return ec;
}

void TcpStream::ShutdownWrite() {
  ErrorCode ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void TcpStream::Close() {
  ErrorCode ec;
  if (socket_.is_open()) socket_.close(ec);
}

void TcpStream::Abort() {
  ErrorCode ec;
  if (!socket_.is_open()) return;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

PrefixedStream::PrefixedStream(StreamPtr inner, std::vector<std::byte> prefix)
    : WrapperStream(std::move(inner)), prefix_(std::move(prefix)) {}

Awaitable<IoResult> PrefixedStream::ReadSome(asio::mutable_buffer buf) {
  if (pos_ < prefix_.size()) {
    std::size_t n = std::min(buf.size(), prefix_.size() - pos_);
    std::memcpy(buf.data(), prefix_.data() + pos_, n);
    pos_ += n;
    if (pos_ >= prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      pos_ = 0;
    }
    co_return IoResult{{}, n};
  }
  co_return co_await inner_->ReadSome(buf);
}

Unwrapped Unwrap(Stream& s) {
  Unwrapped u;
  Stream* cur = &s;
  while (Stream* in = cur->Inner()) {
    u.layers.push_back(cur);
    cur = in;
  }
  u.leaf = cur;
  return u;
}

Awaitable<ErrorCode> ReadFull(Stream& s, asio::mutable_buffer buf) {
  auto* p = static_cast<char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    IoResult r = co_await s.ReadSome(asio::buffer(p, left));
    if (r.ec) co_return r.ec;
    p += r.n;
    left -= r.n;
  }
  co_return ErrorCode{};
}

}  // namespace ostrel::proxycore::adapter
