#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_QUIC_SERVER_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_QUIC_SERVER_TEST_H_

// A DNS-over-QUIC or DNS-over-HTTP/3 server for the tests, on the engine's
// QUIC layer and nghttp3, on a thread of its own: "a.test" has the address
// 10.1.2.3, every other name is NXDOMAIN. HTTP/3 takes POST and GET
// ("?dns=" in base64url) at "/dns-query". It counts connections and the
// queries whose ID was not 0; `truncate` cuts every answer in half.

#include <atomic>
#include <memory>
#include <string>

#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/server_thread.h"

namespace ostrel::proxycore::dns::testing {

struct QuicDnsConn {
  quic::ConnectionPtr conn;
  std::shared_ptr<quic::H3Session> h3;
};

class QuicDnsServer : public quic::testing::ServerThread<QuicDnsConn> {
 public:
  // `h3`: DNS over HTTP/3, else DNS over QUIC. `zero_rtt`: tickets and
  // early data; `filter` sees every packet that arrives.
  QuicDnsServer(const prototest::Cert& cert, bool h3, bool zero_rtt = false,
                std::shared_ptr<quic::PacketFilter> filter = nullptr)
      : ServerThread(h3 ? 0x100 : 0x0), h3_(h3) {
    quic::ServerOptions o;
    o.cert_file = cert.cert_path;
    o.key_file = cert.key_path;
    o.alpn = {h3 ? "h3" : "doq"};
    o.zero_rtt = zero_rtt;
    o.max_datagram_frame = 0;
    Start(o, [this](quic::ConnectionPtr c) { Serve(c); }, std::move(filter));
  }
  ~QuicDnsServer() { Stop(); }

  std::atomic<int> connections{0}, queries{0}, nonzero_ids{0};
  std::atomic<bool> truncate{false};

  // The answer to the query `q` (at most its first half when truncating).
  Bytes Answer(Wire q) {
    ++queries;
    if (ID(q) != 0) ++nonzero_ids;
    auto question = ParseQuestion(q);
    Bytes a;
    if (!question) {
      a = Reply(q, kFormErr);
    } else if (question->name == "a.test" && question->type == kTypeA) {
      a = AddressReply(q, {*netaddr::Addr::Parse("10.1.2.3")}, 300);
    } else {
      a = Reply(q, kNXDomain);
    }
    if (truncate) a.resize(a.size() / 2);
    return a;
  }

 private:
  void Serve(quic::ConnectionPtr c) {
    ++connections;
    auto st = std::make_shared<QuicDnsConn>();
    st->conn = c;
    if (h3_) {
      auto h3 = quic::H3Session::Server(
          c, [this](const quic::H3Message& req) { return Http(req); }, [](std::int64_t) { return true; });
      if (!h3) {
        c->Close(0x101, h3.error().message);
        return;
      }
      st->h3 = *h3;
      states_.push_back(st);
      return;
    }
    states_.push_back(st);
    asio::co_spawn(io_, AcceptStreams(st, [this](auto, adapter::StreamPtr s) { return Stream(std::move(s)); }),
                   asio::detached);
  }

  // One query per stream, ended by the client; the answer, then the end.
  Awaitable<void> Stream(adapter::StreamPtr s) {
    Bytes in;
    std::uint8_t chunk[2048];
    for (;;) {
      auto r = co_await s->ReadSome(asio::buffer(chunk));
      if (r.ec == asio::error::eof) break;
      if (r.ec) co_return;
      in.insert(in.end(), chunk, chunk + r.n);
    }
    auto q = Unframe(in);
    if (!q) co_return;
    Bytes a = Answer(*q);
    Bytes framed = Frame(a);
    if (truncate) framed[0] = framed[1] = 0xff;  // a length the stream never reaches
    if (co_await s->WriteAll(asio::buffer(framed))) co_return;
    s->ShutdownWrite();
    (void)co_await s->ReadSome(asio::buffer(chunk));
  }

  quic::H3Message Http(const quic::H3Message& req) {
    quic::H3Message answer;
    std::string query;
    if (req.method == "POST" && req.path == "/dns-query" && req.Get("content-type") == "application/dns-message") {
      query = req.body;
    } else if (req.method == "GET" && req.path.rfind("/dns-query?dns=", 0) == 0) {
      query = Base64Url(req.path.substr(15));
    } else {
      answer.status = 404;
      return answer;
    }
    Bytes a = Answer(Wire(reinterpret_cast<const std::uint8_t*>(query.data()), query.size()));
    answer.status = 200;
    answer.headers = {{"content-type", "application/dns-message"}};
    answer.body.assign(a.begin(), a.end());
    return answer;
  }

  static std::string Base64Url(std::string_view in) {
    std::string out;
    unsigned bits = 0, n = 0;
    for (char ch : in) {
      int v = ch >= 'A' && ch <= 'Z'   ? ch - 'A'
              : ch >= 'a' && ch <= 'z' ? ch - 'a' + 26
              : ch >= '0' && ch <= '9' ? ch - '0' + 52
              : ch == '-'              ? 62
              : ch == '_'              ? 63
                                       : -1;
      if (v < 0) break;
      bits = (bits << 6) | static_cast<unsigned>(v);
      n += 6;
      if (n >= 8) {
        n -= 8;
        out.push_back(static_cast<char>((bits >> n) & 0xff));
      }
    }
    return out;
  }

  bool h3_;
};

}  // namespace ostrel::proxycore::dns::testing

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_QUIC_SERVER_TEST_H_
