#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_PACKET_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_PACKET_H_

// PacketConn: a type-erased asynchronous datagram connection (a UDP socket,
// a SOCKS5 UDP association, a UDP-over-proxy tunnel, a tracker's wrapper).
// Same threading, layering and handshake-report rules as Stream (see
// stream.h): one executor, transparent wrappers expose Inner() and get
// CountRead/CountWrite, reports travel inward.
//
// Addresses: ReadFrom reports the peer a datagram came from; WriteTo sends
// to a destination that may be a host name (the outbound resolves it).
// For a client-side packet connection (the inbound's side of a routed UDP
// session) the "peer" is the session's destination: ReadFrom gives the
// datagrams the client sent and the destination it sent them to, WriteTo
// hands the client a datagram that came from `to`.

#include <cstddef>
#include <memory>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

struct PacketResult {
  ErrorCode ec;
  std::size_t n = 0;  // bytes of the datagram put into the buffer (cut to its size)
  Destination from;
};

class PacketConn {
 public:
  virtual ~PacketConn() = default;

  virtual Executor GetExecutor() = 0;
  // One datagram.
  virtual Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) = 0;
  // One datagram to `to`.
  virtual Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) = 0;
  // Ends the connection; pending operations complete with operation_aborted.
  virtual void Close() = 0;

  virtual Destination LocalAddress() const { return {}; }

  // Layering.
  virtual PacketConn* Inner() { return nullptr; }
  virtual void CountRead(std::size_t /*n*/) {}
  virtual void CountWrite(std::size_t /*n*/) {}

  // Handshake reports; default: pass to Inner().
  virtual Awaitable<ErrorCode> HandshakeSuccess(PacketConn* remote);
  virtual Awaitable<void> HandshakeFailure(const failure::Error& error);
};

using PacketConnPtr = std::unique_ptr<PacketConn>;

// A transparent wrapper (see WrapperStream).
class WrapperPacketConn : public PacketConn {
 public:
  explicit WrapperPacketConn(PacketConnPtr inner) : inner_(std::move(inner)) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override;
  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }
  PacketConn* Inner() override { return inner_.get(); }
  Awaitable<ErrorCode> HandshakeSuccess(PacketConn* remote) override;
  Awaitable<void> HandshakeFailure(const failure::Error& error) override;
  PacketConn& inner() { return *inner_; }

 protected:
  PacketConnPtr inner_;
};

// An unconnected UDP socket. WriteTo with a host name resolves it through
// the given resolve function's result cache (see direct outbound); this
// class itself only accepts IP destinations and fails others with
// asio::error::host_not_found.
class UdpPacketConn final : public PacketConn {
 public:
  explicit UdpPacketConn(asio::ip::udp::socket socket);
  Executor GetExecutor() override { return socket_.get_executor(); }
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override;
  void Close() override;
  Destination LocalAddress() const override;
  asio::ip::udp::socket& socket() { return socket_; }

 private:
  asio::ip::udp::socket socket_;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_PACKET_H_
