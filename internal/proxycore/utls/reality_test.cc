// REALITY against the test REALITY server (realityserver_test.h), which
// relays unauthenticated clients to nginx; KeyUpdate and close_notify
// against an OpenSSL server in the test; malformed servers.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/fixture_test.h"
#include "internal/proxycore/utls/hello.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/utls/realityserver_test.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::utls {
namespace {

using prototest::TestContext;

class RealityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("openssl") || !prototest::HasProgram("nginx")) GTEST_SKIP() << "openssl or nginx missing";
    pki_ = MakePki(dir_);
    const std::string d = dir_.path().string();
    nginx_port_ = prototest::FreeTcpPort();
    std::string servers = "  server {\n    listen 127.0.0.1:" + std::to_string(nginx_port_) + " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n" +
                          "    ssl_certificate " + pki_.ec_cert + ";\n    ssl_certificate_key " + pki_.ec_key +
                          ";\n    location / { return 200 \"the real site\\n\"; }\n  }\n";
    std::string conf = dir_.Write("nginx.conf", prototest::NginxConf(d, servers, "master_process off;"));
    nginx_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"},
                                     d + "/nginx.log");
    ASSERT_TRUE(nginx_->WaitTcp(nginx_port_)) << nginx_->Log();
    server_ = std::make_unique<RealityServer>(nginx_port_, std::vector<std::array<std::uint8_t, 8>>{{0xab, 0xcd}});
  }

  Config RealityConfig(const std::string& key, const std::string& short_id, std::string fp = "chrome") {
    Config c;
    c.server_name = "proxy.test";
    c.fingerprint = std::move(fp);
    c.roots = *StoreFromPem(ReadText(pki_.ca));
    auto k = ParseRealityKey(key, short_id, "tls.reality");
    EXPECT_TRUE(k) << k.error().message;
    c.reality = *k;
    c.timeout = std::chrono::seconds(10);
    return c;
  }

  // The handshake and one echo through it.
  failure::Result<std::string> Echo(const Config& cfg, const std::string& text) {
    return ctx_.Run([&]() -> Awaitable<failure::Result<std::string>> {
      asio::ip::tcp::socket sock(ctx_.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server_->listener->port()},
                                              kUseAwaitable);
      if (ec) co_return failure::Fail("connect: " + ec.message());
      auto s = co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
      if (!s) co_return std::unexpected(s.error());
      if (NegotiatedVersion(s->get()) != kTls13) co_return failure::Fail("not TLS 1.3");
      if (ErrorCode wec = co_await (*s)->WriteAll(asio::buffer(text))) co_return failure::Fail(wec.message());
      std::string got(text.size(), '\0');
      if (ErrorCode rec = co_await adapter::ReadFull(**s, asio::buffer(got))) co_return failure::Fail(rec.message());
      co_return got;
    }());
  }

  TempDir dir_;
  Pki pki_;
  std::uint16_t nginx_port_ = 0;
  std::unique_ptr<Child> nginx_;
  std::unique_ptr<RealityServer> server_;
  TestContext ctx_;
};

TEST_F(RealityTest, AuthenticatedClientReachesTheServer) {
  for (const char* fp : {"chrome", "firefox", "safari", "randomized"}) {
    SCOPED_TRACE(fp);
    auto r = Echo(RealityConfig(server_->PublicKeyText(), "abcd", fp), "ping through reality");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "ping through reality");
  }
  // A hello whose only X25519 key is the hybrid share's half.
  auto hybrid_only = std::make_shared<Fingerprint>(*FingerprintFor("chrome"));
  hybrid_only->share_groups = {kGreaseSlot, kX25519MlKem768};
  Config cfg = RealityConfig(server_->PublicKeyText(), "abcd");
  cfg.table = hybrid_only;
  auto r0 = Echo(cfg, "hybrid only");
  ASSERT_TRUE(r0) << r0.error().message;
  EXPECT_EQ(*r0, "hybrid only");
  EXPECT_EQ(server_->served, 5);
  EXPECT_EQ(server_->relayed, 0);
  // The server chose X25519MLKEM768 for every hello but Safari's.
  EXPECT_EQ(server_->hybrid, 4);
  // Bulk data in many records.
  std::string big = prototest::Pattern(200000);
  auto r = Echo(RealityConfig(server_->PublicKeyText(), "abcd"), big);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(*r == big);
}

