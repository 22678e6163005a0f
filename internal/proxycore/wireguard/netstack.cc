/*
 * Runs lwIP as a user-space TCP/IP stack behind a tunnel and offers its connections as coroutine
 * streams and packet connections. lwIP is driven from a single stack thread, while reads and
 * writes run on an owner's executor; the two meet in a connection object whose mutex covers the
 * shared buffers and flags. Work for lwIP is posted to StackThread(), and wake-ups return as timer
 * cancels posted to the owner. Packets enter through Interface::Input and leave through the
 * configured output callback. Create, Input and Shutdown call lwIP directly, so they belong on the
 * stack thread.
 */
#include "internal/proxycore/wireguard/netstack.h"

#include <lwip/init.h>
#include <lwip/ip.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcp.h>
#include <lwip/timeouts.h>
#include <lwip/udp.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace ostrel::proxycore::wireguard {
namespace {

// The process's lwIP core and its thread.
class Core {
 public:
  // The work guard keeps io_.run() from returning whenever nothing is queued.
  Core() : work_(asio::make_work_guard(io_)) {
    // OpenSSL's first initialisation leaves per-thread state behind on the
    // thread that runs it; let that be the caller's, not ours.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The loop starts after lwip_init(), so handlers posted earlier wait in io_ and can count on
    // an initialised lwIP.
    thread_ = std::thread([this] {
      lwip_init();
      asio::co_spawn(io_, Timers(), asio::detached);
      io_.run();
      OPENSSL_thread_stop();  // its per-thread state, used by the handshakes
    });
  }
  ~Core() {
    // Endpoints close their parts first; whatever is left is abandoned.
    asio::post(io_, [this] {
      // Done on the stack thread because Timers() uses the timer there and asio timers must not be
      // shared between threads unguarded. stop() lets run() return with handlers still queued, so
      // the join does not wait for them.
      stopping_ = true;
      timer_.cancel();
      work_.reset();
      io_.stop();
    });
    thread_.join();
  }
  StackExecutor executor() { return io_.get_executor(); }

 private:
  Awaitable<void> Timers() {
    while (!stopping_) {
      sys_check_timeouts();
      std::uint32_t ms = sys_timeouts_sleeptime();
      // A handler may add an lwIP timeout while this loop sleeps, and nothing wakes the loop for
      // it; the upper bound keeps such a timeout from being noticed more than about 50 ms late.
      // The lower bound avoids spinning: a sleep time of 0 becomes 1, and 250 becomes 50.
      ms = std::clamp<std::uint32_t>(ms, 1, 50);
      timer_.expires_after(std::chrono::milliseconds(ms));
      co_await timer_.async_wait(kUseAwaitable);
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_{io_};
  bool stopping_ = false;
  std::thread thread_;
};

// Both sides keep addresses in network byte order, so the bytes are copied without swapping. The
// zero-fill covers what is not set below, such as an IPv6 zone where lwIP is built with one.
ip_addr_t ToLwip(const netaddr::Addr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V4);
    std::memcpy(&ip_2_ip4(&out)->addr, a.data(), 4);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.data(), 16);
  }
  return out;
}

netaddr::Addr FromLwip(const ip_addr_t& a) {
  if (IP_IS_V4_VAL(a)) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &ip_2_ip4(&a)->addr, 4);
    return netaddr::Addr::V4(b);
  }
  std::array<std::uint8_t, 16> b{};
  std::memcpy(b.data(), ip_2_ip6(&a)->addr, 16);
  return netaddr::Addr::V6(b);
}

// A packet may be spread over a chain of pbufs; tot_len is the length of the whole chain and the
// copy makes it contiguous. The pbuf still belongs to the caller.
Bytes PbufBytes(const pbuf* p) {
  Bytes out(p->tot_len);
  pbuf_copy_partial(p, out.data(), p->tot_len, 0);
  return out;
}

// The owner's side of a connection: timers its coroutines wait on, which
// the stack thread cancels (through a post to the owner) to wake them. The
// connection holds it weakly, so it always dies on the owner's thread.
struct Wakers {
  explicit Wakers(Executor owner) : read(owner), write(owner) {}
  asio::steady_timer read, write;
};

