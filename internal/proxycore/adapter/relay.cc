#include "internal/proxycore/adapter/relay.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ostrel::proxycore::adapter {
namespace {

using namespace asio::experimental::awaitable_operators;

// Copy's buffer starts small and doubles while reads (nearly) fill it and
// the writes that follow keep up, so that bulk transfers move in few large
// reads and writes while quiet connections and slow readers stay cheap; it
// halves again after a run of short reads.
constexpr std::size_t kCopyMin = 16 * 1024;
constexpr std::size_t kCopyMax = 256 * 1024;
// A write that takes longer than this had to wait for the reader: the
// buffer does not grow after it.
constexpr auto kPromptWrite = std::chrono::milliseconds(2);
constexpr std::size_t kSpliceChunk = 1 << 20;
// A spliced direction starts at a one-page pipe and doubles it, up to
// kBigPipe, each time it has moved four times its size without the receiving
// side pushing back: a fast flow is at full size within a few round trips,
// while a slow reader's direction stays small (pages are only taken as bytes
// pass; the kernel may refuse a size, which only costs speed).
constexpr std::size_t kSmallPipe = 4096;
constexpr std::size_t kBigPipe = 256 * 1024;
// Bytes a relayed socket may hold that the kernel has not sent yet: a
// quarter of the sending direction's pipe, at least 16 KiB.
constexpr std::size_t LowWaterFor(std::size_t pipe) { return std::max<std::size_t>(pipe / 4, 16 * 1024); }
// What a direction's sending socket may queue for it once its reader has
// fallen behind before the direction grew (SO_RCVBUF; the kernel doubles
// it): a slow reader's sender keeps its bytes, held back by TCP flow
// control, instead of our receive queue holding them. Sockets of directions
// that never stall keep the kernel's own tuning; one that grows again gets
// room for its size.
constexpr int kStalledReceive = 8 * 1024;
// A direction whose reader falls behind while its pipe or buffer is at
// most this has not shown a fast reader yet.
constexpr std::size_t kStallMax = 16 * 1024;
constexpr int ReceiveBufferFor(std::size_t pipe) {
  return pipe >= kBigPipe ? 32 << 20 : static_cast<int>(8 * pipe);  // the kernel caps it at its maximum
}
// A reader that advertises less than this when a write to it fills up is
// behind: one that keeps up leaves its window open, however full our own
// send buffer is.
constexpr std::size_t kBehindWindow = 32 * 1024;
// What a behind reader's socket may hold unsent: the rest waits at the
// sender, and the direction's pipe goes back to the pool between rounds.
constexpr std::size_t kBehindUnsent = 4 * 1024;
// No low-water mark: writable while the send buffer has room.
constexpr std::size_t kNoUnsentMark = 0x7fffffff;
// Empty pipes a worker keeps for the next direction with bytes to move.
constexpr std::size_t kPooledPipes = 64;

// Bytes held beyond the small sizes by all relays: grown copy buffers and
// grown pipes. Growth past the budget is refused (the relay keeps working
// at the small size).
std::atomic<std::size_t> g_budget{kDefaultRelayBudget};
std::atomic<std::size_t> g_grown{0};
// Relays running now, for the share of the budget their sockets' kernel
// queues may take (RelaySocketsPressed).
std::atomic<std::size_t> g_live{0};
// What a socket the kernel tunes may queue before it has shown anything
// (its default receive buffer, tcp_rmem's middle value).
constexpr std::size_t kDefaultQueue = 128 * 1024;
constexpr int kDefaultReceive = kDefaultQueue / 2;  // the kernel doubles it
// SO_BUF_LOCK's bit for a receive buffer of a fixed size.
constexpr int kReceiveLock = 2;

// Hands a socket's receive buffer back to the kernel's tuning.
bool Unlock(int fd) {
  int locks = 0;
  socklen_t len = sizeof locks;
  if (::getsockopt(fd, SOL_SOCKET, SO_BUF_LOCK, &locks, &len) != 0) return false;
  locks &= ~kReceiveLock;
  return ::setsockopt(fd, SOL_SOCKET, SO_BUF_LOCK, &locks, sizeof locks) == 0;
}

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

// The kernel's tcp_info up to the peer's window; the C library's copy of
// the struct ends before it.
struct TcpInfoToWindow {
  ::tcp_info head;
  std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
  std::uint32_t segs_out, segs_in, notsent_bytes, min_rtt, data_segs_in, data_segs_out;
  std::uint64_t delivery_rate, busy_time, rwnd_limited, sndbuf_limited;
  std::uint32_t delivered, delivered_ce;
  std::uint64_t bytes_sent, bytes_retrans;
  std::uint32_t dsack_dups, reord_seen, rcv_ooopack, snd_wnd;
};
static_assert(offsetof(TcpInfoToWindow, snd_wnd) == 228);

// The kernel-side bounds of one relayed TCP socket: how much it may hold
// unsent, and how much it may queue unread.
class SocketBounds {
 public:
  explicit SocketBounds(asio::ip::tcp::socket* s) : fd_(s != nullptr ? s->native_handle() : -1) {}
  // For a sending direction whose buffer or pipe is `size` bytes.
  void LimitUnsent(std::size_t size) const { UnsentMark(LowWaterFor(size)); }
  // Writability returns once fewer than `bytes` wait unsent.
  void UnsentMark(std::size_t bytes) const {
    if (fd_ < 0) return;
    const int v = static_cast<int>(bytes);
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &v, sizeof v);
  }
  // The socket can no longer send (a capped write that sends nothing would
  // not find out).
  bool Broken() const {
    return fd_ >= 0 && ::send(fd_, nullptr, 0, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN &&
           errno != EINTR;
  }
  // Bytes queued that the kernel has not sent yet.
  std::size_t Unsent() const {
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQNSD, &n) != 0 || n < 0) return 0;
    return static_cast<std::size_t>(n);
  }
  // What is left of the receive window the peer advertises once the bytes
  // in flight are counted; none when the kernel does not report the window.
  std::optional<std::size_t> WindowLeft() const {
    TcpInfoToWindow info{};
    socklen_t len = sizeof info;
    int queued = 0;
    if (fd_ < 0 || ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
        len < offsetof(TcpInfoToWindow, snd_wnd) + sizeof info.snd_wnd || ::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
      return std::nullopt;
    }
    const std::size_t unsent = Unsent();
    const std::size_t in_flight = queued > 0 && static_cast<std::size_t>(queued) > unsent ? queued - unsent : 0;
    return info.snd_wnd > in_flight ? info.snd_wnd - in_flight : 0;
  }
  // For a receiving direction whose reader fell behind.
  void LimitReceived() {
    if (fd_ < 0 || small_) return;
    limited_ = small_ = true;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kStalledReceive, sizeof kStalledReceive);
  }
  // For a receiving direction that grew to `size` bytes or whose reader
  // caught up, after a limit (setting a size ends the kernel's tuning).
  void ReceiveFor(std::size_t size) {
    if (fd_ < 0) return;
    if (!limited_) {
      // A socket dialed small while relays were pressed goes back to the
      // kernel's default size and tuning, as if it were new.
      if (Locked()) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kDefaultReceive, sizeof kDefaultReceive);
        Unlock(fd_);
      }
      return;
    }
    small_ = false;
    const int v = ReceiveBufferFor(size);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
  }

 private:
  bool Locked() const {
    int v = 0;
    socklen_t len = sizeof v;
    return ::getsockopt(fd_, SOL_SOCKET, SO_BUF_LOCK, &v, &len) == 0 && (v & kReceiveLock) != 0;
  }

  int fd_;
  bool limited_ = false;  // the kernel's tuning has ended
  bool small_ = false;    // at kStalledReceive now
};

