#include "internal/proxycore/h2transport/h2transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/h2transport/grpc.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/tls/tls.h"

namespace ostrel::proxycore::h2transport {
namespace {

using adapter::IoResult;
using adapter::StreamPtr;

// A small HTTP/2 server on 127.0.0.1 (one thread, blocking sockets) that
// records each request and answers as configured.
class TestServer {
 public:
  struct Config {
    int status = 200;
    std::string content_type;  // response content-type; "" for none
    bool grpc = false;         // parse gRPC messages and echo them re-framed
    int grpc_status = 0;       // sent in the trailers (grpc)
    std::size_t max_frame = 16384;  // largest DATA frame the server sends
    bool drop_after_first_data = false;  // close the TCP connection after echoing once
    // TLS: the certificate and key files, and the ALPN protocols the
    // server accepts (the first of the client's that is listed).
    std::string cert_path, key_path;
    std::string alpn = "h2";
  };
  struct Request {
    std::map<std::string, std::string> headers;
    std::string body;                    // request body bytes as received
    bool ended = false;                  // END_STREAM seen
  };

  explicit TestServer(Config c) : config_(std::move(c)) {
    ::signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that has gone
    if (!config_.cert_path.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      EXPECT_EQ(SSL_CTX_use_certificate_file(ctx_, config_.cert_path.c_str(), SSL_FILETYPE_PEM), 1);
      EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, config_.key_path.c_str(), SSL_FILETYPE_PEM), 1);
      SSL_CTX_set_alpn_select_cb(ctx_, SelectAlpn, this);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TestServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }
  std::uint16_t port() const { return port_; }
  // The requests of the connections that have ended, once `n` have
  // (or after a few seconds).
  std::vector<Request> requests(std::size_t n = 1) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, std::chrono::seconds(5), [&] { return done_.size() >= n; });
    return done_;
  }

 private:
  struct Conn {
    TestServer* server;
    int fd;
    SSL* ssl = nullptr;
    nghttp2_session* session = nullptr;
    std::int32_t stream = -1;
    Request req;
    std::string grpc_in;  // request body not yet parsed into messages
    std::string out;      // response body waiting for DATA frames
    bool responded = false;
    bool drop = false;
    std::size_t frames_sent = 0;
  };

  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Serve(c);
      ::close(c);
    }
  }

  static int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg) {
    const std::string& want = static_cast<TestServer*>(arg)->config_.alpn;
    std::string wire = std::string(1, static_cast<char>(want.size())) + want;
    unsigned char* sel = nullptr;
    if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()), in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_NOACK;
    }
    // `sel` points into `wire`; answer with the same bytes from the client's list.
    for (unsigned i = 0; i < inlen; i += 1 + in[i]) {
      if (in[i] == *outlen && std::memcmp(in + i + 1, sel, *outlen) == 0) *out = in + i + 1;
    }
    return SSL_TLSEXT_ERR_OK;
  }

  static ssize_t Send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    auto* c = static_cast<Conn*>(user);
    std::size_t off = 0;
    while (off < len) {
      ssize_t n = c->ssl != nullptr ? SSL_write(c->ssl, data + off, static_cast<int>(len - off))
                                    : ::send(c->fd, data + off, len - off, MSG_NOSIGNAL);
      if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
      off += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(len);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl, const uint8_t* v,
                      size_t vl, uint8_t, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->stream = f->hd.stream_id;
    c->req.headers[std::string(reinterpret_cast<const char*>(n), nl)] =
        std::string(reinterpret_cast<const char*>(v), vl);
    return 0;
  }
  static int OnData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    std::string_view in(reinterpret_cast<const char*>(data), len);
    c->req.body.append(in);
    if (!c->server->config_.grpc) {
      c->out.append(in);
    } else {
      c->grpc_in.append(in);
      // Whole messages only; each echoed as a Hunk with an extra field 2
      // (varint) before the data, which a reader has to skip.
      while (c->grpc_in.size() >= 5) {
        std::uint32_t mlen = (std::uint32_t(uint8_t(c->grpc_in[1])) << 24) |
                             (std::uint32_t(uint8_t(c->grpc_in[2])) << 16) |
                             (std::uint32_t(uint8_t(c->grpc_in[3])) << 8) | uint8_t(c->grpc_in[4]);
        if (c->grpc_in.size() < 5 + mlen) break;
        std::string msg = c->grpc_in.substr(5, mlen);
        c->grpc_in.erase(0, 5 + mlen);
        std::string body = std::string("\x10\x01", 2) + msg;  // field 2 = 1, then the original field 1
        c->out.push_back(0);
        for (int sh = 24; sh >= 0; sh -= 8) c->out.push_back(char((body.size() >> sh) & 0xff));
        c->out += body;
      }
    }
    nghttp2_session_resume_data(s, id);
    return 0;
  }
  static int OnFrame(nghttp2_session* s, const nghttp2_frame* f, void* user) {
    auto* c = static_cast<Conn*>(user);
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      c->req.ended = true;
      nghttp2_session_resume_data(s, f->hd.stream_id);
    }
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST && !c->responded) {
      c->responded = true;
      std::string status = std::to_string(c->server->config_.status);
      std::vector<nghttp2_nv> nv;
      auto add = [&](const std::string& n, const std::string& v) {
        nv.push_back({(uint8_t*)n.data(), (uint8_t*)v.data(), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      };
      static const std::string kStatus = ":status", kType = "content-type";
      add(kStatus, status);
      if (!c->server->config_.content_type.empty()) add(kType, c->server->config_.content_type);
      nghttp2_data_provider p{};
      p.read_callback = ReadBody;
      nghttp2_submit_response(s, f->hd.stream_id, nv.data(), nv.size(),
                              c->server->config_.status == 200 ? &p : nullptr);
    }
    return 0;
  }
  static ssize_t ReadBody(nghttp2_session* s, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    auto* c = static_cast<Conn*>(user);
    const Config& cfg = c->server->config_;
    if (c->drop) return NGHTTP2_ERR_DEFERRED;
    if (c->out.empty()) {
      if (!c->req.ended) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (cfg.grpc) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        static const std::string kName = "grpc-status";
        std::string v = std::to_string(cfg.grpc_status);
        nghttp2_nv nv{(uint8_t*)kName.data(), (uint8_t*)v.data(), kName.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_trailer(s, id, &nv, 1);
      }
      return 0;
    }
    std::size_t n = std::min({c->out.size(), length, cfg.max_frame});
    std::memcpy(buf, c->out.data(), n);
    c->out.erase(0, n);
    if (cfg.drop_after_first_data && ++c->frames_sent >= 1) c->drop = true;
    return static_cast<ssize_t>(n);
  }

  void Serve(int fd) {
    Conn c{this, fd};
    if (ctx_ != nullptr) {
      c.ssl = SSL_new(ctx_);
      SSL_set_fd(c.ssl, fd);
      if (SSL_accept(c.ssl) != 1) {
        SSL_free(c.ssl);
        return;
      }
    }
    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, Send);
    nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrame);
    nghttp2_session_server_new(&c.session, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    char buf[16384];
    while (!stop_) {
      if (nghttp2_session_send(c.session) != 0) break;
      if (c.drop) {
        // A clean end (FIN, not a reset): take what the client still sends.
        ::shutdown(fd, SHUT_WR);
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 200) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        break;
      }
      if (!nghttp2_session_want_read(c.session) && !nghttp2_session_want_write(c.session)) break;
      if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
      }
      ssize_t n = c.ssl != nullptr ? SSL_read(c.ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (nghttp2_session_mem_recv(c.session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) break;
    }
    nghttp2_session_del(c.session);
    if (c.ssl != nullptr) SSL_free(c.ssl);
    std::lock_guard l(mu_);
    done_.push_back(std::move(c.req));
    cv_.notify_all();
  }

  Config config_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> done_;
};

