/*
 * Turns decoded options into a dialer and opens the sockets that proxied traffic leaves through.
 * DecodeDialOptions fills the options, and NewDialer picks a dialer that passes calls to another
 * outbound or one that works from this host. The latter gets addresses from routing's earlier
 * resolve step or from the resolver, then hands them to ConnectTCP for a stream or wraps a UDP
 * socket that resolves names as packets are sent. Both kinds of socket pass through MarkSocket
 * before they connect or bind, so a process-wide mark applies from the first packet. A detour is
 * looked up at kStart, and dials before that fail.
 */
#include "internal/proxycore/adapter/dialer.h"

#include "internal/proxycore/adapter/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <map>
#include <vector>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"

namespace ostrel::proxycore::adapter {

namespace {

// The raw values of the keys, kept apart from DialOptions so that an absent key shows as empty or
// zero and need not overwrite a default.
struct DialFields {
  std::string detour;
  DurationText connect_timeout;
  std::string domain_strategy;
  static constexpr auto kFields = std::tuple{tree::Omitempty("detour", &DialFields::detour),
                                             tree::Omitempty("connect_timeout", &DialFields::connect_timeout),
                                             tree::Omitempty("domain_strategy", &DialFields::domain_strategy)};
};

}  // namespace

// Something other than an object counts as having no dial keys: it succeeds and leaves `out` as it
// was. On a failure `out` may already be partly filled.
failure::Status DecodeDialOptions(const tree::Tree& object, std::string_view path, DialOptions& out) {
  if (!object.is_object()) return {};
  DialFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, f, {}, path));
  out.detour = std::move(f.detour);
  // Zero, negative or absent keeps the timeout already in `out`, which is 5s in a fresh
  // DialOptions.
  if (f.connect_timeout.value.count() > 0) out.connect_timeout = f.connect_timeout.value;
  if (!f.domain_strategy.empty()) {
    auto s = ParseDomainStrategy(f.domain_strategy);
    if (!s) return failure::Fail(KeyPath(path, "domain_strategy") + ": " + s.error().message);
    out.domain_strategy = *s;
  }
  return {};
}

namespace {

// Serializes hold and release, so that the count and the mark change together. MarkSocket reads
// the atomic without this lock; relaxed order is enough because the mark publishes no other data.
std::mutex g_mark_mu;
int g_mark_holds = 0;  // under g_mark_mu
std::atomic<std::uint32_t> g_mark{0};

}  // namespace

// The latest mark replaces the earlier one, and releases do not bring that one back: after holds
// of 1 and then 2, one release leaves 2 and the second sets 0.
void HoldSocketMark(std::uint32_t mark) {
  std::lock_guard lock(g_mark_mu);
  ++g_mark_holds;
  g_mark.store(mark, std::memory_order_relaxed);
}

// A release without a matching hold changes nothing, so the count never goes below zero.
void ReleaseSocketMark() {
  std::lock_guard lock(g_mark_mu);
  if (g_mark_holds > 0 && --g_mark_holds == 0) g_mark.store(0, std::memory_order_relaxed);
}

// With no mark held this succeeds without a system call. On false, errno still holds the reason,
// and callers must read it before making another call.
bool MarkSocket(int fd) {
  const std::uint32_t mark = g_mark.load(std::memory_order_relaxed);
  if (mark == 0) return true;
  return ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

// Opens up to `n` descriptors, registers each with the executor's reactor and closes them all when
// `held` is destroyed on return. Any failure ends the loop early, and the count reached so far is
// the result.
std::size_t ReserveSockets(Executor executor, std::size_t n) {
  // The system hands out the lowest free descriptor: one this close to the
  // limit means the rest of the program has only `spare` left meanwhile.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  // With a limit of 1024 the spare is 128, so the loop stops at descriptor 896. With a limit of
  // 100 an eighth is only 12, so the floor of 32 applies and it stops at 68.
  const rlim_t spare = std::max<rlim_t>(rl.rlim_cur / 8, 32);
  if (rl.rlim_cur <= spare) return 0;
  // Copies of one descriptor: each registers apart with the reactor, and
  // dup(2) costs far less than a socket.
  const int base = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (base < 0) return 0;
  std::vector<asio::posix::stream_descriptor> held;
  held.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;
    if (static_cast<rlim_t>(fd) >= rl.rlim_cur - spare) {
      ::close(fd);
      break;
    }
    ErrorCode ec;
    // A failed assign does not take ownership, so `fd` is closed by hand, and the empty entry is
    // removed to keep the returned count right.
    held.emplace_back(executor).assign(fd, ec);
    if (ec) {
      ::close(fd);
      held.pop_back();
      break;
    }
  }
  ::close(base);
  return held.size();
}

