// DNS servers of every type against unbound (Debian's package) on
// loopback: plain UDP and TCP, DNS over TLS and DNS over HTTPS with a test
// certificate, and a local zone; also through a "socks" detour to dante.

#include "internal/proxycore/dns/transport.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/dns/dnstest_test.h"
#include "internal/proxycore/outbound/peers_test.h"

// One unbound process serves the whole fixture. Each fixture test builds a TestContext from a JSON
// document whose server "s" points at one of unbound's ports, directly or through a detour, then
// asks for names and checks the reply. The expected values come from the zone that Unbound's
// constructor writes, so the two must change together. The detour tests add an outbound in front,
// and the "local" tests write resolver files into unbound's directory. The lost-query test needs
// no unbound, as it plays the server on its own socket.
extern char** environ;

namespace ostrel::proxycore::dns {
namespace {

using testing::Addresses;
using testing::FreePort;
using testing::TestContext;

namespace fs = std::filesystem;

// An address of its own for the "local" test, since resolv.conf names no
// port: one per test process, so suites running side by side never share
// port 53 of one address.
const std::string& LocalIP() {
  // Built from the low 16 bits of the process ID: 4660 is 0x1234, so the octets are 0x12 = 18 and
  // 0x34 | 1 = 53, giving 127.53.18.53. The OR keeps the last octet from being 0. Being static,
  // the address is the same in unbound's configuration and in each resolv.conf written later.
  static const std::string ip = "127.53." + std::to_string((::getpid() >> 8) & 0xff) + "." +
                                std::to_string((::getpid() & 0xff) | 1);
  return ip;
}

// Starts a program found through PATH with its output in `log`, and returns its process ID, or -1
// if it could not be started. The caller has to stop and reap the child.
int Spawn(const std::vector<std::string>& argv, const fs::path& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // File actions run in the order they were added, so stderr is copied from stdout after stdout
  // was pointed at the log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // The child must not inherit the test's own sockets, or a port could stay taken after the test
  // closed it.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the call; the cast is there because
  // posix_spawnp takes non-const strings.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // After a failure the content of `pid` is unspecified, so it is set back to the value callers
  // test for.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// True once a TCP handshake completes, which shows that something listens there; the connection is
// dropped on return without sending a byte.
bool TcpOpen(const std::string& ip, std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  ErrorCode ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address(ip), port), ec);
  return !ec;
}

// unbound in the foreground with a temp configuration.
class Unbound {
 public:
  // Picks the ports, makes the certificate, writes the configuration, starts unbound and waits for
  // it, in that order because each step uses the one before. A failure on the way does not throw:
  // ready() stays false, and the destructor copes with a process that was never started.
  Unbound() : dir_(testing::TempDir("unbound")) {
    plain = FreePort();
    tls = FreePort();
    https = FreePort();
    cert = (dir_ / "cert.pem").string();
    std::string key = (dir_ / "key.pem").string();
    // Self-signed, so a client trusts it only when given this file as its certificate_path. The
    // alternative names cover both ways the tests address the server, dns.test and 127.0.0.1.
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=dns.test "
                      "-addext subjectAltName=DNS:dns.test,IP:127.0.0.1 -keyout " + key + " -out " + cert +
                      " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    std::string txt;
    // Twelve TXT strings of 180 bytes make 2160 bytes of text alone, which is meant to overflow a
    // UDP answer. 180 stays under the 255 bytes one TXT string can hold, and a different letter in
    // each, 'a' to 'l', keeps the records distinct.
    for (int i = 0; i < 12; ++i) {
      txt += "  local-data: 'big.test. 300 IN TXT \"" + std::string(180, static_cast<char>('a' + i)) + "\"'\n";
    }
    // The empty username and chroot let unbound run as the current user on files in the temporary
    // directory, and the empty logfile sends its log to stderr, which Spawn collects. The tls-port
    // and https-port lines decide which interface speaks which protocol. A static zone answers
    // NXDOMAIN for names it does not hold, which the none.test checks rely on. The interface on
    // port 53 needs the right to bind low ports.
    std::string conf = "server:\n"
                       "  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir_.string() + "\"\n"
                       "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-daemonize: no\n"
                       "  do-ip6: no\n  module-config: \"iterator\"\n"
                       "  interface: 127.0.0.1@" + std::to_string(plain) + "\n"
                       "  interface: 127.0.0.1@" + std::to_string(tls) + "\n"
                       "  interface: 127.0.0.1@" + std::to_string(https) + "\n"
                       "  interface: " + LocalIP() + "@53\n"
                       "  tls-port: " + std::to_string(tls) + "\n"
                       "  https-port: " + std::to_string(https) + "\n"
                       "  http-endpoint: \"/q\"\n"
                       "  tls-service-key: \"" + key + "\"\n  tls-service-pem: \"" + cert + "\"\n"
                       "  access-control: 127.0.0.0/8 allow\n"
                       "  local-zone: \"test.\" static\n"
                       "  local-data: \"a.test. 300 IN A 10.1.2.3\"\n"
                       "  local-data: \"a.test. 300 IN AAAA fd00::3\"\n"
                       "  local-data: \"dns.test. 300 IN A 127.0.0.1\"\n" + txt +
                       "remote-control:\n  control-enable: no\n";
    testing::WriteText(dir_ / "unbound.conf", conf);
    pid_ = Spawn({"unbound", "-d", "-c", (dir_ / "unbound.conf").string()}, dir_ / "unbound.log");
    // Up to 100 rounds with 50 ms between them, so about five seconds at most when the ports
    // refuse at once. All three loopback ports must accept before ready_ is set. If the spawn
    // failed, pid_ is -1 and the loop does not run.
    for (int i = 0; i < 100 && pid_ > 0; ++i) {
      if (TcpOpen("127.0.0.1", plain) && TcpOpen("127.0.0.1", tls) && TcpOpen("127.0.0.1", https)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The process is reaped before its directory goes, so it neither stays as a zombie nor loses its
  // files while still running.
  ~Unbound() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  // Reads the file afresh at each call, so a failure message shows what unbound has logged so far;
  // the result is empty if the file cannot be opened.
  std::string Log() const {
    std::ifstream f(dir_ / "unbound.log");
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  const fs::path& dir() const { return dir_; }

  std::uint16_t plain = 0, tls = 0, https = 0;
  std::string cert;

 private:
  fs::path dir_;
  int pid_ = -1;
  bool ready_ = false;
};

// Starting unbound means making a certificate and waiting for ports, so the suite does it once and
// shares the process. Tests keep their own state in a TestContext.
class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { unbound_ = new Unbound(); }
  static void TearDownTestSuite() {
    delete unbound_;
    unbound_ = nullptr;
  }
  void SetUp() override {
    // A skip raised in SetUp also keeps the test's body from running, so tests may use unbound_
    // without checking it.
    if (!unbound_->ready()) GTEST_SKIP() << "unbound did not start: " << unbound_->Log();
  }

  // A document with one server (and a "resolver" server by address).
  std::string Doc(const std::string& server) const {
    // `server` must be a complete JSON object tagged "s", because "final" names that tag. The
    // second server lets an entry given by host name find its address through "domain_resolver".
    return R"({"dns": {"servers": [)" + server + R"(, {"type": "udp", "tag": "resolver", "server": "127.0.0.1", "server_port": )" +
           std::to_string(unbound_->plain) + R"(}], "final": "s"}})";
  }

  // One server "s" of each remote type at unbound, reached through `detour`.
  std::vector<std::pair<std::string, std::string>> ServersThrough(const std::string& detour) const {
    // Ends right after the "server_port" key so that the port number can be appended. Other fields
    // therefore go before it, as "path" does for https, or after the number, as `trust` does with
    // its leading comma.
    const std::string common = R"("tag": "s", "server": "127.0.0.1", "detour": ")" + detour + R"(", "server_port": )";
    const std::string trust = R"(, "tls": {"certificate_path": ")" + unbound_->cert + R"("})";
    return {
        {"udp", R"({"type": "udp", )" + common + std::to_string(unbound_->plain) + "}"},
        {"tcp", R"({"type": "tcp", )" + common + std::to_string(unbound_->plain) + "}"},
        {"tls", R"({"type": "tls", )" + common + std::to_string(unbound_->tls) + trust + "}"},
        {"https", R"({"type": "https", "path": "/q", )" + common + std::to_string(unbound_->https) + trust + "}"},
    };
  }

  static Unbound* unbound_;
};

Unbound* TransportTest::unbound_ = nullptr;

TEST_F(TransportTest, EveryServerTypeAnswersFromTheZone) {
  const std::string trust = R"("tls": {"certificate_path": ")" + unbound_->cert + R"("})";
  const std::string plain = std::to_string(unbound_->plain);
  struct Case {
    const char* name;
    std::string server;
  };
  const std::vector<Case> cases = {
      {"udp", R"({"type": "udp", "tag": "s", "server": "127.0.0.1", "server_port": )" + plain + "}"},
      {"tcp", R"({"type": "tcp", "tag": "s", "server": "127.0.0.1", "server_port": )" + plain + "}"},
      {"tls", R"({"type": "tls", "tag": "s", "server": "127.0.0.1", "server_port": )" + std::to_string(unbound_->tls) +
                  ", " + trust + "}"},
      {"tls by name", R"({"type": "tls", "tag": "s", "server": "dns.test", "server_port": )" +
                          std::to_string(unbound_->tls) + R"(, "domain_resolver": "resolver", )" + trust + "}"},
      {"https", R"({"type": "https", "tag": "s", "server": "127.0.0.1", "path": "/q", "server_port": )" +
                    std::to_string(unbound_->https) + ", " + trust + "}"},
      {"https by name", R"({"type": "https", "tag": "s", "server": "dns.test", "path": "/q", "server_port": )" +
                            std::to_string(unbound_->https) +
                            R"(, "domain_resolver": {"server": "resolver", "strategy": "ipv4_only"}, )" + trust + "}"},
      {"udp through direct", R"({"type": "udp", "tag": "s", "server": "127.0.0.1", "detour": "out", "server_port": )" +
                                 plain + "}"},
      {"tls through direct", R"({"type": "tls", "tag": "s", "server": "127.0.0.1", "detour": "out", "server_port": )" +
                                 std::to_string(unbound_->tls) + ", " + trust + "}"},
      {"https through direct", R"({"type": "https", "tag": "s", "server": "127.0.0.1", "path": "/q", "detour": "out", )"
                               R"("server_port": )" + std::to_string(unbound_->https) + ", " + trust + "}"},
  };
  for (const auto& c : cases) {
    TestContext ctx;
    ASSERT_TRUE(ctx.AddOutbound(R"({"type": "direct", "tag": "out"})").has_value());
    auto built = ctx.Build(Doc(c.server));
    ASSERT_TRUE(built.has_value()) << c.name << ": " << built.error().message;
    for (int round = 0; round < 2; ++round) {  // the second may reuse the connection
      ExchangeOptions nocache;
      // With the cache on, the second round could be answered from memory and would not exercise
      // the transport.
      nocache.disable_cache = true;
      auto a = ctx.Ask("a.test", kTypeA, nocache);
      ASSERT_TRUE(a.has_value()) << c.name << ": " << a.error().message;
      EXPECT_EQ(Addresses(*a), std::vector<std::string>{"10.1.2.3"}) << c.name;
      EXPECT_EQ(ID(*a), 0x1234) << c.name;
    }
    // Asked in capitals while the zone is in lower case, as DNS names compare without regard to
    // case.
    auto aaaa = ctx.Ask("A.TEST", kTypeAAAA);
    ASSERT_TRUE(aaaa.has_value()) << c.name;
    EXPECT_EQ(Addresses(*aaaa), std::vector<std::string>{"fd00::3"}) << c.name;
    // A name that does not exist is still a successful exchange: the result holds a reply, and
    // only its code says NXDOMAIN.
    auto nx = ctx.Ask("none.test", kTypeA);
    ASSERT_TRUE(nx.has_value()) << c.name;
    EXPECT_EQ(Rcode(*nx), kNXDomain) << c.name;
    ctx.Stop();
  }
}

TEST_F(TransportTest, EveryServerTypeAnswersThroughASocksDetour) {
  const fs::path dir = testing::TempDir("dante");
  const int dante_port = FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  const std::string socks = R"({"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(dante_port) + "}";
  for (const auto& [name, server] : ServersThrough("proxy")) {
    TestContext ctx;
    ASSERT_TRUE(ctx.AddOutbound(socks).has_value());
    auto built = ctx.Build(Doc(server));
    ASSERT_TRUE(built.has_value()) << name << ": " << built.error().message;
    for (int round = 0; round < 2; ++round) {  // the second may reuse the connection
      ExchangeOptions nocache;
      nocache.disable_cache = true;
      auto a = ctx.Ask("a.test", kTypeA, nocache);
      ASSERT_TRUE(a.has_value()) << name << ": " << a.error().message << "\n" << dante->Log();
      EXPECT_EQ(Addresses(*a), std::vector<std::string>{"10.1.2.3"}) << name;
      EXPECT_EQ(ID(*a), 0x1234) << name;
    }
    auto nx = ctx.Ask("none.test", kTypeA);
    ASSERT_TRUE(nx.has_value()) << name;
    EXPECT_EQ(Rcode(*nx), kNXDomain) << name;
    ctx.Stop();
  }
  // The proxy's handle is released before the directory it was started with is deleted.
  dante.reset();
  fs::remove_all(dir);
}

// unbound is reachable directly, so an answer here would mean the detour
// was skipped.
TEST_F(TransportTest, AClosedSocksDetourFailsInsteadOfGoingDirect) {
  // A port that was free a moment ago has no listener, so connecting to the proxy is refused. This
  // holds for the udp server too, since SOCKS5 sets up UDP relaying over a TCP connection.
  const std::string closed = std::to_string(FreePort());
  const std::string socks = R"({"type": "socks", "tag": "proxy", "server": "127.0.0.1", "server_port": )" + closed + "}";
  for (const auto& [name, server] : ServersThrough("proxy")) {
    TestContext ctx;
    ASSERT_TRUE(ctx.AddOutbound(socks).has_value());
    ASSERT_TRUE(ctx.Build(Doc(server)).has_value()) << name;
    auto r = ctx.Ask("a.test", kTypeA);
    ASSERT_FALSE(r.has_value()) << name << " answered: " << Addresses(*r).size() << " addresses";
    // rfind with position 0 is a prefix test. Together the three checks want the failing server's
    // tag first, then the proxy's address rather than unbound's, then the reason.
    EXPECT_EQ(r.error().message.rfind("dns server \"s\": ", 0), 0u) << name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find("127.0.0.1:" + closed), std::string::npos) << name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find("refused"), std::string::npos) << name << ": " << r.error().message;
    ctx.Stop();
  }
}

TEST_F(TransportTest, TruncatedUDPAnswersAreAskedAgainOverTCP) {
  TestContext ctx;
  ASSERT_TRUE(ctx.Build(Doc(R"({"type": "udp", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(unbound_->plain) + "}"))
                  .has_value());
  // Type 16 is TXT. unbound serves UDP and TCP on the same port, so the second attempt needs no
  // further configuration.
  auto r = ctx.Ask("big.test", 16);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  // A clear truncation flag and all twelve records show that the caller received the full answer
  // and not the shortened one.
  EXPECT_FALSE(Truncated(*r));
  EXPECT_EQ(AnswerCount(*r), 12u);
  ctx.Stop();
}

TEST_F(TransportTest, LocalReadsTheResolverConfiguration) {
  TestContext ctx;
  testing::WriteText(unbound_->dir() / "resolv.conf", "# test\nsearch example\nnameserver " + LocalIP() + "\n");
  // The hosts and nsswitch paths name files the test does not create, so the machine's own files
  // cannot supply the answer. Build is handed a plain pointer, so `local` has to stay alive until
  // Stop.
  auto local = NewLocalTransport(ctx, {}, "s", {.resolv_conf = (unbound_->dir() / "resolv.conf").string(),
                                                .hosts = (unbound_->dir() / "no-hosts").string(),
                                                .nsswitch = (unbound_->dir() / "no-nsswitch").string()});
  ASSERT_TRUE(ctx.Build(R"({"dns": {"servers": [{"type": "local", "tag": "s"}]}})", nullptr, {{"s", local.get()}})
                  .has_value());
  auto r = ctx.Ask("a.test", kTypeA);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << unbound_->Log();
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"10.1.2.3"});
  ctx.Stop();
}

// The system resolver answers from the hosts file where nsswitch.conf puts
// "files" first, asks the servers for what the file does not hold, and
// falls back to the file where DNS comes first and fails.
TEST_F(TransportTest, LocalAnswersFromTheHostsFileFirst) {
  const auto dir = unbound_->dir();
  testing::WriteText(dir / "hosts", "127.0.0.1 localhost\n10.9.8.7 a.test\n10.9.8.8 only.test\n");
  testing::WriteText(dir / "good.conf", "nameserver " + LocalIP() + "\n");
  // Port 53 of a loopback address nothing listens on: refused at once.
  testing::WriteText(dir / "dead.conf", "nameserver 127.0.0.251\n");
  const struct {
    std::string nsswitch;  // empty: no file
    std::string resolv;
    std::string name;
    std::uint16_t type;
    std::vector<std::string> want;  // empty: a failure
  } cases[] = {
      {"hosts: files dns\n", "good.conf", "a.test", kTypeA, {"10.9.8.7"}},
      {"", "good.conf", "LocalHost", kTypeA, {"127.0.0.1"}},
      {"", "dead.conf", "localhost", kTypeA, {"127.0.0.1"}},
      {"hosts: files dns\n", "good.conf", "a.test", kTypeAAAA, {"fd00::3"}},
      {"hosts: dns files\n", "good.conf", "a.test", kTypeA, {"10.1.2.3"}},
      {"hosts: dns files\n", "dead.conf", "only.test", kTypeA, {"10.9.8.8"}},
      {"hosts: dns\n", "dead.conf", "only.test", kTypeA, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nsswitch + c.resolv + " " + c.name);
    if (c.nsswitch.empty()) {
      // An earlier case may have left its file behind, and these cases test the order used when
      // there is none. Removing a file that does not exist is no error.
      std::filesystem::remove(dir / "nsswitch.conf");
    } else {
      testing::WriteText(dir / "nsswitch.conf", c.nsswitch);
    }
    TestContext ctx;
    auto local = NewLocalTransport(ctx, {}, "s",
                                   {.resolv_conf = (dir / c.resolv).string(),
                                    .hosts = (dir / "hosts").string(),
                                    .nsswitch = (dir / "nsswitch.conf").string()});
    ASSERT_TRUE(ctx.Build(R"({"dns": {"servers": [{"type": "local", "tag": "s"}]}})", nullptr, {{"s", local.get()}})
                    .has_value());
    auto r = ctx.Ask(c.name, c.type);
    if (c.want.empty()) {
      EXPECT_FALSE(r.has_value());
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message << "\n" << unbound_->Log();
      EXPECT_EQ(Addresses(*r), c.want);
    }
    ctx.Stop();
  }
}

// A server that loses the first query: the copy sent again a second later
// gets the answer, within the one exchange's deadline.
TEST(UdpTransportTest, ALostQueryIsSentAgain) {
  asio::io_context io;
  // Bound before the query is sent, so a datagram that arrives before the thread is receiving
  // waits in the socket's buffer.
  asio::ip::udp::socket server(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::atomic<int> received = 0;
  std::thread answer([&] {
    std::uint8_t buf[512];
    asio::ip::udp::endpoint from;
    // The first datagram is counted and dropped; the second, with i == 1, is answered with
    // 10.4.4.4.
    for (int i = 0; i < 2; ++i) {
      ErrorCode ec;
      const std::size_t n = server.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      ++received;
      if (i == 1) server.send_to(asio::buffer(AddressReply(Wire(buf, n), {netaddr::Addr::V4({10, 4, 4, 4})}, 60)), from);
    }
  });
  TestContext ctx;
  ASSERT_TRUE(ctx.Build(R"({"dns": {"servers": [{"type": "udp", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                        std::to_string(server.local_endpoint().port()) + "}]}}")
                  .has_value());
  auto r = ctx.Ask("lost.test", kTypeA);
  ctx.Stop();
  ErrorCode ig;
  // Releases the thread if it still waits for a second query; closing alone does not wake a
  // blocked receive on Linux. The join precedes the checks on `r` because a failed ASSERT returns
  // at once, and destroying a joinable thread terminates the process.
  server.shutdown(asio::socket_base::shutdown_both, ig);
  server.close(ig);
  answer.join();
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"10.4.4.4"});
  EXPECT_EQ(received.load(), 2);
}

TEST_F(TransportTest, UntrustedCertificatesAreRefused) {
  TestContext ctx;
  // The same TLS port as in the other tests but without a "tls" block, so nothing vouches for the
  // self-signed certificate.
  ASSERT_TRUE(ctx.Build(Doc(R"({"type": "tls", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                            std::to_string(unbound_->tls) + "}"))
                  .has_value());
  auto r = ctx.Ask("a.test", kTypeA);
  ASSERT_FALSE(r.has_value());
  // OpenSSL's own wording, which tells a rejected certificate from a connection that failed for
  // another reason.
  EXPECT_NE(r.error().message.find("certificate verify failed"), std::string::npos) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("dns server \"s\": ", 0), 0u) << r.error().message;
  ctx.Stop();
}

}  // namespace
}  // namespace ostrel::proxycore::dns
