#include "internal/proxycore/ssplugin/ssplugin.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"

namespace ostrel::proxycore::ssplugin {
namespace {

using adapter::Destination;
using adapter::StreamPtr;
using testing::HasSubstr;

using Options = std::vector<std::pair<std::string, std::string>>;

TEST(ParseOptionsTest, Table) {
  struct Case {
    std::string text;
    Options want;
    std::string error;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"obfs=http;obfs-host=a.test", {{"obfs", "http"}, {"obfs-host", "a.test"}}, ""},
      {"obfs=tls;", {{"obfs", "tls"}}, ""},
      {"tls;host=h", {{"tls", ""}, {"host", "h"}}, ""},
      {R"(obfs-host=a\;b\=c;x=y=z)", {{"obfs-host", "a;b=c"}, {"x", "y=z"}}, ""},
      {R"(k\=ey=v)", {{"k=ey", "v"}}, ""},
      {"a=1;;b=2", {}, "plugin_opts: empty option"},
      {"=v", {}, "plugin_opts: empty option"},
      {"a=b\\", {}, "plugin_opts: a backslash ends the options"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseOptions(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(PluginOptionsTest, RefusedOptions) {
  adapter::TransportPeer peer{Destination::FromHost("127.0.0.1", 8388), "", false};
  struct Case {
    bool v2ray;
    std::string options;
    std::string error;
  };
  const Case cases[] = {
      {false, "obfs=http", ""},
      {false, "obfs=tls;obfs-host=www.example.test", ""},
      {false, "", "plugin_opts: obfs-local obfs \"\", want http or tls"},
      {false, "obfs=websocket", "plugin_opts: obfs-local obfs \"websocket\", want http or tls"},
      {false, "obfs=http;obfs-uri=/x", "plugin_opts: obfs-local has no option \"obfs-uri\""},
      {true, "", ""},
      {true, "tls;host=a.test;path=/ws;mux=4", ""},
      {true, "mode=quic", "plugin_opts: v2ray-plugin mode \"quic\" is not supported (websocket is)"},
      {true, "cert=/etc/x.pem", "plugin_opts: v2ray-plugin has no option \"cert\""},
      {true, "mux=many", "plugin_opts: v2ray-plugin mux \"many\" is not a number"},
      {true, "certRaw=AAAA", "plugin_opts: v2ray-plugin certRaw needs tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    auto t = c.v2ray ? NewV2rayPlugin(c.options, peer) : NewObfsLocal(c.options, peer);
    if (c.error.empty()) {
      EXPECT_TRUE(t.has_value()) << t.error().message;
    } else {
      ASSERT_FALSE(t.has_value());
      EXPECT_EQ(t.error().message, c.error);
    }
  }
}

// A TCP connection to 127.0.0.1:port with the plug-in on it.
Awaitable<failure::Result<StreamPtr>> DialPlugin(adapter::Transport& t, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  netaddr::Addr one[] = {*netaddr::Addr::Parse("127.0.0.1")};
  auto conn = co_await adapter::ConnectTCP(ex, one, port, std::chrono::seconds(5));
  if (!conn) co_return conn;
  co_return co_await t.Dial(std::move(*conn));
}

// The body of one HTTP exchange with the test server through `t` (and
// shadowsocks on top when `keys` is set).
failure::Result<std::string> Exchange(prototest::TestContext& ctx, adapter::Transport& t, std::uint16_t port,
                                      const std::string& request, std::shared_ptr<const shadowsocks::Keys> keys,
                                      std::uint16_t http_port) {
  return ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    auto s = co_await DialPlugin(t, port);
    if (!s) co_return std::unexpected(s.error());
    StreamPtr stream = std::move(*s);
    if (keys) stream = shadowsocks::NewClientStream(std::move(stream), keys, Destination::FromHost("127.0.0.1", http_port));
    auto r = co_await WithTimeout(prototest::HttpExchange(*stream, request), std::chrono::seconds(10));
    stream->Close();
    if (!r) co_return failure::Fail("no answer within 10s");
    co_return *r;
  }());
}

class PluginServerTest : public testing::Test {
 protected:
  // Several sizes: one TLS record, a first write beyond one record, many records.
  void CheckRoundTrips(adapter::Transport& t, std::uint16_t port, std::shared_ptr<const shadowsocks::Keys> keys) {
    for (std::size_t n : {std::size_t{10}, std::size_t{20000}, std::size_t{300000}}) {
      SCOPED_TRACE(n);
      std::string up = prototest::Pattern(n);
      auto echo = Exchange(ctx_, t, port, prototest::EchoRequest(up), keys, http_.port());
      ASSERT_TRUE(echo.has_value()) << echo.error().message << "\n" << server_->Log();
      EXPECT_TRUE(*echo == up) << echo->size();
      auto body = Exchange(ctx_, t, port, prototest::GetRequest(n), keys, http_.port());
      ASSERT_TRUE(body.has_value()) << body.error().message;
      EXPECT_TRUE(*body == prototest::Pattern(n)) << body->size();
    }
  }

  // ss-server with a server plug-in, AEAD "aes-256-gcm".
  std::shared_ptr<const shadowsocks::Keys> StartShadowsocks(const std::string& plugin, const std::string& opts) {
    port_ = prototest::FreeTcpPort();
    server_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "-k", "plugin-pass",
                                 "-m", "aes-256-gcm", "--plugin", plugin, "--plugin-opts", opts},
        (dir_.path() / "server.log").string());
    EXPECT_TRUE(server_->WaitTcp(port_)) << server_->Log();
    auto keys = shadowsocks::MakeKeys(*shadowsocks::FindMethod("aes-256-gcm"), "plugin-pass");
    EXPECT_TRUE(keys.has_value());
    return std::make_shared<const shadowsocks::Keys>(*keys);
  }

  adapter::TransportPeer Peer() const { return {Destination::FromHost("127.0.0.1", port_), "", false}; }

  prototest::TempDir dir_;
  prototest::TestContext ctx_;
  prototest::HttpServer http_;
  std::uint16_t port_ = 0;
  std::unique_ptr<prototest::Child> server_;
};

TEST_F(PluginServerTest, ObfsAgainstObfsServer) {
  if (!prototest::HasProgram("obfs-server")) GTEST_SKIP() << "simple-obfs is not installed";
  for (std::string mode : {"http", "tls"}) {
    SCOPED_TRACE(mode);
    // Plain forwarding first: the plug-in's bytes straight to the HTTP server.
    port_ = prototest::FreeTcpPort();
    server_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"obfs-server", "-s", "127.0.0.1", "-p", std::to_string(port_), "--obfs", mode, "-r",
                                 "127.0.0.1:" + std::to_string(http_.port())},
        (dir_.path() / ("obfs-" + mode + ".log")).string());
    ASSERT_TRUE(server_->WaitTcp(port_)) << server_->Log();
    auto t = NewObfsLocal("obfs=" + mode + ";obfs-host=www.example.test", Peer());
    ASSERT_TRUE(t.has_value()) << t.error().message;
    CheckRoundTrips(**t, port_, nullptr);
    server_.reset();

