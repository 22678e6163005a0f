#include "internal/proxycore/adapter/relay.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/proxycore/adapter/dialer.h"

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

// A connected pair: the connecting end first. `receive_buffer` (when set)
// is the connecting end's, set before it connects so that its window fits.
std::pair<tcp::socket, tcp::socket> Pair(asio::io_context& io, int receive_buffer = 0) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket c(io), s(io);
  if (receive_buffer > 0) {
    c.open(tcp::v4());
    c.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  }
  c.connect(a.local_endpoint());
  a.accept(s);
  return {std::move(c), std::move(s)};
}

std::string Pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

TEST(ReadSizerTest, GrowsOnFullReadsAndShrinksAfterShortOnes) {
  ReadSizer sizer(16, 128);
  std::size_t size = 16;
  struct Step {
    std::size_t n;     // bytes the read brought
    std::size_t kept;  // bytes still held in the buffer
    std::size_t want;  // size afterwards
  };
  const Step steps[] = {
      {16, 0, 32},  {30, 0, 64},   // nearly full counts as full
      {64, 0, 128}, {128, 0, 128},  // never above the maximum
      {1, 0, 128},  {1, 0, 128},  {1, 0, 128}, {1, 0, 128}, {1, 0, 128}, {1, 0, 128}, {1, 0, 128},
      {1, 0, 64},  // the eighth short read in a row halves it
      {1, 40, 64}, {1, 40, 64}, {1, 40, 64}, {1, 40, 64}, {1, 40, 64}, {1, 40, 64}, {1, 40, 64},
      {1, 40, 64},  // not below what it holds
      {20, 0, 64},  // a medium read breaks the run
      {1, 0, 64},  {1, 0, 64},  {1, 0, 64}, {1, 0, 64}, {1, 0, 64}, {1, 0, 64}, {1, 0, 64},
      {1, 0, 32},  {1, 0, 32},  {1, 0, 32}, {1, 0, 32}, {1, 0, 32}, {1, 0, 32}, {1, 0, 32}, {1, 0, 32},
      {1, 0, 16},  {1, 0, 16},  {1, 0, 16}, {1, 0, 16}, {1, 0, 16}, {1, 0, 16}, {1, 0, 16},
      {1, 0, 16},  // not below the minimum
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    size = sizer.Next(size, steps[i].n, size, steps[i].kept);
    EXPECT_EQ(size, steps[i].want) << "step " << i;
  }
}

TEST(RelayTest, BothWaysWithHalfCloseAndCounts) {
  struct Case {
    const char* name;
    bool transparent;
    std::size_t budget;  // for growing buffers and pipes
    std::size_t up_size = 3 * 1024 * 1024 + 17;
    std::size_t down_size = 5 * 1024 * 1024 + 3;
  };
  // A short exchange ends before a spliced direction leaves its first copy.
  for (const Case& c : {Case{"splice", true, kDefaultRelayBudget}, Case{"copy", false, kDefaultRelayBudget},
                        Case{"splice without budget", true, 0}, Case{"copy without budget", false, 0},
                        Case{"short exchange", true, kDefaultRelayBudget, 300, 1024 + 235}}) {
    SetRelayBudget(c.budget);
    // Pipes pooled by earlier cases may keep their grown size.
    const std::size_t grown_before = RelayGrownBytes();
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

    const std::string up = Pattern(c.up_size, 'a');
    const std::string down = Pattern(c.down_size, 'k');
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
    if (c.budget == 0) {
      EXPECT_LE(RelayGrownBytes(), grown_before) << c.name;
    }
  }
  SetRelayBudget(kDefaultRelayBudget);
}

