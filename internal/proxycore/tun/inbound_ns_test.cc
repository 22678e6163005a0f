// The "tun" inbound with auto_route in a network namespace of the test's
// own (unshare -rn). A second namespace behind a veth pair holds an HTTP
// server on 10.9.0.2, 10.9.0.3 and fd09::2. Plain curl (no proxy settings)
// to 10.9.0.2 and to fd09::2 goes into the device, through the engine and
// out through dante on loopback, whose own connections leave from 10.9.0.1
// and fd09::1 (rules of the test keep them off the device). 10.9.0.3 is a
// route_exclude_address and never meets the engine. UDP DNS to any address
// is answered by the engine's fake-IP server, and UDP to 10.9.0.9 goes out
// directly to an echo on 10.9.0.3, its replies coming back as from
// 10.9.0.9; UDP to 10.9.0.10 reaches the same echo through ss-server on
// loopback. With auto_redirect the same curl reaches the engine through
// nftables instead of the device. After close, and after the engine was
// killed and a new one started and closed, the rules, routes and nftables
// are as before.
//
// The test program runs itself again inside the namespace; the outer run
// only checks how the inner one ended.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <unordered_set>
#include <thread>

#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/tun/packet.h"

namespace ostrel::proxycore::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kInside = "OSTREL_TUN_NAMESPACE";

bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
std::string Out(const std::vector<std::string>& argv) { return testenv::RunProgram(argv).out; }
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

TEST(TunNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  for (const char* p : {"unshare", "nsenter", "ip", "curl", "ping", "/usr/sbin/danted"}) {
    if (!prototest::HasProgram(p) && !fs::exists(p)) GTEST_SKIP() << p << " missing";
  }
  if (!Sh("unshare -rn sh -c 'ip tuntap add mode tun dev probe0'")) {
    GTEST_SKIP() << "network namespaces with a TUN device are not available here";
  }
  prototest::TempDir run;
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "XDG_RUNTIME_DIR=" + run.path().string(),
                                "unshare", "-rn", SelfPath(), "--gtest_filter=TunInsideTest.*"},
                               std::chrono::seconds(200));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out << r.err;
}

// Everything of the namespace's routing that the engine may touch.
std::string RoutingState() {
  std::string s = Out({"ip", "rule"}) + Out({"ip", "-6", "rule"}) + Out({"ip", "route", "show", "table", "all"}) +
                  Out({"ip", "-6", "route", "show", "table", "all"});
  if (prototest::HasProgram("nft")) s += Out({"nft", "list", "ruleset"});
  return s;
}

// One datagram read from `s` within its SO_RCVTIMEO, through the system
// call: asio's blocking receive would wait on past the time-out.
std::optional<std::size_t> ReceiveFrom(asio::ip::udp::socket& s, asio::mutable_buffer buf,
                                       asio::ip::udp::endpoint& from, int& error) {
  socklen_t len = static_cast<socklen_t>(from.capacity());
  const ssize_t n = ::recvfrom(s.native_handle(), buf.data(), buf.size(), 0, from.data(), &len);
  error = n < 0 ? errno : 0;
  if (n < 0) return std::nullopt;
  from.resize(len);
  return static_cast<std::size_t>(n);
}

// One datagram to addr:port and its answer, "" when none comes; the
// answer must come from addr:port. Tries a few times (the echo may be
// starting).
std::string UdpExchange(const std::string& addr, std::uint16_t port, const std::string& payload) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  ::timeval tv{1, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const asio::ip::udp::endpoint to(asio::ip::make_address(addr), port);
  for (int i = 0; i < 5; ++i) {
    s.send_to(asio::buffer(payload), to);
    std::vector<char> buf(65536);
    asio::ip::udp::endpoint from;
    int error = 0;
    auto n = ReceiveFrom(s, asio::buffer(buf), from, error);
    if (!n) continue;
    EXPECT_EQ(from, to) << "the answer comes from the address asked";
    return std::string(buf.data(), *n);
  }
  return "";
}

