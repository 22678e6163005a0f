#include "internal/proxycore/utls/client.h"

#include <cstring>

#include <gtest/gtest.h>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/utls/echserver_test.h"
#include "internal/proxycore/utls/fixture_test.h"
#include "internal/proxycore/utls/hello.h"

namespace ostrel::proxycore::utls {
namespace {

using prototest::TestContext;

struct Outcome {
  failure::Result<std::string> body = std::string();
  std::uint16_t version = 0;
  std::string alpn;
  Bytes hello;
};

// Connects to 127.0.0.1:port, runs our handshake and one request; returns
// everything the server sent back.
Outcome Fetch(TestContext& ctx, std::uint16_t port, Config cfg, const std::string& request) {
  Outcome out;
  cfg.hello_out = &out.hello;
  if (cfg.timeout.count() == 0) cfg.timeout = std::chrono::seconds(10);
  out.body = ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    asio::ip::tcp::socket sock(ctx.io());
    auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    if (ec) co_return failure::Fail("connect: " + ec.message());
    auto s = co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
    if (!s) co_return std::unexpected(s.error());
    out.version = NegotiatedVersion(s->get());
    out.alpn = NegotiatedAlpn(s->get());
    if (ErrorCode wec = co_await (*s)->WriteAll(asio::buffer(request))) co_return failure::Fail("write: " + wec.message());
    std::string data;
    std::vector<char> buf(20000);
    for (;;) {
      auto r = co_await (*s)->ReadSome(asio::buffer(buf));
      if (r.ec == asio::error::eof) break;
      if (r.ec) co_return failure::Fail("read: " + r.ec.message() + " after " + std::to_string(data.size()));
      data.append(buf.data(), r.n);
    }
    co_return data;
  }());
  return out;
}

class UtlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
    pki_ = MakePki(dir_);
    dir_.Write("index.html", "hello from the test server\n");
    roots_ = *StoreFromPem(ReadText(pki_.ca));
  }
  Config Base(std::string fp = "chrome") {
    Config c;
    c.server_name = "proxy.test";
    c.fingerprint = std::move(fp);
    c.roots = roots_;
    return c;
  }

  TempDir dir_;
  Pki pki_;
  std::shared_ptr<X509_STORE> roots_;
  TestContext ctx_;
};

constexpr char kGetIndex[] = "GET /index.html HTTP/1.0\r\n\r\n";

