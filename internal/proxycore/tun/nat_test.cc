#include "internal/proxycore/tun/nat.h"

#include <gtest/gtest.h>

namespace ostrel::proxycore::tun {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  TcpNat::Clock Fn() {
    return [this] { return now; };
  }
};

Flow F(std::uint16_t sport, const char* dst = "93.184.216.34") {
  return Flow{*netaddr::Addr::Parse("172.19.0.1"), sport, *netaddr::Addr::Parse(dst), 443};
}

TEST(TcpNatTest, OnlyASynOpensAndRepliesFindTheFlow) {
  FakeClock clock;
  TcpNat nat(2000, 2003, clock.Fn());
  EXPECT_FALSE(nat.Outgoing(F(1), false)) << "an ACK of no known connection";
  auto p = nat.Outgoing(F(1), true);
  ASSERT_TRUE(p);
  EXPECT_EQ(nat.Outgoing(F(1), false), p) << "later packets keep the port";
  EXPECT_EQ(nat.Outgoing(F(1), true), p) << "a repeated SYN too";
  EXPECT_NE(nat.Outgoing(F(1, "1.1.1.1"), true), p) << "another destination is another connection";
  EXPECT_EQ(nat.Reply(*p), F(1));
  EXPECT_FALSE(nat.Reply(1999));
  EXPECT_FALSE(nat.Accept(2003));
}

TEST(TcpNatTest, LifetimesAndExhaustion) {
  FakeClock clock;
  TcpNat nat(2000, 2001, clock.Fn());
  auto a = nat.Outgoing(F(1), true);
  auto b = nat.Outgoing(F(2), true);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(nat.Outgoing(F(3), true)) << "every port taken";

  // An accepted connection stays however long it is quiet.
  ASSERT_TRUE(nat.Accept(*a));
  clock.now += TcpNat::kUnacceptedLife;
  nat.Expire();
  EXPECT_EQ(nat.Reply(*a), F(1));
  EXPECT_FALSE(nat.Reply(*b)) << "a SYN never accepted goes";

  // The freed port serves a new connection.
  auto c = nat.Outgoing(F(3), true);
  EXPECT_EQ(c, b);

  // After the connection ends its late packets still find it, for a while.
  nat.Release(*a);
  clock.now += TcpNat::kLinger - 1s;
  nat.Expire();
  EXPECT_EQ(nat.Outgoing(F(1), false), a);
  clock.now += 1s;
  nat.Expire();
  EXPECT_FALSE(nat.Outgoing(F(1), false));
  EXPECT_EQ(nat.size(), 1u);
}

TEST(TcpNatTest, AStaleEntryIsTakenOverWithoutExpire) {
  FakeClock clock;
  TcpNat nat(5000, 5000, clock.Fn());
  auto a = nat.Outgoing(F(1), true);
  ASSERT_TRUE(a);
  clock.now += TcpNat::kUnacceptedLife;
  auto b = nat.Outgoing(F(2), true);
  EXPECT_EQ(b, a);
  EXPECT_EQ(nat.Reply(*b), F(2));
  EXPECT_FALSE(nat.Outgoing(F(1), false)) << "the old flow lost its entry";
}

}  // namespace
}  // namespace ostrel::proxycore::tun
