/*
 * Builds TCP, UDP and ICMP packets byte by byte and checks how they are parsed, rewritten to new
 * addresses and ports, and answered with echo replies, resets and port-unreachable messages.
 * BuildUdp supplies the IP header for the other builders, which replace what follows it and redo
 * the lengths and checksums. Most tests parse a packet, change it or have an answer made, then
 * read the result back. ICMP results are summed with Folded, since that adds up the bytes without
 * help from the packet code.
 */
#include "internal/proxycore/tun/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::proxycore::tun {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text has to be a valid address, as the parse result is used without a look.
netaddr::Addr A(const char* s) { return *netaddr::Addr::Parse(s); }

// A TCP segment with correct checksums, built independently of BuildUdp:
// flags, 4 payload bytes, and optional TCP options.
Bytes Tcp(const netaddr::Addr& src, std::uint16_t sport, const netaddr::Addr& dst, std::uint16_t dport,
          std::uint8_t flags, std::size_t option_bytes = 0) {
  // A UDP packet gives the IP header; the transport part is replaced.
  Bytes payload = {'d', 'a', 't', 'a'};
  // Both addresses must be of one family. BuildUdp gives an empty result for a mix, and copying
  // the header out of that would run past its end.
  Bytes shell = BuildUdp(src, sport, dst, dport, {});
  const std::size_t ip_len = src.Is4() ? 20 : 40;
  Bytes p(shell.begin(), shell.begin() + static_cast<std::ptrdiff_t>(ip_len));
  // option_bytes must be a multiple of 4 and at most 40, because the data offset counts 4-byte
  // words in 4 bits. With 12 option bytes the header is 32 bytes, so t[12] becomes 0x80.
  const std::size_t tcp_len = 20 + option_bytes;
  Bytes t(tcp_len, 0);
  t[0] = static_cast<std::uint8_t>(sport >> 8);
  t[1] = static_cast<std::uint8_t>(sport);
  t[2] = static_cast<std::uint8_t>(dport >> 8);
  t[3] = static_cast<std::uint8_t>(dport);
  // Only the top byte is set, so the sequence number is 0x12000000; the acknowledgment number
  // stays 0. The reset test counts on both.
  t[4] = 0x12;  // a sequence number
  t[12] = static_cast<std::uint8_t>((tcp_len / 4) << 4);
  t[13] = flags;
  t[14] = 0xff;  // window
  for (std::size_t i = 20; i < tcp_len; ++i) t[i] = 1;  // NOP options
  p.insert(p.end(), t.begin(), t.end());
  p.insert(p.end(), payload.begin(), payload.end());
  const std::size_t l4_len = tcp_len + payload.size();
  // The IPv4 length takes in its own header and the IPv6 one does not: the same 24-byte segment is
  // written as 44 for IPv4 and as 24 for IPv6.
  if (src.Is4()) {
    p[9] = kProtoTCP;
    p[2] = static_cast<std::uint8_t>((ip_len + l4_len) >> 8);
    p[3] = static_cast<std::uint8_t>(ip_len + l4_len);
    p[10] = p[11] = 0;
    // The header checksum covers the protocol and the length, so it is worked out after both are
    // set.
    std::uint16_t h = Ipv4HeaderChecksum(p);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
  } else {
    p[6] = kProtoTCP;
    p[4] = static_cast<std::uint8_t>(l4_len >> 8);
    p[5] = static_cast<std::uint8_t>(l4_len);
  }
  auto info = ParsePacket(p);
  EXPECT_TRUE(info.has_value());
  // This comes last, since the checksum covers the addresses, the ports, the flags and the
  // payload.
  std::uint16_t c = TransportChecksum(p, *info);
  p[info->l4 + 16] = static_cast<std::uint8_t>(c >> 8);
  p[info->l4 + 17] = static_cast<std::uint8_t>(c);
  return p;
}

