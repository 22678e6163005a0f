#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_STREAM_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_STREAM_H_

// Stream: a type-erased asynchronous byte stream (a TCP connection, a
// proxy-protocol tunnel, a tracker's wrapper around one of those).
//
// Threading: a stream belongs to one executor (GetExecutor()); every call
// on it, Close() included, must be made on that executor. From another
// thread, post to it: asio::post(s.GetExecutor(), [&]{ s.Close(); }).
//
// Layering: a wrapper that passes bytes unchanged returns the wrapped
// stream from Inner(). Relays may then bypass it (splice(2) between two
// raw TCP sockets) and tell it the byte counts through CountRead() and
// CountWrite() instead, so counters keep working without a copy. A wrapper
// that transforms bytes (encryption, framing) returns nullptr from Inner().
// WrapperStream below implements the forwarding for transparent wrappers.
//
// Handshake reports: after the runtime dialed the outbound for a client
// stream it calls HandshakeSuccess(remote) or HandshakeFailure(error) on the
// outermost client-side stream. Wrappers see the report and pass it on
// inward (WrapperStream does); the innermost stream of an inbound protocol
// turns it into the protocol's answer (a SOCKS reply, "HTTP/1.1 200
// Connection established", a "502 Bad Gateway"). Outbounds never call
// them.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

struct IoResult {
  ErrorCode ec;       // asio::error::eof at the end of the stream
  std::size_t n = 0;  // bytes transferred
};

class Stream {
 public:
  virtual ~Stream() = default;

  virtual Executor GetExecutor() = 0;

  // Reads at least one byte into `buf` (buf is never empty). At the end of
  // the stream: {asio::error::eof, 0}.
  virtual Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) = 0;
  // Writes every byte of `data`, or fails.
  virtual Awaitable<ErrorCode> WriteAll(asio::const_buffer data) = 0;
  // No more writes (a FIN for TCP); reading goes on.
  virtual void ShutdownWrite() = 0;
  // Ends the stream now: pending operations complete with
  // asio::error::operation_aborted, later ones fail. Idempotent.
  virtual void Close() = 0;
  // Close for a connection cut short: bytes not yet sent are dropped rather
  // than delivered (a TCP reset), so a slow reader ends at once.
  virtual void Abort() { Close(); }

  // Addresses of the underlying connection; invalid (default) when unknown.
  virtual Destination LocalAddress() const { return {}; }
  virtual Destination RemoteAddress() const { return {}; }

  // --- layering (see above) ---
  // The wrapped stream when this layer passes bytes unchanged, else nullptr.
  virtual Stream* Inner() { return nullptr; }
  // Bytes that a relay read from / wrote to Inner() past this layer.
  virtual void CountRead(std::size_t /*n*/) {}
  virtual void CountWrite(std::size_t /*n*/) {}
  // The socket of a plain TCP leaf, else nullptr.
  virtual asio::ip::tcp::socket* TcpSocket() { return nullptr; }

  // --- handshake reports (see above) ---
  // Default: pass to Inner() when there is one, else nothing.
  virtual Awaitable<ErrorCode> HandshakeSuccess(Stream* remote);
  virtual Awaitable<void> HandshakeFailure(const failure::Error& error);
};

using StreamPtr = std::unique_ptr<Stream>;

// A transparent wrapper: forwards everything to the wrapped stream, which it
// owns, and calls CountRead/CountWrite for the bytes it passes itself.
// Subclasses override the hooks they need.
class WrapperStream : public Stream {
 public:
  explicit WrapperStream(StreamPtr inner) : inner_(std::move(inner)) {}

  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override;
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }
  Destination RemoteAddress() const override { return inner_->RemoteAddress(); }
  Stream* Inner() override { return inner_.get(); }
  // Reports always pass to the wrapped stream (also while Inner() is null).
  Awaitable<ErrorCode> HandshakeSuccess(Stream* remote) override;
  Awaitable<void> HandshakeFailure(const failure::Error& error) override;

  Stream& inner() { return *inner_; }
  StreamPtr Release() { return std::move(inner_); }

 protected:
  StreamPtr inner_;
};

// A plain TCP connection.
class TcpStream : public Stream {
 public:
  // Sets TCP_NODELAY and reads both addresses.
  explicit TcpStream(asio::ip::tcp::socket socket);
  // For a socket whose peer is known (from accept or connect) and whose
  // TCP_NODELAY is set already: no system call. The local address is read
  // when first asked for.
  TcpStream(asio::ip::tcp::socket socket, Destination remote);

  Executor GetExecutor() override { return socket_.get_executor(); }
  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override;
  void ShutdownWrite() override;
  void Close() override;
  void Abort() override;
  Destination LocalAddress() const override;
  Destination RemoteAddress() const override { return remote_; }
  asio::ip::tcp::socket* TcpSocket() override { return &socket_; }

  asio::ip::tcp::socket& socket() { return socket_; }
  // Ends batched reads (see below) for an owner that reads the socket
  // itself and wants every wake-up.
  void StopGathering();

 private:
  Awaitable<IoResult> GatherRead(asio::mutable_buffer buf);

  asio::ip::tcp::socket socket_;
  mutable Destination local_;
  mutable bool local_known_ = false;
  Destination remote_;
  // Bulk reads: once data keeps coming in large pieces, SO_RCVLOWAT lets the
  // kernel wake us for a batch instead of for every piece the peer wrote,
  // and a short timer bounds how long a batch may wait.
  int big_reads_ = 0;
  bool gathering_ = false;
  std::unique_ptr<asio::steady_timer> gather_timer_;
};

// Sizes a read buffer for bulk transfers: it doubles while reads (nearly)
// fill the room they had, and halves after a run of short reads, so that a
// busy connection moves in few large reads while a quiet one stays small.
class ReadSizer {
 public:
  ReadSizer(std::size_t min, std::size_t max) : min_(min), max_(max) {}
  std::size_t min() const { return min_; }
  // The size a buffer of `size` bytes should take after a read of `n` bytes
  // into `room`, with `kept` bytes of it still to be used (it never shrinks
  // below them).
  std::size_t Next(std::size_t size, std::size_t n, std::size_t room, std::size_t kept = 0);

 private:
  std::size_t min_, max_;
  int short_reads_ = 0;
};

// A stream that first returns `prefix` (bytes already read from `inner`,
// e.g. while sniffing), then reads from `inner`. Transparent (Inner() is
// `inner`) once the prefix is used up.
class PrefixedStream final : public WrapperStream {
 public:
  PrefixedStream(StreamPtr inner, std::vector<std::byte> prefix);
  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override;
  Stream* Inner() override { return pos_ >= prefix_.size() ? inner_.get() : nullptr; }

 private:
  std::vector<std::byte> prefix_;
  std::size_t pos_ = 0;
};

// The leaf and the transparent layers above it.
struct Unwrapped {
  Stream* leaf = nullptr;        // first layer without Inner()
  std::vector<Stream*> layers;   // from the outermost down to just above the leaf
};
Unwrapped Unwrap(Stream& s);

// CountRead on every transparent layer of `s`, `s` included (for bytes an
// owner moved past the layers itself).
void CountReadAll(Stream& s, std::size_t n);

// Reads exactly buf.size() bytes (eof before that: asio::error::eof).
Awaitable<ErrorCode> ReadFull(Stream& s, asio::mutable_buffer buf);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_STREAM_H_