// One UDP query to addr:53 from this namespace; the answer's addresses.
std::vector<netaddr::Addr> QueryDns(const std::string& addr, const std::string& name) {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  ::timeval tv{3, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string q = prototest::DnsQuery(0x4242, name);
  s.send_to(asio::buffer(q), asio::ip::udp::endpoint(asio::ip::make_address(addr), 53));
  std::vector<std::uint8_t> buf(2048);
  asio::ip::udp::endpoint from;
  int error = 0;
  auto n = ReceiveFrom(s, asio::buffer(buf), from, error);
  if (!n) return {};
  EXPECT_EQ(from.address().to_string(), addr) << "the answer comes from the address asked";
  return dns::AnswerAddresses(dns::Wire(buf.data(), *n));
}

class TunInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_TRUE(Sh("ip link set lo up"));
    // The far side: a namespace of its own, joined by a veth pair.
    far_ = std::make_unique<testenv::Child>(std::vector<std::string>{"unshare", "-n", "sleep", "600"},
                                            dir_.path() / "far.log");
    const std::string self_ns = fs::read_symlink("/proc/self/ns/net").string();
    far_ns_ = "/proc/" + std::to_string(far_->pid()) + "/ns/net";
    for (int i = 0; i < 200; ++i) {
      std::error_code ec;
      auto ns = fs::read_symlink(far_ns_, ec);
      if (!ec && ns.string() != self_ns) break;
      std::this_thread::sleep_for(10ms);
    }
    const std::string far = "nsenter --net=" + far_ns_ + " ";
    ASSERT_TRUE(Sh("ip link add veth0 type veth peer name veth1 netns " + std::to_string(far_->pid())));
    // No link-local address: it would appear late and change the routes.
    ASSERT_TRUE(Sh("ip link set veth0 addrgenmode none && ip addr add 10.9.0.1/24 dev veth0 && "
                   "ip -6 addr add fd09::1/64 dev veth0 nodad && ip link set veth0 up"));
    ASSERT_TRUE(Sh(far + "sh -c 'ip link set lo up && ip addr add 10.9.0.2/24 dev veth1 && "
                         "ip addr add 10.9.0.3/24 dev veth1 && ip -6 addr add fd09::2/64 dev veth1 nodad && "
                         "ip link set veth1 up'"));
    // dante's connections leave from 10.9.0.1 or fd09::1 and stay off the device.
    ASSERT_TRUE(Sh("ip rule add from 10.9.0.1 lookup main pref 100"));
    ASSERT_TRUE(Sh("ip -6 rule add from fd09::1 lookup main pref 100"));
    // The HTTP server's sockets are made by a thread inside the far namespace.
    std::thread([this] {
      int fd = ::open(far_ns_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) return;
      ::close(fd);
      http_ = std::make_unique<testenv::HttpServer>(std::vector<std::string>{"10.9.0.2", "10.9.0.3", "fd09::2"});
    }).join();
    ASSERT_TRUE(http_) << "HTTP server in the far namespace";
    echo_ = std::make_unique<testenv::Child>(
        std::vector<std::string>{"nsenter", "--net=" + far_ns_, "python3", "-c",
                                 "import socket\n"
                                 "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                                 "s.bind(('10.9.0.3', 7007))\n"
                                 "while True:\n"
                                 "    d, a = s.recvfrom(65536)\n"
                                 "    s.sendto(d, a)\n"},
        dir_.path() / "echo.log");
    dante_port_ = testenv::FreePort();
    dante_ = StartDante();
    ASSERT_TRUE(dante_->ok) << dante_->Log();
    ss_port_ = testenv::FreePort();
    ss_ = peers::StartSsServer(dir_.path(), ss_port_, "tun-pw", "aes-128-gcm", "", true);
    ASSERT_TRUE(ss_->ok) << ss_->Log();
    before_ = RoutingState();
  }

  void TearDown() override {
    if (!far_) return;
    Sh("ip link del veth0");
    Sh("ip rule del pref 100");
    Sh("ip -6 rule del pref 100");
  }

  // dante on 127.0.0.1 whose connections leave from 10.9.0.1 (fd09::1). Only root
  // exists in the namespace, so it keeps root for its unprivileged work.
  std::unique_ptr<peers::Peer> StartDante() const {
    const fs::path conf = dir_.path() / "danted.conf";
    peers::WriteText(conf, "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(dante_port_) +
                               "\nexternal: 10.9.0.1\nexternal: fd09::1\nsocksmethod: none\nclientmethod: none\n"
                               "user.privileged: root\nuser.unprivileged: root\n"
                               "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                               "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n  command: connect\n}\n"
                               "socks pass {\n  from: 0.0.0.0/0 to: ::/0\n  command: connect\n}\n");
    return peers::StartPeer({"/usr/sbin/danted", "-f", conf.string(), "-N", "1", "-p",
                             (dir_.path() / "danted.pid").string()},
                            dir_.path() / "danted.log", dante_port_);
  }

  std::string Doc(bool auto_redirect = false, int mtu = 0) const {
    json tun = {{"type", "tun"},
                {"auto_redirect", auto_redirect},
                {"tag", "tun-in"},
                {"interface_name", "ostrel-tun"},
                {"address", {"172.19.0.1/30", "fdfe:dcba:9876::1/126"}},
                {"auto_route", true},
                {"strict_route", true},
                {"stack", "system"},
                {"route_exclude_address", {"10.9.0.3/32"}}};
    if (mtu != 0) tun["mtu"] = mtu;
    json doc = json::parse(testenv::Doc(
        {tun},
        {{{"type", "socks"}, {"tag", "dante"}, {"server", "127.0.0.1"}, {"server_port", dante_port_}},
         {{"type", "shadowsocks"}, {"tag", "ss"}, {"server", "127.0.0.1"}, {"server_port", ss_port_},
          {"method", "aes-128-gcm"}, {"password", "tun-pw"}},
         {{"type", "block"}, {"tag", "blocked"}}},
        {{{"port", 53}, {"action", "hijack-dns"}},
         // UDP to 10.9.0.9 goes out directly to the echo on the excluded
         // 10.9.0.3, and its replies come back as from 10.9.0.9.
         {{"ip_cidr", {"10.9.0.9/32"}}, {"action", "route"}, {"outbound", "DIRECT"}, {"override_address", "10.9.0.3"}},
         // UDP to 10.9.0.10 goes to the same echo through the shadowsocks
         // node, whose own datagrams to the excluded address miss the device.
         {{"ip_cidr", {"10.9.0.10/32"}}, {"action", "route"}, {"outbound", "ss"}, {"override_address", "10.9.0.3"}},
         // TCP to 10.9.0.7 is dialled directly to 10.9.0.2, an address the
         // device captures: only the engine's socket mark keeps that dial
         // from coming back into the device.
         {{"ip_cidr", {"10.9.0.7/32"}}, {"action", "route"}, {"outbound", "DIRECT"}, {"override_address", "10.9.0.2"}},
         // 10.9.0.8 goes to an outbound that refuses everything.
         {{"ip_cidr", {"10.9.0.8/32"}}, {"action", "route"}, {"outbound", "blocked"}}},
        "dante"));
    doc["route"]["find_process"] = true;
    doc["dns"] = {{"servers", {{{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}}}},
                  {"final", "fake"}};
    return doc.dump();
  }

  std::string Url(const std::string& host, std::size_t n) const {
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(http_->port()) + "/bytes/" + std::to_string(n);
  }

  prototest::TempDir dir_;
  std::unique_ptr<testenv::Child> far_;
  std::string far_ns_;
  std::unique_ptr<testenv::HttpServer> http_;
  std::unique_ptr<testenv::Child> echo_;
  int dante_port_ = 0;
  std::unique_ptr<peers::Peer> dante_;
  int ss_port_ = 0;
  std::unique_ptr<peers::Peer> ss_;
  std::string before_;
};

