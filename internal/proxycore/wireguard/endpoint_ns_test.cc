// The endpoint against wireguard-go in a network namespace of the test's
// own (unshare -rnm): wireguard-go runs the peer on a TUN device there
// with 10.7.0.1/24, an HTTP server and a UDP echo listen on that address,
// and the engine's mixed inbound routes everything to the endpoint. curl
// fetches through the mixed port; a client key the peer does not know
// never completes the handshake and says so in the log.
//
// The test program runs itself again inside the namespace; the outer run
// only checks how the inner one ended.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/b64/b64.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/wireguard/endpoint.h"

namespace ostrel::proxycore::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set to 1 for the inner run. It tells the two runs apart, so the outer test does not start itself
// again and the inner ones skip outside the namespace.
constexpr const char* kInside = "OSTREL_WG_NAMESPACE";
constexpr const char* kSocket = "/run/wireguard/wg0.sock";

// True only for exit status 0. The redirection covers the last command of a chain joined with &&,
// so earlier ones may still print.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }
std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The endpoint's configuration takes keys in base64, while wireguard-go's control socket takes
// them in hex, hence the two helpers.
std::string B64(const Key& k) { return b64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), 32)); }
std::string HexKey(const Key& k) { return cipher::Hex(k); }

TEST(WireGuardNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  for (const char* p : {"unshare", "ip", "wireguard-go", "curl"}) {
    if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
  }
  // Having the program is not enough, as the kernel or a container may forbid such namespaces, so
  // one is tried first with a command that does nothing.
  if (!Sh("unshare -rnm true")) GTEST_SKIP() << "user, network and mount namespaces are not available here";
  // wireguard-go keeps its control socket in /run/wireguard: a private /run.
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rnm", "sh", "-c",
                                "mount -t tmpfs tmpfs /run && mkdir -p /run/wireguard && exec \"$0\" \"$@\"",
                                SelfPath(), "--gtest_filter=WireGuardInsideTest.*"},
                               std::chrono::seconds(150));
  // The shell replaces itself with the test program through exec, where $0 is SelfPath() and $@
  // the filter, so this is the inner run's own exit code.
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Exit code 0 would also result if the inner tests were skipped, so the number that passed is
  // checked as well. It must follow the number of WireGuardInsideTest cases.
  EXPECT_NE(r.out.find("[  PASSED  ] 5 tests"), std::string::npos) << r.out << r.err;
}

// One request on wireguard-go's control socket; the reply text.
std::string Uapi(const std::string& request) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies one byte less than the array holds; with sa zeroed above, the path stays terminated.
  std::strncpy(sa.sun_path, kSocket, sizeof sa.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    // An empty reply lacks "errno=0", so the check in SetUp fails on it.
    return "";
  }
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
    // A blank line ends a reply. Stopping there avoids waiting for the other side to close the
    // connection.
    if (out.find("\n\n") != std::string::npos) break;
  }
  close(fd);
  return out;
}

