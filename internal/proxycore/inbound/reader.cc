/*
 * Buffers a client stream while its handshake is parsed, closes it if that takes too long, and
 * holds helpers for the protocol servers. The bytes read but not consumed lie in buf_ from pos_ up
 * to end_: Fill extends that range, ReadExact and ReadSome use it up, and TakeBuffered moves it
 * out when the stream is handed on. ReplyOnHandshake then wraps the client and sends the
 * protocol's answer once, ahead of any data.
 */
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "internal/proxycore/inbound/server.h"

namespace ostrel::proxycore::inbound {

// Both fields have to match in the same entry. An empty list matches nobody, so whether a login is
// needed at all is for the caller to decide.
bool ServerConfig::Authenticate(std::string_view user, std::string_view password) const {
  for (const auto& u : users) {
    if (u.username == user && u.password == password) return true;
  }
  return false;
}

adapter::Metadata ClientMetadata(const ServerConfig& cfg, adapter::Stream& client) {
  adapter::Metadata md;
  md.inbound_type = cfg.type;
  md.inbound_tag = cfg.tag;
  adapter::Destination peer = client.RemoteAddress();
  md.source = peer.ip;
  md.source_port = peer.port;
  return md;
}

// Only one of domain and destination is set; the other keeps what it had.
void SetDestination(adapter::Metadata& md, const adapter::Destination& d) {
  md.port = d.port;
  if (d.IsDomain()) {
    md.domain = d.domain;
  } else {
    md.destination = d.ip;
  }
}

Awaitable<ErrorCode> WriteAnswer(adapter::Stream& s, asio::const_buffer data) {
  asio::ip::tcp::socket* sock = s.TcpSocket();
  while (sock != nullptr && sock->is_open() && data.size() > 0) {
    // MSG_DONTWAIT keeps a full socket from blocking the worker, and MSG_NOSIGNAL turns the
    // SIGPIPE of a closed peer into an error. If 4 of 10 bytes are taken before EAGAIN, the other
    // 6 go through WriteAll.
    const ssize_t n = ::send(sock->native_handle(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return ErrorCode(errno, asio::error::get_system_category());
    break;
  }
  if (data.size() == 0) co_return ErrorCode{};
  co_return co_await s.WriteAll(data);
}

// Shared by the reader and the timer's callback. `stream` is not owned and may be used only while
// `armed` is true.
struct Reader::Deadline {
  explicit Deadline(const Executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  adapter::Stream* stream = nullptr;
  bool armed = false;
};

void Reader::StartDeadline(std::chrono::steady_clock::duration limit) {
  if (!deadline_) deadline_ = std::make_shared<Deadline>(s_.GetExecutor());
  deadline_->stream = &s_;
  deadline_->armed = true;
  // Setting a new expiry cancels a wait still pending; its callback gets an error and returns.
  deadline_->timer.expires_after(limit);
  // The timer's callback keeps the state alive, not the stream: once ended
  // (or the reader gone) it touches nothing.
  deadline_->timer.async_wait([d = deadline_](ErrorCode ec) {
    if (ec || !d->armed) return;
    d->armed = false;
    d->stream->Close();
  });
}

void Reader::EndHandshake() {
  if (!deadline_ || !deadline_->armed) return;
  // Cancelling alone is not enough: a timer that has already expired may have its callback queued
  // without an error, and the cleared flag stops that one.
  deadline_->armed = false;
  deadline_->timer.cancel();
}

// Makes room for at least 4096 bytes before each read, first by moving the unread bytes to the
// front, then by growing: an empty buffer becomes 4096, a full one of 4096 becomes 8192. Both
// steps invalidate views from Buffered(). Bytes that arrived before an error stay buffered.
Awaitable<ErrorCode> Reader::Fill(std::size_t n) {
  while (end_ - pos_ < n) {
    if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
    if (buf_.size() - end_ < 4096) {
      if (pos_ > 0) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (buf_.size() - end_ < 4096) buf_.resize(std::max<std::size_t>(buf_.size() * 2, 4096 + end_));
    }
    adapter::IoResult r = co_await s_.ReadSome(asio::buffer(buf_.data() + end_, buf_.size() - end_));
    if (r.ec) co_return r.ec;
    end_ += r.n;
  }
  co_return ErrorCode{};
}

Awaitable<ErrorCode> Reader::ReadExact(void* out, std::size_t n) {
  // Zero-length fields (no methods, an empty name) may come with a null `out`.
  if (n == 0) co_return ErrorCode{};
  if (ErrorCode ec = co_await Fill(n)) co_return ec;
  std::memcpy(out, buf_.data() + pos_, n);
  pos_ += n;
  co_return ErrorCode{};
}

// Buffered bytes and new ones are not joined in one call, so a read can return less than `out`
// holds.
Awaitable<adapter::IoResult> Reader::ReadSome(asio::mutable_buffer out) {
  if (end_ > pos_) {
    std::size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    co_return adapter::IoResult{{}, n};
  }
  co_return co_await s_.ReadSome(out);
}

std::vector<std::byte> Reader::TakeBuffered() {
  EndHandshake();
  std::vector<std::byte> out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                             buf_.begin() + static_cast<std::ptrdiff_t>(end_));
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = end_ = 0;
  return out;
}

Awaitable<failure::Result<std::size_t>> Reader::ReadHead(std::size_t limit) {
  std::size_t searched = 0;
  for (;;) {
    std::string_view b = Buffered();
    // The last 3 bytes are searched again because the terminator may be split between reads: after
    // 20 bytes ending in "\r\n\r", the next search starts at 17.
    std::size_t from = searched >= 3 ? searched - 3 : 0;
    auto at = b.find("\r\n\r\n", from);
    if (at != std::string_view::npos) co_return at + 4;
    searched = b.size();
    // Tested after the search, so the limit stops further reading but does not refuse a head that
    // is already complete.
    if (b.size() >= limit) co_return failure::Fail("request head too large", failure::kTooLarge);
    if (ErrorCode ec = co_await Fill(b.size() + 1)) {
      co_return failure::Fail(ec.message(), ec == asio::error::eof ? "eof" : "io");
    }
  }
}

Awaitable<adapter::IoResult> ReplyOnHandshake::ReadSome(asio::mutable_buffer buf) {
  if (!replied_) {
    if (ErrorCode ec = co_await Reply(nullptr)) co_return adapter::IoResult{ec, 0};
  }
  co_return co_await inner_->ReadSome(buf);
}

Awaitable<ErrorCode> ReplyOnHandshake::WriteAll(asio::const_buffer data) {
  if (!replied_) {
    if (ErrorCode ec = co_await Reply(nullptr)) co_return ec;
  }
  co_return co_await inner_->WriteAll(data);
}

Awaitable<ErrorCode> ReplyOnHandshake::HandshakeSuccess(Stream*) {
  if (replied_) co_return ErrorCode{};
  co_return co_await Reply(nullptr);
}

Awaitable<void> ReplyOnHandshake::HandshakeFailure(const failure::Error& error) {
  if (!replied_) (void)co_await Reply(&error);
}

Awaitable<ErrorCode> ReplyOnHandshake::Reply(const failure::Error* failure) {
  // Set before the write suspends, so that a call arriving meanwhile does not answer again; a
  // failed write is not retried either.
  replied_ = true;
  std::string answer = Answer(failure);
  co_return co_await WriteAnswer(*inner_, asio::buffer(answer));
}

}  // namespace ostrel::proxycore::inbound
