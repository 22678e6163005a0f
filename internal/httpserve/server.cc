/*
 * Serves HTTP/1 requests over TCP, TLS or a Unix socket. A coroutine accepts connections and deals
 * them out to a few single-threaded I/O loops, where each connection's session reads one request
 * after another. The handler runs on a worker thread and fills a Writer, while the session stays
 * suspended; the answer then goes out whole, in chunks, or as a stream that the session drives on
 * its loop. One mutex guards the set of connections, the per-client counts and the stop flag.
 * Shutdown drains and ends in Stop, which closes what is left and joins the threads. ReadRequests
 * puts bytes in memory through the same parser settings without a socket.
 */
#include "internal/httpserve/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/httpserve/workers.h"
#include "internal/netaddr/addr.h"
#include "internal/proclog/proclog.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/listen.h"
#include "internal/strfmt/format.h"

namespace ostrel::httpserve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using Proto = asio::generic::stream_protocol;
using Acceptor = asio::basic_socket_acceptor<Proto>;
using Plain = beast::basic_stream<Proto>;
using Tls = ssl::stream<Plain>;
using proxycore::kUseAwaitable;
using Clock = std::chrono::steady_clock;

namespace {

// How long a worker that has just gone idle waits awake for the next job.
constexpr std::chrono::microseconds kWorkerSpin{50};
// The pause before accepting is tried again after a passing failure, and between two looks at the
// descriptors while accepting is held back.
constexpr std::chrono::milliseconds kAcceptRetry{50};

// Ignores case for ASCII letters only and does not depend on the locale: "ETag" equals "etag",
// while "ETag" and "ETags" already differ in length.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Drops all fields of that name before it appends the new one, so a set after several adds leaves
// a single entry, at the end of the list. `name` and `value` must not be views into `hs`, because
// the erase moves or frees that text first.
void SetIn(Headers& hs, std::string_view name, std::string_view value) {
  std::erase_if(hs, [&](const auto& h) { return SameName(h.first, name); });
  hs.emplace_back(std::string(name), std::string(value));
}

// "ip:port" of a TCP socket address; empty for anything else.
std::string AddrText(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family != AF_INET && sa->sa_family != AF_INET6) return {};
  asio::ip::tcp::endpoint e;
  // Checked before the copy, since e.data() has room for capacity() bytes and no more.
  if (len > e.capacity()) return {};
  std::memcpy(e.data(), sa, len);
  e.resize(len);
  return netaddr::JoinHostPort(e.address().to_string(), std::to_string(e.port()));
}

// The request body bytes every server of the process holds or reads now.
std::atomic<std::size_t> bodies_in_flight{0};

// A share of kBodyBudget, given back when it goes.
class BodyHold {
 public:
  BodyHold() = default;
  // A copy would give the same share back twice.
  BodyHold(const BodyHold&) = delete;
  BodyHold& operator=(const BodyHold&) = delete;
  ~BodyHold() {
    if (n_ > 0) bodies_in_flight.fetch_sub(n_);
  }
  // Reserves n bytes in one atomic step or not at all. With a budget of 100 and 70 in use, a call
  // for 30 succeeds and one for 31 fails. Call it once for a hold: a second success would
  // overwrite n_, and the first share would never come back.
  bool Take(std::size_t n) {
    std::size_t cur = bodies_in_flight.load();
    do {
      // Testing n first keeps kBodyBudget - n from wrapping below zero. A failed exchange below
      // reloads cur, so this test runs again on the new total.
      if (n > kBodyBudget || cur > kBodyBudget - n) return false;
    } while (!bodies_in_flight.compare_exchange_weak(cur, cur + n));
    n_ = n;
    return true;
  }

 private:
  // Stays 0 until Take succeeds, so a refused hold gives nothing back.
  std::size_t n_ = 0;
};

// The host part of "ip:port" (the whole text when it has no port).
std::string HostOf(const std::string& remote) {
  auto hp = netaddr::SplitHostPort(remote);
  return hp ? hp->host : remote;
}

// Turns "Address already in use" into "address already in use", so that a system message reads on
// after a colon.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

// The first match wins; a later field of the same name is not seen. The view points into `headers`
// and is good only while that entry stays unchanged. An absent field and one with an empty value
// look the same.
std::string_view FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

void Recorder::SetHeader(std::string_view name, std::string_view value) { SetIn(headers_, name, value); }
// Keeps earlier fields of the same name, as repeated ones like Set-Cookie need.
void Recorder::AddHeader(std::string_view name, std::string_view value) { headers_.emplace_back(name, value); }
void Recorder::DeleteHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return SameName(h.first, name); });
}
std::string_view Recorder::GetHeader(std::string_view name) const { return FindHeader(headers_, name); }
// The first status stays. A call after Write or Flush has no effect either, because those settle
// on 200 when none was given.
void Recorder::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}
void Recorder::Write(std::string_view data) {
  if (status_ == 0) status_ = 200;
  body_.append(data);
}
// Sends nothing; the count records how often a flush was asked for, and Stream adds one for each
// round.
bool Recorder::Flush() {
  if (status_ == 0) status_ = 200;
  ++flushes_;
  return true;
}

// The flag is set even when no target is attached, so an early wake is not lost: Attach passes it
// on, and Take still finds it.
void Wakeup::Wake() {
  std::lock_guard lock(mu_);
  pending_ = true;
  if (target_) target_();
}

// Wake calls the target under the same lock. So once Attach({}) has returned, no other thread is
// still inside the old target and none can enter it. Recorder::Stream relies on this, as its
// target refers to local variables.
void Wakeup::Attach(std::function<void()> target) {
  std::lock_guard lock(mu_);
  target_ = std::move(target);
  if (target_ && pending_) target_();
}

// Reads and clears the flag in one step; several wakes before one Take count as one.
bool Wakeup::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

// Runs the whole stream on the calling thread: `more` is called at once and then after each wake,
// until it returns false or the context is done. `end` runs last, after the wakeup is detached.
// The data collects in body_.
bool Recorder::Stream(std::shared_ptr<Wakeup> wake, StreamMore more, std::function<void()> end) {
  if (status_ == 0) status_ = 200;
  std::mutex mu;
  std::condition_variable cv;
  bool woke = false;
  auto poke = [&] {
    {
      // Set under the lock, so that a wake between the waiter's test and its sleep is not missed.
      std::lock_guard lock(mu);
      woke = true;
    }
    cv.notify_all();
  };
  wake->Attach(poke);
  {
    // Lives in the inner block, so it is gone before `mu`, `cv` and `woke`, which `poke` refers
    // to.
    auto reg = ctx_.OnCancel(poke);
    for (;;) {
      ++flushes_;
      // Called without `mu` held, so `more` may itself cause a wake. A wake during this call
      // leaves `woke` set, and the wait below then returns at once for another round.
      if (!more(body_) || ctx_.Done()) break;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return woke || ctx_.Done(); });
      woke = false;
    }
  }
  wake->Attach({});
  if (end) end();
  return true;
}

