#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_THREAD_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_THREAD_H_

// A QUIC server on a thread of its own, the base of the protocol servers
// that tests and benchmark peers run against the outbounds.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "internal/proxycore/quic/quic.h"

namespace ostrel::proxycore::quic::testing {

inline asio::ip::udp::endpoint Loopback(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The derived server keeps one State (with a `conn`) per connection in
// states_, and calls Stop() first thing in its destructor, before its own
// members go.
template <class State>
class ServerThread {
 public:
  std::uint16_t port() const { return server_->port(); }

 protected:
  explicit ServerThread(std::uint64_t close_code) : close_code_(close_code) {}
  ~ServerThread() = default;

  // Listens on a free loopback port; every new connection goes to `serve`
  // on the thread. Throws when no port can be bound.
  void Start(const ServerOptions& o, std::function<void(ConnectionPtr)> serve,
             std::shared_ptr<PacketFilter> filter = nullptr) {
    auto s = Server::Listen(io_.get_executor(), Loopback(0), o, std::move(serve), std::move(filter));
    if (!s) throw std::runtime_error(s.error().message);
    server_ = std::move(*s);
    thread_ = std::thread([this] { io_.run(); });
  }

  void Stop() {
    asio::post(io_, [this] { CloseAll(); });
    server_->Close();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // On the server's thread.
  void CloseAll() {
    for (auto& st : states_) st->conn->Close(close_code_);
    states_.clear();
  }

  // Hands each stream the peer opens to `handle(st, stream)`.
  template <class Handle>
  Awaitable<void> AcceptStreams(std::shared_ptr<State> st, Handle handle) {
    for (;;) {
      auto s = co_await st->conn->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(io_, handle(st, std::move(*s)), asio::detached);
    }
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<State>> states_;

 private:
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
  std::uint64_t close_code_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

}  // namespace ostrel::proxycore::quic::testing

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_THREAD_H_
