/*
 * Listens on one address and port over UDP, TCP or both, and hands what arrives to the router as
 * packet sessions and streams. Start opens a socket per worker or takes over descriptors given
 * earlier through Adopt, then spawns a receive or accept loop for each. A receive loop sorts
 * datagrams by client into queues, which SessionConn presents to the router as a packet
 * connection. For a handover, ListenerDescriptors has to be asked before StopAccepting, which ends
 * the loops while running sessions may go on; OpenClients tells how many are left.
 */
#include "internal/proxycore/dns/inbound.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using failure::Result;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
using Datagrams = asio::experimental::channel<void(ErrorCode, std::vector<std::uint8_t>)>;

constexpr std::size_t kQueued = 64;  // datagrams waiting per session

// One client's datagrams.
struct UdpSession {
  // The queue runs on the executor of the loop that fills it, so loop and session share `closed`
  // without a lock.
  UdpSession(Executor ex, std::shared_ptr<udp::socket> s, udp::endpoint c)
      : queue(ex, kQueued), socket(std::move(s)), client(std::move(c)) {}
  Datagrams queue;
  // Shared with the receive loop, so replies leave from the very socket the client wrote to.
  std::shared_ptr<udp::socket> socket;
  udp::endpoint client;
  // Set by SessionConn::Close and read by the receive loop, which then starts a new session for
  // the client's next datagram.
  bool closed = false;
};

// The session as the router sees it: datagrams from the client to the
// listener, and replies to the client.
class SessionConn final : public adapter::PacketConn {
 public:
  SessionConn(std::shared_ptr<UdpSession> s, adapter::Destination local) : s_(std::move(s)), local_(std::move(local)) {}
  // Destroying the connection, however the router ends with it, marks the session closed so that
  // the loop can replace or sweep it.
  ~SessionConn() override { Close(); }

  Executor GetExecutor() override { return s_->queue.get_executor(); }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    adapter::PacketResult r;
    if (s_->closed) {
      r.ec = asio::error::operation_aborted;
      co_return r;
    }
    auto [ec, data] = co_await s_->queue.async_receive(kUseAwaitable);
    if (ec) {
      // A queue closed during the wait is reported with the same error as a session found closed
      // at the start, so the reader has one case to handle.
      r.ec = asio::error::operation_aborted;
      co_return r;
    }
    // A datagram longer than the reader's buffer is cut to fit and the rest is lost. With a
    // 512-byte buffer, 600 bytes arrive as 512.
    r.n = std::min(buf.size(), data.size());
    std::memcpy(buf.data(), data.data(), r.n);
    r.from = local_;
    co_return r;
  }

  // The destination passed in is ignored: a session has one client, and replies go there.
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const adapter::Destination&) override {
    if (s_->closed) co_return ErrorCode(asio::error::operation_aborted);
    auto [ec, n] = co_await s_->socket->async_send_to(data, s_->client, kUseAwaitable);
    (void)n;
    co_return ec;
  }

  void Close() override {
    if (s_->closed) return;
    s_->closed = true;
    s_->queue.close();
  }

  adapter::Destination LocalAddress() const override { return local_; }

 private:
  std::shared_ptr<UdpSession> s_;
  adapter::Destination local_;
};

// Counts a client session or connection while it lives. The count is shared:
// a frame destroyed with its io_context may outlive the inbound.
class Open {
 public:
  explicit Open(std::shared_ptr<std::atomic<std::size_t>> n) : n_(std::move(n)) {
    n_->fetch_add(1, std::memory_order_relaxed);
  }
  // The release here pairs with the acquire in OpenClients: who reads 0 also sees what the
  // finished sessions wrote.
  ~Open() { n_->fetch_sub(1, std::memory_order_release); }
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

 private:
  std::shared_ptr<std::atomic<std::size_t>> n_;
};

