#ifndef OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_
#define OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_

// The HTTP/1.1 server of the helper protocol on a Unix-domain stream socket
// (Boost.Beast over an Asio acceptor). Requests are read on the I/O thread;
// each answer is computed on a worker thread with a request context that
// ends when the client hangs up, so a slow engine call never stalls other
// connections.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/failure/error.h"

namespace ostrel::remote {

struct Request {
  std::string method;
  std::string path;  // the target without its query
  std::string body;
  bool too_large = false;  // the body passed the limit and was not read to its end
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The user id the kernel recorded for the peer of a connected Unix socket.
// Failure: "not a Unix socket connection" or the getsockopt error.
failure::Result<uid_t> PeerUID(int fd);

class Server {
 public:
  using Serve = std::function<Response(const Request&, const core::Context&)>;
  // Called with each accepted connection's descriptor before anything is
  // read; false closes the connection at once.
  using Admit = std::function<bool(int fd)>;

  struct Options {
    std::string socket;  // a file already at the path is removed first
    // When set and the process runs as root, the socket file is given to
    // this user (its group is kept).
    int owner_uid = -1;
    Admit admit;
    int workers = 8;  // threads for Serve calls
    std::size_t body_limit = 64u << 20;
    std::chrono::milliseconds header_timeout{10000};
    std::chrono::milliseconds body_timeout{60000};
    std::chrono::milliseconds idle_timeout{90000};  // between requests of one connection
  };

  // Binds and listens, then serves on a thread of its own until Stop().
  // The socket file gets mode 0600.
  static failure::Result<std::unique_ptr<Server>> Listen(Options options, Serve serve);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, ends running request
  // contexts, waits for the threads and removes the socket file. Idempotent.
  void Stop();
  const std::string& socket() const;

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_
