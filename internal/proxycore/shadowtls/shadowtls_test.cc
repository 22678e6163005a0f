// ShadowTLS v1, v2 and v3 against a small ShadowTLS server written here from
// the protocol's description (no Debian package speaks it), with Debian's
// `openssl s_server` as the real cover site, and shadowsocks-libev inside it
// the way the compiler pairs the two.

#include "internal/proxycore/shadowtls/shadowtls.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/prototest/core_curl_test.h"
#include "internal/proxycore/prototest/loopback_server_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::shadowtls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using prototest::SendAll;


// Running HMAC-SHA1 of the test server: the digest so far, feeding goes on.
class Mac {
 public:
  explicit Mac(const std::string& key) : key_(key) {}
  void Update(const std::uint8_t* p, std::size_t n) { fed_.insert(fed_.end(), p, p + n); }
  void Update(const Bytes& b) { Update(b.data(), b.size()); }
  Bytes Digest() const {
    unsigned int n = 0;
    Bytes out(20);
    HMAC(EVP_sha1(), key_.data(), static_cast<int>(key_.size()), fed_.data(), fed_.size(), out.data(), &n);
    return out;
  }

 private:
  std::string key_;
  Bytes fed_;
};

// Reads whole TLS records off a socket.
struct RecordReader {
  int fd;
  Bytes buf;
  // One record, or an empty vector at the end.
  Bytes Next() {
    for (;;) {
      if (buf.size() >= 5) {
        std::size_t len = 5 + wire::GetU16(buf.data() + 3);
        if (buf.size() >= len) {
          Bytes rec(buf.begin(), buf.begin() + len);
          buf.erase(buf.begin(), buf.begin() + len);
          return rec;
        }
      }
      std::uint8_t tmp[16384];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return {};
      buf.insert(buf.end(), tmp, tmp + n);
    }
  }
  bool HasRecord() const { return buf.size() >= 5 && buf.size() >= 5 + std::size_t{wire::GetU16(buf.data() + 3)}; }
};