TEST_F(RealityTest, UnauthenticatedClientMeetsTheRealSiteAndFails) {
  auto other = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  std::uint8_t pub[32];
  std::size_t n = 32;
  EVP_PKEY_get_raw_public_key(other, pub, &n);
  EVP_PKEY_free(other);
  std::string wrong_key = b64::Encode(std::string_view(reinterpret_cast<char*>(pub), 32), b64::Alphabet::kURL, false);
  const std::string kRelayed =
      "tls handshake with proxy.test: REALITY authentication failed: the server answered as the real site (wrong "
      "public key or short id, or a server that does not know this client)";
  struct Case {
    std::string name, key, short_id, error;
    bool trust_site = true;
  } cases[] = {
      {"wrong public key", wrong_key, "abcd", kRelayed},
      {"wrong short id", server_->PublicKeyText(), "abce", kRelayed},
      {"empty short id not listed", server_->PublicKeyText(), "", kRelayed},
      {"real site not trusted", wrong_key, "abcd",
       "tls handshake with proxy.test: certificate verify failed: unable to get local issuer certificate", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = RealityConfig(c.key, c.short_id);
    if (!c.trust_site) cfg.roots = *StoreFromPem(ReadText(pki_.other_ca));
    auto r = Echo(cfg, "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(r.error().code, adapter::kErrTLS);
  }
  EXPECT_EQ(server_->served, 0);
  EXPECT_EQ(server_->relayed, 4);
}

// KeyUpdate both ways against OpenSSL: the server updates its keys and asks
// us to update ours; data then flows both ways under the new keys. Then
// close_notify both ways.
TEST(UtlsKeyUpdateTest, BothDirectionsUpdate) {
  TempDir dir;
  Pki pki = MakePki(dir);
  std::shared_ptr<SSL_CTX> sctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  SSL_CTX_set_min_proto_version(sctx.get(), TLS1_3_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx.get(), pki.ec_cert.c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx.get(), pki.ec_key.c_str(), SSL_FILETYPE_PEM), 1);
  std::atomic<bool> server_ok{false}, closed_ok{false};
  Listener l([&](int fd) {
    SSL* ssl = SSL_new(sctx.get());
    SSL_set_fd(ssl, fd);
    char buf[64];
    bool ok = SSL_accept(ssl) == 1;
    for (int round = 0; ok && round < 3; ++round) {
      int n = SSL_read(ssl, buf, sizeof buf);
      ok = n == 5 && SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED) == 1 && SSL_write(ssl, buf, n) == n;
    }
    server_ok = ok;
    // Our ShutdownWrite arrives as close_notify.
    int n = SSL_read(ssl, buf, sizeof buf);
    closed_ok = n <= 0 && SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN;
    SSL_shutdown(ssl);
    SSL_free(ssl);
  });
  TestContext ctx;
  Config cfg;
  cfg.server_name = "proxy.test";
  cfg.roots = *StoreFromPem(ReadText(pki.ca));
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    asio::ip::tcp::socket sock(ctx.io());
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), l.port()}, kUseAwaitable);
    if (ec) co_return failure::Fail(ec.message());
    auto s = co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
    if (!s) co_return std::unexpected(s.error());
    std::string all;
    for (const char* word : {"one..", "two..", "three"}) {
      if (ErrorCode wec = co_await (*s)->WriteAll(asio::buffer(std::string_view(word)))) co_return failure::Fail(wec.message());
      std::string got(5, '\0');
      if (ErrorCode rec = co_await adapter::ReadFull(**s, asio::buffer(got))) co_return failure::Fail(rec.message());
      all += got;
    }
    (*s)->ShutdownWrite();
    std::array<char, 8> tail;
    auto end = co_await (*s)->ReadSome(asio::buffer(tail));
    if (end.ec != asio::error::eof) co_return failure::Fail("no close_notify: " + end.ec.message());
    co_return all;
  }());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, "one..two..three");
  EXPECT_TRUE(server_ok);
  EXPECT_TRUE(closed_ok);
}