// The checksum sits 16 bytes into a TCP header and 6 bytes into a UDP one; other protocols must
// not be passed here.
std::uint16_t Stored(const Bytes& p, const PacketInfo& i) {
  std::size_t at = i.l4 + (i.protocol == kProtoTCP ? 16 : 6);
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// Whether the stored checksum adds up; one's complement has two zeros, and
// either form checks the same.
bool ChecksumHolds(const Bytes& p, const PacketInfo& i) {
  const unsigned want = TransportChecksum(p, i), got = Stored(p, i);
  return want == got || (want == 0xffff && got == 0) || (want == 0 && got == 0xffff);
}

// Each packet is rewritten in place and parsed again, and the checksum it then stores is compared
// with one worked out over the new bytes.
TEST(PacketTest, RewriteKeepsChecksumsRight) {
  struct Case {
    std::string name;
    Bytes packet;
    netaddr::Addr src, dst;
    std::uint16_t sport, dport;
  };
  const auto payload = Bytes{1, 2, 3, 4, 5};
  // The addresses and ports after each packet are the ones to rewrite to. The UDP payloads have 5
  // and 3 bytes, so the last byte has to be summed as half a word, and the ports include both 0
  // and 65535.
  const std::vector<Case> cases = {
      {"tcp4 syn to the listener", Tcp(A("172.19.0.1"), 40000, A("93.184.216.34"), 443, kTcpSyn),
       A("172.19.0.2"), A("172.19.0.1"), 1024, 38211},
      {"tcp4 with options, reply path", Tcp(A("172.19.0.1"), 38211, A("172.19.0.2"), 65535, kTcpAck, 12),
       A("10.255.255.254"), A("172.19.0.1"), 80, 40000},
      {"tcp6", Tcp(A("fdfe:dcba:9876::1"), 50000, A("2001:db8::1"), 80, kTcpSyn), A("fdfe:dcba:9876::2"),
       A("fdfe:dcba:9876::1"), 2048, 41000},
      {"udp4", BuildUdp(A("172.19.0.1"), 5353, A("8.8.8.8"), 53, payload), A("1.1.1.1"), A("192.168.0.9"), 53,
       60000},
      {"udp6 odd payload", BuildUdp(A("fd00::1"), 1, A("fd00::ffff"), 2, Bytes{9, 9, 9}), A("2001:db8::ff"),
       A("::1"), 65535, 0},
      // All-ones words are where one's complement arithmetic goes wrong.
      {"tcp4 ones", Tcp(A("255.255.255.254"), 0xffff, A("0.0.0.1"), 0xfffe, kTcpAck), A("0.0.0.0"),
       A("255.255.255.255"), 0, 0xffff},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the payload check at the end needs the packet as it was.
    Bytes p = c.packet;
    auto info = ParsePacket(p);
    ASSERT_TRUE(info.has_value());
    // Without this a wrong checksum from the builder would look like a failure of Rewrite.
    ASSERT_EQ(Stored(p, *info), TransportChecksum(p, *info)) << "fixture checksum";
    Rewrite(p, *info, c.src, c.sport, c.dst, c.dport);
    auto after = ParsePacket(p);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->src, c.src);
    EXPECT_EQ(after->dst, c.dst);
    EXPECT_EQ(after->sport, c.sport);
    EXPECT_EQ(after->dport, c.dport);
    EXPECT_EQ(after->tcp_flags, info->tcp_flags);
    EXPECT_TRUE(ChecksumHolds(p, *after)) << Stored(p, *after) << " vs " << TransportChecksum(p, *after);
    // IPv6 has no header checksum to compare.
    if (after->version == 4) {
      EXPECT_EQ(Ipv4HeaderChecksum(p), (p[10] << 8 | p[11]));
    }
    // The payload is untouched.
    EXPECT_TRUE(std::equal(p.begin() + static_cast<std::ptrdiff_t>(after->payload), p.end(),
                           c.packet.begin() + static_cast<std::ptrdiff_t>(info->payload)));
  }
}

