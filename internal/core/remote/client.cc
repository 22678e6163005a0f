/*
 * Carries each operation of the client as one HTTP POST with a JSON body over a Unix socket and
 * turns the answer into a value or an error. A public method fills a request struct and goes
 * through `quick`, `slow` or the templated `call`, which encode it and hand the text to the raw
 * `call`. That one blocks its caller while `Transport` runs the exchange as a coroutine on its own
 * I/O thread, on a pooled connection or a new one. Status codes become errors in the raw `call`;
 * methods that know a route may be absent then look for kNotSupported. Beside the pool, the only
 * state that changes between calls is `no_count_`, which `Start` clears.
 */
#include "internal/core/remote/client.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "internal/core/remote/protocol.h"
#include "internal/failure/try.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/strfmt/format.h"

namespace ostrel::remote {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Local = asio::local::stream_protocol;
using proxycore::kUseAwaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kPrefix = "Ostrel Helper: ";

// A failure of the transport: the cause's text behind the prefix, its code
// kept when it has one (a context's end), else kUnreachable.
failure::Error Unreachable(const failure::Error& cause) {
  // Works on a copy, so the caller's error stays as it was. A deadline error keeps its own code
  // here, which lets callers tell a timeout from a helper that is not there.
  failure::Error e = cause;
  e.message = std::string(kPrefix) + cause.message;
  if (e.code.empty()) e.code = std::string(dual::kUnreachable);
  return e;
}

// A Boost error arrives without a code of this program, so this overload always ends in
// kUnreachable.
failure::Error Unreachable(const boost::system::error_code& ec) {
  return Unreachable(failure::Error{{}, ec.message(), {}});
}

struct Answer {
  int status = 0;
  std::string status_line;  // "502 Bad Gateway"
  std::string body;
};

}  // namespace

failure::Error ErrNotSupported() {
  return failure::Error{std::string(kNotSupported), "Ostrel Helper: not supported by this version", {}};
}

// The path is a by-value parameter of a lambda without captures, so the coroutine frame owns it
// and does not refer back to the closure. A failed connect names the path, as in "dial unix
// /x.sock: No such file or directory"; Exchange adds the prefix.
proxycore::Awaitable<failure::Result<Local::socket>> dialEndpoint(const core::Context& ctx, std::string path) {
  auto op = [](std::string path) -> proxycore::Awaitable<failure::Result<Local::socket>> {
    Local::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(Local::endpoint(path), kUseAwaitable);
    if (ec) co_return failure::Fail(strfmt::Sprintf("dial unix %s: %s", path, ec.message()));
    co_return std::move(s);
  };
  co_return co_await core::RunWithin(ctx, op(std::move(path)));
}

// The I/O thread and the pool of idle connections.
struct Client::Transport {
  struct Idle {
    Local::socket socket;
    Clock::time_point since;
  };
  // The helper closes a connection idle for 90 s; ours retire earlier.
  static constexpr auto kIdleLife = std::chrono::seconds(45);
  static constexpr std::size_t kReadRoom = 64 << 10;

  asio::io_context io;
  // Keeps `io.run()` from returning while no operation is pending. It stands before `thread`, so
  // the guard is in place when the thread enters `run()`; without it the loop could end before the
  // first call.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::mutex mu;
  // Ordered by `since`, oldest first, because PutIdle takes the time under the lock and appends.
  // Guarded by `mu`.
  std::vector<Idle> idle;

  Transport() : thread([this] { io.run(); }) {}
  ~Transport() {
    work.reset();
    asio::post(io, [this] {
      std::lock_guard lock(mu);
      idle.clear();
    });
    io.stop();
    // After the join no handler can run any more, so the pool can be emptied from this thread.
    thread.join();
    idle.clear();
  }

