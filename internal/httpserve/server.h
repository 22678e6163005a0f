#ifndef OSTREL_INTERNAL_HTTPSERVE_SERVER_H_
#define OSTREL_INTERNAL_HTTPSERVE_SERVER_H_

// The program's one HTTP/1.1 server (Boost.Beast over Asio), on a TCP
// address (optionally TLS) or a Unix-domain socket.
//
//   httpserve::Server::Options o;
//   o.tcp = "127.0.0.1:0";
//   auto s = httpserve::Server::Listen(o, [](const Request& r, ResponseWriter& w,
//                                            const core::Context& ctx) {
//     w.SetHeader("Content-Type", "text/plain");
//     w.Write("hello\n");
//   });
//   ... (*s)->Addr() ...  (*s)->Shutdown(5s);
//
// A header section over the header limit is answered 431; Options::screen
// looks at each request before its body is read (a refusal closes the
// connection unread) and gives its body limit; the bodies in flight share
// one budget in the process. A long answer (Stream) is written from the I/O
// thread and holds no worker.
//
// Connections are kept alive between requests. Requests are read on a few
// I/O threads (each connection stays on one); every handler call runs on
// a worker thread, so a handler that waits (on a lock, on the network)
// never holds up other connections. Each request has a context that ends
// when its client hangs up (also while a streamed answer is idle), when
// the handler's answer is complete, or at shut-down. A GET handler also answers HEAD: the server
// keeps the status and headers and drops the body.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/context.h"
#include "internal/failure/error.h"

namespace boost::asio::ssl {
class context;
}

namespace ostrel::httpserve {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Case-insensitive lookup of the first header of that name; empty when
// absent.
std::string_view FindHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string path;    // the target's path, without query (absolute-form reduced to its path)
  std::string body;
  bool too_large = false;  // the body passed the limit and was not read; `body` is empty
  std::string query;       // the text after '?', without it; empty when none
  std::string target;      // the request target as sent
  Headers headers;         // in the order sent
  std::string remote;      // the peer as "ip:port" ("[v6]:port"); empty on a Unix socket
  bool tls = false;        // the connection speaks TLS

  std::string_view Header(std::string_view name) const { return FindHeader(headers, name); }
};

// A whole answer, for handlers that build it at once.
struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Headers headers;
};

// Wakes a stream (ResponseWriter::Stream) from any thread. A wake that
// comes while the stream is busy is kept for its next wait.
class Wakeup {
 public:
  void Wake();
  // The stream's side: `target` runs on each Wake from now on (at once
  // when a wake is pending); Take says whether one came since the last Take.
  void Attach(std::function<void()> target);
  bool Take();

 private:
  std::mutex mu_;
  std::function<void()> target_;
  bool pending_ = false;
};

// The rest of a streamed answer: appends what is new to `out`; false when
// the answer is complete.
using StreamMore = std::function<bool(std::string& out)>;

// Where a handler writes its answer. Without Flush the answer is sent
// whole, with a Content-Length, when the handler returns. Flush sends the
// status and headers (chunked from then on) and everything written so far;
// later header changes are ignored. Only the handler's own thread may use
// the writer.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Replaces every earlier value of `name`.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Adds one more value (Set-Cookie).
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual void DeleteHeader(std::string_view name) = 0;
  virtual std::string_view GetHeader(std::string_view name) const = 0;
  // The status; the first call counts, later ones are ignored. 200 when
  // never called.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // False once the client is gone (the request context then has ended too).
  virtual bool Flush() = 0;
  // Hands the rest of the answer over: once the handler has returned, the
  // status and headers go out (chunked) and `more` is called at once, then
  // after each wake of `wake`, until it returns false or the request's
  // context ends; then `end` runs. The handler returns right after, so a
  // long answer holds no handler thread. False when the server already
  // runs as many streams as it takes (nothing was kept; answer 503).
  virtual bool Stream(std::shared_ptr<Wakeup> wake, StreamMore more, std::function<void()> end) = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&, const core::Context&)>;

// The clean form of a request path: one leading "/", no doubled slashes,
// no "." or ".." segments; a trailing slash is kept ("/a/./b/../c//" ->
// "/a/c/").
std::string CleanPath(std::string_view path);

// A handler for a function that builds a whole Response.
Handler WholeAnswers(std::function<Response(const Request&, const core::Context&)> serve);

// Writes `r` to `w` (status, Content-Type when set, headers, body).
void Send(ResponseWriter& w, const Response& r);