namespace {

// How a connect in progress on `fd` stands now. A nearby peer (loopback,
// the LAN) has often answered before connect(2) returns: then neither a
// wait nor its timer is needed.
enum class ConnectState { kPending, kConnected, kFailed };
// Asks with a zero timeout, so it never blocks. A failing poll counts as pending too, which leaves
// the answer to the asynchronous wait. Errors are tested before POLLOUT because a refused socket
// usually reports both.
ConnectState PollConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return ConnectState::kPending;
  if ((p.revents & (POLLERR | POLLHUP)) != 0) return ConnectState::kFailed;
  return (p.revents & POLLOUT) != 0 ? ConnectState::kConnected : ConnectState::kPending;
}

// The result of an ended connect.
ErrorCode SocketError(int fd) {
  // Reading SO_ERROR also clears it, so the result must be kept from this one call.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err != 0 ? ErrorCode(err, asio::error::get_system_category()) : ErrorCode();
}

}  // namespace

// The timeout covers the whole list, not each address: with 5s, a first address that fails after
// 3s leaves 2s for the second. The memory behind `addrs` must stay valid until the coroutine ends.
Awaitable<failure::Result<StreamPtr>> ConnectTCP(Executor executor, std::span<const netaddr::Addr> addrs,
                                                 std::uint16_t port, std::chrono::nanoseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // This is what an empty list returns; otherwise each failed attempt replaces it.
  failure::Error last = CodedError(kErrDNS, "dial tcp: no address");
  for (const auto& addr : addrs) {
    asio::ip::tcp::endpoint ep(ToAsio(addr), port);
    // Only failures name the address.
    auto where = [&] { return Destination::FromIP(addr, port).String(); };
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      last = OpError("dial", "tcp", where(), "", asio::error::timed_out);
      break;
    }
    asio::ip::tcp::socket sock(executor);
    ErrorCode ec;
    sock.open(ep.protocol(), ec);
    // Without this, the direct connect(2) below would block the worker thread instead of returning
    // EINPROGRESS.
    if (!ec) sock.native_non_blocking(true, ec);
    if (!ec && !MarkSocket(sock.native_handle())) ec = ErrorCode(errno, asio::error::get_system_category());
    if (ec) {
      last = OpError("dial", "tcp", where(), "socket", ec);
      continue;
    }
    // Set before the connect, so that the stream needs no call of its own.
    sock.set_option(asio::ip::tcp::no_delay(true), ec);
    // Decided before the connect and remembered, so that HoldSmall runs later only for a socket on
    // which StartSmall succeeded.
    const bool small = RelaySocketsPressed() && StartSmall(sock.native_handle());
    // connect(2) and SO_ERROR by hand: asio's connect polls the socket once
    // more before reading the result.
    ErrorCode cec;
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      // A connect interrupted by a signal goes on in the background, so EINTR is handled like
      // EINPROGRESS. Other errors are final for this address.
      if (errno != EINPROGRESS && errno != EINTR) {
        cec = ErrorCode(errno, asio::error::get_system_category());
      } else if (const ConnectState st = PollConnect(sock.native_handle()); st != ConnectState::kPending) {
        // Writable without an error is connected; an error is read out.
        if (st == ConnectState::kFailed) {
          cec = SocketError(sock.native_handle());
          // An empty `cec` means connected further down, so a failed state without a stored error
          // still needs one.
          if (!cec) cec = asio::error::not_connected;
        }
      } else {
        asio::steady_timer timer(executor, deadline - now);
        // Whichever wait ends first cancels the other; index 1 means the timer won.
        auto r = co_await (sock.async_wait(asio::socket_base::wait_write, kUseAwaitable) ||
                           timer.async_wait(kUseAwaitable));
        if (r.index() == 1) {
          last = OpError("dial", "tcp", where(), "", asio::error::timed_out);
          // The timer ran to the shared deadline, so no time is left for further addresses.
          break;
        }
        std::tie(cec) = std::get<0>(r);
        // Writable only says that the connect ended; SO_ERROR tells whether it succeeded.
        if (!cec) cec = SocketError(sock.native_handle());
      }
    }
    if (cec) {
      last = OpError("dial", "tcp", where(), "connect", cec);
      continue;
    }
    if (small) HoldSmall(sock.native_handle());
    co_return std::make_unique<TcpStream>(std::move(sock), Destination::FromIP(addr, port));
  }
  co_return std::unexpected(last);
}