// With checksum offload the field holds the pseudo-header sum, which must
// follow the new addresses (and not the ports).
TEST(PacketTest, RewriteKeepsAnOffloadedChecksumPartial) {
  for (Bytes p : {Tcp(A("172.19.0.1"), 40000, A("93.184.216.34"), 443, kTcpAck),
                  Tcp(A("fdfe:dcba:9876::1"), 50000, A("2001:db8::1"), 80, kTcpAck)}) {
    auto info = ParsePacket(p);
    ASSERT_TRUE(info);
    const std::size_t at = info->l4 + 16;
    // Replaces the full checksum from Tcp() with the partial one. That is worked out from the
    // parsed info alone, so no payload byte enters into it.
    p[at] = static_cast<std::uint8_t>(PartialChecksum(*info) >> 8);
    p[at + 1] = static_cast<std::uint8_t>(PartialChecksum(*info));
    const bool v4 = info->version == 4;
    // The last argument says that the field holds a partial sum.
    Rewrite(p, *info, v4 ? A("172.19.0.2") : A("fdfe:dcba:9876::2"), 1024,
            v4 ? A("172.19.0.1") : A("fdfe:dcba:9876::1"), 40001, true);
    auto after = ParsePacket(p);
    ASSERT_TRUE(after);
    EXPECT_EQ((p[at] << 8) | p[at + 1], PartialChecksum(*after));
    if (v4) {
      EXPECT_EQ(Ipv4HeaderChecksum(p), (p[10] << 8 | p[11]));
    }
  }
}

// In UDP over IPv4 a stored 0 means that the sender gave no checksum. Adjusting it for the new
// addresses would turn it into a real but wrong checksum, and receivers would drop the packet.
TEST(PacketTest, UdpWithoutChecksumStaysWithout) {
  Bytes p = BuildUdp(A("10.0.0.1"), 1000, A("10.0.0.2"), 53, Bytes{1, 2, 3});
  // The UDP checksum is at 20 + 6 = 26. The IPv4 header checksum does not cover it and stays
  // right.
  p[26] = p[27] = 0;
  auto info = ParsePacket(p);
  ASSERT_TRUE(info);
  Rewrite(p, *info, A("10.0.0.3"), 7, A("10.0.0.4"), 8);
  EXPECT_EQ(p[26], 0);
  EXPECT_EQ(p[27], 0);
  EXPECT_EQ(Ipv4HeaderChecksum(p), (p[10] << 8 | p[11]));
}

TEST(PacketTest, ParseReadsHeaders) {
  Bytes syn = Tcp(A("172.19.0.1"), 40000, A("1.2.3.4"), 443, kTcpSyn);
  auto i = ParsePacket(syn);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->version, 4);
  EXPECT_TRUE(i->IsTcpSyn());
  // 20 bytes of IP header and 20 of TCP; the 4 payload bytes then bring the end to 44.
  EXPECT_EQ(i->payload, 40u);
  EXPECT_EQ(i->end, syn.size());

  // SYN with ACK is the answer to an opening, so it must not be taken for a new connection.
  Bytes synack = Tcp(A("1.2.3.4"), 443, A("172.19.0.1"), 40000, kTcpSyn | kTcpAck);
  EXPECT_FALSE(ParsePacket(synack)->IsTcpSyn());

  // Bytes after the IP packet's own length are not part of it.
  Bytes padded = BuildUdp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, Bytes{7});
  // 20 + 8 + 1 = 29 bytes. The ten added bytes make the buffer 39 long, and the end must still be
  // 29.
  const std::size_t len = padded.size();
  padded.resize(len + 10, 0xee);
  i = ParsePacket(padded);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->end, len);

  // IPv6 with a hop-by-hop header before UDP.
  Bytes v6 = BuildUdp(A("fd00::1"), 1, A("fd00::2"), 53, Bytes{1, 2});
  Bytes ext = {kProtoUDP, 0, 1, 4, 0, 0, 0, 0};  // next header, length 0 (8 bytes), PadN
  v6.insert(v6.begin() + 40, ext.begin(), ext.end());
  // Next header 0 stands for hop-by-hop, which in turn names UDP in its first byte.
  v6[6] = 0;
  // The payload length has to grow with the insert, here from 10 to 18, or the packet would end 8
  // bytes too early.
  v6[5] = static_cast<std::uint8_t>(v6[5] + 8);
  i = ParsePacket(v6);
  ASSERT_TRUE(i);
  // The 40-byte fixed header plus the 8-byte extension.
  EXPECT_EQ(i->l4, 48u);
  EXPECT_EQ(i->dport, 53);
}