void Send(ResponseWriter& w, const Response& r) {
  // Set replaces a type the writer already has, while the listed headers are added and may repeat.
  if (!r.content_type.empty()) w.SetHeader("Content-Type", r.content_type);
  for (const auto& [k, v] : r.headers) w.AddHeader(k, v);
  // Must come before Write, which would otherwise settle the status on 200.
  w.WriteHeader(r.status);
  w.Write(r.body);
}

// Turns a function that returns its answer into a Handler. Nothing reaches the writer until
// `serve` has returned, so such a handler cannot send in parts.
Handler WholeAnswers(std::function<Response(const Request&, const core::Context&)> serve) {
  return [serve = std::move(serve)](const Request& req, ResponseWriter& w, const core::Context& ctx) {
    Send(w, serve(req, ctx));
  };
}

// Builds a rooted path without empty, "." or ".." segments. "/a//b/../c/" collects a and b, drops
// b, adds c and gives "/a/c/". A ".." with nothing left to drop is ignored, so "../x" gives "/x".
// Percent escapes are not decoded: "%2e%2e" counts as an ordinary segment.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // i may equal the size, which gives one last empty segment after a final slash. When no slash is
  // left, j is the size, i becomes size + 1 and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto p : parts) {
    out.push_back('/');
    out.append(p);
  }
  // No segment is left, as with "" or "/a/..": the answer is the root.
  if (out.empty()) return "/";
  if (path.ends_with('/')) out.push_back('/');  // the folder form is kept
  return out;
}

failure::Result<uid_t> PeerUID(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  // The family is checked first, because the peer credentials asked for below mean something on a
  // Unix socket only.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.ss_family != AF_UNIX) {
    return failure::Fail("not a Unix socket connection");
  }
  // The kernel reports the credentials the peer had when it connected, so a later change of user
  // in that process does not show.
  ucred cred{};
  socklen_t clen = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    return failure::Fail(strfmt::Sprintf("getsockopt SO_PEERCRED: %s", std::strerror(errno)));
  }
  return cred.uid;
}

namespace {

// One I/O thread and the io_context it runs; a connection stays on the loop
// that accepted it.
struct Loop {
  // The hint of 1 says that one thread runs this context; other threads may still post to it.
  asio::io_context io{1};
  // Keeps a loop without connections running until Stop.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold{io.get_executor()};
  std::thread thread;
  // Set once run() has returned. A worker blocked in Writer::Flush looks at it, because work given
  // to an ended loop never completes.
  std::atomic<bool> ended{false};
};

// What the server needs of a connection whether or not it uses TLS, so that both kinds fit into
// one set. The set, the session and the hangup watcher share ownership.
struct ConnBase {
  explicit ConnBase(Loop& l) : loop(l) {}
  virtual ~ConnBase() = default;
  virtual void Close() = 0;
  Loop& loop;
  std::string client;  // the peer's address, for the per-client cap; empty on a Unix socket
  bool busy = false;  // between a request's first byte and its answer; its loop's thread only
};

// S is a plain stream or TLS over one; lowest() reaches the socket and its deadline in both cases.
template <class S>
struct Conn : ConnBase {
  template <class... A>
  explicit Conn(Loop& l, A&&... a) : ConnBase(l), stream(std::forward<A>(a)...) {}
  Plain& lowest() { return beast::get_lowest_layer(stream); }
  // Closes the socket without a TLS goodbye. Operations pending on it end with an error, which is
  // how a suspended session gets to leave. Call it on the connection's own loop, as the socket has
  // no lock; closing twice does no harm.
  void Close() override {
    boost::system::error_code ig;
    lowest().socket().close(ig);
  }
  S stream;
};

// Whether the TLS layer already holds bytes the socket will not show again
// (a request that came in with the handshake's last flight).
bool Buffered(Conn<Plain>&) { return false; }
// Asks in two places: SSL_has_pending for what OpenSSL has already taken in, BIO_ctrl_pending for
// encrypted bytes it has not read yet. If either has some, Session must read at once, because the
// socket may not turn readable again.
bool Buffered(Conn<Tls>& c) {
  SSL* s = c.stream.native_handle();
  return SSL_has_pending(s) == 1 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0;
}

using Parser = http::request_parser<http::string_body>;

// A parser for one request: the header limit, and no body limit until the
// screen has given one.
void Prepare(Parser& parser, std::size_t header_limit) {
  // The clamp keeps a larger value from wrapping when it is narrowed: 4294967297 would otherwise
  // become a limit of 1.
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);
}

// The request as far as its header section goes.
Request HeadOf(const Parser& parser, const std::string& remote, bool tls) {
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = msg.target();
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && !target.starts_with('/')) {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // Cut at the first "?"; later ones belong to the query. "/a?" and "/a" both give an empty query,
  // so only `target` tells them apart. Neither part is percent-decoded.
  if (auto q = target.find('?'); q != std::string_view::npos) {
    req.query = std::string(target.substr(q + 1));
    target = target.substr(0, q);
  }
  req.path = std::string(target);
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  req.remote = remote;
  req.tls = tls;
  return req;
}

}  // namespace