Bytes Record(std::uint8_t type, const Bytes& body) {
  Bytes r = {type, 0x03, 0x03};
  wire::AppendU16(r, static_cast<std::uint16_t>(body.size()));
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

class TestServer {
 public:
  TestServer(int version, std::string password, std::uint16_t cover, std::uint16_t data)
      : version_(version), password_(std::move(password)), cover_(cover), data_(data) {}
  std::uint16_t port() const { return server_.port(); }
  // What the connections did: "data" once switched to the data server,
  // "cover" when a connection only ever reached the cover site.
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mu_);
    return outcomes_;
  }

 private:
  void Note(const std::string& s) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(s);
  }

  // Relays both ways until one side ends; `from_client` and `from_cover`
  // see (and may rewrite or swallow) each record. Returns true when a
  // record handler asked to stop.
  template <class C, class S>
  bool RelayRecords(RecordReader& client, RecordReader& cover, C from_client, S from_cover) {
    for (;;) {
      while (client.HasRecord() || cover.HasRecord()) {
        if (client.HasRecord()) {
          Bytes r = client.Next();
          if (from_client(r)) return true;
        }
        if (cover.HasRecord()) {
          Bytes r = cover.Next();
          if (from_cover(r)) return true;
        }
      }
      pollfd p[2] = {{client.fd, POLLIN, 0}, {cover.fd, POLLIN, 0}};
      if (::poll(p, 2, 10000) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        std::uint8_t tmp[16384];
        ssize_t n = ::recv(p[i].fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        (i == 0 ? client : cover).buf.insert((i == 0 ? client : cover).buf.end(), tmp, tmp + n);
      }
    }
  }

  // After the switch: `first`, then the client's records as plain bytes,
  // to a new connection to the data server; its answers back as records.
  template <class In, class Out>
  void DataPhase(RecordReader& client, const Bytes& first, In unwrap, Out wrap) {
    Note("data");
    int data = prototest::ConnectLoopback(data_);
    SendAll(data, first);
    std::thread back([&] {
      std::uint8_t tmp[4000];
      for (;;) {
        ssize_t n = ::recv(data, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        if (!SendAll(client.fd, wrap(Bytes(tmp, tmp + n)))) break;
      }
      ::shutdown(client.fd, SHUT_WR);
    });
    for (;;) {
      Bytes r = client.Next();
      if (r.empty()) break;
      Bytes plain;
      if (!unwrap(r, plain) || !SendAll(data, plain)) break;
    }
    ::shutdown(data, SHUT_WR);
    back.join();
    ::close(data);
  }

  void Serve(int fd) {
    int cover = prototest::ConnectLoopback(cover_);
    if (cover < 0) return;
    RecordReader client{fd, {}}, cov{cover, {}};
    auto to_cover = [&](const Bytes& r) { return !SendAll(cover, r); };
    if (version_ == 1) {
      // The handshake ends with the cover's Finished after its ChangeCipherSpec.
      bool ccs = false, done = false;
      RelayRecords(client, cov, to_cover, [&](const Bytes& r) {
        if (!SendAll(fd, r)) return true;
        if (r[0] == 0x14) ccs = true;
        if (ccs && r[0] == 0x16) done = true;
        return done;
      });
      ::close(cover);
      if (!done) return Note("cover");
      Note("data");
      int data = prototest::ConnectLoopback(data_);
      Bytes first = client.buf;
      if (!first.empty()) SendAll(data, first);
      std::thread back([&] {
        std::uint8_t tmp[16384];
        for (ssize_t n; (n = ::recv(data, tmp, sizeof tmp, 0)) > 0;) SendAll(fd, tmp, n);
        ::shutdown(fd, SHUT_WR);
      });
      std::uint8_t tmp[16384];
      for (ssize_t n; (n = ::recv(fd, tmp, sizeof tmp, 0)) > 0;) SendAll(data, tmp, n);
      ::shutdown(data, SHUT_WR);
      back.join();
      ::close(data);
      return;
    }
    if (version_ == 2) {
      Mac sent(password_);
      std::vector<Bytes> digests;
      int misses = 0;
      Bytes first;
      bool switched = RelayRecords(
          client, cov,
          [&](const Bytes& r) {
            if (r[0] == 0x17 && misses < 3) {
              // The client may tag before late cover records reach it: any
              // point of what was sent so far counts.
              for (const Bytes& tag : digests) {
                if (r.size() >= 13 && std::equal(r.begin() + 5, r.begin() + 13, tag.begin())) {
                  first.assign(r.begin() + 13, r.end());
                  return true;
                }
              }
              ++misses;
            }
            return !SendAll(cover, r);
          },
          [&](const Bytes& r) {
            sent.Update(r);
            digests.push_back(sent.Digest());
            return !SendAll(fd, r);
          });
      ::close(cover);
      if (!switched) return Note("cover");
      DataPhase(
          client, first,
          [](const Bytes& r, Bytes& plain) {
            plain.assign(r.begin() + 5, r.end());
            return r[0] == 0x17;
          },
          [](const Bytes& b) { return Record(0x17, b); });
      return;
    }
    // v3: the tag in the ClientHello's session id first.
    Bytes hello = client.Next();
    if (hello.size() < 76) return;
    Bytes zeroed = hello;
    std::fill(zeroed.begin() + 72, zeroed.begin() + 76, 0);
    Mac h(password_);
    h.Update(zeroed.data() + 5, zeroed.size() - 5);
    bool tagged = std::equal(hello.begin() + 72, hello.begin() + 76, h.Digest().begin());
    SendAll(cover, hello);
    if (!tagged) {
      Note("cover");  // decided before the client sees anything
      RelayRecords(client, cov, to_cover, [&](const Bytes& r) { return !SendAll(fd, r); });
      ::close(cover);
      return;
    }
    std::optional<Mac> sr, src, srs;
    Bytes mask;
    Bytes first;
    bool switched = RelayRecords(
        client, cov,
        [&](const Bytes& r) {
          if (r[0] == 0x17 && src && r.size() >= 9) {
            Mac probe = *src;
            probe.Update(r.data() + 9, r.size() - 9);
            if (std::equal(r.begin() + 5, r.begin() + 9, probe.Digest().begin())) {
              src = probe;
              src->Update(r.data() + 5, 4);
              first.assign(r.begin() + 9, r.end());
              return true;
            }
          }
          return !SendAll(cover, r);
        },
        [&](const Bytes& r) {
          if (r[0] == 0x16 && !sr) {
            Bytes random(r.begin() + 11, r.begin() + 43);
            Bytes key(password_.begin(), password_.end());
            key.insert(key.end(), random.begin(), random.end());
            auto m = cipher::Sha256(key);
            mask.assign(m.begin(), m.end());
            sr.emplace(password_);
            sr->Update(random);
            src = *sr;
            src->Update(reinterpret_cast<const std::uint8_t*>("C"), 1);
            srs = *sr;
            srs->Update(reinterpret_cast<const std::uint8_t*>("S"), 1);
          }
          if (r[0] != 0x17 || !sr) return !SendAll(fd, r);
          Bytes masked(r.begin() + 5, r.end());
          for (std::size_t i = 0; i < masked.size(); ++i) masked[i] ^= mask[i % 32];
          sr->Update(masked);
          Bytes tag = sr->Digest();
          Bytes body(tag.begin(), tag.begin() + 4);
          body.insert(body.end(), masked.begin(), masked.end());
          return !SendAll(fd, Record(0x17, body));
        });
    ::close(cover);
    if (!switched) return Note("cover");
    DataPhase(
        client, first,
        [&](const Bytes& r, Bytes& plain) {
          if (r[0] != 0x17 || r.size() < 9) return false;
          Mac probe = *src;
          probe.Update(r.data() + 9, r.size() - 9);
          if (!std::equal(r.begin() + 5, r.begin() + 9, probe.Digest().begin())) return false;
          src = probe;
          src->Update(r.data() + 5, 4);
          plain.assign(r.begin() + 9, r.end());
          return true;
        },
        [&](const Bytes& b) {
          srs->Update(b);
          Bytes tag = srs->Digest();
          srs->Update(tag.data(), 4);
          Bytes body(tag.begin(), tag.begin() + 4);
          body.insert(body.end(), b.begin(), b.end());
          return Record(0x17, body);
        });
  }

  int version_;
  std::string password_;
  std::uint16_t cover_, data_;
  std::mutex mu_;
  std::vector<std::string> outcomes_;
  prototest::LoopbackServer server_{[this](int fd) { Serve(fd); }};
};

class ShadowTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
    RegisterOutbound(ctx_.mutable_registries());
  }

  // `openssl s_server` as the cover site, limited to one TLS version.
  std::unique_ptr<prototest::Child> StartCover(const std::string& tls_version, std::uint16_t& port) {
    port = prototest::FreeTcpPort();
    auto c = std::make_unique<prototest::Child>(
        std::vector<std::string>{"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(port),
                                 "-cert", cert_.cert_path, "-key", cert_.key_path, "-" + tls_version, "-www"},
        (dir_.path() / ("cover-" + tls_version + ".log")).string());
    EXPECT_TRUE(c->WaitTcp(port)) << c->Log();
    return c;
  }

  std::string Json(std::uint16_t port, int version, const std::string& password, const std::string& names = "proxy.test",
                   const std::string& fingerprint = "") {
    std::string utls = fingerprint.empty() ? "" : R"(,"utls":{"enabled":true,"fingerprint":")" + fingerprint + "\"}";
    return R"({"type":"shadowtls","tag":"st","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"version":)" + std::to_string(version) + R"(,"password":")" + password +
           R"(","tls":{"enabled":true,"server_name":")" + names + R"(","certificate_path":")" + cert_.cert_path +
           "\"" + utls + "}}";
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
  prototest::TestContext ctx_;
};

TEST_F(ShadowTlsTest, EveryVersionReachesTheDataServer) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  struct Case {
    int version;
    std::string cover_tls;
    std::string names;
    std::string fingerprint;
  } cases[] = {
      {1, "tls1_2", "proxy.test", ""},
      {2, "tls1_3", "proxy.test", ""},
      {2, "tls1_2", "proxy.test;proxy.test", ""},
      {3, "tls1_3", "proxy.test", ""},
      {3, "tls1_2", "proxy.test", ""},  // no proof in a TLS 1.2 handshake: goes on, not strict
      // The browser-shaped hello of the engine's own TLS client carries the tag too.
      {3, "tls1_3", "proxy.test", "chrome"},
      {3, "tls1_3", "proxy.test", "firefox"},
      {2, "tls1_3", "proxy.test", "safari"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("v" + std::to_string(c.version) + " over " + c.cover_tls + " " + c.fingerprint);
    std::uint16_t cover_port = 0;
    auto cover = StartCover(c.cover_tls, cover_port);
    // The data server is the HTTP server itself: the inner "protocol" is HTTP.
    TestServer server(c.version, "stls-pw", cover_port, http_.port());
    auto out = ctx_.Create(Json(server.port(), c.version, "stls-pw", c.names, c.fingerprint));
    ASSERT_TRUE(out) << out.error().message;
    auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 200000, prototest::Pattern(30000));
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(server.outcomes(), (std::vector<std::string>{"data", "data"}));
  }
}

