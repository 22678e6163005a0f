#include "internal/proxycore/quic/quic.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/h3.h"
#include "internal/proxycore/quic/quictest.h"

namespace ostrel::proxycore::quic {
namespace {

using prototest::Pattern;
using testing::Loopback;
using testing::RunOn;
using udp = asio::ip::udp;



Awaitable<void> Echo(adapter::StreamPtr s) {
  std::vector<char> buf(65536);
  for (;;) {
    auto r = co_await s->ReadSome(asio::buffer(buf));
    if (r.ec) break;
    if (co_await s->WriteAll(asio::buffer(buf.data(), r.n))) co_return;
  }
  s->ShutdownWrite();
  // Wait for the peer to end its side before the stream goes away.
  (void)co_await s->ReadSome(asio::buffer(buf));
}

// A QUIC server on loopback: echoes every stream (until the client ends
// its side) and every datagram; a stream whose first bytes are "close"
// makes it close the connection with application code 0x101.
class EchoServer {
 public:
  EchoServer(prototest::TestContext& ctx, const prototest::Cert& cert, std::uint64_t stream_window = 8u << 20,
             bool zero_rtt = false, std::shared_ptr<PacketFilter> filter = nullptr) {
    ServerOptions o;
    o.cert_file = cert.cert_path;
    o.key_file = cert.key_path;
    o.alpn = {"echo"};
    o.stream_window = stream_window;
    o.connection_window = 4 * stream_window;
    o.zero_rtt = zero_rtt;
    auto s = Server::Listen(ctx.io().get_executor(), Loopback(0), o, [this](ConnectionPtr c) { Serve(c); },
                            std::move(filter));
    EXPECT_TRUE(s) << s.error().message;
    server_ = std::move(*s);
  }
  std::uint16_t port() const { return server_->port(); }
  int connections = 0;

 private:
  void Serve(ConnectionPtr c) {
    ++connections;
    std::weak_ptr<Connection> weak = c;
    c->SetDatagramHandler([weak](std::span<const std::uint8_t> d) {
      if (auto c = weak.lock()) c->SendDatagram(d);
    });
    asio::co_spawn(c->GetExecutor(), Accept(c), asio::detached);
  }
  static Awaitable<void> Accept(ConnectionPtr c) {
    for (;;) {
      auto s = co_await c->AcceptStream();
      if (!s) co_return;
      asio::co_spawn(c->GetExecutor(), Handle(c, std::move(*s)), asio::detached);
    }
  }
  static Awaitable<void> Handle(ConnectionPtr c, adapter::StreamPtr s) {
    char head[5];
    auto r = co_await s->ReadSome(asio::buffer(head));
    if (r.ec) co_return;
    if (std::string(head, r.n) == "close") {
      c->Close(0x101, "told to");
      co_return;
    }
    if (co_await s->WriteAll(asio::buffer(head, r.n))) co_return;
    co_await Echo(std::move(s));
  }
  std::unique_ptr<Server> server_;
};

class QuicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty()) << "openssl could not make a certificate";
  }
  ClientOptions Options() {
    ClientOptions o;
    o.server_name = "proxy.test";
    o.alpn = {"echo"};
    o.ca_file = cert_.cert_path;
    o.handshake_timeout = std::chrono::seconds(5);
    return o;
  }
  failure::Result<ConnectionPtr> Dial(std::uint16_t port, ClientOptions o) {
    return RunOn(ctx_.io(), Connection::Dial(ctx_.io().get_executor(), Loopback(port), std::move(o)));
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::TestContext ctx_;
};

// Sends `data` on a fresh stream, ends the write side and reads everything
// back, with the writer and the reader running at once.
Awaitable<failure::Result<std::string>> RoundTrip(ConnectionPtr c, std::string data) {
  auto s = co_await c->OpenStream();
  if (!s) co_return std::unexpected(s.error());
  auto& st = **s;
  auto writer = [&]() -> Awaitable<void> {
    for (std::size_t off = 0; off < data.size(); off += 100000) {
      std::size_t n = std::min<std::size_t>(100000, data.size() - off);
      if (co_await st.WriteAll(asio::buffer(data.data() + off, n))) co_return;
    }
    st.ShutdownWrite();
  };
  asio::co_spawn(co_await asio::this_coro::executor, writer(), asio::detached);
  std::string got;
  std::vector<char> buf(32768);
  for (;;) {
    auto r = co_await st.ReadSome(asio::buffer(buf));
    if (r.ec == asio::error::eof) break;
    if (r.ec) co_return failure::Fail("read: " + r.ec.message() + " after " + std::to_string(got.size()));
    got.append(buf.data(), r.n);
  }
  co_return got;
}