// A UDP echo on one address, in a thread of its own.
class Echo {
 public:
  // Port 0 lets the system choose a free one, which port() reports. The thread starts in the
  // constructor's body, when the socket and stop_ already exist.
  explicit Echo(const std::string& host) : sock_(io_, {asio::ip::make_address(host), 0}) {
    thread_ = std::thread([this] {
      char buf[2048];
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      for (;;) {
        std::size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec || stop_) return;
        sock_.send_to(asio::buffer(buf, n), from, 0, ec);
      }
    });
  }
  ~Echo() {
    // Must come before the poke below. The thread sits in a blocking receive, and a datagram
    // arriving with stop_ still false would be echoed and the thread would block again, leaving
    // join waiting.
    stop_ = true;
    boost::system::error_code ec;
    // The poke is sent from an IPv4 socket, so the echo has to listen on an IPv4 address.
    asio::ip::udp::socket poke(io_, asio::ip::udp::v4());
    poke.send_to(asio::buffer("x", 1), sock_.local_endpoint(), 0, ec);
    thread_.join();
  }
  std::uint16_t port() const { return sock_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::udp::socket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A started instance of the core's own types, with its log.
struct Engine {
  std::unique_ptr<instance::Instance> inst;
  std::shared_ptr<prototest::LogCollector> logs = std::make_shared<prototest::LogCollector>();
  std::string error;

  // Parses, creates and starts in turn. A failure at any step leaves its message in error and inst
  // null, so tests check error before anything else. Log() works in either case, because logs is
  // created up front.
  explicit Engine(const std::string& json) {
    auto regs = instance::DefaultRegistries();
    auto opts = instance::Parse(regs, json);
    if (!opts) {
      error = opts.error().message;
      return;
    }
    instance::InstanceOptions io;
    io.workers = 2;
    io.console_log = false;
    io.log_writer = logs;
    auto i = instance::Instance::Create(regs, std::move(*opts), io);
    if (!i) {
      error = i.error().message;
      return;
    }
    if (auto s = (*i)->Start(); !s) {
      error = s.error().message;
      return;
    }
    // Kept only once started; an instance whose Start failed is destroyed when the constructor
    // returns.
    inst = std::move(*i);
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : logs->Lines()) all += l + "\n";
    return all;
  }
};

// Gives each test a fresh wireguard-go peer with new keys, a new port and an HTTP server inside
// the tunnel.
class WireGuardInsideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    ASSERT_TRUE(Sh("ip link set lo up"));
    // The previous test's peer may still be going away.
    for (int i = 0; i < 200 && Sh("ip link show wg0"); ++i) std::this_thread::sleep_for(25ms);
    // A socket file left by the previous peer would end the wait below before the new process is
    // listening.
    fs::remove(kSocket);
    // Running in the foreground keeps wireguard-go the process that Child started, so ending the
    // child ends the peer.
    peer_ = std::make_unique<testenv::Child>(
        std::vector<std::string>{"env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "wg0"},
        dir_.path() / "wireguard-go.log");
    // Waits up to 200 times 25 ms, or 5 seconds, for the control socket, which must exist before
    // Uapi can connect.
    for (int i = 0; i < 200 && !fs::exists(kSocket); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(fs::exists(kSocket)) << testenv::ReadFile(dir_.path() / "wireguard-go.log.err");
    port_ = prototest::FreeUdpPort();
    // The peer accepts the client's public key and, from it, just the two addresses that Doc gives
    // the endpoint. Changing one side means changing the other.
    std::string reply =
        Uapi("set=1\nprivate_key=" + HexKey(server_) + "\nlisten_port=" + std::to_string(port_) +
             "\npublic_key=" + HexKey(PublicKey(client_)) + "\nallowed_ip=10.7.0.2/32\nallowed_ip=fd07::2/128\n\n");
    ASSERT_NE(reply.find("errno=0"), std::string::npos) << reply;
    // With nodad the IPv6 address skips duplicate address detection and is usable at once. Both
    // addresses must be in place before the HTTP server below binds to them.
    ASSERT_TRUE(Sh("ip addr add 10.7.0.1/24 dev wg0 && ip -6 addr add fd07::1/64 dev wg0 nodad && ip link set wg0 up"));
    http_ = std::make_unique<testenv::HttpServer>(std::vector<std::string>{"10.7.0.1", "fd07::1"});
  }

  std::string Doc(const Key& client_key, int mixed, const std::string& detour = "",
                  nlohmann::json outbounds = nlohmann::json::array(), const std::string& final_tag = "wg") {
    nlohmann::json endpoint = {{"type", "wireguard"},
                               {"tag", "wg"},
                               {"address", {"10.7.0.2/32", "fd07::2/128"}},
                               {"private_key", B64(client_key)},
                               {"mtu", 1420},
                               {"peers",
                                {{{"address", "127.0.0.1"},
                                  {"port", port_},
                                  {"public_key", B64(PublicKey(server_))},
                                  {"allowed_ips", {"10.7.0.0/24", "fd07::/64"}}}}}};
    nlohmann::json doc = nlohmann::json::parse(
        testenv::Doc({testenv::Mixed("mixed-in", mixed)}, outbounds, nlohmann::json::array(), final_tag));
    if (!detour.empty()) endpoint["detour"] = detour;
    doc["endpoints"] = {endpoint};
    // The endpoint logs a completed handshake at info level, and tests look for that line.
    doc["log"]["level"] = "info";
    return doc.dump();
  }

  // The host goes into the URL as given, so an IPv6 address needs its brackets, as in [fd07::1].
  std::string Url(std::size_t n, const std::string& host = "10.7.0.1") {
    return "http://" + host + ":" + std::to_string(http_->port()) + "/bytes/" + std::to_string(n);
  }

  // Members are destroyed from last to first: the HTTP server goes, then the peer, and the
  // directory holding the peer's log goes after both.
  prototest::TempDir dir_;
  Key server_ = NewPrivateKey(), client_ = NewPrivateKey();
  std::uint16_t port_ = 0;
  std::unique_ptr<testenv::Child> peer_;
  std::unique_ptr<testenv::HttpServer> http_;
};