// src -> dst through a buffer. `src_bounds` / `dst_bounds` are the TCP
// sockets under them, when there are any.
Awaitable<void> Copy(Stream& src, Stream& dst, SocketBounds& src_bounds, const SocketBounds& dst_bounds) {
  ReadSizer sizer(kCopyMin, kCopyMax);
  std::size_t size = kCopyMin;
  std::unique_ptr<std::byte[]> buf(new std::byte[size]);
  struct Grown {
    std::size_t n = 0;
    ~Grown() { GiveBudget(n); }
  } grown;
  dst_bounds.LimitUnsent(size);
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
    const auto write_start = std::chrono::steady_clock::now();
    ErrorCode ec = co_await dst.WriteAll(asio::buffer(buf.get(), r.n));
    if (ec) {
      CloseBoth(src, dst);
      co_return;
    }
    // A reader that made the write wait gets no larger buffer: it would
    // only hold more bytes for it.
    const bool prompt = std::chrono::steady_clock::now() - write_start < kPromptWrite;
    if (!prompt && size <= kStallMax) src_bounds.LimitReceived();
    std::size_t next = sizer.Next(size, r.n, size);
    if (next > size && (!prompt || !TakeBudget(next - size))) next = size;
    if (next != size) {
      if (next < size) GiveBudget(size - next);
      grown.n = grown.n + next - size;
      // The bytes were written above: the old buffer holds nothing.
      buf.reset(new std::byte[next]);
      size = next;
      src_bounds.ReceiveFor(size);
      dst_bounds.LimitUnsent(size);
    }
  }
}

