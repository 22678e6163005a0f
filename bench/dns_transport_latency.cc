// ostrel_dns_latency: query latency of the encrypted DNS server types on
// loopback, through the engine's DNS router with the cache off.
//
//   ostrel_dns_latency [QUERIES [ROWS]]
//
// "quic" and "h3" ask the tests' DNS-over-QUIC and DNS-over-HTTP/3 server
// on the engine's QUIC layer; "tls" and "https" ask the same answering
// code over TLS and HTTP/2 on a thread of its own, so that the four rows
// differ in their transport only. Debian's unbound speaks no QUIC; it
// answers "tls" and "https" once more, as an independent server, for
// reference. Every server answers "a.test" from local data. Each row gets
// 50 warm-up queries, then QUERIES (default 2,000) on its kept connection,
// taking turns query by query with the row it is compared with; prints the
// median and 90th percentile. Targets: "quic"
// within 1.2x of "tls", "h3" within 1.2x of "https" (medians, the same
// server). With ROWS (say "quic", or "tls,quic"), only those rows run, for
// a profiler.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/quic_server_test.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"

namespace {

using namespace ostrel;
using namespace ostrel::proxycore;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// DNS over TLS, or over HTTPS with HTTP/2 (a POST at any path), with
// the answers of `answers`, on a thread of its own.
class TcpDnsServer {
 public:
  TcpDnsServer(const prototest::Cert& cert, bool h2, dns::testing::QuicDnsServer& answers)
      : ssl_(asio::ssl::context::tls_server),
        acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        h2_(h2),
        answers_(answers) {
    ssl_.use_certificate_chain_file(cert.cert_path);
    ssl_.use_private_key_file(cert.key_path, asio::ssl::context::pem);
    if (h2) SSL_CTX_set_alpn_select_cb(ssl_.native_handle(), SelectH2, nullptr);
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpDnsServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;

  static int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                      unsigned inlen, void*) {
    static const unsigned char kH2[] = {2, 'h', '2'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, kH2, sizeof kH2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kUseAwaitable);
      if (ec) co_return;
      s.set_option(asio::ip::tcp::no_delay(true));
      auto tls = std::make_shared<Tls>(std::move(s), ssl_);
      asio::co_spawn(io_, h2_ ? ServeH2(tls) : ServeTls(tls), asio::detached);
    }
  }

  // Length-framed queries, one answer each.
  Awaitable<void> ServeTls(std::shared_ptr<Tls> tls) {
    if (auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUseAwaitable); ec) co_return;
    std::uint8_t len[2];
    Bytes q;
    for (;;) {
      if (auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(len), kUseAwaitable); ec) co_return;
      q.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
      if (auto [ec, n] = co_await asio::async_read(*tls, asio::buffer(q), kUseAwaitable); ec) co_return;
      const Bytes framed = dns::Frame(answers_.Answer(q));
      if (auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(framed), kUseAwaitable); ec) co_return;
    }
  }

  struct H2 {
    TcpDnsServer* server;
    nghttp2_session* session = nullptr;
    std::map<std::int32_t, Bytes> bodies, answers;
    ~H2() {
      if (session != nullptr) nghttp2_session_del(session);
    }
  };

  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t n,
                    void* user) {
    auto& body = static_cast<H2*>(user)->bodies[id];
    body.insert(body.end(), data, data + n);
    return 0;
  }

  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<H2*>(user);
    if ((f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) || !(f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      return 0;
    }
    const std::int32_t id = f->hd.stream_id;
    c->answers[id] = c->server->answers_.Answer(c->bodies[id]);
    c->bodies.erase(id);
    static const std::string kStatus = ":status", kOk = "200", kType = "content-type",
                             kMedia = "application/dns-message";
    auto nv = [](const std::string& k, const std::string& v) {
      return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(k.data())),
                        const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(v.data())), k.size(),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const nghttp2_nv head[] = {nv(kStatus, kOk), nv(kType, kMedia)};
    nghttp2_data_provider body{};
    body.read_callback = ReadAnswer;
    nghttp2_submit_response(s, id, head, 2, &body);
    return 0;
  }

  static ssize_t ReadAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2*>(user);
    auto it = c->answers.find(id);
    if (it == c->answers.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, it->second.size());
    std::memcpy(buf, it->second.data(), n);
    c->answers.erase(it);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Awaitable<void> ServeH2(std::shared_ptr<Tls> tls) {
    if (auto [ec] = co_await tls->async_handshake(asio::ssl::stream_base::server, kUseAwaitable); ec) co_return;
    H2 c{this};
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    std::uint8_t in[16384];
    std::string out;
    for (;;) {
      // Everything due goes in one write.
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(c.session, &data);
        if (n < 0) co_return;
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out.empty()) {
        if (auto [ec, n] = co_await asio::async_write(*tls, asio::buffer(out), kUseAwaitable); ec) co_return;
      }
      if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) co_return;
      auto [ec, n] = co_await tls->async_read_some(asio::buffer(in), kUseAwaitable);
      if (ec || nghttp2_session_mem_recv(c.session, in, n) < 0) co_return;
    }
  }

  asio::io_context io_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_;
  const bool h2_;
  dns::testing::QuicDnsServer& answers_;
  std::thread thread_;
};

