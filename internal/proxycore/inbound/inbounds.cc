// The inbound types and their listeners.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/listen.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/inbound/register.h"
#include "internal/proxycore/inbound/server.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::inbound {
namespace {

using adapter::KeyPath;

struct ListenOptions {
  std::string listen;
  std::int64_t listen_port = 0;
  std::vector<User> users;
  bool set_system_proxy = false;
  std::string handshake_timeout;  // duration text; empty for the default
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("listen", &ListenOptions::listen), tree::Omitempty("listen_port", &ListenOptions::listen_port),
      tree::Omitempty("users", &ListenOptions::users),
      tree::Omitempty("set_system_proxy", &ListenOptions::set_system_proxy),
      tree::Omitempty("handshake_timeout", &ListenOptions::handshake_timeout)};

  std::chrono::steady_clock::duration HandshakeTimeout() const {
    auto d = duration::Parse(handshake_timeout);
    if (handshake_timeout.empty() || !d || d->count() <= 0) return ServerConfig::kDefaultHandshakeTimeout;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(*d);
  }
};

failure::Status CheckListen(const ListenOptions& o, std::string_view path) {
  if (!o.listen.empty()) {
    if (auto a = netaddr::Addr::Parse(o.listen); !a) {
      return failure::Fail(strfmt::Sprintf("%s: %q is not an IP address", KeyPath(path, "listen"), o.listen));
    }
  }
  if (o.listen_port < 0 || o.listen_port > 65535) {
    return failure::Fail(strfmt::Sprintf("%s: port %d out of range", KeyPath(path, "listen_port"), o.listen_port));
  }
  if (!o.handshake_timeout.empty()) {
    auto d = duration::Parse(o.handshake_timeout);
    if (!d) return failure::Fail(KeyPath(path, "handshake_timeout") + ": " + d.error().message);
    if (d->count() <= 0) return failure::Fail(KeyPath(path, "handshake_timeout") + ": must be positive");
  }
  for (std::size_t i = 0; i < o.users.size(); ++i) {
    if (o.users[i].username.empty()) {
      return failure::Fail(KeyPath(KeyPath(KeyPath(path, "users"), i), "username") + ": missing");
    }
  }
  return {};
}

template <bool kMixed>
failure::Result<ListenOptions> DecodeListen(const tree::Tree& object, std::string_view path) {
  static constexpr std::array<std::string_view, 5> kMixedKeys = {"listen", "listen_port", "users", "set_system_proxy",
                                                                 "handshake_timeout"};
  static constexpr std::array<std::string_view, 4> kKeys = {"listen", "listen_port", "users", "handshake_timeout"};
  OSTREL_RETURN_IF_ERROR(adapter::CheckKeys(
      object, path,
      {kMixed ? std::span<const std::string_view>(kMixedKeys) : std::span<const std::string_view>(kKeys)}));
  tree::Tree copy = object;
  copy.erase("type");
  copy.erase("tag");
  ListenOptions o;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(copy, o, {}, path));
  OSTREL_RETURN_IF_ERROR(CheckListen(o, path));
  if (o.set_system_proxy) {
    return failure::Fail(KeyPath(path, "set_system_proxy") + ": the core does not set the system proxy");
  }
  return o;
}

class ClientStream;

// The clients one acceptor took in whose stream is not destroyed yet: a
// list touched only on the acceptor's worker, and a count read anywhere.
struct Clients {
  ClientStream* head = nullptr;
  std::atomic<std::size_t>* open = nullptr;
};

// An accepted client, in its acceptor's list from accept until destroyed,
// so that a closing instance finds it wherever its coroutine is
// (handshake, process lookup, dial, relay).
class ClientStream final : public adapter::TcpStream {
 public:
  ClientStream(asio::ip::tcp::socket sock, adapter::Destination peer, Clients& list)
      : TcpStream(std::move(sock), std::move(peer)), list_(list), next_(list.head) {
    if (next_ != nullptr) next_->prev_ = this;
    list_.head = this;
    list_.open->fetch_add(1, std::memory_order_relaxed);
  }
  ~ClientStream() override {
    if (prev_ != nullptr) {
      prev_->next_ = next_;
    } else {
      list_.head = next_;
    }
    if (next_ != nullptr) next_->prev_ = prev_;
    list_.open->fetch_sub(1, std::memory_order_release);
  }
  ClientStream(const ClientStream&) = delete;
  ClientStream& operator=(const ClientStream&) = delete;

  ClientStream* next() const { return next_; }

 private:
  Clients& list_;
  ClientStream* prev_ = nullptr;
  ClientStream* next_;
};