// Returns on a cancel as well as at the deadline, without saying which. Callers therefore loop and
// look at the shared state again after each wait.
Awaitable<void> WaitOn(asio::steady_timer& t, std::chrono::steady_clock::time_point deadline) {
  t.expires_at(deadline);
  co_await t.async_wait(kUseAwaitable);
}

constexpr auto kForever = std::chrono::steady_clock::time_point::max();

// lwIP as built for the system caps its receive window at 64 KiB, too
// little for the tunnel's round trips; the window scale it negotiates (a
// shift of one) carries twice that. The window is opened here as
// tcp_recved would, without its cap.
constexpr u32_t kRecvWindow = 2 * 0xFFFF;

// Gives back `n` bytes of receive window. From 131070, 60000 received bytes leave 71070; a reader
// that takes 10000 of them brings it to 81070. Without window scaling the header cannot express
// more than 16 bits, so the cap falls back to TCP_WND.
void OpenWindow(tcp_pcb* pcb, std::size_t n) {
  u32_t cap = (pcb->flags & TF_WND_SCALE) != 0 ? kRecvWindow : TCP_WND;
  pcb->rcv_wnd = std::min<u32_t>(pcb->rcv_wnd + u32_t(std::min<std::size_t>(n, kRecvWindow)), cap);
  u32_t inflation = tcp_update_rcv_ann_wnd(pcb);
  // An update is sent at once when the announced edge can move far enough, not for each small
  // read. With an MSS of 1360 the second limit is 5440 bytes.
  if (inflation >= std::min<u32_t>(TCP_WND / 4, 4u * pcb->mss)) {
    tcp_set_flags(pcb, TF_ACK_NOW);
    tcp_output(pcb);
  }
}

}  // namespace

// The first call starts the thread; later calls, from whichever interface, share it.
// Initialisation of the local static is thread-safe, so first calls may race.
StackExecutor StackThread() {
  static Core core;
  return core.executor();
}

// lwIP's callbacks carry raw pointers to connections, and membership in these sets keeps the
// objects alive for them. A connection in turn holds its interface, so entries have to be erased
// to break the cycle.
struct Interface::Impl {
  netif nif{};
  bool up = false;
  std::set<std::shared_ptr<TcpConn>> tcp;
  std::set<std::shared_ptr<UdpConn>> udp;
};

// --- TCP ---

struct Interface::TcpConn : std::enable_shared_from_this<TcpConn> {
  TcpConn(Executor owner, std::shared_ptr<Interface> iface) : owner(owner), iface(std::move(iface)) {}
  Executor owner;
  std::weak_ptr<Wakers> wakers;

  // Stack thread only.
  std::shared_ptr<Interface> iface;
  tcp_pcb* pcb = nullptr;
  // The bytes of the write in progress; out_off counts those lwIP has accepted. A new write
  // replaces the buffer, so the previous one must have finished.
  Bytes out;
  std::size_t out_off = 0;
  bool shutdown_after = false;

  // Shared, under mu.
  std::mutex mu;
  // Received bytes, of which those before in_off have already been read.
  Bytes in;
  std::size_t in_off = 0;
  // write_done starts true because no write is pending; WriteAll lowers it and Pump raises it.
  bool connected = false, eof = false, closed = false, write_done = true;
  // A coroutine of the owner waits: only then is a wake-up posted.
  bool read_waiting = false, write_waiting = false;
  ErrorCode error;

  // Nothing is posted once the owner closed the stream: the owner's
  // executor may be gone by then.
  void NotifyRead() {
    // Takes mu, which is not recursive, so callers must have released it. Clearing the flag means
    // a burst of segments posts one wake-up until the reader waits again.
    std::lock_guard l(mu);
    if (closed || !read_waiting) return;
    read_waiting = false;
    asio::post(owner, [w = wakers] {
      if (auto k = w.lock()) k->read.cancel();
    });
  }
  void NotifyWrite() {
    std::lock_guard l(mu);
    if (closed || !write_waiting) return;
    write_waiting = false;
    asio::post(owner, [w = wakers] {
      if (auto k = w.lock()) k->write.cancel();
    });
  }

