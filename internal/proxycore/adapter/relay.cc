#include "internal/proxycore/adapter/relay.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace ostrel::proxycore::adapter {
namespace {

using namespace asio::experimental::awaitable_operators;

// Copy's buffer starts small and doubles while reads (nearly) fill it, so that bulk
// transfers move in few large reads and writes while quiet connections
// stay cheap; it halves again after a run of short reads.
constexpr std::size_t kCopyMin = 16 * 1024;
constexpr std::size_t kCopyMax = 512 * 1024;
constexpr std::size_t kSpliceChunk = 1 << 20;
// Pipes grow to this once data flows (pages are only taken as bytes pass;
// the kernel may refuse the size, which only costs speed).
constexpr int kBigPipe = 1 << 20;

void CloseBoth(Stream& a, Stream& b) {
  a.Close();
  b.Close();
}

// src -> dst through a buffer.
Awaitable<void> Copy(Stream& src, Stream& dst) {
  ReadSizer sizer(kCopyMin, kCopyMax);
  std::size_t size = kCopyMin;
  std::unique_ptr<std::byte[]> buf(new std::byte[size]);
  for (;;) {
    IoResult r = co_await src.ReadSome(asio::buffer(buf.get(), size));
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        dst.ShutdownWrite();
      } else {
        CloseBoth(src, dst);
      }
      co_return;
    }
    ErrorCode ec = co_await dst.WriteAll(asio::buffer(buf.get(), r.n));
    if (ec) {
      CloseBoth(src, dst);
      co_return;
    }
    std::size_t next = sizer.Next(size, r.n, size);
    if (next != size) {
      // The bytes were written above: the old buffer holds nothing.
      buf.reset(new std::byte[next]);
      size = next;
    }
  }
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  bool Open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r = p[0];
    w = p[1];
    return true;
  }
};

// src socket -> dst socket with splice(2). `src_layers` get CountRead for
// what left src, `dst_layers` CountWrite for what reached dst.
Awaitable<void> Splice(Stream& src_outer, Stream& dst_outer, asio::ip::tcp::socket& src,
                       asio::ip::tcp::socket& dst, const std::vector<Stream*>& src_layers,
                       const std::vector<Stream*>& dst_layers) {
  Pipe pipe;
  std::size_t in_pipe = 0;
  auto fail = [&] { CloseBoth(src_outer, dst_outer); };
  for (;;) {
    if (!src.is_open() || !dst.is_open()) co_return fail();
    if (pipe.r < 0) {
      // Wait for the first bytes before taking a pipe: idle connections hold none.
      auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
      if (wec) co_return fail();
      if (!pipe.Open()) co_return fail();
      ::fcntl(pipe.w, F_SETPIPE_SZ, kBigPipe);
    }
    if (!src.is_open() || !dst.is_open()) co_return fail();
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      ErrorCode ig;
      dst.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
        if (wec) co_return fail();
        continue;
      }
      co_return fail();
    }
    for (Stream* l : src_layers) l->CountRead(static_cast<std::size_t>(n));
    in_pipe += static_cast<std::size_t>(n);
    while (in_pipe > 0) {
      if (!dst.is_open()) co_return fail();
      ssize_t m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        in_pipe -= static_cast<std::size_t>(m);
        for (Stream* l : dst_layers) l->CountWrite(static_cast<std::size_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        auto [wec] = co_await dst.async_wait(asio::socket_base::wait_write, kUseAwaitable);
        if (wec) co_return fail();
        continue;
      }
      co_return fail();
    }
  }
}

}  // namespace

Awaitable<void> Relay(Stream& client, Stream& remote) {
  Unwrapped uc = Unwrap(client);
  Unwrapped ur = Unwrap(remote);
  asio::ip::tcp::socket* cs = uc.leaf->TcpSocket();
  asio::ip::tcp::socket* rs = ur.leaf->TcpSocket();
  if (cs != nullptr && rs != nullptr && cs->is_open() && rs->is_open()) {
    ErrorCode ec;
    cs->non_blocking(true, ec);
    rs->non_blocking(true, ec);
    // Splice waits on the sockets themselves: a batching low-water mark left
    // by earlier reads (TcpStream) would hold their wake-ups back.
    cs->set_option(asio::socket_base::receive_low_watermark(1), ec);
    rs->set_option(asio::socket_base::receive_low_watermark(1), ec);
    co_await (Splice(client, remote, *cs, *rs, uc.layers, ur.layers) &&
              Splice(remote, client, *rs, *cs, ur.layers, uc.layers));
  } else {
    co_await (Copy(client, remote) && Copy(remote, client));
  }
  client.Close();
  remote.Close();
}

namespace {

struct PacketRelayState {
  explicit PacketRelayState(Executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  bool done = false;
};

Awaitable<void> PumpPackets(PacketConn& src, PacketConn& dst, PacketConn& a, PacketConn& b,
                            PacketRelayState& st) {
  constexpr std::size_t kMax = 65536;
  std::unique_ptr<std::byte[]> buf(new std::byte[kMax]);
  for (;;) {
    PacketResult r = co_await src.ReadFrom(asio::buffer(buf.get(), kMax));
    if (r.ec) break;
    st.last = std::chrono::steady_clock::now();
    ErrorCode ec = co_await dst.WriteTo(asio::buffer(buf.get(), r.n), r.from);
    // A datagram that cannot be sent is dropped; a closed side ends the relay.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
  }
  st.done = true;
  a.Close();
  b.Close();
  st.timer.cancel();
}

Awaitable<void> WatchIdle(PacketConn& a, PacketConn& b, PacketRelayState& st,
                          std::chrono::steady_clock::duration idle) {
  while (!st.done) {
    st.timer.expires_at(st.last + idle);
    co_await st.timer.async_wait(kUseAwaitable);
    if (st.done) break;
    if (std::chrono::steady_clock::now() >= st.last + idle) {
      st.done = true;
      a.Close();
      b.Close();
      break;
    }
  }
}

}  // namespace

Awaitable<void> RelayPackets(PacketConn& client, PacketConn& remote, std::chrono::steady_clock::duration idle) {
  PacketRelayState st(client.GetExecutor());
  co_await (PumpPackets(client, remote, client, remote, st) && PumpPackets(remote, client, client, remote, st) &&
            WatchIdle(client, remote, st, idle));
  client.Close();
  remote.Close();
}

}  // namespace ostrel::proxycore::adapter
