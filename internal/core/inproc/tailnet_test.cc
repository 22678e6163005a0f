// The tailnet types with bindings that lead to loopback servers (and with
// none, as on Linux): the address test, mixed routes to DIRECT, the packet
// filter and the DNS transport's checks.

#include "internal/core/inproc/tailnet.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/fakeoutbound_test.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace adapter = proxycore::adapter;
namespace prototest = proxycore::prototest;
namespace dns = proxycore::dns;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using tree::Tree;
using namespace std::chrono_literals;

netaddr::Addr IP(const char* s) { return netaddr::Addr::Parse(s).value(); }

// Datagrams to `shown` go to 127.0.0.1 (same port); replies from there
// read as coming from `shown`.
class LoopbackPacketConn final : public adapter::WrapperPacketConn {
 public:
  LoopbackPacketConn(adapter::PacketConnPtr inner, netaddr::Addr shown)
      : WrapperPacketConn(std::move(inner)), shown_(std::move(shown)) {}
  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    auto r = co_await inner_->ReadFrom(buf);
    if (!r.ec && r.from.IsIP() && r.from.ip == IP("127.0.0.1")) r.from.ip = shown_;
    co_return r;
  }
  // Works on a copy, as the caller's destination must stay as it was; the port is kept and other
  // addresses go through untouched.
  Awaitable<proxycore::ErrorCode> WriteTo(asio::const_buffer data, const adapter::Destination& to) override {
    adapter::Destination real = to;
    if (to.IsIP() && to.ip == shown_) real.ip = IP("127.0.0.1");
    co_return co_await inner_->WriteTo(data, real);
  }

 private:
  netaddr::Addr shown_;
};

// Both parameters are taken by value, so they live in the coroutine's frame and not with the
// caller. bind is skipped after a failed open, which keeps the first error for the message.
Awaitable<failure::Result<adapter::PacketConnPtr>> LoopbackUDP(proxycore::Executor ex, netaddr::Addr shown) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (ec) co_return failure::Fail("bind: " + ec.message());
  co_return std::make_unique<LoopbackPacketConn>(std::make_unique<adapter::UdpPacketConn>(std::move(s)),
                                                  std::move(shown));
}

// Every tailnet address and the resolver lead to loopback ports.
class LoopBindings final : public TailnetBindings {
 public:
  std::uint16_t dns_port = 0;
  // Counts stream dials only. It stays 0 when the outbound refuses a destination or hands it to
  // DIRECT, which is how the tests tell the two paths apart.
  int dials = 0;

  Awaitable<failure::Result<adapter::StreamPtr>> DialTailnet(adapter::ConnContext& ctx, const netaddr::Addr& addr,
                                                             std::uint16_t port) override {
    ++dials;
    last = addr;
    const netaddr::Addr lo[] = {IP("127.0.0.1")};
    co_return co_await adapter::ConnectTCP(ctx.executor, lo, port, 2s);
  }
  // The connection shows `addr` as its peer, so that replies from loopback look as if the tailnet
  // address had sent them.
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenTailnet(adapter::ConnContext& ctx,
                                                                   const netaddr::Addr& addr) override {
    last = addr;
    co_return co_await LoopbackUDP(ctx.executor, addr);
  }
  Awaitable<failure::Result<adapter::StreamPtr>> DialTailscaleDNSStream(proxycore::Executor ex,
                                                                        const std::string&) override {
    const netaddr::Addr lo[] = {IP("127.0.0.1")};
    co_return co_await adapter::ConnectTCP(ex, lo, dns_port, 2s);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> DialTailscaleDNSPacket(proxycore::Executor ex,
                                                                            const std::string&) override {
    co_return co_await LoopbackUDP(ex, IP("100.100.100.100"));
  }
  // The address as the outbound passed it on, before it is swapped for loopback.
  netaddr::Addr last;
};

TEST(TailnetAddressTest, Ranges) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 100, mapped[13] = 64, mapped[14] = 1, mapped[15] = 2;
  EXPECT_TRUE(IsTailnetAddress(netaddr::Addr::V6(mapped)));
  for (const char* in : {"100.64.0.0", "100.64.1.2", "100.127.255.255", "fd7a:115c:a1e0::1", "fd7a:115c:a1e0:ffff::9"}) {
    EXPECT_TRUE(IsTailnetAddress(IP(in))) << in;
  }
  for (const char* out : {"100.128.0.1", "100.63.255.255", "127.0.0.1", "fd7a:115c:a1e1::1", "::1"}) {
    EXPECT_FALSE(IsTailnetAddress(IP(out))) << out;
  }
  EXPECT_FALSE(IsTailnetAddress(netaddr::Addr()));
}

