// Routes, rules and the redirect table in a network namespace of the
// test's own (unshare -rn): a TUN device tr0 (172.19.0.1/30 and
// fdfe:dcba:9876::1/126) made by the test, an "uplink" veth v0 holding
// main's default routes, and a "LAN" veth lan0. What the kernel then does
// is read back with `ip route get`, `ip rule`, `ip route show table all`
// and `nft list ruleset`.
//
// The test program runs itself again inside the namespace; the outer run
// only checks how the inner one ended.

#include "internal/proxycore/tun/routes.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"
#include "internal/proxycore/tun/nft.h"

namespace ostrel::proxycore::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set for the inner run. Without it the TunRoutesInsideTest cases skip, so a plain run does not
// change the network of the computer it runs on.
constexpr const char* kInside = "OSTREL_TUN_ROUTES_NAMESPACE";
// Set for the program that is to be killed; its value is the state folder to install into.
constexpr const char* kChild = "OSTREL_TUN_ROUTES_CHILD";

// For literals: the parsed value is used unchecked.
netaddr::Prefix P(std::string_view text) { return *netaddr::Prefix::Parse(text); }
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// Standard output and error of a command run through the shell.
std::string Out(const std::string& cmd) {
  // Errors are merged in, so a failed command shows in the text a check prints, and Via can look
  // for "unreachable" in it.
  auto r = testenv::RunProgram({"sh", "-c", cmd + " 2>&1"});
  return r.out;
}

// What auto_route adds to, where devices come and go in a test.
constexpr const char* kOurs =
    "ip rule; ip -6 rule; ip route show table 2022; ip -6 route show table 2022; nft list ruleset";

// Everything auto_route may touch. The kernel's own routes of IPv6
// link-local addresses are left out: those addresses appear on the test's
// veth pairs a moment after the links come up, whatever the test does.
std::string Snapshot() {
  std::string all = Out("ip rule; ip -6 rule; ip route show table all; ip -6 route show table all; nft list ruleset");
  std::string kept;
  std::size_t at = 0;
  while (at < all.size()) {
    std::size_t end = all.find('\n', at);
    // The newline belongs to its line; a last line without one ends with the text.
    end = end == std::string::npos ? all.size() : end + 1;
    std::string_view line(all.data() + at, end - at);
    // Both marks are required: auto_route's own rule for fe80::/10 has the first alone and must
    // stay in the snapshot, or a leftover of it would go unseen.
    if (!(line.find("fe80:") != std::string_view::npos && line.find("proto kernel") != std::string_view::npos)) {
      kept += line;
    }
    at = end;
  }
  return kept;
}

// Whether state_dir holds the route record of a device.
bool HasRecord(const fs::path& dir, const std::string& device) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto n = e.path().filename().string();
    // The namespace number in the middle is not compared, so tun-routes-123-tr0.json counts for
    // tr0 whatever namespace wrote it.
    if (n.starts_with("tun-routes-") && n.ends_with("-" + device + ".json")) return true;
  }
  return false;
}

// Both families, the default table 2022 and rules from 9000, neither strict nor redirecting. The
// addresses are those SetUp gives tr0; tests change what they need.
RoutePlan BasePlan(const std::string& state_dir) {
  RoutePlan p;
  p.interface_name = "tr0";
  p.address = {P("172.19.0.1/30"), P("fdfe:dcba:9876::1/126")};
  p.state_dir = state_dir;
  return p;
}

// ---- checks made before anything is touched ----