// A TCP listener bound once per worker with SO_REUSEPORT.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() {
    // Every client stream dies with its coroutine, at the latest when the
    // instance destroys its workers, which happens before this.
    assert(open_.load() == 0 && "a client connection outlived its instance");
  }

  using Handler = std::function<Awaitable<void>(adapter::StreamPtr)>;

  // Binds the port once per worker; `adopted` (owned from here on) are
  // listening sockets of the same address to accept on instead, spread over
  // the workers, each of them kept: a socket of the port's group that
  // closed would reset the connections waiting in its queue.
  failure::Status Listen(adapter::Context& ctx, const std::string& listen, std::uint16_t port, Handler handler,
                         adapter::Logger log, std::vector<int> adopted = {}) {
    handler_ = std::move(handler);
    log_ = std::move(log);
    struct Owned {
      std::vector<int>& fds;
      ~Owned() {
        for (int fd : fds) {
          if (fd >= 0) ::close(fd);
        }
      }
    } owned{adopted};
    // An empty address means loopback only.
    netaddr::Addr addr = listen.empty() ? netaddr::Addr::V4({127, 0, 0, 1}) : *netaddr::Addr::Parse(listen);
    std::string text = netaddr::JoinHostPort(listen, std::to_string(port));
    asio::ip::tcp::endpoint ep(adapter::ToAsio(addr), port);
    auto workers = ctx.Workers();
    if (workers.empty()) return failure::Fail("listen tcp " + text + ": no workers");
    // A socket of another program on the port (without SO_REUSEPORT, or of
    // another user) must stop us; so must one of our own: bind a plain
    // socket first.
    if (port != 0 && adopted.empty()) {
      asio::ip::tcp::acceptor probe(workers[0]);
      ErrorCode ec;
      probe.open(ep.protocol(), ec);
      if (ec) return failure::Fail(adapter::OpError("listen", "tcp", text, "socket", ec));
      probe.set_option(asio::socket_base::reuse_address(true), ec);
      if (addr.Is6() && addr.IsUnspecified()) probe.set_option(asio::ip::v6_only(false), ec);
      probe.bind(ep, ec);
      if (ec) return failure::Fail(adapter::OpError("listen", "tcp", text, "bind", ec));
      probe.close(ec);
    }
    const std::size_t n = std::max(workers.size(), adopted.size());
    for (std::size_t i = 0; i < n; ++i) {
      const Executor& ex = workers[i % workers.size()];
      auto port = std::make_unique<Port>();
      if (i < adopted.size()) {
        port->acceptor = std::make_unique<asio::ip::tcp::acceptor>(ex);
        ErrorCode ec;
        port->acceptor->assign(ep.protocol(), adopted[i], ec);
        if (ec) return failure::Fail(adapter::OpError("listen", "tcp", text, "assign", ec));
        adopted[i] = -1;
        if (ep.port() == 0) ep.port(port->acceptor->local_endpoint(ec).port());
      } else {
        // An unspecified IPv6 address takes IPv4 too; accepted sockets take
        // TCP_NODELAY from the listener (see NewStream).
        OSTREL_TRY_ASSIGN(auto acc, adapter::ListenReusePort(ex, ep, text, false));
        port->acceptor = std::move(acc);
      }
      port->clients.open = &open_;
      descriptors_.push_back(port->acceptor->native_handle());
      ports_.push_back(std::move(port));
    }
    bound_ = adapter::FromEndpoint(ep);
    for (auto& p : ports_) asio::co_spawn(p->acceptor->get_executor(), Accept(*p), asio::detached);
    return {};
  }

  // On each acceptor's worker: no more accepts; the clients go on.
  void StopAccepting() {
    // The second post runs after every accept that completed before the
    // close: those clients are counted once this returns.
    for (auto& f : OnEachWorker([](Port& port, std::function<void()> done) {
           ErrorCode ec;
           port.acceptor->close(ec);
           asio::post(port.acceptor->get_executor(), std::move(done));
         })) {
      f.wait();
    }
    descriptors_.clear();
  }

  // The listening sockets while accepting.
  const std::vector<int>& descriptors() const { return descriptors_; }

  // On each acceptor's worker: no more accepts, and every client closed.
  // Then waits, until `until` at most, for the clients' streams to go.
  void Drain(std::chrono::steady_clock::time_point until) {
    for (auto& f : OnEachWorker([](Port& port, std::function<void()> done) {
           ErrorCode ec;
           port.drained = true;
           port.acceptor->close(ec);
           for (ClientStream* c = port.clients.head; c != nullptr; c = c->next()) c->Close();
           done();
         })) {
      f.wait_until(until);
    }
    while (open_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // With the workers stopped. The client lists stay for the streams that
  // the workers' destruction destroys.
  void Close() {
    descriptors_.clear();
    for (auto& p : ports_) {
      if (!p->acceptor) continue;
      ErrorCode ec;
      p->acceptor->close(ec);
      p->acceptor.reset();
    }
  }

  std::size_t OpenClients() const { return open_.load(std::memory_order_acquire); }

  const adapter::Destination& bound() const { return bound_; }

 private:
  struct Port {
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
    Clients clients;
    bool drained = false;  // on the acceptor's worker: its clients are being closed
  };

  // Runs `fn` on each open acceptor's worker; a future per acceptor, ready
  // once `fn` called its `done`, or when a worker that stopped dropped it.
  std::vector<std::future<void>> OnEachWorker(std::function<void(Port&, std::function<void()>)> fn) {
    std::vector<std::future<void>> posted;
    for (auto& p : ports_) {
      if (!p->acceptor) continue;
      auto done = std::make_shared<std::promise<void>>();
      posted.push_back(done->get_future());
      asio::post(p->acceptor->get_executor(),
                 [port = p.get(), done, fn] { fn(*port, [done] { done->set_value(); }); });
    }
    return posted;
  }

  Awaitable<void> Accept(Port& port) {
    asio::ip::tcp::acceptor& acc = *port.acceptor;
    auto ex = acc.get_executor();
    std::size_t failures = 0;  // in a row
    // The soft descriptor limit, read again only when a descriptor comes
    // near it (saves a system call per connection).
    rlim_t limit = adapter::SoftDescriptorLimit();
    for (;;) {
      asio::ip::tcp::endpoint peer;
      auto [ec, sock] = co_await acc.async_accept(peer, kUseAwaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
        // Out of descriptors (EMFILE, ENFILE) or memory: the connection
        // waits in the backlog while handshake deadlines free descriptors;
        // try again shortly, and say so once per stretch.
        if (failures++ == 0) {
          log_.Error("accept: {}; retrying every {} ms", adapter::ReasonText(ec), kAcceptRetry.count());
        }
        asio::steady_timer t(ex, kAcceptRetry);
        co_await t.async_wait(kUseAwaitable);
        continue;
      }
      // An accept that completed as the drain closed the acceptor: the
      // client is closed with the socket here. One that completed as the
      // acceptor stopped for a reload is served: the peer was accepted.
      if (port.drained) co_return;
      if (failures > 0) {
        log_.Info("accepting again after {} failed attempts", failures);
        failures = 0;
      }
      const bool near_limit = adapter::NearDescriptorLimit(sock.native_handle(), limit, kReserveDescriptors);
      // The listener outlives its connections, as the handler's settings
      // do: no copy of the logger (a shared count and a string) per
      // connection.
      asio::co_spawn(ex, handler_(NewStream(std::move(sock), peer, port.clients)), [log = &log_](std::exception_ptr e) {
        if (!e) return;
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          log->Error("connection handler: {}", x.what());
        } catch (...) {
          log->Error("connection handler failed");
        }
      });
      if (!acc.is_open()) co_return;
      if (near_limit) {
        // The last descriptors stay for dials of connections already taken
        // (and for the runtime); new clients wait in the backlog until the
        // handshake deadlines and closing connections free some.
        log_.Warn("accept: near the descriptor limit; pausing until descriptors free up");
        while (acc.is_open() && adapter::NearDescriptorLimit(adapter::LowestFreeDescriptor(acc.native_handle()),
                                                             limit, kReserveDescriptors)) {
          asio::steady_timer t(ex, kAcceptRetry);
          co_await t.async_wait(kUseAwaitable);
        }
      }
    }
  }

  // The client's stream; its peer address came with accept. Linux hands
  // the listening socket's TCP_NODELAY on to accepted ones: the first
  // connection checks that, and sockets get it one by one where it did not.
  adapter::StreamPtr NewStream(asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer, Clients& clients) {
    int inherited = nodelay_inherited_.load(std::memory_order_relaxed);
    if (inherited < 0) {
      int v = 0;
      socklen_t len = sizeof v;
      inherited = ::getsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0 ? 1 : 0;
      nodelay_inherited_.store(inherited, std::memory_order_relaxed);
    }
    if (inherited == 0) {
      ErrorCode ec;
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    return std::make_unique<ClientStream>(std::move(sock), adapter::FromEndpoint(peer), clients);
  }

  static constexpr std::chrono::milliseconds kAcceptRetry{50};
  static constexpr rlim_t kReserveDescriptors = 32;

  Handler handler_;
  adapter::Logger log_;
  std::atomic<int> nodelay_inherited_{-1};  // -1: not checked yet
  std::atomic<std::size_t> open_{0};          // client streams of every port
  std::vector<std::unique_ptr<Port>> ports_;
  std::vector<int> descriptors_;
  adapter::Destination bound_;
};

class ProxyInbound final : public adapter::Inbound {
 public:
  ProxyInbound(adapter::Context& ctx, adapter::Router& router, adapter::Logger log, std::string type, std::string tag,
               const ListenOptions& o)
      : ctx_(ctx), listen_(o.listen), port_(static_cast<std::uint16_t>(o.listen_port)) {
    cfg_.type = std::move(type);
    cfg_.tag = std::move(tag);
    cfg_.users = o.users;
    cfg_.ctx = &ctx;
    cfg_.router = &router;
    cfg_.log = std::move(log);
    cfg_.handshake_timeout = o.HandshakeTimeout();
  }

  const std::string& Type() const override { return cfg_.type; }
  const std::string& Tag() const override { return cfg_.tag; }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope&) override {
    if (stage != adapter::StartStage::kStart) return {};
    const ServerConfig* cfg = &cfg_;
    TcpListener::Handler h;
    if (cfg_.type == "mixed") {
      h = [cfg](adapter::StreamPtr c) { return ServeMixed(*cfg, std::move(c)); };
    } else if (cfg_.type == "socks") {
      h = [cfg](adapter::StreamPtr c) -> Awaitable<void> {
        Reader r(*c);
        r.StartDeadline(cfg->handshake_timeout);
        co_await ServeSocks(*cfg, std::move(c), r);
      };
    } else {
      h = [cfg](adapter::StreamPtr c) -> Awaitable<void> {
        Reader r(*c);
        r.StartDeadline(cfg->handshake_timeout);
        co_await ServeHTTP(*cfg, std::move(c), r);
      };
    }
    if (auto s = listener_.Listen(ctx_, listen_, port_, std::move(h), cfg_.log, std::exchange(adopted_, {})); !s) {
      listener_.Close();
      return s;
    }
    cfg_.log.Info("{} server started at {}", cfg_.type, listener_.bound().String());
    return {};
  }

  void Drain(std::chrono::steady_clock::time_point until) override { listener_.Drain(until); }
  std::size_t OpenClients() const override { return listener_.OpenClients(); }
  std::string ListenKey() const override {
    return "tcp " + netaddr::JoinHostPort(listen_.empty() ? "127.0.0.1" : listen_, std::to_string(port_));
  }
  std::vector<int> ListenerDescriptors() const override { return listener_.descriptors(); }
  void Adopt(std::vector<int> descriptors) override {
    CloseAdopted();
    adopted_ = std::move(descriptors);
  }
  void StopAccepting(bool) override { listener_.StopAccepting(); }

  failure::Status Close() override {
    CloseAdopted();
    listener_.Close();
    return {};
  }
  ~ProxyInbound() override { CloseAdopted(); }

 private:
  adapter::Context& ctx_;
  ServerConfig cfg_;
  std::string listen_;
  std::uint16_t port_;
  std::vector<int> adopted_;  // until Start takes them
  TcpListener listener_;

  void CloseAdopted() {
    for (int fd : std::exchange(adopted_, {})) ::close(fd);
  }
};

}  // namespace