// Runs `body` as a coroutine on a fresh io_context until it completes.
template <class F>
void RunCoro(F body) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, [&]() -> Awaitable<void> {
    co_await body();
    finished = true;
  }, asio::detached);
  io.run_for(std::chrono::seconds(30));
  EXPECT_TRUE(finished);
}

Awaitable<StreamPtr> Connect(std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  auto addr = netaddr::Addr::Parse("127.0.0.1");
  netaddr::Addr one[] = {*addr};
  auto r = co_await adapter::ConnectTCP(ex, one, port, std::chrono::seconds(5));
  EXPECT_TRUE(r.has_value());
  co_return r ? std::move(*r) : nullptr;
}

// Reads until the end of the stream; the error code it ended with.
Awaitable<ErrorCode> ReadAll(adapter::Stream& s, std::string& out) {
  char buf[7000];
  for (;;) {
    IoResult r = co_await s.ReadSome(asio::buffer(buf));
    if (r.ec) co_return r.ec;
    out.append(buf, r.n);
  }
}

// Writes `data` in pieces of `chunk` bytes, then ends the write side.
Awaitable<void> WriteChunks(adapter::Stream& s, const std::string& data, std::size_t chunk) {
  for (std::size_t off = 0; off < data.size(); off += chunk) {
    auto n = std::min(chunk, data.size() - off);
    EXPECT_FALSE(co_await s.WriteAll(asio::buffer(data.data() + off, n)));
  }
  s.ShutdownWrite();
}

