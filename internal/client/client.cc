/*
 * Turns one API call into one HTTP exchange with the local daemon and sorts its failures into
 * api::Error values. Client::New takes address, token and process id from the endpoint file.
 * Exchange builds the request, runs the Send coroutine on an io_context of its own and blocks
 * until it ends, while DialEndpoint opens the connection. Send notes its progress in an Answer
 * that Exchange owns, which is how a daemon that cannot be reached is told from an answer that
 * broke off. Answering and WaitGone poll the status route on top of this.
 */
#include "internal/client/client.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <utility>

#include "internal/core/httpclient.h"
#include "internal/daemon/api/server.h"
#include "internal/duration/duration.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::client {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

api::Error Unavailable(std::string message, std::string suggestion, bool retryable) {
  return api::NewError(api::kUnavailable, std::move(message), std::move(suggestion), retryable);
}

api::Error NotRunning() {
  return Unavailable("ostrel daemon is not running", "start it with `ostrel daemon run` (or open the Ostrel app)",
                     false);
}

api::Error Unreadable(std::string_view cause) {
  return Unavailable("cannot read daemon file: " + std::string(cause), "", true);
}

// What came back from one exchange.
struct Answer {
  int status = 0;
  std::string status_line;
  std::string body;
  bool sent = false;  // an answer header arrived: later failures are read failures
};

// Fills *partial step by step, so the caller can see how far the exchange got even when an error
// is returned. `partial` must outlive the coroutine.
proxycore::Awaitable<failure::Result<Answer>> Send(core::Context ctx, core::HTTPClientOptions opts,
                                                   core::HTTPRequest req, Answer* partial) {
  auto resp = co_await core::HTTPSend(ctx, std::move(opts), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  // Set before the body is read: if the body then breaks off, Exchange passes on the read error
  // and does not call the daemon unreachable.
  partial->sent = true;
  partial->status = (*resp)->status;
  partial->status_line = (*resp)->StatusLine();
  // In effect no size cap; the time limit in the context bounds the read.
  auto body = co_await (*resp)->ReadAll(std::numeric_limits<std::size_t>::max() / 2);
  (*resp)->Close();
  if (!body) co_return std::unexpected(body.error());
  partial->body = std::move(body->data);
  co_return std::move(*partial);
}

}  // namespace

// The lambda is a coroutine, so `timeout` lives in the closure and not in the coroutine frame: the
// returned function must stay alive until the dial has ended.
core::DialFunc DialEndpoint(std::chrono::nanoseconds timeout) {
  return [timeout](const core::Context&, std::string,
                   std::string address) -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
    auto hp = netaddr::SplitHostPort(address);
    if (!hp) co_return std::unexpected(hp.error());
    auto port = netaddr::ParsePort(hp->port);
    if (!port) co_return std::unexpected(port.error());
    std::vector<netaddr::Addr> addrs;
    if (auto a = netaddr::Addr::Parse(hp->host)) {
      addrs.push_back(*a);
    } else if (text::EqualFold(hp->host, "localhost")) {
      // Fixed addresses instead of a name lookup, so resolver settings cannot send "localhost"
      // elsewhere. IPv4 is listed first.
      addrs = {*netaddr::Addr::Parse("127.0.0.1"), *netaddr::Addr::Parse("::1")};
    } else {
      co_return failure::Fail("dial tcp " + address + ": the daemon's address is not a loopback address");
    }
    auto ex = co_await asio::this_coro::executor;
    co_return co_await proxycore::adapter::ConnectTCP(ex, addrs, *port, timeout);
  };
}

// An empty code becomes kInternal. Code, message and details are carried over, nothing else.
api::Error FromFailure(const failure::Error& e) {
  api::Error out = api::NewError(e.code.empty() ? api::kInternal : std::string_view(e.code), e.message);
  out.details = e.details;
  return out;
}

api::Result<Client> Client::New(const std::string& home) {
  const std::filesystem::path file = std::filesystem::path(home) / daemon::kEndpointFile;
  struct stat st {};
  // lstat looks at the link itself, so a symlink fails the regular-file check below even if its
  // target is private.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::unexpected(NotRunning());
    return std::unexpected(Unreadable(std::strerror(errno)));
  }
  // The file names where to send the token: only one this user alone can
  // have written counts.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0600) {
    // The mask 07777 includes the setuid, setgid and sticky bits, and the mode must equal 0600
    // exactly: 0640 is refused, and so is the stricter 0400.
    return std::unexpected(Unavailable(strfmt::Sprintf("daemon file %s is not private", file.string()), "", false));
  }
  auto ep = daemon::ReadEndpoint(home);
  if (!ep) {
    // The file can vanish between lstat and this read; that counts as not running, just like a
    // file missing from the start.
    if (ep.error().Is(failure::kNotFound)) return std::unexpected(NotRunning());
    return std::unexpected(Unreadable(ep.error().message));
  }
  return Client("http://" + ep->addr, ep->token, ep->pid);
}