Awaitable<void> ServeMixed(const ServerConfig& cfg, adapter::StreamPtr client) {
  Reader r(*client);
  r.StartDeadline(cfg.handshake_timeout);
  if (co_await r.Fill(1)) co_return client->Close();
  auto v = static_cast<std::uint8_t>(r.Buffered()[0]);
  if (v == 0x05 || v == 0x04) co_return co_await ServeSocks(cfg, std::move(client), r);
  co_await ServeHTTP(cfg, std::move(client), r);
}

namespace {

void RegisterListener(adapter::Registries& r, std::string type) {
  auto decode = type == "mixed" ? DecodeListen<true> : DecodeListen<false>;
  r.inbound.Register<ListenOptions>(
      type, decode,
      [type](adapter::Context& ctx, adapter::Router& router, adapter::Logger log, const std::string& tag,
             const ListenOptions& o) -> failure::Result<adapter::InboundPtr> {
        return std::make_unique<ProxyInbound>(ctx, router, std::move(log), type, tag, o);
      });
}

}  // namespace

void RegisterMixed(adapter::Registries& r) { RegisterListener(r, "mixed"); }
void RegisterSocks(adapter::Registries& r) { RegisterListener(r, "socks"); }
void RegisterHttp(adapter::Registries& r) { RegisterListener(r, "http"); }

}  // namespace ostrel::proxycore::inbound
