#include "internal/proxycore/adapter/dialer.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::proxycore::adapter {
namespace {

using asio::ip::tcp;

// A loopback port nothing listens on (bound, never listening: a connect
// to it is refused at once).
struct ClosedPort {
  asio::io_context io;
  tcp::socket holder{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::uint16_t port() const { return holder.local_endpoint().port(); }
};

// Loopback peers answer before connect(2) returns, so these dials take the
// path that needs no wait; what they return must be what the wait would
// have found.
TEST(ConnectTCPTest, LoopbackResultsAsTheKernelGaveThem) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t open = listener.local_endpoint().port();
  ClosedPort closed;
  const netaddr::Addr v4 = netaddr::Addr::V4({127, 0, 0, 1});
  const netaddr::Addr v6 = *netaddr::Addr::Parse("::1");

  struct Case {
    const char* name;
    std::vector<netaddr::Addr> addrs;
    std::uint16_t port;
    bool want_ok;
    std::string want_error;  // substring
  };
  const Case cases[] = {
      {"listening", {v4}, open, true, ""},
      {"refused", {v4}, closed.port(), false, "dial tcp 127.0.0.1:" + std::to_string(closed.port()) +
                                                  ": connect: connection refused"},
      // The second address of a name is tried after the first refuses.
      {"refused then listening", {v6, v4}, open, true, ""},
      {"no address", {}, open, false, "no address"},
  };
  for (const Case& c : cases) {
    std::optional<failure::Result<StreamPtr>> got;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      got = co_await ConnectTCP(io.get_executor(), c.addrs, c.port, std::chrono::seconds(5));
    }, asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(got.has_value()) << c.name;
    ASSERT_EQ(got->has_value(), c.want_ok) << c.name << ": " << (got->has_value() ? "" : got->error().message);
    if (!c.want_ok) {
      EXPECT_NE(got->error().message.find(c.want_error), std::string::npos) << c.name << ": " << got->error().message;
      continue;
    }
    // A stream that really is connected: bytes reach the listener.
    Stream& s = ***got;
    EXPECT_EQ(s.RemoteAddress().port, open) << c.name;
    EXPECT_TRUE(s.RemoteAddress().ip.Is4()) << c.name;
    tcp::socket peer = listener.accept();
    std::optional<ErrorCode> wrote;
    asio::co_spawn(io, [&]() -> Awaitable<void> { wrote = co_await s.WriteAll(asio::buffer("ping", 4)); },
                   asio::detached);
    io.run();
    io.restart();
    ASSERT_TRUE(wrote.has_value()) << c.name;
    EXPECT_FALSE(*wrote) << c.name << ": " << wrote->message();
    char buf[4];
    asio::read(peer, asio::buffer(buf));
    EXPECT_EQ(std::string(buf, 4), "ping") << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
// AddressSanitizer's allocator stands in for malloc's.
std::size_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::size_t HeapInUse() { return ::mallinfo2().uordblks; }
#endif

// Heap bytes that opening `n` sockets on `io` takes (they are closed after).
std::size_t HeapForSockets(asio::io_context& io, std::size_t n) {
  std::vector<asio::ip::udp::socket> sockets;
  sockets.reserve(n);
  const std::size_t before = HeapInUse();
  for (std::size_t i = 0; i < n; ++i) sockets.emplace_back(io).open(asio::ip::udp::v4());
  const std::size_t after = HeapInUse();
  return after > before ? after - before : 0;
}

// A burst of sockets after a reservation takes no heap: the reactor hands
// out the records it kept. Without one, each socket takes a new record.
TEST(ReserveSocketsTest, LaterSocketsReuseTheReservedRecords) {
  constexpr std::size_t kBurst = 300;
  struct Case {
    const char* name;
    std::size_t reserve;
    bool want_heap;
  };
  const Case cases[] = {
      {"none reserved", 0, true},
      {"fewer reserved", kBurst / 3, true},
      {"as many reserved", kBurst, false},
  };
  for (const Case& c : cases) {
    asio::io_context io;
    (void)HeapForSockets(io, 1);  // the reactor itself
    EXPECT_EQ(ReserveSockets(io.get_executor(), c.reserve), c.reserve) << c.name;
    const std::size_t heap = HeapForSockets(io, kBurst);
    if (c.want_heap) {
      EXPECT_GE(heap, (kBurst - c.reserve) * 64) << c.name;
    } else {
      EXPECT_LT(heap, kBurst * 8) << c.name;
    }
  }
}

// Near the descriptor limit the reservation stops short, leaving the rest
// of the program room meanwhile, and closes what it opened.
TEST(ReserveSocketsTest, LeavesRoomUnderTheDescriptorLimit) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  const auto open_now = static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                          std::filesystem::directory_iterator()));
  constexpr rlim_t kFree = 200;
  rlimit low = old;
  low.rlim_cur = open_now + kFree;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  asio::io_context io;
  const std::size_t got = ReserveSockets(io.get_executor(), 1000);
  // Every descriptor it held is free again.
  std::vector<asio::ip::udp::socket> after;
  ErrorCode ec;
  while (!ec && after.size() < kFree) after.emplace_back(io).open(asio::ip::udp::v4(), ec);
  const std::size_t reopened = ec ? after.size() - 1 : after.size();
  after.clear();
  ::setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_GT(got, kFree / 2);
  EXPECT_LE(got, kFree - 32);
  EXPECT_GE(reopened, kFree - 10);
}

}  // namespace
}  // namespace ostrel::proxycore::adapter