TEST(RoutesPlanTest, RefusesBadInput) {
  // A case spoils one thing in a plan that is otherwise complete and looks for part of the
  // message.
  struct Case {
    const char* name;
    std::function<void(RoutePlan&)> edit;
    const char* want;
  };
  // These need neither privileges nor a tr0: Plan refuses them before a netlink socket is opened,
  // and it looks for the device after the other inputs have passed.
  const Case cases[] = {
      {"empty name", [](RoutePlan& p) { p.interface_name = ""; }, "tun interface_name: interface name is empty"},
      {"slash", [](RoutePlan& p) { p.interface_name = "tun/0"; }, "only letters, digits"},
      {"space", [](RoutePlan& p) { p.interface_name = "tun 0"; }, "only letters, digits"},
      {"quote", [](RoutePlan& p) { p.interface_name = "t\"; flush"; }, "only letters, digits"},
      {"wildcard", [](RoutePlan& p) { p.interface_name = "eth*"; }, "only letters, digits"},
      {"dot dot", [](RoutePlan& p) { p.interface_name = ".."; }, "not a name"},
      {"long", [](RoutePlan& p) { p.interface_name = "abcdefghijklmnop"; }, "longer than 15 bytes"},
      {"include name", [](RoutePlan& p) { p.include_interface = {"lan0", "br lan"}; },
       "tun include_interface[1]: interface name \"br lan\""},
      {"exclude name", [](RoutePlan& p) { p.exclude_interface = {""}; }, "tun exclude_interface[0]: interface name is empty"},
      {"no prefix", [](RoutePlan& p) { p.address.push_back(netaddr::Prefix()); }, "tun address[2]: not an IP prefix"},
      {"prefix too long", [](RoutePlan& p) { p.route_exclude_address = {netaddr::Prefix(P("10.0.0.0/8").addr(), 33)}; },
       "tun route_exclude_address[0]: not an IP prefix"},
      {"route prefix", [](RoutePlan& p) { p.route_address = {netaddr::Prefix(P("::/0").addr(), 129)}; },
       "tun route_address[0]: not an IP prefix"},
      {"main table", [](RoutePlan& p) { p.table_index = 254; }, "iproute2_table_index 254: not a table of its own"},
      {"local table", [](RoutePlan& p) { p.table_index = 255; }, "iproute2_table_index 255"},
      {"negative table", [](RoutePlan& p) { p.table_index = -3; }, "iproute2_table_index -3"},
      {"rules past main", [](RoutePlan& p) { p.rule_index = 32750; }, "iproute2_rule_index 32750: want 1 to 32746"},
      {"negative rule", [](RoutePlan& p) { p.rule_index = -1; }, "iproute2_rule_index -1"},
      {"redirect without port", [](RoutePlan& p) { p.auto_redirect = true; }, "no redirect port"},
      {"no state folder", [](RoutePlan& p) { p.state_dir.clear(); }, "no state folder"},
      {"no address", [](RoutePlan& p) { p.address.clear(); }, "no address to route"},
      {"missing device", [](RoutePlan& p) { p.interface_name = "ostrelnone0"; }, "tun interface \"ostrelnone0\""},
  };
  prototest::TempDir dir;
  for (const auto& c : cases) {
    RoutePlan p = BasePlan(dir.path().string());
    c.edit(p);
    auto r = Routes::Install(p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message.find(c.want), std::string::npos) << c.name << ": " << r.error().message;
    // Nothing was recorded for a plan that never got as far as the kernel.
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

// An empty name, a missing folder and an empty folder all mean there is nothing to undo, which
// counts as success.
TEST(RoutesPlanTest, CleanStaleOfNothing) {
  EXPECT_TRUE(CleanStale(""));
  EXPECT_TRUE(CleanStale("/nonexistent/ostrel-state"));
  prototest::TempDir dir;
  EXPECT_TRUE(CleanStale(dir.path().string()));
}

// ---- in the namespace ----

TEST(TunRoutesNamespaceTest, RunsInItsOwnNamespace) {
  // Keeps the inner run and the child from starting runs of their own.
  if (std::getenv(kInside) != nullptr || std::getenv(kChild) != nullptr) GTEST_SKIP() << "the inner run";
  for (const char* p : {"unshare", "ip", "nft"}) {
    if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
  }
  // A trial in a throwaway namespace: where the system forbids this, the test skips instead of
  // failing. The device goes with its namespace.
  if (!Sh("unshare -rn ip tuntap add ostrelprobe0 mode tun")) {
    GTEST_SKIP() << "user and network namespaces with TUN devices are not available here";
  }
  // unshare -rn makes the caller root in a new user namespace with a network namespace of its own,
  // so no real privileges are needed. The time limit covers all the inside tests together.
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn", SelfPath(),
                                "--gtest_filter=TunRoutesInsideTest.*"},
                               std::chrono::seconds(120));
  // The inner output goes into the message, since that is where the failing check is named.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
}