TEST_F(TunInsideTest, CurlThroughTheDeviceDnsAndExcludedAddress) {
  {
    testenv::Core core(Doc());
    ASSERT_TRUE(core.ok()) << core.error;
    EXPECT_NE(RoutingState(), before_) << "auto_route added its rules";

    // TCP: through the device, the engine and dante, and back.
    auto c = testenv::Curl({Url("10.9.0.2", 3 << 20)});
    EXPECT_EQ(c.code, 0) << c.err << dante_->Log();
    EXPECT_EQ(c.http, 200);
    EXPECT_EQ(c.size_download, 3 << 20);

    // The same over IPv6.
    auto c6 = testenv::Curl({"-g", Url("fd09::2", 1 << 20)});
    EXPECT_EQ(c6.code, 0) << c6.err << dante_->Log();
    EXPECT_EQ(c6.size_download, 1 << 20);

    // A direct dial to a captured address leaves past the device.
    auto d = testenv::Curl({Url("10.9.0.7", 1000)});
    EXPECT_EQ(d.code, 0) << d.err;
    EXPECT_EQ(d.size_download, 1000);

    // The excluded address is reached without the engine.
    auto x = testenv::Curl({Url("10.9.0.3", 1000)});
    EXPECT_EQ(x.code, 0) << x.err;
    EXPECT_EQ(x.size_download, 1000);

    // UDP: a DNS query to an address of the far side is answered by the
    // engine's fake-IP server.
    auto answer = QueryDns("10.9.0.2", "tun-hijack.test");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_TRUE(netaddr::Prefix::Parse("198.18.0.0/15")->Contains(answer[0])) << answer[0].String();

    // UDP to an outbound and back.
    EXPECT_EQ(UdpExchange("10.9.0.9", 7007, "ping through the device"), "ping through the device");

    // The TCP connections end with curl; the UDP session stays until its
    // timeout.
    auto live_tcp = [&] {
      for (const auto& conn : core.tracker->Live()) {
        if (conn.metadata.network == adapter::Network::kTCP) return true;
      }
      return false;
    };
    for (int i = 0; i < 500 && live_tcp(); ++i) std::this_thread::sleep_for(10ms);
    std::vector<stat::Connection> seen = core.tracker->Closed();
    for (auto& conn : core.tracker->Live()) seen.push_back(conn);
    bool curl_seen = false, curl6_seen = false, udp_seen = false;
    for (const auto& conn : seen) {
      const auto& md = conn.metadata;
      EXPECT_EQ(md.inbound_type, "tun");
      EXPECT_NE(md.destination.String(), "10.9.0.3") << "an excluded address met the engine";
      if (md.network == adapter::Network::kTCP) {
        EXPECT_EQ(md.process_name, "curl") << "the engine's own dial to " << md.destination.String() << " met the device";
      }
      if (md.destination.String() == "10.9.0.7") {
        EXPECT_EQ(conn.outbound, "DIRECT");
      }
      if (md.network == adapter::Network::kTCP && md.destination.String() == "10.9.0.2") {
        curl_seen = true;
        EXPECT_EQ(md.source.String(), "172.19.0.1");
        EXPECT_EQ(md.port, http_->port());
        EXPECT_EQ(md.process_name, "curl");
        EXPECT_EQ(conn.outbound, "dante");
        EXPECT_GT(conn.download, 3 << 20) << "body and head";
      }
      if (md.network == adapter::Network::kUDP && md.destination.String() == "10.9.0.9") {
        udp_seen = true;
        EXPECT_EQ(conn.outbound, "DIRECT");
        EXPECT_EQ(md.port, 7007);
      }
      if (md.destination.String() == "fd09::2") {
        curl6_seen = true;
        EXPECT_EQ(md.source.String(), "fdfe:dcba:9876::1");
        EXPECT_EQ(md.process_name, "curl");
      }
    }
    EXPECT_TRUE(curl_seen) << "curl's connection in the tracker";
    EXPECT_TRUE(curl6_seen) << "curl's IPv6 connection in the tracker";
    EXPECT_TRUE(udp_seen) << "the UDP session in the tracker";
  }
  EXPECT_EQ(RoutingState(), before_) << "everything auto_route added is gone after close";
}