// Holds one box at a time. `ts` points into the box's instance, so a pointer taken before another
// Make must not be used after it.
struct TailnetFixture : ::testing::Test {
  // `direct_type` puts an outbound of another type behind the tag DIRECT. `ts-r` differs from `ts`
  // only in its "resolve" option. ASSERT_EQ needs a void function and leaves just this one, not
  // the test that called it.
  void Make(TailnetBindings* b, const char* direct_type = "direct") {
    Platform p{nullptr, b};
    box = std::make_unique<fake::Box>(
        BoxContext(&p), Tree::array({Tree{{"type", direct_type}, {"tag", "DIRECT"}},
                                     Tree{{"type", "ostrel-tailscale-direct"}, {"tag", "ts"}},
                                     Tree{{"type", "ostrel-tailscale-direct"}, {"tag", "ts-r"}, {"resolve", "policy"}}}));
    ASSERT_EQ(box->error, "");
    ts = box->inst->outbounds().Find("ts");
  }
  // A dial through `o` with a route record; "" or its failure.
  std::string Dial(adapter::Outbound& o, const adapter::Destination& dest, const proxycore::adapter::Metadata* md,
                   std::vector<std::string> chain = {"ts"}, bool rewritten = false) {
    // The lambda may capture by reference because Run hands back the finished string, so the
    // coroutine is over before the arguments go away. "" means more than a connected stream: the
    // HTTP body must also match the expected five bytes.
    return box->Run([&]() -> Awaitable<std::string> {
      adapter::ConnContext ctx;
      ctx.executor = co_await asio::this_coro::executor;
      ctx.metadata = md;
      ctx.chain = chain;
      ctx.destination_rewritten = rewritten;
      auto s = co_await o.DialStream(ctx, dest);
      if (!s) co_return s.error().message;
      auto body = co_await prototest::HttpExchange(**s, prototest::GetRequest(5));
      co_return body ? (*body == prototest::Pattern(5) ? "" : "wrong body") : body.error().message;
    }());
  }

  std::unique_ptr<fake::Box> box;
  adapter::Outbound* ts = nullptr;
  prototest::HttpServer http;
};

TEST_F(TailnetFixture, TailnetAddressesGoThroughTheBindingOrFailWithoutOne) {
  LoopBindings b;
  Make(&b);
  // The port is the web server's own, since the binding changes the address and not the port.
  auto dest = adapter::Destination::FromIP(IP("100.64.1.2"), http.port());
  EXPECT_EQ(Dial(*ts, dest, nullptr), "");
  EXPECT_EQ(b.dials, 1);
  EXPECT_EQ(b.last, IP("100.64.1.2"));
  // A host name is refused even though the binding could dial: the outbound wants an address and
  // does not resolve one itself.
  EXPECT_EQ(Dial(*ts, adapter::Destination::FromHost("web.test", 80), nullptr),
            "Tailscale direct requires a resolved tailnet TCP/UDP destination");
  // The same address that `ts` has just dialled is refused here, because there is no route record
  // to show a selected static route.
  EXPECT_EQ(Dial(*box->inst->outbounds().Find("ts-r"), dest, nullptr),
            "deferred Tailscale DIRECT requires a selected static route");

  // Make replaces the box and points `ts` at the new outbound, so the same destination now meets
  // an instance without bindings.
  Make(nullptr);
  EXPECT_EQ(Dial(*ts, dest, nullptr), "external Tailscale direct binding is currently supported on macOS only");
}