// Installs the plan its environment names, says so in a file, and waits to
// be killed.
TEST(TunRoutesChild, InstallsAndWaits) {
  const char* dir = std::getenv(kChild);
  if (dir == nullptr) GTEST_SKIP() << "runs as the killed child only";
  RoutePlan p = BasePlan(dir);
  // Differs from BasePlan, so KilledEngineIsCleanedAtTheNextStart can tell these leftovers from a
  // fresh installation.
  p.route_exclude_address = {P("100.64.0.0/10")};
  p.strict_route = true;
  p.auto_redirect = true;
  p.redirect_port = 7895;
  auto r = Routes::Install(p);
  ASSERT_TRUE(r) << r.error().message;
  // Written after Install returned, so whoever waits for the file finds the full set of entries in
  // place.
  ASSERT_TRUE(safefile::WriteFile(fs::path(dir) / "ready", "1"));
  // pause returns after a handled signal, hence the loop. SIGKILL ends the process without running
  // ~Routes, so the entries stay in the kernel.
  for (;;) pause();
}

// The tests share the one namespace of the inner run. The devices are made anew for each test, but
// rules outlive them, so a test has to end with its own removed. before_ is the state to get back
// to.
class TunRoutesInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    // Order counts: a link must be up before a route through it is accepted. nodad makes the IPv6
    // addresses usable at once. Forwarding is on because lookups with iif ask about traffic
    // passing through.
    for (const char* cmd : {
             "ip link set lo up",
             "ip tuntap add tr0 mode tun",
             "ip link set tr0 up",
             "ip addr add 172.19.0.1/30 dev tr0",
             "ip addr add fdfe:dcba:9876::1/126 dev tr0 nodad",
             "ip link add v0 type veth peer name v1",
             "ip link set v0 up",
             "ip link set v1 up",
             "ip addr add 10.200.0.1/24 dev v0",
             "ip addr add fd00:200::1/64 dev v0 nodad",
             "ip route add default via 10.200.0.2 dev v0",
             "ip -6 route add default via fd00:200::2 dev v0",
             "ip link add lan0 type veth peer name lan1",
             "ip link set lan0 up",
             "ip link set lan1 up",
             "ip addr add 10.201.0.1/24 dev lan0",
             "sysctl -qw net.ipv4.ip_forward=1",
         }) {
      ASSERT_TRUE(Sh(cmd)) << cmd;
    }
    before_ = Snapshot();
  }
  void TearDown() override {
    // gtest calls TearDown after a skipped SetUp as well; without this check a plain run would try
    // to delete devices of these names outside the namespace.
    if (std::getenv(kInside) == nullptr) return;
    // Deleting one end of a veth pair takes the other along. The results are ignored, as a test
    // may have lost a device already.
    Sh("ip link del tr0");
    Sh("ip link del v0");
    Sh("ip link del lan0");
  }

  // The device a route lookup ends on, or the lookup's failure.
  static std::string Via(const std::string& args, const char* family = "") {
    std::string out = Out(std::string("ip ") + family + "route get " + args);
    // Looked for first, as a lookup that ends here prints an error instead of a device.
    if (out.find("unreachable") != std::string::npos) return "unreachable";
    auto at = out.find(" dev ");
    if (at == std::string::npos) return out;
    auto end = out.find(' ', at + 5);
    return out.substr(at + 5, end - at - 5);
  }
  static std::string Via6(const std::string& args) { return Via(args, "-6 "); }

  std::string before_;
  prototest::TempDir state_;
};

// The whole round in strict mode: capture, exclusions, the mark and local delivery, then a system
// equal to the one before.
TEST_F(TunRoutesInsideTest, CapturesAndExcludesThenRemovesEverything) {
  RoutePlan p = BasePlan(state_.path().string());
  p.route_exclude_address = {P("100.64.0.0/10"), P("fd7a:115c:a1e0::/48")};
  p.strict_route = true;
  auto r = Routes::Install(p);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(Via("1.1.1.1"), "tr0");
  EXPECT_EQ(Via6("2001:db8::1"), "tr0");
  EXPECT_EQ(Via("100.64.1.2"), "v0") << "an excluded address goes by main";
  EXPECT_EQ(Via6("fd7a:115c:a1e0::5"), "v0");
  // The number is kOutboundMark as text. The mark rule at 9000 jumps to 9019, past the lookup at
  // 9002, and main answers.
  EXPECT_EQ(Via("1.1.1.1 mark 0x6f737472"), "v0") << "the engine's own traffic stays off the device";
  EXPECT_EQ(Via6("2001:db8::1 mark 0x6f737472"), "v0");
  // The kernel's rule 0, for the local table, is asked before the band.
  EXPECT_EQ(Via("10.200.0.1"), "lo") << "local addresses stay local";
  std::string rules = Out("ip rule");
  EXPECT_NE(rules.find("lookup 2022"), std::string::npos) << rules;
  EXPECT_NE(Out("ip route show table 2022").find("default dev tr0"), std::string::npos);
  EXPECT_NE(Out("ip -6 route show table 2022").find("default dev tr0"), std::string::npos);
  // The record names what was added, before anything else reads it.
  EXPECT_TRUE(HasRecord(state_.path(), "tr0"));

  ASSERT_TRUE((*r)->Remove());
  // The full text of rules, routes and nftables is compared, so a leftover outside table 2022
  // would show too.
  EXPECT_EQ(Snapshot(), before_);
  EXPECT_FALSE(HasRecord(state_.path(), "tr0"));
  EXPECT_TRUE((*r)->Remove()) << "a second Remove does nothing";
}

