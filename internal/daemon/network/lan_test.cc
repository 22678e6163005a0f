// Router mode, the LAN answer and the device list on a real service over a
// temporary data folder, through the route table; and the lease file's
// reading and trust.

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/network/network.h"
#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/daemon/usage/store.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::network {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;

// Checks lease parsing and file ownership directly, and the LAN, gateway and device routes through
// a real Service with a fake engine. LANTest::Open writes a profile into a temporary folder and
// starts the service; a test then sets engine fields, the root flag or the network slice's hooks
// and sends requests with Post and Get. The root flag changes only what the service believes, not
// the user the process runs as. Parts that need files owned by root are therefore skipped when the
// process itself is not root.
TEST(Leases, LinesAndFields) {
  const std::string text =
      "1767000000 AA:BB:CC:DD:EE:01 192.168.1.20 * 01:aa:bb:cc:dd:ee:01\n"
      "1767000000 aa-bb-cc-dd-ee-02 192.168.1.21 pixel\n"
      "1767000000 aabb.ccdd.ee03 192.168.1.22 laptop extra fields\n"
      "1767000000 aa:bb:cc:dd:ee:04 127.0.0.1 loop\n"
      "1767000000 aa:bb:cc:dd:ee:05 fe80::1 linklocal\n"
      "1767000000 aa:bb:cc:dd:ee:06 not-an-ip x\n"
      "1767000000 aa:bb:cc:dd:ee:07 192.168.1.23\n"
      "1767000000 zz:bb:cc:dd:ee:08 192.168.1.24 badmac\n"
      "\t1767000000   aa:bb:cc:dd:ee:09\t::ffff:192.168.1.25  mapped\n"
      "1767000001 aa:bb:cc:dd:ee:0a 192.168.1.21 renamed\n";
  const Leases got = ParseLeases(text);
  const Leases want = {
      {"192.168.1.20", {"aa:bb:cc:dd:ee:01", ""}},       {"192.168.1.21", {"aa:bb:cc:dd:ee:0a", "renamed"}},
      {"192.168.1.22", {"aa:bb:cc:dd:ee:03", "laptop"}}, {"192.168.1.25", {"aa:bb:cc:dd:ee:09", "mapped"}},
  };
  EXPECT_EQ(got, want);

  // A line over 64 KiB ends the reading; what came before stays.
  const std::string cut = "1 aa:bb:cc:dd:ee:01 192.168.1.20 a\n" + std::string(70000, 'x') +
                          "\n1 aa:bb:cc:dd:ee:02 192.168.1.21 b\n";
  // The 70000-character line is over the limit of 65536, so the good lease after it is missing
  // too.
  EXPECT_EQ(ParseLeases(cut), (Leases{{"192.168.1.20", {"aa:bb:cc:dd:ee:01", "a"}}}));
}

TEST(Leases, MACForms) {
  struct Case {
    std::string in, want;  // empty: refused
  };
  // Each refusal meets a different check. Five pairs have a good shape but too few bytes, the
  // mixed separators break the rule set by the first one, "0011.2233.445" has a length that does
  // not fit groups of four, and "5g" is no hex pair.
  const Case cases[] = {
      {"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff"},
      {"00-11-22-33-44-55", "00:11:22:33:44:55"},
      {"0011.2233.4455", "00:11:22:33:44:55"},
      {"00:11:22:33:44:55:66:77", "00:11:22:33:44:55:66:77"},
      {"00:11:22:33:44", ""},
      {"00:11-22:33:44:55", ""},
      {"0011.2233.445", ""},
      {"00:11:22:33:44:5g", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = ParseMAC(c.in);
    // An accepted address is never empty, so an empty string can stand for a refusal.
    EXPECT_EQ(got.value_or(""), c.want) << c.in;
  }
}

// Only root can make files another owner holds.
class Trust : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files other owners";
    // The folder must pass the parent check in RootOwned, or every read below would fail for that
    // reason alone.
    fs::permissions(dir_, fs::perms(0755));
  }
  // Runs even when SetUp skips, so the folder made with the fixture is still removed.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_ = testenv::TempDir();
};