  // Takes the most recently used connection first. One that sat for 10 s is returned; one that sat
  // for 50 s is over the 45 s limit, is dropped and thereby closed, and the loop goes on. As the
  // entries below it are older still, such a miss empties the pool and the caller dials.
  std::optional<Local::socket> TakeIdle() {
    std::lock_guard lock(mu);
    while (!idle.empty()) {
      Idle i = std::move(idle.back());
      idle.pop_back();
      if (Clock::now() - i.since < kIdleLife) return std::move(i.socket);
    }
    return std::nullopt;
  }
  void PutIdle(Local::socket s) {
    std::lock_guard lock(mu);
    if (idle.size() >= kMaxIdle) return;  // the socket closes as it goes
    idle.push_back(Idle{std::move(s), Clock::now()});
  }

  // One request on one connection. `sent_nothing` tells whether a failure
  // came before any byte of an answer, so that a reused connection the
  // helper had already closed can be retried on a fresh one.
  static proxycore::Awaitable<failure::Result<Answer>> Once(Local::socket& s, const http::request<http::string_body>& req,
                                                          bool& keep, bool& nothing_back) {
    nothing_back = true;
    auto [wec, wn] = co_await http::async_write(s, req, kUseAwaitable);
    if (wec) co_return failure::Fail(Unreachable(wec));
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.header_limit(1u << 20);
    // Lifts the parser's default limit on the body, which would make a large answer fail.
    parser.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, parser, kUseAwaitable);
    if (hec) co_return failure::Fail(Unreachable(hec));
    // The helper has taken up the request by now, so a later failure is final and Exchange does
    // not send it again.
    nothing_back = false;
    // Each read asks for the room the buffer has, so a long answer would
    // otherwise come in hundreds of small reads.
    if (!parser.is_done()) {
      std::uint64_t room = kReadRoom;
      // With a Content-Length of 300 only 300 bytes are reserved; with 1,000,000, or with no
      // length given, it is 65,536. The size is added to what the header read has already left in
      // the buffer.
      if (auto len = parser.content_length()) room = std::min<std::uint64_t>(room, *len);
      buf.reserve(buf.size() + static_cast<std::size_t>(room));
    }
    auto [rec, rn] = co_await http::async_read(s, buf, parser, kUseAwaitable);
    if (rec) co_return failure::Fail(Unreachable(rec));
    auto& msg = parser.get();
    // Bytes left over behind the answer would be read as the start of the next one, so such a
    // connection is not reused even if the helper would keep it open.
    keep = msg.keep_alive() && buf.size() == 0;
    Answer a;
    a.status = static_cast<int>(msg.result_int());
    a.status_line = std::to_string(a.status);
    if (!msg.reason().empty()) a.status_line += " " + std::string(msg.reason());
    a.body = std::move(msg.body());
    co_return a;
  }

  // Bounded by the context twice: dialEndpoint applies it to the connect, and the raw `call` to
  // the exchange as a whole. The strings come by value because the coroutine outlives the
  // expressions that made them.
  proxycore::Awaitable<failure::Result<Answer>> Exchange(const core::Context& ctx, std::string socket_path,
                                                         std::string target, std::string body) {
    // POST http://helper<path>: the host means nothing, every connection
    // goes to the socket.
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "helper");
    req.set(http::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = std::move(body);
    // Sets Content-Length from the body, so it has to follow the assignment of the body.
    req.prepare_payload();
    // Two rounds at most. Round 0 may use a pooled connection; if that one fails before an answer
    // header, round 1 dials, and since `reused` is then false its result is returned whatever it
    // is. Once takes the request by const reference, so the same request can go out twice.
    for (int attempt = 0;; ++attempt) {
      std::optional<Local::socket> s = attempt == 0 ? TakeIdle() : std::nullopt;
      const bool reused = s.has_value();
      if (!s) {
        auto d = co_await dialEndpoint(ctx, socket_path);
        if (!d) co_return failure::Fail(Unreachable(d.error()));
        s.emplace(std::move(*d));
      }
      bool keep = false, nothing_back = true;
      auto a = co_await Once(*s, req, keep, nothing_back);
      if (!a && reused && nothing_back) continue;
      if (a && keep) PutIdle(std::move(*s));
      co_return a;
    }
  }
};