// Covers two ways around the device: the device disappears, or a family has no address in the
// plan.
TEST_F(TunRoutesInsideTest, StrictRouteShutsTheWayAround) {
  struct Case {
    bool strict;
    const char* after_device_gone;  // where 1.1.1.1 goes once the device is deleted
    const char* v6_without_v6_address;
  };
  // The device is made again in between, so only what auto_route touches
  // is compared.
  const std::string before = Out(kOurs);
  for (Case c : {Case{true, "unreachable", "unreachable"}, Case{false, "v0", "v0"}}) {
    SCOPED_TRACE(c.strict ? "strict" : "not strict");
    RoutePlan p = BasePlan(state_.path().string());
    // tr0 itself has an IPv6 address too; the plan's list counts, not the device's.
    p.address = {P("172.19.0.1/30")};  // IPv4 only
    p.strict_route = c.strict;
    auto r = Routes::Install(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Via("1.1.1.1"), "tr0");
    EXPECT_EQ(Via6("2001:db8::1"), c.v6_without_v6_address);
    EXPECT_EQ(Via6("2001:db8::1 mark 0x6f737472"), "v0");
    EXPECT_EQ(Via6("fe80::2 oif v0"), "v0") << "link-local stays on its link";
    // The kernel drops the routes in table 2022 along with the device, while the rules stay. The
    // lookup at 9002 then finds nothing, and the unreachable rule at 9003 decides or, without
    // strict, main does.
    ASSERT_TRUE(Sh("ip link del tr0"));
    EXPECT_EQ(Via("1.1.1.1"), c.after_device_gone);
    EXPECT_EQ(Via("1.1.1.1 mark 0x6f737472"), "v0");
    // Has to succeed although the routes are gone already; Undo skips them.
    ASSERT_TRUE((*r)->Remove());
    EXPECT_EQ(Via("1.1.1.1"), "v0");
    // Made again under the same name and addresses for the next turn of the loop.
    ASSERT_TRUE(Sh("ip tuntap add tr0 mode tun && ip link set tr0 up && ip addr add 172.19.0.1/30 dev tr0 && "
                   "ip addr add fdfe:dcba:9876::1/126 dev tr0 nodad"));
    EXPECT_EQ(Out(kOurs), before);
  }
}

TEST_F(TunRoutesInsideTest, RouteAddressNarrowsCapture) {
  RoutePlan p = BasePlan(state_.path().string());
  p.route_address = {P("198.18.0.0/15")};
  p.strict_route = true;
  // Numbers other than the defaults, so both settings are tried as well; the band is 100 to 119.
  p.table_index = 3000;
  p.rule_index = 100;
  auto r = Routes::Install(p);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Via("198.18.4.4"), "tr0");
  EXPECT_EQ(Via("1.1.1.1"), "v0");
  EXPECT_EQ(Via6("2001:db8::1"), "v0") << "IPv6 is not routed and, with route_address, not shut either";
  EXPECT_NE(Out("ip rule").find("100:"), std::string::npos);
  ASSERT_TRUE((*r)->Remove());
  EXPECT_EQ(Snapshot(), before_);
}