// A writer that keeps the answer in memory: for calling a handler in
// process (the desktop window) and in tests. Flush counts and succeeds.
class Recorder : public ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void AddHeader(std::string_view name, std::string_view value) override;
  void DeleteHeader(std::string_view name) override;
  std::string_view GetHeader(std::string_view name) const override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  bool Flush() override;
  // Runs the stream on the caller's thread until it completes or the
  // context given at construction ends.
  bool Stream(std::shared_ptr<Wakeup> wake, StreamMore more, std::function<void()> end) override;

  Recorder() = default;
  explicit Recorder(core::Context ctx) : ctx_(std::move(ctx)) {}

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  int flushes_ = 0;
  core::Context ctx_;
};

// Reads requests from `bytes` as a session reads them from a connection
// (the header limit, the body limit, the target reduced to path and query)
// and hands each whole one to `each`. Answers how reading ended: 0 at the
// end of the bytes (or of a request without keep-alive), 431 for a header
// section over the limit, 413 for a body over the limit, 400 for bytes that
// are no request. For the fuzz target.
int ReadRequests(std::string_view bytes, std::size_t header_limit, std::size_t body_limit,
                 const std::function<void(const Request&)>& each);

// The user id the kernel recorded for the peer of a connected Unix socket.
// Failure: "not a Unix socket connection" or the getsockopt error.
failure::Result<uid_t> PeerUID(int fd);

// What the server does with a request whose header section it has read,
// before any of its body.
struct Screened {
  // Set: sent at once with the connection's close; the body is not read.
  std::optional<Response> refusal;
  // This request's body limit; 0 keeps Options::body_limit.
  std::size_t body_limit = 0;
};

// The bytes of request bodies all servers of the process read at once; a
// body that does not fit is refused with 503.
inline constexpr std::size_t kBodyBudget = 96u << 20;

class Server {
 public:
  // Called with each accepted connection's descriptor before anything is
  // read; false closes the connection at once.
  using Admit = std::function<bool(int fd)>;

  struct Options {
    // Exactly one of the two. `tcp` is "host:port" (a host name is
    // resolved; port 0 takes a free port). `socket` is a path; a file
    // already there is removed first, the socket gets mode 0600.
    std::string tcp;
    std::string socket;
    // Unix socket only: when set and the process runs as root, the socket
    // file is given to this user (its group is kept).
    int owner_uid = -1;
    Admit admit;
    // TCP only: when set, every connection speaks TLS with this context.
    std::shared_ptr<boost::asio::ssl::context> tls;
    // Called on the I/O thread with each request (its body still empty).
    std::function<Screened(const Request&)> screen;
    // The answer of a refusal the server makes itself (431, 503, 400);
    // unset gives plain text.
    std::function<Response(int status, std::string_view message)> refusal;
    // Zero means no cap. Over a cap a new connection is closed at once.
    std::size_t max_conns = 0;
    std::size_t max_conns_per_client = 0;  // by the peer's address
    std::size_t max_streams = 0;
    // Accepting pauses while fewer descriptors than this are left below
    // the soft limit (so that the engine's own reserve stays free).
    std::size_t descriptor_reserve = 0;
    int workers = 8;  // threads for handler calls
    // Threads reading and writing connections; 0 picks one per four cores,
    // at most four.
    int io_threads = 0;
    // A body over the limit is not read: the handler sees too_large, the
    // answer closes the connection.
    std::size_t body_limit = 64u << 20;
    std::size_t header_limit = 64u << 10;  // request line and every header
    // Zero means no limit. The header limit runs from the request's first
    // byte (and on a new connection from the accept); idle is the wait for
    // that byte between requests. The body has a whole limit and one for
    // each gap between its bytes.
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{0};
    std::chrono::milliseconds body_gap_timeout{0};
    std::chrono::milliseconds idle_timeout{0};
    std::chrono::milliseconds write_timeout{0};
    // Called once, from an I/O thread, when accepting stops by itself
    // with an error (not after Shutdown or Stop).
    std::function<void(failure::Error)> on_fail;
  };

  // Binds, listens and serves on threads of its own until Shutdown or
  // Stop. Failure on TCP: "listen tcp <addr>: bind: address already in use"
  // and the like; on a Unix socket: "listen unix <path>: <reason>".
  static failure::Result<std::unique_ptr<Server>> Listen(Options options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The address the listener has: "127.0.0.1:43123", "[::1]:43123", or
  // the socket path.
  const std::string& Addr() const;

  // Graceful: stops accepting, ends every request context at once, closes
  // idle connections, lets answers in progress finish for at most `drain`,
  // then Stop().
  void Shutdown(std::chrono::milliseconds drain);
  // Closes the listener and every connection, ends running request
  // contexts, waits for the threads and removes the socket file. Idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::httpserve

#endif  // OSTREL_INTERNAL_HTTPSERVE_SERVER_H_