// Opens no connection: the first call does, so a wrong socket path shows up there and not here.
// The constructor is private, which rules out make_shared.
std::shared_ptr<Client> Client::Dial(std::string socket, Deadlines deadlines) {
  return std::shared_ptr<Client>(new Client(std::move(socket), deadlines));
}

Client::Client(std::string socket, Deadlines deadlines)
    : socket_(std::move(socket)), deadlines_(deadlines), transport_(std::make_unique<Transport>()) {}

// Defined here because the unique_ptr needs the complete Transport to delete it, and the header
// only declares that type.
Client::~Client() = default;

// Must not run on the transport's I/O thread: that thread has to drive the coroutine this call
// waits for. `answer` is written only on status 200.
failure::Status Client::call(const core::Context& ctx, std::string_view path, std::string body, std::string* answer) {
  if (body.empty()) body = "{}";
  auto* t = transport_.get();
  // Everything the coroutine needs is passed by value, so its frame holds its own context and
  // strings for as long as it runs.
  auto op = [](Transport* t, core::Context ctx, std::string sock, std::string target,
               std::string body) -> proxycore::Awaitable<failure::Result<Answer>> {
    auto r = co_await core::RunWithin(ctx, t->Exchange(ctx, std::move(sock), std::move(target), std::move(body)));
    // Errors from Exchange already bear the prefix. One raised by RunWithin itself, such as the
    // end of the context, does not, and gets it here; the test on the start of the message avoids
    // a doubled prefix.
    if (!r && r.error().message.rfind(kPrefix, 0) != 0) co_return failure::Fail(Unreachable(r.error()));
    co_return r;
  };
  OSTREL_TRY_ASSIGN(auto r,
                    core::RunBlocking(t->io.get_executor(), op(t, ctx, socket_, std::string(path), std::move(body))));
  if (r.status == 404) return failure::Fail(ErrNotSupported());
  if (r.status == 200) {
    if (answer) *answer = std::move(r.body);
    return failure::Ok();
  }
  // The helper's own message is passed on without the prefix: {"Error":"core cannot fetch"} gives
  // just that text. An empty message or a body that does not decode falls through to the status
  // line, as in "Ostrel Helper: HTTP 502 Bad Gateway".
  if (auto e = ReadBody<ErrResp>(r.body); e && !e->error.empty()) return failure::Fail(e->error);
  return failure::Fail(std::string(kPrefix) + "HTTP " + r.status_line);
}

// A null `req` sends "{}", and a null `target` leaves the body of a 200 undecoded. `target` is
// assigned last, so a failed call or a body that does not parse leaves it untouched.
template <class Req, class Ans>
failure::Status Client::call(const core::Context& ctx, std::string_view path, const Req* req, Ans* target) {
  std::string body = req ? WriteBody(*req) : std::string("{}");
  if (!target) return call(ctx, path, std::move(body), nullptr);
  std::string answer;
  if (auto s = call(ctx, path, std::move(body), &answer); !s) return s;
  OSTREL_TRY_ASSIGN(auto v, ReadBody<Ans>(answer));
  *target = std::move(v);
  return failure::Ok();
}

// The time starts here and covers connect, retry and answer together, not each of them.
template <class Req, class Ans>
failure::Status Client::quick(std::string_view path, const Req* req, Ans* target) {
  return call(core::Context().WithTimeout(deadlines_.quick), path, req, target);
}

template <class Req, class Ans>
failure::Status Client::slow(std::string_view path, const Req* req, Ans* target) {
  return call(core::Context().WithTimeout(deadlines_.slow), path, req, target);
}

namespace {
// Gives the null pointers below a type. The templates still compile their encode and decode
// branches for it, though a null pointer never reaches them.
struct None {
  static constexpr auto kFields = std::tuple{};
};
constexpr const None* kNoReq = nullptr;
constexpr None* kNoAns = nullptr;
}  // namespace