Awaitable<void> ReadInto(adapter::Stream& s, std::string& out, ErrorCode& ec) { ec = co_await ReadAll(s, out); }

std::string RandomBytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(H2TransportTest, HTTPCarriesBytesBothWaysInOnePutStream) {
  TestServer server({});
  Options o;
  o.type = "http";
  o.hosts = {"a.example.test", "b.example.test"};
  o.path = "/tunnel";
  o.headers = {{"X-Token", "t1"}, {"Host", "ignored.example.test"}};
  // More than both receive windows, so flow control must work both ways.
  std::string big = RandomBytes(3 << 20);
  RunCoro([&]() -> Awaitable<void> {
    auto conn = co_await Connect(server.port());
    auto s = co_await DialTransport(o, std::move(conn), Peer{"server.example.test", server.port(), false});
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    adapter::Stream& st = **s;
    // A read that times out leaves the stream usable.
    char b[16];
    auto timed = co_await WithTimeout(st.ReadSome(asio::buffer(b)), std::chrono::milliseconds(50));
    EXPECT_FALSE(timed.has_value());

    EXPECT_FALSE(co_await st.WriteAll(asio::buffer(std::string_view("hello"))));
    std::string got;
    while (got.size() < 5) {
      IoResult r = co_await st.ReadSome(asio::buffer(b));
      EXPECT_FALSE(r.ec) << r.ec.message();
      if (r.ec) co_return;
      got.append(b, r.n);
    }
    EXPECT_EQ(got, "hello");

    using namespace asio::experimental::awaitable_operators;
    std::string echoed;
    ErrorCode ec;
    co_await (WriteChunks(st, big, 100000) && ReadInto(st, echoed, ec));
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_TRUE(echoed == big) << echoed.size();
    st.Close();
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  EXPECT_EQ(h.at(":method"), "PUT");
  EXPECT_EQ(h.at(":path"), "/tunnel");
  EXPECT_EQ(h.at(":scheme"), "http");
  EXPECT_TRUE(h.at(":authority") == "a.example.test" || h.at(":authority") == "b.example.test");
  EXPECT_EQ(h.at("x-token"), "t1");
  EXPECT_EQ(h.count("host"), 0u);
  EXPECT_TRUE(reqs[0].ended);
  EXPECT_EQ(reqs[0].body.size(), 5 + big.size());
}

TEST(H2TransportTest, GRPCFramesEachWriteAsOneHunkMessage) {
  TestServer server({.content_type = "application/grpc", .grpc = true, .max_frame = 3});
  Options o;
  o.type = "grpc";
  o.service_name = "example.Gun";
  std::string big(300, 'x');  // a length that takes two varint bytes
  RunCoro([&]() -> Awaitable<void> {
    auto conn = co_await Connect(server.port());
    auto s = co_await DialTransport(o, std::move(conn), Peer{"grpc.example.test", 8443, true});
    EXPECT_TRUE(s.has_value());
    if (!s) co_return;
    adapter::Stream& st = **s;
    EXPECT_FALSE(co_await st.WriteAll(asio::buffer(std::string_view("hello"))));
    EXPECT_FALSE(co_await st.WriteAll(asio::buffer(std::string_view("world!"))));
    EXPECT_FALSE(co_await st.WriteAll(asio::buffer(big)));
    st.ShutdownWrite();
    std::string got;
    ErrorCode ec = co_await ReadAll(st, got);
    EXPECT_EQ(ec, asio::error::eof) << ec.message();
    EXPECT_EQ(got, "helloworld!" + big);
  });
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& h = reqs[0].headers;
  EXPECT_EQ(h.at(":method"), "POST");
  EXPECT_EQ(h.at(":path"), "/example.Gun/Tun");
  EXPECT_EQ(h.at(":scheme"), "https");
  EXPECT_EQ(h.at(":authority"), "grpc.example.test:8443");
  EXPECT_EQ(h.at("content-type"), "application/grpc");
  EXPECT_EQ(h.at("te"), "trailers");
  std::string want = std::string("\0\0\0\0\x07\x0a\x05hello", 12) + std::string("\0\0\0\0\x08\x0a\x06world!", 13) +
                     std::string("\0\0\0\x01\x2f\x0a\xac\x02", 8) + big;
  EXPECT_TRUE(reqs[0].body == want);
}

// gRPC over the TLS layer, the way vless and trojan outbounds stack it.
TEST(H2TransportTest, GRPCOverTLS) {
  prototest::TempDir dir;
  prototest::Cert cert = prototest::MakeCert(dir);
  std::string pem;
  {
    std::ifstream in(cert.cert_path);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (std::string server_alpn : {"h2", "http/1.1"}) {
    SCOPED_TRACE(server_alpn);
    TestServer server({.content_type = "application/grpc", .grpc = true, .cert_path = cert.cert_path,
                       .key_path = cert.key_path, .alpn = server_alpn});
    tls::ClientOptions to;
    to.enabled = true;
    to.server_name = "proxy.test";
    to.alpn = {"h2", "http/1.1"};
    to.certificate = pem;
    auto client = tls::Client::New(to, "127.0.0.1");
    ASSERT_TRUE(client.has_value()) << client.error().message;
    Options o;
    o.type = "grpc";
    o.service_name = "svc";
    std::string big = RandomBytes(1 << 20);
    RunCoro([&]() -> Awaitable<void> {
      auto tcp = co_await Connect(server.port());
      auto t = co_await (*client)->Handshake(std::move(tcp));
      EXPECT_TRUE(t.has_value()) << t.error().message;
      if (!t) co_return;
      auto s = co_await DialTransport(o, std::move(*t), Peer("proxy.test", 443, true));
      if (server_alpn != "h2") {
        EXPECT_FALSE(s.has_value());
        if (!s) {
          EXPECT_EQ(s.error().message, "grpc transport: the server chose ALPN \"http/1.1\", not h2");
        }
        co_return;
      }
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      using namespace asio::experimental::awaitable_operators;
      std::string echoed;
      ErrorCode ec;
      co_await (WriteChunks(**s, big, 50000) && ReadInto(**s, echoed, ec));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_TRUE(echoed == big) << echoed.size();
    });
    if (server_alpn == "h2") {
      auto reqs = server.requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].headers.at(":scheme"), "https");
      EXPECT_EQ(reqs[0].headers.at(":authority"), "proxy.test");
    }
  }
}

TEST(H2TransportTest, ServerFailuresShowOnRead) {
  struct Case {
    const char* name;
    TestServer::Config config;
    std::string type;
    std::string want_data;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"status", {.status = 404}, "http", "", "unexpected HTTP status 404"},
      {"grpc content type", {.content_type = "text/html", .grpc = true}, "grpc", "", "response is not application/grpc"},
      {"grpc status", {.content_type = "application/grpc", .grpc = true, .grpc_status = 14}, "grpc", "ping",
       "gRPC status 14"},
      {"connection lost", {.max_frame = 2, .drop_after_first_data = true}, "http", "pi",
       "connection closed before the stream ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(c.config);
    Options o;
    o.type = c.type;
    o.service_name = "s";
    RunCoro([&]() -> Awaitable<void> {
      auto conn = co_await Connect(server.port());
      auto s = co_await DialTransport(o, std::move(conn), Peer{"x.test", 80, false});
      EXPECT_TRUE(s.has_value());
      if (!s) co_return;
      co_await (*s)->WriteAll(asio::buffer(std::string_view("ping")));
      (*s)->ShutdownWrite();
      std::string got;
      ErrorCode ec = co_await ReadAll(**s, got);
      EXPECT_EQ(got, c.want_data);
      EXPECT_EQ(ec.category(), ErrorCategory());
      EXPECT_EQ(ec.message(), c.want_error);
    });
  }
}

TEST(H2TransportTest, DecodeOptions) {
  struct Case {
    const char* json;
    std::string error;  // "" for success
  };
  const Case cases[] = {
      {R"({"type":"http","host":["a.test","b.test"],"path":"/p","headers":{"X-A":"1"}})", ""},
      {R"({"type":"http","host":"a.test"})", ""},
      {R"({"type":"grpc","service_name":"svc"})", ""},
      {R"({"type":"http","host":{}})", "transport.host: cannot read map as a string or a list of strings"},
      {R"({"type":"http","host":["a",{}]})", "transport.host[1]: cannot read map as a string"},
      {R"({"type":"http","method":"GET"})", "transport.method: unknown field"},
      {R"({"type":"http","headers":{"X":["a"]}})", "transport.headers.X: cannot read list as a string"},
      {R"({"type":"grpc","path":"/x"})", "transport.path: unknown field"},
      {R"({"type":"quic"})", "transport.type: unknown transport type \"quic\""},
      {R"(["http"])", "transport: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto o = DecodeOptions(tree::Tree::parse(c.json), "transport");
    if (c.error.empty()) {
      EXPECT_TRUE(o.has_value()) << o.error().message;
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error().message, c.error);
    }
  }
  auto o = DecodeOptions(tree::Tree::parse(R"({"type":"http","host":["a.test","b.test"],"headers":{"X-A":"1"}})"),
                         "transport");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->hosts, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(o->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
}

TEST(HunkDecoderTest, ReadsMessagesSplitAnywhere) {
  // Message 1: field 2 varint 300, field 1 "abc", field 3 fixed64, field 4 bytes "zz", field 1 "de".
  // Message 2: empty. Message 3: field 5 fixed32 only.
  std::string body1 = std::string("\x10\xac\x02", 3) + "\x0a\x03" "abc" + std::string("\x19", 1) +
                      std::string(8, '\x01') + "\x22\x02zz" + "\x0a\x02" "de";
  std::string body3 = std::string("\x2d", 1) + std::string(4, '\x02');
  auto frame = [](const std::string& b) {
    std::string f(1, '\0');
    for (int sh = 24; sh >= 0; sh -= 8) f.push_back(char((b.size() >> sh) & 0xff));
    return f + b;
  };
  std::string wire = frame(body1) + frame("") + frame(body3);
  for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}, wire.size()}) {
    SCOPED_TRACE(step);
    HunkDecoder d;
    std::string out;
    for (std::size_t i = 0; i < wire.size(); i += step) {
      ASSERT_TRUE(d.Feed(std::string_view(wire).substr(i, step), out));
    }
    EXPECT_EQ(out, "abcde");
    EXPECT_TRUE(d.AtBoundary());
  }
  std::string own;
  AppendHunk(own, "xyz");
  HunkDecoder d;
  std::string out;
  ASSERT_TRUE(d.Feed(own, out));
  EXPECT_EQ(out, "xyz");
}

TEST(HunkDecoderTest, RefusesBrokenFraming) {
  const std::string cases[] = {
      std::string("\x01\0\0\0\x02\x0a\x00", 7),      // compressed
      std::string("\0\0\0\0\x02\x0a\x05", 7),        // field longer than its message
      std::string("\0\0\0\0\x01\x0b", 6),            // wire type 3
      std::string("\0\0\0\0\x02\x08\x80", 7),        // varint runs past the message
      std::string("\0\0\0\0\x01\x02", 6),            // field number 0
  };
  for (const auto& c : cases) {
    HunkDecoder d;
    std::string out;
    EXPECT_FALSE(d.Feed(c, out)) << testing::PrintToString(c);
  }
  HunkDecoder d;
  std::string out;
  EXPECT_TRUE(d.Feed(std::string("\0\0\0\0\x05\x0a\x03", 7), out));
  EXPECT_FALSE(d.AtBoundary());  // a truncated message is not complete
}

}  // namespace
}  // namespace ostrel::proxycore::h2transport