TEST_F(Trust, OnlyRootsOwnLeaseFileIsRead) {
  const fs::path f = dir_ / "dhcp.leases";
  WriteFile(f, "1 aa:bb:cc:dd:ee:01 192.168.1.20 phone\n");
  ::chmod(f.c_str(), 0644);
  // An assertion, because the next line dereferences the result.
  ASSERT_TRUE(ReadLeases(f.string()).has_value());
  EXPECT_EQ(ReadLeases(f.string())->at("192.168.1.20").name, "phone");

  ::chmod(f.c_str(), 0666);  // anyone may write it
  EXPECT_FALSE(ReadLeases(f.string()).has_value());
  ::chmod(f.c_str(), 0644);
  // The mode is back to 0644, so only the owner can cause the refusal that follows.
  ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);  // a user's
  EXPECT_FALSE(ReadLeases(f.string()).has_value());
  // Ownership is given back so that the link check below fails because of the link and nothing
  // else.
  ASSERT_EQ(::chown(f.c_str(), 0, 0), 0);

  // A link is never followed, even to root's own file.
  fs::create_symlink(f, dir_ / "link.leases");
  EXPECT_FALSE(ReadLeases((dir_ / "link.leases").string()).has_value());

  // A folder others may write without the sticky bit lets them swap it.
  fs::permissions(dir_, fs::perms(0777));
  EXPECT_FALSE(ReadLeases(f.string()).has_value());
  // Same write bits as the case above plus the sticky bit, which is the only thing that turns the
  // refusal into a read.
  fs::permissions(dir_, fs::perms(01777));
  EXPECT_TRUE(ReadLeases(f.string()).has_value());
  EXPECT_FALSE(ReadLeases((dir_ / "missing").string()).has_value());
}

// Without an end the field keeps its zero value, which Devices takes as no recorded end.
core::Connection Conn(std::string id, std::string inbound, std::string source, core::Instant start,
                      core::Instant end = {}) {
  core::Connection c;
  c.id = std::move(id);
  c.inbound = std::move(inbound);
  c.source_ip = std::move(source);
  c.start = start;
  c.end = end;
  c.chain = {"DIRECT"};
  return c;
}

// Adds connection statistics to the fake engine, so the cast to core::Stats in Devices succeeds.
// Tests fill live and closed directly, and live_fails makes the next read of live connections an
// error.
class StatsEngine : public FakeEngine, public core::Stats, public core::History {
 public:
  failure::Status CloseConnection(std::string_view) override { return failure::Ok(); }
  failure::Result<std::vector<core::Connection>> Connections() override {
    std::lock_guard lock(mu);
    if (live_fails) return std::unexpected(failure::Error{.message = "gone"});
    return live;
  }
  failure::Result<core::Traffic> Totals() override { return core::Traffic{}; }
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override {
    std::lock_guard lock(mu);
    core::ClosedPage page{.next = closed.size()};
    // since is an index into closed and next is its size. With two entries, a first call from 0
    // returns both and next 2, and a call from 2 returns none until another is added.
    for (std::size_t i = since; i < closed.size(); ++i) page.connections.push_back(closed[i]);
    return page;
  }
  std::vector<core::Connection> live;
  std::vector<core::Connection> closed;
  bool live_fails = false;
};

class LANTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The service goes before its data folder is deleted, since it works over that folder.
    svc_.reset();
    fs::remove_all(home_);
  }
  // Must run before Post, Get or Rules, which use svc_ without a check. The extra text is appended
  // as further top-level YAML and usually brings the rules.
  void Open(const std::string& extra = "") {
    port_ = testenv::FreePort();
    WriteFile(home_ / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + std::to_string(port_) +
                                          "\nproxies:\n  - {name: HK1, type: socks, server: 127.0.0.1, port: 1081}\n" +
                                          extra);
    engine_ = std::make_shared<StatsEngine>();
    ServiceOptions o = FakeOptions(home_, engine_);
    // The callback holds its own share of the flag and reads it at each call, so a test can become
    // root in the middle of a run.
    o.is_root = [root = root_] { return root->load(); };
    auto s = Service::New(std::move(o));
    ASSERT_TRUE(s) << s.error().message;
    svc_ = std::move(*s);
  }
  std::pair<int, tree::Tree> Post(std::string path, const tree::Tree& body) {
    return ServeRoute(*svc_, "POST", std::move(path), "", tree::WriteJSON(body));
  }
  std::pair<int, tree::Tree> Get(std::string path) { return ServeRoute(*svc_, "GET", std::move(path), "", ""); }
  // Reads the profile in force, so it shows whether a request really changed anything.
  std::vector<std::string> Rules() { return svc_->CurrentProfile().rules; }

  fs::path home_ = testenv::TempDir();
  // Starts false, so the service takes itself for non-root even when the test process is root.
  std::shared_ptr<std::atomic<bool>> root_ = std::make_shared<std::atomic<bool>>(false);
  int port_ = 0;
  std::shared_ptr<StatsEngine> engine_;
  std::unique_ptr<Service> svc_;
};

