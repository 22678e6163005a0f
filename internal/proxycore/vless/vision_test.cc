#include "internal/proxycore/vless/vision.h"

#include <gtest/gtest.h>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/realityserver_test.h"
#include "internal/proxycore/vless/vless.h"

namespace ostrel::proxycore::vless {
namespace {

using utls::Be;
using utls::Keys;
using wire::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(VisionCodecTest, HeaderFramesAndPadding) {
  Uuid id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<std::uint8_t>(i + 1);
  Bytes addons = VisionAddons();
  Bytes h = RequestHeader(id, Command::kTcp, adapter::Destination::FromHost("a.test", 443), addons);
  Bytes want = {0};
  want.insert(want.end(), id.begin(), id.end());
  want.insert(want.end(), {0x12, 0x0a, 0x10});
  Bytes flow = B("xtls-rprx-vision");
  want.insert(want.end(), flow.begin(), flow.end());
  want.insert(want.end(), {1, 0x01, 0xbb, 2, 6, 'a', '.', 't', 'e', 's', 't'});
  EXPECT_EQ(h, want);

  Bytes f;
  AppendVisionFrame(f, &id, kVisionDirect, B("abc"), 2);
  Bytes frame(id.begin(), id.end());
  frame.insert(frame.end(), {2, 0, 3, 0, 2, 'a', 'b', 'c', 0, 0});
  EXPECT_EQ(f, frame);

  for (int i = 0; i < 200; ++i) {
    std::size_t c = static_cast<std::size_t>(i) * 7;
    std::size_t lp = VisionPadding(c, true), sp = VisionPadding(c, false);
    if (c < 900) {
      EXPECT_GE(c + lp, 900u);
      EXPECT_LE(c + lp, 1399u);
    }
    EXPECT_LT(sp, 256u);
  }
  EXPECT_EQ(VisionPadding(8171, true), 0u);  // the frame limit caps it
  EXPECT_LE(VisionPadding(8100, false), 71u);

  struct Case {
    Bytes data;
    bool only_app_data;
  } cases[] = {
      {{0x17, 3, 3, 0, 2, 'h', 'i'}, true},
      {{0x17, 3, 3, 0, 2, 'h', 'i', 0x17, 3, 3, 0, 1, 'x'}, true},
      {{0x14, 3, 3, 0, 1, 1, 0x17, 3, 3, 0, 1, 'x'}, false},  // ChangeCipherSpec first
      {{0x17, 3, 3, 0, 5, 'h', 'i'}, false},                  // cut short
      {{}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(OnlyApplicationData(c.data), c.only_app_data);
}

// A VLESS server with the flow behind the test REALITY server, scripted:
// it checks what the client sends and answers as a Vision server would.
struct VisionScript {
  Uuid id{};
  std::string failure;  // empty when the client behaved
  std::atomic<bool> done{false};

  // Plaintext the client sent, read record by record.
  struct Up {
    int fd;
    Keys& in;
    Bytes buf;
    bool Need(std::size_t n) {
      while (buf.size() < n) {
        std::uint8_t type = 0;
        Bytes data;
        if (!in.Open(fd, type, data) || type != 23) return false;
        buf.insert(buf.end(), data.begin(), data.end());
      }
      return true;
    }
    Bytes Take(std::size_t n) {
      Bytes out(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      return out;
    }
  };

  bool Frame(Up& up, bool first, std::uint8_t& cmd, Bytes& content, std::size_t& padding) {
    if (first) {
      if (!up.Need(16) || up.Take(16) != Bytes(id.begin(), id.end())) return Fail("first frame without the UUID");
    }
    if (!up.Need(5)) return Fail("short frame header");
    Bytes h = up.Take(5);
    cmd = h[0];
    std::size_t n = Be(h, 1, 2);
    padding = Be(h, 3, 2);
    if (!up.Need(n + padding)) return Fail("short frame");
    content = up.Take(n);
    up.Take(padding);
    return true;
  }
  bool Fail(std::string what) {
    if (failure.empty()) failure = std::move(what);
    return false;
  }

  static Bytes FakeServerHello() {
    Bytes sh = {0x16, 3, 3, 0, 82, 0x02, 0, 0, 78, 3, 3};
    sh.insert(sh.end(), 32, 0x55);
    sh.push_back(32);
    sh.insert(sh.end(), 32, 0x66);
    sh.insert(sh.end(), {0x13, 0x01, 0, 0, 6, 0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
    return sh;
  }

  void Serve(int fd, Keys& in, Keys& out) {
    Up up{fd, in, {}};
    // The request header with the flow's addons, for a TCP connection.
    Bytes addons = VisionAddons();
    std::size_t header = 1 + 16 + 1 + addons.size() + 1 + 2 + 1 + 4;
    if (!up.Need(header)) return (void)Fail("short request");
    Bytes h = up.Take(header);
    if (h[17] != addons.size() || !std::equal(addons.begin(), addons.end(), h.begin() + 18)) {
      return (void)Fail("request without the flow's addons");
    }
    // 1: the inner ClientHello, long padding.
    std::uint8_t cmd = 0;
    Bytes content;
    std::size_t padding = 0;
    if (!Frame(up, true, cmd, content, padding)) return;
    if (cmd != kVisionContinue || content != ClientHello() || content.size() + padding < 900 ||
        content.size() + padding > 1399) {
      return (void)Fail("first frame: command " + std::to_string(cmd) + ", " + std::to_string(content.size()) +
                        " + " + std::to_string(padding) + " bytes");
    }
    // The answer: the response header, then the inner ServerHello framed.
    Bytes down = {0, 0};
    AppendVisionFrame(down, &id, kVisionContinue, FakeServerHello(), 300);
    if (!utls::WriteAllFd(fd, out.Seal(23, down))) return;
    // 2: application data: the client ends padding and switches.
    if (!Frame(up, false, cmd, content, padding)) return;
    if (cmd != kVisionDirect || content != AppData("abcd")) return (void)Fail("no switch on application data");
    // 3: then raw bytes on the socket.
    Bytes raw = AppData("xyz");
    Bytes got(raw.size());
    if (!up.buf.empty() || !utls::ReadExact(fd, got.data(), got.size()) || got != raw) {
      return (void)Fail("the client's raw bytes did not come raw");
    }
    // Downlink: our switch frame with plaintext after it in the same
    // record, then raw bytes.
    Bytes last;
    AppendVisionFrame(last, nullptr, kVisionDirect, AppData("hi"), 5);
    Bytes tail = B("TAIL");
    last.insert(last.end(), tail.begin(), tail.end());
    Bytes wire = out.Seal(23, last);
    Bytes raw_down = B("RAWDOWN");
    wire.insert(wire.end(), raw_down.begin(), raw_down.end());
    utls::WriteAllFd(fd, wire);
    shutdown(fd, SHUT_WR);
    std::uint8_t sink[64];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
    done = true;
  }

  static Bytes ClientHello() { return {0x16, 3, 1, 0, 5, 0x01, 0, 0, 1, 0}; }
  static Bytes AppData(std::string_view s) {
    Bytes b = {0x17, 3, 3, 0, static_cast<std::uint8_t>(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
  }
};

// The client's side of the script over a Vision stream.
Awaitable<failure::Result<std::string>> PadThenRaw(adapter::Stream& s) {
  Bytes ch = VisionScript::ClientHello();
  if (ErrorCode e = co_await s.WriteAll(asio::buffer(ch))) co_return failure::Fail("write 1: " + e.message());
  Bytes sh(VisionScript::FakeServerHello().size());
  if (ErrorCode e = co_await adapter::ReadFull(s, asio::buffer(sh))) co_return failure::Fail("read 1: " + e.message());
  if (sh != VisionScript::FakeServerHello()) co_return failure::Fail("server hello differs");
  Bytes a = VisionScript::AppData("abcd");
  if (ErrorCode e = co_await s.WriteAll(asio::buffer(a))) co_return failure::Fail("write 2: " + e.message());
  Bytes b = VisionScript::AppData("xyz");
  if (ErrorCode e = co_await s.WriteAll(asio::buffer(b))) co_return failure::Fail("write 3: " + e.message());
  std::string rest;
  char buf[7];  // small reads: the switch point falls inside them
  for (;;) {
    auto n = co_await s.ReadSome(asio::buffer(buf));
    if (n.ec) break;
    rest.append(buf, n.n);
  }
  co_return rest;
}

// Straight over our TLS client, and through the vless outbound with the
// flow over REALITY.
TEST(VisionTest, PadsThenCopiesRawBothWays) {
  for (bool outbound : {false, true}) {
    SCOPED_TRACE(outbound ? "outbound" : "stream");
    VisionScript script;
    for (int i = 0; i < 16; ++i) script.id[i] = static_cast<std::uint8_t>(0xa0 + i);
    utls::RealityServer server(1, {{0x12, 0x34}},
                               [&](int fd, Keys& in, Keys& out) { script.Serve(fd, in, out); });
    prototest::TestContext ctx;
    RegisterOutbound(ctx.mutable_registries());
    const auto dest = adapter::Destination::FromIP(*netaddr::Addr::Parse("10.0.0.1"), 443);
    adapter::OutboundPtr vless;
    if (outbound) {
      auto o = ctx.Create(
          R"({"type":"vless","server":"127.0.0.1","server_port":)" + std::to_string(server.listener->port()) +
          R"(,"uuid":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","flow":"xtls-rprx-vision","tls":{"enabled":true,)"
          R"("server_name":"www.example.test","utls":{"enabled":true,"fingerprint":"safari"},)"
          R"("reality":{"enabled":true,"public_key":")" + server.PublicKeyText() + R"(","short_id":"1234"}}})");
      ASSERT_TRUE(o) << o.error().message;
      vless = std::move(*o);
    }
    auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
      adapter::StreamPtr s;
      if (outbound) {
        adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
        auto d = co_await vless->DialStream(cc, dest);
        if (!d) co_return std::unexpected(d.error());
        s = std::move(*d);
      } else {
        asio::ip::tcp::socket sock(ctx.io());
        auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.listener->port()},
                                                kUseAwaitable);
        if (ec) co_return failure::Fail(ec.message());
        utls::Config cfg;
        cfg.server_name = "www.example.test";
        cfg.reality = *utls::ParseRealityKey(server.PublicKeyText(), "1234", "reality");
        auto tls = co_await utls::Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
        if (!tls) co_return std::unexpected(tls.error());
        Bytes addons = VisionAddons();
        s = NewVisionStream(std::move(*tls), script.id, RequestHeader(script.id, Command::kTcp, dest, addons));
      }
      auto got = co_await PadThenRaw(*s);
      co_return got;
    }());
    ASSERT_TRUE(r) << r.error().message << " / server: " << script.failure;
    EXPECT_EQ(script.failure, "");
    Bytes want = VisionScript::AppData("hi");
    EXPECT_EQ(*r, std::string(want.begin(), want.end()) + "TAILRAWDOWN");
  }
}

// A server that speaks first: the header goes alone with an empty
// long-padded frame; the server's banner ends its padding (command 1) and
// plain data follows inside the outer TLS. Not TLS inside: short padding.
TEST(VisionTest, ServerSpeaksFirst) {
  VisionScript script;
  for (int i = 0; i < 16; ++i) script.id[i] = static_cast<std::uint8_t>(0x10 + i);
  auto serve = [&](int fd, Keys& in, Keys& out) {
    VisionScript::Up up{fd, in, {}};
    Bytes addons = VisionAddons();
    Bytes want = RequestHeader(script.id, Command::kTcp, adapter::Destination::FromHost("smtp.test", 25), addons);
    if (!up.Need(want.size()) || up.Take(want.size()) != want) return (void)script.Fail("request differs");
    std::uint8_t cmd = 0;
    Bytes content;
    std::size_t padding = 0;
    if (!script.Frame(up, true, cmd, content, padding)) return;
    if (cmd != kVisionContinue || !content.empty() || padding < 900 || padding > 1399) {
      return (void)script.Fail("the lone header's frame: " + std::to_string(content.size()) + " + " +
                               std::to_string(padding));
    }
    Bytes down = {0, 0};
    AppendVisionFrame(down, &script.id, kVisionEnd, B("BANNER "), 40);
    utls::WriteAllFd(fd, out.Seal(23, down));
    utls::WriteAllFd(fd, out.Seal(23, B("MORE")));
    if (!script.Frame(up, false, cmd, content, padding)) return;
    if (cmd != kVisionContinue || content != B("hello") || padding >= 256) {
      return (void)script.Fail("the client's data frame");
    }
    utls::WriteAllFd(fd, out.Seal(23, B(" BYE")));
    shutdown(fd, SHUT_WR);
    std::uint8_t sink[64];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };
  utls::RealityServer server(1, {{}}, serve);
  prototest::TestContext ctx;
  utls::Config cfg;
  cfg.server_name = "www.example.test";
  cfg.fingerprint = "firefox";
  cfg.reality = *utls::ParseRealityKey(server.PublicKeyText(), "", "reality");
  cfg.timeout = std::chrono::seconds(10);
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    asio::ip::tcp::socket sock(ctx.io());
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.listener->port()},
                                            kUseAwaitable);
    if (ec) co_return failure::Fail(ec.message());
    auto tls = co_await utls::Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
    if (!tls) co_return std::unexpected(tls.error());
    Bytes addons = VisionAddons();
    auto s = NewVisionStream(std::move(*tls), script.id,
                             RequestHeader(script.id, Command::kTcp, adapter::Destination::FromHost("smtp.test", 25),
                                           addons),
                             std::chrono::milliseconds(0));
    std::string got(11, '\0');
    if (ErrorCode e = co_await adapter::ReadFull(*s, asio::buffer(got))) co_return failure::Fail("read: " + e.message());
    if (ErrorCode e = co_await s->WriteAll(asio::buffer(std::string_view("hello")))) co_return failure::Fail(e.message());
    char buf[64];
    for (;;) {
      auto n = co_await s->ReadSome(asio::buffer(buf));
      if (n.ec) break;
      got.append(buf, n.n);
    }
    co_return got;
  }());
  ASSERT_TRUE(r) << r.error().message << " / server: " << script.failure;
  EXPECT_EQ(script.failure, "");
  EXPECT_EQ(*r, "BANNER MORE BYE");
}

// UDP under the flow goes as XUDP in Vision frames; UDP to port 443 is
// refused unless the flow's name allows it.
TEST(VisionTest, UdpGoesAsXudp) {
  VisionScript script;
  for (int i = 0; i < 16; ++i) script.id[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto serve = [&](int fd, Keys& in, Keys& out) {
    VisionScript::Up up{fd, in, {}};
    Bytes addons = VisionAddons();
    Bytes want = RequestHeader(script.id, Command::kMux, {}, addons);
    if (!up.Need(want.size()) || up.Take(want.size()) != want) return (void)script.Fail("request differs");
    std::uint8_t cmd = 0;
    Bytes content;
    std::size_t padding = 0;
    if (!script.Frame(up, true, cmd, content, padding)) return;
    if (padding >= 256) return (void)script.Fail("long padding for UDP");
    // New frame: metadata, then the datagram.
    std::size_t meta = Be(content, 0, 2);
    if (content.size() < 2 + meta + 2 || content[4] != 1) return (void)script.Fail("not an XUDP New frame");
    Bytes data(content.begin() + 2 + meta + 2, content.end());
    Bytes keep = {0, 4, 0, 0, 2, 1};
    utls::Put(keep, static_cast<std::uint32_t>(data.size()), 2);
    keep.insert(keep.end(), data.begin(), data.end());
    Bytes down = {0, 0};
    AppendVisionFrame(down, &script.id, kVisionContinue, keep, 10);
    utls::WriteAllFd(fd, out.Seal(23, down));
    std::uint8_t sink[64];
    while (recv(fd, sink, sizeof sink, 0) > 0) {
    }
  };
  utls::RealityServer server(1, {{0x12, 0x34}}, serve);
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  auto o = ctx.Create(
      R"({"type":"vless","server":"127.0.0.1","server_port":)" + std::to_string(server.listener->port()) +
      R"(,"uuid":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","flow":"xtls-rprx-vision","tls":{"enabled":true,)"
      R"("server_name":"www.example.test","utls":{"enabled":true},)"
      R"("reality":{"enabled":true,"public_key":")" + server.PublicKeyText() + R"(","short_id":"1234"}}})");
  ASSERT_TRUE(o) << o.error().message;
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    auto refused = co_await (*o)->ListenPacket(cc, adapter::Destination::FromHost("quic.test", 443));
    if (refused) co_return failure::Fail("UDP to port 443 was sent");
    if (refused.error().message != "vless: UDP to port 443 is not sent with flow xtls-rprx-vision") {
      co_return failure::Fail("refusal: " + refused.error().message);
    }
    const auto dest = adapter::Destination::FromIP(*netaddr::Addr::Parse("10.0.0.53"), 53);
    auto pc = co_await (*o)->ListenPacket(cc, dest);
    if (!pc) co_return std::unexpected(pc.error());
    std::string q = "a dns-shaped datagram";
    if (ErrorCode e = co_await (*pc)->WriteTo(asio::buffer(q), dest)) co_return failure::Fail(e.message());
    char buf[128];
    auto got = co_await (*pc)->ReadFrom(asio::buffer(buf));
    (*pc)->Close();
    if (got.ec) co_return failure::Fail("read: " + got.ec.message());
    co_return std::string(buf, got.n);
  }());
  ASSERT_TRUE(r) << r.error().message << " / server: " << script.failure;
  EXPECT_EQ(script.failure, "");
  EXPECT_EQ(*r, "a dns-shaped datagram");
}

