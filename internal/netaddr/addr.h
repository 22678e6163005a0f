#ifndef OSTREL_INTERNAL_NETADDR_ADDR_H_
#define OSTREL_INTERNAL_NETADDR_ADDR_H_

// IP addresses, prefixes and host:port texts.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::netaddr {

class Addr {
 public:
  Addr() = default;
  static Addr V4(std::array<std::uint8_t, 4> b);
  static Addr V6(std::array<std::uint8_t, 16> b, std::string zone = {});

  // "1.2.3.4", "::1", "fe80::1%eth0". An IPv4-mapped IPv6 address
  // ("::ffff:1.2.3.4") is read as the IPv4 address. Leading zeros in IPv4
  // parts are refused. Failure: "ParseAddr(\"x\"): <reason>".
  static failure::Result<Addr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  int BitLen() const { return bits_; }
  // 4 bytes for IPv4, 16 for IPv6.
  const std::uint8_t* data() const { return bytes_.data(); }
  std::array<std::uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  const std::string& Zone() const { return zone_; }

  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;

  // Canonical text (RFC 5952 for IPv6, zone after "%").
  std::string String() const;

  friend std::strong_ordering operator<=>(const Addr&, const Addr&) = default;
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  int bits_ = 0;  // 0 invalid, 32 or 128
  std::array<std::uint8_t, 16> bytes_{};
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  // "10.0.0.0/8", "2001:db8::/32". The address part keeps its host bits
  // (Masked() clears them). IPv4-mapped IPv6 prefixes become IPv4 prefixes
  // with 96 fewer bits. Failure: "netip.ParsePrefix(\"x\"): <reason>".
  static failure::Result<Prefix> Parse(std::string_view text);

  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Prefix Masked() const;
  bool Contains(const Addr& a) const;  // same family only
  bool Overlaps(const Prefix& p) const;
  std::string String() const;  // "10.0.0.0/8"

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // text, may be empty only when the input ended in ":"
};

// "host:port", "[v6]:port". Errors as the usual socket library words them:
// "address x: missing port in address", "address [::1: missing ']' in
// address", "address a:b:c: too many colons in address".
failure::Result<HostPort> SplitHostPort(std::string_view hostport);

// "host:port", with brackets when host contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Decimal port 0..65535, nothing else.
failure::Result<std::uint16_t> ParsePort(std::string_view text);

}  // namespace ostrel::netaddr

#endif  // OSTREL_INTERNAL_NETADDR_ADDR_H_
