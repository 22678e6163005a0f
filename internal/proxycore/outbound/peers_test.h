#ifndef OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PEERS_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PEERS_TEST_H_

// Proxy servers for the tests of the proxy outbounds and groups, all on
// 127.0.0.1: dante (SOCKS 4/4a/5 with UDP), tinyproxy (HTTP CONNECT with
// Basic authentication), ss-server, microsocks (SOCKS5 with a password), a TLS front
// that terminates TLS and passes the bytes to a plain backend, and a curl
// runner.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::proxycore::peers {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Whether 127.0.0.1:port accepts a TCP connection within `limit`.
inline bool WaitTcp(int port, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A server program in the test's folder; stopped with the object.
struct Peer {
  std::unique_ptr<testenv::Child> child;
  fs::path log;
  bool ok = false;
  std::string Log() const { return testenv::ReadFile(log) + testenv::ReadFile(log.string() + ".err"); }
};

inline std::unique_ptr<Peer> StartPeer(const std::vector<std::string>& argv, const fs::path& log, int port) {
  auto p = std::make_unique<Peer>();
  p->log = log;
  p->child = std::make_unique<testenv::Child>(argv, log);
  p->ok = p->child->pid() > 0 && WaitTcp(port);
  return p;
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// dante: no authentication; CONNECT and UDP ASSOCIATE to anywhere, except
// CONNECT to port `blocked` when it is above 0. Its outgoing connections
// leave from `external` (any loopback address).
inline std::unique_ptr<Peer> StartDante(const fs::path& dir, int port, const std::string& external = "127.0.0.1",
                                        int blocked = 0) {
  fs::path conf = dir / ("danted-" + std::to_string(port) + ".conf");
  std::string block;
  if (blocked > 0) {
    block = "socks block {\n  from: 0.0.0.0/0 to: 0.0.0.0/0 port = " + std::to_string(blocked) +
            "\n  command: connect\n}\n";
  }
  WriteText(conf, "logoutput: stderr\n"
                  "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                  "external: " + external + "\n"
                  "socksmethod: none\n"
                  "clientmethod: none\n"
                  "user.privileged: root\n"
                  "user.unprivileged: nobody\n"
                  "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n" + block +
                  "socks pass {\n  from: 0.0.0.0/0 to: 0.0.0.0/0\n"
                  "  command: bind connect udpassociate bindreply udpreply\n}\n");
  return StartPeer({"/usr/sbin/danted", "-f", conf.string(), "-N", "1", "-p",
                    (dir / ("danted-" + std::to_string(port) + ".pid")).string()},
                   dir / ("danted-" + std::to_string(port) + ".log"), port);
}

// dante that refuses CONNECT to one port and passes everything else.
inline std::unique_ptr<Peer> StartBlockingDante(const fs::path& dir, int port, int blocked) {
  return StartDante(dir, port, "127.0.0.1", blocked);
}

// tinyproxy with one Basic-authentication user; a non-empty `bind` is the
// source address of its outgoing connections.
inline std::unique_ptr<Peer> StartTinyproxy(const fs::path& dir, int port, const std::string& user,
                                            const std::string& password, const std::string& bind = "") {
  fs::path conf = dir / ("tinyproxy-" + std::to_string(port) + ".conf");
  WriteText(conf, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
                  "User nobody\nGroup nogroup\nAllow 127.0.0.1\nLogLevel Info\n"
                  "BasicAuth " + user + " " + password + "\n" + (bind.empty() ? "" : "Bind " + bind + "\n"));
  return StartPeer({"tinyproxy", "-d", "-c", conf.string()}, dir / ("tinyproxy-" + std::to_string(port) + ".log"),
                   port);
}

// ss-server (shadowsocks-libev) on 127.0.0.1:port; a non-empty `bind` is
// the source address of its outgoing connections; `udp` relays UDP too,
// with room for datagrams of several KiB (its buffer follows the MTU).
inline std::unique_ptr<Peer> StartSsServer(const fs::path& dir, int port, const std::string& password,
                                           const std::string& method, const std::string& bind = "",
                                           bool udp = false) {
  std::vector<std::string> argv = {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", password,
                                   "-m", method};
  if (!bind.empty()) argv.insert(argv.end(), {"-b", bind});
  if (udp) argv.insert(argv.end(), {"-u", "--mtu", "9000"});
  return StartPeer(argv, dir / ("ss-server-" + std::to_string(port) + ".log"), port);
}

// microsocks with a username and password.
inline std::unique_ptr<Peer> StartMicrosocks(const fs::path& dir, int port, const std::string& user,
                                             const std::string& password) {
  return StartPeer({"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", user, "-P", password},
                   dir / ("microsocks-" + std::to_string(port) + ".log"), port);
}

// Terminates TLS (a certificate and key in PEM files) on a free port and
// relays each connection's bytes to 127.0.0.1:backend.
class TlsFront {
 public:
  TlsFront(const std::string& cert_path, const std::string& key_path, int backend)
      : ssl_(asio::ssl::context::tls_server), acceptor_(io_), backend_(backend) {
    ssl_.use_certificate_chain_file(cert_path);
    ssl_.use_private_key_file(key_path, asio::ssl::context::pem);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFront() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

  asio::awaitable<void> Accept() {
    auto tok = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(tok);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    auto tls = std::make_shared<Tls>(std::move(s), ssl_);
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::server, tok);
    if (hec) co_return;
    auto up = std::make_shared<asio::ip::tcp::socket>(io_);
    auto [cec] = co_await up->async_connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_)), tok);
    if (cec) co_return;
    asio::co_spawn(io_, Pipe(tls, up, true), asio::detached);
    co_await Pipe(tls, up, false);
  }
  // One direction: from the TLS side to the backend, or back.
  asio::awaitable<void> Pipe(std::shared_ptr<Tls> tls, std::shared_ptr<asio::ip::tcp::socket> up, bool to_backend) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::vector<char> buf(16384);
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = 0;
      if (to_backend) {
        std::tie(ec, n) = co_await tls->async_read_some(asio::buffer(buf), tok);
      } else {
        std::tie(ec, n) = co_await up->async_read_some(asio::buffer(buf), tok);
      }
      if (ec) break;
      if (to_backend) {
        std::tie(ec, n) = co_await asio::async_write(*up, asio::buffer(buf.data(), n), tok);
      } else {
        std::tie(ec, n) = co_await asio::async_write(*tls, asio::buffer(buf.data(), n), tok);
      }
      if (ec) break;
    }
    boost::system::error_code ig;
    up->close(ig);
    tls->lowest_layer().close(ig);
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  int backend_;
  int port_ = 0;
  std::thread thread_;
};

using testenv::Curl;
using testenv::CurlResult;
using testenv::Loopback;

}  // namespace ostrel::proxycore::peers

#endif  // OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PEERS_TEST_H_