TEST_F(QuicTest, StreamsEchoThroughFlowControlAndHalfClose) {
  // Small windows make both sides wait for credit many times.
  EchoServer server(ctx_, cert_, 64 * 1024);
  ClientOptions o = Options();
  o.stream_window = 64 * 1024;
  o.connection_window = 256 * 1024;
  auto c = Dial(server.port(), o);
  ASSERT_TRUE(c) << c.error().message;
  struct Case {
    std::size_t size;
  } cases[] = {{1}, {5}, {70000}, {3 << 20}};
  // All streams at once over one connection.
  std::vector<std::optional<failure::Result<std::string>>> results(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    asio::co_spawn(ctx_.io(), RoundTrip(*c, Pattern(cases[i].size)),
                   [&results, i](std::exception_ptr, failure::Result<std::string> r) { results[i] = std::move(r); });
  }
  RunOn(ctx_.io(), []() -> Awaitable<int> { co_return 0; }());
  ctx_.io().restart();
  while (std::any_of(results.begin(), results.end(), [](auto& r) { return !r.has_value(); })) {
    ctx_.io().run_one();
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_TRUE(*results[i]) << cases[i].size << ": " << results[i]->error().message;
    EXPECT_TRUE(**results[i] == Pattern(cases[i].size)) << "stream of " << cases[i].size << " bytes differs";
  }
  EXPECT_EQ(server.connections, 1);
  EXPECT_TRUE((*c)->Alive());
  (*c)->Close();
}

// Many more streams than the server allows at once: each waits for credit,
// which comes back as earlier streams end.
TEST_F(QuicTest, ThousandsOfStreamsOnOneConnection) {
  EchoServer server(ctx_, cert_);
  auto c = Dial(server.port(), Options());
  ASSERT_TRUE(c) << c.error().message;
  constexpr int kStreams = 2500;
  int done = 0, failed = 0;
  std::string first_error;
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(ctx_.io(), RoundTrip(*c, Pattern(1500 + i)),
                   [&, i](std::exception_ptr, failure::Result<std::string> r) {
                     ++done;
                     if (!r || *r != Pattern(1500 + i)) {
                       if (failed++ == 0) first_error = r ? "bytes differ" : r.error().message;
                     }
                   });
  }
  ctx_.io().restart();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (done < kStreams && std::chrono::steady_clock::now() < deadline) ctx_.io().run_one_for(std::chrono::milliseconds(100));
  EXPECT_EQ(done, kStreams);
  EXPECT_EQ(failed, 0) << first_error;
  EXPECT_EQ(server.connections, 1);
  (*c)->Close();
}

// Streams that stay open hold most of the server's stream limit: the
// short ones after them still get their credit back as each one ends.
TEST_F(QuicTest, ShortStreamsPassLongLivedOnes) {
  EchoServer server(ctx_, cert_);
  auto c = Dial(server.port(), Options());
  ASSERT_TRUE(c) << c.error().message;
  std::vector<adapter::StreamPtr> held;
  for (int i = 0; i < 900; ++i) {
    auto s = RunOn(ctx_.io(), (*c)->OpenStream());
    ASSERT_TRUE(s) << i << ": " << s.error().message;
    ASSERT_FALSE(RunOn(ctx_.io(), (*s)->WriteAll(asio::buffer("x", 1))));
    held.push_back(std::move(*s));
  }
  for (int i = 0; i < 1500; ++i) {
    auto r = RunOn(ctx_.io(), WithTimeout(RoundTrip(*c, Pattern(100)), std::chrono::seconds(5)));
    ASSERT_TRUE(r) << "short stream " << i << " waited for credit";
    ASSERT_TRUE(*r) << i << ": " << r->error().message;
  }
  held.clear();
  (*c)->Close();
}

