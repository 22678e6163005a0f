/*
 * Runs a scripted HTTP server on one background thread: the constructor opens the listener and
 * starts the loop, which accepts a connection, does the TLS handshake if a certificate was given,
 * records one request head and sends the handler's string. The mutex guards the record, which
 * tests read while the loop appends. Request bodies are not parsed.
 */
#include "internal/core/testserver_test.h"

#include <atomic>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "internal/proxycore/adapter/dialer.h"

namespace ostrel::core::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct TestServer::Impl {
  Handler handler;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<SeenRequest> seen;

  template <class S>
  void Serve(S& s) {
    std::string in;
    char buf[4096];
    boost::system::error_code ec;
    while (in.find("\r\n\r\n") == std::string::npos) {
      std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) return;
      in.append(buf, n);
    }
    SeenRequest r;
    // The +2 keeps the line end of the last header. For "GET /a HTTP/1.1" the spaces are at 3 and
    // 6, so the path is 2 characters from index 4.
    r.head = in.substr(0, in.find("\r\n\r\n") + 2);
    const auto sp1 = r.head.find(' ');
    const auto sp2 = r.head.find(' ', sp1 + 1);
    r.method = r.head.substr(0, sp1);
    r.path = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
    }
    // Runs after the lock is released, so a handler may call Requests() and finds its own request
    // there.
    std::string answer = handler(r);
    if (answer == kHold) {
      while (!ec) s.read_some(asio::buffer(buf), ec);
      return;
    }
    asio::write(s, asio::buffer(answer), ec);
  }

  void Loop() {
    while (!stop) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec || stop) return;
      if (tls) {
        // The stream only refers to the socket, so the shutdown and close below serve both the
        // plain and the TLS case.
        asio::ssl::stream<tcp::socket&> s(sock, *tls);
        s.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          Serve(s);
          s.shutdown(ec);
        }
      } else {
        Serve(sock);
      }
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }
};

TestServer::TestServer(Handler handler, const proxycore::prototest::Cert* cert) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (cert != nullptr) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(cert->cert_path);
    impl_->tls->use_private_key_file(cert->key_path, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

TestServer::~TestServer() {
  // The flag cannot wake a blocked accept, so a throwaway connection follows it. Set later, the
  // flag could let that connection be served as a request. A held connection delays the join until
  // its client closes.
  impl_->stop = true;
  {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  impl_->thread.join();
}

std::vector<SeenRequest> TestServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

std::string Answer(std::string_view status, std::string_view body, std::string_view headers) {
  std::string s = "HTTP/1.1 ";
  s.append(status).append("\r\n").append(headers);
  s.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n").append(body);
  return s;
}

DialFunc DialLoopback(std::uint16_t port) {
  return [port](const Context&, std::string,
                std::string) -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
    // The port is a parameter, so it is copied into the coroutine's frame; a capture would live in
    // the lambda object, which may be gone when the coroutine resumes.
    return [](std::uint16_t p) -> proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> {
      auto ex = co_await asio::this_coro::executor;
      const netaddr::Addr addrs[] = {*netaddr::Addr::Parse("127.0.0.1")};
      co_return co_await proxycore::adapter::ConnectTCP(ex, addrs, p, std::chrono::seconds(5));
    }(port);
  };
}

}  // namespace ostrel::core::testing
