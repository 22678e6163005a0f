#include "internal/proxycore/adapter/stream.h"

#include <algorithm>
#include <cstring>

namespace ostrel::proxycore::adapter {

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

void CountWriteAll(Stream& s, std::size_t n) {
  for (Stream* cur = &s; cur != nullptr; cur = cur->Inner()) cur->CountWrite(n);
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  ErrorCode ec;
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  auto l = socket_.local_endpoint(ec);
  if (!ec) local_ = FromEndpoint(l);
  auto r = socket_.remote_endpoint(ec);
  if (!ec) remote_ = FromEndpoint(r);
}

Awaitable<IoResult> TcpStream::ReadSome(asio::mutable_buffer buf) {
  auto [ec, n] = co_await socket_.async_read_some(buf, kUseAwaitable);
  co_return IoResult{ec, n};
}

Awaitable<ErrorCode> TcpStream::WriteAll(asio::const_buffer data) {
  auto [ec, n] = co_await asio::async_write(socket_, data, kUseAwaitable);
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
