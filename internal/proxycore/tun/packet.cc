#include "internal/proxycore/tun/packet.h"

#include <array>
#include <cstring>

namespace ostrel::proxycore::tun {
namespace {

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// One's complement sum of big-endian 16-bit words (an odd last byte is
// padded with zero), not yet folded.
std::uint32_t Sum(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  for (; n >= 2; p += 2, n -= 2) acc += Get16(p);
  if (n == 1) acc += static_cast<std::uint32_t>(p[0]) << 8;
  return acc;
}

std::uint16_t Fold(std::uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// The words of `from` replaced by those of `to` (RFC 1624), added to `acc`.
std::uint32_t Delta(const std::uint8_t* from, const std::uint8_t* to, std::size_t n, std::uint32_t acc) {
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint16_t>(~Get16(from + i)) + Get16(to + i);
  return acc;
}

std::uint16_t Adjust(std::uint16_t checksum, std::uint32_t delta) {
  return static_cast<std::uint16_t>(~Fold(static_cast<std::uint16_t>(~checksum) + delta));
}

std::uint32_t PseudoHeader(const netaddr::Addr& src, const netaddr::Addr& dst, std::uint8_t proto, std::size_t len) {
  const std::size_t n = src.Is4() ? 4 : 16;
  std::uint32_t acc = Sum(src.data(), n);
  acc = Sum(dst.data(), n, acc);
  acc += proto;
  acc += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff);
  return acc;
}

// An IP header from `src` to `dst` for `len` bytes of protocol `proto`
// after it, at the front of `out` (20 or 40 bytes, by the family).
void PutIpHeader(std::uint8_t* out, const netaddr::Addr& src, const netaddr::Addr& dst, std::uint8_t proto,
                 std::size_t len) {
  if (src.Is4()) {
    std::memset(out, 0, 20);
    out[0] = 0x45;
    Put16(out + 2, static_cast<std::uint16_t>(20 + len));
    out[6] = 0x40;  // don't fragment
    out[8] = 64;
    out[9] = proto;
    std::memcpy(out + 12, src.data(), 4);
    std::memcpy(out + 16, dst.data(), 4);
    Put16(out + 10, static_cast<std::uint16_t>(~Fold(Sum(out, 20))));
  } else {
    std::memset(out, 0, 40);
    out[0] = 0x60;
    Put16(out + 4, static_cast<std::uint16_t>(len));
    out[6] = proto;
    out[7] = 64;
    std::memcpy(out + 8, src.data(), 16);
    std::memcpy(out + 24, dst.data(), 16);
  }
}

std::size_t ChecksumOffset(const PacketInfo& info) { return info.l4 + (info.protocol == kProtoTCP ? 16 : 6); }

bool ParseTransport(std::span<const std::uint8_t> p, std::uint8_t proto, PacketInfo& info) {
  info.protocol = proto;
  const std::size_t room = info.end - info.l4;
  const std::uint8_t* h = p.data() + info.l4;
  if (proto == kProtoTCP) {
    if (room < 20) return false;
    const std::size_t doff = static_cast<std::size_t>(h[12] >> 4) * 4;
    if (doff < 20 || doff > room) return false;
    info.payload = info.l4 + doff;
    info.tcp_flags = h[13];
  } else if (proto == kProtoUDP) {
    if (room < 8) return false;
    const std::size_t len = Get16(h + 4);
    if (len < 8 || len > room) return false;
    info.end = info.l4 + len;
    info.payload = info.l4 + 8;
  } else {
    return false;
  }
  info.sport = Get16(h);
  info.dport = Get16(h + 2);
  return true;
}

std::optional<PacketInfo> Parse4(std::span<const std::uint8_t> p) {
  if (p.size() < 20) return std::nullopt;
  const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
  const std::size_t total = Get16(p.data() + 2);
  if (ihl < 20 || total < ihl || total > p.size()) return std::nullopt;
  // A fragment (more to come, or not the first) has no whole transport header.
  if ((Get16(p.data() + 6) & 0x3fff) != 0) return std::nullopt;
  PacketInfo info;
  info.version = 4;
  info.l4 = ihl;
  info.end = total;
  info.src = netaddr::Addr::V4({p[12], p[13], p[14], p[15]});
  info.dst = netaddr::Addr::V4({p[16], p[17], p[18], p[19]});
  if (!ParseTransport(p, p[9], info)) return std::nullopt;
  return info;
}

std::optional<PacketInfo> Parse6(std::span<const std::uint8_t> p) {
  if (p.size() < 40) return std::nullopt;
  const std::size_t payload_len = Get16(p.data() + 4);
  // Zero would be a jumbogram, which no TUN device of ours carries.
  if (payload_len == 0 || 40 + payload_len > p.size()) return std::nullopt;
  PacketInfo info;
  info.version = 6;
  info.end = 40 + payload_len;
  std::array<std::uint8_t, 16> s, d;
  std::memcpy(s.data(), p.data() + 8, 16);
  std::memcpy(d.data(), p.data() + 24, 16);
  info.src = netaddr::Addr::V6(s);
  info.dst = netaddr::Addr::V6(d);
  std::uint8_t next = p[6];
  std::size_t off = 40;
  // Hop-by-hop, routing and destination options may stand before the
  // transport header; a fragment header (44) ends the walk.
  for (int i = 0; i < 8 && (next == 0 || next == 43 || next == 60); ++i) {
    if (off + 8 > info.end) return std::nullopt;
    const std::size_t len = (static_cast<std::size_t>(p[off + 1]) + 1) * 8;
    if (off + len > info.end) return std::nullopt;
    next = p[off];
    off += len;
  }
  info.l4 = off;
  if (!ParseTransport(p, next, info)) return std::nullopt;
  return info;
}

}  // namespace

std::optional<PacketInfo> ParsePacket(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  switch (packet[0] >> 4) {
    case 4:
      return Parse4(packet);
    case 6:
      return Parse6(packet);
    default:
      return std::nullopt;
  }
}

void Rewrite(std::span<std::uint8_t> packet, const PacketInfo& info, const netaddr::Addr& src, std::uint16_t sport,
             const netaddr::Addr& dst, std::uint16_t dport, bool partial) {
  std::uint8_t* p = packet.data();
  const std::size_t alen = info.version == 4 ? 4 : 16;
  std::uint8_t* src_at = p + (info.version == 4 ? 12 : 8);
  std::uint8_t* dst_at = src_at + alen;
  std::uint8_t ports[4];
  Put16(ports, sport);
  Put16(ports + 2, dport);

  std::uint32_t addr_delta = Delta(src_at, src.data(), alen, 0);
  addr_delta = Delta(dst_at, dst.data(), alen, addr_delta);
  const std::uint32_t l4_delta = Delta(p + info.l4, ports, 4, addr_delta);

  std::uint8_t* sum_at = p + ChecksumOffset(info);
  const std::uint16_t old_sum = Get16(sum_at);
  if (partial) {
    // Not complemented; the ports are summed later with the data.
    Put16(sum_at, Fold(old_sum + addr_delta));
  } else if (info.protocol == kProtoTCP) {
    Put16(sum_at, Adjust(old_sum, l4_delta));
  } else if (old_sum != 0 || info.version == 6) {
    std::uint16_t s = Adjust(old_sum, l4_delta);
    Put16(sum_at, s == 0 ? 0xffff : s);  // zero would mean "no checksum"
  }
  if (info.version == 4) Put16(p + 10, Adjust(Get16(p + 10), addr_delta));

  std::memcpy(src_at, src.data(), alen);
  std::memcpy(dst_at, dst.data(), alen);
  std::memcpy(p + info.l4, ports, 4);
}

std::vector<std::uint8_t> BuildUdp(const netaddr::Addr& src, std::uint16_t sport, const netaddr::Addr& dst,
                                   std::uint16_t dport, std::span<const std::uint8_t> payload) {
  if (src.BitLen() != dst.BitLen() || !src.IsValid()) return {};
  const bool v4 = src.Is4();
  const std::size_t ip_len = v4 ? 20 : 40;
  const std::size_t udp_len = 8 + payload.size();
  if (udp_len + (v4 ? ip_len : 0) > 0xffff) return {};
  std::vector<std::uint8_t> out(ip_len + udp_len);
  std::uint8_t* p = out.data();
  PutIpHeader(p, src, dst, kProtoUDP, udp_len);
  std::uint8_t* u = p + ip_len;
  Put16(u, sport);
  Put16(u + 2, dport);
  Put16(u + 4, static_cast<std::uint16_t>(udp_len));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  std::uint32_t acc = Sum(u, udp_len, PseudoHeader(src, dst, kProtoUDP, udp_len));
  std::uint16_t s = static_cast<std::uint16_t>(~Fold(acc));
  Put16(u + 6, s == 0 ? 0xffff : s);
  return out;
}

std::uint16_t TransportChecksum(std::span<const std::uint8_t> packet, const PacketInfo& info) {
  const std::size_t len = info.end - info.l4;
  std::uint32_t acc = Sum(packet.data() + info.l4, len, PseudoHeader(info.src, info.dst, info.protocol, len));
  // Leave the stored checksum out of the sum.
  acc += static_cast<std::uint16_t>(~Get16(packet.data() + ChecksumOffset(info)));
  std::uint16_t s = static_cast<std::uint16_t>(~Fold(acc));
  if (info.protocol == kProtoUDP && s == 0) s = 0xffff;
  return s;
}

std::uint16_t PartialChecksum(const PacketInfo& info) {
  return Fold(PseudoHeader(info.src, info.dst, info.protocol, info.end - info.l4));
}

std::uint16_t Ipv4HeaderChecksum(std::span<const std::uint8_t> packet) {
  const std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0f) * 4;
  std::uint32_t acc = Sum(packet.data(), ihl);
  acc += static_cast<std::uint16_t>(~Get16(packet.data() + 10));
  return static_cast<std::uint16_t>(~Fold(acc));
}

