#include "internal/core/remote/server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/proxycore/adapter/async.h"
#include "internal/strfmt/format.h"

namespace ostrel::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using Stream = beast::basic_stream<Local>;
using proxycore::kUseAwaitable;

failure::Result<uid_t> PeerUID(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof(sa);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0 || sa.ss_family != AF_UNIX) {
    return failure::Fail("not a Unix socket connection");
  }
  ucred cred{};
  socklen_t clen = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0) {
    return failure::Fail(strfmt::Sprintf("getsockopt SO_PEERCRED: %s", std::strerror(errno)));
  }
  return cred.uid;
}

namespace {

struct Conn {
  explicit Conn(Local::socket s) : stream(std::move(s)) {}
  Stream stream;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Options o, Serve s) : opts(std::move(o)), serve(std::move(s)), pool(opts.workers > 0 ? opts.workers : 1) {}

  Options opts;
  Serve serve;
  asio::io_context io;
  Local::acceptor acceptor{io};
  asio::thread_pool pool;
  std::thread thread;
  core::Context root = core::Context().WithCancel();  // parent of every request context
  std::mutex mu;
  std::set<std::shared_ptr<Conn>> conns;
  bool stopped = false;

  asio::awaitable<void> Accept() {
    auto self = shared_from_this();
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kUseAwaitable);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Out of descriptors or a connection reset before accept: go on
        // after a breath rather than spin.
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(kUseAwaitable);
        continue;
      }
      if (opts.admit && !opts.admit(sock.native_handle())) {
        boost::system::error_code ig;
        sock.close(ig);
        continue;
      }
      auto c = std::make_shared<Conn>(std::move(sock));
      {
        std::lock_guard lock(mu);
        if (stopped) co_return;
        conns.insert(c);
      }
      asio::co_spawn(io, Session(c), asio::detached);
    }
  }

  // Ends `ctx` when the peer closes its end while the request is served.
  static asio::awaitable<void> WatchHangup(std::shared_ptr<Conn> c, core::Context ctx,
                                           std::shared_ptr<std::atomic<bool>> done) {
    auto [ec] = co_await c->stream.socket().async_wait(Local::socket::wait_read, kUseAwaitable);
    if (ec || done->load()) co_return;
    char b = 0;
    ssize_t n = ::recv(c->stream.socket().native_handle(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) ctx.Cancel();
  }

  static asio::awaitable<Response> CallServe(std::shared_ptr<Impl> self, Request req, core::Context ctx) {
    co_return self->serve(req, ctx);
  }

  // The engine call runs on a worker; the session waits without holding
  // the I/O thread.
  asio::awaitable<Response> RunServe(Request req, core::Context ctx) {
    co_return co_await asio::co_spawn(pool, CallServe(shared_from_this(), std::move(req), std::move(ctx)),
                                      asio::use_awaitable);
  }

  // After refusing a body mid-way: stop sending, then throw away what the
  // client still sends for a moment, so that it reads the answer instead
  // of a reset.
  static asio::awaitable<void> Linger(std::shared_ptr<Conn> c) {
    boost::system::error_code ig;
    c->stream.socket().shutdown(Local::socket::shutdown_send, ig);
    c->stream.expires_after(std::chrono::seconds(1));
    std::vector<char> sink(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(sink), kUseAwaitable);
      if (ec) break;
    }
  }

  asio::awaitable<void> Session(std::shared_ptr<Conn> c) {
    auto self = shared_from_this();
    beast::flat_buffer buf;
    for (;;) {
      if (buf.size() == 0) {
        auto w = co_await proxycore::WithTimeout(
            c->stream.socket().async_wait(Local::socket::wait_read, kUseAwaitable), opts.idle_timeout);
        if (!w || std::get<0>(*w)) break;
      }
      http::request_parser<http::string_body> parser;
      parser.header_limit(1u << 20);
      parser.body_limit(opts.body_limit);
      c->stream.expires_after(opts.header_timeout);
      auto [hec, hn] = co_await http::async_read_header(c->stream, buf, parser, kUseAwaitable);
      // A Content-Length over the limit is refused with the header.
      bool too_large = hec == http::error::body_limit;
      if (hec && !too_large) break;
      if (!too_large) {
        c->stream.expires_after(opts.body_timeout);
        auto [bec, bn] = co_await http::async_read(c->stream, buf, parser, kUseAwaitable);
        too_large = bec == http::error::body_limit;
        if (bec && !too_large) break;
      }
      auto& msg = parser.get();
      Request req;
      req.method = std::string(msg.method_string());
      std::string_view target = msg.target();
      if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
        auto slash = target.find('/', scheme + 3);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
      }
      req.path = std::string(target.substr(0, target.find('?')));
      req.too_large = too_large;
      if (!too_large) req.body = std::move(msg.body());
      const bool keep = msg.keep_alive() && !too_large;
      const unsigned version = msg.version();

      auto ctx = root.WithCancel();
      auto done = std::make_shared<std::atomic<bool>>(false);
      if (!too_large) asio::co_spawn(io, WatchHangup(c, ctx, done), asio::detached);
      Response resp = co_await RunServe(std::move(req), ctx);
      done->store(true);
      if (!too_large) {
        boost::system::error_code ig;
        c->stream.socket().cancel(ig);
      }
      ctx.Cancel();  // the request is over; release what waits on it

      http::response<http::string_body> res{static_cast<http::status>(resp.status), version};
      if (!resp.content_type.empty()) res.set(http::field::content_type, resp.content_type);
      for (auto& [k, v] : resp.headers) res.set(k, v);
      res.keep_alive(keep);
      res.body() = std::move(resp.body);
      res.prepare_payload();
      c->stream.expires_after(std::chrono::seconds(30));
      auto [wec, wn] = co_await http::async_write(c->stream, res, kUseAwaitable);
      if (!wec && too_large) co_await Linger(c);
      if (wec || !keep) break;
    }
    c->stream.expires_never();
    boost::system::error_code ig;
    c->stream.socket().shutdown(Local::socket::shutdown_both, ig);
    c->stream.socket().close(ig);
    std::lock_guard lock(mu);
    conns.erase(c);
  }
};