struct Figures {
  double median_us = 0, p90_us = 0;
};

// One engine whose only DNS server is `server`, with the cache off.
class Row {
 public:
  static failure::Result<Row> Start(const std::string& server) {
    const std::string doc = R"({"log": {"level": "error"}, "dns": {"servers": [)" + server + R"(], "final": "s"}})";
    const auto regs = instance::DefaultRegistries();
    auto opts = instance::Parse(regs, doc);
    if (!opts) return std::unexpected(opts.error());
    auto inst = instance::Instance::Create(regs, std::move(*opts));
    if (!inst) return std::unexpected(inst.error());
    if (auto s = (*inst)->Start(); !s) return std::unexpected(s.error());
    Row row;
    row.inst_ = std::move(*inst);
    return row;
  }

  // One query on the kept connection; its time is kept unless warming up.
  failure::Status Ask(const std::vector<std::uint8_t>& q, bool keep) {
    dns::ExchangeOptions o;
    o.disable_cache = true;
    const auto start = Clock::now();
    auto r = inst_->ExchangeDNS(q, o, std::chrono::seconds(5));
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!r) return std::unexpected(r.error());
    if (dns::AnswerAddresses(*r).size() != 1) return failure::Fail("no address in the answer");
    if (keep) us_.push_back(took);
    return {};
  }

  Figures Finish() {
    (void)inst_->Close();
    std::sort(us_.begin(), us_.end());
    return Figures{us_[us_.size() / 2], us_[us_.size() * 9 / 10]};
  }

 private:
  std::unique_ptr<instance::Instance> inst_;
  std::vector<double> us_;
};

}  // namespace

