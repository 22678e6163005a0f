// Tracker entries as records, and the closed-connection cursor.

#include "internal/core/inproc/stats.h"

#include <gtest/gtest.h>

#include "internal/tree/record.h"

namespace ostrel::core::inproc {
namespace {

namespace stat = proxycore::stat;

// The pairs pin the edges of StripUser: only the last parenthesised part goes, so "(x86)" inside a
// path stays, and text that is nothing but "(root)" is kept because no path stands before it.
TEST(TextCleaningTest, StripUserAndCleanRule) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"/usr/bin/curl (alice)", "/usr/bin/curl"},
                                         {"/usr/bin/curl", "/usr/bin/curl"},
                                         {"(root)", "(root)"},
                                         {"/opt/My App (x86)/run (bob)", "/opt/My App (x86)/run"},
                                         {"", ""}}) {
    EXPECT_EQ(StripUser(c.in), c.want) << c.in;
  }
  EXPECT_EQ(CleanRule("domain_suffix=[a.com] => route(Proxy)"), "domain_suffix=[a.com]");
  EXPECT_EQ(CleanRule("ip_is_private=true"), "ip_is_private=true");
  // The cut falls at the first " => ", so a second arrow goes with the tail.
  EXPECT_EQ(CleanRule("a => b => c"), "a");
}

// A tracker entry that can be told from the others by its number. The id carries the low 16 bits
// of n, while the source port repeats after 1000 entries: Entry(1199) has id bytes 0xAF, 0x04 and
// port 40199.
stat::Connection Entry(int n) {
  stat::Connection c;
  c.id.bytes[0] = static_cast<std::uint8_t>(n);
  c.id.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  c.id.bytes[6] = 0x40;
  c.metadata.inbound_type = "mixed";
  c.metadata.inbound_tag = "mixed-in";
  c.metadata.source = *netaddr::Addr::Parse("127.0.0.1");
  c.metadata.source_port = static_cast<std::uint16_t>(40000 + n % 1000);
  c.metadata.domain = "a.test";
  c.destination = proxycore::adapter::Destination::FromHost("a.test", 80);
  // With index -1 no rule matched, which the record shows as "final".
  c.rule_index = -1;
  c.chain = {"Proxy", "node"};
  c.start = std::chrono::system_clock::now();
  c.end = c.start + std::chrono::milliseconds(5);
  return c;
}

// One entry goes through twice: first with a domain and no matched rule, then with an IP
// destination and a rule, so that host and dest_ip swap which of them is empty.
TEST(TrackerConnectionTest, Fields) {
  stat::Connection e = Entry(1);
  e.metadata.process_path = "/usr/bin/curl (alice)";
  Connection c = TrackerConnection(e, false);
  // Byte 0 is 1 and byte 6 is 0x40, which gives the "01" and the "4000" in the text.
  EXPECT_EQ(c.id, "01000000-0000-4000-0000-000000000000");
  EXPECT_EQ(c.source_ip, "127.0.0.1");
  EXPECT_EQ(c.host, "a.test");
  EXPECT_EQ(c.dest_ip, "");
  EXPECT_EQ(c.dest_port, "80");
  EXPECT_EQ(c.process, "/usr/bin/curl");
  EXPECT_EQ(c.inbound, "mixed/mixed-in");
  EXPECT_EQ(c.rule, "final");
  EXPECT_EQ(c.network, "tcp");
  // A live connection has no "end" key at all.
  auto live = tree::Encode(c, tree::Form::kJSON);
  EXPECT_FALSE(live.contains("end"));
  auto closed = tree::Encode(TrackerConnection(e, true), tree::Form::kJSON);
  EXPECT_TRUE(closed.contains("end"));

  e.rule_index = 2;
  e.rule = "ip_cidr=[10.0.0.0/8] => route(DIRECT)";
  e.destination = proxycore::adapter::Destination::FromHost("10.1.2.3", 443);
  // The domain must go too, since the second half expects an empty host beside the IP.
  e.metadata.domain.clear();
  c = TrackerConnection(e, false);
  EXPECT_EQ(c.rule, "ip_cidr=[10.0.0.0/8]");
  EXPECT_EQ(c.host, "");
  EXPECT_EQ(c.dest_ip, "10.1.2.3");
}