class DirectInbound final : public adapter::Inbound {
 public:
  DirectInbound(adapter::Context& ctx, adapter::Router& router, adapter::Logger logger, std::string tag,
                DirectInboundOptions o)
      : ctx_(ctx), router_(router), log_(std::move(logger)), tag_(std::move(tag)), o_(std::move(o)) {
    // As the document says it: a chosen port ("listen_port": 0) is taken
    // over as well.
    const char* network = o_.udp && o_.tcp ? "udp+tcp" : o_.udp ? "udp" : "tcp";
    // Built before Start can change listen_port. An empty "listen" is written as "::", the address
    // Start then binds, so both spellings give the same key.
    key_ = strfmt::Sprintf("direct %s %s", network,
                           netaddr::JoinHostPort(o_.listen.empty() ? "::" : o_.listen, std::to_string(o_.listen_port)));
  }
  ~DirectInbound() override {
    (void)Close();
    CloseAdopted();
  }

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope&) override {
    if (stage != adapter::StartStage::kStart) return {};
    // Without "listen" the IPv6 wildcard is bound; v6_only(false) below lets the same socket take
    // IPv4 clients too.
    asio::ip::address addr = asio::ip::address_v6::any();
    if (!o_.listen.empty()) {
      auto a = netaddr::Addr::Parse(o_.listen);
      if (!a) return failure::Fail(strfmt::Sprintf("listen %s: not an IP address", o_.listen));
      addr = adapter::ToAsio(*a);
    }
    local_ = adapter::Destination::FromIP(adapter::FromAsio(addr), o_.listen_port);
    std::string where = local_.String();
    // The sockets of the instance this one replaces, by kind.
    std::vector<int> adopted_udp, adopted_tcp;
    // Emptying adopted_ passes ownership to the two lists below, so the destructor cannot close
    // these descriptors a second time.
    for (int fd : std::exchange(adopted_, {})) {
      int type = 0;
      socklen_t len = sizeof type;
      if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) {
        ::close(fd);
        continue;
      }
      (type == SOCK_DGRAM ? adopted_udp : adopted_tcp).push_back(fd);
    }
    // Closes on each way out of Start the descriptors no socket has taken, those of a kind that is
    // switched off included. A taken one is marked -1 in its list first, as the socket then owns
    // it.
    struct Owned {
      std::vector<int>& a;
      std::vector<int>& b;
      ~Owned() {
        for (auto* v : {&a, &b}) {
          for (int fd : *v) {
            if (fd >= 0) ::close(fd);
          }
        }
      }
    } owned{adopted_udp, adopted_tcp};
    auto workers = ctx_.Workers();
    if (workers.empty()) return failure::Fail("listen " + where + ": no workers");
    // Taken sockets serve on the workers in turn; none is closed, as that
    // would drop what waits in its queue.
    auto count = [&](const std::vector<int>& adopted) {
      // With nothing taken over there is one new socket per worker.
      return adopted.empty() ? workers.size() : adopted.size();
    };
    if (o_.udp) {
      for (std::size_t i = 0; i < count(adopted_udp); ++i) {
        // With 4 workers and 6 taken sockets, sockets 4 and 5 go to workers 0 and 1. New sockets
        // match the workers one to one.
        const Executor& ex = workers[i % workers.size()];
        auto s = std::make_shared<udp::socket>(ex);
        udp::endpoint ep(addr, o_.listen_port);
        ErrorCode ec;
        if (!adopted_udp.empty()) {
          s->assign(ep.protocol(), adopted_udp[i], ec);
          if (ec) return std::unexpected(adapter::OpError("listen", "udp", where, "assign", ec));
          adopted_udp[i] = -1;
        } else {
          s->open(ep.protocol(), ec);
          if (!ec && addr.is_v6()) s->set_option(asio::ip::v6_only(false), ec);
          // Has to be set before bind: several sockets share one address and port, and without it
          // the second worker's bind would fail. The kernel spreads clients over them by address,
          // so a client's datagrams normally stay with one loop and its own session map.
          if (!ec) s->set_option(ReusePort(true), ec);
          if (!ec) s->bind(ep, ec);
          if (ec) return std::unexpected(adapter::OpError("listen", "udp", where, "bind", ec));
        }
        // Must come before the loop is spawned and before the next socket is bound. If the first
        // one gets port 40000, the other workers bind 40000 too, and so does TCP when both are on.
        if (o_.listen_port == 0) {
          // Every worker's socket takes the port the first one got.
          o_.listen_port = s->local_endpoint(ec).port();
          local_.port = o_.listen_port;
          where = local_.String();
        }
        udp_.push_back(s);
        asio::co_spawn(ex, ReceiveLoop(s), asio::detached);
      }
    }
    if (o_.tcp) {
      for (std::size_t i = 0; i < count(adopted_tcp); ++i) {
        const Executor& ex = workers[i % workers.size()];
        auto a = std::make_shared<tcp::acceptor>(ex);
        tcp::endpoint ep(addr, o_.listen_port);
        ErrorCode ec;
        if (!adopted_tcp.empty()) {
          a->assign(ep.protocol(), adopted_tcp[i], ec);
          if (ec) return std::unexpected(adapter::OpError("listen", "tcp", where, "assign", ec));
          adopted_tcp[i] = -1;
        } else {
          a->open(ep.protocol(), ec);
          if (!ec && addr.is_v6()) a->set_option(asio::ip::v6_only(false), ec);
          // Lets the port be bound again while connections of an earlier listener still linger in
          // TIME_WAIT.
          if (!ec) a->set_option(asio::socket_base::reuse_address(true), ec);
          if (!ec) a->set_option(ReusePort(true), ec);
          if (!ec) a->bind(ep, ec);
          if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
          if (ec) {
            // A port in use shows when binding, so that error is named "bind"; failures of the
            // other steps are named "listen".
            return std::unexpected(
                adapter::OpError("listen", "tcp", where, ec == asio::error::address_in_use ? "bind" : "listen", ec));
          }
        }
        if (o_.listen_port == 0) {
          o_.listen_port = a->local_endpoint(ec).port();
          local_.port = o_.listen_port;
          where = local_.String();
        }
        tcp_.push_back(a);
        asio::co_spawn(ex, AcceptLoop(a), asio::detached);
      }
    }
    log_.Info("listening on {}", where);
    return {};
  }

  // Closing aborts the pending receives and accepts, which ends their loops. The lists are
  // cleared, so the destructor's second call finds nothing to do. Descriptors still waiting in
  // adopted_ are left to the destructor.
  failure::Status Close() override {
    ErrorCode ec;
    for (auto& s : udp_) s->close(ec);
    for (auto& a : tcp_) a->close(ec);
    udp_.clear();
    tcp_.clear();
    return {};
  }

  std::size_t OpenClients() const override { return open_->load(std::memory_order_acquire); }
  std::string ListenKey() const override { return key_; }
  // The sockets keep owning these descriptors, so the caller must not close them. After
  // StopAccepting the list is empty.
  std::vector<int> ListenerDescriptors() const override {
    std::vector<int> fds;
    if (stopped_) return fds;
    for (const auto& s : udp_) fds.push_back(s->native_handle());
    for (const auto& a : tcp_) fds.push_back(a->native_handle());
    return fds;
  }
  // Takes ownership and closes what an earlier call left unused. Has an effect only before Start,
  // which empties the list.
  void Adopt(std::vector<int> descriptors) override {
    CloseAdopted();
    adopted_ = std::move(descriptors);
  }
  // The UDP sockets stay open for the replies of the sessions taken in
  // (the next instance reads them from here on) unless they were not
  // taken: then the port closes.
  void StopAccepting(bool taken) override {
    // Set before anything is posted, so a loop that is between two receives sees it even when the
    // cancel finds no operation to end.
    stopped_ = true;
    std::vector<std::future<void>> done;
    auto on = [&](const auto& io, auto fn) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      // A socket is not safe to use from two threads at once, so the change runs on the executor
      // that serves it. The captured pointer keeps the socket alive until then.
      asio::post(io->get_executor(), [io, p, fn] {
        fn(*io);
        p->set_value();
      });
    };
    for (const auto& s : udp_) {
      on(s, [taken](udp::socket& u) {
        ErrorCode ec;
        if (taken) {
          // Ends the pending receive but leaves the socket open, so sessions can still send
          // through it.
          u.cancel(ec);
        } else {
          u.close(ec);
        }
      });
    }
    for (const auto& a : tcp_) {
      on(a, [](tcp::acceptor& acc) {
        ErrorCode ec;
        acc.close(ec);
      });
    }
    // On return no socket here waits for new clients. This blocks until the workers have run the
    // posted work, so a call from a worker's own thread would wait for itself.
    for (auto& f : done) f.wait();
  }

  // The port the listener has (the chosen one for "listen_port": 0).
  std::uint16_t port() const { return o_.listen_port; }

 private:
  adapter::Metadata Meta(adapter::Network n, const netaddr::Addr& src, std::uint16_t src_port) const {
    adapter::Metadata md;
    md.inbound_type = type_;
    md.inbound_tag = tag_;
    md.network = n;
    md.source = src;
    md.source_port = src_port;
    // The listener's own address stands as the destination, since a client of this inbound names
    // no other target.
    md.destination = local_.ip;
    md.port = local_.port;
    return md;
  }

  Awaitable<void> ReceiveLoop(std::shared_ptr<udp::socket> sock) {
    Executor ex = sock->get_executor();
    // Belongs to this loop alone, so it needs no lock. A closed session stays in it until its
    // client writes again or a sweep removes it.
    std::map<udp::endpoint, std::shared_ptr<UdpSession>> sessions;
    std::size_t sweep_at = 64;
    // Large enough for the biggest UDP datagram, so none is cut here. The next receive overwrites
    // it, which is why the queues get copies.
    std::vector<std::uint8_t> buf(65535);
    // A loop that had not begun when the inbound stopped reading.
    while (!stopped_) {
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) {
        if (!sock->is_open() || ec == asio::error::operation_aborted || stopped_) co_return;
        // Any other error concerns a single receive and must not end the service for the other
        // clients.
        continue;
      }
      auto& slot = sessions[from];
      if (!slot || slot->closed) {
        // Sweeping at a doubling mark keeps the cost per new client low. If 65 entries shrink to
        // 40, the next sweep waits until there are more than 80; if 20 are left, the mark stays at
        // 64.
        if (sessions.size() > sweep_at) {
          std::erase_if(sessions, [](const auto& e) { return e.second && e.second->closed; });
          sweep_at = std::max<std::size_t>(64, sessions.size() * 2);
        }
        // Looked up again because the sweep may have erased this client's closed entry, leaving
        // `slot` dangling.
        auto& fresh = sessions[from];
        fresh = std::make_shared<UdpSession>(ex, sock, from);
        auto src = adapter::FromAsio(from.address());
        asio::co_spawn(ex,
                       Counted(router_.RoutePacket(std::make_unique<SessionConn>(fresh, local_),
                                                   Meta(adapter::Network::kUDP, src, from.port()), kDirectUDPIdle)),
                       asio::detached);
        // Queued so that the session's first read finds the datagram that opened it.
        fresh->queue.try_send(ErrorCode{}, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
        continue;
      }
      // try_send does not wait: once 64 datagrams are queued, further ones are dropped, so a slow
      // session cannot hold up the other clients of this socket.
      slot->queue.try_send(ErrorCode{}, std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)));
    }
  }

  // `served` with the inbound's count of open clients held.
  Awaitable<void> Counted(Awaitable<void> served) {
    // Lives in the coroutine frame, so the count falls when serving ends, by an exception or by
    // destruction of the frame as well.
    Open open(open_);
    co_await std::move(served);
  }

  Awaitable<void> AcceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
      auto [ec, sock] = co_await acceptor->async_accept(kUseAwaitable);
      if (ec) {
        if (!acceptor->is_open() || ec == asio::error::operation_aborted) co_return;
        // Out of descriptors: the client waits in the backlog; trying again
        // at once would only spin.
        asio::steady_timer t(acceptor->get_executor(), std::chrono::milliseconds(50));
        co_await t.async_wait(kUseAwaitable);
        continue;
      }
      ErrorCode pec;
      tcp::endpoint peer = sock.remote_endpoint(pec);
      // The client may be gone before its address is read; the socket then closes as it goes out
      // of scope.
      if (pec) continue;
      adapter::Metadata md = Meta(adapter::Network::kTCP, adapter::FromAsio(peer.address()), peer.port());
      asio::co_spawn(acceptor->get_executor(),
                     Counted(router_.RouteStream(std::make_unique<adapter::TcpStream>(std::move(sock)), std::move(md))),
                     asio::detached);
    }
  }

  void CloseAdopted() {
    for (int fd : std::exchange(adopted_, {})) ::close(fd);
  }

  // Held by reference, as is the router, so both must outlive this inbound.
  adapter::Context& ctx_;
  adapter::Router& router_;
  adapter::Logger log_;
  const std::string type_ = "direct";
  std::string tag_;
  // A copy of its own, because Start writes the chosen port into listen_port.
  DirectInboundOptions o_;
  std::string key_;
  // Set by Start before a loop runs, then read for the metadata and copied into each session.
  adapter::Destination local_;
  std::vector<int> adopted_;  // until Start takes them
  std::vector<std::shared_ptr<udp::socket>> udp_;
  std::vector<std::shared_ptr<tcp::acceptor>> tcp_;
  // Atomic because StopAccepting sets it on the caller's thread while loops read it on the
  // workers.
  std::atomic<bool> stopped_{false};
  // Sessions and connections; shared with their frames.
  std::shared_ptr<std::atomic<std::size_t>> open_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace

