// The platform's local DNS transport against unbound and scripted servers
// on loopback, with short waits in place of the real ones.

#include "internal/core/inproc/localdns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/inproc/boxcontext.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace prototest = proxycore::prototest;
namespace dns = proxycore::dns;
namespace asio = proxycore::asio;
using Server = LocalDNSTransport::Server;
using namespace std::chrono_literals;

netaddr::Addr Loopback() { return netaddr::Addr::Parse("127.0.0.1").value(); }

// Names the servers after `hidden` questions.
class FakePlatform final : public LocalDNS {
 public:
  bool AnswersLocalDNS() override { return true; }
  std::vector<Server> LocalDNSServers() override {
    // fetch_add returns the count before this question: with hidden_ = 5, questions one to five
    // see 0 to 4 and get an empty list, and the sixth gets the servers.
    if (asked_.fetch_add(1) < hidden_) return {};
    return servers_;
  }
  std::vector<Server> servers_;
  int hidden_ = 0;
  int asked() const { return asked_.load(); }

 private:
  std::atomic<int> asked_{0};
};

// A UDP server that answers each query first with another ID, then right.
class WrongIDServer {
 public:
  // Port 0 lets the system pick a free port. It is read before the thread starts, so port() needs
  // no lock.
  WrongIDServer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = socket_.local_endpoint().port();
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(4096);
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      // Serves a single query: the thread ends after its three datagrams, or at once if the
      // receive fails.
      std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      dns::Wire q(buf.data(), n);
      auto wrong = dns::AddressReply(q, {netaddr::Addr::Parse("10.9.9.9").value()}, 60);
      dns::SetID(wrong, dns::ID(q) + 1);
      // Four bytes are less than a DNS header, so this one tests the size check, and the next,
      // whose ID is one too high, tests the ID check. The right answer has to go last, since the
      // transport stops reading there.
      socket_.send_to(asio::buffer("junk", 4), from, 0, ec);
      socket_.send_to(asio::buffer(wrong), from, 0, ec);
      socket_.send_to(asio::buffer(dns::AddressReply(q, {netaddr::Addr::Parse("10.1.1.1").value()}, 60)), from, 0, ec);
    });
  }
  // Shutdown and close come before the join, which could otherwise wait for a query that was not
  // sent. The join itself is required: destroying a joinable std::thread terminates the program.
  ~WrongIDServer() {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// One unbound process serves the whole suite. A null unbound_ is the mark that it is not usable,
// whether the program is absent or its port did not open, and SetUp then skips the test.
struct LocalDNSFixture : ::testing::Test {
  static void SetUpTestSuite() {
    if (!prototest::HasProgram("unbound") && !std::filesystem::exists("/usr/sbin/unbound")) return;
    dir_ = new prototest::TempDir();
    port_ = prototest::FreeUdpPort();
    std::vector<std::string> data = {"web.test. 300 IN A 127.0.0.1"};
    // An A record with a compressed name takes 16 bytes, so 120 of them make 1,920, far past the
    // 512 of plain DNS over UDP.
    for (int i = 1; i <= 120; ++i) data.push_back("big.test. 300 IN A 10.0.0." + std::to_string(i));
    std::string path = dir_->Write("unbound.conf", prototest::UnboundConf(dir_->path().string(), port_, data));
    unbound_ = new prototest::Child({"unbound", "-d", "-c", path}, (dir_->path() / "unbound.log").string());
    if (!unbound_->WaitTcp(port_)) {
      delete unbound_;
      unbound_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    // The process goes before the directory that holds its configuration and log. Both pointers
    // may be null here, which delete accepts.
    delete unbound_;
    delete dir_;
    unbound_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (unbound_ == nullptr) GTEST_SKIP() << "unbound is missing or did not start";
  }

  // Builds a new transport for each question, so no dialer is carried over. The transport, the
  // query and the closure live only until the return, so the coroutine has to finish inside Run.
  failure::Result<dns::Bytes> Ask(FakePlatform& p, const std::string& name, LocalDNSLimits limits) {
    dns::ServerOptions o;
    o.type = "local";
    o.tag = "local";
    LocalDNSTransport t(ctx_, {}, o, p, limits);
    auto q = dns::BuildQuery(name, dns::kTypeA, 4242).value();
    return ctx_.Run([&]() -> proxycore::Awaitable<failure::Result<dns::Bytes>> {
      co_return co_await t.Exchange(co_await asio::this_coro::executor, q);
    }());
  }

  static std::vector<std::string> Addresses(const dns::Bytes& answer) {
    std::vector<std::string> out;
    for (const auto& a : dns::AnswerAddresses(answer)) out.push_back(a.String());
    return out;
  }

  // Leaves room for about 30 questions in 300 ms; the five empty ones of the test below take about
  // 50 ms.
  static LocalDNSLimits Quick() {
    LocalDNSLimits l;
    l.wait_servers = 300ms;
    l.poll = 10ms;
    l.per_server = 500ms;
    return l;
  }

  prototest::TestContext ctx_;
  static inline prototest::TempDir* dir_ = nullptr;
  static inline prototest::Child* unbound_ = nullptr;
  static inline std::uint16_t port_ = 0;
};

TEST_F(LocalDNSFixture, AsksTheServersOnceTheyAreKnown) {
  FakePlatform at_once;
  at_once.servers_ = {{Loopback(), port_}};
  auto r = Ask(at_once, "web.test", LocalDNSLimits{});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(at_once.asked(), 1);

  FakePlatform later;
  later.servers_ = at_once.servers_;
  later.hidden_ = 5;
  r = Ask(later, "web.test", Quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(later.asked(), 6);

  FakePlatform never;
  // Far more questions than fit into the wait, so the deadline is what ends it.
  never.hidden_ = 1 << 30;
  r = Ask(never, "web.test", Quick());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "local dns: the network's DNS servers are not known yet");
}

TEST_F(LocalDNSFixture, TruncatedAnswerIsAskedAgainOverTCP) {
  FakePlatform p;
  p.servers_ = {{Loopback(), port_}};
  auto r = Ask(p, "big.test", LocalDNSLimits{});
  ASSERT_TRUE(r) << r.error().message;
  // A clear truncation flag together with all 120 records shows that the TCP answer was returned,
  // not the UDP one.
  EXPECT_FALSE(dns::Truncated(*r));
  EXPECT_EQ(dns::AnswerCount(*r), 120u);
}

TEST_F(LocalDNSFixture, ForeignDatagramsAreDroppedAndASilentServerIsPassedBy) {
  WrongIDServer scripted;
  FakePlatform p;
  p.servers_ = {{Loopback(), scripted.port()}};
  auto r = Ask(p, "web.test", Quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"10.1.1.1"});

  asio::io_context io;
  // Bound but not read: the query is taken in without a reply, and as the port is open no refusal
  // ends the read early. The exchange has to use up its 500 ms.
  asio::ip::udp::socket silent(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  FakePlatform two;
  two.servers_ = {{Loopback(), silent.local_endpoint().port()}, {Loopback(), port_}};
  auto start = std::chrono::steady_clock::now();
  r = Ask(two, "web.test", Quick());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(Addresses(*r), std::vector<std::string>{"127.0.0.1"});
  // Shows that the silent server was really tried first and waited for, not skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Quick().per_server);
}

TEST(LocalDNSRegistryTest, ReplacesTheCoresLocalOnlyForAPlatformThatAnswers) {
  prototest::TestContext ctx;
  FakePlatform answers;
  struct Silent final : LocalDNS {
    bool AnswersLocalDNS() override { return false; }
    std::vector<Server> LocalDNSServers() override { return {}; }
  } silent;
  // Builds the registries for a platform, then decodes and creates "local" through them. Both
  // implementations have that name, so only the dynamic type tells which one was registered.
  auto made = [&](const Platform* platform) {
    auto regs = BoxContext(platform);
    const auto* e = regs.dns_transport.Find("local");
    EXPECT_NE(e, nullptr);
    tree::Tree o = {{"type", "local"}, {"tag", "local"}};
    auto opts = e->decode(o, "dns.servers[0]");
    EXPECT_TRUE(opts);
    auto t = e->create(ctx, ctx.router(), {}, "local", opts->value);
    EXPECT_TRUE(t);
    return dynamic_cast<LocalDNSTransport*>(t->get()) != nullptr;
  };
  Platform with{&answers, nullptr}, without{&silent, nullptr};
  EXPECT_TRUE(made(&with));
  // A source that declines and a null platform both leave the core's own type in place.
  EXPECT_FALSE(made(&without));
  EXPECT_FALSE(made(nullptr));
}

}  // namespace
}  // namespace ostrel::core::inproc