// --- helper-only ---

failure::Status Client::Ping(const core::Context& ctx) { return call(ctx, "/info", kNoReq, kNoAns); }

// A failed call and an empty version both give an empty string; OstrelVersionContext reports the
// error instead.
std::string Client::OstrelVersion() {
  InfoResp info;
  if (!quick("/info", kNoReq, &info)) return {};
  return info.ostrel;
}

failure::Result<std::string> Client::OstrelVersionContext(const core::Context& ctx) {
  InfoResp info;
  OSTREL_RETURN_IF_ERROR(call(ctx, "/info", kNoReq, &info));
  return info.ostrel;
}

failure::Result<dual::LogBatch> Client::Logs(const core::Context& ctx, std::int64_t since, std::string_view level) {
  LogsReq req{since, std::string(level)};
  LogsResp resp;
  OSTREL_RETURN_IF_ERROR(call(ctx, "/logs", &req, &resp));
  return dual::LogBatch{std::move(resp.lines), resp.next, std::move(resp.boot)};
}

failure::Result<std::string> Client::NetworkState() {
  std::string raw;
  // A std::string body picks the raw overload: the answer is JSON text.
  OSTREL_RETURN_IF_ERROR(
      call(core::Context().WithTimeout(deadlines_.network), "/network-state", std::string("{}"), &raw));
  while (!raw.empty() && (raw.back() == '\n' || raw.back() == '\r')) raw.pop_back();
  return raw;
}

// --- Core ---

failure::Status Client::Check(std::string_view config) {
  // The config travels as core::Bytes, which is written in base64: "cfg" goes out as "Y2Zn".
  StartReq req{core::Bytes{std::string(config)}};
  return slow("/check", &req, kNoAns);
}

failure::Result<std::vector<core::GroupState>> Client::Groups() {
  std::vector<core::GroupState> groups;
  OSTREL_RETURN_IF_ERROR(quick("/groups", kNoReq, &groups));
  return groups;
}

std::string Client::Name() {
  InfoResp info;
  // Never empty-handed for the caller: a failed call and an empty name both lead to the built-in
  // name.
  if (!quick("/info", kNoReq, &info) || info.name.empty()) return std::string(proxycore::instance::kName);
  return info.name;
}

// False also when the helper cannot be reached or its answer cannot be read, so it is no proof
// that the engine has stopped.
bool Client::Running() {
  InfoResp info;
  return quick("/info", kNoReq, &info) && info.running;
}

failure::Status Client::Select(std::string_view group, std::string_view member) {
  SelectReq req{std::string(group), std::string(member)};
  return quick("/select", &req, kNoAns);
}

failure::Status Client::Start(std::string_view config) {
  // Makes ConnectionCount ask the counter route again after a start. It is cleared before the
  // request, so a start that fails has the same effect.
  no_count_.store(false);
  StartReq req{core::Bytes{std::string(config)}};
  return slow("/start", &req, kNoAns);
}

failure::Status Client::Stop() { return quick("/stop", kNoReq, kNoAns); }

failure::Result<std::vector<core::Delay>> Client::Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                       std::string_view url, std::chrono::nanoseconds timeout) {
  // The cast cuts to whole milliseconds: 1500 ms stays 1500, 999,999 ns becomes 0. This timeout is
  // only data for the helper; the wait here is bounded by `ctx` alone.
  TestReq req{names, std::string(url), std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()};
  std::vector<core::Delay> out;
  OSTREL_RETURN_IF_ERROR(call(ctx, "/test", &req, &out));
  return out;
}

std::string Client::Version() {
  InfoResp info;
  if (!quick("/info", kNoReq, &info)) return {};
  return info.version;
}

// --- capabilities ---

failure::Result<std::int64_t> Client::ConnectionCount() {
  if (!no_count_.load()) {
    CountResp c;
    auto s = quick("/connection-count", kNoReq, &c);
    if (s) return c.connections;
    if (!s.error().Is(kNotSupported)) return std::unexpected(s.error());
    no_count_.store(true);
  }
  OSTREL_TRY_ASSIGN(auto list, Connections());
  return static_cast<std::int64_t>(list.size());
}