// A TCP segment of no connection (an ACK) from the device's address to
// 10.9.0.2:80 through a raw socket; true once its reset comes back within a
// second, from there, with the segment's acknowledgement as its sequence.
bool ResetComesBack() {
  int tx = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
  int rx = ::socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  if (tx < 0 || rx < 0) return false;
  ::timeval tv{1, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const auto src = *netaddr::Addr::Parse("172.19.0.1"), dst = *netaddr::Addr::Parse("10.9.0.2");
  std::vector<std::uint8_t> p = BuildUdp(src, 45678, dst, 80, std::vector<std::uint8_t>(12, 0));
  // The UDP packet's 20 bytes after the IP header become a bare TCP header.
  std::fill(p.begin() + 20, p.end(), 0);
  p[9] = kProtoTCP;
  p[20] = 45678 >> 8;
  p[21] = 45678 & 0xff;
  p[23] = 80;
  p[28] = 1, p[29] = 2, p[30] = 3, p[31] = 4;  // the acknowledgement
  p[32] = 5 << 4;
  p[33] = kTcpAck;
  p[34] = 0xff;
  p[10] = p[11] = 0;
  const std::uint16_t h = Ipv4HeaderChecksum(p);
  p[10] = static_cast<std::uint8_t>(h >> 8), p[11] = static_cast<std::uint8_t>(h);
  auto info = ParsePacket(p);
  if (!info) return false;
  const std::uint16_t c = TransportChecksum(p, *info);
  p[36] = static_cast<std::uint8_t>(c >> 8), p[37] = static_cast<std::uint8_t>(c);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  std::memcpy(&to.sin_addr, dst.data(), 4);
  bool got = ::sendto(tx, p.data(), p.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
             static_cast<ssize_t>(p.size());
  for (bool seen = false; got && !seen;) {
    std::uint8_t buf[2048];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    if (n <= 0) {
      got = false;
      break;
    }
    auto r = ParsePacket(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)));
    seen = r && r->src == dst && r->sport == 80 && r->dport == 45678 && (r->tcp_flags & kTcpRst) &&
           buf[r->l4 + 4] == 1 && buf[r->l4 + 7] == 4;
  }
  ::close(tx);
  ::close(rx);
  return got;
}

