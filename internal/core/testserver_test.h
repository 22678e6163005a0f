#ifndef OSTREL_INTERNAL_CORE_TESTSERVER_TEST_H_
#define OSTREL_INTERNAL_CORE_TESTSERVER_TEST_H_

// A scripted HTTP server for the client's tests: on 127.0.0.1, plain or
// TLS, one connection at a time; each answer is the raw bytes a handler
// gives for the request, and the server closes after it. It also keeps
// every request head it saw.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/httpclient.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::testing {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers as received
};

// The answer that keeps the connection open, unanswered, until the client
// goes away.
inline constexpr std::string_view kHold = "\x01hold";

class TestServer {
 public:
  using Handler = std::function<std::string(const SeenRequest&)>;
  explicit TestServer(Handler handler, const proxycore::prototest::Cert* tls = nullptr);
  ~TestServer();
  std::uint16_t port() const { return port_; }
  std::vector<SeenRequest> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// "HTTP/1.1 <status>\r\n<headers>Content-Length: N\r\n\r\n<body>".
std::string Answer(std::string_view status, std::string_view body, std::string_view headers = {});

// A dial function that connects to 127.0.0.1:<port> whatever the address.
DialFunc DialLoopback(std::uint16_t port);

// Runs a coroutine on a fresh io_context to its end.
template <class T>
T RunIO(proxycore::Awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

}  // namespace ostrel::core::testing

#endif  // OSTREL_INTERNAL_CORE_TESTSERVER_TEST_H_