TEST_F(TailnetFixture, OtherAddressesNeedAMixedStaticRoute) {
  LoopBindings b;
  Make(&b);
  auto dest = adapter::Destination::FromIP(IP("127.0.0.1"), http.port());
  // The record that lets a non-tailnet destination pass: a domain, the port being dialled, and a
  // resolved set that holds a tailnet address as well as the destination itself. The cases below
  // each break one part of this.
  proxycore::adapter::Metadata good;
  good.domain = "mixed.test";
  good.port = http.port();
  good.resolved = {IP("100.64.1.2"), IP("127.0.0.1")};
  EXPECT_EQ(Dial(*ts, dest, &good), "");  // through DIRECT
  // The page came from the server without a call to the binding.
  EXPECT_EQ(b.dials, 0);

  // Edits a copy, so `good` stays intact for the next case and each result can be put down to the
  // one field changed.
  auto with = [&](auto edit) {
    proxycore::adapter::Metadata m = good;
    edit(m);
    return m;
  };
  const std::string kStatic = "non-tailnet destination requires a resolved static DIRECT mixed route";
  const std::string kMember = "non-tailnet destination is not a member of a mixed DIRECT candidate set";
  // Input and expected error of one dial; the destination is the same for all.
  struct Case {
    proxycore::adapter::Metadata md;
    std::vector<std::string> chain;
    bool rewritten;
    std::string want;
  };
  const Case cases[] = {
      {with([](auto& m) { m.network = proxycore::adapter::Network::kUDP; }), {"ts"}, false, kStatic},
      {with([](auto& m) { m.domain.clear(); }), {"ts"}, false, kStatic},
      {with([](auto& m) { m.port = 1; }), {"ts"}, false, kStatic},
      {good, {"ts"}, true, kStatic},
      {good, {"other"}, false, kStatic},
      {good, {"ts", "more"}, false, "mixed route did not select the bound dialer"},
      {with([](auto& m) { m.resolved.push_back(netaddr::Addr()); }), {"ts"}, false,
       "mixed DIRECT route contains an invalid address"},
      {with([](auto& m) { m.resolved = {IP("127.0.0.1"), IP("10.0.0.1")}; }), {"ts"}, false, kMember},
      {with([](auto& m) { m.resolved = {IP("100.64.1.2")}; }), {"ts"}, false, kMember},
  };
  for (const auto& c : cases) EXPECT_EQ(Dial(*ts, dest, &c.md, c.chain, c.rewritten), c.want);
  EXPECT_EQ(Dial(*ts, dest, nullptr), kStatic);
  // An outbound of the same tag that the instance does not hold.
  TailscaleDirect stranger(box->inst->context(), "ts", &b);
  // Tag, chain and record all fit, so only a comparison of the object with the one registered
  // under "ts" can refuse this dial.
  EXPECT_EQ(Dial(stranger, dest, &good), "mixed route did not select the registered tailnet outbound");
  // Even with its own tag in the chain, `ts-r` does not accept the record that is enough for `ts`.
  EXPECT_EQ(Dial(*box->inst->outbounds().Find("ts-r"), dest, &good, {"ts-r"}),
            "deferred Tailscale DIRECT requires a selected static route");

  // The tag DIRECT exists here but names a "block" outbound, so finding the tag must not be
  // enough; the type counts too.
  Make(&b, "block");
  EXPECT_EQ(Dial(*ts, dest, &good), "mixed DIRECT route requires the registered ordinary DIRECT outbound");
  // An unknown "resolve" value fails when the outbound is made, not at its first dial.
  EXPECT_EQ(NewTailscaleDirect(box->inst->context(), "x", {"later"}, nullptr).error().message,
            "unknown deferred Tailscale DIRECT resolver");
}