TEST_F(QuicTest, DatagramsComeBackAndOversizeIsRefused) {
  EchoServer server(ctx_, cert_);
  auto c = Dial(server.port(), Options());
  ASSERT_TRUE(c) << c.error().message;
  std::size_t max = (*c)->MaxDatagramPayload();
  ASSERT_GT(max, 1000u);
  ASSERT_LE(max, 1200u);
  std::vector<std::string> got;
  (*c)->SetDatagramHandler([&](std::span<const std::uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
  std::string small = "ping", full = Pattern(max), over = Pattern(max + 1);
  EXPECT_TRUE((*c)->SendDatagram({reinterpret_cast<const std::uint8_t*>(small.data()), small.size()}));
  EXPECT_TRUE((*c)->SendDatagram({reinterpret_cast<const std::uint8_t*>(full.data()), full.size()}));
  EXPECT_FALSE((*c)->SendDatagram({reinterpret_cast<const std::uint8_t*>(over.data()), over.size()}));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  ctx_.io().restart();
  while (got.size() < 2 && std::chrono::steady_clock::now() < deadline) ctx_.io().run_one_for(std::chrono::milliseconds(50));
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.size() < b.size(); });
  EXPECT_EQ(got[0], small);
  EXPECT_TRUE(got[1] == full);
  (*c)->Close();
}

TEST_F(QuicTest, HandshakeFailuresSayWhy) {
  EchoServer server(ctx_, cert_);
  // A UDP port that takes packets and never answers.
  udp::socket silent(ctx_.io(), Loopback(0));
  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    std::uint16_t port;
    std::string code, text;
  } cases[] = {
      {"unknown authority", [](ClientOptions& o) { o.ca_file = ""; }, server.port(), "tls", "certificate error"},
      {"wrong name", [](ClientOptions& o) { o.server_name = "other.test"; }, server.port(), "tls",
       "certificate error"},
      {"no common alpn", [](ClientOptions& o) { o.alpn = {"h3"}; }, server.port(), "closed",
       "NO_APPLICATION_PROTOCOL"},
      {"silent server", [](ClientOptions& o) { o.handshake_timeout = std::chrono::milliseconds(300); },
       silent.local_endpoint().port(), "timeout", "timed out"},
  };
  for (auto& c : cases) {
    ClientOptions o = Options();
    c.change(o);
    auto r = Dial(c.port, o);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find(c.text), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_NE(r.error().message.find("quic handshake with 127.0.0.1:"), std::string::npos) << r.error().message;
  }
  // Without verification the unknown authority is accepted.
  ClientOptions o = Options();
  o.ca_file = "";
  o.insecure = true;
  auto r = Dial(server.port(), o);
  ASSERT_TRUE(r) << r.error().message;
  (*r)->Close();
}

// Connections with the same trust anchors share them while one lives;
// other anchors, or the same file with new contents, are never mixed in.
TEST_F(QuicTest, SharedTrustAnchorsNeverMixOptionSets) {
  EchoServer server(ctx_, cert_);
  auto read = [](const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string ours = read(cert_.cert_path);
  prototest::TempDir other_dir;
  const std::string theirs = read(prototest::MakeCert(other_dir).cert_path);
  ASSERT_FALSE(theirs.empty());
  const std::string anchors = dir_.Write("anchors.pem", ours);

  ClientOptions trusting = Options();
  trusting.ca_file = anchors;
  auto held = Dial(server.port(), trusting);
  ASSERT_TRUE(held) << held.error().message;
  auto again = Dial(server.port(), trusting);
  ASSERT_TRUE(again) << again.error().message;
  (*again)->Close();

  struct Case {
    const char* name;
    std::function<void(ClientOptions&)> change;
    bool trusted;
  } cases[] = {
      {"system store", [](ClientOptions& o) { o.ca_file = ""; }, false},
      {"other authority as text", [&](ClientOptions& o) { o.ca_file = "", o.ca_pem = theirs; }, false},
      {"our authority as text", [&](ClientOptions& o) { o.ca_file = "", o.ca_pem = ours; }, true},
      {"no verification", [](ClientOptions& o) { o.ca_file = "", o.insecure = true; }, true},
      {"the file now holds another authority", [&](ClientOptions& o) { dir_.Write("anchors.pem", theirs); o.ca_file = anchors; },
       false},
  };
  for (auto& c : cases) {
    ClientOptions o = Options();
    c.change(o);
    auto r = Dial(server.port(), o);
    if (c.trusted) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      (*r)->Close();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message.find("certificate error"), std::string::npos) << c.name << ": " << r.error().message;
    }
  }
  (*held)->Close();
}

