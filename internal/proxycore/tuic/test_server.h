#ifndef OSTREL_INTERNAL_PROXYCORE_TUIC_TEST_SERVER_H_
#define OSTREL_INTERNAL_PROXYCORE_TUIC_TEST_SERVER_H_

// A small TUIC v5 server on our QUIC layer (exporter-token
// authentication, Connect streams, Packet commands in datagrams and on
// unidirectional streams), for the outbound's tests and the benchmark
// peer. Every destination it dials is on 127.0.0.1.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/server_thread.h"
#include "internal/proxycore/tuic/tuic.h"

namespace ostrel::proxycore::tuic {

// One connection the server holds.
struct TestConnState {
  struct Session {
    std::unique_ptr<asio::ip::udp::socket> socket;
    Reassembler reassembler;
    bool over_streams = false;
  };
  quic::ConnectionPtr conn;
  bool authed = false;
  std::unique_ptr<asio::steady_timer> signal;
  std::map<std::uint16_t, Session> sessions;
  std::vector<Bytes> held;
};

// A TUIC v5 server on its own thread; commands wait for authentication.
class TestServer : public quic::testing::ServerThread<TestConnState> {
 public:
  // `zero_rtt`: issue tickets and take early data; `filter` sees every
  // datagram.
  TestServer(const prototest::Cert& cert, const Uuid& uuid, std::string password, bool zero_rtt = false,
             std::shared_ptr<quic::PacketFilter> filter = nullptr)
      : ServerThread(0), uuid_(uuid), password_(std::move(password)) {
    quic::ServerOptions o;
    o.cert_file = cert.cert_path;
    o.key_file = cert.key_path;
    o.zero_rtt = zero_rtt;
    Start(o, [this](quic::ConnectionPtr c) { Serve(c); }, std::move(filter));
  }
  ~TestServer() { Stop(); }
  std::atomic<int> auth_ok{0}, auth_bad{0}, connects{0}, dissociates{0}, uni_packets{0};

 private:
  using State = TestConnState;
  using Session = TestConnState::Session;
  using udp = asio::ip::udp;
  using tcp = asio::ip::tcp;

  void Serve(quic::ConnectionPtr c) {
    auto st = std::make_shared<State>();
    st->conn = c;
    st->signal = std::make_unique<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
    std::weak_ptr<State> weak = st;
    c->SetDatagramHandler([this, weak](std::span<const std::uint8_t> d) {
      auto st = weak.lock();
      if (!st) return;
      if (d.size() == 2 && d[0] == kVersion && d[1] == 4) return;  // heartbeat
      if (!st->authed) {
        st->held.emplace_back(d.begin(), d.end());  // until the authentication arrives
        return;
      }
      OnPacket(st, d, false);
    });
    states_.push_back(st);
    asio::co_spawn(io_, AcceptStreams(st, [this](auto st, auto s) { return Handle(st, std::move(s)); }),
                   asio::detached);
  }

  static Awaitable<bool> Read(adapter::Stream& s, Bytes& buf, std::size_t n) {
    std::uint8_t chunk[4096];
    while (buf.size() < n) {
      auto r = co_await s.ReadSome(asio::buffer(chunk));
      if (r.ec) co_return false;
      buf.insert(buf.end(), chunk, chunk + r.n);
    }
    co_return true;
  }