// State shared by the loop threads, the workers and the Server handle. It must be owned by a
// shared_ptr before Accept runs, because the coroutines keep it alive through shared_from_this.
// `loops` is declared before `io` and `acceptor`, which use the first loop: members are built in
// this order and destroyed in reverse.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Options o, Handler h)
      : opts(std::move(o)),
        handler(std::move(h)),
        loops(MakeLoops(opts.io_threads)),
        io(loops[0]->io),
        acceptor(io),
        workers(opts.workers > 0 ? opts.workers : 1, kWorkerSpin) {}

  static std::vector<std::unique_ptr<Loop>> MakeLoops(int n) {
    // Without a setting, takes a quarter of the hardware threads, kept between 1 and 4: 8 threads
    // give 2, 64 give 4, and 2 or an unknown count of 0 give 1.
    if (n <= 0) n = static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 4, 1u, 4u));
    std::vector<std::unique_ptr<Loop>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<Loop>());
    return v;
  }

  Options opts;
  Handler handler;
  std::string addr;
  bool unix_socket = false;
  std::vector<std::unique_ptr<Loop>> loops;
  asio::io_context& io;  // the first loop's: the acceptor's
  std::size_t next_loop = 0;  // accept coroutine only
  Acceptor acceptor;
  Workers workers;
  core::Context root = core::Context().WithCancel();  // parent of every request context
  // Guards `conns`, `per_client` and `stopped`.
  std::mutex mu;
  std::condition_variable drained;
  std::set<std::shared_ptr<ConnBase>> conns;
  // An entry is removed when its count reaches 0, so the map does not grow with each address ever
  // seen.
  std::map<std::string, std::size_t> per_client;  // open connections by peer address
  // Streams set up and not yet over; counted only when max_streams is above 0.
  std::atomic<std::size_t> streams{0};
  bool stopped = false;
  // Atomic, because sessions on all loops read it without `mu`; once it is set they begin no
  // further request.
  std::atomic<bool> draining{false};

  // A limit of zero or less means no limit: the operation is awaited as it is and its value
  // wrapped in the optional.
  template <class Op>
  static auto Limited(Op op, std::chrono::milliseconds limit)
      -> asio::awaitable<std::optional<typename Op::value_type>> {
    if (limit.count() <= 0) co_return co_await std::move(op);
    co_return co_await proxycore::WithTimeout(std::move(op), limit);
  }

  // Runs on the first loop until the acceptor closes, the server stops or accepting fails for
  // good. Each socket is accepted straight into the io_context of the loop that will serve it, so
  // it need not be moved to another one later.
  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    rlim_t fd_limit = proxycore::adapter::SoftDescriptorLimit();
    for (;;) {
      // Loops take turns by accept attempt and not by load: with 3 loops the order is 0, 1, 2, 0.
      // A failed or refused accept uses up a turn too.
      Loop& loop = *loops[next_loop];
      next_loop = (next_loop + 1) % loops.size();
      auto [ec, sock] = co_await acceptor.async_accept(loop.io, kUseAwaitable);
      if (ec) {
        // The acceptor was closed by Shutdown or Stop; this is the normal end.
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or a connection reset before accept: go on
        // after a breath rather than spin.
        if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted ||
            ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
            ec.value() == ENFILE || ec == asio::error::connection_reset) {
          asio::steady_timer t(io, kAcceptRetry);
          co_await t.async_wait(kUseAwaitable);
          continue;
        }
        // An error that comes once the server is stopped belongs to going down and is not
        // reported.
        bool quiet;
        {
          std::lock_guard lock(mu);
          quiet = stopped;
        }
        if (!quiet && opts.on_fail) opts.on_fail(failure::Error{{}, "accept: " + ec.message(), {}});
        co_return;
      }
      // Asked before a session is made. The descriptor is only lent to the callback; `sock` still
      // owns and closes it.
      if (opts.admit && !opts.admit(sock.native_handle())) {
        boost::system::error_code ig;
        sock.close(ig);
        continue;
      }
      std::string remote;
      if (!unix_socket) {
        // Without TCP_NODELAY, small writes such as a stream's chunks could be held back until the
        // client has acknowledged earlier ones.
        int one = 1;
        ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        sockaddr_storage sa{};
        socklen_t len = sizeof(sa);
        if (::getpeername(sock.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
          remote = AddrText(reinterpret_cast<sockaddr*>(&sa), len);
        }
      }
      // Measured here because `sock` is moved away below, but acted on after this connection has
      // its session.
      const bool near_limit = opts.descriptor_reserve > 0 &&
                              proxycore::adapter::NearDescriptorLimit(sock.native_handle(), fd_limit,
                                                                      opts.descriptor_reserve);
      {
        // The test of `stopped` and the insert share one lock. So Stop either finds the connection
        // in `conns` and closes it, or has set `stopped` first and the connection is never added.
        std::lock_guard lock(mu);
        if (stopped) co_return;
        std::string client = HostOf(remote);
        if (!Admitted(client)) {
          boost::system::error_code ig;
          sock.close(ig);
          continue;
        }
        // Counted only once admitted; Forget takes the count back when the connection leaves
        // `conns`.
        if (!client.empty()) ++per_client[client];
        if (opts.tls && !unix_socket) {
          auto c = std::make_shared<Conn<Tls>>(loop, Plain(std::move(sock)), *opts.tls);
          c->client = std::move(client);
          conns.insert(c);
          asio::co_spawn(loop.io, TlsSession(c, std::move(remote)), Ended(c));
        } else {
          auto c = std::make_shared<Conn<Plain>>(loop, std::move(sock));
          c->client = std::move(client);
          conns.insert(c);
          asio::co_spawn(loop.io, Session(c, std::move(remote), false), Ended(c));
        }
      }
      if (near_limit) {
        // The last descriptors stay for the engine; new clients wait in the
        // backlog until connections close.
        proclog::Printf("http %s: near the descriptor limit; pausing accept until descriptors free up", addr);
        // Only accepting waits here; sessions already started go on. Closing the acceptor ends the
        // wait too, so this pause does not hold up Stop.
        while (acceptor.is_open() &&
               proxycore::adapter::NearDescriptorLimit(
                   proxycore::adapter::LowestFreeDescriptor(acceptor.native_handle()), fd_limit,
                   opts.descriptor_reserve)) {
          asio::steady_timer t(io, kAcceptRetry);
          co_await t.async_wait(kUseAwaitable);
        }
      }
    }
  }

  // Whether a new connection from `client` fits under the caps; under mu.
  bool Admitted(const std::string& client) const {
    // Called before the newcomer is counted, so >= lets in exactly the cap: with a cap of 2, the
    // third connection finds 2 and is refused. A cap of 0 means none. Connections without a client
    // address fall under the total cap only.
    if (opts.max_conns > 0 && conns.size() >= opts.max_conns) return false;
    if (opts.max_conns_per_client > 0 && !client.empty()) {
      auto it = per_client.find(client);
      if (it != per_client.end() && it->second >= opts.max_conns_per_client) return false;
    }
    return true;
  }

  // The completion of a session: whatever it threw is logged and its
  // connection closed; nothing leaves it.
  std::function<void(std::exception_ptr)> Ended(std::shared_ptr<ConnBase> c) {
    // Also called when a session ends normally, with `e` null; the session has then called Forget
    // itself. The captured `self` keeps the Impl alive as long as the session.
    return [self = shared_from_this(), c = std::move(c)](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        proclog::Printf("http %s: connection dropped: %s", self->addr, std::string(x.what()));
      } catch (...) {
        proclog::Printf("http %s: connection dropped", self->addr);
      }
      self->Forget(c);
    };
  }

  asio::awaitable<void> TlsSession(std::shared_ptr<Conn<Tls>> c, std::string remote) {
    auto self = shared_from_this();
    // The handshake has a limit even when no header timeout is set, so a client that connects and
    // stays silent cannot hold the connection for good.
    c->lowest().expires_after(opts.header_timeout.count() > 0 ? opts.header_timeout : std::chrono::seconds(10));
    auto [ec] = co_await c->stream.async_handshake(ssl::stream_base::server, kUseAwaitable);
    c->lowest().expires_never();
    if (ec) {
      Forget(c);
      co_return;
    }
    co_await Session(c, std::move(remote), true);
  }

  // May run twice for one connection: the second time erase finds nothing, so the client's count
  // is lowered once only. Shutdown waits on `drained` for the set to become empty.
  void Forget(const std::shared_ptr<ConnBase>& c) {
    c->Close();
    std::lock_guard lock(mu);
    if (conns.erase(c) > 0 && !c->client.empty()) {
      if (auto it = per_client.find(c->client); it != per_client.end() && --it->second == 0) per_client.erase(it);
    }
    drained.notify_all();
  }

  // Ends `ctx` when the peer closes its end while the request is served.
  template <class S>
  static asio::awaitable<void> WatchHangup(std::shared_ptr<Conn<S>> c, core::Context ctx,
                                           std::shared_ptr<std::atomic<bool>> done) {
    // The socket turns readable both for new bytes and at the end of the peer's stream; the peek
    // below tells the two apart.
    auto [ec] = co_await c->lowest().socket().async_wait(Proto::socket::wait_read, kUseAwaitable);
    // The session sets `done` before it cancels this wait, so a late watcher leaves the socket and
    // the context alone.
    if (done->load()) co_return;
    if (ec) {
      if (ec != asio::error::operation_aborted) ctx.Cancel();
      co_return;
    }
    char b = 0;
    // MSG_PEEK leaves the byte for the parser of the next request, and MSG_DONTWAIT keeps the loop
    // from blocking. A result of 0 is the end of the stream, so a client that shuts just its
    // sending side also ends the context. Waiting bytes end the watch without a cancel.
    ssize_t n = ::recv(c->lowest().socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.Cancel();
  }

  // The writer of one request; lives in the session's frame while the
  // handler runs on a worker.
  template <class S>
  class Writer : public ResponseWriter {
   public:
    // `version` is 11 for HTTP/1.1 and 10 for HTTP/1.0; `head` marks a HEAD request, and `keep`
    // says whether the connection may serve another request.
    Writer(std::shared_ptr<Impl> impl, std::shared_ptr<Conn<S>> c, unsigned version, bool head, bool keep,
           core::Context ctx)
        : impl_(std::move(impl)), c_(std::move(c)), version_(version), head_(head), keep_(keep), ctx_(ctx) {}
    ~Writer() override {
      // A stream the handler set up but that never ran (the handler threw).
      if (counted_) impl_->streams.fetch_sub(1);
      // RunStream empties end_ when it has run it, so `end` runs once either way.
      if (end_) end_();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void SetHeader(std::string_view name, std::string_view value) override {
      // Once the first flush has begun the headers are on their way, and later changes are dropped
      // without notice.
      if (!started_) SetIn(headers_, name, value);
    }
    void AddHeader(std::string_view name, std::string_view value) override {
      if (!started_) headers_.emplace_back(name, value);
    }
    void DeleteHeader(std::string_view name) override {
      if (!started_) std::erase_if(headers_, [&](const auto& h) { return SameName(h.first, name); });
    }
    std::string_view GetHeader(std::string_view name) const override { return FindHeader(headers_, name); }
    void WriteHeader(int status) override {
      if (status_ == 0) status_ = status;
    }
    void Write(std::string_view data) override {
      if (status_ == 0) status_ = 200;
      // A HEAD answer carries no body; the bytes are counted for the Content-Length that
      // WriteWhole may add.
      if (head_) {
        head_bytes_ += data.size();
      } else {
        pending_.append(data);
      }
    }
    // Called by the handler on its worker: starts the write on the connection's loop and blocks
    // until it is done, so a slow client slows the handler. False means that nothing more will
    // reach the client.
    bool Flush() override {
      if (status_ == 0) status_ = 200;
      if (broken_ || ctx_.Done()) return false;
      Loop& loop = c_->loop;
      if (loop.ended.load()) return false;
      auto f = asio::co_spawn(loop.io, FlushOnIo(), asio::use_future);
      // Waits in steps of 50 ms, because the future never becomes ready once the loop has ended;
      // the look at `ended` is the way out.
      while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (loop.ended.load()) {
          broken_ = true;
          return false;
        }
      }
      if (!f.get()) broken_ = true;
      return !broken_;
    }

    // On the I/O thread, after the handler returned: the rest of the answer.
    // On the worker, right after the handler returned: a whole answer on a
    // plain connection goes out from here, so that the client need not wait
    // for the I/O thread to wake. What the socket does not take at once is
    // left for Finish. The session is suspended meanwhile and nothing else
    // writes to the socket.
    void SendNow() {
      // Does nothing for TLS, where a raw send would go round the encryption; Finish writes the
      // answer there.
      if constexpr (std::is_same_v<S, Plain>) {
        // A flushed answer needs its last chunk from Finish, a HEAD answer is written there too,
        // and a stream belongs to RunStream.
        if (started_ || head_ || more_) return;
        if (status_ == 0) status_ = 200;
        http::response<http::string_body> res{static_cast<http::status>(status_), version_};
        Fill(res);
        res.body() = std::move(pending_);
        res.prepare_payload();
        std::string out;
        out.reserve(256 + res.body().size());
        http::response_serializer<http::string_body> sr{res};
        beast::error_code ec;
        // The serializer hands out the answer piece by piece; without consume it would offer the
        // same buffers again.
        while (!ec && !sr.is_done()) {
          sr.next(ec, [&](beast::error_code&, const auto& bufs) {
            for (auto b : beast::buffers_range_ref(bufs)) out.append(static_cast<const char*>(b.data()), b.size());
            sr.consume(beast::buffer_bytes(bufs));
          });
        }
        // Set on failure as well, so that Finish does not write the answer a second time.
        sent_ = true;
        if (ec) {
          broken_ = true;
          return;
        }
        const int fd = c_->lowest().socket().native_handle();
        std::size_t off = 0;
        while (off < out.size()) {
          // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which
          // by default ends the process. MSG_DONTWAIT keeps a slow client from blocking the
          // worker.
          ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            off += static_cast<std::size_t>(n);
          } else if (n < 0 && errno == EINTR) {
            continue;
          } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
          } else {
            broken_ = true;
            return;
          }
        }
        // With 1000 bytes made and 600 taken, `off` is 600 and the last 400 become rest_.
        out.erase(0, off);
        rest_ = std::move(out);
      }
    }

    // Three cases: SendNow took the answer and at most a rest is left; nothing is out yet and the
    // whole answer is written; or the status line is out and the remaining data follows with the
    // last chunk. False makes the session close the connection.
    asio::awaitable<bool> Finish() {
      if (status_ == 0) status_ = 200;
      if (sent_) {
        if (broken_) co_return false;
        if (rest_.empty()) co_return true;
        Arm();
        auto [ec, n] = co_await asio::async_write(c_->stream, asio::buffer(rest_), kUseAwaitable);
        co_return !ec;
      }
      if (!started_) co_return co_await WriteWhole();
      if (broken_) co_return false;
      co_return co_await WriteChunks(true);
    }

    // A flushed HTTP/1.0 answer has neither a length nor chunks, so closing the connection is what
    // marks its end.
    bool keep() const { return keep_ && !close_delimited_; }

    // Only stores what to run; RunStream does the work after the handler has returned. On false
    // nothing is kept and `end` is not called.
    bool Stream(std::shared_ptr<Wakeup> wake, StreamMore more, std::function<void()> end) override {
      const std::size_t cap = impl_->opts.max_streams;
      // fetch_add returns the old count: with a cap of 3, calls that see 0, 1 or 2 pass, and one
      // that sees 3 takes its step back. more_ is tested first, so a second stream on this writer
      // does not touch the count.
      if (more_ || (cap > 0 && impl_->streams.fetch_add(1) >= cap)) {
        if (cap > 0 && !more_) impl_->streams.fetch_sub(1);
        return false;
      }
      counted_ = cap > 0;
      if (status_ == 0) status_ = 200;
      wake_ = std::move(wake);
      more_ = std::move(more);
      end_ = std::move(end);
      return true;
    }
    bool streaming() const { return static_cast<bool>(more_); }

    // On the I/O thread, after the handler returned: the status line, then
    // what the stream gives as it comes, until it ends or the request's
    // context does. Finish writes the last chunk.
    asio::awaitable<bool> RunStream() {
      // Serves as a signal and not as a clock: it is set never to expire, and cancelling it ends
      // the wait below.
      auto timer = std::make_shared<asio::steady_timer>(c_->loop.io, Clock::time_point::max());
      // A wake can come from another thread and a timer is not thread-safe, so the cancel is
      // posted to the loop. The weak pointer lets a cancel that arrives after the stream is over
      // find nothing.
      wake_->Attach([weak = std::weak_ptr(timer), ex = c_->loop.io.get_executor()] {
        asio::post(ex, [weak] {
          if (auto t = weak.lock()) t->cancel();
        });
      });
      bool ok;
      {
        auto reg = ctx_.OnCancel([w = wake_] { w->Wake(); });
        // Sends the status line and headers at once, with whatever the handler wrote before it set
        // up the stream.
        ok = co_await FlushOnIo();
        while (ok) {
          std::string out;
          const bool more = !ctx_.Done() && more_(out);
          if (!out.empty()) {
            pending_.append(out);
            ok = co_await WriteChunks(false);
          }
          if (!more || ctx_.Done()) break;
          // A wake since the last Take has left the flag set, and the wait is skipped. One that
          // comes after Take is not lost either: its cancel is posted, so it runs on this thread
          // only after the coroutine has suspended.
          if (!wake_->Take()) {
            timer->expires_at(Clock::time_point::max());
            auto [ec] = co_await timer->async_wait(kUseAwaitable);
          }
        }
      }
      wake_->Attach({});
      // end_ is emptied and counted_ cleared as they are dealt with, so that the destructor does
      // not do either again.
      if (end_) std::exchange(end_, nullptr)();
      if (counted_) impl_->streams.fetch_sub(1);
      counted_ = false;
      if (!ok) broken_ = true;
      co_return ok;
    }

   private:
    template <class M>
    void Fill(M& res) {
      // insert keeps fields of the same name side by side, where set would leave only the last.
      for (const auto& [k, v] : headers_) res.insert(k, v);
      res.keep_alive(keep_);
    }

    // Called before each write to start its time anew. Without a write timeout an older deadline
    // must be lifted, or it could still cut the write off.
    void Arm() {
      if (impl_->opts.write_timeout.count() > 0) {
        c_->lowest().expires_after(impl_->opts.write_timeout);
      } else {
        c_->lowest().expires_never();
      }
    }

    asio::awaitable<bool> WriteWhole() {
      http::response<http::string_body> res{static_cast<http::status>(status_), version_};
      Fill(res);
      res.body() = std::move(pending_);
      if (head_) {
        // The length the GET answer would have, when the handler gave one.
        if (FindHeader(headers_, "Content-Length").empty()) res.content_length(head_bytes_);
        http::response_serializer<http::string_body> sr{res};
        Arm();
        auto [ec, n] = co_await http::async_write_header(c_->stream, sr, kUseAwaitable);
        co_return !ec;
      }
      res.prepare_payload();
      Arm();
      auto [ec, n] = co_await http::async_write(c_->stream, res, kUseAwaitable);
      co_return !ec;
    }

    // The first call sends the status line and headers, which are then final; each call also
    // writes the pending data.
    asio::awaitable<bool> FlushOnIo() {
      if (!started_) {
        started_ = true;
        http::response<http::empty_body> res{static_cast<http::status>(status_), version_};
        Fill(res);
        // The full length is not known when the answer goes out in parts, and a Content-Length
        // from the handler must not stand beside chunked framing.
        res.erase(http::field::content_length);
        if (version_ >= 11) {
          res.chunked(true);
        } else {
          // HTTP/1.0 has no chunks, so the body runs until the connection closes.
          close_delimited_ = true;
          res.keep_alive(false);
        }
        http::response_serializer<http::empty_body> sr{res};
        Arm();
        auto [ec, n] = co_await http::async_write_header(c_->stream, sr, kUseAwaitable);
        if (ec) co_return false;
      }
      co_return co_await WriteChunks(false);
    }

    asio::awaitable<bool> WriteChunks(bool last) {
      // Moved into this frame, so that the bytes stay in place while the write is under way.
      std::string data = std::move(pending_);
      pending_.clear();
      // A HEAD answer ends with its headers; even a last chunk would be read as the start of the
      // next answer.
      if (head_) co_return true;
      Arm();
      if (close_delimited_) {
        if (!data.empty()) {
          auto [ec, n] = co_await asio::async_write(c_->stream, asio::buffer(data), kUseAwaitable);
          if (ec) co_return false;
        }
        co_return true;
      }
      // A chunk of size 0 marks the end of the body, so empty data must not be sent as one.
      // "hello" goes out as a chunk of size 5, and the closing one follows only when `last` is
      // set.
      if (!data.empty()) {
        auto [ec, n] = co_await asio::async_write(c_->stream, http::make_chunk(asio::buffer(data)), kUseAwaitable);
        if (ec) co_return false;
      }
      if (last) {
        auto [ec, n] = co_await asio::async_write(c_->stream, http::make_chunk_last(), kUseAwaitable);
        if (ec) co_return false;
      }
      co_return true;
    }

    std::shared_ptr<Impl> impl_;
    std::shared_ptr<Conn<S>> c_;
    const unsigned version_;
    const bool head_;
    const bool keep_;
    core::Context ctx_;
    int status_ = 0;
    Headers headers_;
    // Body bytes not yet written. Worker and loop use them in turn, one waiting while the other
    // works, so they need no lock.
    std::string pending_;
    std::size_t head_bytes_ = 0;
    bool started_ = false;  // the status line is out
    bool broken_ = false;
    bool close_delimited_ = false;
    bool sent_ = false;  // SendNow took the answer; `rest_` is what is left of it
    std::string rest_;
    std::shared_ptr<Wakeup> wake_;
    StreamMore more_;
    std::function<void()> end_;
    bool counted_ = false;  // holds one of the server's streams
  };

  // Runs the handler on a worker; the session waits without holding its
  // I/O thread, which the work guard keeps running until the answer is
  // back. False when the handler threw: its connection is then dropped.
  template <class S>
  asio::awaitable<bool> CallHandler(Loop& loop, const Request& req, Writer<S>& w, const core::Context& ctx) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
        [&](auto done) {
          // The references stay good because they point into the session's frame, which is
          // suspended until `done` is called.
          workers.Run([this, &req, &w, &ctx, done = std::move(done),
                       guard = asio::make_work_guard(loop.io)]() mutable {
            bool ok = true;
            try {
              handler(req, w, ctx);
              w.SendNow();
            } catch (...) {
              ok = false;
            }
            // Posting back resumes the session on its own loop's thread and not on the worker.
            asio::post(guard.get_executor(), [done = std::move(done), ok]() mutable { std::move(done)(ok); });
          });
        },
        asio::use_awaitable);
  }

  // After refusing a body mid-way: stop sending, then throw away what the
  // client still sends for a moment, so that it reads the answer instead
  // of a reset.
  template <class S>
  static asio::awaitable<void> Linger(std::shared_ptr<Conn<S>> c) {
    boost::system::error_code ig;
    c->lowest().socket().shutdown(Proto::socket::shutdown_send, ig);
    // Set once for the whole loop and not again after each read, so a client that keeps sending
    // gets one second in all.
    c->lowest().expires_after(std::chrono::seconds(1));
    std::vector<char> sink(64 * 1024);
    for (;;) {
      // Reads below the TLS layer; the bytes are thrown away, so there is no need to decrypt them.
      auto [ec, n] = co_await c->lowest().async_read_some(asio::buffer(sink), kUseAwaitable);
      if (ec) break;
    }
  }

  // An answer the server gives itself; the connection closes after it.
  // With `linger` what the client still sends is read and dropped for a
  // moment, so that it sees the answer rather than a reset.
  template <class S>
  asio::awaitable<void> Refuse(std::shared_ptr<Conn<S>> c, unsigned version, const Response& r, bool linger) {
    http::response<http::string_body> res{static_cast<http::status>(r.status), version};
    if (!r.content_type.empty()) res.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : r.headers) res.insert(k, v);
    res.body() = r.body;
    // Part of the request may be unread, and the start of a next one could not be told from it.
    res.keep_alive(false);
    res.prepare_payload();
    c->lowest().expires_after(std::chrono::seconds(10));
    auto [ec, n] = co_await http::async_write(c->stream, res, kUseAwaitable);
    if (!ec && linger) co_await Linger(c);
  }

  Response Refusal(int status, std::string_view message) const {
    if (opts.refusal) return opts.refusal(status, message);
    return Response{status, "text/plain; charset=utf-8", std::string(message) + "\n", {}};
  }

  // Reads the rest of the body under the whole-body and gap limits. False
  // when the connection failed or timed out; `too_large` when the body
  // passed its limit.
  template <class S>
  asio::awaitable<bool> ReadBody(std::shared_ptr<Conn<S>> c, beast::flat_buffer& buf,
                                 Parser& parser, bool& too_large) {
    // Two limits work together: `whole` is fixed when reading begins, the gap limit starts anew
    // with each read, and the earlier one holds. With 60 s for the body and 10 s for a gap, a read
    // begun at 55 s must bring something by 60 s, not 65 s.
    const auto whole = opts.body_timeout.count() > 0 ? Clock::now() + opts.body_timeout : Clock::time_point::max();
    while (!parser.is_done()) {
      auto until = whole;
      if (opts.body_gap_timeout.count() > 0) until = std::min(until, Clock::now() + opts.body_gap_timeout);
      if (until == Clock::time_point::max()) {
        c->lowest().expires_never();
      } else {
        c->lowest().expires_at(until);
      }
      auto [ec, n] = co_await http::async_read_some(c->stream, buf, parser, kUseAwaitable);
      // Returns true because the connection still works and can carry an answer.
      if (ec == http::error::body_limit) {
        too_large = true;
        co_return true;
      }
      if (ec) co_return false;
    }
    co_return true;
  }

  // Serves one connection's requests in order: wait for bytes, read and screen the header, reserve
  // and read the body, run the handler, finish the answer, and go round if the connection may stay
  // open. Each `break` leads to the shutdown and Forget at the end; an exception goes to Ended
  // instead.
  template <class S>
  asio::awaitable<void> Session(std::shared_ptr<Conn<S>> c, std::string remote, bool tls) {
    auto self = shared_from_this();
    // Lives across rounds, because a read may already take in the start of the next request.
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      if (draining) break;
      // Bytes already in hand must be read without waiting, since the socket may stay silent after
      // them. `busy` is false during the wait, so Shutdown may close the connection here.
      if (buf.size() == 0 && !Buffered(*c)) {
        // A new connection gets the header limit for its first byte.
        const auto wait = first && opts.header_timeout.count() > 0 ? opts.header_timeout : opts.idle_timeout;
        auto w = co_await Limited(c->lowest().socket().async_wait(Proto::socket::wait_read, kUseAwaitable), wait);
        if (!w || std::get<0>(*w) || draining) break;
      }
      first = false;
      c->busy = true;
      Parser parser;
      Prepare(parser, opts.header_limit);
      if (opts.header_timeout.count() > 0) {
        c->lowest().expires_after(opts.header_timeout);
      } else {
        c->lowest().expires_never();
      }
      auto [hec, hn] = co_await http::async_read_header(c->stream, buf, parser, kUseAwaitable);
      if (hec == http::error::header_limit) {
        // The request's version is not used at this point, so the refusal goes out as HTTP/1.1.
        co_await Refuse(c, 11, Refusal(431, "request header fields too large"), true);
        break;
      }
      // A header that is malformed, late or cut off ends the connection without an answer.
      if (hec) break;
      const unsigned version = parser.get().version();
      // Lives until the end of this round, so the share stays taken while the handler works with
      // the body, and each way out gives it back.
      BodyHold hold;
      Request req = HeadOf(parser, remote, tls);
      std::size_t limit = opts.body_limit;
      if (opts.screen) {
        // Sees the header only, before the body is read. It may refuse the request or give its own
        // body limit; 0 keeps the general one.
        Screened sc = opts.screen(req);
        if (sc.refusal) {
          co_await Refuse(c, version, *sc.refusal, !parser.is_done());
          break;
        }
        if (sc.body_limit > 0) limit = sc.body_limit;
      }
      // A Content-Length over the limit is refused with the header.
      const auto length = parser.content_length();
      bool too_large = length && *length > limit;
      if (!too_large && !parser.is_done()) {
        // A stated length reserves just that much. A chunked body does not tell its size ahead, so
        // its full limit is reserved.
        if (!hold.Take(length ? static_cast<std::size_t>(*length) : limit)) {
          co_await Refuse(c, version, Refusal(503, "too many request bodies at once; try again shortly"), true);
          break;
        }
        parser.body_limit(limit);
        auto& h = parser.get();
        // A client that asked first is told to send its body only now, after the checks on the
        // header have passed.
        if (SameName(h[http::field::expect], "100-continue")) {
          http::response<http::empty_body> cont{http::status::continue_, version};
          c->lowest().expires_after(std::chrono::seconds(10));
          auto [cec, cn] = co_await http::async_write(c->stream, cont, kUseAwaitable);
          if (cec) break;
        }
        if (!co_await ReadBody(c, buf, parser, too_large)) break;
      }
      c->lowest().expires_never();
      auto& msg = parser.get();
      req.too_large = too_large;
      // With a body over the limit the handler still runs, with `too_large` set and an empty body,
      // and decides on the answer.
      if (!too_large) req.body = std::move(msg.body());
      // The unread rest of an oversized body would be taken for the next request, so the
      // connection must end.
      const bool keep = msg.keep_alive() && !too_large;
      const bool head = msg.method() == http::verb::head;

      // A child of `root`, so that Shutdown and Stop reach each running request by cancelling one
      // context.
      auto ctx = root.WithCancel();
      // Shared, because the watcher may outlast this round of the loop.
      auto done = std::make_shared<std::atomic<bool>>(false);
      if (!too_large) asio::co_spawn(c->loop.io, WatchHangup(c, ctx, done), asio::detached);
      Writer<S> writer(self, c, version, head, keep, ctx);
      // The handler runs on a worker; the session waits without holding
      // the I/O thread.
      bool handled = co_await CallHandler(c->loop, req, writer, ctx);
      if (handled && writer.streaming()) handled = co_await writer.RunStream();
      done->store(true);
      // Ends the watcher's wait, which would otherwise reach into the next request with this one's
      // context.
      if (!too_large) {
        boost::system::error_code ig;
        c->lowest().socket().cancel(ig);
      }
      ctx.Cancel();  // the request is over; release what waits on it
      // The handler threw or its stream broke off; closing shows the client that the answer is not
      // complete.
      if (!handled) break;
      // Finish does not look at the context, so the cancel above does not cut the answer short.
      bool ok = co_await writer.Finish();
      c->busy = false;
      if (ok && too_large) co_await Linger(c);
      if (!ok || !writer.keep()) break;
    }
    c->lowest().expires_never();
    boost::system::error_code ig;
    c->lowest().socket().shutdown(Proto::socket::shutdown_both, ig);
    Forget(c);
  }
};

