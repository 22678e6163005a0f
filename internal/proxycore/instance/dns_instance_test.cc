// Integration tests of the instance's DNS: whole documents started through
// the instance, with unbound (Debian's package) on loopback as the upstream
// server and curl as the client: "dns-in", hosts answers and the strategy,
// fake IP with its cache file across a restart, "hijack-dns" through the
// mixed inbound, and dials that resolve through the DNS router.

#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/dns/dnstest_test.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::proxycore {
namespace {

namespace fs = std::filesystem;

using dns::Bytes;
using dns::kTypeA;
using dns::kTypeAAAA;
using dns::testing::Addresses;
using nlohmann::json;
using testenv::Core;
using testenv::Curl;
using testenv::Loopback;
using testenv::HttpServer;
using testing::HasSubstr;

// Succeeds once something accepts TCP on the loopback port. The socket closes on return, so a
// caller can poll with it. A refused connect comes back as an error code and not as an exception.
bool TcpOpen(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  return !ec;
}

// unbound on 127.0.0.1 (UDP and TCP) answering the static zone "test." from
// `records` ("a.test. 300 IN A 10.1.2.3"); other names of the zone are
// NXDOMAIN.
class Unbound {
 public:
  // Writes the configuration, starts the server and waits for its TCP port to open. A server that
  // never comes up raises nothing here: ready_ stays false, and the user of the class must check
  // ready() before relying on it.
  explicit Unbound(const std::vector<std::string>& records) : dir_(testenv::TempDir()) {
    // Picked before the server runs, because the number has to be written into its configuration
    // and is later handed to the instance by Upstream().
    port = testenv::FreePort();
    std::string conf = "server:\n"
                       "  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir_.string() + "\"\n"
                       "  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n  do-daemonize: no\n"
                       "  do-ip6: no\n  module-config: \"iterator\"\n"
                       "  interface: 127.0.0.1@" + std::to_string(port) + "\n"
                       "  access-control: 127.0.0.0/8 allow\n"
                       "  local-zone: \"test.\" static\n";
    // A record is wrapped in double quotes, so its text must not contain one.
    for (const auto& r : records) conf += "  local-data: \"" + r + "\"\n";
    conf += "remote-control:\n  control-enable: no\n";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child process reads it.
    std::ofstream(dir_ / "unbound.conf") << conf;
    // "-d" keeps unbound in the foreground, so the process held by child_ is the server itself and
    // not a parent that has already exited.
    child_ = std::make_unique<testenv::Child>(
        std::vector<std::string>{"unbound", "-d", "-c", (dir_ / "unbound.conf").string()}, dir_ / "unbound.log");
    // Up to 100 probes with 50 ms between them, so about 5 s in all before giving up.
    for (int i = 0; i < 100; ++i) {
      if (TcpOpen(port)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The child goes first because its configuration and logs live in dir_. Members are destroyed
  // only after this body, so without the explicit reset the folder would be removed under a
  // running server.
  ~Unbound() {
    child_.reset();
    fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string Log() const { return testenv::ReadFile(dir_ / "unbound.log.err"); }

  int port = 0;

 private:
  fs::path dir_;
  std::unique_ptr<testenv::Child> child_;
  bool ready_ = false;
};

// A DNS server entry of the document that points at the test's unbound. Rules and "final" refer to
// it by `tag`, so the default must match the "dns-direct" they name.
json Upstream(const Unbound& u, const char* tag = "dns-direct") {
  return {{"type", "udp"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", u.port}};
}

// A DNS rule that answers `name` for one query type without asking a server. With no `answer` the
// key is left out, and the tests expect such a rule to give NOERROR with no addresses.
json Predefined(const std::string& name, const char* type, json answer = json::array()) {
  json r = {{"domain", {name}}, {"query_type", {type}}, {"action", "predefined"}};
  if (!answer.empty()) r["answer"] = answer;
  return r;
}

json DnsIn(int port) {
  return {{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}};
}

json Mixed(int port) { return {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}; }

// The result of BuildQuery is dereferenced unchecked, so `name` must be one it can encode. The
// fixed default id lets a test check that a reply belongs to its query.
Bytes Query(const std::string& name, std::uint16_t type, std::uint16_t id = 0x5151) {
  return *dns::BuildQuery(name, type, id);
}


// Reads go to the socket itself, whose receive timeout (5 s) asio's
// blocking reads would wait past.
void SetTimeout(int fd) {
  ::timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Loops because a TCP read may return fewer bytes than asked. A closed peer (0) and an error or
// timeout (negative) both end in false, with `buf` perhaps partly filled. The timeout counts for
// each recv and not for the whole read, so a peer that trickles bytes can hold this longer than 5
// s.
bool ReadFull(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One query to 127.0.0.1:port over UDP, or over TCP with its length
// prefix; the reply, or empty after 5 s.
Bytes Ask(int port, const Bytes& q, bool tcp = false) {
  asio::io_context io;
  Bytes reply;
  if (tcp) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (ec) return {};
    SetTimeout(s.native_handle());
    // A failed write is not checked at once: `ec` is tested together with the read of the length
    // below.
    asio::write(s, asio::buffer(dns::Frame(q)), ec);
    std::uint8_t len[2];
    if (ec || !ReadFull(s.native_handle(), len, 2)) return {};
    // The length prefix is big-endian: bytes 0x01 0x2C give 300. Two bytes cannot exceed 65535, so
    // the buffer size is bounded.
    reply.resize(static_cast<std::size_t>((len[0] << 8) | len[1]));
    if (!ReadFull(s.native_handle(), reply.data(), reply.size())) return {};
    return reply;
  }
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  SetTimeout(s.native_handle());
  s.send_to(asio::buffer(q), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  // Room for the largest length UDP can state, so the reply is not cut off; the buffer shrinks to
  // what arrived below.
  reply.resize(65535);
  ssize_t n = ::recv(s.native_handle(), reply.data(), reply.size(), 0);
  if (n <= 0) return {};
  reply.resize(static_cast<std::size_t>(n));
  return reply;
}

// Gives every test its own unbound with the same small zone. The records are chosen so that a
// wrong route or a wrong address family shows up as a different answer or a failed dial.
class DNSInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // a.test has both families, so an empty AAAA reply under ipv4_only must come from the
    // strategy. The two fake.test names sit on different loopback addresses, so dialing the wrong
    // one fails. v6only.test has just an A record, which leaves an ipv6_only dial nothing to use.
    unbound_ = std::make_unique<Unbound>(std::vector<std::string>{
        "a.test. 300 IN A 10.1.2.3", "a.test. 300 IN AAAA fd00::3", "a.fake.test. 300 IN A 127.0.0.1",
        "b.fake.test. 300 IN A 127.0.0.2", "plain.test. 300 IN A 127.0.0.2", "resolve.test. 300 IN A 127.0.0.2",
        "v6only.test. 300 IN A 127.0.0.1"});
    // A skip in SetUp also keeps the test body from running, so a machine without unbound reports
    // skipped tests and not failures.
    if (!unbound_->ready()) GTEST_SKIP() << "unbound did not start: " << unbound_->Log();
  }

  std::unique_ptr<Unbound> unbound_;
};

// Sends queries to "dns-in" over UDP and TCP, then compares what they leave in the reverse mapping
// with what a query through ExchangeDNS leaves.
TEST_F(DNSInstanceTest, DnsInAnswersFromUpstreamHostsAndStrategy) {
  int dns_port = dns::testing::FreePort();
  json doc = {
      {"log", {{"level", "warn"}}},
      {"dns",
       {{"servers", {Upstream(*unbound_)}},
        {"rules",
         {Predefined("nas.lan", "A", {"nas.lan. 60 IN A 10.0.0.5"}), Predefined("nas.lan", "AAAA"),
          {{"domain", {"a.test"}}, {"server", "dns-direct"}}}},
        {"final", "dns-direct"},
        {"strategy", "ipv4_only"},
        {"reverse_mapping", true}}},
      {"inbounds", {DnsIn(dns_port)}},
      {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
      {"route", {{"rules", {{{"inbound", "dns-in"}, {"action", "hijack-dns"}}}}, {"final", "DIRECT"}}}};
  Core core(doc.dump());
  ASSERT_TRUE(core.ok()) << core.error;

  struct Case {
    const char* name;
    std::string qname;
    std::uint16_t type;
    bool tcp;
    std::uint8_t rcode;
    std::vector<std::string> addrs;
  };
  // The upstream holds an AAAA for a.test, yet the third case expects none. "NAS.lan" checks that
  // the rule's domain matches whatever the letter case.
  const std::vector<Case> cases = {
      {"upstream A", "a.test", kTypeA, false, dns::kNoError, {"10.1.2.3"}},
      {"upstream A over TCP", "a.test", kTypeA, true, dns::kNoError, {"10.1.2.3"}},
      {"ipv4_only empties AAAA the upstream has", "a.test", kTypeAAAA, false, dns::kNoError, {}},
      {"hosts answer", "nas.lan", kTypeA, false, dns::kNoError, {"10.0.0.5"}},
      {"hosts answer over TCP", "NAS.lan", kTypeA, true, dns::kNoError, {"10.0.0.5"}},
      {"hosts name without AAAA", "nas.lan", kTypeAAAA, false, dns::kNoError, {}},
      {"upstream NXDOMAIN passes through", "missing.test", kTypeA, false, dns::kNXDomain, {}},
  };
  for (const auto& c : cases) {
    Bytes q = Query(c.qname, c.type);
    Bytes r = Ask(dns_port, q, c.tcp);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(dns::ID(r), 0x5151) << c.name;
    EXPECT_EQ(dns::Rcode(r), c.rcode) << c.name;
    EXPECT_EQ(Addresses(r), c.addrs) << c.name;
  }
  // 60 is the TTL written in the predefined record, so it must reach the client unchanged.
  auto hosts_ttl = dns::MinTTL(Ask(dns_port, Query("nas.lan", kTypeA)));
  EXPECT_EQ(hosts_ttl, 60u);
  // Queries of clients name later connections; the engine's do not.
  auto ten = *netaddr::Addr::Parse("10.1.2.3");
  // The mapping was made by the a.test queries in the loop above, so this check has to come before
  // the cache is cleared.
  EXPECT_EQ(core.inst->dns_router().ReverseLookup(ten), "a.test");
  core.inst->dns_router().ClearCache();

  // The engine's entry point: its answers are not mapped back to names.
  auto engine = core.inst->ExchangeDNS(Query("nas.lan", kTypeA, 7), {.no_reverse_mapping = true},
                                       std::chrono::seconds(5));
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  EXPECT_EQ(dns::ID(*engine), 7);
  EXPECT_EQ(Addresses(*engine), std::vector<std::string>{"10.0.0.5"});
  EXPECT_FALSE(core.inst->dns_router().ReverseLookup(*netaddr::Addr::Parse("10.0.0.5")).has_value());

  ASSERT_TRUE(core.inst->Close());
  // After Close the call must return an error at once named by its message; the value is ruled out
  // first because error() may be read only when there is none.
  auto closed = core.inst->ExchangeDNS(Query("nas.lan", kTypeA), {}, std::chrono::seconds(1));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message, "instance is not running");
}

// Fake IP: a client that got a fake address from "dns-in" connects to it
// through "mixed-in"; the core dials the name behind it, resolved through
// the router's real servers. With store_fakeip the mapping outlives the
// instance.
TEST_F(DNSInstanceTest, FakeIPThroughMixedSurvivesRestart) {
  HttpServer server_b({"127.0.0.2"});
  int mixed_port = testenv::FreePort();
  int dns_port = dns::testing::FreePort();
  fs::path dir = testenv::TempDir();
  // The "state" folder is not created by the test, so starting the instance has to make it along
  // with the file.
  fs::path cache_path = dir / "state" / "cache.db";
  json doc = {
      {"log", {{"level", "warn"}}},
      {"dns",
       {{"servers",
         {Upstream(*unbound_), {{"type", "fakeip"}, {"tag", "dns-fake"}, {"inet4_range", "198.18.0.0/15"}}}},
        {"rules", {{{"domain_suffix", {"fake.test"}}, {"server", "dns-fake"}}}},
        {"final", "dns-direct"}}},
      {"inbounds", {Mixed(mixed_port), DnsIn(dns_port)}},
      {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
      {"route", {{"rules", {{{"inbound", "dns-in"}, {"action", "hijack-dns"}}}}, {"final", "DIRECT"}}},
      {"experimental",
       {{"cache_file", {{"enabled", true}, {"path", cache_path.string()}, {"store_fakeip", true}}}}}};

  // Yields an empty string unless the reply has exactly one address, so a timeout, an empty answer
  // and a double answer all fail the checks on it.
  auto fake_of = [&](const std::string& name) {
    auto r = Addresses(Ask(dns_port, Query(name, kTypeA)));
    return r.size() == 1 ? r[0] : std::string();
  };
  std::string url = "http://b.fake.test:" + std::to_string(server_b.port()) + "/bytes/1234";
  auto curl_via_fake = [&](const std::string& fake) {
    // --socks5: curl resolves the name itself (to the fake address) and
    // hands the proxy an IP, as an application behind fake-IP DNS does.
    return Curl({"--socks5", Loopback(mixed_port), "--resolve",
                 "b.fake.test:" + std::to_string(server_b.port()) + ":" + fake, url});
  };

  // Declared outside both scopes: the second instance must hand out the same addresses the first
  // one did.
  std::string fa, fb;
  {
    // The inner scope ends this instance before the next one starts, since both use the same ports
    // and the same cache file.
    Core core(doc.dump());
    ASSERT_TRUE(core.ok()) << core.error;
    ASSERT_NE(core.inst->context().cache_file(), nullptr);
    EXPECT_TRUE(core.inst->context().cache_file()->IsOpen());
    fa = fake_of("a.fake.test");
    fb = fake_of("b.fake.test");
    ASSERT_FALSE(fa.empty());
    ASSERT_FALSE(fb.empty());
    EXPECT_NE(fa, fb);
    EXPECT_TRUE(netaddr::Prefix::Parse("198.18.0.0/15")->Contains(*netaddr::Addr::Parse(fb))) << fb;
    EXPECT_EQ(fake_of("b.fake.test"), fb) << "a name keeps its address";
    // Names outside the fake-IP rule keep their real answer.
    EXPECT_EQ(Addresses(Ask(dns_port, Query("a.test", kTypeA))),
              std::vector<std::string>{"10.1.2.3"});

    // b.fake.test lives on 127.0.0.2 only: dialing a.fake.test (127.0.0.1)
    // or the fake address itself would fail.
    auto r = curl_via_fake(fb);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.http, 200);
    EXPECT_EQ(r.size_download, 1234);
    ASSERT_TRUE(core.WaitIdle());
    auto closed = core.tracker->Closed();
    // Just the curl connection counts. The queries to "dns-in" were hijacked, and those pass no
    // tracker.
    ASSERT_EQ(closed.size(), 1u);
    // curl sent an IP address, so this name can only have come from the fake-IP mapping.
    EXPECT_EQ(closed[0].metadata.domain, "b.fake.test");
    ASSERT_TRUE(core.inst->Close());
    EXPECT_FALSE(core.inst->cache_file()->IsOpen()) << "closed with the instance";
  }
  ASSERT_TRUE(fs::exists(cache_path));
  {
    Core core(doc.dump());
    ASSERT_TRUE(core.ok()) << core.error;
    // No query this time: the mapping comes from the cache file.
    auto r = curl_via_fake(fb);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.size_download, 1234);
    EXPECT_EQ(fake_of("a.fake.test"), fa);
    // A name first seen after the restart must get a fresh address. If the new instance started
    // allocating from the beginning of the range, it could give out one that still belongs to an
    // older name.
    std::string fc = fake_of("c.fake.test");
    EXPECT_FALSE(fc.empty());
    EXPECT_NE(fc, fa);
    EXPECT_NE(fc, fb);
  }
  fs::remove_all(dir);
}

// A cache file that is enabled but cannot be opened has to fail the start, with the path in the
// error, and not be silently left out.
TEST_F(DNSInstanceTest, CacheFileThatCannotOpenStopsTheStart) {
  fs::path dir = testenv::TempDir();
  json doc = {{"log", {{"level", "error"}}},
              {"dns", {{"servers", {Upstream(*unbound_)}}}},
              {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
              // A folder where the database file should be.
              {"experimental", {{"cache_file", {{"enabled", true}, {"path", dir.string()}}}}}};
  Core core(doc.dump());
  ASSERT_FALSE(core.ok());
  EXPECT_THAT(core.error, HasSubstr("cache file " + dir.string()));
  fs::remove_all(dir);
}

// SOCKS5 greeting and request (IPv4 127.0.0.1:port; 0.0.0.0:0 for UDP
// ASSOCIATE); the 10-byte reply, or empty.
std::vector<std::uint8_t> Socks5Request(asio::ip::tcp::socket& s, std::uint8_t cmd, std::uint16_t port) {
  // The timeout set here stays on the socket, so later StreamQuery calls on it are bounded too.
  SetTimeout(s.native_handle());
  // Version 5, one method offered, and that method is 0, no authentication. Any other choice from
  // the proxy ends the exchange below.
  std::uint8_t hello[] = {5, 1, 0};
  asio::write(s, asio::buffer(hello));
  std::uint8_t choice[2];
  if (!ReadFull(s.native_handle(), choice, sizeof choice) || choice[1] != 0) return {};
  // Version, command, a reserved zero, address type 1 (IPv4), the address, then the port in
  // network order: 53 becomes 0, 53.
  std::uint8_t req[] = {5, cmd, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(port >> 8),
                        static_cast<std::uint8_t>(port & 0xff)};
  // Command 3 is UDP ASSOCIATE. Bytes 4 to 9 are the address and port, so `port` has no effect for
  // it.
  if (cmd == 3) std::fill(req + 4, req + 10, 0);
  asio::write(s, asio::buffer(req));
  // Ten bytes fit a reply with an IPv4 address: 4 of header, 4 of address, 2 of port. The reply
  // code in rep[1] is left for the caller to check.
  std::vector<std::uint8_t> rep(10);
  if (!ReadFull(s.native_handle(), rep.data(), rep.size())) return {};
  return rep;
}

// One framed query on a connected stream; the reply or empty.
Bytes StreamQuery(asio::ip::tcp::socket& s, const Bytes& q) {
  // Sets no receive timeout of its own, so the socket must already have one or a missing reply
  // blocks the test. The stream stays open, so further queries can follow.
  asio::write(s, asio::buffer(dns::Frame(q)));
  std::uint8_t len[2];
  if (!ReadFull(s.native_handle(), len, 2)) return {};
  Bytes reply(static_cast<std::size_t>((len[0] << 8) | len[1]));
  if (!ReadFull(s.native_handle(), reply.data(), reply.size())) return {};
  return reply;
}

// "hijack-dns" for port 53: nothing listens on 127.0.0.1:53, so only the
// DNS router can answer.
TEST_F(DNSInstanceTest, HijackDNSThroughMixedInbound) {
  int mixed_port = testenv::FreePort();
  json doc = {{"log", {{"level", "warn"}}},
              {"dns",
               {{"servers", {Upstream(*unbound_)}},
                {"rules", {Predefined("nas.lan", "A", {"nas.lan. 60 IN A 10.0.0.5"})}},
                {"final", "dns-direct"}}},
              {"inbounds", {Mixed(mixed_port)}},
              {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
              {"route", {{"rules", {{{"port", 53}, {"action", "hijack-dns"}}}}, {"final", "DIRECT"}}}};
  Core core(doc.dump());
  ASSERT_TRUE(core.ok()) << core.error;
  asio::io_context io;
  auto mixed = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(mixed_port));

  {
    SCOPED_TRACE("UDP through SOCKS5 UDP ASSOCIATE");
    // Must outlive the datagrams below: a SOCKS5 UDP association ends when its TCP connection
    // closes.
    asio::ip::tcp::socket ctl(io);
    ctl.connect(mixed);
    auto rep = Socks5Request(ctl, 3, 0);
    ASSERT_EQ(rep.size(), 10u);
    ASSERT_EQ(rep[1], 0);
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    SetTimeout(client.native_handle());
    // The relay's address and port come from the reply, port high byte first: 0x1F, 0x90 gives
    // 8080.
    asio::ip::udp::endpoint relay(asio::ip::address_v4({rep[4], rep[5], rep[6], rep[7]}),
                                  static_cast<unsigned short>((rep[8] << 8) | rep[9]));
    // One name is answered by the predefined rule and the other by the upstream, so both ways
    // through the DNS router are used.
    for (const auto& [name, want] : std::vector<std::pair<std::string, std::string>>{{"nas.lan", "10.0.0.5"},
                                                                                    {"a.test", "10.1.2.3"}}) {
      Bytes pkt = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53};
      Bytes q = Query(name, kTypeA);
      pkt.insert(pkt.end(), q.begin(), q.end());
      client.send_to(asio::buffer(pkt), relay);
      std::uint8_t in[2048];
      ssize_t got = ::recv(client.native_handle(), in, sizeof in, 0);
      // The reply carries the same 10-byte header, so anything not longer than that holds no DNS
      // message, and the slice taken below would be empty or invalid.
      ASSERT_GT(got, 10) << name;
      auto n = static_cast<std::size_t>(got);
      EXPECT_EQ((in[8] << 8) | in[9], 53) << "the reply comes from the address asked";
      Bytes reply(in + 10, in + n);
      EXPECT_EQ(dns::ID(reply), 0x5151);
      EXPECT_EQ(Addresses(reply), std::vector<std::string>{want}) << name;
    }
  }
  {
    SCOPED_TRACE("TCP through SOCKS5 CONNECT");
    asio::ip::tcp::socket s(io);
    s.connect(mixed);
    auto rep = Socks5Request(s, 1, 53);
    ASSERT_EQ(rep.size(), 10u);
    // Success is reported although nothing listens on the port, because a hijacked connection is
    // served without a dial.
    ASSERT_EQ(rep[1], 0);
    EXPECT_EQ(Addresses(StreamQuery(s, Query("nas.lan", kTypeA))), std::vector<std::string>{"10.0.0.5"});
    EXPECT_EQ(Addresses(StreamQuery(s, Query("a.test", kTypeA))), std::vector<std::string>{"10.1.2.3"})
        << "the stream carries more than one query";
  }
  {
    SCOPED_TRACE("TCP through HTTP CONNECT");
    asio::ip::tcp::socket s(io);
    s.connect(mixed);
    // Socks5Request sets the timeout in the other blocks; this one does without it and has to set
    // its own.
    SetTimeout(s.native_handle());
    std::string req = "CONNECT 127.0.0.1:53 HTTP/1.1\r\nHost: 127.0.0.1:53\r\n\r\n";
    asio::write(s, asio::buffer(req));
    // The response head is collected one byte at a time so that reading stops right after the
    // blank line. A larger read could swallow the start of the first DNS reply.
    std::string text;
    char c;
    while (!text.ends_with("\r\n\r\n") && ReadFull(s.native_handle(), &c, 1)) text.push_back(c);
    ASSERT_THAT(text, HasSubstr(" 200 "));
    EXPECT_EQ(Addresses(StreamQuery(s, Query("nas.lan", kTypeA))), std::vector<std::string>{"10.0.0.5"});
  }
}

// Dials of "direct" resolve through the DNS router: a hosts answer only the
// router knows, the outbound's domain_strategy, and a "resolve" action
// whose answer an IP rule then matches.
TEST_F(DNSInstanceTest, DirectDialsResolveThroughTheRouter) {
  HttpServer server({"127.0.0.1", "127.0.0.2"});
  int mixed_port = testenv::FreePort();
  // Rule order matters: the "resolve" action must come before the "ip_cidr" rule, which has no
  // address to match for a connection by name until then. After resolving, matching goes on to the
  // rules below it.
  json doc = {
      {"log", {{"level", "warn"}}},
      {"dns",
       {{"servers", {Upstream(*unbound_)}},
        {"rules", {Predefined("only.router.lan", "A", {"only.router.lan. 60 IN A 127.0.0.1"})}},
        {"final", "dns-direct"}}},
      {"inbounds", {Mixed(mixed_port)}},
      {"outbounds",
       {{{"type", "direct"}, {"tag", "DIRECT"}},
        {{"type", "direct"}, {"tag", "DIRECT-v6"}, {"domain_strategy", "ipv6_only"}},
        {{"type", "block"}, {"tag", "REJECT"}}}},
      {"route",
       {{"rules",
         {{{"domain", {"v6only.test"}}, {"outbound", "DIRECT-v6"}},
          {{"domain", {"resolve.test"}}, {"action", "resolve"}, {"server", "dns-direct"}},
          {{"ip_cidr", {"127.0.0.2/32"}}, {"outbound", "REJECT"}}}},
        {"final", "DIRECT"}}}};
  Core core(doc.dump());
  ASSERT_TRUE(core.ok()) << core.error;
  struct Case {
    const char* name;
    std::string host;
    bool ok;
    std::string outbound;
  };
  const std::vector<Case> cases = {
      {"hosts answer of the DNS rules", "only.router.lan", true, "DIRECT"},
      {"upstream answer", "plain.test", true, "DIRECT"},
      {"ipv6_only finds no AAAA", "v6only.test", false, "DIRECT-v6"},
      {"resolve action feeds the IP rule", "resolve.test", false, "REJECT"},
  };
  for (const auto& c : cases) {
    // With --socks5-hostname curl passes the name on unresolved, which leaves the lookup to the
    // instance.
    auto r = Curl({"--socks5-hostname", Loopback(mixed_port),
                   "http://" + c.host + ":" + std::to_string(server.port()) + "/bytes/100"});
    if (c.ok) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.size_download, 100) << c.name;
    } else {
      EXPECT_NE(r.code, 0) << c.name;
    }
    // The connection's record moves to the closed list when it ends, which may be after curl
    // exits, so wait before reading it.
    ASSERT_TRUE(core.WaitIdle()) << c.name;
    auto closed = core.tracker->Closed();
    ASSERT_FALSE(closed.empty()) << c.name;
    // The failing cases are told apart here, since curl's exit code alone does not say whether the
    // IPv6-only outbound or the reject one took the connection.
    EXPECT_EQ(closed.back().outbound, c.outbound) << c.name;
    // The record keeps the name the client asked for, even where a "resolve" action found
    // addresses for it.
    EXPECT_EQ(closed.back().metadata.domain, c.host) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::proxycore