  Awaitable<void> Handle(std::shared_ptr<State> st, adapter::StreamPtr s) {
    Bytes buf;
    if (!co_await Read(*s, buf, 2) || buf[0] != kVersion) co_return;
    auto cmd = static_cast<Command>(buf[1]);
    if (cmd == Command::kAuthenticate) {
      if (!co_await Read(*s, buf, 50)) co_return;
      auto want = st->conn->ExportKeyingMaterial(std::span(buf).subspan(2, 16), Bytes(password_.begin(), password_.end()), 32);
      Uuid uuid;
      std::copy(buf.begin() + 2, buf.begin() + 18, uuid.begin());
      if (!want || uuid != uuid_ || !std::equal(want->begin(), want->end(), buf.begin() + 18)) {
        ++auth_bad;
        st->conn->Close(0x101, "authentication failed");
        co_return;
      }
      ++auth_ok;
      st->authed = true;
      st->signal->cancel();
      for (auto& d : std::exchange(st->held, {})) OnPacket(st, d, false);
      co_return;
    }
    // Everything else waits for the authentication.
    while (!st->authed && st->conn->Alive()) co_await st->signal->async_wait(kUseAwaitable);
    if (!st->authed) co_return;
    if (cmd == Command::kConnect) {
      std::optional<std::pair<std::optional<adapter::Destination>, std::size_t>> addr;
      while (!addr) {
        auto a = ParseAddress(std::span(buf).subspan(2));
        if (a) {
          addr = *a;
        } else if (!co_await Read(*s, buf, buf.size() + 1)) {
          co_return;
        }
      }
      ++connects;
      tcp::socket sock(io_);
      auto [ec] = co_await sock.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), addr->first->port),
                                              kUseAwaitable);
      if (ec) co_return;  // the stream ends: the only failure signal there is
      adapter::TcpStream remote(std::move(sock));
      std::size_t used = 2 + addr->second;
      if (buf.size() > used && co_await remote.WriteAll(asio::buffer(buf.data() + used, buf.size() - used))) co_return;
      co_await adapter::Relay(*s, remote);
    } else if (cmd == Command::kDissociate) {
      if (!co_await Read(*s, buf, 4)) co_return;
      ++dissociates;
      st->sessions.erase(static_cast<std::uint16_t>((buf[2] << 8) | buf[3]));
    } else if (cmd == Command::kPacket) {
      std::uint8_t chunk[4096];
      for (;;) {
        auto r = co_await s->ReadSome(asio::buffer(chunk));
        if (r.ec) break;
        buf.insert(buf.end(), chunk, chunk + r.n);
      }
      ++uni_packets;
      OnPacket(st, buf, true);
    }
  }

  void OnPacket(const std::shared_ptr<State>& st, std::span<const std::uint8_t> d, bool over_streams) {
    auto p = ParsePacket(d);
    if (!p) return;
    bool fresh = !st->sessions.count(p->assoc);
    auto& session = st->sessions[p->assoc];
    if (fresh) session.over_streams = over_streams;
    auto whole = session.reassembler.Add(std::move(*p));
    if (!whole) return;
    if (!session.socket) {
      session.socket = std::make_unique<udp::socket>(io_, quic::testing::Loopback(0));
      asio::co_spawn(io_, Answers(st, whole->assoc, session.socket.get(), session.over_streams), asio::detached);
    }
    ErrorCode ec;
    session.socket->send_to(asio::buffer(whole->payload), quic::testing::Loopback(whole->address->port), 0, ec);
  }

  Awaitable<void> Answers(std::shared_ptr<State> st, std::uint16_t assoc, udp::socket* sock, bool over_streams) {
    std::vector<std::uint8_t> buf(65536);
    udp::endpoint from;
    std::uint16_t pkt = 0;
    for (;;) {
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      auto src = adapter::FromEndpoint(from);
      if (over_streams) {
        auto parts = Fragment(assoc, pkt++, src, std::span(buf).first(n), 65535);
        auto s = co_await st->conn->OpenStream(false);
        if (!s) co_return;
        Bytes wire = EncodePacket(parts[0]);
        if (co_await (*s)->WriteAll(asio::buffer(wire))) co_return;
        (*s)->ShutdownWrite();
      } else {
        for (auto& p : Fragment(assoc, pkt++, src, std::span(buf).first(n), st->conn->MaxDatagramPayload())) {
          st->conn->SendDatagram(EncodePacket(p));
        }
      }
    }
  }

  Uuid uuid_;
  std::string password_;
};

}  // namespace ostrel::proxycore::tuic

#endif  // OSTREL_INTERNAL_PROXYCORE_TUIC_TEST_SERVER_H_