// Binds and listens on the calling thread, so that a failure comes back as a Result; Accept is
// spawned and the threads are started only after that has worked.
failure::Result<std::unique_ptr<Server>> Server::Listen(Options options, Handler handler) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(handler));
  const Options& o = impl->opts;
  // Equal means that both are given or neither is.
  if (o.tcp.empty() == o.socket.empty()) return failure::Fail("listen: give either a TCP address or a socket path");
  boost::system::error_code ec;
  if (!o.socket.empty()) {
    impl->unix_socket = true;
    impl->addr = o.socket;
    // A socket file left from an earlier run would make bind fail, so the path is removed first.
    const std::string& path = o.socket;
    ::unlink(path.c_str());
    Proto::endpoint ep{asio::local::stream_protocol::endpoint(path)};
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (ec) return failure::Fail(strfmt::Sprintf("listen unix %s: %s", path, ec.message()));
    // Mode and owner before listen(): nobody can connect before they hold.
    auto undo = [&](std::string what) {
      impl->acceptor.close(ec);
      ::unlink(path.c_str());
      return failure::Fail(strfmt::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
    };
    // Connecting needs write permission on the socket file, so this mode admits its owner and root
    // only.
    if (::chmod(path.c_str(), 0600) != 0) return undo("chmod");
    // Giving a file to another user takes root's rights, so chown is tried only as root. An
    // owner_uid of 0 leaves the owner alone, and the group stays as it is.
    if (o.owner_uid > 0 && ::geteuid() == 0) {
      int r;
      do {
        r = ::chown(path.c_str(), static_cast<uid_t>(o.owner_uid), static_cast<gid_t>(-1));
      } while (r != 0 && errno == EINTR);
      if (r != 0) return undo("chown");
    }
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      errno = ec.value();
      return undo("listen");
    }
  } else {
    auto fail = [&](std::string_view step, const boost::system::error_code& e) {
      return failure::Fail(
          strfmt::Sprintf("listen tcp %s: %s: %s", o.tcp, std::string(step), LowerFirst(std::strerror(e.value()))));
    };
    auto hp = netaddr::SplitHostPort(o.tcp);
    if (!hp) return failure::Fail(strfmt::Sprintf("listen tcp %s: %s", o.tcp, hp.error().message));
    auto port = netaddr::ParsePort(hp->port);
    if (!port) return failure::Fail(strfmt::Sprintf("listen tcp %s: unknown port", o.tcp));
    asio::ip::tcp::endpoint tep;
    // An empty host, as in ":8080", means all IPv4 addresses.
    if (hp->host.empty()) {
      tep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), *port);
    } else if (auto a = asio::ip::make_address(hp->host, ec); !ec) {
      tep = asio::ip::tcp::endpoint(a, *port);
    } else {
      // A host that is not an address is looked up with a blocking call; the loops have no threads
      // yet, so nothing else is held up. The first address found is used.
      asio::ip::tcp::resolver res(impl->io);
      auto found = res.resolve(hp->host, hp->port, asio::ip::resolver_base::numeric_service, ec);
      if (ec || found.empty()) {
        return failure::Fail(strfmt::Sprintf("listen tcp %s: lookup %s: no such host", o.tcp, hp->host));
      }
      tep = found.begin()->endpoint();
    }
    Proto::endpoint ep{tep};
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return fail("socket", ec);
    // Lets the port be bound again soon after a restart, while old connections are still in
    // TIME_WAIT.
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(ep, ec);
    if (ec) return fail("bind", ec);
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen", ec);
    sockaddr_storage sa{};
    socklen_t len = sizeof(sa);
    ::getsockname(impl->acceptor.native_handle(), reinterpret_cast<sockaddr*>(&sa), &len);
    impl->addr = AddrText(reinterpret_cast<sockaddr*>(&sa), len);
  }
  // Queued here and started when the first loop's thread runs.
  asio::co_spawn(impl->io, impl->Accept(), [addr = impl->addr](std::exception_ptr e) {
    if (e) proclog::Printf("http %s: accepting stopped by an exception", addr);
  });
  for (auto& l : impl->loops) {
    // Each thread holds the Impl, which owns the loop behind the plain pointer.
    l->thread = std::thread([impl, loop = l.get()] {
      loop->io.run();
      loop->ended.store(true);
    });
  }
  return std::unique_ptr<Server>(new Server(impl));
}

