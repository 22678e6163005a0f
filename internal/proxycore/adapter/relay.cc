#include "internal/proxycore/adapter/relay.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

namespace ostrel::proxycore::adapter {
namespace {

using namespace asio::experimental::awaitable_operators;

// Copy's buffer starts small and doubles while reads (nearly) fill it, so that bulk
// transfers move in few large reads and writes while quiet connections
// stay cheap; it halves again after a run of short reads.
constexpr std::size_t kCopyMin = 16 * 1024;
constexpr std::size_t kCopyMax = 256 * 1024;
constexpr std::size_t kSpliceChunk = 1 << 20;
// A pipe starts at the kernel's size and grows to this while its reader
// keeps up (pages are only taken as bytes pass; the kernel may refuse the
// size, which only costs speed). A slow reader's pipe stays small: bytes in
// flight per direction are bounded by the pipe, not by the sender.
constexpr int kBigPipe = 256 * 1024;
// Bytes a relayed socket may hold that the kernel has not sent yet.
constexpr int kNotSentLowWater = 64 * 1024;
// Empty pipes a worker keeps for the next direction with bytes to move.
constexpr std::size_t kPooledPipes = 64;

// Bytes held beyond the small sizes by all relays: grown copy buffers and
// grown pipes. Growth past the budget is refused (the relay keeps working
// at the small size).
std::atomic<std::size_t> g_budget{kDefaultRelayBudget};
std::atomic<std::size_t> g_grown{0};

bool TakeBudget(std::size_t n) {
  std::size_t cur = g_grown.load(std::memory_order_relaxed);
  do {
    if (cur + n > g_budget.load(std::memory_order_relaxed)) return false;
  } while (!g_grown.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
  return true;
}
void GiveBudget(std::size_t n) { g_grown.fetch_sub(n, std::memory_order_relaxed); }

void CloseBoth(Stream& a, Stream& b) {
  a.Close();
  b.Close();
}

// src -> dst through a buffer.
Awaitable<void> Copy(Stream& src, Stream& dst) {
  ReadSizer sizer(kCopyMin, kCopyMax);
  std::size_t size = kCopyMin;
  std::unique_ptr<std::byte[]> buf(new std::byte[size]);
  struct Grown {
    std::size_t n = 0;
    ~Grown() { GiveBudget(n); }
  } grown;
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
    if (next > size && !TakeBudget(next - size)) next = size;
    if (next != size) {
      if (next < size) GiveBudget(size - next);
      grown.n = grown.n + next - size;
      // The bytes were written above: the old buffer holds nothing.
      buf.reset(new std::byte[next]);
      size = next;
    }
  }
}

// A pipe: movable, closed on destruction; `grown` is what it took of the
// budget beyond the kernel's default size.
struct Pipe {
  int r = -1, w = -1;
  std::size_t grown = 0;
  std::size_t capacity = 0;

  Pipe() = default;
  Pipe(Pipe&& o) noexcept
      : r(std::exchange(o.r, -1)), w(std::exchange(o.w, -1)), grown(std::exchange(o.grown, 0)),
        capacity(std::exchange(o.capacity, 0)) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      Close();
      r = std::exchange(o.r, -1);
      w = std::exchange(o.w, -1);
      grown = std::exchange(o.grown, 0);
      capacity = std::exchange(o.capacity, 0);
    }
    return *this;
  }
  ~Pipe() { Close(); }

  bool Open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    r = p[0];
    w = p[1];
    const int size = ::fcntl(w, F_GETPIPE_SZ);
    capacity = size > 0 ? static_cast<std::size_t>(size) : 0;
    return true;
  }
  bool valid() const { return r >= 0; }
  void Close() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
    GiveBudget(grown);
    grown = 0;
  }
  // Grows the pipe to kBigPipe when the budget allows.
  void Grow() {
    if (grown > 0) return;
    if (capacity == 0 || capacity >= static_cast<std::size_t>(kBigPipe)) return;
    const std::size_t extra = static_cast<std::size_t>(kBigPipe) - capacity;
    if (!TakeBudget(extra)) return;
    const int size = ::fcntl(w, F_SETPIPE_SZ, kBigPipe);
    if (size < 0) {
      GiveBudget(extra);
      return;
    }
    grown = extra;
    capacity = static_cast<std::size_t>(size);
  }
};