// A caller that gives up on a handshake (its deadline, a group test's
// time-out) ends it then: the dial answers "canceled" and the connection,
// its socket and its timers are gone long before the handshake deadline.
TEST_F(QuicTest, CancelledDialEndsTheHandshakeAtOnce) {
  udp::socket silent(ctx_.io(), Loopback(0));
  ClientOptions o = Options();
  o.handshake_timeout = std::chrono::seconds(60);
  const std::size_t before = Connection::Live();
  asio::cancellation_signal cancel;
  std::optional<failure::Result<ConnectionPtr>> got;
  auto done = [&](std::exception_ptr e, failure::Result<ConnectionPtr> r) {
    if (e) std::rethrow_exception(e);
    got = std::move(r);
  };
  asio::co_spawn(ctx_.io(), Connection::Dial(ctx_.io().get_executor(), Loopback(silent.local_endpoint().port()), o),
                 asio::bind_cancellation_slot(cancel.slot(), done));
  asio::steady_timer later(ctx_.io(), std::chrono::milliseconds(100));
  later.async_wait([&](ErrorCode) { cancel.emit(asio::cancellation_type::terminal); });
  ctx_.io().restart();
  while (!got) ctx_.io().run_one();
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().code, "canceled") << got->error().message;
  EXPECT_NE(got->error().message.find("quic handshake with 127.0.0.1:"), std::string::npos) << got->error().message;
  EXPECT_EQ(Connection::Live(), before + 1) << "the connection went before its loops ended";
  // Its read and timer loops end on the closed socket and timer; a handshake
  // left running would hold the connection for its 60 s.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Connection::Live() > before && std::chrono::steady_clock::now() < deadline) {
    ctx_.io().run_one_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Connection::Live(), before);
}

TEST_F(QuicTest, PeerCloseEndsStreamsWithItsCode) {
  EchoServer server(ctx_, cert_);
  auto c = Dial(server.port(), Options());
  ASSERT_TRUE(c) << c.error().message;
  auto r = RunOn(ctx_.io(), [](ConnectionPtr c) -> Awaitable<failure::Result<std::string>> {
    auto s = co_await c->OpenStream();
    if (!s) co_return std::unexpected(s.error());
    if (co_await (*s)->WriteAll(asio::buffer("close", 5))) co_return failure::Fail("write failed");
    char b[16];
    auto rr = co_await (*s)->ReadSome(asio::buffer(b));
    if (!rr.ec) co_return failure::Fail("read gave data");
    co_await c->WaitClosed();
    co_return c->CloseError().message;
  }(*c));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "quic connection closed by server with application error 0x101: told to");
  EXPECT_FALSE((*c)->Alive());
  auto again = RunOn(ctx_.io(), (*c)->OpenStream());
  EXPECT_FALSE(again);
}