TEST_F(ShadowTlsTest, WrongPasswordNeverReachesTheDataServer) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  std::uint16_t cover_port = 0;
  auto cover = StartCover("tls1_3", cover_port);
  TestServer server(3, "right", cover_port, http_.port());
  auto out = ctx_.Create(Json(server.port(), 3, "wrong"));
  ASSERT_TRUE(out);
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "GET: read response: data failed authentication (wrong password, key or uuid?) (after 0 bytes)");
  EXPECT_EQ(server.outcomes(), std::vector<std::string>{"cover"});
}

TEST_F(ShadowTlsTest, CoverCertificateIsChecked) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  std::uint16_t cover_port = 0;
  auto cover = StartCover("tls1_3", cover_port);
  TestServer server(3, "pw", cover_port, http_.port());
  auto out = ctx_.Create(Json(server.port(), 3, "pw", "other.test"));
  ASSERT_TRUE(out);
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "GET: tls handshake with other.test: certificate verify failed: hostname mismatch");
}

TEST_F(ShadowTlsTest, SilentServerEndsAtTheConnectTimeout) {
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::uint16_t port = silent.local_endpoint().port();
  std::string json = Json(port, 3, "pw");
  json.insert(json.size() - 1, R"(,"connect_timeout":"300ms")");
  auto out = ctx_.Create(json);
  ASSERT_TRUE(out) << out.error().message;
  auto s = prototest::HttpRoundTrip(ctx_, **out, http_.port(), 10, "x");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "GET: shadowtls handshake with 127.0.0.1:" + std::to_string(port) + ": i/o timeout");
}