namespace {

// An ICMP (IPv4) or ICMPv6 message of `type` and `code`: its four-byte
// rest of header, then `body`.
std::vector<std::uint8_t> BuildIcmp(const netaddr::Addr& src, const netaddr::Addr& dst, std::uint8_t type,
                                    std::uint8_t code, std::span<const std::uint8_t> rest,
                                    std::span<const std::uint8_t> body) {
  const bool v4 = src.Is4();
  const std::size_t ip_len = v4 ? 20 : 40;
  const std::size_t len = 4 + rest.size() + body.size();
  std::vector<std::uint8_t> out(ip_len + len);
  PutIpHeader(out.data(), src, dst, v4 ? kProtoICMP : kProtoICMPv6, len);
  std::uint8_t* m = out.data() + ip_len;
  m[0] = type;
  m[1] = code;
  if (!rest.empty()) std::memcpy(m + 4, rest.data(), rest.size());
  if (!body.empty()) std::memcpy(m + 4 + rest.size(), body.data(), body.size());
  std::uint32_t acc = v4 ? 0 : PseudoHeader(src, dst, kProtoICMPv6, len);
  Put16(m + 2, static_cast<std::uint16_t>(~Fold(Sum(m, len, acc))));
  return out;
}

}  // namespace

std::vector<std::uint8_t> EchoReply(std::span<const std::uint8_t> p) {
  if (p.empty()) return {};
  if (p[0] >> 4 == 4) {
    if (p.size() < 20) return {};
    const std::size_t ihl = static_cast<std::size_t>(p[0] & 0x0f) * 4;
    const std::size_t total = Get16(p.data() + 2);
    if (ihl < 20 || total < ihl + 8 || total > p.size() || p[9] != kProtoICMP) return {};
    if ((Get16(p.data() + 6) & 0x3fff) != 0) return {};
    const std::uint8_t* m = p.data() + ihl;
    if (m[0] != 8 || m[1] != 0) return {};
    const netaddr::Addr src = netaddr::Addr::V4({p[12], p[13], p[14], p[15]});
    const netaddr::Addr dst = netaddr::Addr::V4({p[16], p[17], p[18], p[19]});
    return BuildIcmp(dst, src, 0, 0, std::span(m + 4, 4), std::span(m + 8, total - ihl - 8));
  }
  if (p[0] >> 4 == 6) {
    if (p.size() < 48) return {};
    const std::size_t len = Get16(p.data() + 4);
    if (len < 8 || 40 + len > p.size() || p[6] != kProtoICMPv6) return {};
    const std::uint8_t* m = p.data() + 40;
    if (m[0] != 128 || m[1] != 0) return {};
    std::array<std::uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    const netaddr::Addr src = netaddr::Addr::V6(s), dst = netaddr::Addr::V6(d);
    if (dst.IsMulticast()) return {};
    return BuildIcmp(dst, src, 129, 0, std::span(m + 4, 4), std::span(m + 8, len - 8));
  }
  return {};
}