core::HTTPRequest Client::Request(std::string_view method, std::string_view path) const {
  core::HTTPRequest req;
  req.method = std::string(method);
  req.url = base_ + std::string(path);
  req.headers.push_back({"Authorization", "Bearer " + token_});
  return req;
}

api::Result<std::string> Client::Exchange(const core::Context& ctx, std::string_view method, std::string_view path,
                                          std::optional<std::string> body) const {
  core::HTTPRequest req = Request(method, path);
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = std::move(*body);
  }
  core::HTTPClientOptions opts;
  opts.dial = DialEndpoint(limit_);
  opts.idle_timeout = std::chrono::nanoseconds(0);  // only the exchange limit
  // Ends when the caller's context ends or the limit passes, whichever is first; the error
  // handling below compares the two contexts to tell which it was.
  const core::Context limited = ctx.WithTimeout(limit_);

  Answer partial;
  // A private io_context per call shares nothing between simultaneous calls. run() returns once
  // Send has finished, so get() does not wait and `partial` is still alive for the whole
  // coroutine.
  asio::io_context io;
  auto done = asio::co_spawn(io, Send(limited, std::move(opts), std::move(req), &partial), asio::use_future);
  io.run();
  failure::Result<Answer> got = done.get();

  if (!got) {
    // Checked first, because a timeout would otherwise look like a connection error. If the
    // caller's own context has ended as well, the limit is not blamed.
    if (limited.Done() && !ctx.Done()) {
      api::Error e = Unavailable(strfmt::Sprintf("ostrel daemon did not answer within %s; the work may still be running",
                                                 duration::Format(limit_)),
                                 "", true);
      return std::unexpected(e);
    }
    if (got.error().message.starts_with("http: bad URL")) return std::unexpected(FromFailure(got.error()));
    if (partial.sent) return std::unexpected(FromFailure(got.error()));
    // A daemon file whose process is gone was left by a run that did not
    // end in order (killed, crashed, the power lost).
    if (pid_ > 0 && ::kill(static_cast<pid_t>(pid_), 0) != 0 && errno == ESRCH) {
      // Signal 0 only tests whether the process exists. ESRCH alone proves it gone; EPERM means it
      // lives under another user and falls through to the general message. Zero and negative ids
      // are excluded because kill would address process groups.
      return std::unexpected(Unavailable(
          strfmt::Sprintf("cannot reach ostrel daemon: %s; its last run (process %d) ended abnormally",
                          got.error().message, pid_),
          "start it again with `ostrel daemon run`", true));
    }
    return std::unexpected(Unavailable("cannot reach ostrel daemon: " + got.error().message,
                                       "start it with `ostrel daemon run`", true));
  }
  if (got->status < 300) return std::move(got->body);
  if (auto t = tree::ReadJSON(got->body)) {
    // An object without a code is not taken as the service's error; it falls through to the plain
    // HTTP text below.
    if (auto e = tree::Decode<api::Error>(*t); e && !e->code.empty()) return std::unexpected(std::move(*e));
  }
  return std::unexpected(api::NewError(
      api::kInternal, strfmt::Sprintf("HTTP %s: %s", got->status_line, std::string(text::TrimSpace(got->body)))));
}

bool Answering(const std::string& home) {
  auto c = Client::New(home);
  if (!c) return false;
  // An error status such as 401 also yields false, so a service that rejects the token counts as
  // not answering.
  return c->Do(core::Context().WithTimeout(1s), api::routes::kGetStatus, nullptr, nullptr).has_value();
}

failure::Status WaitGone(const std::string& home, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Asks before looking at the deadline, so an idle folder succeeds at once even with a zero
  // limit. Each round builds a new Client and so reads the endpoint file again. The wait can
  // overrun `limit` by one pause and one slow ask.
  while (Answering(home)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return failure::Fail(strfmt::Sprintf("the previous Ostrel for %s did not quit within %s; quit it and open Ostrel again",
                                           home, duration::Format(limit)));
    }
    std::this_thread::sleep_for(300ms);
  }
  return failure::Ok();
}

}  // namespace ostrel::client
