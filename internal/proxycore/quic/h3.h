#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_H3_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_H3_H_

// HTTP/3 on a quic::Connection through nghttp3: single requests from a
// client, and a small request handler for servers. The session owns the
// control and QPACK streams and must live as long as the connection is used.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/quic/quic.h"

struct nghttp3_conn;

namespace ostrel::proxycore::quic {

struct Header {
  std::string name, value;
};

struct H3Message {
  // Requests: method, authority, path; responses: status.
  std::string method, authority, path;
  int status = 0;
  std::vector<Header> headers;  // regular fields, lower-case names
  std::string body;
  // The first field of that name, or "".
  std::string Get(std::string_view name) const;
};

class H3Session : public App {
 public:
  // Handles a request on a server; the answer goes back on its stream.
  using Handler = std::function<H3Message(const H3Message& request)>;

  // Opens the control and QPACK streams of a client.
  static failure::Result<std::shared_ptr<H3Session>> Client(ConnectionPtr c);
  // A server session; `wants(id)` says which client bidirectional streams
  // carry HTTP/3 (the rest are left to AcceptStream).
  static failure::Result<std::shared_ptr<H3Session>> Server(ConnectionPtr c, Handler handler,
                                                            std::function<bool(std::int64_t)> wants);
  ~H3Session() override;

  // One request and its whole answer within `timeout` (0: no limit of its
  // own; the caller's cancellation ends the wait).
  Awaitable<failure::Result<H3Message>> Request(H3Message request, std::chrono::milliseconds timeout);
  // The server turned the early data away: the session's streams are gone
  // and its requests failed; a new session on the connection starts over.
  bool EarlyRejected() const { return early_rejected_; }

  // App
  void OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) override;
  void OnStreamAcked(std::int64_t id, std::uint64_t n) override;
  void OnStreamClose(std::int64_t id, std::uint64_t app_error) override;
  void OnStreamReset(std::int64_t id) override;
  int Pull(std::int64_t& id, bool& fin, Vec* vec, int cap) override;
  void Written(std::int64_t id, std::size_t n) override;
  void Blocked(std::int64_t id) override;
  void Unblocked(std::int64_t id) override;
  bool WantsStream(std::int64_t id) override;
  void EarlyDataRejected() override;

  struct Exchange;
  struct Callbacks;

 private:
  H3Session(ConnectionPtr c);
  failure::Status Bind();
  void Abort(int rv);
  bool Respond(::nghttp3_conn* conn, std::int64_t id, Exchange& x);

  ConnectionPtr c_;
  ::nghttp3_conn* h3_ = nullptr;
  bool server_ = false, early_rejected_ = false;
  Handler handler_;
  std::function<bool(std::int64_t)> wants_;
  std::unordered_map<std::int64_t, std::unique_ptr<Exchange>> exchanges_;
  asio::steady_timer signal_;
};

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_H3_H_
