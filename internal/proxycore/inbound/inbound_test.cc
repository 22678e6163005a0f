// The mixed port's handshakes, driven from memory.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "internal/proxycore/inbound/memory.h"
#include "internal/proxycore/inbound/server.h"

namespace ostrel::proxycore::inbound {
namespace {

using namespace std::string_literals;

const std::string kSocks5Ok = "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s;

TEST(MixedInboundTest, Handshakes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<User> users;
    std::string want_written;  // prefix of what the server writes
    std::string want_domain;   // routed request; "" for none
    std::uint16_t want_port = 0;
  };
  const Case cases[] = {
      // Zero methods: the empty list must not be copied from a null pointer.
      {"socks5 greeting with no methods", "\x05\x00"s, {}, "\x05\xff"s, "", 0},
      {"socks5 greeting with no methods, users", "\x05\x00"s, {{"u", "p"}}, "\x05\xff"s, "", 0},
      {"socks5 connect by name", "\x05\x01\x00\x05\x01\x00\x03\x09localhost\x00\x50"s, {}, "\x05\x00"s + kSocks5Ok,
       "localhost", 80},
      {"socks5 empty name and password", "\x05\x01\x02\x01\x00\x00"s, {{"u", "p"}}, "\x05\x02\x01\x01"s, "", 0},
      {"socks5 login", "\x05\x01\x02\x01\x01u\x01p\x05\x01\x00\x03\x01x\x01\xbb"s, {{"u", "p"}},
       "\x05\x02\x01\x00"s + kSocks5Ok, "x", 443},
      {"socks5 empty domain", "\x05\x01\x00\x05\x01\x00\x03\x00\x00\x50"s, {}, "\x05\x00"s, "", 80},
      {"socks5 unknown address type", "\x05\x01\x00\x05\x01\x00\x09"s, {}, "\x05\x00\x05\x08"s, "", 0},
      {"socks4a connect", "\x04\x01\x00\x50\x00\x00\x00\x01\x00host.test\x00"s, {}, "\x00\x5a"s, "host.test", 80},
      {"socks4 refused with users", "\x04\x01\x00\x50\x7f\x00\x00\x01\x00"s, {{"u", "p"}}, "\x00\x5b"s, "", 0},
      {"http connect", "CONNECT a.test:443 HTTP/1.1\r\nHost: a.test:443\r\n\r\n", {},
       "HTTP/1.1 200 Connection established\r\n\r\n", "a.test", 443},
      {"http plain request, dial refused", "GET http://b.test/x HTTP/1.1\r\nHost: b.test\r\n\r\n", {},
       "HTTP/1.1 502 Bad Gateway", "b.test", 80},
      {"http head too large", "GET http://b.test/ HTTP/1.1\r\nX: " + std::string(70000, 'a'), {},
       "HTTP/1.1 431 ", "", 0},
      {"http bad request line", "hello\r\n\r\n", {}, "HTTP/1.1 400 Bad Request", "", 0},
  };
  for (const Case& c : cases) {
    for (std::size_t chunk : {0, 1}) {
      MemoryClient client;
      client.input = c.input;
      client.chunk = chunk;
      client.users = c.users;
      MemoryResult r = ServeMixedFromMemory(client, std::chrono::seconds(10));
      const std::string where = std::string(c.name) + (chunk ? " (one byte at a time)" : "");
      EXPECT_TRUE(r.finished) << where;
      EXPECT_TRUE(r.closed) << where;
      EXPECT_TRUE(r.written.starts_with(c.want_written)) << where << ": wrote " << testing::PrintToString(r.written);
      if (c.want_domain.empty() && c.want_port == 0) {
        EXPECT_TRUE(r.routed.empty()) << where;
      } else {
        ASSERT_EQ(r.routed.size(), 1u) << where;
        EXPECT_EQ(r.routed[0].domain, c.want_domain) << where;
        EXPECT_EQ(r.routed[0].port, c.want_port) << where;
      }
    }
  }
}

// A client that stops part-way through its handshake is closed once the
// handshake deadline passes; one that finished its request is not.
TEST(MixedInboundTest, HandshakeDeadline) {
  struct Case {
    const char* name;
    std::string input;
    bool want_closed;
  };
  const Case cases[] = {
      {"silent from the start", "", true},
      {"socks5 greeting only", "\x05\x01\x00"s, true},
      {"socks5 half a request", "\x05\x01\x00\x05\x01\x00\x03\x09loc"s, true},
      {"socks4 without its terminating zero", "\x04\x01\x00\x50\x7f\x00\x00\x01user"s, true},
      {"http head without its end", "CONNECT a.test:443 HTTP/1.1\r\nHost: a", true},
      {"http connect done, tunnel quiet", "CONNECT a.test:443 HTTP/1.1\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    MemoryClient client;
    client.input = c.input;
    client.stay_silent = true;
    client.handshake_timeout = std::chrono::milliseconds(50);
    const auto start = std::chrono::steady_clock::now();
    MemoryResult r =
        ServeMixedFromMemory(client, c.want_closed ? std::chrono::seconds(2) : std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.finished, c.want_closed) << c.name;
    EXPECT_EQ(r.closed, c.want_closed) << c.name;
    if (c.want_closed) EXPECT_LT(took, std::chrono::seconds(1)) << c.name;
  }
}

// Counts what is written through it, passing it on.
class CountingWrapper final : public adapter::WrapperStream {
 public:
  using WrapperStream::WrapperStream;
  void CountWrite(std::size_t n) override { wrote += n; }
  std::size_t wrote = 0;
};

// A handshake answer goes straight to a plain socket when it can; whatever
// the socket does not take at once, and every write through a layer that
// counts, must still arrive whole and once.
TEST(WriteAnswerTest, DeliversWholeThroughSocketOrLayers) {
  using asio::ip::tcp;
  struct Case {
    const char* name;
    std::size_t size;
    bool wrapped;
  };
  const Case cases[] = {
      {"a few bytes", 10, false},
      {"more than the socket takes at once", 2 * 1024 * 1024 + 5, false},
      {"through a counting layer", 3000, true},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket reader(io), writer(io);
    // Small buffers on both ends, so that a large answer fills them.
    reader.open(tcp::v4());
    reader.set_option(asio::socket_base::receive_buffer_size(16 * 1024));
    reader.connect(a.local_endpoint());
    a.accept(writer);
    writer.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    adapter::StreamPtr stream = std::make_unique<adapter::TcpStream>(std::move(writer), adapter::Destination());
    CountingWrapper* counting = nullptr;
    if (c.wrapped) {
      auto w = std::make_unique<CountingWrapper>(std::move(stream));
      counting = w.get();
      stream = std::move(w);
    }
    std::string payload(c.size, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 23);
    std::string got;
    std::thread read_all([&] {
      boost::system::error_code ec;
      asio::read(reader, asio::dynamic_buffer(got), ec);  // to the end
    });
    std::optional<ErrorCode> result;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      result = co_await WriteAnswer(*stream, asio::buffer(payload));
      stream->Close();
    }, asio::detached);
    io.run();
    read_all.join();
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_FALSE(*result) << c.name << ": " << result->message();
    EXPECT_EQ(got.size(), payload.size()) << c.name;
    EXPECT_TRUE(got == payload) << c.name;
    if (counting != nullptr) {
      EXPECT_EQ(counting->wrote, payload.size()) << c.name;
    }
  }
}

// A peer that reset the connection is an error, not a hang or a success.
TEST(WriteAnswerTest, ResetPeerIsAnError) {
  using asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket peer(io), ours(io);
  peer.connect(a.local_endpoint());
  a.accept(ours);
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // a reset
  adapter::TcpStream stream(std::move(ours), adapter::Destination());
  std::optional<ErrorCode> first, second;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    // The first write may be taken before the reset is seen; the next fails.
    first = co_await WriteAnswer(stream, asio::buffer("\x05\x00", 2));
    second = co_await WriteAnswer(stream, asio::buffer("\x05\x00", 2));
  }, asio::detached);
  io.run();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*first || *second);
}

}  // namespace
}  // namespace ostrel::proxycore::inbound