TEST_F(WireGuardInsideTest, CurlThroughTheMixedPortReachesThePeersNetwork) {
  int mixed = testenv::FreePort();
  Engine engine(Doc(client_, mixed));
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  // With socks5h curl leaves name resolution to the proxy.
  std::string proxy = "socks5h://" + testenv::Loopback(mixed);
  auto small = testenv::Curl({"-x", proxy, Url(1000)});
  ASSERT_EQ(small.code, 0) << small.err << engine.Log();
  EXPECT_EQ(small.http, 200);
  EXPECT_EQ(small.size_download, 1000);
  // Large enough for windows, retransmit-free pacing and many packets.
  auto big = testenv::Curl({"-x", "http://" + testenv::Loopback(mixed), Url(20 << 20)});
  ASSERT_EQ(big.code, 0) << big.err << engine.Log();
  EXPECT_EQ(big.size_download, 20 << 20);
  // IPv6 inside the tunnel.
  auto v6 = testenv::Curl({"-x", proxy, Url(300000, "[fd07::1]")});
  EXPECT_EQ(v6.code, 0) << v6.err << engine.Log();
  EXPECT_EQ(v6.size_download, 300000);
  // No peer routes this address: refused at once, with the reason.
  auto unrouted = testenv::Curl({"-x", proxy, "http://10.9.0.1/"});
  EXPECT_NE(unrouted.code, 0);
  EXPECT_NE(engine.Log().find("has 10.9.0.1 in its allowed_ips"), std::string::npos) << engine.Log();
  // Several at once share the tunnel.
  std::vector<std::thread> ts;
  std::vector<testenv::CurlResult> results(4);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The vector already has its full size, so each thread writes its own element and nothing is
    // reallocated under it.
    ts.emplace_back([&, i] { results[i] = testenv::Curl({"-x", proxy, Url(2 << 20)}); });
  }
  for (auto& t : ts) t.join();
  for (const auto& r : results) {
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.size_download, 2 << 20);
  }
  std::string state = Uapi("get=1\n\n");
  // A zero time would mean that the peer itself has seen no handshake.
  EXPECT_EQ(state.find("last_handshake_time_sec=0\n"), std::string::npos) << state;
  EXPECT_NE(engine.Log().find("handshake with peer 127.0.0.1:" + std::to_string(port_) + " completed"),
            std::string::npos)
      << engine.Log();
}

TEST_F(WireGuardInsideTest, TunnelPacketsCanTakeADetour) {
  int mixed = testenv::FreePort();
  // With a detour set, the endpoint opens no UDP sockets of its own, so this download exercises
  // the queue, ViaWriter and the read loop in ViaOpen.
  Engine engine(Doc(client_, mixed, "DIRECT"));
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  auto r = testenv::Curl({"-x", "socks5h://" + testenv::Loopback(mixed), Url(3 << 20)});
  ASSERT_EQ(r.code, 0) << r.err << engine.Log();
  EXPECT_EQ(r.size_download, 3 << 20);
}

