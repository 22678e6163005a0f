#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_ADDRESS_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_ADDRESS_H_

// Destinations: a host name or an IP address, and a port.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

struct Destination {
  std::string domain;  // host name; empty when `ip` is set
  netaddr::Addr ip;    // IP address; invalid when `domain` is set
  std::uint16_t port = 0;

  bool IsDomain() const { return !domain.empty(); }
  bool IsIP() const { return domain.empty() && ip.IsValid(); }
  bool IsValid() const { return IsDomain() || ip.IsValid(); }
  // The host part as text: the domain, or the address ("::1", no brackets).
  std::string Host() const { return IsDomain() ? domain : ip.String(); }
  // "example.com:443", "1.2.3.4:80", "[::1]:80".
  std::string String() const;

  // An IP literal becomes `ip` (an IPv4-mapped IPv6 address reads as IPv4),
  // anything else `domain`. A trailing "." of a domain is kept.
  static Destination FromHost(std::string_view host, std::uint16_t port);
  static Destination FromIP(const netaddr::Addr& ip, std::uint16_t port) { return {{}, ip, port}; }

  friend bool operator==(const Destination&, const Destination&) = default;
};

// Conversions between the program's addresses and Asio's. An IPv4-mapped
// IPv6 Asio address converts to plain IPv4.
asio::ip::address ToAsio(const netaddr::Addr& a);
netaddr::Addr FromAsio(const asio::ip::address& a);
Destination FromEndpoint(const asio::ip::tcp::endpoint& ep);
Destination FromEndpoint(const asio::ip::udp::endpoint& ep);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_ADDRESS_H_
