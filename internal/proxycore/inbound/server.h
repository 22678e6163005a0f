#ifndef OSTREL_INTERNAL_PROXYCORE_INBOUND_SERVER_H_
#define OSTREL_INTERNAL_PROXYCORE_INBOUND_SERVER_H_

// The proxy-protocol servers behind the "mixed", "socks" and "http"
// inbounds, and what they share.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::inbound {

struct User {
  std::string username;
  std::string password;
  static constexpr auto kFields =
      std::tuple{tree::Always("username", &User::username), tree::Always("password", &User::password)};
};

// One inbound's settings, as its server needs them.
struct ServerConfig {
  std::string type;  // "mixed", "socks", "http"
  std::string tag;
  std::vector<User> users;
  adapter::Context* ctx = nullptr;
  adapter::Router* router = nullptr;
  adapter::Logger log;
  std::chrono::steady_clock::duration udp_idle = std::chrono::minutes(5);
  // From accept to the request read (and for each further request head on
  // an HTTP keep-alive connection); a client that takes longer is closed.
  std::chrono::steady_clock::duration handshake_timeout = kDefaultHandshakeTimeout;

  static constexpr std::chrono::seconds kDefaultHandshakeTimeout{10};

  // The user with these credentials; "" and false when none matches.
  bool Authenticate(std::string_view user, std::string_view password) const;
};

// A request's metadata as far as the inbound and the client tell it.
adapter::Metadata ClientMetadata(const ServerConfig& cfg, adapter::Stream& client);
// The requested destination: a name, or an address.
void SetDestination(adapter::Metadata& md, const adapter::Destination& d);

// Writes a handshake answer (a few bytes): straight to the socket when `s`
// is a plain TCP stream that takes it all at once, which spares the
// completion a trip through the worker's queue; otherwise, and for what the
// socket did not take, as s.WriteAll does.
Awaitable<ErrorCode> WriteAnswer(adapter::Stream& s, asio::const_buffer data);

// Buffered reading for protocol parsing over a stream.
class Reader {
 public:
  explicit Reader(adapter::Stream& s) : s_(s) {}
  ~Reader() { EndHandshake(); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Closes the stream unless EndHandshake() comes within `limit` (a later
  // call starts the limit again): a client that stalls in its handshake
  // holds its socket no longer than that.
  void StartDeadline(std::chrono::steady_clock::duration limit);
  // Stops the deadline; called before the stream is handed on (TakeBuffered
  // does it too).
  void EndHandshake();
  // Makes at least `n` bytes available (eof: asio::error::eof).
  Awaitable<ErrorCode> Fill(std::size_t n);
  // Buffered bytes, from the current position.
  std::string_view Buffered() const {
    return std::string_view(reinterpret_cast<const char*>(buf_.data()) + pos_, end_ - pos_);
  }
  void Consume(std::size_t n) { pos_ += n; }
  Awaitable<ErrorCode> ReadExact(void* out, std::size_t n);
  // Buffered bytes first, then the stream.
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer out);
  // Everything buffered and not consumed; the buffer is emptied.
  std::vector<std::byte> TakeBuffered();
  // Reads until "\r\n\r\n" is buffered; its end offset (from the current
  // position) or an error (asio::error::message_size over `limit`).
  Awaitable<failure::Result<std::size_t>> ReadHead(std::size_t limit);
  adapter::Stream& stream() { return s_; }

 private:
  struct Deadline;

  adapter::Stream& s_;
  std::vector<std::byte> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::shared_ptr<Deadline> deadline_;
};

// Serves one client connection (`client` is its TcpStream); the caller has
// started `reader`'s deadline.
Awaitable<void> ServeSocks(const ServerConfig& cfg, adapter::StreamPtr client, Reader& reader);
Awaitable<void> ServeHTTP(const ServerConfig& cfg, adapter::StreamPtr client, Reader& reader);

// Reads the first byte and picks: 0x05/0x04 SOCKS, anything else HTTP.
Awaitable<void> ServeMixed(const ServerConfig& cfg, adapter::StreamPtr client);

// The client side of a proxied connection whose answer to the client waits
// for the dial: the answer is written when the handshake is reported, or,
// if the client is read or written first (sniffing), as a success right
// then. Transparent once answered; AnswerPending() until then.
class ReplyOnHandshake : public adapter::WrapperStream {
 public:
  using WrapperStream::WrapperStream;

  Stream* Inner() override { return replied_ ? inner_.get() : nullptr; }
  // The client sends nothing more until it is answered.
  bool AnswerPending() const { return !replied_; }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override;
  Awaitable<ErrorCode> HandshakeSuccess(Stream* remote) override;
  Awaitable<void> HandshakeFailure(const failure::Error& error) override;

 protected:
  // The protocol's answer: success when `failure` is null.
  virtual std::string Answer(const failure::Error* failure) const = 0;

 private:
  Awaitable<ErrorCode> Reply(const failure::Error* failure);
  bool replied_ = false;
};

}  // namespace ostrel::proxycore::inbound

#endif  // OSTREL_INTERNAL_PROXYCORE_INBOUND_SERVER_H_