// With a device MTU of 1500: ping to addresses behind the device is
// answered by the engine; a 4,000-byte UDP datagram leaves this side's
// kernel in fragments, goes whole to the echo and comes back, both through
// the DIRECT route and through the shadowsocks node (ss-server on
// loopback); a TCP segment of no
// connection gets a reset; a datagram the outbound refuses gets a port
// unreachable.
TEST_F(TunInsideTest, PingFragmentedUdpAndResets) {
  testenv::Core core(Doc(false, 1500));
  ASSERT_TRUE(core.ok()) << core.error;
  for (const char* to : {"10.9.0.2", "fd09::2"}) {
    auto ping = testenv::RunProgram({"ping", "-c", "3", "-i", "0.2", "-W", "2", to}, std::chrono::seconds(20));
    EXPECT_EQ(ping.code, 0) << to << ": " << ping.out << ping.err;
    EXPECT_NE(ping.out.find("3 received"), std::string::npos) << ping.out;
  }
  const std::string big = prototest::Pattern(4000);
  EXPECT_TRUE(UdpExchange("10.9.0.9", 7007, big) == big) << "the 4,000-byte datagram came back whole";
  // ss-server sends its datagrams unfragmented: the far link takes them whole.
  ASSERT_TRUE(Sh("ip link set veth0 mtu 9000 && nsenter --net=" + far_ns_ + " ip link set veth1 mtu 9000"));
  EXPECT_TRUE(UdpExchange("10.9.0.10", 7007, big) == big) << "the 4,000-byte datagram through the node" << ss_->Log();
  bool via_node = false;
  for (const auto& conn : core.tracker->Live()) {
    via_node |= conn.metadata.network == adapter::Network::kUDP && conn.metadata.destination.String() == "10.9.0.10" &&
                conn.outbound == "ss" && conn.upload >= 4000;
  }
  EXPECT_TRUE(via_node) << "the UDP session to 10.9.0.10 went through the shadowsocks node";
  EXPECT_TRUE(ResetComesBack());
  // A datagram the outbound refuses is answered as by a closed port: the
  // connected socket reads "connection refused".
  asio::io_context io;
  asio::ip::udp::socket u(io, asio::ip::udp::v4());
  ::timeval tv{2, 0};
  ::setsockopt(u.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  u.connect(asio::ip::udp::endpoint(asio::ip::make_address("10.9.0.8"), 9));
  u.send(asio::buffer(std::string("anyone there?")));
  std::vector<char> buf(64);
  asio::ip::udp::endpoint from;
  int error = 0;
  EXPECT_FALSE(ReceiveFrom(u, asio::buffer(buf), from, error));
  EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);
}