  // The first error stays; later ones still wake the waiters but do not replace it. Both
  // directions are woken because either may be waiting on this connection.
  void Fail(ErrorCode ec) {
    {
      std::lock_guard l(mu);
      if (!error) error = ec;
    }
    NotifyRead();
    NotifyWrite();
  }

  // Stack thread: start the connection.
  void Connect(const ip_addr_t& addr, std::uint16_t port) {
    // Also catches a dial that was posted before Shutdown() and runs after it.
    if (!iface->impl_->up) return Fail(asio::error::network_down);
    pcb = tcp_new_ip_type(IP_IS_V4_VAL(addr) ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb == nullptr) return Fail(asio::error::no_memory);
    // Ties the connection to this interface, so lwIP does not route it by address. Two tunnels
    // that use the same address range stay apart this way.
    tcp_bind_netif(pcb, &iface->impl_->nif);
    tcp_arg(pcb, this);
    tcp_recv(pcb, &OnRecv);
    tcp_sent(pcb, &OnSent);
    tcp_err(pcb, &OnErr);
    tcp_nagle_disable(pcb);
    // From here the set keeps the object behind the raw tcp_arg pointer alive, even if the stream
    // goes away.
    iface->impl_->tcp.insert(shared_from_this());
    if (tcp_connect(pcb, &addr, port, &OnConnected) != ERR_OK) {
      // Callbacks are removed before the abort: otherwise OnErr would run inside it and record its
      // own error ahead of host_unreachable.
      Detach();
      AbortPcb();
      Fail(asio::error::host_unreachable);
    }
  }

  void AbortPcb() {
    if (pcb != nullptr) tcp_abort(pcb);
    pcb = nullptr;
  }