// First capture is limited to lan0, then lan0 alone is let off. Remove has to come before the
// second Install, which would be refused while the record of tr0 is held.
TEST_F(TunRoutesInsideTest, IncludeAndExcludeInterfaces) {
  {
    RoutePlan p = BasePlan(state_.path().string());
    p.include_interface = {"lan0"};
    auto r = Routes::Install(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Via("1.1.1.1 from 10.201.0.2 iif lan0"), "tr0") << "the LAN is captured";
    EXPECT_EQ(Via("1.1.1.1 from 10.200.0.2 iif v0"), "v0") << "other interfaces are not";
    // This computer's own traffic has lo as its incoming interface, which the one IPv4 lookup
    // rule, for lan0, does not match.
    EXPECT_EQ(Via("1.1.1.1"), "v0") << "nor this computer's own traffic";
    ASSERT_TRUE((*r)->Remove());
  }
  {
    RoutePlan p = BasePlan(state_.path().string());
    p.exclude_interface = {"lan0"};
    auto r = Routes::Install(p);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(Via("1.1.1.1 from 10.201.0.2 iif lan0"), "v0");
    EXPECT_EQ(Via("1.1.1.1 from 10.200.0.2 iif v0"), "tr0");
    EXPECT_EQ(Via("1.1.1.1"), "tr0");
    ASSERT_TRUE((*r)->Remove());
  }
  EXPECT_EQ(Snapshot(), before_);
}