int main(int argc, char** argv) {
  const int queries = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (queries < 1) {
    std::fprintf(stderr, "usage: ostrel_dns_latency [QUERIES [ROWS]] (QUERIES at least 1)\n");
    return 2;
  }
  prototest::TempDir dir;
  prototest::Cert cert = prototest::MakeCert(dir);
  if (cert.cert_path.empty()) {
    std::fprintf(stderr, "openssl could not make a certificate\n");
    return 1;
  }
  const std::uint16_t tls_port = prototest::FreeUdpPort(), https_port = prototest::FreeUdpPort();
  std::string conf = prototest::UnboundConf(dir.path().string(), tls_port, {"a.test. 300 IN A 10.1.2.3"});
  const std::string extra = "  interface: 127.0.0.1@" + std::to_string(https_port) + "\n  tls-port: " +
                            std::to_string(tls_port) + "\n  https-port: " + std::to_string(https_port) +
                            "\n  tls-service-key: \"" + cert.key_path + "\"\n  tls-service-pem: \"" +
                            cert.cert_path + "\"\n";
  conf.insert(conf.find("remote-control:"), extra);
  prototest::Child unbound({"unbound", "-d", "-c", dir.Write("unbound.conf", conf)},
                           (dir.path() / "unbound.log").string());
  if (!unbound.WaitTcp(tls_port) || !unbound.WaitTcp(https_port)) {
    std::fprintf(stderr, "unbound did not start\n");
    return 1;
  }
  dns::testing::QuicDnsServer doq(cert, false), doh3(cert, true);
  TcpDnsServer dot(cert, false, doq), doh(cert, true, doh3);

  const std::string trust = R"(, "tls": {"server_name": "proxy.test", "certificate_path": ")" + cert.cert_path + R"("})";
  auto server = [&](const char* type, std::uint16_t port, const char* path) {
    std::string s = std::string(R"({"type": ")") + type + R"(", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                    std::to_string(port) + trust;
    if (path != nullptr) s += std::string(R"(, "path": ")") + path + "\"";
    return s + "}";
  };
  // Each compared pair takes turns query by query, so that the machine's
  // speed, which swings from second to second, weighs on both alike; the
  // pairs run one after another. Rows named on the command line all take
  // turns together.
  struct Case {
    const char* type;
    std::string server;
    int turns;  // rows with the same number take turns
    Figures f;
  };
  std::vector<Case> cases = {{"tls", server("tls", dot.port(), nullptr), 0, {}},
                             {"quic", server("quic", doq.port(), nullptr), 0, {}},
                             {"https", server("https", doh.port(), nullptr), 1, {}},
                             {"h3", server("h3", doh3.port(), nullptr), 1, {}},
                             {"tls (unbound)", server("tls", tls_port, nullptr), 2, {}},
                             {"https (unbound)", server("https", https_port, "/dns-query"), 2, {}}};
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty()) {
    const std::string list = "," + only + ",";
    std::erase_if(cases, [&](const Case& c) { return list.find("," + std::string(c.type) + ",") == std::string::npos; });
    if (cases.empty()) {
      std::fprintf(stderr, "no row %s\n", only.c_str());
      return 1;
    }
    for (auto& c : cases) c.turns = 0;
  }
  auto q = dns::BuildQuery("a.test", dns::kTypeA, 0x4242);
  if (!q) return 1;
  for (int turns = 0; turns <= 2; ++turns) {
    std::vector<Case*> group;
    std::vector<Row> engines;
    for (auto& c : cases) {
      if (c.turns != turns) continue;
      auto row = Row::Start(c.server);
      if (!row) {
        std::fprintf(stderr, "%s: %s\n", c.type, row.error().message.c_str());
        return 1;
      }
      group.push_back(&c);
      engines.push_back(std::move(*row));
    }
    for (int i = 0; i < queries + 50; ++i) {
      for (std::size_t k = 0; k < group.size(); ++k) {
        if (auto st = engines[k].Ask(*q, i >= 50); !st) {
          std::fprintf(stderr, "%s: %s\n", group[k]->type, st.error().message.c_str());
          return 1;
        }
      }
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
      group[k]->f = engines[k].Finish();
      std::printf("%-16s median %7.1f us   p90 %7.1f us\n", group[k]->type, group[k]->f.median_us,
                  group[k]->f.p90_us);
    }
  }
  if (!only.empty()) return 0;
  const double quic_ratio = cases[1].f.median_us / cases[0].f.median_us;
  const double h3_ratio = cases[3].f.median_us / cases[2].f.median_us;
  std::printf("%s: quic / tls = %.2f (target 1.2)\n", quic_ratio <= 1.2 ? "PASS" : "FAIL", quic_ratio);
  std::printf("%s: h3 / https = %.2f (target 1.2)\n", h3_ratio <= 1.2 ? "PASS" : "FAIL", h3_ratio);
  std::printf("against unbound: quic / tls = %.2f, h3 / https = %.2f\n", cases[1].f.median_us / cases[4].f.median_us,
              cases[3].f.median_us / cases[5].f.median_us);
  return quic_ratio <= 1.2 && h3_ratio <= 1.2 ? 0 : 1;
}