TEST(PacketTest, ParseRefusesWhatItCannotCarry) {
  const Bytes udp = BuildUdp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, Bytes{1, 2, 3, 4});
  const Bytes tcp = Tcp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, kTcpAck);
  const Bytes udp6 = BuildUdp(A("fd00::1"), 1, A("fd00::2"), 2, Bytes{1});
  struct Case {
    std::string name;
    Bytes packet;
  };
  // Takes the packet by value, so the shared base packets stay as built; cut does the same.
  auto with = [](Bytes p, std::size_t at, std::uint8_t v) {
    p[at] = v;
    return p;
  };
  auto cut = [](Bytes p, std::size_t n) {
    p.resize(n);
    return p;
  };
  // Each row damages one field or the length of a built packet. For TCP, byte 32 is 20 + 12, the
  // data offset: 0x40 claims a 16-byte header, below the least 20, and 0xf0 claims 60 bytes where
  // the segment has 24. In the last row the UDP header is read as an extension: source port 1
  // gives the bytes 0 and 1, which claim 16 bytes where only 9 follow.
  const std::vector<Case> cases = {
      {"empty", {}},
      {"version 5", with(udp, 0, 0x55)},
      {"ihl below 5", with(udp, 0, 0x44)},
      {"total length past the data", cut(udp, udp.size() - 1)},
      {"more fragments", with(udp, 6, 0x20)},
      {"a later fragment", with(udp, 7, 0x01)},
      {"icmp", with(udp, 9, 1)},
      {"udp length below 8", with(udp, 25, 4)},
      {"udp length past the packet", with(udp, 25, 200)},
      {"tcp data offset below 5", with(tcp, 32, 0x40)},
      {"tcp header past the packet", with(tcp, 32, 0xf0)},
      {"ipv6 header cut", cut(udp6, 39)},
      {"ipv6 payload length zero", with(with(udp6, 4, 0), 5, 0)},
      {"ipv6 fragment header", with(udp6, 6, 44)},
      {"ipv6 truncated extension", with(udp6, 6, 0)},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParsePacket(c.packet).has_value()) << c.name;
}

TEST(PacketTest, BuildUdpRefusesMixedFamiliesAndOversize) {
  EXPECT_TRUE(BuildUdp(A("10.0.0.1"), 1, A("fd00::1"), 2, Bytes{1}).empty());
  // One byte more than fits: 65535 less 20 for IPv4 and 8 for UDP leaves 65507. Dropping a byte
  // then tests the largest size that must pass.
  Bytes big(65535 - 28 + 1, 0);
  EXPECT_TRUE(BuildUdp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, big).empty());
  big.pop_back();
  EXPECT_EQ(BuildUdp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, big).size(), 65535u);
}