// A bulk run switches the remote's reads to batching (a raised receive low
// watermark); a short tail after it, with the connection left open, must
// still arrive promptly, whole and in order.
TEST(RelayTest, TailAfterBulkArrivesWithoutClose) {
  asio::io_context io;
  auto [client_app, client_side] = Pair(io);
  auto [remote_side, remote_app] = Pair(io);
  StreamPtr client = std::make_unique<Counting>(std::make_unique<TcpStream>(std::move(client_side)), false);
  StreamPtr remote = std::make_unique<Counting>(std::make_unique<TcpStream>(std::move(remote_side)), false);
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await Relay(*client, *remote); }, asio::detached);
  // A stuck relay fails the reads below instead of hanging them.
  asio::steady_timer watchdog(io, std::chrono::seconds(10));
  watchdog.async_wait([&](ErrorCode wec) {
    if (!wec) client->Close();
  });
  std::thread io_thread([&] { io.run(); });

  const std::string bulk = Pattern(4 * 1024 * 1024, 'b');
  const std::string tail = "tail";
  std::thread writer([&] {
    boost::system::error_code wec;
    for (std::size_t at = 0; at < bulk.size(); at += 16 * 1024) {
      asio::write(remote_app, asio::buffer(bulk.data() + at, std::min<std::size_t>(16 * 1024, bulk.size() - at)), wec);
    }
    asio::write(remote_app, asio::buffer(tail), wec);
  });
  const std::string want = bulk + tail;
  std::string got(want.size(), '\0');
  auto start = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  asio::read(client_app, asio::buffer(got), ec);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == want);
  EXPECT_LT(took, std::chrono::seconds(5));
  writer.join();

  // And again after a pause: a lone small write is not held back either.
  asio::write(remote_app, asio::buffer(tail));
  std::string again(tail.size(), '\0');
  start = std::chrono::steady_clock::now();
  asio::read(client_app, asio::buffer(again), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(again, tail);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

  asio::post(io, [&] {
    watchdog.cancel();
    client->Close();
  });
  io_thread.join();
}

// Reads through the stream before the relay (a protocol's own exchange)
// may have switched it to batching; the spliced relay that follows must
// not wait for a batch.
TEST(RelayTest, SpliceAfterBulkReadsDoesNotWaitForABatch) {
  asio::io_context io;
  auto [client_app, client_side] = Pair(io);
  auto [remote_side, remote_app] = Pair(io);
  auto remote_tcp = std::make_unique<TcpStream>(std::move(remote_side));
  const std::string bulk = Pattern(256 * 1024, 'p');
  asio::write(remote_app, asio::buffer(bulk));
  std::string before;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    std::vector<char> buf(16 * 1024);
    while (before.size() < bulk.size()) {
      IoResult r = co_await remote_tcp->ReadSome(asio::buffer(buf));
      if (r.ec) break;
      before.append(buf.data(), r.n);
    }
  }, asio::detached);
  io.run();
  io.restart();
  ASSERT_TRUE(before == bulk);

  StreamPtr client = std::make_unique<Counting>(std::make_unique<TcpStream>(std::move(client_side)), true);
  StreamPtr remote = std::make_unique<Counting>(std::move(remote_tcp), true);
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await Relay(*client, *remote); }, asio::detached);
  std::thread io_thread([&] { io.run(); });
  const std::string small = "small";
  asio::write(remote_app, asio::buffer(small));
  std::string got(small.size(), '\0');
  // A relay that waits ends the read below with an error instead of a hang.
  asio::steady_timer watchdog(io, std::chrono::seconds(3));
  watchdog.async_wait([&](ErrorCode wec) {
    if (!wec) ::shutdown(client_app.native_handle(), SHUT_RD);
  });
  boost::system::error_code ec;
  asio::read(client_app, asio::buffer(got), ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, small);
  asio::post(io, [&] {
    watchdog.cancel();
    client->Close();
  });
  io_thread.join();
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

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Many tunnels that each carried a few bytes both ways: once the bytes are
// delivered their pipes go back to the worker's pool, so a quiet tunnel
// holds its two sockets and nothing more.
TEST(RelayTest, QuietTunnelsHoldNoPipes) {
  constexpr int kTunnels = 300;
  asio::io_context io;
  const std::size_t before = OpenDescriptors();
  std::vector<tcp::socket> apps;
  apps.reserve(2 * kTunnels);  // the exchanges hold references into it
  std::vector<StreamPtr> sides;
  int exchanged = 0;
  for (int i = 0; i < kTunnels; ++i) {
    auto [client_app, client_side] = Pair(io);
    auto [remote_side, remote_app] = Pair(io);
    sides.push_back(std::make_unique<TcpStream>(std::move(client_side)));
    sides.push_back(std::make_unique<TcpStream>(std::move(remote_side)));
    asio::co_spawn(io, Relay(*sides[sides.size() - 2], *sides.back()), asio::detached);
    apps.push_back(std::move(client_app));
    apps.push_back(std::move(remote_app));
    tcp::socket& c = apps[apps.size() - 2];
    tcp::socket& r = apps.back();
    asio::co_spawn(io, [&c, &r, &exchanged]() -> Awaitable<void> {
      char buf[5];
      co_await asio::async_write(c, asio::buffer("hello", 5), kUseAwaitable);
      co_await asio::async_read(r, asio::buffer(buf), kUseAwaitable);
      co_await asio::async_write(r, asio::buffer("world", 5), kUseAwaitable);
      co_await asio::async_read(c, asio::buffer(buf), kUseAwaitable);
      ++exchanged;
    }, asio::detached);
  }
  while (exchanged < kTunnels && io.run_one_for(std::chrono::seconds(5)) > 0) {
  }
  // Let the relays see their sockets drained.
  io.poll();
  ASSERT_EQ(exchanged, kTunnels);
  const std::size_t extra = OpenDescriptors() - before - 4 * kTunnels;
  EXPECT_LE(extra, 2 * 64u) << "descriptors beyond the tunnels' sockets";
  for (auto& a : apps) a.close();
  io.run_for(std::chrono::seconds(5));
}

