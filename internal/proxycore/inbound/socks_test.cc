// Malformed, truncated and over-long SOCKS5, SOCKS4 and HTTP proxy heads,
// each answered as its protocol says; and the SOCKS5 UDP path over
// loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/inbound/memory.h"
#include "internal/proxycore/inbound/server.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::inbound {
namespace {

using namespace std::string_literals;

// A SOCKS5 reply with the empty bound address.
std::string Rep5(char code) { return "\x05"s + code + "\x00\x01\x00\x00\x00\x00\x00\x00"s; }

const std::string kNoAuth = "\x05\x01\x00"s;
const std::string k4Refused = "\x00\x5b\x00\x00\x00\x00\x00\x00"s;

struct Routed {
  std::string host;  // domain, or the address as text
  std::uint16_t port = 0;
  std::string user;
  bool ipv4 = false;  // the destination is an IPv4 address
};

struct HeadCase {
  const char* name;
  std::string input;
  std::string want_written;  // exactly, or a prefix when `prefix`
  std::optional<Routed> want_routed;
  bool prefix = false;
  std::vector<User> users = {};
};

std::string Host255() { return std::string(255, 'h'); }

const HeadCase kCases[] = {
    // SOCKS5
    {"socks5 greeting cut", "\x05"s, "", std::nullopt},
    {"socks5 method list cut", "\x05\x02\x00"s, "", std::nullopt},
    {"socks5 request cut after version", kNoAuth + "\x05\x01"s, "\x05\x00"s, std::nullopt},
    {"socks5 domain cut", kNoAuth + "\x05\x01\x00\x03\x09loc"s, "\x05\x00"s, std::nullopt},
    {"socks5 port cut", kNoAuth + "\x05\x01\x00\x01\x7f\x00\x00\x01\x00"s, "\x05\x00"s, std::nullopt},
    {"socks5 request of another version", kNoAuth + "\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s,
     std::nullopt},
    {"socks5 bind", kNoAuth + "\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50"s, "\x05\x00"s + Rep5('\x07'), std::nullopt},
    {"socks5 no acceptable method", "\x05\x01\x02"s, "\x05\xff"s, std::nullopt},
    {"socks5 login required, not offered", "\x05\x01\x00"s, "\x05\xff"s, std::nullopt, false, {{"u", "p"}}},
    {"socks5 wrong password", "\x05\x01\x02\x01\x01u\x01q"s + "\x05\x01\x00\x03\x01x\x00\x50"s, "\x05\x02\x01\x01"s,
     std::nullopt, false, {{"u", "p"}}},
    {"socks5 login of another version", "\x05\x01\x02\x02\x01u\x01p"s, "\x05\x02\x01\x01"s, std::nullopt, false,
     {{"u", "p"}}},
    {"socks5 login cut", "\x05\x01\x02\x01\x05us"s, "\x05\x02"s, std::nullopt, false, {{"u", "p"}}},
    {"socks5 longest name", kNoAuth + "\x05\x01\x00\x03\xff"s + Host255() + "\x01\xbb"s, "\x05\x00"s + Rep5('\0'),
     Routed{Host255(), 443}},
    {"socks5 ipv4", kNoAuth + "\x05\x01\x00\x01\xc0\x00\x02\x01\x00\x16"s, "\x05\x00"s + Rep5('\0'),
     Routed{"192.0.2.1", 22, "", true}},
    {"socks5 ipv6", kNoAuth + "\x05\x01\x00\x04\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x02\x00\x50"s,
     "\x05\x00"s + Rep5('\0'), Routed{"2001:db8::2", 80}},
    {"socks5 ipv4-mapped ipv6 reads as ipv4",
     kNoAuth + "\x05\x01\x00\x04"s + std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x01\x00\x50"s,
     "\x05\x00"s + Rep5('\0'), Routed{"192.0.2.1", 80, "", true}},
    {"socks5 login, user passed on", "\x05\x01\x02\x01\x01u\x01p"s + "\x05\x01\x00\x03\x01x\x00\x50"s,
     "\x05\x02\x01\x00"s + Rep5('\0'), Routed{"x", 80, "u"}, false, {{"u", "p"}}},
    // SOCKS4 / 4a
    {"socks4 head cut", "\x04\x01\x00\x50\x7f"s, "", std::nullopt},
    {"socks4 user id cut", "\x04\x01\x00\x50\x7f\x00\x00\x01us"s, "", std::nullopt},
    {"socks4 bind refused", "\x04\x02\x00\x50\x7f\x00\x00\x01\x00"s, k4Refused, std::nullopt},
    {"socks4 user id over 255 bytes", "\x04\x01\x00\x50\x7f\x00\x00\x01"s + std::string(300, 'u') + "\x00"s,
     k4Refused, std::nullopt},
    {"socks4a name over 255 bytes", "\x04\x01\x00\x50\x00\x00\x00\x01\x00"s + std::string(256, 'h') + "\x00"s,
     k4Refused, std::nullopt},
    {"socks4a name cut", "\x04\x01\x00\x50\x00\x00\x00\x01\x00hos"s, "", std::nullopt},
    {"socks4a longest name", "\x04\x01\x01\xbb\x00\x00\x00\x01\x00"s + Host255() + "\x00"s,
     "\x00\x5a"s, Routed{Host255(), 443}, true},
    {"socks4 ipv4", "\x04\x01\x00\x50\xc0\x00\x02\x09id\x00"s, "\x00\x5a"s, Routed{"192.0.2.9", 80, "", true}, true},
    // HTTP
    {"http head cut", "CONNECT a.test:443 HTTP/1.1\r\nHost: a"s, "", std::nullopt},
    {"http connect port zero", "CONNECT a.test:0 HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n", std::nullopt, true},
    {"http connect port too large", "CONNECT a.test:70000 HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n",
     std::nullopt, true},
    {"http version 2 request line", "CONNECT a.test:443 HTTP/2\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n",
     std::nullopt, true},
    {"http header without colon", "CONNECT a.test:443 HTTP/1.1\r\nbroken\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n",
     std::nullopt, true},
    {"http origin-form target", "GET /x HTTP/1.1\r\nHost: b.test\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n",
     std::nullopt, true},
    {"http https target", "GET https://b.test/ HTTP/1.1\r\n\r\n"s, "HTTP/1.1 400 Bad Request\r\n", std::nullopt, true},
    {"http line of 70000 bytes", "GET http://b.test/"s + std::string(70000, 'p') + " HTTP/1.1\r\n\r\n"s,
     "HTTP/1.1 431 Request Header Fields Too Large\r\n", std::nullopt, true},
    {"http login missing", "CONNECT a.test:443 HTTP/1.1\r\n\r\n"s,
     "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"proxy\"\r\n", std::nullopt,
     true, {{"u", "p"}}},
    {"http wrong password", "CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: Basic dTpx\r\n\r\n"s,
     "HTTP/1.1 407 ", std::nullopt, true, {{"u", "p"}}},
    {"http login not base64", "CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: Basic !!!\r\n\r\n"s,
     "HTTP/1.1 407 ", std::nullopt, true, {{"u", "p"}}},
    {"http login", "CONNECT a.test:443 HTTP/1.1\r\nProxy-Authorization: basic dTpw\r\n\r\n"s,
     "HTTP/1.1 200 Connection established\r\n\r\n", Routed{"a.test", 443, "u"}, false, {{"u", "p"}}},
    {"http connect to ipv6", "CONNECT [2001:db8::5]:8443 HTTP/1.1\r\n\r\n"s,
     "HTTP/1.1 200 Connection established\r\n\r\n", Routed{"2001:db8::5", 8443}},
};

TEST(SocksInboundTest, Heads) {
  for (const HeadCase& c : kCases) {
    for (std::size_t chunk : {0, 1, 7}) {
      MemoryClient client;
      client.input = c.input;
      client.chunk = chunk;
      client.users = c.users;
      MemoryResult r = ServeMixedFromMemory(client, std::chrono::seconds(10));
      const std::string where = std::string(c.name) + ", reads of " + std::to_string(chunk);
      EXPECT_TRUE(r.finished) << where;
      EXPECT_TRUE(r.closed) << where;
      if (c.prefix) {
        EXPECT_TRUE(r.written.starts_with(c.want_written)) << where << ": wrote " << testing::PrintToString(r.written);
      } else {
        EXPECT_EQ(r.written, c.want_written) << where;
      }
      if (!c.want_routed) {
        EXPECT_TRUE(r.routed.empty()) << where;
        continue;
      }
      ASSERT_EQ(r.routed.size(), 1u) << where;
      const adapter::Metadata& md = r.routed[0];
      EXPECT_EQ(md.domain.empty() ? md.destination.String() : md.domain, c.want_routed->host) << where;
      EXPECT_EQ(md.port, c.want_routed->port) << where;
      EXPECT_EQ(md.user, c.want_routed->user) << where;
      EXPECT_EQ(md.destination.Is4(), c.want_routed->ipv4) << where;
    }
  }
}

// A failed dial in each protocol's answer: one code per kind of failure.
TEST(SocksInboundTest, FailureAnswers) {
  struct Case {
    std::string_view code;  // of the dial's failure
    char socks5;
    std::string http;  // status line
  };
  const Case cases[] = {
      {failure::kRefused, '\x05', "HTTP/1.1 502 Bad Gateway\r\n"},
      {failure::kUnreachable, '\x03', "HTTP/1.1 502 Bad Gateway\r\n"},
      {failure::kDNS, '\x04', "HTTP/1.1 502 Bad Gateway\r\n"},
      {failure::kTimeout, '\x06', "HTTP/1.1 504 Gateway Timeout\r\n"},
      {failure::kRejected, '\x02', "HTTP/1.1 403 Forbidden\r\n"},
      {failure::kTLS, '\x01', "HTTP/1.1 502 Bad Gateway\r\n"},
      {"", '\x01', "HTTP/1.1 502 Bad Gateway\r\n"},
  };
  for (const Case& c : cases) {
    const std::string where = c.code.empty() ? std::string("no code") : std::string(c.code);
    auto answer = [&](const std::string& input) {
      MemoryClient client;
      client.input = input;
      client.dial_failure = failure::Error{std::string(c.code), "dial failed", {}};
      MemoryResult r = ServeMixedFromMemory(client, std::chrono::seconds(10));
      EXPECT_TRUE(r.closed) << where;
      EXPECT_EQ(r.routed.size(), 1u) << where;
      return r.written;
    };
    EXPECT_EQ(answer(kNoAuth + "\x05\x01\x00\x03\x01x\x00\x50"s), "\x05\x00"s + Rep5(c.socks5)) << where;
    EXPECT_EQ(answer("\x04\x01\x00\x50\x00\x00\x00\x01\x00x\x00"s), k4Refused) << where;
    EXPECT_TRUE(answer("CONNECT x:80 HTTP/1.1\r\n\r\n").starts_with(c.http)) << where;
  }
}

// --- UDP ASSOCIATE over loopback ---

// Records each packet session and answers it: first from a name no SOCKS5
// header can carry, then from the session's own destination.
class EchoRouter final : public adapter::Router {
 public:
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<std::string> RuleTexts() const override { return {}; }
  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata) override {
    client->Close();
    co_return;
  }
  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr client, adapter::Metadata,
                                                     asio::const_buffer) override {
    client->Close();
    co_return failure::Fail("no streams here");
  }
  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                              std::chrono::steady_clock::duration) override {
    routed.push_back(md);
    char buf[2048];
    adapter::PacketResult p = co_await client->ReadFrom(asio::buffer(buf));
    if (!p.ec) {
      const adapter::Destination too_long{std::string(256, 'n'), {}, 53};
      long_name_error = co_await client->WriteTo(asio::buffer(buf, p.n), too_long);
      (void)co_await client->WriteTo(asio::buffer(buf, p.n), p.from);
    }
    client->Close();
  }

  std::vector<adapter::Metadata> routed;
  ErrorCode long_name_error;
};