TEST_F(UtlsServerTest, HandshakesWithOpenSslServer) {
  struct Case {
    std::string name;
    bool rsa;
    std::string server_args;
    std::string fingerprint;
    std::uint16_t version;
  } cases[] = {
      {"tls13 chrome", false, "", "chrome", kTls13},
      {"tls13 firefox", false, "", "firefox", kTls13},
      {"tls13 safari rsa-pss", true, "", "safari", kTls13},
      {"tls13 aes256/sha384", false, "-ciphersuites TLS_AES_256_GCM_SHA384", "chrome", kTls13},
      {"tls13 chacha20", false, "-ciphersuites TLS_CHACHA20_POLY1305_SHA256", "firefox", kTls13},
      // Only P-256: the server asks again for a share of it.
      {"hello retry", false, "-groups P-256", "chrome", kTls13},
      {"hello retry p-384", true, "-groups P-384", "safari", kTls13},
      // A stateless server: the retry carries a cookie.
      {"hello retry with cookie", false, "-stateless", "chrome", kTls13},
      {"padded records", false, "-record_padding 512", "firefox", kTls13},
      {"small records", false, "-max_send_frag 512", "chrome", kTls13},
      {"client certificate asked", false, "-verify 1", "chrome", kTls13},
      {"tls12 ecdsa aes128", false, "-tls1_2", "chrome", kTls12},
      {"tls12 ecdsa aes256", false, "-tls1_2 -cipher ECDHE-ECDSA-AES256-GCM-SHA384", "firefox", kTls12},
      {"tls12 rsa chacha20", true, "-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305", "chrome", kTls12},
      {"tls12 rsa p-256", true, "-tls1_2 -groups P-256 -cipher ECDHE-RSA-AES128-GCM-SHA256", "safari", kTls12},
      {"tls12 client certificate asked", true, "-tls1_2 -verify 1", "chrome", kTls12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = OpenSslServer(dir_, c.rsa ? pki_.rsa_cert : pki_.ec_cert, c.rsa ? pki_.rsa_key : pki_.ec_key, c.server_args);
    Outcome o = Fetch(ctx_, s.port, Base(c.fingerprint), kGetIndex);
    ASSERT_TRUE(o.body) << o.body.error().message << "\n" << s.child->Log();
    EXPECT_TRUE(o.body->starts_with("HTTP/1.0 200 ok")) << *o.body;
    EXPECT_NE(o.body->find("hello from the test server"), std::string::npos);
    EXPECT_EQ(o.version, c.version);
  }
}

TEST_F(UtlsServerTest, CertificateFailuresAreClear) {
  struct Case {
    std::string name;
    std::string cert;
    std::function<void(Config&)> edit;
    std::string error;  // "" when the handshake passes
  } cases[] = {
      {"wrong name", pki_.ec_cert, [](Config& c) { c.server_name = "other.test"; },
       "tls handshake with other.test: certificate verify failed: hostname mismatch"},
      {"unknown issuer", pki_.ec_cert, [&](Config& c) { c.roots = *StoreFromPem(ReadText(pki_.other_ca)); },
       "tls handshake with proxy.test: certificate verify failed: unable to get local issuer certificate"},
      {"system store", pki_.ec_cert, [](Config& c) { c.roots = nullptr; },
       "tls handshake with proxy.test: certificate verify failed: unable to get local issuer certificate"},
      {"expired", pki_.expired_cert, [](Config&) {},
       "tls handshake with proxy.test: certificate verify failed: certificate has expired"},
      {"by address", pki_.ec_cert, [](Config& c) { c.server_name = "127.0.0.1"; }, ""},
      {"insecure wrong name", pki_.ec_cert, [](Config& c) { c.server_name = "other.test"; c.insecure = true; }, ""},
      {"insecure expired", pki_.expired_cert, [](Config& c) { c.insecure = true; c.roots = nullptr; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = OpenSslServer(dir_, c.cert, pki_.ec_key, "");
    Config cfg = Base();
    c.edit(cfg);
    Outcome o = Fetch(ctx_, s.port, cfg, kGetIndex);
    if (c.error.empty()) {
      EXPECT_TRUE(o.body) << o.body.error().message;
    } else {
      ASSERT_FALSE(o.body);
      EXPECT_EQ(o.body.error().message, c.error);
      EXPECT_EQ(o.body.error().code, adapter::kErrTLS);
    }
  }
}

TEST_F(UtlsServerTest, RefusalsByTheServerAndByUs) {
  struct Case {
    std::string name;
    std::string server_args;
    std::function<void(Config&)> edit;
    std::string error;
  } cases[] = {
      {"tls12 only but 1.3 required", "-tls1_2", [](Config& c) { c.allow_tls12 = false; },
       "tls handshake with proxy.test: the server does not speak TLS 1.3"},
      {"no common suite", "-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256", [](Config&) {},
       "tls handshake with proxy.test: the server sent alert handshake_failure (40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, c.server_args);
    Config cfg = Base();
    c.edit(cfg);
    Outcome o = Fetch(ctx_, s.port, cfg, kGetIndex);
    ASSERT_FALSE(o.body);
    EXPECT_EQ(o.body.error().message, c.error);
  }
}

TEST_F(UtlsServerTest, AlpnAndBulkData) {
  std::string big = prototest::Pattern(3 * 1024 * 1024 + 17);
  dir_.Write("big.bin", big);
  Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, "-alpn http/1.1");
  Outcome o = Fetch(ctx_, s.port, Base(), "GET /big.bin HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(o.body) << o.body.error().message;
  EXPECT_EQ(o.alpn, "http/1.1");
  auto head = o.body->find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  EXPECT_TRUE(o.body->compare(head + 4, std::string::npos, big) == 0) << "body differs, " << o.body->size();
}

TEST_F(UtlsServerTest, HelloOnTheWireIsTheBuiltOne) {
  // What a server receives parses as the browser's hello with our SNI.
  Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, "");
  Outcome o = Fetch(ctx_, s.port, Base("firefox"), kGetIndex);
  ASSERT_TRUE(o.body) << o.body.error().message;
  ASSERT_GT(o.hello.size(), 100u);
  EXPECT_EQ(o.hello[0], 1);
  std::string hello(o.hello.begin(), o.hello.end());
  EXPECT_NE(hello.find("proxy.test"), std::string::npos);
}

// The groups and share sizes of a hello's key_share, GREASE left out.
std::vector<std::pair<std::uint16_t, std::size_t>> Shares(const Bytes& hello) {
  Bytes ks = ClientExtension(hello, ext::kKeyShare);
  std::vector<std::pair<std::uint16_t, std::size_t>> out;
  for (std::size_t p = 2; p + 4 <= ks.size(); p += 4 + Be(ks, p + 2, 2)) {
    if (!IsGrease(static_cast<std::uint16_t>(Be(ks, p, 2)))) out.emplace_back(Be(ks, p, 2), Be(ks, p + 2, 2));
  }
  return out;
}

// Reads one record, sends it back and closes.
void EchoOnce(int fd, Keys& in, Keys& out) {
  std::uint8_t type = 0;
  Bytes data;
  if (!in.Open(fd, type, data) || type != 23) return;
  WriteAllFd(fd, out.Seal(23, data));
  WriteAllFd(fd, out.Seal(21, {1, 0}));
}

// X25519MLKEM768 chosen by a server written here: at once, after a
// retry with a cookie, after a retry asking for it; and X25519 after a
// retry asking for that from a hybrid-only hello.
TEST_F(UtlsServerTest, HybridKeyExchangeReachesTheKeySchedule) {
  auto chrome_with = [](std::vector<std::uint16_t> shares) {
    auto f = std::make_shared<Fingerprint>(*FingerprintFor("chrome"));
    f->share_groups = std::move(shares);
    return std::shared_ptr<const Fingerprint>(f);
  };
  using Share = std::pair<std::uint16_t, std::size_t>;
  struct Case {
    std::string name, fingerprint;
    std::shared_ptr<const Fingerprint> table;
    std::uint16_t retry_group;
    bool cookie;
    std::uint16_t want;
    std::vector<Share> last_shares;
  } cases[] = {
      {"chrome", "chrome", nullptr, 0, false, kX25519MlKem768, {{kX25519MlKem768, 1216}, {kX25519, 32}}},
      {"firefox", "firefox", nullptr, 0, false, kX25519MlKem768,
       {{kX25519MlKem768, 1216}, {kX25519, 32}, {kSecp256r1, 65}}},
      {"edge", "edge", nullptr, 0, false, kX25519MlKem768, {{kX25519MlKem768, 1216}, {kX25519, 32}}},
      {"safari has no hybrid", "safari", nullptr, 0, false, kX25519, {{kX25519, 32}}},
      {"retry with a cookie", "chrome", nullptr, 0, true, kX25519MlKem768, {{kX25519MlKem768, 1216}, {kX25519, 32}}},
      {"retry asking for the hybrid", "", chrome_with({kGreaseSlot, kX25519}), kX25519MlKem768, false,
       kX25519MlKem768, {{kX25519MlKem768, 1216}}},
      {"retry asking for x25519", "", chrome_with({kGreaseSlot, kX25519MlKem768}), kX25519, false, kX25519,
       {{kX25519, 32}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KexServer server(pki_.ec_cert, pki_.ec_key, c.retry_group, c.cookie, EchoOnce);
    Config cfg = Base(c.fingerprint);
    cfg.table = c.table;
    Outcome o = Fetch(ctx_, server.port(), cfg, "ping");
    ASSERT_TRUE(o.body) << o.body.error().message;
    EXPECT_EQ(*o.body, "ping");
    std::lock_guard<std::mutex> l(server.mu);
    EXPECT_EQ(server.chosen, std::vector<std::uint16_t>{c.want});
    ASSERT_FALSE(server.hellos.empty());
    EXPECT_EQ(Shares(server.hellos.back()), c.last_shares);
  }
}

// Without X25519MLKEM768 (OpenSSL 3.0) the server takes the X25519 share
// of the same hello.
TEST_F(UtlsServerTest, ServerWithoutTheHybridGroupTakesX25519) {
  for (std::string fp : {"chrome", "firefox"}) {
    SCOPED_TRACE(fp);
    Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, "-groups X25519:P-256");
    Outcome o = Fetch(ctx_, s.port, Base(fp), kGetIndex);
    ASSERT_TRUE(o.body) << o.body.error().message << "\n" << s.child->Log();
    EXPECT_TRUE(o.body->starts_with("HTTP/1.0 200 ok")) << *o.body;
    EXPECT_EQ(Shares(o.hello).front(), (std::pair<std::uint16_t, std::size_t>{kX25519MlKem768, 1216}));
  }
}

TEST_F(UtlsServerTest, HandshakesWithGnuTlsServer) {
  if (!prototest::HasProgram("gnutls-serv")) GTEST_SKIP() << "gnutls-serv missing";
  struct Case {
    std::string name;
    std::string priority;
    std::string fingerprint;
    std::uint16_t version;
  } cases[] = {
      {"tls13", "NORMAL", "chrome", kTls13},
      {"tls13 only secp384r1", "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", "firefox", kTls13},
      // The server limits our records to 511 bytes; the request needs several.
      {"record size limit", "NORMAL --recordsize=512", "firefox", kTls13},
      {"tls12", "NORMAL:-VERS-ALL:+VERS-TLS1.2", "safari", kTls12},
      {"tls12 without extended master secret", "NORMAL:-VERS-ALL:+VERS-TLS1.2:%NO_SESSION_HASH", "chrome", kTls12},
      {"tls12 chacha20", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+CHACHA20-POLY1305", "firefox", kTls12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = StartServer(dir_, "gnutls-serv", [&](std::uint16_t port) {
      return "gnutls-serv --http --port " + std::to_string(port) + " --x509certfile " + pki_.rsa_cert +
             " --x509keyfile " + pki_.rsa_key + " --priority " + c.priority;
    });
    Outcome o = Fetch(ctx_, s.port, Base(c.fingerprint), "GET / HTTP/1.0\r\nX-Fill: " + std::string(3000, 'x') + "\r\n\r\n");
    ASSERT_TRUE(o.body) << o.body.error().message << "\n" << s.child->Log();
    EXPECT_TRUE(o.body->starts_with("HTTP/1.0 200 OK")) << o.body->substr(0, 100);
    EXPECT_EQ(o.version, c.version);
  }
}

// The connection under TLS, which can be told to hand the client one forged
// record in place of what the server sends.
class ForgingStream final : public adapter::Stream {
 public:
  ForgingStream(adapter::StreamPtr inner, const Bytes* forged) : inner_(std::move(inner)), forged_(forged) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  Awaitable<adapter::IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (forged_->empty()) co_return co_await inner_->ReadSome(buf);
    std::size_t n = std::min(buf.size(), forged_->size() - pos_);
    std::memcpy(buf.data(), forged_->data() + pos_, n);
    pos_ += n;
    co_return adapter::IoResult{{}, n};
  }
  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    written_after_ += forged_->empty() ? 0 : data.size();
    co_return co_await inner_->WriteAll(data);
  }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  std::size_t written_after_ = 0;

 private:
  adapter::StreamPtr inner_;
  const Bytes* forged_;
  std::size_t pos_ = 0;
};

// A record the client cannot open, after the handshake: the client answers
// with an alert and the read fails; also when the caller drops the stream
// right after (the alert's coroutine must not outlive what it uses).
TEST_F(UtlsServerTest, ForgedRecordAfterTheHandshakeGetsAnAlert) {
  struct Case {
    std::string name, server_args;
    Bytes record;
  } cases[] = {
      {"tls13 bad tag", "", {23, 3, 3, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                               17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
      {"tls12 bad tag", "-tls1_2", {23, 3, 3, 0, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
      {"unknown record type", "", {24, 3, 3, 0, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, c.server_args);
    Bytes forged;
    std::size_t alert_bytes = 0;
    auto r = ctx_.Run([&]() -> Awaitable<failure::Result<std::string>> {
      asio::ip::tcp::socket sock(ctx_.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), s.port}, kUseAwaitable);
      if (ec) co_return failure::Fail("connect: " + ec.message());
      auto inner = std::make_unique<ForgingStream>(std::make_unique<adapter::TcpStream>(std::move(sock)), &forged);
      ForgingStream* tap = inner.get();
      Config cfg = Base();
      cfg.timeout = std::chrono::seconds(10);
      auto tls = co_await Handshake(cfg, std::move(inner));
      if (!tls) co_return std::unexpected(tls.error());
      forged = c.record;
      std::uint8_t buf[256];
      auto rr = co_await (*tls)->ReadSome(asio::buffer(buf));
      alert_bytes = tap->written_after_;
      tls->reset();
      co_return rr.ec ? rr.ec.message() : std::string("no error");
    }());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_NE(*r, "no error");
    // One sealed or plain alert record went out.
    EXPECT_GE(alert_bytes, 7u);
  }
}

// The caller's session id goes into the hello it was made over, and stays
// the same in a retried hello (the server echoes it; a change fails).
TEST_F(UtlsServerTest, SessionIdHookMakesTheId) {
  constexpr std::size_t kSid = 4 + 2 + 32 + 1;
  for (std::string args : {"", "-groups P-256"}) {
    SCOPED_TRACE(args);
    Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, args);
    std::vector<Bytes> seen;
    std::array<std::uint8_t, 32> id{};
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
    Config cfg = Base();
    cfg.session_id = [&](std::span<const std::uint8_t> hello) -> failure::Result<std::array<std::uint8_t, 32>> {
      seen.emplace_back(hello.begin(), hello.end());
      return id;
    };
    Outcome o = Fetch(ctx_, s.port, cfg, kGetIndex);
    ASSERT_TRUE(o.body) << o.body.error().message << "\n" << s.child->Log();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_GE(seen[0].size(), kSid + 32);
    EXPECT_EQ(Bytes(seen[0].begin() + kSid, seen[0].begin() + kSid + 32), Bytes(32, 0));
    Bytes want = seen[0];
    std::copy(id.begin(), id.end(), want.begin() + kSid);
    EXPECT_EQ(o.hello, want);
  }
  // A failing hook fails the handshake with its reason.
  Server s = OpenSslServer(dir_, pki_.ec_cert, pki_.ec_key, "");
  Config cfg = Base();
  cfg.session_id = [](std::span<const std::uint8_t>) -> failure::Result<std::array<std::uint8_t, 32>> {
    return failure::Fail("no id today");
  };
  Outcome o = Fetch(ctx_, s.port, cfg, kGetIndex);
  ASSERT_FALSE(o.body);
  EXPECT_EQ(o.body.error().message, "tls handshake with proxy.test: no id today");
}

TEST(UtlsClientTest, HandshakeDeadline) {
  // A server that accepts and never answers.
  TestContext ctx;
  asio::ip::tcp::acceptor acc(ctx.io(), {asio::ip::make_address("127.0.0.1"), 0});
  auto port = acc.local_endpoint().port();
  Config cfg;
  cfg.server_name = "slow.test";
  cfg.timeout = std::chrono::milliseconds(50);
  auto r = ctx.Run([&]() -> Awaitable<failure::Result<adapter::StreamPtr>> {
    asio::ip::tcp::socket sock(ctx.io());
    auto [cec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, kUseAwaitable);
    if (cec) co_return failure::Fail("connect: " + cec.message());
    co_return co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
  }());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, adapter::kErrTimeout);
  EXPECT_EQ(r.error().message, "tls handshake with slow.test: i/o timeout");
}

TEST(UtlsClientTest, RealityKeyText) {
  struct Case {
    std::string key, short_id, error;
    std::array<std::uint8_t, 8> want;
  } cases[] = {
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "", "", {}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "ab", "", {0xab}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "0123456789abcdef", "", {1, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "abc", "o.reality.short_id: expected an even number of hex digits, at most 16", {}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "0123456789abcdef01", "o.reality.short_id: expected an even number of hex digits, at most 16", {}},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "zz", "o.reality.short_id: not hexadecimal", {}},
      {"AAECAwQF", "", "o.reality.public_key: expected 32 bytes in base64url", {}},
      {"", "", "o.reality.public_key: expected 32 bytes in base64url", {}},
  };
  for (const auto& c : cases) {
    auto k = ParseRealityKey(c.key, c.short_id, "o.reality");
    if (!c.error.empty()) {
      ASSERT_FALSE(k) << c.short_id;
      EXPECT_EQ(k.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(k) << k.error().message;
    EXPECT_EQ(k->short_id, c.want);
    EXPECT_EQ(k->public_key[31], 31);
  }
}

}  // namespace
}  // namespace ostrel::proxycore::utls
