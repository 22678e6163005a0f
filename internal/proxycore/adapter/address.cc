/*
 * Converts destinations and addresses between text, the program's own address type and Asio's.
 * Endpoints pass through FromAsio, so mapped addresses are unwrapped there too.
 */
#include "internal/proxycore/adapter/address.h"

#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::adapter {

std::string Destination::String() const {
  return netaddr::JoinHostPort(Host(), std::to_string(port));
}

Destination Destination::FromHost(std::string_view host, std::uint16_t port) {
  Destination d;
  d.port = port;
  // Exactly one of ip and domain is assigned, which IsDomain and IsIP rely on.
  if (auto a = netaddr::Addr::Parse(host); a) {
    d.ip = *a;
  } else {
    d.domain = std::string(host);
  }
  return d;
}

asio::ip::address ToAsio(const netaddr::Addr& a) {
  if (a.Is4()) {
    asio::ip::address_v4::bytes_type b;
    std::copy(a.data(), a.data() + 4, b.begin());
    return asio::ip::address_v4(b);
  }
  if (a.Is6()) {
    asio::ip::address_v6::bytes_type b;
    std::copy(a.data(), a.data() + 16, b.begin());
    return asio::ip::address_v6(b);
  }
  // An address of neither family becomes Asio's default, the IPv4 address 0.0.0.0.
  return {};
}

netaddr::Addr FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return netaddr::Addr::V4(a.to_v4().to_bytes());
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return netaddr::Addr::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  return netaddr::Addr::V6(v6.to_bytes());
}

Destination FromEndpoint(const asio::ip::tcp::endpoint& ep) { return Destination::FromIP(FromAsio(ep.address()), ep.port()); }
Destination FromEndpoint(const asio::ip::udp::endpoint& ep) { return Destination::FromIP(FromAsio(ep.address()), ep.port()); }

}  // namespace ostrel::proxycore::adapter