// The Internet checksum over `n` bytes at `p` plus `acc`, folded; 0xffff
// (or 0) when the stored checksum is right.
std::uint16_t Folded(const std::uint8_t* p, std::size_t n, std::uint32_t acc = 0) {
  // Words are read in network order. An odd last byte is left for the next line, which takes it as
  // the high half of a word: 01 02 03 sums to 0x0102 + 0x0300 = 0x0402.
  for (std::size_t i = 0; i + 1 < n; i += 2) acc += static_cast<std::uint32_t>((p[i] << 8) | p[i + 1]);
  if (n % 2) acc += static_cast<std::uint32_t>(p[n - 1]) << 8;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

// Sums the two addresses, bytes 8 to 39 of the IPv6 header, with the length and protocol of what
// follows. The result need not be folded, as it only starts off a call of Folded.
std::uint32_t Pseudo6(const Bytes& p, std::size_t len, std::uint8_t proto) {
  std::uint32_t acc = Folded(p.data() + 8, 32);
  return acc + static_cast<std::uint32_t>(len) + proto;
}

// An echo request of `data` from `src` to `dst`, checksums right.
Bytes EchoRequest(const netaddr::Addr& src, const netaddr::Addr& dst, const Bytes& data) {
  Bytes p = BuildUdp(src, 9, dst, 9, data);  // the IP header; the rest is replaced
  const std::size_t ip = src.Is4() ? 20 : 40;
  // The ICMP echo header is 8 bytes long like the UDP header it replaces, so the lengths from
  // BuildUdp stay right. Types 8 and 128 are the echo requests of ICMP and ICMPv6.
  p[ip] = src.Is4() ? 8 : 128;
  p[ip + 1] = 0;
  // Folded adds in every byte it is given, so the field must be 0 before the sum is taken.
  p[ip + 2] = p[ip + 3] = 0;
  p[ip + 4] = 0x12;  // id
  p[ip + 5] = 0x34;
  p[ip + 6] = 0;  // sequence
  p[ip + 7] = 3;
  if (src.Is4()) {
    p[9] = kProtoICMP;
    p[10] = p[11] = 0;
    std::uint16_t h = Ipv4HeaderChecksum(p);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
  } else {
    p[6] = kProtoICMPv6;
  }
  const std::size_t len = p.size() - ip;
  // ICMPv6 checksums cover the pseudo-header, with 58 as the protocol, while ICMP for IPv4 covers
  // only its own bytes.
  std::uint16_t c = static_cast<std::uint16_t>(~Folded(p.data() + ip, len, src.Is4() ? 0 : Pseudo6(p, len, 58)));
  p[ip + 2] = static_cast<std::uint8_t>(c >> 8);
  p[ip + 3] = static_cast<std::uint8_t>(c);
  return p;
}

TEST(PacketTest, EchoRequestsAreAnsweredFromTheAskedAddress) {
  // An odd number of bytes, so the checksums also go through the padded last word.
  const Bytes data = {'p', 'i', 'n', 'g', 0, 1, 2};
  for (auto [src, dst] : {std::pair{A("172.19.0.1"), A("10.9.0.2")}, std::pair{A("fdfe::1"), A("fd09::2")}}) {
    const Bytes req = EchoRequest(src, dst, data);
    const Bytes rep = EchoReply(req);
    ASSERT_EQ(rep.size(), req.size()) << src.String();
    const std::size_t ip = src.Is4() ? 20 : 40;
    const std::size_t len = rep.size() - ip;
    EXPECT_EQ(rep[ip], src.Is4() ? 0 : 129) << "an echo reply";
    // The comparison starts 4 bytes in, past the type, code and checksum, which differ between
    // request and reply.
    EXPECT_EQ(Bytes(rep.begin() + static_cast<std::ptrdiff_t>(ip) + 4, rep.end()),
              Bytes(req.begin() + static_cast<std::ptrdiff_t>(ip) + 4, req.end()))
        << "id, sequence and data come back";
    // A sum that takes in a right checksum folds to 0xffff, so the field need not be cut out
    // first.
    EXPECT_EQ(Folded(rep.data() + ip, len, src.Is4() ? 0 : Pseudo6(rep, len, 58)), 0xffff) << src.String();
    if (src.Is4()) {
      EXPECT_EQ(Folded(rep.data(), 20), 0xffff) << "the IPv4 header checksum";
      EXPECT_EQ(Bytes(rep.begin() + 12, rep.begin() + 16), Bytes(dst.data(), dst.data() + 4));
      EXPECT_EQ(Bytes(rep.begin() + 16, rep.begin() + 20), Bytes(src.data(), src.data() + 4));
    } else {
      EXPECT_EQ(Bytes(rep.begin() + 8, rep.begin() + 24), Bytes(dst.data(), dst.data() + 16));
    }
    // Anything else gets no answer: an echo reply, UDP, a cut request.
    Bytes reply_in = req;
    reply_in[ip] = src.Is4() ? 0 : 129;
    EXPECT_TRUE(EchoReply(reply_in).empty());
    EXPECT_TRUE(EchoReply(BuildUdp(src, 1, dst, 2, data)).empty());
    // Ends 4 bytes into the 8-byte echo header, before the id.
    EXPECT_TRUE(EchoReply(Bytes(req.begin(), req.begin() + static_cast<std::ptrdiff_t>(ip) + 4)).empty());
  }
}

// A segment with ACK gets a bare reset. One without it gets a reset with ACK that acknowledges all
// it took up: 0x12000000 plus 4 payload bytes plus 1 for the FIN is 0x12000005.
TEST(PacketTest, ResetsAnswerWhatTheSegmentCarried) {
  struct Case {
    std::uint8_t flags;
    std::uint32_t seq, ack;
    std::uint8_t rst_flags;
  };
  // Tcp() segments carry sequence 0x12000000 and 4 bytes.
  for (const Case& c : {Case{kTcpAck, 0, 0, kTcpRst}, Case{kTcpAck | kTcpFin, 0, 0, kTcpRst},
                        Case{kTcpFin, 0, 0x12000005, kTcpRst | kTcpAck}}) {
    for (bool v6 : {false, true}) {
      const auto src = v6 ? A("fdfe::1") : A("172.19.0.1"), dst = v6 ? A("fd09::2") : A("10.9.0.2");
      const Bytes seg = Tcp(src, 40000, dst, 80, c.flags);
      auto info = ParsePacket(seg);
      ASSERT_TRUE(info.has_value());
      const Bytes rst = TcpReset(seg, *info);
      auto r = ParsePacket(rst);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->src, dst);
      EXPECT_EQ(r->dst, src);
      EXPECT_EQ(r->sport, 80);
      EXPECT_EQ(r->dport, 40000);
      EXPECT_EQ(r->tcp_flags, c.rst_flags);
      const std::uint8_t* t = rst.data() + r->l4;
      // The top byte is widened first, since shifting it by 24 as an int could reach the sign bit.
      EXPECT_EQ((std::uint32_t{t[8]} << 24) | (t[9] << 16) | (t[10] << 8) | t[11], c.ack);
      EXPECT_EQ(TransportChecksum(rst, *r), t[16] << 8 | t[17]);
      // If resets were answered, two ends could go on resetting each other without end.
      const Bytes again = TcpReset(rst, *r);
      EXPECT_TRUE(again.empty()) << "no reset for a reset";
    }
  }
}