int Queued(int fd, unsigned long request) {
  int n = 0;
  ::ioctl(fd, request, &n);
  return n;
}

int ReceiveBuffer(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, &len);
  return v;
}

// Writes to `s` until it has taken nothing for half a second; the bytes it
// took.
std::size_t FillUntilStalled(tcp::socket& s) {
  s.non_blocking(true);
  const std::string chunk = Pattern(64 * 1024, 's');
  std::size_t sent = 0;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = s.write_some(asio::buffer(chunk), ec);
    sent += n;
    if (!ec) continue;
    if (ec != asio::error::would_block) break;
    pollfd p{s.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) break;
  }
  return sent;
}

// Bytes waiting in this process's pipes.
std::size_t BytesInPipes() {
  std::size_t held = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || !target.string().starts_with("pipe:")) continue;
    held += static_cast<std::size_t>(Queued(std::stoi(e.path().filename().string()), FIONREAD));
  }
  return held;
}

// Reads `n` bytes, failing once `quiet` passes without any (a deadline that
// follows progress, so that a loaded machine slows the read but a stuck
// relay ends it).
boost::system::error_code ReadWhileProgressing(tcp::socket& s, std::string& out, std::size_t n,
                                               std::chrono::milliseconds quiet = std::chrono::seconds(10)) {
  out.assign(n, '\0');
  std::size_t got = 0;
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  while (got < n) {
    const std::size_t k = s.read_some(asio::buffer(out.data() + got, n - got), ec);
    got += k;
    if (ec == asio::error::would_block) {
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet.count())) == 0) return asio::error::timed_out;
      continue;
    }
    if (ec) return ec;
  }
  return {};
}

// A client that reads nothing while its remote sends as fast as it can (a
// slow reader, at its worst). What the relay holds for it (its pipe or
// buffer and the queues of its two sockets) stays small: the rest waits at
// the sender, held back by TCP flow control; a spliced direction parks
// nothing in a pipe.
TEST(RelayTest, SlowReaderLeavesTheBytesWithTheSender) {
  struct Case {
    const char* name;
    bool remote_transparent;
    const char* read_ahead;  // bytes the client's protocol read past its request
    int client_send_buffer = 0;  // of the relay's end; small: it pushes back within the first copy
  };
  for (const Case& c : {Case{"splice", true, ""}, Case{"splice after read-ahead", true, "GET / HTTP/1.1\r\n\r\n"},
                        Case{"splice, pushed back in the first copy", true, "", 4096}, Case{"copy", false, ""}}) {
    asio::io_context io;
    auto [client_app, client_side] = Pair(io, 4096);
    if (c.client_send_buffer > 0) client_side.set_option(asio::socket_base::send_buffer_size(c.client_send_buffer));
    auto [remote_side, remote_app] = Pair(io);
    // The sender's own buffer is not the relay's: keep it small and fixed.
    remote_app.set_option(asio::socket_base::send_buffer_size(16 * 1024));
    const int remote_fd = remote_side.native_handle();
    const int room_before = ReceiveBuffer(remote_fd);
    StreamPtr client = std::make_unique<TcpStream>(std::move(client_side));
    const std::string ahead = c.read_ahead;
    if (!ahead.empty()) {
      const auto* b = reinterpret_cast<const std::byte*>(ahead.data());
      client = std::make_unique<PrefixedStream>(std::move(client), std::vector<std::byte>(b, b + ahead.size()));
    }
    StreamPtr remote =
        std::make_unique<Counting>(std::make_unique<TcpStream>(std::move(remote_side)), c.remote_transparent);
    asio::co_spawn(io, [&]() -> Awaitable<void> { co_await Relay(*client, *remote); }, asio::detached);
    std::thread io_thread([&] { io.run(); });

    if (!ahead.empty()) {
      std::string got(ahead.size(), '\0');
      boost::system::error_code ec;
      asio::read(remote_app, asio::buffer(got), ec);
      EXPECT_EQ(got, ahead) << c.name;
    }
    const std::size_t sent = FillUntilStalled(remote_app);
    // At the sender, at the reader, and (an opaque remote's socket is not
    // the relay's to bound) queued unread under an opaque remote.
    std::size_t waiting = static_cast<std::size_t>(Queued(remote_app.native_handle(), SIOCOUTQ)) +
                          static_cast<std::size_t>(Queued(client_app.native_handle(), SIOCINQ));
    if (!c.remote_transparent) waiting += static_cast<std::size_t>(Queued(remote_fd, SIOCINQ));
    ASSERT_GE(sent, waiting) << c.name;
    EXPECT_LE(sent - waiting, std::size_t{128} * 1024) << c.name << ": bytes the relay holds";
    if (c.remote_transparent) {
      EXPECT_EQ(BytesInPipes(), 0u) << c.name;
      EXPECT_LT(ReceiveBuffer(remote_fd), room_before) << c.name << ": the sender is not held back";
    }

    asio::post(io, [&] { client->Close(); });
    io_thread.join();
  }
}

