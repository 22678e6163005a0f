// The load-balance group: the hashing table, the key of a destination, the
// spread over members, and round robin through scripted members.

#include "internal/core/inproc/loadbalance.h"

#include <gtest/gtest.h>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/fakeoutbound_test.h"
#include "internal/netaddr/addr.h"

namespace ostrel::core::inproc {
namespace {

using fake::Mode;
using proxycore::adapter::Destination;
using proxycore::adapter::Network;
using tree::Tree;

TEST(RendezvousTest, KnownKeysPickKnownMembers) {
  const std::string_view tags[] = {"HK", "JP", "US", "SG"};
  struct Case {
    std::string key;
    int want;
  };
  // The expected indexes pin the hash itself: a change to its constants or to the separator would
  // send sites to other members. The first key lands on index 3, "SG". The empty key, which a
  // destination without name or address has, still gets a member.
  for (const Case& c : {Case{"127.0.0.1", 3}, Case{"8.8.8.8", 2}, Case{"abc", 1}, Case{"", 1}}) {
    EXPECT_EQ(Rendezvous(c.key, tags), c.want) << c.key;
  }
  EXPECT_EQ(Rendezvous("abc", {}), -1);
}

// Hashes the same fixed keys over four tags and then over three, with "m2" left out. The keys do
// not vary between runs, so neither do the counts.
TEST(RendezvousTest, SpreadsEvenlyAndMovesOnlyTheKeysOfAMemberThatGoes) {
  const std::string_view four[] = {"m0", "m1", "m2", "m3"};
  const std::string_view three[] = {"m0", "m1", "m3"};
  constexpr int kKeys = 100000;
  int count[4] = {};
  int moved_wrongly = 0;
  for (int i = 0; i < kKeys; ++i) {
    std::string key = "site-" + std::to_string(i) + ".example";
    int a = Rendezvous(key, four);
    ++count[a];
    int b = Rendezvous(key, three);
    std::string_view before = four[a], after = three[b];
    // Tags are compared, not indexes, because "m3" sits at index 3 in the first list and at 2 in
    // the second. Keys that belonged to "m2" have to move and are left out.
    if (before != "m2" && before != after) ++moved_wrongly;
  }
  for (int c : count) {
    // An even share is 25000 keys, so each member must get between 24000 and 26000.
    EXPECT_GE(c, kKeys * 24 / 100);
    EXPECT_LE(c, kKeys * 26 / 100);
  }
  EXPECT_EQ(moved_wrongly, 0);
}

TEST(HashKeyTest, SitesShareAKeyPortsNeverCount) {
  auto ip = [](const char* text, std::uint16_t port) {
    return Destination::FromIP(netaddr::Addr::Parse(text).value(), port);
  };
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 8, mapped[13] = 8, mapped[14] = 4, mapped[15] = 4;
  struct Case {
    Destination dest;
    std::string want;
  };
  const Case cases[] = {
      {Destination::FromHost("www.example.com", 443), "example.com"},
      {Destination::FromHost("API.Example.com", 80), "example.com"},
      {Destination::FromHost("a.b.example.co.uk", 443), "example.co.uk"},
      {Destination::FromHost("co.uk", 443), "co.uk"},
      {Destination::FromHost("localhost", 1), "localhost"},
      {ip("8.8.4.4", 53), "8.8.4.4"},
      {Destination::FromIP(netaddr::Addr::V6(mapped), 443), "8.8.4.4"},
      {ip("2001:db8::1", 1), "2001:db8::1"},
      {Destination{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HashKey(c.dest), c.want) << c.dest.String();
}

// Builds a box with three ordinary fake members, one that carries TCP alone, and the group under
// test. Tests call Make with the group's options before they use lb or the history.
struct LoadBalanceFixture : ::testing::Test {
  void SetUp() override {
    // The scripts are kept by tag outside the fixture and a test may change them, so each one
    // starts by setting them back to working.
    for (const char* t : {"a", "b", "c", "udpless"}) fake::Scripts().Set(t, Mode::kWork);
  }
  void Make(Tree group) {
    Tree outs = Tree::array({Tree{{"type", "fake"}, {"tag", "a"}}, Tree{{"type", "fake"}, {"tag", "b"}},
                             Tree{{"type", "fake"}, {"tag", "c"}},
                             Tree{{"type", "fake"}, {"tag", "udpless"}, {"tcp_only", true}}});
    group["type"] = "ostrel-load-balance";
    group["tag"] = "lb";
    group["url"] = "http://127.0.0.1:9/generate_204";
    outs.push_back(group);
    box = std::make_unique<fake::Box>(BoxContext(nullptr), outs);
    ASSERT_EQ(box->error, "");
    lb = box->Get<LoadBalance>("lb");
    ASSERT_NE(lb, nullptr);
    // Only kStart is sent from here. That resolves the members, while the health checker's own
    // start waits for kStarted, so the tests set the history entries themselves.
    ASSERT_TRUE(lb->Start(proxycore::adapter::StartStage::kStart, box->scope));
  }
  // After a successful dial Now reads the member that dial recorded, so the answer is the one
  // really used and no extra turn is taken.
  std::string Dial(const Destination& d = Destination::FromHost("127.0.0.1", 80)) {
    std::string err = box->Dial(*lb, d);
    return err.empty() ? lb->Now(Network::kTCP) : "error: " + err;
  }
  proxycore::adapter::URLTestHistory& history() { return box->inst->urltest_history(); }
  // The entry is stored under the member's own tag, which is the right key because none of the
  // fake members is a group.
  void Alive(const char* tag) { history().Store(tag, {std::chrono::system_clock::now(), 10}); }

  std::unique_ptr<fake::Box> box;
  LoadBalance* lb = nullptr;
};

TEST_F(LoadBalanceFixture, RoundRobinPrefersAliveMembers) {
  Make(Tree{{"outbounds", {"a", "b", "c"}}});
  EXPECT_FALSE(lb->hashing());
  // Nobody tested: every member in turn.
  EXPECT_EQ(Dial(), "a");
  EXPECT_EQ(Dial(), "b");
  for (const char* t : {"a", "b", "c"}) Alive(t);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(Dial());
  // The two dials above took turns 0 and 1. These four take turns 2 to 5 over three members, which
  // gives indexes 2, 0, 1, 2.
  EXPECT_EQ(got, (std::vector<std::string>{"c", "a", "b", "c"}));
  history().Delete("a");
  history().Delete("c");
  // With one entry left the list has one member, and any turn modulo 1 is 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dial(), "b");
}

TEST_F(LoadBalanceFixture, RefusedDialForgetsTheMemberACancelledOneDoesNot) {
  Make(Tree{{"outbounds", {"a", "b"}}, {"strategy", "round-robin"}});
  Alive("a");
  Alive("b");
  fake::Scripts().Set("a", Mode::kCancel);
  // Turn 0 falls on "a". The dial fails, but as a cancellation, so the entry must survive.
  EXPECT_EQ(Dial(), "error: dial tcp: operation canceled");
  EXPECT_TRUE(history().Load("a").has_value());
  fake::Scripts().Set("a", Mode::kRefuse);
  EXPECT_EQ(Dial(), "b");
  // Turn 1 went to "b", so turn 2 comes back to "a". This time the refusal deletes its entry, and
  // the later dials find "b" alone in the list.
  EXPECT_EQ(Dial(), "error: dial tcp 127.0.0.1:1: connect: connection refused");
  EXPECT_FALSE(history().Load("a").has_value());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Dial(), "b");
}

TEST_F(LoadBalanceFixture, HashingKeepsASiteOnOneMemberAndPacketsSkipStreamOnlyMembers) {
  Make(Tree{{"outbounds", {"udpless", "a", "b", "c"}}, {"strategy", "consistent-hashing"}});
  EXPECT_TRUE(lb->hashing());
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 7;
  const std::pair<Destination, Destination> same[] = {
      {Destination::FromHost("www.example.org", 443), Destination::FromHost("cdn.example.org", 80)},
      {Destination::FromHost("192.0.2.7", 443), Destination::FromIP(netaddr::Addr::V6(mapped), 8443)},
      {Destination::FromHost("x.test", 1), Destination::FromHost("x.test", 65535)},
  };
  for (const auto& [one, two] : same) {
    for (Network n : {Network::kTCP, Network::kUDP}) {
      int a = lb->Pick(n, one), b = lb->Pick(n, two);
      EXPECT_EQ(a, b) << one.String() << " " << two.String();
      // Index 0 is "udpless", the first tag in the group, which a UDP pick must leave out.
      if (n == Network::kUDP) EXPECT_NE(a, 0) << "a stream-only member carries packets";
    }
  }
  // Fifty different sites, so that a stream-only member left in the UDP list would very likely be
  // picked at least once.
  for (int i = 0; i < 50; ++i) {
    EXPECT_NE(lb->Pick(Network::kUDP, Destination::FromHost("s" + std::to_string(i) + ".test", 53)), 0);
  }
}

TEST_F(LoadBalanceFixture, SelectedGivesTheLastMemberOrAFreshPick) {
  Make(Tree{{"outbounds", {"a", "b", "c"}}});
  EXPECT_EQ(lb->Selected(), "a");  // a fresh pick takes a turn
  // TCP took turn 0 above without recording a member. UDP draws from the same counter, so it gets
  // turn 1 and "b".
  EXPECT_EQ(lb->Selected(Network::kUDP), "b");
  EXPECT_EQ(Dial(), "c");
  // The dial took turn 2 and recorded "c" for TCP. From here on Selected repeats that member and
  // takes no turn.
  EXPECT_EQ(lb->Selected(), "c");
  EXPECT_EQ(lb->Selected(), "c");
}

TEST(LoadBalanceOptionsTest, Refusals) {
  struct Case {
    Tree group;
    std::string want;
  };
  const Case cases[] = {
      {Tree{{"outbounds", Tree::array()}}, "missing tags"},
      {Tree{{"outbounds", {"a", "a"}}}, "duplicate tag: a"},
      {Tree{{"outbounds", {"a"}}, {"strategy", "random"}}, "strategy random: want round-robin or consistent-hashing"},
      {Tree{{"outbounds", {"a"}}, {"timeout", "5s"}}, "outbounds[1].timeout: unknown field"},
  };
  for (const auto& c : cases) {
    Tree g = c.group;
    g["type"] = "ostrel-load-balance";
    g["tag"] = "lb";
    // The group is the second outbound in the list, which is why the unknown key is reported under
    // outbounds[1].
    fake::Box box(BoxContext(nullptr), Tree::array({Tree{{"type", "fake"}, {"tag", "a"}}, g}));
    // A substring is looked for, so the text the box puts around the message does not matter.
    EXPECT_NE(box.error.find(c.want), std::string::npos) << box.error;
  }
  // Without "strategy": round robin.
  fake::Box box(BoxContext(nullptr), Tree::array({Tree{{"type", "fake"}, {"tag", "a"}},
                                                  Tree{{"type", "ostrel-load-balance"}, {"tag", "lb"},
                                                       {"outbounds", {"a"}}, {"interval", "3m"}}}));
  ASSERT_EQ(box.error, "");
  EXPECT_FALSE(box.Get<LoadBalance>("lb")->hashing());
}

}  // namespace
}  // namespace ostrel::core::inproc