  // Stack thread: stop receiving callbacks.
  void Detach() {
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
    }
  }

  // Stack thread: the user closed the stream.
  void Teardown() {
    // The set may hold one of the last references, so this one carries the object to the end of
    // the method.
    auto self = shared_from_this();
    if (pcb != nullptr) {
      Detach();
      // tcp_close can fail, for instance for want of memory, and the pcb would then remain ours;
      // the abort frees it in any case. After either call lwIP owns the pcb, so the pointer is
      // dropped.
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
      pcb = nullptr;
    }
    iface->impl_->tcp.erase(self);
  }

  // Stack thread: queue as much of `out` as the send buffer takes.
  void Pump() {
    // Runs when a write is handed over and again from OnSent whenever acknowledged data has freed
    // buffer space. With 100000 bytes to send and 40000 free, the first run queues 40000 and
    // leaves out_off there for the next one.
    if (pcb == nullptr) return;
    bool queued = false;
    while (out_off < out.size()) {
      // The last bound is there because tcp_write takes a 16-bit length.
      std::size_t n = std::min<std::size_t>({tcp_sndbuf(pcb), out.size() - out_off, 0xFFFF});
      if (n == 0) break;
      // lwIP keeps its own copy until the data is acknowledged, which is what allows `out` to be
      // cleared below.
      u8_t flags = TCP_WRITE_FLAG_COPY;
      if (out_off + n < out.size()) flags |= TCP_WRITE_FLAG_MORE;
      err_t e = tcp_write(pcb, out.data() + out_off, u16_t(n), flags);
      // Short of memory is not a failure: the rest stays in `out` and a later run resumes at
      // out_off.
      if (e == ERR_MEM) break;
      if (e != ERR_OK) {
        Fail(asio::error::connection_reset);
        return;
      }
      out_off += n;
      queued = true;
    }
    if (queued) tcp_output(pcb);
    // The write counts as done once lwIP has accepted all of it, not when the peer has
    // acknowledged it.
    if (out_off >= out.size() && !out.empty()) {
      out.clear();
      out_off = 0;
      {
        std::lock_guard l(mu);
        write_done = true;
      }
      NotifyWrite();
    }
    // Carries out a shutdown that was asked for while bytes were still waiting here; sending the
    // FIN earlier would have cut them off.
    if (out.empty() && shutdown_after) {
      shutdown_after = false;
      tcp_shutdown(pcb, 0, 1);
    }
  }

  static err_t OnConnected(void* arg, tcp_pcb* pcb, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) return ERR_OK;
    // Window scaling is settled by now, so the larger window can be opened. WaitConnected waits on
    // the write timer, hence NotifyWrite below.
    OpenWindow(pcb, kRecvWindow - TCP_WND);
    {
      std::lock_guard l(c->mu);
      c->connected = true;
    }
    c->NotifyWrite();
    return ERR_OK;
  }

  // A null pbuf is the peer's end of stream; otherwise this callback owns the pbuf and must free
  // it. The window is not reopened here but in ReadSome, for what the reader took, so a slow
  // reader slows the sender and `in` stays bounded by the window.
  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) {
      if (p != nullptr) {
        tcp_recved(pcb, p->tot_len);
        pbuf_free(p);
      }
      return ERR_OK;
    }
    {
      std::lock_guard l(c->mu);
      if (p == nullptr) {
        c->eof = true;
      } else {
        // Drops the read part once it makes up at least half the buffer, so bytes are not moved
        // for each segment. With 1000 bytes held, 400 read leaves it alone, while 600 read moves
        // the remaining 400 to the front.
        if (c->in_off > 0 && c->in_off * 2 >= c->in.size()) {
          c->in.erase(c->in.begin(), c->in.begin() + std::ptrdiff_t(c->in_off));
          c->in_off = 0;
        }
        std::size_t at = c->in.size();
        c->in.resize(at + p->tot_len);
        pbuf_copy_partial(p, c->in.data() + at, p->tot_len, 0);
      }
    }
    if (p != nullptr) pbuf_free(p);
    c->NotifyRead();
    return ERR_OK;
  }

  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c != nullptr) c->Pump();
    return ERR_OK;
  }

  static void OnErr(void* arg, err_t err) {
    auto* c = static_cast<TcpConn*>(arg);
    if (c == nullptr) return;
    // Erasing the set entry at the end could otherwise destroy the object while it is still in
    // use.
    auto self = c->shared_from_this();
    c->pcb = nullptr;  // lwIP has freed it
    bool was_connected;
    {
      std::lock_guard l(c->mu);
      was_connected = c->connected;
    }
    // A reset means "refused" only before the connection was up; afterwards the same reset is
    // reported as connection_reset.
    ErrorCode ec = !was_connected && err == ERR_RST ? asio::error::connection_refused
                   : err == ERR_ABRT                ? asio::error::connection_aborted
                                                    : asio::error::connection_reset;
    c->Fail(ec);
    c->iface->impl_->tcp.erase(self);
  }
};

namespace {

// The owner's side of a TcpConn. Its methods belong on the owner's executor, which must run one
// handler at a time, as the timers are used there without a lock.
class TunnelStream final : public adapter::Stream {
 public:
  TunnelStream(Executor owner, std::shared_ptr<Interface::TcpConn> c, adapter::Destination remote)
      : owner_(owner), c_(std::move(c)), wakers_(std::make_shared<Wakers>(owner)), remote_(std::move(remote)) {
    // Written without the lock: the stack thread reads it only after seeing a waiting flag, and
    // those flags are raised under mu by methods of this object, hence later.
    c_->wakers = wakers_;
  }
  ~TunnelStream() override { Close(); }