namespace {

// A UDP socket that resolves host-name destinations once each.
class ResolvingPacketConn final : public PacketConn {
 public:
  // `resolver` is kept by reference and must outlive this connection.
  ResolvingPacketConn(std::unique_ptr<UdpPacketConn> inner, Resolver& resolver, DomainStrategy strategy)
      : inner_(std::move(inner)), resolver_(resolver), strategy_(strategy) {}

  // `domain` goes to `addr` without a lookup.
  void Known(const std::string& domain, const netaddr::Addr& addr) { cache_.emplace(domain, addr); }

  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override { return inner_->ReadFrom(buf); }
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    if (to.IsIP()) co_return co_await inner_->WriteTo(data, to);
    auto it = cache_.find(to.domain);
    if (it == cache_.end()) {
      // A failed lookup is not cached, so the next packet to that name tries again. A successful
      // one fixes its first address for the life of the socket.
      auto r = co_await resolver_.Lookup(GetExecutor(), to.domain, strategy_);
      if (!r) co_return ErrorCode(asio::error::host_not_found);
      // If another write stored the same name during the lookup, emplace keeps that entry and
      // returns it, so both use one address.
      it = cache_.emplace(to.domain, r->front()).first;
    }
    co_return co_await inner_->WriteTo(data, Destination::FromIP(it->second, to.port));
  }
  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  std::unique_ptr<UdpPacketConn> inner_;
  Resolver& resolver_;
  DomainStrategy strategy_;
  std::map<std::string, netaddr::Addr> cache_;
};

// The addresses a resolve step of routing found for `dest`, in the order
// `strategy` gives; empty when none ran or `dest` is not the connection's
// own name (a rewritten destination). Dialing these keeps a name the DNS
// rules fixed (hosts) from being looked up again elsewhere.
std::vector<netaddr::Addr> RoutedAddresses(const ConnContext& cc, const Destination& dest, DomainStrategy strategy) {
  // The name must match exactly: if routing resolved a.example but `dest` was rewritten to
  // b.example, the result is empty and the caller does its own lookup.
  if (!dest.IsDomain() || cc.metadata == nullptr || cc.metadata->resolved.empty()) return {};
  if (cc.metadata->domain != dest.domain) return {};
  return ApplyStrategy(cc.metadata->resolved, strategy);
}

