#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_PACKET_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_PACKET_H_

// IPv4 and IPv6 packets carrying TCP or UDP, as the TUN device hands them
// over: reading their headers, moving a packet to other addresses and ports
// with its checksums kept right, and building UDP packets.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "internal/netaddr/addr.h"

namespace ostrel::proxycore::tun {

inline constexpr std::uint8_t kProtoICMP = 1;
inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;
inline constexpr std::uint8_t kProtoICMPv6 = 58;

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;
inline constexpr std::uint8_t kTcpAck = 0x10;

// The headers of one packet. Offsets count from the packet's first byte.
struct PacketInfo {
  int version = 0;            // 4 or 6
  std::uint8_t protocol = 0;  // kProtoTCP or kProtoUDP
  std::size_t l4 = 0;         // TCP or UDP header
  std::size_t payload = 0;    // data after that header
  std::size_t end = 0;        // the end of the packet by its IP header (bytes after it are not its own)
  netaddr::Addr src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint8_t tcp_flags = 0;

  bool IsTcpSyn() const { return protocol == kProtoTCP && (tcp_flags & (kTcpSyn | kTcpAck)) == kTcpSyn; }
};

// The headers of a TCP or UDP packet; nullopt for anything else (other
// protocols, fragments, truncated or inconsistent headers).
std::optional<PacketInfo> ParsePacket(std::span<const std::uint8_t> packet);

// Puts `info`'s packet on other addresses and ports (of its own family)
// and updates the IPv4 header checksum and the TCP or UDP checksum to
// match. An IPv4 UDP packet without checksum stays without one. With
// `partial` the transport checksum is one the kernel completes later
// (checksum offload): it holds only the pseudo-header's sum, which follows
// the addresses alone.
void Rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const netaddr::Addr& src, std::uint16_t sport,
             const netaddr::Addr& dst, std::uint16_t dport, bool partial = false);

// The pseudo-header sum a packet with an offloaded checksum carries in its
// checksum field; for checking.
std::uint16_t PartialChecksum(const PacketInfo& info);

// A UDP packet from src:sport to dst:dport (both of one family) with both
// checksums filled in; empty when the families differ or the payload does
// not fit in one packet.
std::vector<std::uint8_t> BuildUdp(const netaddr::Addr& src, std::uint16_t sport, const netaddr::Addr& dst,
                                   std::uint16_t dport, std::span<const std::uint8_t> payload);

// The answer to an ICMP echo request (IPv4) or ICMPv6 echo request, as
// the asked address would give it; empty for any other packet.
std::vector<std::uint8_t> EchoReply(std::span<const std::uint8_t> packet);

// A reset for the TCP segment `info` of a connection nobody knows, from its
// destination (empty for a segment that is a reset itself).
std::vector<std::uint8_t> TcpReset(std::span<const std::uint8_t> packet, const PacketInfo& info);

// ICMP "port unreachable" (IPv4) or ICMPv6 "port unreachable" for the UDP
// packet `info`, from its destination, quoting as much of it as the
// protocols ask (8 bytes past the IPv4 header; up to 1280 bytes in all for
// IPv6).
std::vector<std::uint8_t> PortUnreachable(std::span<const std::uint8_t> packet, const PacketInfo& info);

// The Internet checksum (RFC 1071) of the TCP or UDP segment of a parsed
// packet with its pseudo-header, as it should stand in the header; for
// checking.
std::uint16_t TransportChecksum(std::span<const std::uint8_t> packet, const PacketInfo& info);
// The IPv4 header checksum as it should stand.
std::uint16_t Ipv4HeaderChecksum(std::span<const std::uint8_t> packet);

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_PACKET_H_