  Executor GetExecutor() override { return owner_; }

  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    // The local copy keeps the connection alive if the stream is destroyed while this coroutine is
    // suspended.
    auto c = c_;
    for (;;) {
      std::size_t n = 0;
      {
        std::lock_guard l(c->mu);
        if (c->closed) co_return adapter::IoResult{asio::error::operation_aborted, 0};
        std::size_t avail = c->in.size() - c->in_off;
        // Buffered data comes before end of stream, and that before an error, so bytes that
        // arrived ahead of a reset can still be read.
        if (avail > 0) {
          n = std::min(avail, buf.size());
          std::memcpy(buf.data(), c->in.data() + c->in_off, n);
          c->in_off += n;
          if (c->in_off == c->in.size()) {
            c->in.clear();
            c->in_off = 0;
          }
        } else if (c->eof) {
          co_return adapter::IoResult{asio::error::eof, 0};
        } else if (c->error) {
          co_return adapter::IoResult{c->error, 0};
        } else {
          // Raised under the same lock as the checks above, so data arriving right after the
          // unlock finds the flag. Its cancel is posted to the owner and so runs after this
          // coroutine has suspended on the timer.
          c->read_waiting = true;
        }
      }
      if (n > 0) {
        // Opens the window again for what the reader took.
        asio::post(StackThread(), [c, n] {
          if (c->pcb != nullptr) OpenWindow(c->pcb, n);
        });
        co_return adapter::IoResult{{}, n};
      }
      auto w = wakers_;
      co_await WaitOn(w->read, kForever);
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = c_;
    // Pump reports completion only for a non-empty buffer, so an empty write would wait forever.
    if (data.size() == 0) co_return ErrorCode{};
    {
      std::lock_guard l(c->mu);
      if (c->closed) co_return asio::error::operation_aborted;
      if (c->error) co_return c->error;
      // Lowered before the post; otherwise the first check in the loop below could see the
      // previous write's result and return too early.
      c->write_done = false;
    }
    Bytes copy(static_cast<const std::uint8_t*>(data.data()),
               static_cast<const std::uint8_t*>(data.data()) + data.size());
    // The copy moves to the stack thread, which can go on using it after the caller's buffer is
    // gone.
    asio::post(StackThread(), [c, copy = std::move(copy)]() mutable {
      c->out = std::move(copy);
      c->out_off = 0;
      c->Pump();
    });
    for (;;) {
      {
        std::lock_guard l(c->mu);
        if (c->write_done) co_return ErrorCode{};
        if (c->closed) co_return asio::error::operation_aborted;
        if (c->error) co_return c->error;
        c->write_waiting = true;
      }
      auto w = wakers_;
      co_await WaitOn(w->write, kForever);
    }
  }

  // Until the connection is up, fails or `deadline` passes.
  Awaitable<failure::Status> WaitConnected(std::chrono::steady_clock::time_point deadline) {
    auto c = c_;
    for (;;) {
      {
        // State is checked before the deadline, so a connection that came up just in time still
        // counts as success.
        std::lock_guard l(c->mu);
        if (c->connected) co_return failure::Ok();
        if (c->error) {
          std::string what = c->error.message();
          co_return failure::Fail("dial tcp " + remote_.String() + " through the tunnel: " + what);
        }
        c->write_waiting = true;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return failure::Fail("dial tcp " + remote_.String() + " through the tunnel: i/o timeout", failure::kTimeout);
      }
      auto w = wakers_;
      co_await WaitOn(w->write, deadline);
    }
  }

  void ShutdownWrite() override {
    // `out` belongs to the stack thread, so the choice between shutting down now and leaving it to
    // Pump is made there.
    asio::post(StackThread(), [c = c_] {
      if (c->pcb == nullptr) return;
      if (c->out.empty()) {
        tcp_shutdown(c->pcb, 0, 1);
      } else {
        c->shutdown_after = true;
      }
    });
  }

  // Safe to repeat, as the destructor calls it again. Setting `closed` under the lock stops
  // further posts to the owner; a suspended read or write is woken and returns operation_aborted.
  // The posted Teardown holds the connection until lwIP has let go of it.
  void Close() override {
    {
      std::lock_guard l(c_->mu);
      if (c_->closed) return;
      c_->closed = true;
    }
    wakers_->read.cancel();
    wakers_->write.cancel();
    asio::post(StackThread(), [c = c_] { c->Teardown(); });
  }

  adapter::Destination RemoteAddress() const override { return remote_; }

 private:
  Executor owner_;
  std::shared_ptr<Interface::TcpConn> c_;
  std::shared_ptr<Wakers> wakers_;
  adapter::Destination remote_;
};

}  // namespace

// --- UDP ---

struct Interface::UdpConn : std::enable_shared_from_this<UdpConn> {
  UdpConn(Executor owner, std::shared_ptr<Interface> iface) : owner(owner), iface(std::move(iface)) {}
  Executor owner;
  std::weak_ptr<Wakers> wakers;

  // Stack thread only.
  std::shared_ptr<Interface> iface;
  udp_pcb* pcb = nullptr;

