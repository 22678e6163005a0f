#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/netinfo/netinfo.h"

namespace ostrel::netinfo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The result is dereferenced unchecked, so these two helpers are for literals known to parse.
netaddr::Addr A(std::string_view s) { return *netaddr::Addr::Parse(s); }
netaddr::Prefix P(std::string_view s) { return *netaddr::Prefix::Parse(s); }

// Both headers are put before the rows in the files, so the parsers have to skip them as they
// would the kernel's.
constexpr std::string_view kRouteHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
constexpr std::string_view kArpHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

// Takes ints because values above 127 would not fit a signed char in a braced list; the cast keeps
// the byte.
InterfaceAddr Raw4(std::initializer_list<int> b, int len) {
  InterfaceAddr a;
  for (int x : b) a.bytes.push_back(static_cast<char>(x));
  a.prefix_len = len;
  return a;
}

InterfaceAddr Raw6(std::string_view text, int len) {
  auto addr = A(text);
  InterfaceAddr a;
  auto b = addr.As16();
  a.bytes.assign(reinterpret_cast<const char*>(b.data()), 16);
  a.prefix_len = len;
  return a;
}

// A /proc and /sys tree in a temporary folder, with a recording command
// runner and a fixed address list.
class CurrentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number and the test name keep tests that run at the same time out of each
    // other's folders.
    root_ = fs::temp_directory_path() /
            ("netinfo-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "proc/net");
    fs::create_directories(root_ / "sys/class/net");
    opts_.proc_root = (root_ / "proc").string();
    opts_.sys_root = (root_ / "sys").string();
    opts_.run = [this](const std::string& program, const std::vector<std::string>& args,
                       std::chrono::milliseconds limit, std::stop_token) {
      calls_.push_back(program);
      for (const auto& a : args) calls_.push_back(a);
      limit_ = limit;
      return ssid_output_;
    };
    opts_.list_addrs = [this](const std::string& name) -> std::optional<std::vector<InterfaceAddr>> {
      listed_.push_back(name);
      // Other names get none, as the real lister answers for an interface that does not exist.
      if (name != "eth0" && name != "wlan0") return std::nullopt;
      return addrs_;
    };
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const fs::path& rel, std::string_view content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
  }
  void Route(std::string_view lines) { Write("proc/net/route", std::string(kRouteHeader) + std::string(lines)); }
  void Arp(std::string_view lines) { Write("proc/net/arp", std::string(kArpHeader) + std::string(lines)); }
  void Interface(const std::string& name, std::string_view type, bool wireless) {
    Write("sys/class/net/" + name + "/type", type);
    // The reader looks just for the presence of this folder, so it stays empty.
    if (wireless) fs::create_directories(root_ / "sys/class/net" / name / "wireless");
  }

  Snapshot Read() {
    // EXPECT rather than ASSERT, since a failing ASSERT returns without a value and this function
    // must return one.
    auto s = Current({}, opts_);
    EXPECT_TRUE(s.has_value());
    return s.value_or(Snapshot{});
  }

  fs::path root_;
  Options opts_;
  std::string ssid_output_;
  std::vector<InterfaceAddr> addrs_;
  std::vector<std::string> calls_;
  std::vector<std::string> listed_;
  std::chrono::milliseconds limit_{0};
};