failure::Result<core::ClosedPage> Client::ClosedConnections(std::uint64_t since) {
  ClosedReq req{since};
  ClosedResp resp;
  if (auto s = quick("/closed", &req, &resp); !s) {
    // An empty page that hands back the caller's own position: asked from 7, it answers next = 7,
    // so the position does not move.
    if (s.error().Is(kNotSupported)) return core::ClosedPage{{}, since};
    return std::unexpected(s.error());
  }
  return core::ClosedPage{std::move(resp.conns), resp.next};
}

failure::Result<std::string> Client::Fetch(const core::Context& ctx, std::string_view outbound, std::string_view url) {
  FetchReq req{std::string(outbound), std::string(url), 0};
  core::Bytes body;
  OSTREL_RETURN_IF_ERROR(call(ctx, "/fetch", &req, &body));
  return std::move(body.data);
}

core::DownloadResult Client::Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                      std::int64_t max) {
  FetchReq req{std::string(outbound), std::string(url), max};
  DownloadResp resp;
  core::DownloadResult out;
  // The result type holds its own error, so a failure is stored there while `bytes` and `took`
  // keep their initial values.
  if (auto s = call(ctx, "/download", &req, &resp); !s) {
    out.error = s.error();
    return out;
  }
  out.bytes = resp.n;
  out.took = std::chrono::nanoseconds(resp.took_ns);
  return out;
}

failure::Result<core::DNSResponse> Client::QueryDNS(const core::Context& ctx, std::string_view name,
                                                    std::string_view qtype) {
  DnsReq req{std::string(name), std::string(qtype)};
  core::DNSResponse resp;
  if (auto s = call(ctx, "/dns", &req, &resp); !s) {
    // Only a missing route is reworded into advice for the user; other failures pass through with
    // message and code unchanged. ProbeGroup and Probe do the same.
    if (s.error().Is(kNotSupported)) {
      return failure::Fail("the Ostrel Helper is too old to answer DNS queries; install it again");
    }
    return std::unexpected(s.error());
  }
  return resp;
}

failure::Result<core::GroupProbe> Client::ProbeGroup(const core::Context& ctx, std::string_view group,
                                                     std::string_view dest, bool dry_run) {
  GroupProbeReq req{std::string(group), std::string(dest), dry_run};
  core::GroupProbe resp;
  if (auto s = call(ctx, "/group-probe", &req, &resp); !s) {
    if (s.error().Is(kNotSupported)) {
      return failure::Fail("the Ostrel Helper is too old to probe groups: update it (the app offers to)");
    }
    return std::unexpected(s.error());
  }
  return resp;
}

failure::Result<core::ProbeResponse> Client::Probe(const core::Context& ctx, std::string_view outbound,
                                                   const core::ProbeRequest& request) {
  ProbeReq req{std::string(outbound), request};
  core::ProbeResponse resp;
  if (auto s = call(ctx, "/probe", &req, &resp); !s) {
    if (s.error().Is(kNotSupported)) {
      return failure::Fail("the Ostrel Helper is too old to check services; install it again");
    }
    return std::unexpected(s.error());
  }
  return resp;
}

failure::Status Client::CloseConnection(std::string_view id) {
  CloseReq req{std::string(id)};
  return quick("/close", &req, kNoAns);
}

failure::Result<std::vector<core::Connection>> Client::Connections() {
  std::vector<core::Connection> out;
  OSTREL_RETURN_IF_ERROR(quick("/connections", kNoReq, &out));
  return out;
}

failure::Result<core::Traffic> Client::Totals() {
  TotalsResp resp;
  OSTREL_RETURN_IF_ERROR(quick("/totals", kNoReq, &resp));
  return core::Traffic{resp.up, resp.down};
}

}  // namespace ostrel::remote