// Debian's ngtcp2 example server (HTTP/3 over QUIC) as the outside peer:
// a file download over one request stream.
TEST_F(QuicTest, DownloadsFromNgtcp2Server) {
  if (!prototest::HasProgram("gtlsserver") && !std::filesystem::exists("/usr/sbin/gtlsserver")) {
    GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
  }
  std::string body = Pattern(700 * 1000);
  std::filesystem::create_directories(dir_.path() / "htdocs");
  { std::ofstream(dir_.path() / "htdocs" / "file.bin", std::ios::binary) << body; }
  std::uint16_t port = prototest::FreeUdpPort();
  prototest::Child server({"/usr/sbin/gtlsserver", "-q", "-d", (dir_.path() / "htdocs").string(), "127.0.0.1",
                           std::to_string(port), cert_.key_path, cert_.cert_path},
                          (dir_.path() / "gtlsserver.log").string());
  ClientOptions o = Options();
  o.alpn = {"h3"};
  o.handshake_timeout = std::chrono::milliseconds(1000);
  failure::Result<ConnectionPtr> c = failure::Fail("not tried");
  for (int i = 0; i < 10 && !c; ++i) c = Dial(port, o);  // the server may still be starting
  ASSERT_TRUE(c) << c.error().message << "\n" << server.Log();
  auto h3 = H3Session::Client(*c);
  ASSERT_TRUE(h3) << h3.error().message;
  H3Message get{.method = "GET", .authority = "proxy.test", .path = "/file.bin"};
  auto r = RunOn(ctx_.io(), (*h3)->Request(get, std::chrono::seconds(10)));
  ASSERT_TRUE(r) << r.error().message << "\n" << server.Log();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), body.size());
  EXPECT_TRUE(r->body == body);
  H3Message missing{.method = "GET", .authority = "proxy.test", .path = "/none"};
  auto r2 = RunOn(ctx_.io(), (*h3)->Request(missing, std::chrono::seconds(10)));
  ASSERT_TRUE(r2) << r2.error().message;
  EXPECT_EQ(r2->status, 404);
  (*c)->Close(0x100);
}

// Early data: the first connection leaves a ticket; the next dial resumes
// with it and returns before the handshake, and the stream opened at once
// goes out in 0-RTT packets, which the server accepts. A server that cannot
// read the ticket (another key) rejects the early data: the stream goes
// again after the handshake and still comes back whole.
TEST_F(QuicTest, ZeroRttResumesAndFallsBackWhenRejected) {
  ClientOptions o = Options();
  o.zero_rtt = true;
  struct Round {
    ConnectionPtr conn;
    bool handshake_done_at_dial = false;
    failure::Result<std::string> echoed;
  };
  auto dial_and_echo = [&](std::uint16_t port, std::string data) {
    return RunOn(ctx_.io(), [&, port, data]() -> Awaitable<failure::Result<Round>> {
      auto c = co_await Connection::Dial(ctx_.io().get_executor(), Loopback(port), o);
      if (!c) co_return std::unexpected(c.error());
      Round r{*c, (*c)->HandshakeDone(), {}};
      r.echoed = co_await RoundTrip(*c, data);
      co_return r;
    }());
  };
  auto seen = std::make_shared<testing::EarlyPackets>();
  EchoServer server(ctx_, cert_, 8u << 20, true, seen);
  auto first = dial_and_echo(server.port(), "ticket, please");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->handshake_done_at_dial);
  ASSERT_TRUE(first->echoed) << first->echoed.error().message;
  EXPECT_EQ(seen->early, 0) << "nothing to resume with yet";
  first->conn->Close();

  auto second = dial_and_echo(server.port(), Pattern(3000));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(second->handshake_done_at_dial) << "the dial waited for the handshake";
  ASSERT_TRUE(second->echoed) << second->echoed.error().message;
  EXPECT_TRUE(*second->echoed == Pattern(3000));
  EXPECT_GT(seen->early, 0) << "no 0-RTT packet reached the server";
  EXPECT_TRUE(second->conn->EarlyDataAccepted());
  second->conn->Close();

  auto other_seen = std::make_shared<testing::EarlyPackets>();
  EchoServer other(ctx_, cert_, 8u << 20, true, other_seen);
  auto third = dial_and_echo(other.port(), Pattern(5000));
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_FALSE(third->handshake_done_at_dial);
  ASSERT_TRUE(third->echoed) << third->echoed.error().message;
  EXPECT_TRUE(*third->echoed == Pattern(5000));
  EXPECT_GT(other_seen->early, 0) << "the client did not try early data";
  EXPECT_FALSE(third->conn->EarlyDataAccepted());
  EXPECT_EQ(other.connections, 1);
  third->conn->Close();

  // Without zero_rtt no ticket is used: the dial completes the handshake.
  auto plain = Dial(server.port(), Options());
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_TRUE((*plain)->HandshakeDone());
  (*plain)->Close();
}

}  // namespace
}  // namespace ostrel::proxycore::quic