TEST_F(ShadowTlsTest, ShadowsocksInsideThroughCurlAndTheCore) {
  if (!prototest::HasProgram("ss-server") || !prototest::HasProgram("curl")) GTEST_SKIP() << "ss-server or curl missing";
  std::uint16_t ss_port = prototest::FreeTcpPort();
  prototest::Child ss({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss_port), "-k", "ss-in", "-m",
                       "chacha20-ietf-poly1305"},
                      (dir_.path() / "ss.log").string());
  ASSERT_TRUE(ss.WaitTcp(ss_port)) << ss.Log();
  std::uint16_t cover_port = 0;
  auto cover = StartCover("tls1_3", cover_port);
  TestServer server(3, "pair-pw", cover_port, ss_port);
  // As the compiler writes a node with a ShadowTLS layer.
  tree::Tree stls = *tree::ReadJSON(Json(server.port(), 3, "pair-pw"));
  stls["tag"] = "node/shadow-tls";
  tree::Tree ss_out = {{"type", "shadowsocks"}, {"tag", "node"}, {"server", "127.0.0.1"},
                       {"server_port", server.port()}, {"method", "chacha20-ietf-poly1305"},
                       {"password", "ss-in"}, {"detour", "node/shadow-tls"}};
  ASSERT_NO_FATAL_FAILURE(
      prototest::CurlThroughCore(tree::Tree::array({ss_out, stls}), "node", http_.port(), 400000, dir_));
  EXPECT_EQ(server.outcomes(), std::vector<std::string>{"data"});
}

TEST(ShadowTlsOptionsTest, Refusals) {
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  std::string head = R"({"type":"shadowtls","server":"h","server_port":1,)";
  struct Case {
    std::string json, error;
  } cases[] = {
      {head + R"("version":3,"tls":{"enabled":true,"server_name":"a.test"}})",
       "outbounds[0].password: shadowtls v3 needs a password"},
      {head + R"("version":4,"password":"p"})", "outbounds[0].version: shadowtls version 4 is not supported (1, 2 or 3)"},
      {head + R"("version":2,"password":"p"})",
       "outbounds[0].tls.server_name: shadowtls needs the name of the TLS server it shows (with \"enabled\": true)"},
      {head + R"("version":3,"password":"p","tls":{"enabled":true,"server_name":"a.test;b.test"}})",
       "outbounds[0].tls.server_name: several names are for version 2 only"},
      {head + R"("version":3,"password":"p","strict":true,"tls":{"enabled":true,"server_name":"a.test"}})",
       "outbounds[0].strict: unknown field"},
      {head + R"("version":3,"password":"p","tls":{"enabled":true,"server_name":"a.test","cipher_suites":["TLS_AES_128_GCM_SHA256"]}})",
       "outbounds[0].tls.cipher_suites: not supported with shadowtls v3"},
  };
  for (const auto& c : cases) {
    auto r = ctx.Create(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace ostrel::proxycore::shadowtls