// Calls `each` for each complete request, in order. Returns 0 when the bytes run out or a request
// ends the connection; otherwise 400 for malformed input, 413 for a body and 431 for a header over
// its limit. Requests ahead of a bad one have already been handed over by then.
int ReadRequests(std::string_view bytes, std::size_t header_limit, std::size_t body_limit,
                 const std::function<void(const Request&)>& each) {
  std::string_view rest = bytes;
  auto feed = [&](Parser& p, beast::error_code& ec) {
    ec = {};
    // put tells how many bytes it used; those leave `rest`, so that it begins with what the parser
    // has not seen. The min keeps remove_prefix within the view.
    const std::size_t n = std::min(p.put(asio::buffer(rest.data(), rest.size()), ec), rest.size());
    rest.remove_prefix(n);
    return n;
  };
  while (!rest.empty()) {
    Parser p;
    Prepare(p, header_limit);
    beast::error_code ec;
    while (!p.is_header_done()) {
      feed(p, ec);
      if (ec == http::error::need_more) return 0;  // the bytes end inside the header
      if (ec == http::error::header_limit) return 431;
      if (ec) return 400;
    }
    Request req = HeadOf(p, "", false);
    if (const auto length = p.content_length(); length && *length > body_limit) return 413;
    p.body_limit(body_limit);
    while (!p.is_done()) {
      // The bytes end inside the body, and the incomplete request is not handed over.
      if (rest.empty()) return 0;
      const std::size_t n = feed(p, ec);
      if (ec == http::error::body_limit) return 413;
      // After some progress the loop goes on with what is left. Without any, the same bytes would
      // give the same result for ever.
      if (ec == http::error::need_more) {
        if (n == 0) return 0;  // the bytes end inside a chunk's header
        continue;
      }
      if (ec) return 400;
    }
    req.body = std::move(p.get().body());
    each(req);
    if (!p.get().keep_alive()) return 0;
  }
  return 0;
}

