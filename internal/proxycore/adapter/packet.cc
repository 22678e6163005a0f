#include "internal/proxycore/adapter/packet.h"

namespace ostrel::proxycore::adapter {

Awaitable<ErrorCode> PacketConn::HandshakeSuccess(PacketConn* remote) {
  if (PacketConn* in = Inner()) co_return co_await in->HandshakeSuccess(remote);
  co_return ErrorCode{};
}

Awaitable<void> PacketConn::HandshakeFailure(const failure::Error& error) {
  if (PacketConn* in = Inner()) co_await in->HandshakeFailure(error);
}

Awaitable<PacketResult> WrapperPacketConn::ReadFrom(asio::mutable_buffer buf) {
  PacketResult r = co_await inner_->ReadFrom(buf);
  if (!r.ec) CountRead(r.n);
  co_return r;
}

Awaitable<ErrorCode> WrapperPacketConn::WriteTo(asio::const_buffer data, const Destination& to) {
  ErrorCode ec = co_await inner_->WriteTo(data, to);
  if (!ec) CountWrite(data.size());
  co_return ec;
}

Awaitable<ErrorCode> WrapperPacketConn::HandshakeSuccess(PacketConn* remote) {
  co_return co_await inner_->HandshakeSuccess(remote);
}

Awaitable<void> WrapperPacketConn::HandshakeFailure(const failure::Error& error) {
  co_await inner_->HandshakeFailure(error);
}

UdpPacketConn::UdpPacketConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {}

Awaitable<PacketResult> UdpPacketConn::ReadFrom(asio::mutable_buffer buf) {
  asio::ip::udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(buf, from, kUseAwaitable);
  PacketResult r;
  r.ec = ec;
  r.n = n;
  if (!ec) r.from = FromEndpoint(from);
  co_return r;
}

Awaitable<ErrorCode> UdpPacketConn::WriteTo(asio::const_buffer data, const Destination& to) {
  if (!to.IsIP()) co_return ErrorCode(asio::error::host_not_found);
  asio::ip::address a = ToAsio(to.ip);
  // A socket bound to the IPv6 wildcard reaches IPv4 peers as mapped addresses.
  ErrorCode lec;
  auto local = socket_.local_endpoint(lec);
  if (!lec && local.address().is_v6() && a.is_v4()) {
    a = asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4());
  }
  auto [ec, n] = co_await socket_.async_send_to(data, asio::ip::udp::endpoint(a, to.port), kUseAwaitable);
  (void)n;
  co_return ec;
}

void UdpPacketConn::Close() {
  ErrorCode ec;
  if (socket_.is_open()) socket_.close(ec);
}

Destination UdpPacketConn::LocalAddress() const {
  ErrorCode ec;
  auto ep = socket_.local_endpoint(ec);
  if (ec) return {};
  return FromEndpoint(ep);
}

}  // namespace ostrel::proxycore::adapter
