// The WebSocket and HTTP-upgrade transports against a small upgrade server
// on loopback (the server's side of RFC 6455 written out here: Debian's
// v2ray predates early data and the HTTP-upgrade transport).

#include "internal/proxycore/transport/transport.h"

#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/b64/b64.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore::transport {
namespace {

using prototest::TestContext;

// Accepts one connection at a time; records each request head.
class UpgradeServer {
 public:
  explicit UpgradeServer(std::string early_header = "") : early_header_(std::move(early_header)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~UpgradeServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  std::string last_head() {
    std::lock_guard l(mu_);
    return head_;
  }
  bool got_pong() const { return pong_; }

 private:
  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(kUseAwaitable);
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }

  static std::string Frame(std::uint8_t opcode, const std::string& p) {
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (p.size() < 126) {
      f.push_back(static_cast<char>(p.size()));
    } else if (p.size() <= 0xFFFF) {
      f.push_back(126);
      f.push_back(static_cast<char>(p.size() >> 8));
      f.push_back(static_cast<char>(p.size()));
    } else {
      f.push_back(127);
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>(std::uint64_t(p.size()) >> (8 * i)));
    }
    return f + p;
  }

  Awaitable<void> Serve(asio::ip::tcp::socket s) {
    std::string data;
    char buf[65536];
    while (data.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (ec) co_return;
      data.append(buf, n);
    }
    std::size_t he = data.find("\r\n\r\n");
    std::string head = data.substr(0, he);
    data.erase(0, he + 4);
    {
      std::lock_guard l(mu_);
      head_ = head;
    }
    auto header = [&](const std::string& name) -> std::string {
      auto p = head.find("\r\n" + name + ": ");
      if (p == std::string::npos) return "";
      p += name.size() + 4;
      return head.substr(p, head.find("\r\n", p) - p);
    };
    std::string key = header("Sec-WebSocket-Key");
    if (key.empty()) {  // HTTP upgrade: raw bytes after the answer
      std::string answer = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\nhello";
      co_await asio::async_write(s, asio::buffer(answer), kUseAwaitable);
      for (;;) {
        if (!data.empty()) co_await asio::async_write(s, asio::buffer(data), kUseAwaitable);
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
        if (ec) co_return;
        data.assign(buf, n);
      }
    }
    std::string early;
    std::string path = head.substr(4, head.find(' ', 4) - 4);
    if (!early_header_.empty()) {
      early = *b64::Decode(header(early_header_), b64::Alphabet::kURL, false);
    } else if (path.size() > 3) {  // "/ed" + base64url
      early = *b64::Decode(path.substr(3), b64::Alphabet::kURL, false);
    }
    std::string accept_in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char d[20];
    SHA1(reinterpret_cast<const unsigned char*>(accept_in.data()), accept_in.size(), d);
    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " + b64::Encode(std::string_view(reinterpret_cast<char*>(d), 20)) +
                         "\r\n\r\n";
    answer += Frame(9, "are you there");
    if (!early.empty()) answer += Frame(2, early);
    co_await asio::async_write(s, asio::buffer(answer), kUseAwaitable);
    // Echo data frames back (unmasked); note the pong.
    for (;;) {
      while (data.size() >= 2) {
        std::uint8_t op = data[0] & 15;
        std::uint64_t len = data[1] & 127;
        std::size_t hl = 2;
        if (len == 126) {
          if (data.size() < 4) break;
          len = (std::uint8_t(data[2]) << 8) | std::uint8_t(data[3]);
          hl = 4;
        } else if (len == 127) {
          if (data.size() < 10) break;
          len = 0;
          for (int i = 0; i < 8; ++i) len = (len << 8) | std::uint8_t(data[2 + i]);
          hl = 10;
        }
        if (data.size() < hl + 4 + len) break;
        std::string mask = data.substr(hl, 4);
        std::string p = data.substr(hl + 4, len);
        for (std::size_t i = 0; i < p.size(); ++i) p[i] ^= mask[i % 4];
        data.erase(0, hl + 4 + len);
        if (op == 10) pong_ = true;
        if (op == 2) {
          std::string f = Frame(2, p);
          co_await asio::async_write(s, asio::buffer(f), kUseAwaitable);
        }
      }
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (ec) co_return;
      data.append(buf, n);
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::string early_header_;
  std::mutex mu_;
  std::string head_;
  std::atomic<bool> pong_{false};
};

// Dials the server through `t`, optionally reads first, writes `payload`
// and reads back `want` bytes.
failure::Result<std::string> Exchange(TestContext& ctx, adapter::Transport& t, std::uint16_t port, const std::string& payload,
                                      std::size_t want, bool read_first = false) {
  return ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    netaddr::Addr lo = *netaddr::Addr::Parse("127.0.0.1");
    auto tcp = co_await adapter::ConnectTCP(co_await asio::this_coro::executor, std::span(&lo, 1), port,
                                            std::chrono::seconds(5));
    if (!tcp) co_return std::unexpected(tcp.error());
    auto s = co_await t.Dial(std::move(*tcp));
    if (!s) co_return std::unexpected(s.error());
    std::string got;
    std::vector<char> buf(70000);
    if (read_first) {
      auto r = co_await (*s)->ReadSome(asio::buffer(buf));
      if (r.ec) co_return failure::Fail("first read: " + r.ec.message());
      got.append(buf.data(), r.n);
    }
    if (ErrorCode ec = co_await (*s)->WriteAll(asio::buffer(payload))) co_return failure::Fail("write: " + ec.message());
    while (got.size() < want) {
      auto r = co_await WithTimeout((*s)->ReadSome(asio::buffer(buf)), std::chrono::seconds(5));
      if (!r) co_return failure::Fail("timed out after " + std::to_string(got.size()) + " bytes");
      if (r->ec) co_return failure::Fail("read: " + r->ec.message());
      got.append(buf.data(), r->n);
    }
    (*s)->Close();
    co_return got;
  }());
}

