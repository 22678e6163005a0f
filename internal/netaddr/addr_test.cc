/*
 * Runs the address, prefix and host:port functions over tables of inputs and expected results.
 * Failure tables compare the whole message, so a change of wording in the parsers breaks them.
 * Helpers A and P turn text into values for the tests that need a parsed address or prefix, and
 * record a failure if the text does not parse. Each test builds its own data, so the order of the
 * tests does not matter.
 */
#include "internal/netaddr/addr.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::netaddr {
namespace {

// Checks the family, the canonical text, and that this text parses back to an equal address.
TEST(AddrTest, ParsesGoodAddresses) {
  struct Case {
    std::string in;
    int bits;
    std::string text;  // canonical form
  };
  const Case cases[] = {
      {"0.0.0.0", 32, "0.0.0.0"},
      {"1.2.3.4", 32, "1.2.3.4"},
      {"255.255.255.255", 32, "255.255.255.255"},
      {"10.0.0.10", 32, "10.0.0.10"},
      {"::", 128, "::"},
      {"::1", 128, "::1"},
      {"2001:DB8::1", 128, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", 128, "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1"},  // first longest run
      {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1"},  // a lone zero stays
      {"1:0:0:0:0:0:0:0", 128, "1::"},
      {"fe80::1%eth0", 128, "fe80::1%eth0"},
      {"::%lo", 128, "::%lo"},
      {"64:ff9b::1.2.3.4", 128, "64:ff9b::102:304"},
      {"::ffff:1.2.3.4", 32, "1.2.3.4"},  // IPv4-mapped reads as IPv4
      {"::FFFF:c000:0280", 32, "192.0.2.128"},
      {"::ffff:1.2.3.4%eth0", 32, "1.2.3.4"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    // Fatal on purpose, since the lines below read the address; a failure here ends the test and
    // skips the remaining rows.
    ASSERT_TRUE(a.has_value()) << c.in << ": " << a.error().message;
    EXPECT_EQ(a->BitLen(), c.bits) << c.in;
    EXPECT_EQ(a->String(), c.text) << c.in;
    // Equality covers length, bytes and zone, so a zone lost in printing or reading would show up
    // here.
    auto again = Addr::Parse(a->String());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(*again, *a) << c.text;
  }
}

TEST(AddrTest, RefusesBadAddresses) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The "(at ...)" part is the text left when the parser stopped. In "1::2::3" one colon of the
  // second pair is already consumed, which leaves ":3". "1:2:3:4:5:6:7:8::" has all 16 bytes
  // filled before its "::", so there is nothing left to expand.
  const Case cases[] = {
      {"", "ParseAddr(\"\"): unable to parse IP"},
      {"example.com", "ParseAddr(\"example.com\"): unexpected character (at \"example.com\")"},
      {"localhost", "ParseAddr(\"localhost\"): unable to parse IP"},
      {"1.2.3", "ParseAddr(\"1.2.3\"): IPv4 address too short"},
      {"1.2.3.4.5", "ParseAddr(\"1.2.3.4.5\"): IPv4 address too long"},
      {"1.2.3.256", "ParseAddr(\"1.2.3.256\"): IPv4 field has value >255"},
      {"01.2.3.4", "ParseAddr(\"01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"1.2.3.00", "ParseAddr(\"1.2.3.00\"): IPv4 field has octet with leading zero"},
      {"1..2.3", "ParseAddr(\"1..2.3\"): IPv4 field must have at least one digit (at \".2.3\")"},
      {"1.2.3.", "ParseAddr(\"1.2.3.\"): IPv4 field must have at least one digit (at \".\")"},
      {"1.2.3.4 ", "ParseAddr(\"1.2.3.4 \"): unexpected character (at \" \")"},
      {"%eth0", "ParseAddr(\"%eth0\"): missing IPv6 address"},
      {"fe80::1%", "ParseAddr(\"fe80::1%\"): zone must be a non-empty string"},
      {"1:2:3:4:5:6:7", "ParseAddr(\"1:2:3:4:5:6:7\"): address string too short"},
      {"1:2:3:4:5:6:7:8:9",
       "ParseAddr(\"1:2:3:4:5:6:7:8:9\"): trailing garbage after address (at \"9\")"},
      {"1::2::3", "ParseAddr(\"1::2::3\"): multiple :: in address (at \":3\")"},
      {"12345::1", "ParseAddr(\"12345::1\"): each group must have 4 or less digits (at \"12345::1\")"},
      {"1:2:3:4:5:6:7:8::",
       "ParseAddr(\"1:2:3:4:5:6:7:8::\"): the :: must expand to at least one field of zeros"},
      {"::1:", "ParseAddr(\"::1:\"): colon must be followed by more characters (at \":\")"},
      {":1", "ParseAddr(\":1\"): each colon-separated field must have at least one digit (at "
             "\":1\")"},
      {"1:2:3:4:1.2.3.4",
       "ParseAddr(\"1:2:3:4:1.2.3.4\"): embedded IPv4 address must replace the final 2 fields "
       "of the address (at \"1.2.3.4\")"},
      {"::ffff:01.2.3.4", "ParseAddr(\"::ffff:01.2.3.4\"): IPv4 field has octet with leading zero"},
      {"[::1]", "ParseAddr(\"[::1]\"): each colon-separated field must have at least one digit "
                "(at \"[::1]\")"},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    // The streamed text is evaluated only when the assertion fails, which is when an address
    // exists to print.
    ASSERT_FALSE(a.has_value()) << c.in << " read as " << a->String();
    EXPECT_EQ(a.error().message, c.message) << c.in;
  }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad text therefore
// gives a recorded failure and an invalid Addr, and the calling test goes on.
Addr A(std::string_view s) {
  auto a = Addr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(Addr());
}

// Works like A, with an invalid Prefix as the fallback.
Prefix P(std::string_view s) {
  auto p = Prefix::Parse(s);
  EXPECT_TRUE(p.has_value()) << s << ": " << (p ? "" : p.error().message);
  return p.value_or(Prefix());
}

TEST(AddrTest, Classes) {
  struct Case {
    std::string in;
    // The order of these flags is the column order of the table below.
    bool loopback, is_private, unspecified, link_local, multicast;
  };
  // Several rows sit on either side of a mask edge: 172.31 and 172.32 for private IPv4, fd00 and
  // fe00 for private IPv6, febf and fec0 for link-local. Change them together with the masks in
  // the class tests.
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false, false},
      {"127.255.0.9", true, false, false, false, false},
      {"::1", true, false, false, false, false},
      {"10.1.2.3", false, true, false, false, false},
      {"172.16.0.1", false, true, false, false, false},
      {"172.31.255.255", false, true, false, false, false},
      {"172.32.0.1", false, false, false, false, false},
      {"192.168.1.1", false, true, false, false, false},
      {"fd00::1", false, true, false, false, false},
      {"fc00::1", false, true, false, false, false},
      {"fe00::1", false, false, false, false, false},
      {"0.0.0.0", false, false, true, false, false},
      {"::", false, false, true, false, false},
      {"169.254.1.1", false, false, false, true, false},
      {"fe80::1%eth0", false, false, false, true, false},
      {"febf::1", false, false, false, true, false},
      {"fec0::1", false, false, false, false, false},
      {"224.0.0.1", false, false, false, false, true},
      {"239.255.255.250", false, false, false, false, true},
      {"ff02::1", false, false, false, false, true},
      {"8.8.8.8", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Addr a = A(c.in);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(a.IsPrivate(), c.is_private) << c.in;
    EXPECT_EQ(a.IsUnspecified(), c.unspecified) << c.in;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.link_local) << c.in;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.in;
  }
  // A default Addr has all bytes zero just like "::", so it must be its length of 0 that keeps it
  // from counting as unspecified.
  Addr invalid;
  EXPECT_FALSE(invalid.IsValid());
  EXPECT_FALSE(invalid.IsUnspecified());
  EXPECT_EQ(invalid.String(), "invalid IP");
}

TEST(AddrTest, BytesAndOrder) {
  Addr v4 = A("192.0.2.1");
  EXPECT_EQ(v4.data()[0], 192);
  EXPECT_EQ(v4.data()[3], 1);
  auto b16 = v4.As16();
  // Addr::V6 does not unmap, so this stays a 128-bit address and prints in mapped form. Sending
  // the same text through Addr::Parse would give IPv4.
  EXPECT_EQ(Addr::V6(b16).String(), "::ffff:192.0.2.1");
  EXPECT_EQ(b16[10], 0xff);
  EXPECT_EQ(b16[15], 1);
  // An IPv6 address returns its own 16 bytes, without the mapped prefix.
  EXPECT_EQ(A("::2").As16()[15], 2);

  EXPECT_LT(A("1.2.3.4"), A("1.2.3.5"));
  EXPECT_LT(A("9.9.9.9"), A("10.0.0.0"));
  EXPECT_LT(A("255.255.255.255"), A("::"));  // IPv4 sorts before IPv6
  // Ordering compares length, then bytes, then zone. The bytes are equal here, and an empty zone
  // sorts before "eth0".
  EXPECT_LT(A("fe80::1"), A("fe80::1%eth0"));
  // Holds because both ways of building an IPv4 address leave the unused bytes zero.
  EXPECT_EQ(Addr::V4({1, 2, 3, 4}), A("1.2.3.4"));
  EXPECT_NE(A("fe80::1%eth0"), A("fe80::1%eth1"));
}

TEST(PrefixTest, ParsesGoodPrefixes) {
  struct Case {
    std::string in;
    std::string text;
    std::string masked;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8", "10.0.0.0/8"},  // host bits kept
      {"0.0.0.0/0", "0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4/32"},
      {"172.16.5.4/12", "172.16.5.4/12", "172.16.0.0/12"},
      {"192.168.1.130/25", "192.168.1.130/25", "192.168.1.128/25"},
      {"2001:db8::/32", "2001:db8::/32", "2001:db8::/32"},
      {"2001:db8:ffff::1/33", "2001:db8:ffff::1/33", "2001:db8:8000::/33"},
      {"::/0", "::/0", "::/0"},
      {"::ffff:10.0.0.0/104", "10.0.0.0/8", "10.0.0.0/8"},  // mapped becomes IPv4
      {"::ffff:1.2.3.4/128", "1.2.3.4/32", "1.2.3.4/32"},
      {"::ffff:0.0.0.0/80", "::ffff:0.0.0.0/80", "::/80"},  // too short for IPv4
  };
  for (const auto& c : cases) {
    Prefix p = P(c.in);
    EXPECT_TRUE(p.IsValid()) << c.in;
    EXPECT_EQ(p.String(), c.text) << c.in;
    EXPECT_EQ(p.Masked().String(), c.masked) << c.in;
  }
}

TEST(PrefixTest, RefusesBadPrefixes) {
  struct Case {
    std::string in;
    std::string message;
  };
  // An address error appears whole inside the prefix error, naming just the part before the last
  // slash. A length that does not fit an int, such as 99999999999, is reported as bad bits, while
  // 33 and 129 are readable numbers and fail the range check.
  const Case cases[] = {
      {"10.0.0.0", "netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"10.0.0/8", "netip.ParsePrefix(\"10.0.0/8\"): ParseAddr(\"10.0.0\"): IPv4 address too short"},
      {"010.0.0.0/8",
       "netip.ParsePrefix(\"010.0.0.0/8\"): ParseAddr(\"010.0.0.0\"): IPv4 field has octet with "
       "leading zero"},
      {"10.0.0.0/33", "netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
      {"::/129", "netip.ParsePrefix(\"::/129\"): prefix length out of range"},
      {"10.0.0.0/", "netip.ParsePrefix(\"10.0.0.0/\"): bad bits after slash: \"\""},
      {"10.0.0.0/08", "netip.ParsePrefix(\"10.0.0.0/08\"): bad bits after slash: \"08\""},
      {"10.0.0.0/-1", "netip.ParsePrefix(\"10.0.0.0/-1\"): bad bits after slash: \"-1\""},
      {"10.0.0.0/+8", "netip.ParsePrefix(\"10.0.0.0/+8\"): bad bits after slash: \"+8\""},
      {"10.0.0.0/8x", "netip.ParsePrefix(\"10.0.0.0/8x\"): bad bits after slash: \"8x\""},
      {"10.0.0.0/99999999999",
       "netip.ParsePrefix(\"10.0.0.0/99999999999\"): bad bits after slash: \"99999999999\""},
      {"fe80::1%eth0/64",
       "netip.ParsePrefix(\"fe80::1%eth0/64\"): IPv6 zones cannot be present in a prefix"},
      {"1.2.3.4/8/8",
       "netip.ParsePrefix(\"1.2.3.4/8/8\"): ParseAddr(\"1.2.3.4/8\"): unexpected character (at "
       "\"/8\")"},
  };
  for (const auto& c : cases) {
    auto p = Prefix::Parse(c.in);
    ASSERT_FALSE(p.has_value()) << c.in;
    EXPECT_EQ(p.error().message, c.message) << c.in;
  }
  // A default Prefix has length -1 and an invalid address, so either one alone makes it invalid.
  EXPECT_FALSE(Prefix().IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

TEST(PrefixTest, ContainsAndOverlaps) {
  struct Case {
    std::string prefix;
    std::string addr;
    bool want;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"10.9.9.9/8", "10.0.0.1", true},  // host bits of the prefix do not matter
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "::1", false},  // families never mix
      {"::/0", "1.2.3.4", false},
      {"::/0", "::ffff:1.2.3.4", false},  // the mapped address is IPv4
      {"192.168.1.128/25", "192.168.1.127", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"1.2.3.4/32", "1.2.3.4", true},
      {"2001:db8::/32", "2001:db8:1::5", true},
      {"2001:db8::/32", "2001:db9::", false},
      {"fe80::/10", "fe80::1%eth0", false},  // zoned addresses match nothing
  };
  for (const auto& c : cases) {
    // Contains returns false for an invalid value, so a mistyped row could look right when want is
    // false; the failure recorded in P or A still exposes it.
    EXPECT_EQ(P(c.prefix).Contains(A(c.addr)), c.want) << c.prefix << " " << c.addr;
  }
  EXPECT_FALSE(P("10.0.0.0/8").Contains(Addr()));
  EXPECT_FALSE(Prefix().Contains(A("1.2.3.4")));

  // Both argument orders are tried, because the shorter length has to be used whichever side it is
  // on.
  EXPECT_TRUE(P("10.0.0.0/8").Overlaps(P("10.1.0.0/16")));
  EXPECT_TRUE(P("10.1.0.0/16").Overlaps(P("10.0.0.0/8")));
  EXPECT_FALSE(P("10.0.0.0/8").Overlaps(P("11.0.0.0/8")));
  // The shorter length is 0, so both addresses are masked to all zeros and match.
  EXPECT_TRUE(P("0.0.0.0/0").Overlaps(P("1.2.3.4/32")));
  EXPECT_FALSE(P("0.0.0.0/0").Overlaps(P("::/0")));
  EXPECT_FALSE(P("10.0.0.0/8").Overlaps(Prefix()));
}

TEST(HostPortTest, SplitsAndJoins) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
  };
  // An empty host or an empty port is accepted, and "http" passes because splitting does not look
  // at the port's content.
  const Case cases[] = {
      {"example.com:443", "example.com", "443"},
      {"1.2.3.4:80", "1.2.3.4", "80"},
      {"[::1]:53", "::1", "53"},
      {"[fe80::1%eth0]:8080", "fe80::1%eth0", "8080"},
      {":8080", "", "8080"},
      {"host:", "host", ""},
      {"[::1]:", "::1", ""},
      {"host:http", "host", "http"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_TRUE(hp.has_value()) << c.in << ": " << hp.error().message;
    EXPECT_EQ(hp->host, c.host) << c.in;
    EXPECT_EQ(hp->port, c.port) << c.in;
    // Joining restores the input because the rows put brackets only around hosts with a colon. A
    // row like "[name]:80" would come back as "name:80" and fail.
    EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
  }
}

TEST(HostPortTest, SplitFailures) {
  struct Case {
    std::string in;
    std::string message;
  };
  // An empty input gives the bare reason without the "address" prefix. "[::1" and "[::1]" contain
  // colons and so pass the first search for a port; the bracket checks refuse them. In "[a[b]:53"
  // the search for '[' starts after the opening bracket and finds the second one.
  const Case cases[] = {
      {"", "missing port in address"},
      {"example.com", "address example.com: missing port in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"::1:53", "address ::1:53: too many colons in address"},
      {"[::1]:53:1", "address [::1]:53:1: too many colons in address"},
      {"[::1]x:53", "address [::1]x:53: missing port in address"},
      {"a[b:53", "address a[b:53: unexpected '[' in address"},
      {"a]b:53", "address a]b:53: unexpected ']' in address"},
      {"[a[b]:53", "address [a[b]:53: unexpected '[' in address"},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    ASSERT_FALSE(hp.has_value()) << c.in;
    EXPECT_EQ(hp.error().message, c.message) << c.in;
  }
}

TEST(HostPortTest, ParsePort) {
  // Naming std::pair in the first element fixes the element type for the plain braces that follow.
  // 65535 is the largest value accepted, and "00080" uses all five characters allowed.
  for (auto [in, want] : {std::pair{"0", 0}, {"1", 1}, {"443", 443}, {"65535", 65535},
                          {"00080", 80}}) {
    auto p = ParsePort(in);
    ASSERT_TRUE(p.has_value()) << in;
    EXPECT_EQ(*p, want) << in;
  }
  // "65536" and "99999" have an allowed length and fail the range check, whereas "100000" is
  // refused for its length before a digit is read. Signs, spaces and the x of "0x50" fail because
  // only the characters 0 to 9 are accepted.
  for (std::string bad : {"", "65536", "99999", "100000", "-1", "+1", " 80", "80 ", "8o",
                          "0x50", "http"}) {
    auto p = ParsePort(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().message, "invalid port \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace ostrel::netaddr