TEST_F(TailnetFixture, TailnetPacketsOnlyFromAndToTheTarget) {
  LoopBindings b;
  Make(&b);
  prototest::UdpEcho echo;
  // The gtest ASSERT macros use a plain return, which a coroutine cannot have, so each step
  // reports its failure as text and the one comparison at the end shows where it stopped.
  auto r = box->Run([&]() -> Awaitable<std::string> {
    adapter::ConnContext ctx;
    ctx.executor = co_await asio::this_coro::executor;
    ctx.chain = {"ts"};
    auto c = co_await ts->ListenPacket(ctx, adapter::Destination::FromIP(IP("100.64.1.2"), echo.port()));
    if (!c) co_return c.error().message;
    // Another tailnet address is still not the target the connection was opened for. The error
    // code is compared as well as its text, because callers can test for the code.
    auto ec = co_await (*c)->WriteTo(asio::buffer("x", 1), adapter::Destination::FromIP(IP("100.64.9.9"), 1));
    if (ec != TailnetDestinationChanged() || ec.message() != "Tailscale UDP packet destination changed") {
      co_return "write elsewhere: " + ec.message();
    }
    // Makes sure that the filter is the outermost layer and that the refusal above did not come
    // from something beneath it.
    if (dynamic_cast<TailnetPacketConn*>(c->get()) == nullptr) co_return "not a tailnet packet connection";
    if (auto e = co_await (*c)->WriteTo(asio::buffer("hello", 5),
                                        adapter::Destination::FromIP(IP("100.64.1.2"), echo.port()))) {
      co_return "write: " + e.message();
    }
    char buf[64];
    auto got = co_await (*c)->ReadFrom(asio::buffer(buf));
    if (got.ec) co_return "read: " + got.ec.message();
    co_return std::string(buf, got.n) + "@" + got.from.ip.String();
  }());
  EXPECT_EQ(r, "hello@100.64.1.2");
}

TEST_F(TailnetFixture, DropsPacketsFromOtherAddresses) {
  // A scripted inner connection: two strangers, then the target.
  struct Scripted final : adapter::PacketConn {
    proxycore::Executor ex;
    std::vector<adapter::Destination> froms;
    std::size_t next = 0;
    explicit Scripted(proxycore::Executor e) : ex(std::move(e)) {
      // A different tailnet address, a host name in place of an address, and then the target. Port
      // 7 is used only for the last, so it shows which datagram came out.
      froms = {adapter::Destination::FromIP(IP("100.64.9.9"), 1), adapter::Destination::FromHost("x.test", 1),
               adapter::Destination::FromIP(IP("100.64.1.2"), 7)};
    }
    proxycore::Executor GetExecutor() override { return ex; }
    Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer) override {
      // Once the script is used up a read fails, so a filter that dropped the target as well would
      // end with an error and not loop for ever.
      if (next >= froms.size()) co_return adapter::PacketResult{asio::error::eof, 0, {}};
      co_return adapter::PacketResult{{}, 1, froms[next++]};
    }
    Awaitable<proxycore::ErrorCode> WriteTo(asio::const_buffer, const adapter::Destination&) override {
      co_return proxycore::ErrorCode{};
    }
    void Close() override {}
  };
  asio::io_context io;
  // Built directly on the scripted connection, which it takes over; no binding or instance is
  // involved.
  TailnetPacketConn c(std::make_unique<Scripted>(io.get_executor()), IP("100.64.1.2"));
  std::optional<adapter::PacketResult> got;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    char b[4];
    got = co_await c.ReadFrom(asio::buffer(b));
  }, asio::detached);
  // Returns once the read has finished, as nothing else is queued on this context.
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->ec);
  EXPECT_EQ(got->from.port, 7);
}

// --- the DNS transport ---