TEST(PacketTest, PortUnreachableQuotesTheDatagram) {
  // Long enough that the datagram does not fit whole into either answer, so both have to cut the
  // quote.
  const Bytes big(2000, 'x');
  for (bool v6 : {false, true}) {
    const auto src = v6 ? A("fdfe::1") : A("172.19.0.1"), dst = v6 ? A("fd09::2") : A("10.9.0.2");
    const Bytes udp = BuildUdp(src, 5353, dst, 9, big);
    auto info = ParsePacket(udp);
    ASSERT_TRUE(info.has_value());
    const Bytes icmp = PortUnreachable(udp, *info);
    const std::size_t ip = v6 ? 40 : 20;
    // For IPv4 that is 20 + 8 + 28 = 56 bytes. 1280 is the smallest MTU an IPv6 link may have, and
    // less 40 and 8 it leaves 1232 bytes of quote.
    ASSERT_EQ(icmp.size(), v6 ? 1280u : 20u + 8 + 28) << "IPv4 quotes header and 8 bytes, IPv6 fills 1280";
    // Destination unreachable is type 3 in ICMP and 1 in ICMPv6; the port code is 3 and 4.
    EXPECT_EQ(icmp[ip], v6 ? 1 : 3);
    EXPECT_EQ(icmp[ip + 1], v6 ? 4 : 3);
    // The quote follows the 8-byte ICMP header and is the start of the datagram, its IP header
    // included.
    EXPECT_EQ(Bytes(icmp.begin() + static_cast<std::ptrdiff_t>(ip) + 8, icmp.end()),
              Bytes(udp.begin(), udp.begin() + static_cast<std::ptrdiff_t>(icmp.size() - ip - 8)));
    const std::size_t len = icmp.size() - ip;
    EXPECT_EQ(Folded(icmp.data() + ip, len, v6 ? Pseudo6(icmp, len, 58) : 0), 0xffff);
  }
}

}  // namespace
}  // namespace ostrel::proxycore::tun