std::vector<std::uint8_t> TcpReset(std::span<const std::uint8_t> packet, const PacketInfo& info) {
  if (info.protocol != kProtoTCP || (info.tcp_flags & kTcpRst) != 0) return {};
  const std::uint8_t* h = packet.data() + info.l4;
  const std::uint32_t seq = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) | (h[6] << 8) | h[7];
  const std::uint32_t ack = (std::uint32_t{h[8]} << 24) | (std::uint32_t{h[9]} << 16) | (h[10] << 8) | h[11];
  // As a closed port answers: with the segment's ACK as our sequence, else
  // acknowledging all it carried.
  std::uint32_t out_seq = 0, out_ack = 0;
  std::uint8_t flags = kTcpRst;
  if (info.tcp_flags & kTcpAck) {
    out_seq = ack;
  } else {
    std::uint32_t len = static_cast<std::uint32_t>(info.end - info.payload);
    if (info.tcp_flags & kTcpSyn) ++len;
    if (info.tcp_flags & kTcpFin) ++len;
    out_ack = seq + len;
    flags |= kTcpAck;
  }
  const std::size_t ip_len = info.version == 4 ? 20 : 40;
  std::vector<std::uint8_t> out(ip_len + 20);
  PutIpHeader(out.data(), info.dst, info.src, kProtoTCP, 20);
  std::uint8_t* t = out.data() + ip_len;
  Put16(t, info.dport);
  Put16(t + 2, info.sport);
  Put16(t + 4, static_cast<std::uint16_t>(out_seq >> 16));
  Put16(t + 6, static_cast<std::uint16_t>(out_seq));
  Put16(t + 8, static_cast<std::uint16_t>(out_ack >> 16));
  Put16(t + 10, static_cast<std::uint16_t>(out_ack));
  t[12] = 5 << 4;
  t[13] = flags;
  Put16(t + 16, static_cast<std::uint16_t>(~Fold(Sum(t, 20, PseudoHeader(info.dst, info.src, kProtoTCP, 20)))));
  return out;
}

std::vector<std::uint8_t> PortUnreachable(std::span<const std::uint8_t> packet, const PacketInfo& info) {
  if (info.protocol != kProtoUDP) return {};
  static constexpr std::uint8_t kUnused[4] = {};
  if (info.version == 4) return BuildIcmp(info.dst, info.src, 3, 3, kUnused, packet.first(std::min(info.end, info.l4 + 8)));
  return BuildIcmp(info.dst, info.src, 1, 4, kUnused, packet.first(std::min<std::size_t>(info.end, 1280 - 48)));
}

}  // namespace ostrel::proxycore::tun