// With auto_redirect, nftables hands this computer's TCP to the engine's
// redirect listener before it reaches the device.
TEST_F(TunInsideTest, RedirectedConnectionsGoThroughTheRouter) {
  if (!prototest::HasProgram("nft")) GTEST_SKIP() << "nft missing";
  {
    testenv::Core core(Doc(true));
    ASSERT_TRUE(core.ok()) << core.error;
    EXPECT_NE(Out({"nft", "list", "ruleset"}), "") << "the redirect table";
    auto c = testenv::Curl({Url("10.9.0.2", 1 << 20)});
    EXPECT_EQ(c.code, 0) << c.err << dante_->Log();
    EXPECT_EQ(c.size_download, 1 << 20);
    // The body never went through the device.
    const std::string tx = testenv::ReadFile("/sys/class/net/ostrel-tun/statistics/tx_bytes");
    EXPECT_LT(std::stoll(tx.empty() ? "0" : tx), 1 << 20);
    ASSERT_TRUE(core.WaitIdle());
    auto seen = core.tracker->Closed();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].metadata.inbound_type, "tun");
    EXPECT_EQ(seen[0].metadata.destination.String(), "10.9.0.2");
    EXPECT_EQ(seen[0].metadata.process_name, "curl");
    EXPECT_EQ(seen[0].outbound, "dante");
  }
  EXPECT_EQ(RoutingState(), before_);
}

TEST_F(TunInsideTest, AKilledEngineIsCleanedUpAtTheNextStart) {
  const fs::path doc = dir_.path() / "core.json";
  peers::WriteText(doc, Doc());
  {
    testenv::Child core({OSTREL_CORERUN, "-workers", "1", doc.string()}, dir_.path() / "core.log");
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
      up = RoutingState() != before_ && Out({"ip", "rule"}).find("lookup 2022") != std::string::npos;
      if (!up) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(up) << testenv::ReadFile(dir_.path() / "core.log.err");
    ::kill(core.pid(), SIGKILL);
    core.Wait(5s);
  }
  EXPECT_NE(RoutingState(), before_) << "a killed engine leaves its rules";
  {
    testenv::Core core(Doc());
    ASSERT_TRUE(core.ok()) << core.error;
    auto c = testenv::Curl({Url("10.9.0.2", 1000)});
    EXPECT_EQ(c.size_download, 1000) << c.err;
  }
  EXPECT_EQ(RoutingState(), before_);
}

// The document of Doc() with a second dante outbound, "dante2", and TCP to
// 10.9.0.2 routed to `via`.
std::string RoutedDoc(const std::string& doc, int dante_port, const std::string& via) {
  json d = json::parse(doc);
  d["outbounds"].push_back({{"type", "socks"}, {"tag", "dante2"}, {"server", "127.0.0.1"}, {"server_port", dante_port}});
  auto& rules = d["route"]["rules"];
  json rule = {{"ip_cidr", {"10.9.0.2/32"}}, {"network", "tcp"}, {"outbound", via}};
  rules.insert(rules.begin() + 1, rule);
  return d.dump();
}