// The empty pipes of one worker thread (each worker runs one io_context on
// one thread, so the pool needs no lock). A direction takes a pipe when bytes
// arrive and gives it back once they are all delivered: idle and quiet
// tunnels hold no pipe, and pipes are not opened and closed per burst.
class PipePool {
 public:
  static PipePool& OfThisWorker() {
    thread_local PipePool pool;
    return pool;
  }
  bool Take(Pipe& out) {
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
      return true;
    }
    return out.Open();
  }
  // `p` must be empty.
  void Give(Pipe&& p) {
    if (!p.valid()) return;
    if (idle_.size() < kPooledPipes) {
      // An empty pipe holds no pages; a grown one keeps its size (and its
      // share of the budget), so bulk flows do not shrink and regrow it.
      idle_.push_back(std::move(p));
    } else {
      p.Close();
    }
  }

 private:
  std::vector<Pipe> idle_;
};

// src socket -> dst socket with splice(2). `src_layers` get CountRead for
// what left src, `dst_layers` CountWrite for what reached dst.
Awaitable<void> Splice(Stream& src_outer, Stream& dst_outer, asio::ip::tcp::socket& src,
                       asio::ip::tcp::socket& dst, const std::vector<Stream*>& src_layers,
                       const std::vector<Stream*>& dst_layers) {
  // The pool outlives every coroutine of its worker; a pipe that still holds
  // bytes when the relay ends is closed, never pooled.
  PipePool& pool = PipePool::OfThisWorker();
  Pipe pipe;
  std::size_t in_pipe = 0;
  bool waited_for_dst = false;  // in the last drain
  auto fail = [&] { CloseBoth(src_outer, dst_outer); };
  for (;;) {
    if (!src.is_open() || !dst.is_open()) co_return fail();
    if (!pipe.valid()) {
      // Wait for bytes before taking a pipe: idle connections hold none.
      auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
      if (wec) co_return fail();
      if (!pool.Take(pipe)) co_return fail();
    }
    if (!src.is_open() || !dst.is_open()) co_return fail();
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, kSpliceChunk,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) {
      pool.Give(std::move(pipe));
      ErrorCode ig;
      dst.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
      co_return;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // Drained and nothing more to read: the pipe goes back to the pool.
        pool.Give(std::move(pipe));
        continue;
      }
      co_return fail();
    }
    for (Stream* l : src_layers) l->CountRead(static_cast<std::size_t>(n));
    in_pipe += static_cast<std::size_t>(n);
    // A pipe that was filled and emptied without waiting for the reader
    // grows: the reader keeps up, and larger batches cost fewer wake-ups.
    const bool filled = !waited_for_dst && static_cast<std::size_t>(n) >= pipe.capacity;
    waited_for_dst = false;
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
        waited_for_dst = true;
        auto [wec] = co_await dst.async_wait(asio::socket_base::wait_write, kUseAwaitable);
        if (wec) co_return fail();
        continue;
      }
      co_return fail();
    }
    if (filled && !waited_for_dst) pipe.Grow();
  }
}

}  // namespace

void SetRelayBudget(std::size_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

std::size_t RelayGrownBytes() { return g_grown.load(std::memory_order_relaxed); }

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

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
    // Without it a slow reader's send buffer autotunes to megabytes of
    // bytes not yet sent, far past what the pipe bounds; a fast reader
    // still keeps this much ready behind what is in flight.
    for (asio::ip::tcp::socket* s : {cs, rs}) {
      ::setsockopt(s->native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kNotSentLowWater, sizeof kNotSentLowWater);
    }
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