// Outbounds by tag, for the last hop's type.
class Outbounds final : public proxycore::adapter::OutboundManager {
 public:
  struct Out final : proxycore::adapter::OutboundBase {
    using OutboundBase::OutboundBase;
    // The lookup under test needs just the type and the tag, so a dial is a plain failure.
    proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialStream(
        proxycore::adapter::ConnContext&, const proxycore::adapter::Destination&) override {
      co_return failure::Fail("not for dialing");
    }
  };
  Outbounds() {
    outs_.push_back(std::make_unique<Out>("ostrel-tailscale-direct", "ts", proxycore::adapter::Networks::Both()));
    outs_.push_back(std::make_unique<Out>("socks", "node", proxycore::adapter::Networks::Both()));
  }
  // Null for an unknown tag, such as "Proxy" in the chains below.
  proxycore::adapter::Outbound* Find(std::string_view tag) const override {
    for (const auto& o : outs_) {
      if (o->Tag() == tag) return o.get();
    }
    return nullptr;
  }
  std::vector<proxycore::adapter::Outbound*> All() const override { return {outs_[0].get(), outs_[1].get()}; }
  proxycore::adapter::Outbound* Default() const override { return outs_[0].get(); }

 private:
  std::vector<std::unique_ptr<Out>> outs_;
};

// The type decides, not the tag: "ts" is renamed because its outbound has the tailnet-direct type,
// while "node" is a socks outbound and stays. Without a manager there is no type to look up, so
// the tag is shown as it is.
TEST(TrackerConnectionTest, TailnetDirectLastHopReadsDirect) {
  Outbounds outbounds;
  stat::Connection e = Entry(1);
  e.chain = {"Proxy", "ts"};
  EXPECT_EQ(TrackerConnection(e, false, &outbounds).chain, (std::vector<std::string>{"Proxy", "DIRECT"}));
  EXPECT_EQ(TrackerConnection(e, false).chain, (std::vector<std::string>{"Proxy", "ts"}));
  e.chain = {"Proxy", "node"};
  EXPECT_EQ(TrackerConnection(e, false, &outbounds).chain, (std::vector<std::string>{"Proxy", "node"}));
}

// The source ports stand for the entries, because Entry derives them from its number.
std::vector<std::string> Ports(const std::vector<Connection>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.source_port);
  return out;
}

TEST(ClosedLogTest, CursorRoundTrip) {
  ClosedLog log;
  std::vector<stat::Connection> closed = {Entry(1), Entry(2), Entry(3)};
  auto [first, cursor] = log.SinceList(closed, nullptr, 0);
  EXPECT_EQ(Ports(first), (std::vector<std::string>{"40001", "40002", "40003"}));
  EXPECT_NE(cursor >> 32, 0u);
  // Nothing new: no connections and the same cursor.
  auto [none, same] = log.SinceList(closed, nullptr, cursor);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same, cursor);
  // Two more: only those.
  closed.push_back(Entry(4));
  closed.push_back(Entry(5));
  auto [more, next] = log.SinceList(closed, nullptr, cursor);
  EXPECT_EQ(Ports(more), (std::vector<std::string>{"40004", "40005"}));
  // The sequence number sits in the low bits, so two new entries move the cursor by exactly 2 and
  // leave the epoch alone.
  EXPECT_EQ(next, cursor + 2);
  // A cursor of another log (another run) answers everything.
  ClosedLog other;
  // The cursor carries the first log's epoch, so its sequence number 5 is ignored here; otherwise
  // nothing would come back.
  auto [all, other_cursor] = other.SinceList(closed, nullptr, next);
  EXPECT_EQ(all.size(), 5u);
  EXPECT_NE(other_cursor >> 32, next >> 32);
}

TEST(ClosedLogTest, KeepsTheNewest1000) {
  ClosedLog log;
  std::vector<stat::Connection> closed;
  // The tracker keeps 1000 itself; the log sees them in polls.
  for (int i = 0; i < 1200; ++i) {
    closed.push_back(Entry(i));
    if (closed.size() > 1000) closed.erase(closed.begin());
    // Polls come after entries 299, 599, 899 and 1199. Each finds 300 new ones, well within the
    // 1000 the list holds, so no entry is dropped before the log has seen it.
    if (i % 300 == 299) (void)log.SinceList(closed, nullptr, 0);
  }
  auto [all, cursor] = log.SinceList(closed, nullptr, 0);
  ASSERT_EQ(all.size(), 1000u);
  // Entries 0 to 199 have fallen out, so the oldest one left is entry 200.
  EXPECT_EQ(all.front().source_port, "40200");
  EXPECT_EQ(all.back().source_port, "40199");  // entry 1199
  // The sequence counts every entry ever logged, not the 1000 still kept.
  EXPECT_EQ(cursor & 0xffffffffu, 1200u);
}

TEST(ClosedLogTest, AppliesNotes) {
  ClosedLog log;
  ConnNotes notes;
  stat::Connection e = Entry(1);
  // The note is filed under the entry's id, which is how the log finds it when the entry is first
  // recorded.
  notes.Update(e.id, [](ConnNote& n) {
    n.reason = "conn.timeout";
    n.node = "b";
  });
  auto [got, cursor] = log.SinceList({e}, &notes, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].error, "b: timed out");
  EXPECT_EQ(got[0].error_code, "conn.timeout");
}

}  // namespace
}  // namespace ostrel::core::inproc