// A TCP listener on a loopback address, reading where each accepted
// connection was going.
struct Listener {
  // Still -1 after construction when the port could not be bound.
  int fd = -1;
  // Port 0 lets the kernel choose, and Port() tells which it was. With any set, the socket listens
  // on all addresses instead of loopback.
  Listener(bool v6, std::uint16_t port, bool any = false) {
    fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = any ? in6addr_any : in6addr_loopback;
    a6.sin6_port = htons(port);
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    a4.sin_port = htons(port);
    int rc = v6 ? bind(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                : bind(fd, reinterpret_cast<sockaddr*>(&a4), sizeof a4);
    if (rc != 0 || listen(fd, 16) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
  std::uint16_t Port() const {
    sockaddr_in6 ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    return ntohs(ss.sin6_port);  // at the same place in both families
  }
  // "address port" of the next waiting connection, or "" when none waits
  // (within `wait_ms`).
  std::string Next(int wait_ms = 0) {
    // Looks before accepting, so an empty queue gives "" at once instead of blocking the test.
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, wait_ms) != 1) return "";
    int c = accept(fd, nullptr, nullptr);
    // Asks for the address the client dialled, which the local address of a redirected connection
    // no longer shows.
    auto d = OriginalDestination(c);
    close(c);
    // The error text is returned as the result, so a comparison fails with the reason in view.
    if (!d) return d.error().message;
    return d->first.String() + " " + std::to_string(d->second);
  }
};

// Connects to host:port; blocking unless `nonblocking`. True when it got
// through (or, non-blocking, when it is under way).
bool Connect(const std::string& host, std::uint16_t port, bool marked, bool nonblocking, int* keep) {
  // The host has to be a literal address; the parsed value is used unchecked.
  auto a = netaddr::Addr::Parse(host);
  int fd = socket(a->Is6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  // Before connect, because that is when the route is chosen.
  if (marked && !MarkOutbound(fd)) return false;
  sockaddr_storage ss{};
  socklen_t len;
  if (a->Is6()) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    std::memcpy(&s6->sin6_addr, a->data(), 16);
    s6->sin6_port = htons(port);
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    std::memcpy(&s4->sin_addr, a->data(), 4);
    s4->sin_port = htons(port);
    len = sizeof *s4;
  }
  // On Linux the send timeout also limits a blocking connect, here to five seconds, so a missing
  // redirect fails the test rather than hanging it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  *keep = fd;
  // A non-blocking connect that nobody has answered yet ends in EINPROGRESS. The socket stays open
  // and goes to the caller through keep, for the caller to close.
  return rc == 0 || (nonblocking && errno == EINPROGRESS);
}

TEST_F(TunRoutesInsideTest, AutoRedirectSendsDeviceTcpToTheListener) {
  // One port on both loopback addresses: the redirect names one port.
  std::unique_ptr<Listener> l4, l6;
  // The IPv6 listener has to get the port the IPv4 one was given. If it is taken, both are made
  // again; the old IPv4 listener is still open while the new one binds, so the kernel has to offer
  // another port.
  for (int i = 0; i < 20 && !l6; ++i) {
    l4 = std::make_unique<Listener>(false, 0);
    ASSERT_GE(l4->fd, 0);
    l6 = std::make_unique<Listener>(true, l4->Port());
    if (l6->fd < 0) l6.reset();
  }
  ASSERT_TRUE(l6);
  const std::uint16_t port = l4->Port();
  RoutePlan p = BasePlan(state_.path().string());
  p.route_exclude_address = {P("100.64.0.0/10")};
  p.auto_redirect = true;
  p.redirect_port = port;
  auto r = Routes::Install(p);
  ASSERT_TRUE(r) << r.error().message;
  std::string rules = Out("nft list ruleset");
  EXPECT_NE(rules.find("table inet ostrel_2022"), std::string::npos) << rules;
  EXPECT_NE(rules.find("redirect to :" + std::to_string(port)), std::string::npos) << rules;

  int a = -1, b = -1, c = -1, d = -1;
  // The marked one first: had it been redirected, it would be queued first.
  EXPECT_TRUE(Connect("1.1.1.1", 80, true, true, &a));
  // Non-blocking, as this leads out of v0, where nothing answers. The next one can block, since
  // the redirect completes it on this computer.
  EXPECT_TRUE(Connect("100.64.0.9", 80, false, true, &b));
  EXPECT_TRUE(Connect("1.1.1.2", 81, false, false, &c));
  EXPECT_EQ(l4->Next(), "1.1.1.2 81");
  EXPECT_EQ(l4->Next(), "") << "neither the engine's own nor an excluded address is taken";
  EXPECT_TRUE(Connect("2001:db8::7", 443, false, false, &d));
  EXPECT_EQ(l6->Next(), "2001:db8::7 443");
  for (int fd : {a, b, c, d}) close(fd);

  ASSERT_TRUE((*r)->Remove());
  EXPECT_EQ(Snapshot(), before_);
}

// With include_interface the computer acts as a router: TCP arriving on lan0 is redirected, its
// own connections are not.
TEST_F(TunRoutesInsideTest, RouterModeRedirectsTheLanOnly) {
  if (!prototest::HasProgram("nc")) GTEST_SKIP() << "nc missing";
  const std::string ours_before = Out(kOurs);
  Listener l(false, 0, true);
  ASSERT_GE(l.fd, 0);
  RoutePlan p = BasePlan(state_.path().string());
  p.include_interface = {"lan0"};
  p.auto_redirect = true;
  p.redirect_port = l.Port();
  auto r = Routes::Install(p);
  ASSERT_TRUE(r) << r.error().message;

  // A LAN host: lan1 in a namespace of its own, this one as its router.
  const std::string port = std::to_string(l.Port());
  prototest::TempDir dir;
  // The script waits for lan1 to be moved in, sets it up and connects twice. Through the chain of
  // && the exit code is 0 only when both connections got through.
  testenv::Child host({"unshare", "-n", "sh", "-c",
                       "while ! ip link show lan1 >/dev/null 2>&1; do sleep 0.02; done; "
                       "ip link set lo up && ip addr add 10.201.0.2/24 dev lan1 && ip link set lan1 up && "
                       "ip route add default via 10.201.0.1 && "
                       "nc -z -w 5 1.1.1.1 80 && nc -z -w 5 10.201.0.1 " + port},
                      dir.path() / "host.log");
  // Until unshare has made its namespace, the pid's namespace is still ours.
  const std::string own_ns = fs::read_symlink("/proc/self/ns/net").string();
  const std::string host_ns = "/proc/" + std::to_string(host.pid()) + "/ns/net";
  // At most 250 turns of 20 ms, five seconds in all.
  for (int i = 0; i < 250; ++i) {
    std::error_code ec;
    auto ns = fs::read_symlink(host_ns, ec);
    if (!ec && ns.string() != own_ns) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Moved too early, lan1 would stay in this namespace and the script would wait for it in vain.
  ASSERT_TRUE(Sh("ip link set lan1 netns " + std::to_string(host.pid())));
  EXPECT_EQ(host.Wait(20s), 0) << testenv::ReadFile(dir.path() / "host.log")
                               << testenv::ReadFile(dir.path() / "host.log.err");
  // The queue keeps the order of the two nc calls, so this is the first one.
  EXPECT_EQ(l.Next(), "1.1.1.1 80") << "the LAN's TCP is redirected";
  EXPECT_EQ(l.Next(), "10.201.0.1 " + port) << "the router's own address is left as it is";
  // This computer's own connection is not the LAN's.
  int fd = -1;
  EXPECT_TRUE(Connect("1.1.1.3", 80, false, true, &fd));
  EXPECT_EQ(l.Next(), "");
  close(fd);

  ASSERT_TRUE((*r)->Remove());
  // lan0 went with the host's namespace (a veth pair goes as one).
  EXPECT_EQ(Out(kOurs), ours_before);
}

// Calls the nftables functions directly, without routes or a record.
TEST_F(TunRoutesInsideTest, RedirectTableStandsAloneAndGoesCleanly) {
  // A table of the user's own is never touched, and a stale table of ours
  // is replaced in one step.
  ASSERT_TRUE(Sh("nft add table inet filter && nft add chain inet filter input '{ type filter hook input priority 0; }'"));
  // Plays the stale table. Its chain junk must be gone afterwards, which shows that the table was
  // replaced and not added to.
  ASSERT_TRUE(Sh("nft add table inet ostrel_2022 && nft add chain inet ostrel_2022 junk"));
  RedirectPlan rp;
  rp.table_index = 2022;
  rp.device = "tr0";
  rp.port = 7000;
  rp.mark = kOutboundMark;
  ASSERT_TRUE(ApplyRedirect(rp));
  ASSERT_TRUE(ApplyRedirect(rp)) << "applying again replaces";
  std::string rules = Out("nft list ruleset");
  EXPECT_EQ(rules.find("junk"), std::string::npos) << rules;
  EXPECT_NE(rules.find("table inet filter"), std::string::npos);
  ASSERT_TRUE(DeleteRedirectTable("ostrel_2022"));
  ASSERT_TRUE(DeleteRedirectTable("ostrel_2022")) << "a table already gone is fine";
  rules = Out("nft list ruleset");
  EXPECT_EQ(rules.find("ostrel_2022"), std::string::npos) << rules;
  EXPECT_NE(rules.find("table inet filter"), std::string::npos);
  ASSERT_TRUE(Sh("nft delete table inet filter"));
}

// A child installs, is killed, and leaves its kernel entries and its record. CleanStale or the
// next Install of the same device then clears them, while a record this process holds in the same
// folder survives.
TEST_F(TunRoutesInsideTest, KilledEngineIsCleanedAtTheNextStart) {
  struct Case {
    const char* name;
    bool remove_some_first;  // entries already gone are skipped
    bool install_again;      // a new Install cleans the leftover itself
  };
  for (Case c : {Case{"clean", false, false}, Case{"partly gone", true, false}, Case{"install again", false, true}}) {
    SCOPED_TRACE(c.name);
    prototest::TempDir dir;
    // The child stays in this network namespace; in another one its entries would not be visible
    // here and CleanRecord would pass its record over.
    testenv::Child child({"env", std::string(kChild) + "=" + dir.path().string(), SelfPath(),
                          "--gtest_filter=TunRoutesChild.*"},
                         dir.path() / "child.log");
    auto until = std::chrono::steady_clock::now() + 20s;
    // Ends early when the child does, so a failed Install shows its log without the full 20
    // seconds of waiting.
    while (!fs::exists(dir.path() / "ready") && std::chrono::steady_clock::now() < until &&
           child.Wait(10ms) == -1) {
    }
    ASSERT_TRUE(fs::exists(dir.path() / "ready")) << testenv::ReadFile(dir.path() / "child.log");
    ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
    child.Wait(5s);
    ASSERT_NE(Snapshot(), before_) << "the killed engine left its routes";
    EXPECT_EQ(Via("1.1.1.1"), "tr0");

    // Another engine's record in the same folder, still running here: left alone.
    RoutePlan live = BasePlan(dir.path().string());
    live.interface_name = "lan0";
    live.address = {P("10.201.0.1/24")};
    live.route_address = {P("203.0.113.0/24")};
    // A table and a band of its own, 5000 to 5019; with the child's numbers the kernel would
    // refuse these entries as existing.
    live.table_index = 2100;
    live.rule_index = 5000;
    auto mine = Routes::Install(live);
    ASSERT_TRUE(mine) << mine.error().message;

    if (c.remove_some_first) {
      // Takes the IPv4 lookup rule, the IPv4 routes and the redirect. The IPv6 entries and the
      // other rules remain, and CleanStale has to get past the missing ones to reach them.
      ASSERT_TRUE(Sh("ip rule del pref 9002 lookup 2022 && ip route flush table 2022 && nft delete table inet ostrel_2022"));
    }
    if (c.install_again) {
      RoutePlan p = BasePlan(dir.path().string());
      // No CleanStale comes before it: Install finds the file under the same name, sees that its
      // process is gone and undoes it first.
      auto again = Routes::Install(p);
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(Via("100.64.0.1"), "tr0") << "the leftover exclusion went with the old record";
      ASSERT_TRUE((*again)->Remove());
    } else {
      auto s = CleanStale(dir.path().string());
      ASSERT_TRUE(s) << s.error().message;
      EXPECT_FALSE(HasRecord(dir.path(), "tr0"));
    }
    EXPECT_TRUE(HasRecord(dir.path(), "lan0"));
    // The live installation still works in the kernel too; it did not just keep its file.
    EXPECT_EQ(Via("203.0.113.9"), "lan0");
    ASSERT_TRUE((*mine)->Remove());
    EXPECT_EQ(Snapshot(), before_);
  }
}

TEST_F(TunRoutesInsideTest, FailedInstallTakesAwayOnlyItsOwn) {
  RoutePlan p = BasePlan(state_.path().string());
  p.strict_route = true;
  auto first = Routes::Install(p);
  ASSERT_TRUE(first) << first.error().message;
  // Taken after the first installation, so the comparison below shows that the second attempt
  // changed none of it.
  const std::string installed = Snapshot();

  // A second device with the same numbers: the kernel refuses its rules as
  // existing, and those are the first one's.
  RoutePlan q = BasePlan(state_.path().string());
  q.interface_name = "lan0";
  q.address = {P("10.201.0.1/24")};
  auto second = Routes::Install(q);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("exists already"), std::string::npos) << second.error().message;
  // The refusal meets the very first entry, the IPv4 default route in table 2022. Nothing had been
  // counted as added, so fail deletes nothing in the kernel and just removes the new record.
  EXPECT_EQ(Snapshot(), installed);
  EXPECT_FALSE(HasRecord(state_.path(), "lan0"));

  // Refused before the kernel is asked: the record of tr0 exists and this process holds it.
  auto again = Routes::Install(p);
  ASSERT_FALSE(again) << "one device, one set of routes";
  ASSERT_TRUE((*first)->Remove());
  EXPECT_EQ(Snapshot(), before_);
}

TEST_F(TunRoutesInsideTest, RecordOfAnotherNamespaceIsLeftAlone) {
  // An engine in a namespace of its own, with the same numbers as the one
  // running here, is killed; cleaning up here must not take this
  // namespace's identical rules for its leftovers.
  prototest::TempDir dir;
  RoutePlan p = BasePlan(dir.path().string());
  auto here = Routes::Install(p);
  ASSERT_TRUE(here) << here.error().message;
  // env, unshare and the shell's exec replace themselves with the next program, so child.pid()
  // ends up as the engine's own and SIGKILL hits it.
  testenv::Child child({"env", std::string(kChild) + "=" + dir.path().string(), "unshare", "-rn", "sh", "-c",
                        "ip tuntap add tr0 mode tun && ip link set tr0 up && ip addr add 172.19.0.1/30 dev tr0 && "
                        "ip addr add fdfe:dcba:9876::1/126 dev tr0 nodad && exec \"$0\" \"$@\"",
                        SelfPath(), "--gtest_filter=TunRoutesChild.*"},
                       dir.path() / "child.log");
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!fs::exists(dir.path() / "ready") && std::chrono::steady_clock::now() < until && child.Wait(10ms) == -1) {
  }
  ASSERT_TRUE(fs::exists(dir.path() / "ready")) << testenv::ReadFile(dir.path() / "child.log");
  ASSERT_EQ(kill(child.pid(), SIGKILL), 0);
  child.Wait(5s);

  const std::string installed = Snapshot();
  // The folder holds two records for tr0, told apart by the namespace number in their names. One
  // is held by this process and the other belongs elsewhere, so both are passed over and the call
  // succeeds.
  ASSERT_TRUE(CleanStale(dir.path().string()));
  EXPECT_EQ(Snapshot(), installed);
  EXPECT_EQ(Via("1.1.1.1"), "tr0");
  ASSERT_TRUE((*here)->Remove());
  EXPECT_EQ(Snapshot(), before_);
}

}  // namespace
}  // namespace ostrel::proxycore::tun