Server::~Server() { Stop(); }

const std::string& Server::Addr() const { return impl_->addr; }

// The posted steps hold the Impl by plain pointer: Stop outlives them (it
// joins the I/O thread), and one that never runs because the I/O thread
// already ended must not keep the Impl alive from inside its own queue.
void Server::Shutdown(std::chrono::milliseconds drain) {
  // Fixed at the start, so the steps below count against the drain time.
  const auto until = Clock::now() + drain;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
  }
  impl_->root.Cancel();
  // Set before the closes are posted. An idle connection is closed by them, and a busy one
  // finishes its answer and then finds the flag when its session comes round.
  impl_->draining = true;
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ig;
    impl->acceptor.close(ig);
  });
  // Each connection is closed by its own loop's thread.
  for (auto& l : impl_->loops) {
    asio::post(l->io, [impl = impl_.get(), loop = l.get()] {
      std::lock_guard lock(impl->mu);
      for (auto& c : impl->conns) {
        if (&c->loop == loop && !c->busy) c->Close();
      }
    });
  }
  {
    std::unique_lock lock(impl_->mu);
    // Forget signals each connection that leaves. What is still open at the deadline is closed by
    // Stop.
    impl_->drained.wait_until(lock, until, [&] { return impl_->conns.empty(); });
  }
  Stop();
}

// Ends the server for good; a later call finds `stopped` set and returns, so the destructor may
// follow Shutdown. It must not run on a loop's thread, which would then wait for itself.
void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->root.Cancel();
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ig;
    impl->acceptor.close(ig);
  });
  for (auto& l : impl_->loops) {
    asio::post(l->io, [impl = impl_.get(), loop = l.get()] {
      std::lock_guard lock(impl->mu);
      for (auto& c : impl->conns) {
        if (&c->loop == loop) c->Close();
      }
    });
    // Without the guard, run() returns once the closed connections' coroutines are over and no
    // handler holds the loop.
    l->hold.reset();
  }
  for (auto& l : impl_->loops) {
    if (l->thread.joinable()) l->thread.join();
  }
  // Comes after the loops: the guard in CallHandler keeps a loop running until its handlers have
  // reported back, so the sessions have ended by now.
  impl_->workers.Join();
  if (impl_->unix_socket) ::unlink(impl_->opts.socket.c_str());
}

}  // namespace ostrel::httpserve