  std::mutex mu;
  // Whole datagrams with their senders, oldest first.
  std::deque<std::pair<Bytes, adapter::Destination>> queue;
  bool closed = false, waiting = false;
  ErrorCode error;

  // A full queue drops its oldest entry: the 513th unread datagram pushes out the first.
  static constexpr std::size_t kMaxQueue = 512;

  void Notify() {
    std::lock_guard l(mu);
    if (closed || !waiting) return;
    waiting = false;
    asio::post(owner, [w = wakers] {
      if (auto k = w.lock()) k->read.cancel();
    });
  }

  bool Open() {
    // One socket for both families; port 0 below lets lwIP choose a free local port.
    pcb = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (pcb == nullptr) return false;
    udp_bind_netif(pcb, &iface->impl_->nif);
    if (udp_bind(pcb, IP_ANY_TYPE, 0) != ERR_OK) {
      udp_remove(pcb);
      pcb = nullptr;
      return false;
    }
    // The raw pointer given here is kept valid by the set entry added next, until Teardown removes
    // both.
    udp_recv(pcb, &OnRecv, this);
    iface->impl_->udp.insert(shared_from_this());
    return true;
  }

  // May run twice, from Shutdown() and later from Close(): the second time pcb is null and the
  // erase finds nothing.
  void Teardown() {
    if (pcb != nullptr) {
      udp_recv(pcb, nullptr, nullptr);
      udp_remove(pcb);
      pcb = nullptr;
    }
    iface->impl_->udp.erase(shared_from_this());
  }

  // The callback owns the pbuf and frees it on each path, after copying the data out.
  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* c = static_cast<UdpConn*>(arg);
    Bytes data = PbufBytes(p);
    pbuf_free(p);
    if (c == nullptr) return;
    adapter::Destination from;
    from.ip = FromLwip(*addr);
    from.port = port;
    {
      std::lock_guard l(c->mu);
      if (c->queue.size() >= kMaxQueue) c->queue.pop_front();
      c->queue.emplace_back(std::move(data), std::move(from));
    }
    c->Notify();
  }
};

namespace {

// The owner's side of a UdpConn, under the same threading rules as the TCP stream.
class TunnelPacketConn final : public adapter::PacketConn {
 public:
  TunnelPacketConn(Executor owner, std::shared_ptr<Interface::UdpConn> c, Interface::ResolveFn resolve)
      : owner_(owner), c_(std::move(c)), wakers_(std::make_shared<Wakers>(owner)), resolve_(std::move(resolve)) {
    c_->wakers = wakers_;
  }
  ~TunnelPacketConn() override { Close(); }

  Executor GetExecutor() override { return owner_; }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    auto c = c_;
    for (;;) {
      {
        std::lock_guard l(c->mu);
        if (c->closed) co_return adapter::PacketResult{asio::error::operation_aborted, 0, {}};
        // Datagrams queued before the interface went down are still delivered; the error shows
        // once the queue is empty.
        if (c->queue.empty() && c->error) co_return adapter::PacketResult{c->error, 0, {}};
        if (!c->queue.empty()) {
          auto item = std::move(c->queue.front());
          c->queue.pop_front();
          // A datagram larger than the buffer is cut to fit and its tail is lost, since the entry
          // has already left the queue.
          std::size_t n = std::min(item.first.size(), buf.size());
          std::memcpy(buf.data(), item.first.data(), n);
          co_return adapter::PacketResult{{}, n, std::move(item.second)};
        }
        c->waiting = true;
      }
      auto w = wakers_;
      co_await WaitOn(w->read, kForever);
    }
  }

