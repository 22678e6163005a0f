/*
 * Cuts UDP packets into fragments and feeds them to a Reassembler in different orders, with
 * overlaps, repeats, and bounds small enough to be reached. Time is the fixture's now_, which
 * moves only when a test adds to it, so time-outs need no waiting. After most steps pending() and
 * held() show whether entries were kept or let go.
 */
#include "internal/proxycore/tun/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/proxycore/tun/frag_test.h"
#include "internal/proxycore/tun/packet.h"

namespace ostrel::proxycore::tun {
namespace {

using testing::Bytes;
using testing::Fragment4;
using testing::Fragment6;

netaddr::Addr A(const char* s) { return *netaddr::Addr::Parse(s); }

Bytes Payload(std::size_t n) {
  // The i / 251 term breaks the 256-byte repeat of i * 7, so pieces joined in the wrong place
  // change the content.
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

class ReassemblerTest : public ::testing::Test {
 protected:
  // The clock reads now_ through the fixture, so later changes to it reach a Reassembler already
  // made.
  Reassembler Make(Reassembler::Limits l = {}) {
    return Reassembler(l, [this] { return now_; });
  }
  Reassembler::Clock::time_point now_{std::chrono::hours(1)};
};

// The whole datagram from its pieces in any order, for both families; it
// reads as the UDP packet that was cut.
TEST_F(ReassemblerTest, PutsPiecesTogetherInAnyOrder) {
  struct Case {
    const char* name;
    bool v6;
    bool reverse;
  };
  for (const Case& c : {Case{"v4 in order", false, false}, Case{"v4 reversed", false, true},
                        Case{"v6 in order", true, false}, Case{"v6 reversed", true, true}}) {
    const Bytes whole = c.v6 ? BuildUdp(A("fd00::1"), 4000, A("fd00::2"), 7007, Payload(4000))
                             : BuildUdp(A("10.0.0.1"), 4000, A("10.0.0.2"), 7007, Payload(4000));
    // The UDP header and payload make 4008 bytes, which takes three pieces in both families.
    auto pieces = c.v6 ? Fragment6(whole, 1448, 77) : Fragment4(whole, 1480, 77);
    ASSERT_EQ(pieces.size(), 3u) << c.name;
    if (c.reverse) std::reverse(pieces.begin(), pieces.end());
    Reassembler r = Make();
    std::optional<Bytes> got;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_TRUE(Reassembler::IsFragment(pieces[i])) << c.name;
      got = r.Add(pieces[i]);
      // In reverse the end is known from the first call and the header arrives with the last.
      EXPECT_EQ(got.has_value(), i + 1 == pieces.size()) << c.name << " piece " << i;
    }
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_FALSE(Reassembler::IsFragment(*got)) << c.name;
    auto info = ParsePacket(*got);
    ASSERT_TRUE(info.has_value()) << c.name;
    EXPECT_EQ(Bytes(got->begin() + static_cast<std::ptrdiff_t>(info->payload), got->end()), Payload(4000)) << c.name;
    EXPECT_EQ(TransportChecksum(*got, *info), (*got)[info->l4 + 6] << 8 | (*got)[info->l4 + 7]) << c.name;
    if (!c.v6) EXPECT_EQ(Ipv4HeaderChecksum(*got), (*got)[10] << 8 | (*got)[11]) << c.name;
    EXPECT_EQ(r.held(), 0u) << c.name;
    EXPECT_EQ(r.pending(), 0u) << c.name;
  }
}

TEST_F(ReassemblerTest, OverlapsAndOverlongDatagramsAreDropped) {
  const Bytes whole = BuildUdp(A("10.0.0.1"), 1, A("10.0.0.2"), 2, Payload(3000));
  auto pieces = Fragment4(whole, 1480, 5);
  // The same second piece again, but starting 8 bytes earlier.
  Bytes shifted = pieces[1];
  // Lowers the offset from 185 to 184 units, so the piece starts at 1472, inside the first one.
  // The reassembler does not look at the header checksum, so it is left alone.
  shifted[7] = static_cast<std::uint8_t>(shifted[7] - 1);
  Reassembler r = Make();
  EXPECT_FALSE(r.Add(pieces[0]));
  EXPECT_FALSE(r.Add(shifted));
  EXPECT_EQ(r.pending(), 0u) << "an overlap drops the datagram";
  EXPECT_FALSE(r.Add(pieces[1]));
  EXPECT_FALSE(r.Add(pieces[2]));
  EXPECT_EQ(r.pending(), 1u) << "the first piece is gone with the overlap";
  // A piece sent twice counts once.
  EXPECT_FALSE(r.Add(pieces[1]));
  EXPECT_TRUE(r.Add(pieces[0]).has_value());
  // A piece past 64 KiB.
  Bytes far = pieces[2];
  // The largest offset, 8191 * 8 = 65528, and 48 bytes of data end at 65576, past 65535. The piece
  // is refused before an entry is opened.
  far[6] = 0x1f;
  far[7] = 0xff;
  EXPECT_FALSE(r.Add(far));
  EXPECT_EQ(r.pending(), 0u);
}

TEST_F(ReassemblerTest, TimeOutAndBoundsDropTheOldest) {
  Reassembler::Limits l;
  l.per_source = 4000;
  l.total = 5000;
  l.timeout = std::chrono::seconds(30);
  Reassembler r = Make(l);
  // Only the first piece is returned, so these datagrams stay waiting.
  auto first_of = [](const char* src, std::uint16_t id) {
    return Fragment4(BuildUdp(A(src), 1, A("10.0.0.9"), 2, Payload(3000)), 1480, id)[0];
  };
  EXPECT_FALSE(r.Add(first_of("10.0.0.1", 1)));
  now_ += std::chrono::seconds(29);
  EXPECT_FALSE(r.Add(first_of("10.0.0.1", 2)));
  EXPECT_EQ(r.pending(), 2u);
  // Two pieces of 1480 bytes; a third would make 4440, over the 4000 for one source.
  EXPECT_EQ(r.held(), 2960u);
  // A third from the same source goes over its bound: the oldest goes.
  EXPECT_FALSE(r.Add(first_of("10.0.0.1", 3)));
  EXPECT_EQ(r.pending(), 2u);
  // Others' datagrams go over the total: the oldest of all goes.
  EXPECT_FALSE(r.Add(first_of("10.0.0.2", 1)));
  // Would bring the total to 5920, over 5000. All those waiting came at the same instant, so the
  // first in key order goes.
  EXPECT_FALSE(r.Add(first_of("10.0.0.3", 1)));
  EXPECT_EQ(r.pending(), 3u);
  EXPECT_LE(r.held(), l.total);
  // Exactly the time-out, which already counts as expired.
  now_ += std::chrono::seconds(30);
  r.Expire();
  EXPECT_EQ(r.pending(), 0u);
  EXPECT_EQ(r.held(), 0u);
}

}  // namespace
}  // namespace ostrel::proxycore::tun