namespace {

// The document's form of the options: `network` is text here and becomes two flags in
// DecodeDirectInbound.
struct DirectInboundFields {
  std::string listen;
  std::uint16_t listen_port = 0;
  std::string network;
  static constexpr auto kFields = std::tuple{tree::Omitempty("listen", &DirectInboundFields::listen),
                                             tree::Omitempty("listen_port", &DirectInboundFields::listen_port),
                                             tree::Omitempty("network", &DirectInboundFields::network)};
};

}  // namespace

Result<DirectInboundOptions> DecodeDirectInbound(const tree::Tree& obj, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<DirectInboundFields>(obj, path));
  DirectInboundOptions o;
  o.listen = std::move(f.listen);
  // An empty address is allowed and means the wildcard. Checking here reports a bad one with its
  // path in the document, before Start would refuse it.
  if (!o.listen.empty() && !netaddr::Addr::Parse(o.listen)) {
    return failure::Fail(strfmt::Sprintf("%s.listen: want an IP address, got %q", path, o.listen), failure::kInvalid);
  }
  o.listen_port = f.listen_port;
  // Naming one network switches the other off: "tcp" clears `udp`. An empty value leaves both
  // flags at their defaults, and anything else is an error.
  if (f.network == "tcp") {
    o.udp = false;
  } else if (f.network == "udp") {
    o.tcp = false;
  } else if (!f.network.empty()) {
    return failure::Fail(strfmt::Sprintf("%s.network: want \"tcp\" or \"udp\", got %q", path, f.network),
                         failure::kInvalid);
  }
  return o;
}

// Ties the type name "direct" to its decoder and its factory. The factory copies the options, so a
// started inbound does not change the registered ones.
void RegisterInbound(adapter::Registries& regs) {
  regs.inbound.Register<DirectInboundOptions>(
      "direct", [](const tree::Tree& obj, std::string_view path) { return DecodeDirectInbound(obj, path); },
      [](adapter::Context& ctx, adapter::Router& router, adapter::Logger logger, const std::string& tag,
         const DirectInboundOptions& o) -> Result<adapter::InboundPtr> {
        return adapter::InboundPtr(std::make_unique<DirectInbound>(ctx, router, std::move(logger), tag, o));
      });
}

}  // namespace ostrel::proxycore::dns