// A reader that stalls and then reads fast: the relay held its sender back
// while it stalled, and gives it room again once it keeps up, or the
// tunnel would stay at a slow reader's pace for good. The reader stalls
// with a small buffer, before the relay has grown, and catches up with one
// well above a loopback segment (64 KiB), so that its own window does not
// hold it to a crawl (the buffer it connected with also fixed its window
// clamp, which is raised with it).
TEST(RelayTest, ReaderThatCatchesUpGetsRoomBack) {
  asio::io_context io;
  auto [client_app, client_side] = Pair(io, 4096);
  auto [remote_side, remote_app] = Pair(io);
  const int remote_fd = remote_side.native_handle();
  const int room_before = ReceiveBuffer(remote_fd);
  StreamPtr client = std::make_unique<TcpStream>(std::move(client_side));
  StreamPtr remote = std::make_unique<TcpStream>(std::move(remote_side));
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await Relay(*client, *remote); }, asio::detached);
  std::thread io_thread([&] { io.run(); });

  const std::size_t stalled = FillUntilStalled(remote_app);
  EXPECT_LT(ReceiveBuffer(remote_fd), room_before) << "a stalled reader's sender is not held back";
  remote_app.non_blocking(false);
  const int wide = 1 << 20;
  ::setsockopt(client_app.native_handle(), SOL_SOCKET, SO_RCVBUF, &wide, sizeof wide);
  ::setsockopt(client_app.native_handle(), IPPROTO_TCP, TCP_WINDOW_CLAMP, &wide, sizeof wide);
  const std::string bulk = Pattern(8 * 1024 * 1024, 'f');
  std::thread writer([&] {
    boost::system::error_code ec;
    asio::write(remote_app, asio::buffer(bulk), ec);
  });
  std::string got;
  const boost::system::error_code ec = ReadWhileProgressing(client_app, got, stalled + bulk.size());
  if (ec) ::shutdown(remote_app.native_handle(), SHUT_RDWR);  // ends the writer
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got.substr(stalled) == bulk);
  EXPECT_GE(ReceiveBuffer(remote_fd), room_before);

  asio::post(io, [&] { client->Close(); });
  io_thread.join();
}

// The remote end dialed as outbounds dial it (ConnectTCP), and the
// listener's end of it.
std::pair<StreamPtr, tcp::socket> Dial(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::vector<netaddr::Addr> addrs = {netaddr::Addr::V4({127, 0, 0, 1})};
  const std::uint16_t port = a.local_endpoint().port();
  std::optional<failure::Result<StreamPtr>> got;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    got = co_await ConnectTCP(io.get_executor(), addrs, port, std::chrono::seconds(5));
  }, asio::detached);
  while (!got) io.run_one();
  tcp::socket s(io);
  a.accept(s);
  if (!got->has_value()) ADD_FAILURE() << got->error().message;
  return {got->has_value() ? std::move(**got) : nullptr, std::move(s)};
}

