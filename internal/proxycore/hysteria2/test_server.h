#ifndef OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_TEST_SERVER_H_
#define OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_TEST_SERVER_H_

// A small Hysteria 2 server on our QUIC layer (HTTP/3 authentication, TCP
// requests on streams, UDP in datagrams), for the outbound's tests and the
// benchmark peer. Every destination it dials is on 127.0.0.1.

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/hysteria2/protocol.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/server_thread.h"

namespace ostrel::proxycore::hysteria2 {

inline std::uint16_t PortOf(const std::string& hostport) {
  auto hp = netaddr::SplitHostPort(hostport);
  return hp ? static_cast<std::uint16_t>(std::atoi(std::string(hp->port).c_str())) : 0;
}

// One connection the server holds.
struct TestConnState {
  quic::ConnectionPtr conn;
  std::shared_ptr<quic::H3Session> h3;
  bool authed = false;
  struct Session {
    std::unique_ptr<asio::ip::udp::socket> socket;
    Reassembler reassembler;
  };
  std::map<std::uint32_t, Session> sessions;
};

// A Hysteria 2 server on its own thread: "password" authenticates; UDP is
// relayed when `udp` is on. It counts what it saw.
class TestServer : public quic::testing::ServerThread<TestConnState> {
 public:
  TestServer(const prototest::Cert& cert, std::string password, std::string obfs = "", bool udp = true)
      : ServerThread(kCloseNormal), password_(std::move(password)), udp_(udp) {
    quic::ServerOptions o;
    o.cert_file = cert.cert_path;
    o.key_file = cert.key_path;
    o.alpn = {"h3"};
    std::shared_ptr<quic::PacketFilter> filter;
    if (!obfs.empty()) filter = std::make_shared<Salamander>(obfs);
    Start(o, [this](quic::ConnectionPtr c) { Serve(c); }, filter);
  }
  ~TestServer() { Stop(); }
  // Closes every connection (as a restarted server would have lost them).
  void Drop() {
    std::promise<void> done;
    asio::post(io_, [&] {
      CloseAll();
      done.set_value();
    });
    done.get_future().wait();
  }
  std::atomic<int> auth_ok{0}, auth_refused{0}, tcp_requests{0};

 private:
  using State = TestConnState;
  using udp = asio::ip::udp;
  using tcp = asio::ip::tcp;

  void Serve(quic::ConnectionPtr c) {
    auto st = std::make_shared<State>();
    st->conn = c;
    std::weak_ptr<State> weak = st;
    auto h3 = quic::H3Session::Server(
        c,
        [this, weak](const quic::H3Message& req) {
          quic::H3Message answer;
          auto st = weak.lock();
          if (st && req.method == "POST" && req.path == "/auth" && req.authority == "hysteria" &&
              req.Get("hysteria-auth") == password_ && !req.Get("hysteria-padding").empty()) {
            st->authed = true;
            ++auth_ok;
            answer.status = kAuthOk;
            answer.headers = {{"hysteria-udp", udp_ ? "true" : "false"},
                              {"hysteria-cc-rx", "0"},
                              {"hysteria-padding", Padding(256, 2048)}};
          } else {
            ++auth_refused;
            answer.status = 404;
            answer.body = "not found";
          }
          return answer;
        },
        [](std::int64_t id) { return id == 0; });
    if (!h3) {
      c->Close(kCloseProtocol, h3.error().message);
      return;
    }
    st->h3 = *h3;
    c->SetDatagramHandler([this, weak](std::span<const std::uint8_t> d) {
      if (auto st = weak.lock()) OnDatagram(st, d);
    });
    states_.push_back(st);
    asio::co_spawn(io_, AcceptStreams(st, [this](auto st, auto s) { return Proxy(st, std::move(s)); }),
                   asio::detached);
  }

  Awaitable<void> Proxy(std::shared_ptr<State> st, adapter::StreamPtr s) {
    if (!st->authed) {
      st->conn->Close(kCloseProtocol, "not authenticated");
      co_return;
    }
    Bytes buf;
    std::uint8_t chunk[4096];
    std::optional<TcpRequestFields> req;
    while (!req) {
      auto r = co_await s->ReadSome(asio::buffer(chunk));
      if (r.ec) co_return;
      buf.insert(buf.end(), chunk, chunk + r.n);
      auto p = ParseTcpRequest(buf);
      if (!p) co_return;
      req = *p;
    }
    ++tcp_requests;
    tcp::socket sock(io_);
    auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), PortOf(req->address)),
                                            kUseAwaitable);
    Bytes answer = EncodeTcpResponse(!ec, ec ? ec.message() : "", Padding(128, 1024));
    if (co_await s->WriteAll(asio::buffer(answer)) || ec) co_return;
    adapter::TcpStream remote(std::move(sock));
    if (buf.size() > req->size) {
      if (co_await remote.WriteAll(asio::buffer(buf.data() + req->size, buf.size() - req->size))) co_return;
    }
    co_await adapter::Relay(*s, remote);
  }

  void OnDatagram(const std::shared_ptr<State>& st, std::span<const std::uint8_t> d) {
    if (!udp_ || !st->authed) return;
    auto m = ParseUdpMessage(d);
    if (!m) return;
    auto& session = st->sessions[m->session];
    auto whole = session.reassembler.Add(std::move(*m));
    if (!whole) return;
    if (!session.socket) {
      session.socket = std::make_unique<udp::socket>(io_, quic::testing::Loopback(0));
      asio::co_spawn(io_, Answers(st, whole->session, session.socket.get()), asio::detached);
    }
    ErrorCode ec;
    session.socket->send_to(asio::buffer(whole->payload), quic::testing::Loopback(PortOf(whole->address)), 0, ec);
  }

  Awaitable<void> Answers(std::shared_ptr<State> st, std::uint32_t id, udp::socket* sock) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    for (;;) {
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      std::string addr = from.address().to_string() + ":" + std::to_string(from.port());
      auto parts = Fragment(id, static_cast<std::uint16_t>(1 + (n % 60000)), addr, std::span(buf).first(n),
                            st->conn->MaxDatagramPayload());
      for (auto& p : parts) st->conn->SendDatagram(EncodeUdpMessage(p));
    }
  }

  std::string password_;
  bool udp_;
};

}  // namespace ostrel::proxycore::hysteria2

#endif  // OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_TEST_SERVER_H_