// A download through the device goes on, whole, across 20 reloads of the
// document, on the instance that took it; after each reload a new
// connection follows the new rule at once and DNS through the device is
// answered. The device, its routes and the old instances go at the end.
TEST_F(TunInsideTest, ReloadsKeepTheDownloadAndRouteNewFlows) {
  auto tracker = std::make_shared<stat::Tracker>();
  testenv::Reloads reloads;
  ASSERT_TRUE(reloads.Next(testenv::Created(RoutedDoc(Doc(), dante_port_, "dante"), tracker)));
  // Among the old instances from the first reload until Close below.
  instance::Instance* first = reloads.running.get();
  // 'x' bytes at 16 MB/s: about 10 s.
  constexpr std::size_t kSize = 160 << 20;
  const auto want = testenv::RunProgram({"sh", "-c", "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x | sha256sum"});
  testenv::Child download({"sh", "-c", "curl -sS --max-time 120 --limit-rate 16M " + Url("10.9.0.2", kSize) + " | sha256sum"},
                          dir_.path() / "download");
  auto live_download = [&] {
    for (const auto& c : tracker->Live()) {
      if (c.metadata.destination.String() == "10.9.0.2") return true;
    }
    return false;
  };
  for (int i = 0; i < 500 && !live_download(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(live_download());
  EXPECT_EQ(first->open_clients(), 1u);

  std::unordered_set<stat::UUID, stat::UUIDHash> seen;
  for (int i = 1; i <= 20; ++i) {
    const std::string via = i % 2 == 1 ? "dante2" : "dante";
    auto next = testenv::Created(RoutedDoc(Doc(), dante_port_, via), tracker);
    ASSERT_NE(next, nullptr);
    ASSERT_TRUE(reloads.Next(std::move(next))) << "reload " << i;

    auto c = testenv::Curl({Url("10.9.0.2", 1000)});
    ASSERT_EQ(c.size_download, 1000) << "reload " << i << ": " << c.err;
    std::optional<stat::Connection> fresh;
    for (int w = 0; w < 500 && !fresh; ++w) {
      for (const auto& conn : tracker->Closed()) {
        if (conn.metadata.network == adapter::Network::kTCP && !seen.contains(conn.id)) fresh = conn;
      }
      if (!fresh) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(fresh) << "reload " << i;
    seen.insert(fresh->id);
    EXPECT_EQ(fresh->metadata.destination.String(), "10.9.0.2");
    EXPECT_EQ(fresh->outbound, via) << "reload " << i;
    EXPECT_EQ(QueryDns("10.9.0.2", "reload" + std::to_string(i) + ".test").size(), 1u) << "reload " << i;
  }
  EXPECT_TRUE(live_download()) << "the download ended before the last reload";
  ASSERT_EQ(download.Wait(150s), 0);
  EXPECT_EQ(testenv::ReadFile(dir_.path() / "download"), want.out) << testenv::ReadFile(dir_.path() / "download.err");
  // The first instance carried the download alone, and may go now.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (first->open_clients() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(first->open_clients(), 0u);
  // The others hold DNS sessions until their idle time.
  for (auto& o : reloads.old) ASSERT_TRUE(o->Close());
  // The device still runs for the running instance.
  auto after = testenv::Curl({Url("10.9.0.2", 1000)});
  EXPECT_EQ(after.size_download, 1000) << after.err;
  ASSERT_TRUE(reloads.running->Close());
  EXPECT_EQ(RoutingState(), before_) << "the last instance took the device and its routes away";
}

// A document whose TUN options differ cannot take the device over: the
// engine must close the running instance first.
TEST_F(TunInsideTest, ChangedDeviceOptionsCannotReplace) {
  auto tracker = std::make_shared<stat::Tracker>();
  auto a = testenv::Created(Doc(), tracker);
  auto b = testenv::Created(Doc(false, 1500), tracker);
  auto none = testenv::Created(testenv::Doc(json::array(), json::array(), json::array(), "DIRECT"), tracker);
  ASSERT_TRUE(a && b && none);
  EXPECT_TRUE(a->CanReplace(*a));
  EXPECT_FALSE(b->CanReplace(*a));
  EXPECT_FALSE(none->CanReplace(*a));
  EXPECT_TRUE(a->CanReplace(*none));
  EXPECT_FALSE(a->CanHandOver()) << "the device cannot stay while another process makes its own";
}

}  // namespace
}  // namespace ostrel::proxycore::tun