TEST_F(CurrentTest, Wired) {
  // The first row is a subnet route and must be passed over for its destination and mask. The
  // second gives gateway 0101A8C0, read backwards as 192.168.1.1.
  Route(
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // The gateway's first row is all zeros and must be skipped in favour of the next one, whose
  // upper-case address comes back in lower case.
  Arp(
      "192.168.1.50     0x1         0x2         11:22:33:44:55:66     *        eth0\n"
      "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.1      0x1         0x2         AA:BB:CC:DD:EE:01     *        eth0\n");
  Interface("eth0", "1\n", false);
  // Of these six, three survive: both link-local addresses and the three-byte one are dropped, and
  // the mapped one turns from /120 into an IPv4 /24.
  addrs_ = {Raw4({192, 168, 1, 23}, 24),  Raw4({169, 254, 3, 4}, 16), Raw6("fe80::1", 64),
            Raw6("2001:db8::23", 64),     Raw6("::ffff:10.1.2.3", 120),
            InterfaceAddr{"\x01\x02\x03", 8}};

  Snapshot s = Read();
  EXPECT_EQ(s.interface, "eth0");
  EXPECT_EQ(s.type, "ethernet");
  EXPECT_EQ(s.gateway, A("192.168.1.1"));
  EXPECT_EQ(s.router_mac, "aa:bb:cc:dd:ee:01");
  EXPECT_THAT(s.addrs, ElementsAre(P("192.168.1.23/24"), P("2001:db8::23/64"), P("10.1.2.3/24")));
  EXPECT_EQ(s.ssid, "");
  EXPECT_FALSE(s.ssid_hidden);
  // A wired interface must not cause a command to be run.
  EXPECT_TRUE(calls_.empty());
  EXPECT_THAT(listed_, ElementsAre("eth0"));
}

TEST_F(CurrentTest, WifiWithName) {
  Route("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  // Type 1 together with the wireless folder must give "wifi", not "ethernet".
  Interface("wlan0", "1\n", true);
  // The blanks around the name and the newline are to be trimmed.
  ssid_output_ = "  Home-5G\n";
  addrs_ = {Raw4({192, 168, 1, 23}, 24)};

  Snapshot s = Read();
  EXPECT_EQ(s.type, "wifi");
  EXPECT_EQ(s.ssid, "Home-5G");
  EXPECT_FALSE(s.ssid_hidden);
  EXPECT_THAT(calls_, ElementsAre("iwgetid", "-r"));
  EXPECT_EQ(limit_, std::chrono::seconds(3));
  // No ARP file: the router stays unknown.
  EXPECT_EQ(s.router_mac, "");
  EXPECT_EQ(s.gateway, A("192.168.1.1"));
}

TEST_F(CurrentTest, WifiWithoutName) {
  Route("wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n");
  Interface("wlan0", "1\n", true);
  // Trimmed to nothing, this stands for a network whose name could not be read.
  ssid_output_ = "\n";

  Snapshot s = Read();
  EXPECT_EQ(s.type, "wifi");
  EXPECT_EQ(s.ssid, "");
  EXPECT_TRUE(s.ssid_hidden);
  // A name that is not known can neither match nor fail the pattern, so the answer is unknown.
  EXPECT_EQ(Matcher{.ssid = {"Home*"}}.Eval(s), Result::kUnknown);
}

TEST_F(CurrentTest, NoDefaultRoute) {
  Route("eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
  Interface("eth0", "1\n", false);
  Snapshot s = Read();
  EXPECT_EQ(s, Snapshot{});
  EXPECT_EQ(s.Fingerprint(), "|||||false|");
  EXPECT_FALSE(s.Online());
  // Without a default route there is no interface to ask about, so the lister is not called.
  EXPECT_TRUE(listed_.empty());

  Route("");  // the header alone
  EXPECT_EQ(Read(), Snapshot{});

  fs::remove(root_ / "proc/net/route");
  EXPECT_EQ(Read(), Snapshot{});
}

TEST_F(CurrentTest, GatewayWithoutArpEntry) {
  Route("eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  // The gateway has just an unresolved row. Its neighbours .10 and .100 begin with the same text,
  // and .100 carries the very address the matcher looks for, so comparing by prefix would show up
  // here.
  Arp(
      "192.168.1.10     0x1         0x2         11:22:33:44:55:66     *        eth0\n"
      "192.168.1.1      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.100    0x1         0x2         aa:bb:cc:dd:ee:01     *        eth0\n");
  Interface("eth0", "1\n", false);
  Snapshot s = Read();
  EXPECT_EQ(s.gateway, A("192.168.1.1"));
  EXPECT_EQ(s.router_mac, "");
  EXPECT_EQ(Matcher{.router = {"aa:bb:cc:dd:ee:01"}}.Eval(s), Result::kUnknown);
}

TEST_F(CurrentTest, RouteWithoutGatewayAndOtherKinds) {
  // A tunnel's default route carries no gateway.
  Route("wg0\t00000000\t00000000\t0001\t0\t0\t50\t00000000\t0\t0\t0\n");
  // This row would supply a hardware address if the zero gateway were looked up as 0.0.0.0.
  Arp("0.0.0.0          0x1         0x2         11:22:33:44:55:66     *        wg0\n");
  Interface("wg0", "65534\n", false);
  Snapshot s = Read();
  EXPECT_EQ(s.interface, "wg0");
  EXPECT_EQ(s.type, "other");
  EXPECT_EQ(s.gateway, std::nullopt);
  EXPECT_EQ(s.router_mac, "");
  EXPECT_EQ(s.Fingerprint(), "wg0|other||||false|");
  // With no gateway in the snapshot the matcher has nothing to compare, so the result is unknown.
  EXPECT_EQ(Matcher{.gateway = {A("10.0.0.1")}}.Eval(s), Result::kUnknown);

  // No type file at all: the kind stays unknown; an unknown interface has
  // no addresses.
  fs::remove(root_ / "sys/class/net/wg0/type");
  s = Read();
  EXPECT_EQ(s.type, "");
  EXPECT_TRUE(s.addrs.empty());
}

TEST(ParseProcRouteTest, Cases) {
  const std::string h(kRouteHeader);
  struct Case {
    std::string name;
    std::string text;
    std::optional<DefaultRoute> want;
  };
  // The rows end at the mask, the eighth field, which is the fewest the parser takes. In the bad
  // gateway case the broken rows have metric 1 and the good one 9, so a broken row must not count
  // as the best so far.
  const Case cases[] = {
      {"lowest metric wins",
       h + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\n"
           "eth0\t00000000\t010AA8C0\t0003\t0\t0\t100\t00000000\n",
       DefaultRoute{"eth0", A("192.168.10.1")}},
      {"first on equal metrics",
       h + "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\n"
           "eth0\t00000000\t010AA8C0\t0003\t0\t0\t100\t00000000\n",
       DefaultRoute{"wlan0", A("192.168.1.1")}},
      {"mask must be zero", h + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00FFFFFF\n",
       std::nullopt},
      {"short line", h + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\n", std::nullopt},
      {"bad gateway skipped",
       h + "eth0\t00000000\t0101A8\t0003\t0\t0\t1\t00000000\n"
           "eth1\t00000000\tZZ01A8C0\t0003\t0\t0\t1\t00000000\n"
           "eth2\t00000000\t0201A8C0\t0003\t0\t0\t9\t00000000\n",
       DefaultRoute{"eth2", A("192.168.1.2")}},
      {"no gateway", h + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\n",
       DefaultRoute{"ppp0", std::nullopt}},
      {"header only", h, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseProcRoute(c.text);
    // ASSERT ends the test on a mismatch, so past the next line both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->interface, c.want->interface) << c.name;
    EXPECT_EQ(got->gateway, c.want->gateway) << c.name;
  }
}

TEST(RunCommandTest, OutputAndFailures) {
  using std::chrono::milliseconds;
  // The output comes back exactly as printed, with no newline added or removed.
  EXPECT_EQ(RunCommand("sh", {"-c", "printf 'Home 5G'"}, milliseconds(3000), {}), "Home 5G");
  // Output printed before a failure is kept.
  EXPECT_EQ(RunCommand("sh", {"-c", "echo partial; echo oops >&2; exit 3"}, milliseconds(3000), {}),
            "partial\n");
  // A program that cannot be started gives the same empty text as one that prints nothing.
  EXPECT_EQ(RunCommand("ostrel-no-such-program", {}, milliseconds(3000), {}), "");
}

TEST(RunCommandTest, KilledAtTheLimitWithItsChildren) {
  // The bound of 10 seconds leaves room for a slow machine, yet is well below the 30 seconds that
  // either sleep would take if it were not killed.
  auto start = std::chrono::steady_clock::now();
  // The background sleep holds the output open; it must be ended too.
  auto out = RunCommand("sh", {"-c", "echo early; sleep 30 & sleep 30"},
                        std::chrono::milliseconds(200), {});
  EXPECT_EQ(out, "early\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCommandTest, EndsOnCancellation) {
  std::stop_source source;
  // Declared after the source it uses, so it is joined before the source goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  // The limit is as long as the sleep, so only the stop request after 100 ms can end this within
  // the 10 seconds checked below. What was printed before the stop is kept.
  auto out = RunCommand("sh", {"-c", "echo x; exec sleep 30"}, std::chrono::seconds(30),
                        source.get_token());
  EXPECT_EQ(out, "x\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ListInterfaceAddrsTest, Loopback) {
  auto lo = ListInterfaceAddrs("lo");
  ASSERT_TRUE(lo.has_value());
  bool has_v4 = false;
  for (const auto& a : *lo) {
    if (a.bytes == std::string("\x7f\x00\x00\x01", 4) && a.prefix_len == 8) has_v4 = true;
  }
  EXPECT_TRUE(has_v4);
  // An unknown interface gives none, not an empty list.
  EXPECT_EQ(ListInterfaceAddrs("ostrel-none0"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::netinfo