// Servers that answer badly: each failure names what went wrong.
TEST(UtlsMalformedServerTest, FailuresNameTheFault) {
  // A ServerHello record answering the client's hello `ch` (its session id
  // echoed unless `echo` is off) with `suite` and the given extensions.
  auto server_hello = [](const Bytes& ch, std::uint16_t suite, const Bytes& exts, bool echo) {
    Bytes sh;
    Put(sh, kTls12, 2);
    sh.insert(sh.end(), 32, 7);
    sh.push_back(32);
    if (echo) {
      sh.insert(sh.end(), ch.begin() + 39, ch.begin() + 71);
    } else {
      sh.insert(sh.end(), 32, 0);
    }
    Put(sh, suite, 2);
    sh.push_back(0);
    Put(sh, static_cast<std::uint32_t>(exts.size()), 2);
    sh.insert(sh.end(), exts.begin(), exts.end());
    Bytes msg = HandshakeMsg(2, sh);
    Bytes rec = {22, 3, 3};
    Put(rec, static_cast<std::uint32_t>(msg.size()), 2);
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
  };
  const Bytes tls13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
  Bytes bad_share = tls13;
  bad_share.insert(bad_share.end(), {0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
  bad_share.insert(bad_share.end(), 32, 0);  // an all-zero X25519 share
  struct Case {
    std::string name;
    std::function<Bytes(const Bytes& ch)> answer;
    std::string error;
  } cases[] = {
      {"closes at once", [](const Bytes&) { return Bytes{}; }, "the server closed the connection"},
      {"speaks HTTP", [](const Bytes&) { return Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}; },
       "the server does not speak TLS (not a TLS record)"},
      {"unknown record type", [](const Bytes&) { return Bytes{0x30, 3, 3, 0, 1, 0}; },
       "the server does not speak TLS (not a TLS record)"},
      {"suite not offered", [&](const Bytes& ch) { return server_hello(ch, 0x009f, tls13, true); },
       "the server chose cipher suite 0x009f, which this client does not do"},
      {"session id not echoed", [&](const Bytes& ch) { return server_hello(ch, 0x1301, tls13, false); },
       "the server did not echo the session id"},
      {"no key share", [&](const Bytes& ch) { return server_hello(ch, 0x1301, tls13, true); },
       "the ServerHello has no key share"},
      {"all-zero share", [&](const Bytes& ch) { return server_hello(ch, 0x1301, bad_share, true); },
       "key exchange with the server's share failed"},
      {"tls 1.1", [&](const Bytes& ch) {
         Bytes r = server_hello(ch, 0xc02f, {}, true);
         r[10] = 0x02;  // legacy_version 0x0302
         return r;
       },
       "the server chose TLS version 0x0302, which is not offered"},
      {"alert", [](const Bytes&) { return Bytes{21, 3, 3, 0, 2, 2, 112}; },
       "the server sent alert unrecognized_name (112)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listener l([&](int fd) {
      Bytes h(5);
      if (!ReadExact(fd, h.data(), 5)) return;
      Bytes ch(Be(h, 3, 2));
      if (!ReadExact(fd, ch.data(), ch.size())) return;
      WriteAllFd(fd, c.answer(ch));
      shutdown(fd, SHUT_WR);
      std::uint8_t sink[256];
      while (recv(fd, sink, sizeof sink, 0) > 0) {
      }
    });
    TestContext ctx;
    Config cfg;
    cfg.server_name = "x.test";
    cfg.timeout = std::chrono::seconds(10);
    auto r = ctx.Run([&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
      asio::ip::tcp::socket sock(ctx.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), l.port()}, kUseAwaitable);
      if (ec) co_return failure::Fail(ec.message());
      co_return co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
    }());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "tls handshake with x.test: " + c.error);
  }
}

}  // namespace
}  // namespace ostrel::proxycore::utls