    // Then under shadowsocks, as the outbound stacks it.
    auto keys = StartShadowsocks("obfs-server", "obfs=" + mode);
    t = NewObfsLocal("obfs=" + mode, Peer());
    ASSERT_TRUE(t.has_value());
    CheckRoundTrips(**t, port_, keys);
    server_.reset();
  }
}

TEST_F(PluginServerTest, V2rayPluginWebSocket) {
  if (!prototest::HasProgram("ss-v2ray-plugin")) GTEST_SKIP() << "shadowsocks-v2ray-plugin is not installed";
  auto keys = StartShadowsocks("ss-v2ray-plugin", "server;host=proxy.test;path=/tunnel");
  auto t = NewV2rayPlugin("host=proxy.test;path=/tunnel", Peer());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  CheckRoundTrips(**t, port_, keys);
  // The answer still comes after this side ended the session's upload.
  auto half = ctx_.Run([&]() -> Awaitable<std::string> {
    auto s = co_await DialPlugin(**t, port_);
    if (!s) co_return s.error().message;
    StreamPtr ss = shadowsocks::NewClientStream(std::move(*s), keys, Destination::FromHost("127.0.0.1", http_.port()));
    std::string req = prototest::GetRequest(100000);
    if (co_await ss->WriteAll(asio::buffer(req))) co_return "write failed";
    ss->ShutdownWrite();
    std::string got;
    char buf[8192];
    for (;;) {
      auto r = co_await ss->ReadSome(asio::buffer(buf));
      if (r.ec) break;
      got.append(buf, r.n);
    }
    co_return got.size() > 100000 && got.ends_with(prototest::Pattern(100000)) ? "complete" : std::to_string(got.size());
  }());
  EXPECT_EQ(half, "complete");
  // A path the server does not serve.
  auto wrong = NewV2rayPlugin("host=proxy.test;path=/elsewhere", Peer());
  ASSERT_TRUE(wrong.has_value());
  auto r = Exchange(ctx_, **wrong, port_, prototest::GetRequest(10), keys, http_.port());
  EXPECT_FALSE(r.has_value());
}

TEST_F(PluginServerTest, V2rayPluginWebSocketOverTLS) {
  if (!prototest::HasProgram("ss-v2ray-plugin")) GTEST_SKIP() << "shadowsocks-v2ray-plugin is not installed";
  prototest::Cert cert = prototest::MakeCert(dir_);
  auto keys = StartShadowsocks("ss-v2ray-plugin",
                               "server;tls;host=proxy.test;cert=" + cert.cert_path + ";key=" + cert.key_path);
  std::string pem;
  {
    std::ifstream in(cert.cert_path);
    pem.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto t = NewV2rayPlugin("tls;host=proxy.test;certRaw=" + pem, Peer());
  ASSERT_TRUE(t.has_value()) << t.error().message;
  CheckRoundTrips(**t, port_, keys);
  // Without the certificate the server is not trusted.
  auto untrusted = NewV2rayPlugin("tls;host=proxy.test", Peer());
  ASSERT_TRUE(untrusted.has_value());
  auto r = Exchange(ctx_, **untrusted, port_, prototest::GetRequest(10), keys, http_.port());
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace ostrel::proxycore::ssplugin
