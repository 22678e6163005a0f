#ifndef OSTREL_INTERNAL_CORE_INPROC_TESTRELAY_TEST_H_
#define OSTREL_INTERNAL_CORE_INPROC_TESTRELAY_TEST_H_

// A TCP relay for tests, on 127.0.0.1, in front of one backend port: every
// chunk is held for the relay's delay of its direction before it is passed
// on (a latency, not a rate: later chunks do not wait for earlier delays to
// end). Delays and the mode can be changed while connections run. Modes:
//   kPass          relay (with the delays)
//   kStallAtOnce   accept, then pass nothing either way and keep it open
//   kStallAfter    pass until `exchanges` chunks went back to the client,
//                  then pass nothing more (a proxy's handshake done, then
//                  silence)
//   kReset         accept and reset the connection at once
// accepts() counts every connection accepted, whatever the mode.

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

namespace ostrel::core::inproc::testrelay {

namespace asio = boost::asio;

class DelayRelay {
 public:
  enum class Mode { kPass, kStallAtOnce, kStallAfter, kReset };
  using ms = std::chrono::milliseconds;

  explicit DelayRelay(int backend, ms up = ms(0), ms down = ms(0))
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), backend_(backend) {
    up_ = up.count();
    down_ = down.count();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~DelayRelay() {
    io_.stop();
    thread_.join();
  }
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  int accepts() const { return accepts_.load(); }

  // Client to backend, backend to client.
  void SetDelay(ms up, ms down) {
    up_ = up.count();
    down_ = down.count();
  }
  // Half of a round trip each way.
  void SetRoundTrip(ms rtt) { SetDelay(rtt / 2, rtt - rtt / 2); }
  // `exchanges` counts only for kStallAfter.
  void SetMode(Mode mode, int exchanges = 1) {
    exchanges_ = exchanges;
    mode_ = mode;
  }

 private:
  using tcp = asio::ip::tcp;

  struct Pipe {
    tcp::socket client, server;
    std::atomic<int> back{0};  // chunks passed back to the client
    explicit Pipe(asio::io_context& io, tcp::socket c) : client(std::move(c)), server(io) {}
  };
  // One direction's chunks waiting for their time.
  struct Queue {
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::string>> chunks;
    bool eof = false;
    asio::steady_timer signal;
    explicit Queue(asio::io_context& io) : signal(io, std::chrono::steady_clock::time_point::max()) {}
  };

  bool Stalled(const Pipe& p) const {
    Mode m = mode_.load();
    return m == Mode::kStallAtOnce || (m == Mode::kStallAfter && p.back.load() >= exchanges_.load());
  }

  asio::awaitable<void> Accept() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      ++accepts_;
      if (mode_.load() == Mode::kReset) {
        boost::system::error_code ignored;
        s.set_option(asio::socket_base::linger(true, 0), ignored);
        s.close(ignored);
        continue;
      }
      asio::co_spawn(io_, Serve(std::make_shared<Pipe>(io_, std::move(s))), asio::detached);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Pipe> p) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto [ec] = co_await p->server.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_)), tok);
    if (ec) co_return;
    auto up = std::make_shared<Queue>(io_);
    auto down = std::make_shared<Queue>(io_);
    asio::co_spawn(io_, Read(p, p->client, up, &up_), asio::detached);
    asio::co_spawn(io_, Write(p, p->server, up, false), asio::detached);
    asio::co_spawn(io_, Read(p, p->server, down, &down_), asio::detached);
    asio::co_spawn(io_, Write(p, p->client, down, true), asio::detached);
  }

  asio::awaitable<void> Read(std::shared_ptr<Pipe> p, tcp::socket& from, std::shared_ptr<Queue> q,
                             const std::atomic<long>* delay) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string buf(16384, '\0');
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tok);
      if (ec) break;
      q->chunks.emplace_back(std::chrono::steady_clock::now() + ms(delay->load()), buf.substr(0, n));
      q->signal.cancel();
    }
    q->eof = true;
    q->signal.cancel();
  }

  asio::awaitable<void> Write(std::shared_ptr<Pipe> p, tcp::socket& to, std::shared_ptr<Queue> q, bool back) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      if (q->chunks.empty() || Stalled(*p)) {
        if (q->eof && q->chunks.empty()) break;
        // Woken by a new chunk, or every 10 ms to see a changed mode.
        q->signal.expires_after(ms(10));
        co_await q->signal.async_wait(tok);
        continue;
      }
      auto [at, data] = std::move(q->chunks.front());
      q->chunks.pop_front();
      asio::steady_timer t(io_, at);
      co_await t.async_wait(tok);
      while (Stalled(*p)) {
        t.expires_after(ms(10));
        co_await t.async_wait(tok);
      }
      auto [ec, n] = co_await asio::async_write(to, asio::buffer(data), tok);
      if (ec) break;
      if (back) ++p->back;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int backend_;
  int port_ = 0;
  std::atomic<long> up_{0}, down_{0};
  std::atomic<Mode> mode_{Mode::kPass};
  std::atomic<int> exchanges_{1};
  std::atomic<int> accepts_{0};
  std::thread thread_;
};

}  // namespace ostrel::core::inproc::testrelay

#endif  // OSTREL_INTERNAL_CORE_INPROC_TESTRELAY_TEST_H_
