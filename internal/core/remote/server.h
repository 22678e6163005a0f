#ifndef OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_
#define OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_

// The HTTP/1.1 server of the helper protocol on a Unix-domain stream socket:
// the program's one HTTP server (internal/httpserve) with the helper's
// limits. Each answer is computed on a worker thread with a request context
// that ends when the client hangs up, so a slow engine call never stalls
// other connections.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/failure/error.h"
#include "internal/httpserve/server.h"

namespace ostrel::remote {

using Request = httpserve::Request;
using Response = httpserve::Response;
using httpserve::PeerUID;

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

  explicit Server(std::unique_ptr<httpserve::Server> server) : server_(std::move(server)) {}

 private:
  std::unique_ptr<httpserve::Server> server_;
};

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_SERVER_H_