// Answers one query per datagram as told.
class ScriptedResolver {
 public:
  // kUpperName asks for the same name in different letter case and must be accepted; kWrongID and
  // kWrongName each spoil one thing in an answer that is otherwise right.
  enum class Answer { kRight, kWrongID, kWrongName, kUpperName, kSilent };
  // Port 0 lets the system choose. The number is stored before the thread starts and never changes
  // afterwards, so port() needs no lock.
  explicit ScriptedResolver(Answer a)
      : answer_(a), socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = socket_.local_endpoint().port();
    // Uses blocking calls on a thread of its own; io_ only backs the socket and is never run. An
    // error from receive_from is the way out of the loop while it waits.
    thread_ = std::thread([this] {
      std::vector<std::uint8_t> buf(4096);
      for (;;) {
        asio::ip::udp::endpoint from;
        boost::system::error_code ec;
        std::size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) return;
        dns::Bytes q(buf.begin(), buf.begin() + static_cast<long>(n));
        if (answer_ == Answer::kSilent) continue;
        // The question is rebuilt with the ID of the query received, so that the name, or its
        // letter case, is the only difference.
        if (answer_ == Answer::kWrongName || answer_ == Answer::kUpperName) {
          auto other = dns::BuildQuery(answer_ == Answer::kWrongName ? "other.test" : "WEB.Test", dns::kTypeA,
                                       dns::ID(q));
          if (!other) return;
          q = *other;
        }
        auto reply = dns::AddressReply(q, {IP("10.1.1.1")}, 60);
        // For a query with ID 9 the answer carries 10, with the question left right.
        if (answer_ == Answer::kWrongID) dns::SetID(reply, dns::ID(q) + 1);
        socket_.send_to(asio::buffer(reply), from, 0, ec);
      }
    });
  }
  // The thread waits in receive_from without a time limit, so the socket has to be shut down and
  // closed before the join, which could otherwise wait for ever. Errors are ignored because
  // shutting down an unconnected UDP socket may report one.
  ~ScriptedResolver() {
    boost::system::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  Answer answer_;
  asio::io_context io_;
  asio::ip::udp::socket socket_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Packet connections to the resolver lead to `port` on loopback.
class ResolverBindings final : public TailnetBindings {
 public:
  explicit ResolverBindings(std::uint16_t port) : port_(port) {}
  // The DNS transport has its own two dials below; this one and ListenTailnet just fail, so a call
  // to either would surface as an error.
  Awaitable<failure::Result<adapter::StreamPtr>> DialTailnet(adapter::ConnContext&, const netaddr::Addr&,
                                                             std::uint16_t) override {
    co_return failure::Fail("unused");
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenTailnet(adapter::ConnContext&,
                                                                   const netaddr::Addr&) override {
    co_return failure::Fail("unused");
  }
  Awaitable<failure::Result<adapter::StreamPtr>> DialTailscaleDNSStream(proxycore::Executor ex,
                                                                        const std::string&) override {
    const netaddr::Addr lo[] = {IP("127.0.0.1")};
    co_return co_await adapter::ConnectTCP(ex, lo, port_, 2s);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> DialTailscaleDNSPacket(proxycore::Executor ex,
                                                                            const std::string&) override {
    // The resolver port stands in for 53.
    auto c = co_await LoopbackUDP(ex, IP("100.100.100.100"));
    if (!c) co_return c;
    struct PortSwap final : adapter::WrapperPacketConn {
      std::uint16_t port;
      PortSwap(adapter::PacketConnPtr in, std::uint16_t p) : WrapperPacketConn(std::move(in)), port(p) {}
      Awaitable<proxycore::ErrorCode> WriteTo(asio::const_buffer d, const adapter::Destination& to) override {
        adapter::Destination real = to;
        real.port = port;
        co_return co_await inner_->WriteTo(d, real);
      }
    };
    co_return std::make_unique<PortSwap>(std::move(*c), port_);
  }

 private:
  std::uint16_t port_;
};

// Runs one exchange to its end on the caller's context. restart is needed because run leaves a
// context stopped when it is out of work, and a second call with the same `io` would then return
// at once with `out` still empty. The captured references hold, as run ends before this function
// does.
failure::Result<dns::Bytes> Exchange(TailscaleDNS& t, asio::io_context& io, const dns::Bytes& q) {
  std::optional<failure::Result<dns::Bytes>> out;
  asio::co_spawn(io, [&]() -> Awaitable<void> { out = co_await t.Exchange(io.get_executor(), q); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

TEST(TailscaleDNSTest, OptionsAndQuestionChecks) {
  const char* kBadServer = "external Tailscale DNS requires UDP or TCP Quad100";
  // First a wrong address with a good protocol, then the right address with a protocol that is not
  // accepted; both give the same text.
  EXPECT_EQ(TailscaleDNS::New("t", {"100.100.100.101", 0, "udp"}, nullptr).error().message, kBadServer);
  EXPECT_EQ(TailscaleDNS::New("t", {"100.100.100.100", 0, "tls"}, nullptr).error().message, kBadServer);
  // Port 0 stands for 53, and any other port is kept as given.
  EXPECT_EQ(TailscaleDNS::New("t", {"100.100.100.100", 0, "udp"}, nullptr).value()->address(), "100.100.100.100:53");
  EXPECT_EQ(TailscaleDNS::New("t", {"100.100.100.100", 5353, "tcp"}, nullptr).value()->address(),
            "100.100.100.100:5353");

  auto t = TailscaleDNS::New("t", {"100.100.100.100", 0, "udp"}, nullptr).value();
  asio::io_context io;
  auto q = dns::BuildQuery("web.test", dns::kTypeA, 7).value();
  auto two = q;
  // Header bytes 4 and 5 hold the question count, high byte first, so this claims two questions
  // while the message still carries one.
  two[5] = 2;  // a second question counted
  // Has exactly one question, like the query, but is marked as a response, so the count alone
  // cannot be what rejects it.
  auto response = dns::AddressReply(q, {IP("10.1.1.1")}, 60);
  for (const auto& bad : {two, response}) {
    EXPECT_EQ(Exchange(*t, io, bad).error().message, "external Tailscale DNS requires one query question");
  }
  // There are no bindings here, yet the bad messages above got the question error: the question is
  // checked before a connection is tried. A proper query gets as far as the missing binding.
  EXPECT_EQ(Exchange(*t, io, q).error().message,
            "external Tailscale DNS: external Tailscale DNS interface binding is currently supported on macOS only");
}

TEST(TailscaleDNSTest, AcceptsOnlyTheAnswerToItsQuestion) {
  using A = ScriptedResolver::Answer;
  struct Case {
    A answer;
    std::string want;  // "" for an answer
  };
  // DNS names compare without regard to case, so an answer for WEB.Test fits the question
  // web.test.
  for (const Case& c : {Case{A::kRight, ""}, Case{A::kUpperName, ""},
                        Case{A::kWrongID, "external Tailscale DNS: invalid DNS response"},
                        Case{A::kWrongName, "external Tailscale DNS: invalid DNS response"}}) {
    // The server comes first and the transport last, so they are destroyed in reverse and the
    // resolver outlives the transport that talks to it.
    ScriptedResolver server(c.answer);
    ResolverBindings b(server.port());
    auto t = TailscaleDNS::New("t", {"100.100.100.100", 0, "udp"}, &b).value();
    asio::io_context io;
    auto r = Exchange(*t, io, dns::BuildQuery("web.test", dns::kTypeA, 9).value());
    EXPECT_EQ(r ? std::string() : r.error().message, c.want);
    // The exchange must be taken off the count after a refused answer just as after a good one.
    EXPECT_EQ(t->Active(), 0u);
  }
}

TEST(TailscaleDNSTest, CloseEndsExchangesAndResetKeepsTheTransport) {
  // With no answer to come, an exchange can end only through Reset, Close or a time limit.
  ScriptedResolver silent(ScriptedResolver::Answer::kSilent);
  ResolverBindings b(silent.port());
  auto t = TailscaleDNS::New("t", {"100.100.100.100", 0, "udp"}, &b).value();
  auto q = dns::BuildQuery("web.test", dns::kTypeA, 11).value();
  // Reset has to come first, since Close is final. That the second round gets an exchange going on
  // the same transport shows that Reset did not close it.
  for (bool close : {false, true}) {
    asio::io_context io;
    std::optional<failure::Result<dns::Bytes>> out;
    asio::co_spawn(io, [&]() -> Awaitable<void> { out = co_await t->Exchange(io.get_executor(), q); }, asio::detached);
    // The delay lets the exchange send its query and start waiting; the count of 1 confirms that
    // it is still under way when it is cut off.
    asio::steady_timer later(io, 50ms);
    later.async_wait([&](auto) {
      EXPECT_EQ(t->Active(), 1u);
      if (close) {
        (void)t->Close();
      } else {
        t->Reset();
      }
    });
    auto start = std::chrono::steady_clock::now();
    io.run();
    ASSERT_TRUE(out);
    ASSERT_FALSE(*out);
    EXPECT_TRUE(out->error().message.starts_with("external Tailscale DNS: ")) << out->error().message;
    // The cut comes after 50 ms, so 2 s leaves room for a slow machine while still ruling out an
    // exchange that merely ran on for longer.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  asio::io_context io;
  // A closed transport turns down a new query with this text alone, without the prefix that the
  // interrupted exchanges carry.
  EXPECT_EQ(Exchange(*t, io, q).error().message, "use of closed network connection");
}

}  // namespace
}  // namespace ostrel::core::inproc