  // `data` and `to` are read again after the name is resolved, so both must stay valid until the
  // coroutine ends. Success means the datagram was handed to the stack thread, not that it was
  // sent.
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const adapter::Destination& to) override {
    netaddr::Addr ip = to.ip;
    if (to.IsDomain()) {
      if (!resolve_) co_return asio::error::host_not_found;
      auto r = co_await resolve_(owner_, to.domain);
      if (!r) co_return asio::error::host_not_found;
      ip = *r;
    }
    if (!ip.IsValid()) co_return asio::error::host_not_found;
    Bytes copy(static_cast<const std::uint8_t*>(data.data()),
               static_cast<const std::uint8_t*>(data.data()) + data.size());
    std::uint16_t port = to.port;
    asio::post(StackThread(), [c = c_, ip, port, copy = std::move(copy)] {
      // Lengths in lwIP are 16-bit. A datagram that is too long, or finds no socket or memory, is
      // dropped as if lost on the way.
      if (c->pcb == nullptr || copy.size() > 0xFFFF) return;
      pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(copy.size()), PBUF_RAM);
      if (p == nullptr) return;
      pbuf_take(p, copy.data(), u16_t(copy.size()));
      ip_addr_t dst = ToLwip(ip);
      udp_sendto(c->pcb, p, &dst, port);
      // udp_sendto does not take over the pbuf, so it is freed here whatever the outcome.
      pbuf_free(p);
    });
    co_return ErrorCode{};
  }

  void Close() override {
    {
      std::lock_guard l(c_->mu);
      if (c_->closed) return;
      c_->closed = true;
    }
    wakers_->read.cancel();
    asio::post(StackThread(), [c = c_] { c->Teardown(); });
  }

 private:
  Executor owner_;
  std::shared_ptr<Interface::UdpConn> c_;
  std::shared_ptr<Wakers> wakers_;
  Interface::ResolveFn resolve_;
};

err_t OutputPacket(netif* nif, pbuf* p) {
  // `state` is the InterfaceConfig that Create() passes to netif_add, not the Interface itself.
  auto* iface = static_cast<InterfaceConfig*>(nif->state);
  Bytes b = PbufBytes(p);
  if (iface->output) iface->output(b);
  return ERR_OK;
}
err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) { return OutputPacket(nif, p); }
err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) { return OutputPacket(nif, p); }

// The tunnel has no link layer: no hardware address or ARP flag is set, and the output functions
// ignore the next hop and pass on bare IP packets.
err_t InitNetif(netif* nif) {
  nif->name[0] = 'w';
  nif->name[1] = 'g';
  nif->output = &Output4;
  nif->output_ip6 = &Output6;
  nif->flags = NETIF_FLAG_LINK_UP;
  return ERR_OK;
}

}  // namespace

Interface::Interface(InterfaceConfig config) : impl_(std::make_unique<Impl>()), config_(std::move(config)) {}

// Does not take the netif out of lwIP's list, so an interface that is up must go through
// Shutdown() first.
Interface::~Interface() = default;

failure::Result<std::shared_ptr<Interface>> Interface::Create(InterfaceConfig config) {
  std::shared_ptr<Interface> iface(new Interface(std::move(config)));
  Impl& im = *iface->impl_;
  ip4_addr_t addr{}, mask{}, gw{};
  // Only the first IPv4 address is used. A /24 gives the mask 0xFFFFFF00; /0 is handled apart
  // because shifting a 32-bit value by 32 is undefined.
  for (const auto& p : iface->config_.addresses) {
    if (p.addr().Is4()) {
      std::memcpy(&addr.addr, p.addr().data(), 4);
      // A point-to-point link: everything goes to the tunnel anyway.
      mask.addr = PP_HTONL(p.Bits() == 0 ? 0 : 0xFFFFFFFFu << (32 - p.Bits()));
      break;
    }
  }
  // lwIP keeps pointers to nif and config_, both inside the Interface, so the object must stay in
  // place while registered. ip_input takes packets that start at the IP header and picks the
  // family by version.
  if (netif_add(&im.nif, &addr, &mask, &gw, &iface->config_, &InitNetif, &ip_input) == nullptr) {
    return failure::Fail("cannot add the tunnel interface");
  }
  im.nif.mtu = u16_t(iface->config_.mtu);
  im.nif.mtu6 = u16_t(iface->config_.mtu);
  for (const auto& p : iface->config_.addresses) {
    if (!p.addr().Is6()) continue;
    ip_addr_t a = ToLwip(p.addr());
    s8_t idx = -1;
    if (netif_add_ip6_address(&im.nif, ip_2_ip6(&a), &idx) != ERR_OK || idx < 0) {
      // Unregistered before returning, because `iface` and the netif within it are freed on the
      // way out.
      netif_remove(&im.nif);
      return failure::Fail("cannot add address " + p.String() + " to the tunnel interface");
    }
    // Makes the address usable at once; lwIP would otherwise hold it as tentative until duplicate
    // address detection is over.
    netif_ip6_addr_set_state(&im.nif, idx, IP6_ADDR_PREFERRED);
  }
  netif_set_up(&im.nif);
  netif_set_link_up(&im.nif);
  im.up = true;
  return iface;
}