struct UdpCase {
  const char* name;
  std::string address;      // the datagram's address in SOCKS5 form
  std::string want_host;
  bool want_ipv4;
  std::string want_reply_address;  // the reply's address in SOCKS5 form
};

TEST(SocksInboundTest, UdpAssociate) {
  const UdpCase cases[] = {
      {"ipv4", "\x01\xc0\x00\x02\x01\x00\x35"s, "192.0.2.1", true, "\x01\xc0\x00\x02\x01\x00\x35"s},
      // As on the TCP path: the mapped address is the IPv4 one, in the
      // session and in the reply.
      {"ipv4-mapped ipv6", "\x04"s + std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x01\x00\x35"s, "192.0.2.1", true,
       "\x01\xc0\x00\x02\x01\x00\x35"s},
      {"domain", "\x03\x06" "a.test" "\x00\x35"s, "a.test", false, "\x03\x06" "a.test" "\x00\x35"s},
  };
  for (const UdpCase& c : cases) {
    asio::io_context io;
    EchoRouter router;
    ServerConfig cfg;
    cfg.type = "socks";
    cfg.tag = "socks-in";
    cfg.router = &router;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::string reply;
    auto server = [&]() -> Awaitable<void> {
      auto [ec, sock] = co_await acceptor.async_accept(kUseAwaitable);
      if (ec) co_return;
      co_await ServeMixed(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
    };
    auto client = [&]() -> Awaitable<void> {
      asio::ip::tcp::socket tcp(io);
      auto [ec] = co_await tcp.async_connect(acceptor.local_endpoint(), kUseAwaitable);
      if (ec) co_return;
      std::string hello = kNoAuth + "\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00"s;
      (void)co_await asio::async_write(tcp, asio::buffer(hello), kUseAwaitable);
      std::uint8_t head[2 + 10];
      auto [rec, rn] = co_await asio::async_read(tcp, asio::buffer(head), kUseAwaitable);
      if (rec || head[3] != 0x00 || head[5] != 0x01) co_return;
      asio::ip::udp::endpoint relay(asio::ip::address_v4({head[6], head[7], head[8], head[9]}),
                                    static_cast<std::uint16_t>((head[10] << 8) | head[11]));
      asio::ip::udp::socket udp(io, {asio::ip::make_address("127.0.0.1"), 0});
      std::string dgram = "\x00\x00\x00"s + c.address + "ping";
      (void)co_await udp.async_send_to(asio::buffer(dgram), relay, kUseAwaitable);
      char buf[2048];
      asio::ip::udp::endpoint from;
      auto [uec, un] = co_await udp.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (!uec) reply.assign(buf, un);
      tcp.close();
    };
    asio::co_spawn(io, server(), asio::detached);
    asio::co_spawn(io, client(), asio::detached);
    io.run_for(std::chrono::seconds(5));

    ASSERT_EQ(router.routed.size(), 1u) << c.name;
    const adapter::Metadata& md = router.routed[0];
    EXPECT_EQ(md.network, adapter::Network::kUDP) << c.name;
    EXPECT_EQ(md.domain.empty() ? md.destination.String() : md.domain, c.want_host) << c.name;
    EXPECT_EQ(md.destination.Is4(), c.want_ipv4) << c.name;
    EXPECT_EQ(md.port, 53) << c.name;
    // The reply from the over-long name is refused, not sent with the name
    // cut short; the next one arrives whole.
    EXPECT_EQ(router.long_name_error, ErrorCode(wire::MakeError(wire::Errc::kBadAddress))) << c.name;
    EXPECT_EQ(reply, "\x00\x00\x00"s + c.want_reply_address + "ping") << c.name;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::inbound
