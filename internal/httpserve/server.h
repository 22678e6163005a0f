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

  int status() const { return status_ == 0 ? 200 : status_; }
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }

 private:
  int status_ = 0;
  Headers headers_;
  std::string body_;
  int flushes_ = 0;
};

// The user id the kernel recorded for the peer of a connected Unix socket.
// Failure: "not a Unix socket connection" or the getsockopt error.
failure::Result<uid_t> PeerUID(int fd);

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
    int workers = 8;  // threads for handler calls
    // Threads reading and writing connections; 0 picks one per four cores,
    // at most four.
    int io_threads = 0;
    // A body over the limit is not read: the handler sees too_large, the
    // answer closes the connection.
    std::size_t body_limit = 64u << 20;
    std::size_t header_limit = 1u << 20;
    // Zero means no limit. The header limit runs from the request's first
    // byte; idle is the wait for that byte between requests.
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{0};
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