adapter::TransportPeer PeerAt(std::uint16_t port) {
  return adapter::TransportPeer{adapter::Destination::FromHost("127.0.0.1", port), "", false};
}

// The registries with this package's transports.
const adapter::Registries& Transports() {
  static const adapter::Registries r = [] {
    adapter::Registries regs;
    RegisterWebSocket(regs);
    RegisterHttpUpgrade(regs);
    RegisterHttp2(regs);
    RegisterGrpc(regs);
    return regs;
  }();
  return r;
}

TEST(WebSocketTest, EchoesFramesAndAnswersPing) {
  TestContext ctx;
  UpgradeServer server;
  WebSocketOptions o;
  o.path = "/ws";
  o.headers = {{"Host", "cdn.test"}, {"User-Agent", "ostrel-test"}};
  auto t = NewWebSocket(o, PeerAt(server.port()));
  std::string payload = prototest::Pattern(150000);  // frames of 64 KiB and more
  auto got = Exchange(ctx, *t, server.port(), payload, payload.size());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(*got == payload);
  // The pong follows the data frames on the wire; the server may still be
  // reading it when the last echo arrived.
  for (int i = 0; i < 200 && !server.got_pong(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server.got_pong());
  std::string head = server.last_head();
  EXPECT_TRUE(head.starts_with("GET /ws HTTP/1.1\r\nHost: cdn.test\r\n")) << head;
  EXPECT_NE(head.find("\r\nUser-Agent: ostrel-test"), std::string::npos);
}

TEST(WebSocketTest, EarlyDataInHeaderOrPath) {
  for (std::string header : {std::string("Sec-WebSocket-Protocol"), std::string("")}) {
    SCOPED_TRACE(header);
    TestContext ctx;
    UpgradeServer server(header);
    WebSocketOptions o;
    o.path = "/ed";
    o.max_early_data = 100;
    o.early_data_header_name = header;
    auto t = NewWebSocket(o, PeerAt(server.port()));
    std::string payload = prototest::Pattern(1000);
    // The first 100 bytes come back from the handshake, the rest as frames.
    auto got = Exchange(ctx, *t, server.port(), payload, payload.size());
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_TRUE(*got == payload);
    std::string head = server.last_head();
    std::string early = b64::Encode(payload.substr(0, 100), b64::Alphabet::kURL, false);
    if (header.empty()) {
      EXPECT_TRUE(head.starts_with("GET /ed" + early + " HTTP/1.1")) << head;
    } else {
      EXPECT_NE(head.find("\r\nSec-WebSocket-Protocol: " + early), std::string::npos) << head;
    }
  }
}

TEST(WebSocketTest, ReadBeforeWriteStartsTheHandshakeWithoutEarlyData) {
  TestContext ctx;
  UpgradeServer server("Sec-WebSocket-Protocol");
  WebSocketOptions o;
  o.max_early_data = 2048;
  o.early_data_header_name = "Sec-WebSocket-Protocol";
  auto t = NewWebSocket(o, PeerAt(server.port()));
  // The read sends the upgrade at once and waits; the server only echoes,
  // so nothing comes.
  auto got = ctx.Run([&]() -> Awaitable<failure::Status> {
    netaddr::Addr lo = *netaddr::Addr::Parse("127.0.0.1");
    auto tcp = co_await adapter::ConnectTCP(co_await asio::this_coro::executor, std::span(&lo, 1), server.port(),
                                            std::chrono::seconds(5));
    if (!tcp) co_return std::unexpected(tcp.error());
    auto s = co_await t->Dial(std::move(*tcp));
    if (!s) co_return std::unexpected(s.error());
    char buf[64];
    auto first = co_await WithTimeout((*s)->ReadSome(asio::buffer(buf)), std::chrono::milliseconds(300));
    if (first) co_return failure::Fail("unexpected data before writing");
    co_return failure::Status{};
  }());
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(server.last_head().starts_with("GET / HTTP/1.1")) << server.last_head();
  EXPECT_EQ(server.last_head().find("Sec-WebSocket-Protocol"), std::string::npos) << server.last_head();
}

TEST(WebSocketTest, RefusedUpgradeFailsTheDial) {
  TestContext ctx;
  prototest::HttpServer http;  // answers 404 to anything but its two paths
  auto t = NewWebSocket(WebSocketOptions{}, PeerAt(http.port()));
  auto got = Exchange(ctx, *t, http.port(), "x", 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "websocket handshake with 127.0.0.1:" + std::to_string(http.port()) +
                                     ": unexpected status 404 Not Found");
}

TEST(HttpUpgradeTest, KeepsBytesAfterTheAnswer) {
  TestContext ctx;
  UpgradeServer server;
  HttpUpgradeOptions o;
  o.host = "up.test";
  o.path = "up";
  auto t = NewHttpUpgrade(o, PeerAt(server.port()));
  std::string payload = prototest::Pattern(40000);
  auto got = Exchange(ctx, *t, server.port(), payload, 5 + payload.size(), /*read_first=*/true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->substr(0, 5), "hello");
  EXPECT_TRUE(got->substr(5) == payload);
  EXPECT_TRUE(server.last_head().starts_with("GET /up HTTP/1.1\r\nHost: up.test\r\n")) << server.last_head();
}

TEST(TransportOptionsTest, PathAndHostArePercentEncoded) {
  auto ws = Decode(tree::Tree::parse(
                       "{\"type\":\"ws\",\"path\":\"/a b/\u00fc?x=%41&y={1}\",\"headers\":{\"host\":\"c d.test\",\"X\":\"e f\"}}"),
                   "t", Transports());
  ASSERT_TRUE(ws) << ws.error().message;
  auto& w = std::any_cast<const WebSocketOptions&>(ws->options);
  EXPECT_EQ(w.path, "/a%20b/%C3%BC?x=%41&y=%7B1%7D");
  EXPECT_EQ(w.headers.at("host"), "c%20d.test");
  EXPECT_EQ(w.headers.at("X"), "e f");  // other headers carry spaces as they are
  auto up = Decode(tree::Tree::parse(R"({"type":"httpupgrade","host":"u p.test","path":"/up load"})"), "t", Transports());
  ASSERT_TRUE(up) << up.error().message;
  auto& h = std::any_cast<const HttpUpgradeOptions&>(up->options);
  EXPECT_EQ(h.path, "/up%20load");
  EXPECT_EQ(h.host, "u%20p.test");
}

TEST(HttpUpgradeTest, EncodedPathReachesTheServer) {
  TestContext ctx;
  UpgradeServer server;
  auto up = Decode(tree::Tree::parse(R"({"type":"httpupgrade","host":"up.test","path":"/up load"})"), "t", Transports());
  ASSERT_TRUE(up) << up.error().message;
  auto t = NewHttpUpgrade(std::any_cast<const HttpUpgradeOptions&>(up->options), PeerAt(server.port()));
  auto got = Exchange(ctx, *t, server.port(), "x", 6, /*read_first=*/true);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(server.last_head().starts_with("GET /up%20load HTTP/1.1\r\nHost: up.test\r\n")) << server.last_head();
}

TEST(TransportOptionsTest, DecodesAndRefuses) {
  auto ws = Decode(tree::Tree::parse(R"({"type":"ws","path":"/p","max_early_data":10,"headers":{"A":"b"}})"), "t", Transports());
  ASSERT_TRUE(ws) << ws.error().message;
  auto& w = std::any_cast<const WebSocketOptions&>(ws->options);
  EXPECT_EQ(w.path, "/p");
  EXPECT_EQ(w.max_early_data, 10u);
  EXPECT_EQ(w.headers.at("A"), "b");
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"type":"grpcx"})", "t.type: unknown transport type \"grpcx\""},
      {R"({"type":"ws","host":"x"})", "t.host: unknown field"},
      {R"({"type":"ws","headers":{"A":"b\r\nEvil: 1"}})", "t.headers.A: line breaks are not allowed in a header"},
      {R"({"type":"httpupgrade","path":"/a\r\n"})", "t.path: line breaks are not allowed in a request path"},
      {R"({"type":"httpupgrade","host":"a\nb"})", "t.host: line breaks are not allowed"},
      {R"({"type":"ws","max_early_data":-1})", "t.max_early_data: -1 is out of range (0 to 4294967295)"},
  };
  for (const auto& c : cases) {
    auto r = Decode(tree::Tree::parse(c.json), "t", Transports());
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// A transport type a program adds: records what it was made with.
struct ProbeOptions {
  std::string label;
  static constexpr auto kFields = std::tuple{tree::Omitempty("label", &ProbeOptions::label)};
};

struct ProbeSeen {
  std::string label;
  adapter::TransportPeer peer;
  int made = 0;
};

class Probe final : public adapter::Transport {
 public:
  Awaitable<failure::Result<adapter::StreamPtr>> Dial(adapter::StreamPtr inner) override { co_return std::move(inner); }
};

void RegisterProbe(adapter::Registries& r, ProbeSeen& seen) {
  r.transport.Register<ProbeOptions>(
      "probe", [](const tree::Tree& o, std::string_view path) { return adapter::DecodeStrict<ProbeOptions>(o, path); },
      [&seen](const adapter::TransportPeer& peer,
              const ProbeOptions& o) -> failure::Result<std::unique_ptr<adapter::Transport>> {
        seen.label = o.label;
        seen.peer = peer;
        ++seen.made;
        return std::make_unique<Probe>();
      });
}

tree::Tree ServerObject(const char* transport) {
  return tree::Tree::parse(std::string(R"({"server":"10.0.0.1","server_port":443,)"
                                       R"("tls":{"enabled":true,"server_name":"sni.test"},"transport":)") +
                           transport + "}");
}

TEST(TransportRegistryTest, TypesComeFromTheRegistries) {
  TestContext ctx;
  ProbeSeen seen;
  RegisterProbe(ctx.mutable_registries(), seen);
  const adapter::Registries& regs = ctx.registries();

  auto o = DecodeServerOptions(ServerObject(R"({"type":"probe","label":"a"})"), "outbounds[0]", &regs);
  ASSERT_TRUE(o) << o.error().message;
  auto d = ServerDialer::New(ctx, *o, adapter::Logger());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(seen.made, 1);
  EXPECT_EQ(seen.label, "a");
  EXPECT_TRUE(seen.peer.tls);
  EXPECT_EQ(seen.peer.tls_name, "sni.test");
  EXPECT_EQ(seen.peer.server.String(), "10.0.0.1:443");

  struct Case {
    const char* transport;
    const char* error;
  } cases[] = {
      {R"({"type":"probe","lable":"a"})", "outbounds[0].transport.lable: unknown field"},
      {R"({"type":"ws"})", "outbounds[0].transport.type: unknown transport type \"ws\""},
  };
  for (const auto& c : cases) {
    auto bad = DecodeServerOptions(ServerObject(c.transport), "outbounds[0]", &regs);
    ASSERT_FALSE(bad) << c.transport;
    EXPECT_EQ(bad.error().message, c.error);
  }
}

TEST(TransportRegistryTest, WithoutRegistriesTheTransportIsDecodedWhenBuilt) {
  TestContext ctx;
  ProbeSeen seen;
  auto o = DecodeServerOptions(ServerObject(R"({"type":"probe","label":"late"})"), "outbounds[2]");
  ASSERT_TRUE(o) << o.error().message;
  // Not registered in the context: the dialer cannot be made, and says where.
  auto missing = ServerDialer::New(ctx, *o, adapter::Logger());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "outbounds[2].transport.type: unknown transport type \"probe\"");
  RegisterProbe(ctx.mutable_registries(), seen);
  auto d = ServerDialer::New(ctx, *o, adapter::Logger());
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(seen.label, "late");
}

}  // namespace
}  // namespace ostrel::proxycore::transport
