// The two address forms the proxy protocols share.

#include "internal/proxycore/wire/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::proxycore::wire {
namespace {

using adapter::Destination;

Destination IP(std::string_view text, std::uint16_t port) {
  // The parse result is dereferenced unchecked, so `text` must be a valid address literal.
  return Destination::FromIP(*netaddr::Addr::Parse(text), port);
}

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

using namespace std::string_literals;

struct AddrCase {
  const char* name;
  Destination dest;
  std::string socks;       // type, address, port
  std::string port_first;  // port, type, address
};

// The s suffix keeps zero bytes, where a plain C string would end at the first one. The literals
// split before "example.com" because its leading "e" is a hex digit and would be absorbed into the
// \x0b escape.
const AddrCase kAddrCases[] = {
    {"ipv4", IP("192.0.2.7", 443), "\x01\xc0\x00\x02\x07\x01\xbb"s, "\x01\xbb\x01\xc0\x00\x02\x07"s},
    {"ipv6", IP("2001:db8::1", 53), "\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01\x00\x35"s,
     "\x00\x35\x03\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s},
    {"domain", Destination{"example.com", {}, 80}, "\x03\x0b" "example.com" "\x00\x50"s,
     "\x00\x50\x02\x0b" "example.com"s},
    {"longest domain", Destination{std::string(255, 'a'), {}, 1}, "\x03\xff"s + std::string(255, 'a') + "\x00\x01"s,
     "\x00\x01\x02\xff"s + std::string(255, 'a')},
};

// Each case is encoded, compared with fixed bytes and parsed back, so an error shared by encoder
// and parser still shows against the table.
TEST(WireAddressTest, RoundTrip) {
  for (const AddrCase& c : kAddrCases) {
    Bytes socks;
    ASSERT_TRUE(AppendSocksAddr(socks, c.dest)) << c.name;
    EXPECT_EQ(socks, B(c.socks)) << c.name;
    EXPECT_EQ(SocksAddrSize(c.dest), socks.size()) << c.name;
    // Compares an optional with a size: nullopt counts as unequal, so an unknown type fails the
    // check without a dereference.
    EXPECT_EQ(SocksAddrLen(socks), socks.size()) << c.name;
    // Trailing bytes (the payload) are not part of the address.
    socks.push_back(0x99);
    std::size_t used = 0;
    auto back = ParseSocksAddr(socks, used);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.dest) << c.name;
    // The size now includes the extra byte; for IPv4 that is 8 - 1 = 7.
    EXPECT_EQ(used, socks.size() - 1) << c.name;

    Bytes port_first;
    ASSERT_TRUE(AppendPortThenAddr(port_first, c.dest)) << c.name;
    EXPECT_EQ(port_first, B(c.port_first)) << c.name;
    port_first.push_back(0x99);
    // Both forms have the same length, so a value left from the SOCKS parse would hide a parser
    // that never sets `used`.
    used = 0;
    back = ParsePortThenAddr(port_first, used);
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(*back, c.dest) << c.name;
    EXPECT_EQ(used, port_first.size() - 1) << c.name;
  }
}

// Every proper prefix of an address is incomplete, never a shorter address.
TEST(WireAddressTest, TruncatedIsIncomplete) {
  for (const AddrCase& c : kAddrCases) {
    for (const bool socks_form : {true, false}) {
      const std::string& whole = socks_form ? c.socks : c.port_first;
      // Stops one byte short of the whole address, which would parse.
      for (std::size_t n = 0; n < whole.size(); ++n) {
        Bytes part = B(whole.substr(0, n));
        std::size_t used = 0;
        auto d = socks_form ? ParseSocksAddr(part, used) : ParsePortThenAddr(part, used);
        EXPECT_FALSE(d) << c.name << (socks_form ? " socks" : " port first") << ", " << n << " bytes";
        // SocksAddrLen reads the type from the first byte, where the other form has its port.
        if (socks_form && n > 0) {
          // What the length tells is never less than what is missing.
          ASSERT_TRUE(SocksAddrLen(part)) << c.name;
          // A reader that fetches up to this length therefore always makes progress: one byte of a
          // domain address gives 2, two bytes of the "example.com" case give 15.
          EXPECT_GT(*SocksAddrLen(part), n) << c.name << ", " << n << " bytes";
        }
      }
    }
  }
}

TEST(WireAddressTest, Refusals) {
  // A name over 255 bytes does not fit the length byte: refused, nothing
  // written (a truncated name would reach another host).
  for (auto append : {AppendSocksAddr, AppendPortThenAddr}) {
    Bytes out = {0x05};
    // 256 is the first length refused; the table's longest domain covers 255, the last one
    // accepted.
    EXPECT_FALSE(append(out, Destination{std::string(256, 'a'), {}, 80}));
    EXPECT_FALSE(append(out, Destination{}));
  }

  struct Bad {
    const char* name;
    std::string bytes;
  };
  // Type 2 means a domain only in the port-first form. The empty domain is complete with its port,
  // so the zero length alone causes the refusal.
  const Bad socks[] = {
      {"unknown type", "\x02\x01\x02\x03\x04\x00\x50"s},
      {"empty domain", "\x03\x00\x00\x50"s},
  };
  for (const Bad& b : socks) {
    std::size_t used = 0;
    EXPECT_FALSE(ParseSocksAddr(B(b.bytes), used)) << b.name;
  }
  EXPECT_FALSE(SocksAddrLen(B("\x02"s)));
  // Type 4 is IPv6 in the SOCKS form but unknown here, so mixing up the two numberings would show.
  const Bad port_first[] = {
      {"unknown type", "\x00\x50\x04\x01\x02\x03\x04"s},
      {"type zero", "\x00\x50\x00\x01\x02\x03\x04"s},
      {"empty domain", "\x00\x50\x02\x00"s},
  };
  for (const Bad& b : port_first) {
    std::size_t used = 0;
    EXPECT_FALSE(ParsePortThenAddr(B(b.bytes), used)) << b.name;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::wire