bool Interface::HasFamily(bool v4) const {
  for (const auto& p : config_.addresses) {
    if (p.addr().Is4() == v4) return true;
  }
  return false;
}

// Copies the packet, so the view need not outlive the call. Connection callbacks and the output
// callback can run before this returns. Packets that are empty, too long for a 16-bit length or
// without memory are dropped.
void Interface::Input(ByteView packet) {
  if (!impl_->up || packet.empty() || packet.size() > 0xFFFF) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(packet.size()), PBUF_RAM);
  if (p == nullptr) return;
  pbuf_take(p, packet.data(), u16_t(packet.size()));
  // On ERR_OK lwIP has taken the pbuf over; otherwise it is still ours to free.
  if (impl_->nif.input(p, &impl_->nif) != ERR_OK) pbuf_free(p);
}

void Interface::Shutdown() {
  if (!impl_->up) return;
  // Cleared first, so that dials and UDP opens still in the queue fail instead of using the
  // interface.
  impl_->up = false;
  // A copy is walked because OnErr erases entries from the original set during the loop; the same
  // holds for Teardown and the UDP set below.
  auto tcp = impl_->tcp;
  for (const auto& c : tcp) {
    if (c->pcb != nullptr) {
      tcp_pcb* pcb = c->pcb;
      tcp_abort(pcb);  // OnErr runs and forgets the connection
    }
    c->pcb = nullptr;
    // For a connection aborted just above, OnErr has already recorded connection_aborted, which
    // stays; network_down reaches those that had no error yet.
    c->Fail(asio::error::network_down);
  }
  impl_->tcp.clear();
  auto udp = impl_->udp;
  for (const auto& c : udp) {
    c->Teardown();
    {
      std::lock_guard l(c->mu);
      c->error = asio::error::network_down;
    }
    c->Notify();
  }
  impl_->udp.clear();
  // Last, so that the resets sent by tcp_abort still have an interface to leave through.
  netif_remove(&impl_->nif);
}

Awaitable<failure::Result<adapter::StreamPtr>> Interface::DialTcp(Executor owner, netaddr::Addr ip, std::uint16_t port,
                                                                  std::chrono::steady_clock::duration timeout) {
  auto c = std::make_shared<TcpConn>(owner, shared_from_this());
  ip_addr_t addr = ToLwip(ip);
  // Connect may run before the stream below exists. That is harmless: its outcome is stored in the
  // connection, and WaitConnected looks there before it waits.
  asio::post(StackThread(), [c, addr, port] { c->Connect(addr, port); });
  adapter::Destination remote;
  remote.ip = ip;
  remote.port = port;
  auto stream = std::make_unique<TunnelStream>(owner, c, remote);
  auto up = co_await stream->WaitConnected(std::chrono::steady_clock::now() + timeout);
  // Returning destroys the stream, whose Close() tears down the unfinished connection.
  if (!up) co_return std::unexpected(up.error());
  co_return adapter::StreamPtr(std::move(stream));
}

// Returns before the socket is open. Writes are posted after the open and so follow it on the
// stack thread; if the open fails, ReadFrom reports network_down.
failure::Result<adapter::PacketConnPtr> Interface::OpenUdp(Executor owner, ResolveFn resolve) {
  auto c = std::make_shared<UdpConn>(owner, shared_from_this());
  auto conn = std::make_unique<TunnelPacketConn>(owner, c, std::move(resolve));
  asio::post(StackThread(), [c] {
    if (!c->iface->impl_->up || !c->Open()) {
      {
        std::lock_guard l(c->mu);
        c->error = asio::error::network_down;
      }
      c->Notify();
    }
  });
  return adapter::PacketConnPtr(std::move(conn));
}

}  // namespace ostrel::proxycore::wireguard