failure::Result<std::unique_ptr<Server>> Server::Listen(Options options, Serve serve) {
  auto impl = std::make_shared<Impl>(std::move(options), std::move(serve));
  const std::string& path = impl->opts.socket;
  ::unlink(path.c_str());
  boost::system::error_code ec;
  impl->acceptor.open(Local(), ec);
  if (!ec) impl->acceptor.bind(Local::endpoint(path), ec);
  if (ec) return failure::Fail(strfmt::Sprintf("listen unix %s: %s", path, ec.message()));
  // Mode and owner before listen(): nobody can connect before they hold.
  auto undo = [&](std::string what) {
    impl->acceptor.close(ec);
    ::unlink(path.c_str());
    return failure::Fail(strfmt::Sprintf("%s %s: %s", what, path, std::strerror(errno)));
  };
  if (::chmod(path.c_str(), 0600) != 0) return undo("chmod");
  if (impl->opts.owner_uid > 0 && ::geteuid() == 0) {
    int r;
    do {
      r = ::chown(path.c_str(), static_cast<uid_t>(impl->opts.owner_uid), static_cast<gid_t>(-1));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return undo("chown");
  }
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    errno = ec.value();
    return undo("listen");
  }
  asio::co_spawn(impl->io, impl->Accept(), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
  return std::unique_ptr<Server>(new Server(impl));
}

Server::~Server() { Stop(); }

const std::string& Server::socket() const { return impl_->opts.socket; }

void Server::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  impl_->root.Cancel();
  asio::post(impl_->io, [impl = impl_] {
    boost::system::error_code ig;
    impl->acceptor.close(ig);
    std::lock_guard lock(impl->mu);
    for (auto& c : impl->conns) c->stream.socket().close(ig);
  });
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->pool.join();
  ::unlink(impl_->opts.socket.c_str());
}

}  // namespace ostrel::remote