TEST_F(WireGuardInsideTest, OtherOutboundsDialThroughTheEndpoint) {
  // An outbound whose dials take the endpoint as their detour.
  int mixed = testenv::FreePort();
  nlohmann::json chain = {{"type", "direct"}, {"tag", "chain"}, {"detour", "wg"}};
  // Here the default route is "chain", so the traffic reaches the endpoint only as that outbound's
  // detour.
  Engine engine(Doc(client_, mixed, "", nlohmann::json::array({chain}), "chain"));
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  auto r = testenv::Curl({"-x", "socks5h://" + testenv::Loopback(mixed), Url(500000)});
  ASSERT_EQ(r.code, 0) << r.err << engine.Log();
  EXPECT_EQ(r.size_download, 500000);
}

TEST_F(WireGuardInsideTest, UdpRidesTheTunnel) {
  Echo echo("10.7.0.1");
  int mixed = testenv::FreePort();
  Engine engine(Doc(client_, mixed));
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  asio::io_context io;
  // The control connection has to stay open for the whole test, because a SOCKS5 UDP association
  // ends with it.
  asio::ip::tcp::socket ctl(io);
  auto relay = testenv::Socks5Associate(ctl, mixed);
  ASSERT_TRUE(relay.has_value());
  asio::ip::udp::socket u(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (std::string payload : {"first datagram", "second datagram"}) {
    std::vector<std::uint8_t> pkt = {
        0, 0, 0, 1, 10, 7, 0, 1, std::uint8_t(echo.port() >> 8), std::uint8_t(echo.port() & 0xff)};
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    std::string got;
    // The first datagram may wait for the handshake; resend until answered.
    for (int attempt = 0; attempt < 40 && got.empty(); ++attempt) {
      // Each attempt sends once, then polls 25 times at 20 ms, about half a second, so 40 attempts
      // allow some 20 seconds.
      u.send_to(asio::buffer(pkt), *relay);
      u.non_blocking(true);
      for (int i = 0; i < 25 && got.empty(); ++i) {
        std::uint8_t buf[2048];
        boost::system::error_code ec;
        std::size_t n = u.receive(asio::buffer(buf), 0, ec);
        // A reply carries the same 10-byte header, so only something longer holds a payload. With
        // nothing waiting, the non-blocking receive sets ec and the loop sleeps.
        if (!ec && n > 10) {
          // The reply's header names the sender: type IPv4, with the first and last bytes of
          // 10.7.0.1.
          EXPECT_EQ(buf[3], 1);
          EXPECT_EQ(buf[4], 10);
          EXPECT_EQ(buf[7], 1);
          got.assign(reinterpret_cast<char*>(buf) + 10, n - 10);
        } else {
          std::this_thread::sleep_for(20ms);
        }
      }
    }
    EXPECT_EQ(got, payload) << engine.Log();
  }
}

TEST_F(WireGuardInsideTest, UnknownClientKeyFailsTheHandshakeWithALogLine) {
  int mixed = testenv::FreePort();
  Engine engine(Doc(NewPrivateKey(), mixed));
  // Start succeeds even with a wrong key, since Setup does not wait for a handshake. The failure
  // shows on the first dial.
  ASSERT_TRUE(engine.error.empty()) << engine.error;
  auto r = testenv::Curl({"-x", "socks5h://" + testenv::Loopback(mixed), Url(1000)});
  EXPECT_NE(r.code, 0);
  // The peer stays silent towards an unknown key, so the client can report only a missing answer.
  // The line is due after 5 seconds, well within the 15 that kDialTimeout allows the dial.
  EXPECT_NE(engine.Log().find("handshake with peer 127.0.0.1:" + std::to_string(port_) +
                              " not answered within 5 seconds (wrong private_key or public_key"),
            std::string::npos)
      << engine.Log();
  // The endpoint takes a log line with this word as proof of a handshake, so it must not appear
  // here.
  EXPECT_EQ(engine.Log().find("completed"), std::string::npos) << engine.Log();
}

}  // namespace
}  // namespace ostrel::proxycore::wireguard