TEST_F(LANTest, RouteDeviceRefusesWhatIsNoDevice) {
  Open("rules: [\"MATCH,DIRECT\"]\n");
  struct Case {
    std::string ip, via, message;
  };
  // The address is checked before the route, so the blank route needs a good address to reach its
  // own message; the spaces are trimmed away first.
  const Case cases[] = {
      {"192.168.1.5:80", "direct", "invalid device IP"}, {"192.168.1.0/24", "direct", "invalid device IP"},
      {"127.0.0.1", "direct", "invalid device IP"},      {"fe80::1", "direct", "invalid device IP"},
      {"ff02::1", "direct", "invalid device IP"},        {"224.0.0.5", "direct", "invalid device IP"},
      {"", "direct", "invalid device IP"},                {"192.168.1.5", "   ", "no route given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " via " + c.via);
    auto [status, body] = Post("/v1/devices/route", {{"ip", c.ip}, {"via", c.via}});
    EXPECT_EQ(status, 400) << tree::WriteJSON(body);
    EXPECT_EQ(body["message"], c.message);
  }
  // None of the refused requests has touched the profile.
  EXPECT_EQ(Rules(), (std::vector<std::string>{"MATCH,DIRECT"}));
}

TEST_F(LANTest, RouteDeviceReplacesOnlyItsExactRules) {
  Open(
      "rules:\n"
      "  - DOMAIN,a.test,DIRECT\n"
      "  - SRC-IP-CIDR,192.168.1.5/32,REJECT\n"
      "  - SRC-IP-CIDR,::ffff:192.168.1.5/128,HK1\n"
      "  - SRC-IP-CIDR,192.168.1.0/24,HK1\n"
      "  - SRC-IP-CIDR,192.168.1.50/32,DIRECT\n"
      "  - MATCH,DIRECT\n");
  // A mapped address is routed as plain IPv4.
  auto [s1, routed] = Post("/v1/devices/route", {{"ip", "::ffff:192.168.1.5"}, {"via", " direct "}});
  ASSERT_EQ(s1, 200) << tree::WriteJSON(routed);
  EXPECT_EQ(routed["summary_code"], "device.route");
  // The summary shows the address unmapped and the route word without its spaces.
  EXPECT_EQ(routed["summary"], "device 192.168.1.5 route: direct (new connections; device rule placed first)");
  // Two old rules have become one at the front, and the others keep their order.
  EXPECT_EQ(Rules(), (std::vector<std::string>{"SRC-IP-CIDR,192.168.1.5/32,DIRECT", "DOMAIN,a.test,DIRECT",
                                               "SRC-IP-CIDR,192.168.1.0/24,HK1",
                                               "SRC-IP-CIDR,192.168.1.50/32,DIRECT", "MATCH,DIRECT"}));

  // Any letter case of the word works. The device's rule is removed and nothing takes its place,
  // so the rules replaced earlier do not come back.
  auto [s2, follow] = Post("/v1/devices/route", {{"ip", "192.168.1.5"}, {"via", "FOLLOW"}});
  ASSERT_EQ(s2, 200) << tree::WriteJSON(follow);
  EXPECT_EQ(follow["summary"], "device 192.168.1.5 follows remaining rules");
  EXPECT_EQ(Rules(), (std::vector<std::string>{"DOMAIN,a.test,DIRECT", "SRC-IP-CIDR,192.168.1.0/24,HK1",
                                               "SRC-IP-CIDR,192.168.1.50/32,DIRECT", "MATCH,DIRECT"}));

  // A dry run changes nothing; an IPv6 device gets a /128.
  auto [s3, dry] = Post("/v1/devices/route", {{"ip", "2001:db8::7"}, {"via", "node:HK1"}, {"dry_run", true}});
  ASSERT_EQ(s3, 200) << tree::WriteJSON(dry);
  // Still the four rules left by the previous step.
  EXPECT_EQ(Rules().size(), 4u);
  auto [s4, v6] = Post("/v1/devices/route", {{"ip", "2001:db8::7"}, {"via", "node:HK1"}});
  ASSERT_EQ(s4, 200) << tree::WriteJSON(v6);
  EXPECT_EQ(Rules().front(), "SRC-IP-CIDR,2001:db8::7/128,HK1");
}

TEST_F(LANTest, GatewaySwitch) {
  Open("rules: [\"MATCH,DIRECT\"]\n");
  // Off needs no root, and leaves a record behind.
  auto [s0, off] = Post("/v1/gateway", {{"enabled", false}});
  ASSERT_EQ(s0, 200) << tree::WriteJSON(off);
  EXPECT_EQ(off["summary"], "router mode off: LAN devices are no longer captured");
  // The profile had no gateway section before; switching off creates one.
  ASSERT_TRUE(svc_->CurrentProfile().gateway.has_value());
  EXPECT_FALSE(svc_->CurrentProfile().gateway->enabled);

  auto [s1, refused] = Post("/v1/gateway", {{"enabled", true}});
  // The root flag is still false here, whatever user runs the test.
  EXPECT_EQ(s1, 501) << tree::WriteJSON(refused);
  EXPECT_EQ(refused["error"], "unsupported");
  EXPECT_EQ(refused["message"], "gateway mode needs Linux and root");

  root_->store(true);
  auto [s2, dry] = Post("/v1/gateway", {{"enabled", true}, {"dry_run", true}});
  ASSERT_EQ(s2, 200) << tree::WriteJSON(dry);
  // Neither the request nor the profile names an interface, so the summary falls back to the
  // default.
  EXPECT_EQ(dry["summary"], "router mode on: Ostrel captures every device on br-lan");
  EXPECT_FALSE(svc_->CurrentProfile().gateway->enabled);

  auto [s3, on] = Post("/v1/gateway", {{"enabled", true}, {"interfaces", {"eth1", "wlan0"}}});
  ASSERT_EQ(s3, 200) << tree::WriteJSON(on);
  EXPECT_EQ(on["summary"], "router mode on: Ostrel captures every device on eth1, wlan0");
  EXPECT_EQ(on["summary_args"]["interfaces"], "eth1, wlan0");
  EXPECT_TRUE(svc_->GatewayOn());
  // The interfaces from the request are now stored in the profile, unlike the default name, which
  // is only displayed.
  EXPECT_EQ(svc_->CurrentProfile().gateway->interfaces, (std::vector<std::string>{"eth1", "wlan0"}));
}

TEST_F(LANTest, GatewayRefusedWithEnhancedMode) {
  Open("tun: true\nrules: [\"MATCH,DIRECT\"]\n");
  // Root is granted first because SetGateway checks it before enhanced mode; otherwise the answer
  // would be the root refusal.
  root_->store(true);
  auto [status, body] = Post("/v1/gateway", {{"enabled", true}});
  EXPECT_EQ(status, 422) << tree::WriteJSON(body);
  EXPECT_EQ(body["message"], "router mode and enhanced mode cannot both be on");
}

TEST_F(LANTest, LANAnswer) {
  Open("allow_lan: true\nrules: [\"MATCH,DIRECT\"]\n");
  // A fixed list makes the answer independent of the machine. Only eth0 and br0 should survive:
  // the others are loopback, point-to-point, down, or named like a container link, and DOCKER0
  // shows that letter case does not matter.
  svc_->NetworkSlice().SetInterfaces([]() -> failure::Result<std::vector<Interface>> {
    return std::vector<Interface>{
        {.name = "eth0", .up = true, .addrs = {"fe80::1", "2001:db8::2", "192.168.1.9", "192.168.1.10"}},
        {.name = "lo", .up = true, .loopback = true, .addrs = {"127.0.0.1", "10.9.9.9"}},
        {.name = "DOCKER0", .up = true, .addrs = {"172.17.0.1"}},
        {.name = "veth1234", .up = true, .addrs = {"10.1.0.1"}},
        {.name = "wg0", .up = true, .point_to_point = true, .addrs = {"10.2.0.1"}},
        {.name = "eth1", .up = false, .addrs = {"10.3.0.1"}},
        {.name = "br0", .up = true, .addrs = {"10.0.0.1"}},
    };
  });
  auto [status, lan] = Get("/v1/lan");
  ASSERT_EQ(status, 200) << tree::WriteJSON(lan);
  EXPECT_EQ(lan["listen"], "[::]:" + std::to_string(port_));
  EXPECT_EQ(lan["port"], port_);
  EXPECT_EQ(lan["running"], false);
  // Addresses sort by value across interfaces, so .9 precedes .10 where text order would not, and
  // IPv6 comes last. The link-local fe80::1 is dropped.
  EXPECT_EQ(tree::WriteJSON(lan["addresses"]),
            R"([{"ip":"10.0.0.1","interface":"br0"},{"ip":"192.168.1.9","interface":"eth0"},)"
            R"({"ip":"192.168.1.10","interface":"eth0"},{"ip":"2001:db8::2","interface":"eth0"}])");
  // The service is not root and the profile has no gateway, so there is no status to show.
  EXPECT_FALSE(lan.contains("gateway"));

  svc_->NetworkSlice().SetInterfaces(
      []() -> failure::Result<std::vector<Interface>> { return failure::Fail("no", failure::kUnavailable); });
  auto [s2, failed] = Get("/v1/lan");
  EXPECT_EQ(failed["message"], "cannot enumerate network interfaces");
  EXPECT_EQ(failed["retryable"], true);
}

TEST_F(LANTest, GatewayStatusAndTheDropIn) {
  // A profile copied from a router: shown, but not supported here.
  Open("gateway: {enabled: true}\nrules: [\"MATCH,DIRECT\"]\n");
  const fs::path dropin = home_ / "dnsmasq.d" / "ostrel.conf";
  fs::create_directories(dropin.parent_path());
  WriteFile(dropin, "server=127.0.0.1#1053\n");
  // The folder modes are set explicitly because RootOwned refuses a file whose parent others may
  // write.
  fs::permissions(home_, fs::perms(0755));
  fs::permissions(dropin.parent_path(), fs::perms(0755));
  ::chmod(dropin.c_str(), 0644);
  // The wildcard is in the folder name, so this also covers a drop-in folder whose exact name
  // varies.
  svc_->NetworkSlice().SetLANDNSPattern((home_ / "dnsmasq*.d" / "ostrel.conf").string());
  auto [s1, lan] = Get("/v1/lan");
  ASSERT_EQ(s1, 200) << tree::WriteJSON(lan);
  // The defaults fill in for the interface and DNS address the profile leaves out. lan_dns is
  // false although the file exists, because the service is not root yet.
  EXPECT_EQ(tree::WriteJSON(lan["gateway"]),
            R"({"supported":false,"enabled":true,"interfaces":["br-lan"],"dns_listen":"127.0.0.1:1053","lan_dns":false})");
  if (::geteuid() != 0) GTEST_SKIP() << "the drop-in counts only when root owns it";
  root_->store(true);
  // Only the flag has changed since the first answer; the same file now counts.
  EXPECT_EQ(Get("/v1/lan").second["gateway"]["lan_dns"], true);
  ::chmod(dropin.c_str(), 0666);  // anyone could have written it
  EXPECT_EQ(Get("/v1/lan").second["gateway"]["lan_dns"], false);
}

TEST_F(LANTest, DevicesFromEverySource) {
  Open(
      "rules:\n"
      "  - SRC-IP-CIDR,192.168.1.30/32,HK1\n"
      "  - SRC-IP-CIDR,192.168.1.0/24,DIRECT\n"
      "  - MATCH,DIRECT\n");
  const auto wall = std::chrono::system_clock::now();
  const core::Instant now(wall);
  const core::Instant earlier(wall - std::chrono::hours(1));
  const core::Instant ended(wall - std::chrono::minutes(55));
  usage::Store& store = svc_->UsageSlice().UsageStore();
  // The window is 90 days with today, so the entry 89 days back counts and the one 90 days back
  // does not: 100 + 1 up and 200 + 2 down. The loopback entry is this computer and makes no
  // device.
  store.CountAt(usage::DayKey(now), "", "curl", "DIRECT", 100, 200, "192.168.1.9");
  store.CountAt(usage::DayKeyBefore(now, 89), "", "curl", "DIRECT", 1, 2, "192.168.1.9");
  store.CountAt(usage::DayKeyBefore(now, 90), "", "curl", "DIRECT", 1000, 2000, "192.168.1.9");
  store.CountAt(usage::DayKey(now), "", "curl", "DIRECT", 5, 5, "127.0.0.1");

  engine_->running = true;
  auto active = Conn("live", "socks/socks-in", "192.168.1.40", earlier);
  engine_->live = {active, Conn("mine", "mixed/mixed-in", "127.0.0.1", earlier),
                   Conn("tun", "tun/tun-in", "192.168.1.50", earlier)};
  auto named = Conn("c1", "mixed/mixed-in", "192.168.1.10", earlier, ended);
  named.source_name = "tablet";
  // Both closed connections end at the same moment, which leaves their order to the address text.
  engine_->closed = {Conn("c0", "http/http-in", "192.168.1.9", earlier, ended), std::move(named)};

  const fs::path leases = home_ / "dhcp.leases";
  WriteFile(leases,
            "1 aa:bb:cc:dd:ee:09 192.168.1.9 phone\n1 aa:bb:cc:dd:ee:10 192.168.1.10 lease-name\n"
            "1 aa:bb:cc:dd:ee:60 192.168.1.60 idle\n");
  fs::permissions(home_, fs::perms(0755));
  ::chmod(leases.c_str(), 0644);
  svc_->NetworkSlice().SetLeasePath(leases.string());

  auto [status, list] = Get("/v1/devices");
  ASSERT_EQ(status, 200) << tree::WriteJSON(list);
  EXPECT_EQ(list["days"], 90);
  std::vector<std::string> ips;
  for (const tree::Tree& d : list["devices"]) ips.push_back(d["ip"].get<std::string>());
  // The active one first; .10 and .9 share their last time, so text order.
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.40", "192.168.1.10", "192.168.1.9", "192.168.1.30"}));
  const tree::Tree& live = list["devices"][0];
  EXPECT_EQ(live["active"], 1);
  EXPECT_EQ(live["recent"].size(), 1u);
  const tree::Tree& tablet = list["devices"][1];
  EXPECT_EQ(tablet["name"], "tablet");
  EXPECT_FALSE(tablet.contains("mac"));  // leases are not read outside router mode
  const tree::Tree& nine = list["devices"][2];
  EXPECT_EQ(nine["up"], 101);
  EXPECT_EQ(nine["down"], 202);
  // The /24 rule covers this device but is not its own, so it is shown as following the rules.
  EXPECT_EQ(nine["route"], "follow");
  const tree::Tree& ruled = list["devices"][3];
  // This device is known only from its rule, so it has no traffic and no last seen time.
  EXPECT_EQ(ruled["up"], 0);
  EXPECT_FALSE(ruled.contains("last_seen"));
  EXPECT_EQ(ruled["policy"], "HK1");
  EXPECT_EQ(ruled["route"], "node:HK1");

  // Router mode as root: TUN connections count, leases add names and
  // hardware addresses, and a device with only a lease is listed.
  if (::geteuid() != 0) GTEST_SKIP() << "the lease file counts only when root owns it";
  // Two things are needed: the flag makes the service read the leases, and the file must really
  // belong to root, which it does when the process runs as root.
  root_->store(true);
  ASSERT_EQ(Post("/v1/gateway", {{"enabled", true}}).first, 200);
  auto [s2, routed] = Get("/v1/devices");
  ASSERT_EQ(s2, 200) << tree::WriteJSON(routed);
  ips.clear();
  for (const tree::Tree& d : routed["devices"]) ips.push_back(d["ip"].get<std::string>());
  EXPECT_EQ(ips, (std::vector<std::string>{"192.168.1.40", "192.168.1.50", "192.168.1.10", "192.168.1.9",
                                           "192.168.1.30", "192.168.1.60"}));
  // The connection's name still wins over "lease-name", while the MAC comes from the lease.
  EXPECT_EQ(routed["devices"][2]["name"], "tablet");
  EXPECT_EQ(routed["devices"][2]["mac"], "aa:bb:cc:dd:ee:10");
  EXPECT_EQ(routed["devices"][3]["name"], "phone");
  EXPECT_EQ(routed["devices"][5]["name"], "idle");

  // The usage series labels devices with these names.
  auto [s3, series] = ServeRoute(*svc_, "GET", "/v1/stats/series", "by=device&range=7d", "");
  ASSERT_EQ(s3, 200) << tree::WriteJSON(series);
  EXPECT_EQ(series["items"][0]["name"], "192.168.1.9");
  EXPECT_EQ(series["items"][0]["label"], "phone");

  // One failing source is enough to turn the whole list into an error, although usage, leases and
  // rules could still be read.
  engine_->live_fails = true;
  auto [s4, failed] = Get("/v1/devices");
  EXPECT_EQ(failed["message"], "cannot read device connections");
}

}  // namespace
}  // namespace ostrel::daemon::network