// The flow refuses an outer TLS 1.2 connection.
TEST(VisionTest, RefusesTls12Underneath) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
  prototest::TempDir dir;
  prototest::Cert cert = prototest::MakeCert(dir);
  std::uint16_t port = prototest::FreeTcpPort();
  prototest::Child server({"openssl", "s_server", "-quiet", "-tls1_2", "-accept", "127.0.0.1:" + std::to_string(port),
                           "-cert", cert.cert_path, "-key", cert.key_path},
                          (dir.path() / "s_server.log").string());
  ASSERT_TRUE(server.WaitTcp(port)) << server.Log();
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  auto o = ctx.Create(R"({"type":"vless","server":"127.0.0.1","server_port":)" + std::to_string(port) +
                      R"(,"uuid":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf","flow":"xtls-rprx-vision","tls":{"enabled":true,)"
                      R"("server_name":"proxy.test","insecure":true,"utls":{"enabled":true,"fingerprint":"chrome"}}})");
  ASSERT_TRUE(o) << o.error().message;
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    co_return co_await (*o)->DialStream(cc, adapter::Destination::FromHost("a.test", 80));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "vless: flow xtls-rprx-vision needs TLS 1.3, and the server answered with TLS 1.2");
}

}  // namespace
}  // namespace ostrel::proxycore::vless