// A pipe: movable, closed on destruction; `grown` is what it took of the
// budget beyond kSmallPipe.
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
    // A new pipe has the kernel's size, which may be past the small one
    // without having asked the budget.
    if (capacity > kSmallPipe) Resize(kSmallPipe);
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
  // Sets an empty pipe's size; growth past kSmallPipe takes from the budget
  // and is skipped when the budget is spent.
  void Resize(std::size_t want) {
    if (capacity == 0 || capacity == want) return;
    const std::size_t extra = want > kSmallPipe ? want - kSmallPipe : 0;
    if (extra > grown && !TakeBudget(extra - grown)) return;
    const int size = ::fcntl(w, F_SETPIPE_SZ, static_cast<int>(want));
    if (size < 0) {
      if (extra > grown) GiveBudget(extra - grown);
      return;
    }
    if (extra < grown) GiveBudget(grown - extra);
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
  // A pipe of `size` bytes, or as near as the kernel and the budget allow.
  bool Take(Pipe& out, std::size_t size) {
    if (!idle_.empty()) {
      out = std::move(idle_.back());
      idle_.pop_back();
    } else if (!out.Open()) {
      return false;
    }
    out.Resize(size);
    return true;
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
//
// When a write to dst fills up while dst's peer advertises a small window,
// its reader is behind: src's receive buffer shrinks (the sender keeps its
// bytes, held back by flow control), dst may hold only kBehindUnsent unsent,
// and each round waits for room at dst before it takes bytes from src, so
// that the pipe is empty and back in the pool while the reader catches up.
// A write that fills up while the window is open is our own full buffer and
// changes nothing. Once the window opens again the direction has its sizes
// back.
Awaitable<void> Splice(Stream& src_outer, Stream& dst_outer, asio::ip::tcp::socket& src,
                       asio::ip::tcp::socket& dst, const std::vector<Stream*>& src_layers,
                       const std::vector<Stream*>& dst_layers) {
  // The pool outlives every coroutine of its worker; a pipe that still holds
  // bytes when the relay ends is closed, never pooled.
  PipePool& pool = PipePool::OfThisWorker();
  SocketBounds src_bounds(&src);
  const SocketBounds dst_bounds(&dst);
  Pipe pipe;
  std::size_t in_pipe = 0;
  // The pipe size this direction has earned, and the bytes it moved since
  // the receiving side last pushed back (or since it last grew).
  std::size_t level = kSmallPipe;
  std::size_t unhindered = 0;
  bool src_ended = false;
  bool behind = false;
  // What dst may hold unsent (its low-water mark). Writes stop at it while
  // the direction is small, so that a reader that falls behind early has
  // not been handed more than that first, and while its reader is behind.
  auto unsent_mark = [&] { return behind ? kBehindUnsent : LowWaterFor(level); };
  dst_bounds.UnsentMark(unsent_mark());
  auto capped = [&] { return behind || level <= kStallMax; };
  // A write to dst filled up: true when that shows its reader behind (it
  // was not before).
  auto on_full = [&] {
    if (behind) return false;
    // A direction that has grown has shown a reader that keeps up; it keeps
    // the kernel's tuning of its buffers and its size (bounded by kBigPipe
    // and the budget).
    if (level > kStallMax) return false;
    const std::optional<std::size_t> left = dst_bounds.WindowLeft();
    if (!left) {
      // A kernel that does not report the window: the sender is held back
      // all the same, and the direction gets its room back as it grows.
      src_bounds.LimitReceived();
      return false;
    }
    if (*left >= kBehindWindow) return false;
    behind = true;
    src_bounds.LimitReceived();
    dst_bounds.UnsentMark(unsent_mark());
    return true;
  };
  // dst has room again.
  auto on_room = [&] {
    if (!behind) return;
    const std::optional<std::size_t> left = dst_bounds.WindowLeft();
    if (!left || *left < kBehindWindow) return;
    behind = false;
    src_bounds.ReceiveFor(level);
    dst_bounds.UnsentMark(unsent_mark());
  };
  auto fail = [&] { CloseBoth(src_outer, dst_outer); };
  // src ended and the pipe is empty: the end passes on to dst.
  auto pass_end = [&] {
    pool.Give(std::move(pipe));
    ErrorCode ig;
    dst.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
  };
  for (;;) {
    if (!src.is_open() || !dst.is_open()) co_return fail();
    std::size_t want = kSpliceChunk;
    if (behind) {
      // Room at dst first; the bytes wait at src meanwhile.
      pool.Give(std::move(pipe));
      auto [wec] = co_await dst.async_wait(asio::socket_base::wait_write, kUseAwaitable);
      if (wec) co_return fail();
      on_room();
      const std::size_t unsent = dst_bounds.Unsent();
      const std::size_t mark = unsent_mark();
      if (unsent >= mark) {
        if (dst_bounds.Broken()) co_return fail();
        continue;
      }
      if (behind) want = mark - unsent;
    }
    if (!pipe.valid()) {
      // Wait for bytes before taking a pipe: idle connections hold none.
      auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
      if (wec) co_return fail();
      if (!pool.Take(pipe, level)) co_return fail();
    }
    if (!src.is_open() || !dst.is_open()) co_return fail();
    ssize_t n = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, want, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return pass_end();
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
    bool waited_for_dst = false;
    while (in_pipe > 0) {
      if (!dst.is_open()) co_return fail();
      std::size_t len = in_pipe;
      if (capped()) {
        const std::size_t unsent = dst_bounds.Unsent();
        const std::size_t mark = unsent_mark();
        len = unsent < mark ? std::min(len, mark - unsent) : 0;
      }
      ssize_t m = -1;
      if (len > 0) {
        m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      } else if (dst_bounds.Broken()) {
        co_return fail();
      } else {
        errno = EAGAIN;
      }
      if (m > 0) {
        in_pipe -= static_cast<std::size_t>(m);
        for (Stream* l : dst_layers) l->CountWrite(static_cast<std::size_t>(m));
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && errno == EAGAIN) {
        waited_for_dst = true;
        if (on_full()) {
          // What the pipe holds joins dst's queue past the mark, so that the
          // pipe can go back while the reader catches up.
          dst_bounds.UnsentMark(kNoUnsentMark);
          while (in_pipe > 0) {
            m = ::splice(pipe.r, nullptr, dst.native_handle(), nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
            if (m > 0) {
              in_pipe -= static_cast<std::size_t>(m);
              for (Stream* l : dst_layers) l->CountWrite(static_cast<std::size_t>(m));
            } else if (m >= 0 || errno != EINTR) {
              break;
            }
          }
          dst_bounds.UnsentMark(unsent_mark());
          if (in_pipe == 0) break;
        }
        // The reader is busy: what the sender has sent already moves from
        // the socket's receive queue, which charges up to twice the bytes it
        // holds, into the room left in the pipe, which holds just their
        // pages. A reader that is behind leaves them with the sender.
        if (!behind && !src_ended && pipe.capacity > in_pipe) {
          ssize_t k = ::splice(src.native_handle(), nullptr, pipe.w, nullptr, pipe.capacity - in_pipe,
                               SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
          if (k > 0) {
            for (Stream* l : src_layers) l->CountRead(static_cast<std::size_t>(k));
            in_pipe += static_cast<std::size_t>(k);
          } else if (k == 0) {
            src_ended = true;
          }
        }
        auto [wec] = co_await dst.async_wait(asio::socket_base::wait_write, kUseAwaitable);
        if (wec) co_return fail();
        on_room();
        continue;
      }
      co_return fail();
    }
    if (src_ended) co_return pass_end();
    if (waited_for_dst || behind) {
      unhindered = 0;
      continue;
    }
    unhindered += static_cast<std::size_t>(n);
    if (level < kBigPipe && unhindered >= 4 * level) {
      level *= 2;
      unhindered = 0;
      pipe.Resize(level);  // empty now
      src_bounds.ReceiveFor(level);
      dst_bounds.UnsentMark(unsent_mark());
    }
  }
}

// A spliced direction first copies: for the few bytes of a short exchange
// a copy through the worker's scratch buffer takes fewer system calls than
// a pipe, its size checks and its low-water marks. Past this many bytes the
// direction is spliced; it is also the most a copying direction can have
// handed a reader that has fallen behind.
constexpr std::size_t kCopyFirst = 16 * 1024;

// The worker's scratch buffer for copying directions, made by its first
// copy (static thread storage is zeroed in every thread of the process).
std::byte* CopyScratch() {
  thread_local auto scratch = std::make_unique_for_overwrite<std::byte[]>(kCopyFirst);
  return scratch.get();
}

// src socket -> dst socket by copy until the direction has carried
// kCopyFirst bytes: true then (splicing takes over), false when it has
// ended. The scratch buffer is used only between waits; bytes dst does not
// take at once wait in a buffer of their own. Each round but the first
// reads before it waits: a read that finds nothing costs less than the
// extra wait (an epoll re-arm and a wake-up) for bytes that are often
// already there. A relay starts just after the handshake was answered,
// when the peer has rarely sent anything yet: there the wait comes first.
Awaitable<bool> CopyFirst(Stream& src_outer, Stream& dst_outer, asio::ip::tcp::socket& src,
                          asio::ip::tcp::socket& dst, const std::vector<Stream*>& src_layers,
                          const std::vector<Stream*>& dst_layers) {
  std::size_t moved = 0;
  std::vector<std::byte> rest;
  bool failed = false;
  bool wait_first = true;
  while (moved < kCopyFirst && !failed) {
    if (!src.is_open() || !dst.is_open()) {
      failed = true;
      break;
    }
    if (std::exchange(wait_first, false)) {
      auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
      if (wec) failed = true;
      continue;
    }
    std::byte* scratch = CopyScratch();
    ssize_t n = ::recv(src.native_handle(), scratch, kCopyFirst - moved, MSG_DONTWAIT);
    if (n == 0) {
      ErrorCode ig;
      dst.shutdown(asio::ip::tcp::socket::shutdown_send, ig);
      co_return false;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        failed = true;
        break;
      }
      auto [wec] = co_await src.async_wait(asio::socket_base::wait_read, kUseAwaitable);
      if (wec) failed = true;
      continue;
    }
    const auto got = static_cast<std::size_t>(n);
    for (Stream* l : src_layers) l->CountRead(got);
    std::size_t sent = 0;
    while (sent < got) {
      ssize_t m = ::send(dst.native_handle(), scratch + sent, got - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (m > 0) {
        sent += static_cast<std::size_t>(m);
        continue;
      }
      if (m < 0 && errno == EINTR) continue;
      if (m < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) rest.assign(scratch + sent, scratch + got);
      break;
    }
    if (sent < got && rest.empty()) {
      failed = true;
      break;
    }
    if (!rest.empty()) {
      // dst pushed back this early: a reader that is behind has its sender
      // held back here already, as a spliced direction would.
      const SocketBounds dst_bounds(&dst);
      if (const std::optional<std::size_t> left = dst_bounds.WindowLeft(); !left || *left < kBehindWindow) {
        SocketBounds(&src).LimitReceived();
      }
      auto [wec, wn] = co_await asio::async_write(dst, asio::buffer(rest), kUseAwaitable);
      rest.clear();
      if (wec) {
        failed = true;
        break;
      }
    }
    for (Stream* l : dst_layers) l->CountWrite(got);
    moved += got;
  }
  if (failed) {
    CloseBoth(src_outer, dst_outer);
    co_return false;
  }
  co_return true;
}

// One direction between two TCP sockets: copied while small, then spliced.
Awaitable<void> Pump(Stream& src_outer, Stream& dst_outer, asio::ip::tcp::socket& src, asio::ip::tcp::socket& dst,
                     const std::vector<Stream*>& src_layers, const std::vector<Stream*>& dst_layers) {
  const bool more = co_await CopyFirst(src_outer, dst_outer, src, dst, src_layers, dst_layers);
  if (more) co_await Splice(src_outer, dst_outer, src, dst, src_layers, dst_layers);
}

// Passes on what `src` holds above its socket (bytes a protocol read ahead,
// e.g. a request that came with the greeting), so that what follows can be
// spliced. False when the relay has ended.
Awaitable<bool> PassReadAhead(Stream& src, Stream& dst) {
  std::unique_ptr<std::byte[]> buf;
  while (dynamic_cast<PrefixedStream*>(Unwrap(src).leaf) != nullptr) {
    if (!buf) buf.reset(new std::byte[kCopyMin]);
    IoResult r = co_await src.ReadSome(asio::buffer(buf.get(), kCopyMin));
    if (r.ec) {
      CloseBoth(src, dst);
      co_return false;
    }
    if (ErrorCode ec = co_await dst.WriteAll(asio::buffer(buf.get(), r.n)); ec) {
      CloseBoth(src, dst);
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

void SetRelayBudget(std::size_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }

bool RelaySocketsPressed() {
  return g_live.load(std::memory_order_relaxed) * kDefaultQueue > g_budget.load(std::memory_order_relaxed);
}

bool StartSmall(int fd) {
  // Only where the size can be handed back: without that it would hold the
  // socket small for good.
  int locks = 0;
  socklen_t len = sizeof locks;
  if (::getsockopt(fd, SOL_SOCKET, SO_BUF_LOCK, &locks, &len) != 0) return false;
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStalledReceive, sizeof kStalledReceive) == 0 && Unlock(fd);
}

void HoldSmall(int fd) { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kStalledReceive, sizeof kStalledReceive); }

std::size_t RelayGrownBytes() { return g_grown.load(std::memory_order_relaxed); }

void RaiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

Awaitable<void> Relay(Stream& client, Stream& remote) {
  g_live.fetch_add(1, std::memory_order_relaxed);
  struct Live {
    ~Live() { g_live.fetch_sub(1, std::memory_order_relaxed); }
  } live;
  if (!co_await PassReadAhead(client, remote) || !co_await PassReadAhead(remote, client)) co_return;
  Unwrapped uc = Unwrap(client);
  Unwrapped ur = Unwrap(remote);
  asio::ip::tcp::socket* cs = uc.leaf->TcpSocket();
  asio::ip::tcp::socket* rs = ur.leaf->TcpSocket();
  if (cs != nullptr && rs != nullptr && cs->is_open() && rs->is_open()) {
    ErrorCode ec;
    // Sockets that have been waited on are non-blocking already.
    if (!cs->native_non_blocking()) cs->native_non_blocking(true, ec);
    if (!rs->native_non_blocking()) rs->native_non_blocking(true, ec);
    // Splice waits on the sockets themselves: a batching low-water mark left
    // by earlier reads (TcpStream) would hold their wake-ups back. Leaves
    // that are no TcpStream get the mark reset blindly.
    for (auto [leaf, s] : {std::pair{uc.leaf, cs}, std::pair{ur.leaf, rs}}) {
      if (auto* t = dynamic_cast<TcpStream*>(leaf)) {
        t->StopGathering();
      } else {
        s->set_option(asio::socket_base::receive_low_watermark(1), ec);
      }
    }
    co_await (Pump(client, remote, *cs, *rs, uc.layers, ur.layers) &&
              Pump(remote, client, *rs, *cs, ur.layers, uc.layers));
  } else {
    SocketBounds cb(cs), rb(rs);
    co_await (Copy(client, remote, cb, rb) && Copy(remote, client, rb, cb));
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