class DefaultDialer final : public Dialer {
 public:
  DefaultDialer(Context& ctx, DialOptions o) : ctx_(ctx), o_(std::move(o)) {}

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& cc, const Destination& dest) override {
    if (dest.IsIP()) {
      // Lives in the coroutine frame, so the span given to ConnectTCP stays valid across the
      // await.
      netaddr::Addr one[] = {dest.ip};
      co_return co_await ConnectTCP(cc.executor, one, dest.port, o_.connect_timeout);
    }
    std::vector<netaddr::Addr> addrs = RoutedAddresses(cc, dest, o_.domain_strategy);
    if (addrs.empty()) {
      auto r = co_await ctx_.resolver().Lookup(cc.executor, dest.domain, o_.domain_strategy);
      if (!r) {
        failure::Error e = r.error();
        e.message = "dial tcp: " + e.message;
        co_return std::unexpected(std::move(e));
      }
      addrs = std::move(*r);
    }
    co_return co_await ConnectTCP(cc.executor, addrs, dest.port, o_.connect_timeout);
  }

  // Prefers one IPv6 socket that also carries IPv4, since a name may resolve to either family.
  // IPv4 alone is used for an IPv4 destination or the ipv4_only strategy, and as the fallback when
  // any IPv6 step fails.
  Awaitable<failure::Result<PacketConnPtr>> ListenPacket(ConnContext& cc, const Destination& dest) override {
    asio::ip::udp::socket sock(cc.executor);
    ErrorCode ec;
    bool v4_only = o_.domain_strategy == DomainStrategy::kIPv4Only || (dest.IsIP() && dest.ip.Is4());
    if (!v4_only) {
      sock.open(asio::ip::udp::v6(), ec);
      if (!ec && !MarkSocket(sock.native_handle())) ec = ErrorCode(errno, asio::error::get_system_category());
      if (!ec) {
        sock.set_option(asio::ip::v6_only(false), ec);
        if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v6(), 0), ec);
      }
      // The same socket object is reopened below, and open fails on one that is already open.
      if (ec && sock.is_open()) {
        ErrorCode ig;
        sock.close(ig);
      }
    }
    if (v4_only || ec) {
      ec.clear();
      sock.open(asio::ip::udp::v4(), ec);
      if (!ec && !MarkSocket(sock.native_handle())) ec = ErrorCode(errno, asio::error::get_system_category());
      if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::udp::v4(), 0), ec);
    }
    if (ec) co_return std::unexpected(OpError("listen", "udp", dest.String(), "bind", ec));
    auto conn = std::make_unique<ResolvingPacketConn>(std::make_unique<UdpPacketConn>(std::move(sock)),
                                                      ctx_.resolver(), o_.domain_strategy);
    auto addrs = RoutedAddresses(cc, dest, o_.domain_strategy);
    // Seeds the cache, so that packets to the connection's own name go to the address routing
    // found, without a lookup.
    if (!addrs.empty()) conn->Known(dest.domain, addrs.front());
    co_return PacketConnPtr(std::move(conn));
  }

  failure::Status Start(StartStage, StartScope&) override { return {}; }

 private:
  Context& ctx_;
  DialOptions o_;
};

class DetourDialer final : public Dialer {
 public:
  DetourDialer(Context& ctx, DialOptions o) : ctx_(ctx), o_(std::move(o)) {}

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& cc, const Destination& dest) override {
    if (detour_ == nullptr) co_return std::unexpected(failure::Error{{}, "detour " + Quote() + " not found", {}});
    // The detour gets the same executor and metadata, but the last member starts empty instead of
    // carrying the caller's value.
    ConnContext inner{cc.executor, cc.metadata, {}};
    co_return co_await detour_->DialStream(inner, dest);
  }
  Awaitable<failure::Result<PacketConnPtr>> ListenPacket(ConnContext& cc, const Destination& dest) override {
    if (detour_ == nullptr) co_return std::unexpected(failure::Error{{}, "detour " + Quote() + " not found", {}});
    ConnContext inner{cc.executor, cc.metadata, {}};
    co_return co_await detour_->ListenPacket(inner, dest);
  }
  // Other stages succeed without a lookup. At kStart a missing tag fails the start, so the error
  // appears before any dial.
  failure::Status Start(StartStage stage, StartScope&) override {
    if (stage != StartStage::kStart) return {};
    detour_ = ctx_.outbounds().Find(o_.detour);
    if (detour_ == nullptr) return failure::Fail("detour " + Quote() + " not found");
    return {};
  }

 private:
  std::string Quote() const { return "\"" + o_.detour + "\""; }
  Context& ctx_;
  DialOptions o_;
  // Borrowed from the outbound manager, not owned; null until Start(kStart) finds it.
  Outbound* detour_ = nullptr;
};

}  // namespace

// With a detour set, the connect timeout and domain strategy given here play no part, since
// DetourDialer reads only the tag.
std::unique_ptr<Dialer> NewDialer(Context& ctx, DialOptions options) {
  if (!options.detour.empty()) return std::make_unique<DetourDialer>(ctx, std::move(options));
  return std::make_unique<DefaultDialer>(ctx, std::move(options));
}

}  // namespace ostrel::proxycore::adapter
