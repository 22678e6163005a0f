#include "internal/proxycore/adapter/relay.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace ostrel::proxycore::adapter {
namespace {

using asio::ip::tcp;

// Counts what passes; transparent or not (the relay then copies).
class Counting final : public WrapperStream {
 public:
  Counting(StreamPtr inner, bool transparent) : WrapperStream(std::move(inner)), transparent_(transparent) {}
  Stream* Inner() override { return transparent_ ? inner_.get() : nullptr; }
  void CountRead(std::size_t n) override { read += n; }
  void CountWrite(std::size_t n) override { wrote += n; }
  std::size_t read = 0, wrote = 0;

 private:
  bool transparent_;
};

std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io), s(io);
  c.connect(a.local_endpoint());
  a.accept(s);
  return {std::move(c), std::move(s)};
}

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

TEST(RelayTest, BothWaysWithHalfCloseAndCounts) {
  struct Case {
    const char* name;
    bool transparent;
  };
  for (const Case& c : {Case{"splice", true}, Case{"copy", false}}) {
    asio::io_context io;
    auto [client_app, client_side] = Pair(io);
    auto [remote_side, remote_app] = Pair(io);
    auto* client = new Counting(std::make_unique<TcpStream>(std::move(client_side)), c.transparent);
    StreamPtr client_ptr(client);
    auto* remote = new Counting(std::make_unique<TcpStream>(std::move(remote_side)), c.transparent);
    StreamPtr remote_ptr(remote);
    bool relay_done = false;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      co_await Relay(*client_ptr, *remote_ptr);
      relay_done = true;
    }, asio::detached);

    const std::string up = Pattern(3 * 1024 * 1024 + 17, 'a');
    const std::string down = Pattern(5 * 1024 * 1024 + 3, 'k');
    std::string got_up, got_down;
    std::thread remote_thread([&, s = std::move(remote_app)]() mutable {
      boost::system::error_code ec;
      asio::read(s, asio::dynamic_buffer(got_up), ec);  // until the client's FIN
      asio::write(s, asio::buffer(down), ec);
      s.close();
    });
    std::thread client_thread([&, s = std::move(client_app)]() mutable {
      boost::system::error_code ec;
      asio::write(s, asio::buffer(up), ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      asio::read(s, asio::dynamic_buffer(got_down), ec);
    });
    io.run();
    client_thread.join();
    remote_thread.join();
    EXPECT_TRUE(relay_done) << c.name;
    EXPECT_EQ(got_up, up) << c.name;
    EXPECT_EQ(got_down, down) << c.name;
    EXPECT_EQ(client->read, up.size()) << c.name;
    EXPECT_EQ(client->wrote, down.size()) << c.name;
    EXPECT_EQ(remote->wrote, up.size()) << c.name;
    EXPECT_EQ(remote->read, down.size()) << c.name;
  }
}

TEST(RelayTest, ClosingOneSideEndsTheRelay) {
  asio::io_context io;
  auto [client_app, client_side] = Pair(io);
  auto [remote_side, remote_app] = Pair(io);
  StreamPtr client = std::make_unique<TcpStream>(std::move(client_side));
  StreamPtr remote = std::make_unique<TcpStream>(std::move(remote_side));
  bool done = false;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    co_await Relay(*client, *remote);
    done = true;
  }, asio::detached);
  asio::steady_timer t(io, std::chrono::milliseconds(50));
  t.async_wait([&](ErrorCode) { client->Close(); });
  io.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(done);
  // The remote application sees its connection end.
  boost::system::error_code ec;
  char b;
  remote_app.read_some(asio::buffer(&b, 1), ec);
  EXPECT_TRUE(ec);
}

}  // namespace
}  // namespace ostrel::proxycore::adapter