int ReceiveScale(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len);
  return info.tcpi_rcv_wscale;
}

bool ReceiveLocked(int fd) {
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_BUF_LOCK, &v, &len);
  return (v & 2) != 0;
}

// Past the budget's share for the relays running, a socket dialed toward a
// server starts with a small receive buffer: a slow reader's sender is held
// back from the first byte, while the window scale stays what the kernel's
// largest buffer needs and a reader that keeps up gets the kernel's tuning
// back, so a fast tunnel is not held to a small window.
TEST(RelayTest, DialsPastTheBudgetStartSmallUntilTheirReaderKeepsUp) {
  asio::io_context io;
  auto [normal, normal_app] = Dial(io);
  ASSERT_TRUE(normal);
  const int normal_fd = normal->TcpSocket()->native_handle();
  ASSERT_FALSE(RelaySocketsPressed());

  // One idle tunnel takes more than this budget's share.
  SetRelayBudget(64 * 1024);
  auto [idle_app, idle_side] = Pair(io);
  auto [idle_remote, idle_remote_app] = Pair(io);
  StreamPtr idle = std::make_unique<TcpStream>(std::move(idle_side));
  StreamPtr idle_r = std::make_unique<TcpStream>(std::move(idle_remote));
  asio::co_spawn(io, [&]() -> Awaitable<void> { co_await Relay(*idle, *idle_r); }, asio::detached);
  io.poll();
  ASSERT_TRUE(RelaySocketsPressed());

  auto [slow_remote, slow_remote_app] = Dial(io);
  auto [fast_remote, fast_remote_app] = Dial(io);
  ASSERT_TRUE(slow_remote && fast_remote);
  const int slow_fd = slow_remote->TcpSocket()->native_handle();
  const int fast_fd = fast_remote->TcpSocket()->native_handle();
  EXPECT_LT(ReceiveBuffer(slow_fd), ReceiveBuffer(normal_fd) / 4);
  EXPECT_EQ(ReceiveScale(slow_fd), ReceiveScale(normal_fd)) << "the window scale of a small buffer";

  auto [slow_app, slow_side] = Pair(io, 4096);
  // The fast reader starts reading after its writer has started: its window
  // takes what the direction moves before it has grown, so that a late
  // first read (a loaded machine) does not look like a reader that is behind.
  auto [fast_app, fast_side] = Pair(io, 1 << 20);
  StreamPtr slow = std::make_unique<TcpStream>(std::move(slow_side));
  StreamPtr fast = std::make_unique<TcpStream>(std::move(fast_side));
  asio::co_spawn(io, [&, &r = slow_remote]() -> Awaitable<void> { co_await Relay(*slow, *r); }, asio::detached);
  asio::co_spawn(io, [&, &r = fast_remote]() -> Awaitable<void> { co_await Relay(*fast, *r); }, asio::detached);
  std::thread io_thread([&] { io.run(); });

  // The slow reader reads nothing: the relay holds a few pages for it.
  slow_remote_app.set_option(asio::socket_base::send_buffer_size(16 * 1024));
  const std::size_t sent = FillUntilStalled(slow_remote_app);
  const std::size_t waiting = static_cast<std::size_t>(Queued(slow_remote_app.native_handle(), SIOCOUTQ)) +
                              static_cast<std::size_t>(Queued(slow_app.native_handle(), SIOCINQ));
  ASSERT_GE(sent, waiting);
  EXPECT_LE(sent - waiting, std::size_t{48} * 1024) << "bytes the relay holds";

  // The fast one moves 16 MiB and ends with the kernel tuning its buffer.
  const std::string bulk = Pattern(16 * 1024 * 1024, 'q');
  std::thread writer([&, &app = fast_remote_app] {
    boost::system::error_code ec;
    asio::write(app, asio::buffer(bulk), ec);
  });
  std::string got;
  const boost::system::error_code ec = ReadWhileProgressing(fast_app, got, bulk.size());
  if (ec) ::shutdown(fast_remote_app.native_handle(), SHUT_RDWR);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(got == bulk);
  EXPECT_FALSE(ReceiveLocked(fast_fd));
  EXPECT_TRUE(ReceiveLocked(slow_fd));

  asio::post(io, [&] {
    slow->Close();
    fast->Close();
    idle->Close();
  });
  io_thread.join();
  SetRelayBudget(kDefaultRelayBudget);
}

}  // namespace
}  // namespace ostrel::proxycore::adapter
