#include "internal/proxycore/tls/tls.h"

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/utls/echserver_test.h"
#include "internal/proxycore/utls/fixture_test.h"

namespace ostrel::proxycore::tls {
namespace {

failure::Result<ClientOptions> DecodeText(const char* json) { return DecodeClientOptions(tree::Tree::parse(json), "o.tls"); }

TEST(TlsOptionsTest, RefusesWhatOpenSslCannotGive) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":"1"}})",
       "o.tls.reality.public_key: expected 32 bytes in base64url"},
      {R"({"enabled":true,"reality":{"enabled":true,"public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":"abc"}})",
       "o.tls.reality.short_id: expected an even number of hex digits, at most 16"},
      {R"({"enabled":true,"reality":{"enabled":true,"public_key":"x","short":"1"}})", "o.tls.reality.short: unknown field"},
      {R"({"enabled":true,"ech":{"enabled":true,"config":["x"]}})", "o.tls.ech.config: no \"ECH CONFIGS\" PEM block"},
      {R"({"enabled":true,"ech":{"enabled":true,"config":["-----BEGIN ECH CONFIGS-----","AAA=","-----END ECH CONFIGS-----"]}})",
       "o.tls.ech.config: ECHConfigList: empty"},
      {R"({"enabled":true,"ech":{"enabled":true,"config":["-----BEGIN ECH CONFIGS-----","AAb+DAACAAA=","-----END ECH CONFIGS-----"]}})",
       "o.tls.ech.config: ECHConfigList: no config this client supports (version, KEM or cipher suites)"},
      {R"({"enabled":true,"ech":{"enabled":true},"reality":{"enabled":true,
           "public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":"ab"}})",
       "o.tls.ech: cannot be combined with \"reality\""},
      {R"({"enabled":true,"ech":{"enabled":true,"configs":[]}})", "o.tls.ech.configs: unknown field"},
      {R"({"enabled":true,"min_version":"1.1"})", "o.tls.min_version: TLS 1.1 is not offered (1.2 and 1.3 are)"},
      {R"({"enabled":true,"max_version":"2"})", "o.tls.max_version: unknown TLS version \"2\""},
      {R"({"enabled":true,"min_version":"1.3","max_version":"1.2"})", "o.tls.min_version: above max_version"},
      {R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome120"}})",
       "o.tls.utls.fingerprint: unknown uTLS fingerprint \"chrome120\""},
      {R"({"enabled":true,"utls":{"enabled":true,"fp":"x"}})", "o.tls.utls.fp: unknown field"},
      {R"({"enabled":true,"key_path":"/k"})", "o.tls.key_path: unknown field"},
      {R"({"enabled":"maybe"})", "o.tls.enabled: cannot read string \"maybe\" as a bool"},
      {R"({"enabled":true,"alpn":[{}]})", "o.tls.alpn[0]: cannot read map as a string"},
  };
  for (const auto& c : cases) {
    auto r = DecodeText(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message, c.error);
  }
}

TEST(TlsOptionsTest, DisabledExtrasAreIgnoredAndTextListsRead) {
  auto r = DecodeText(R"({"enabled":true,"alpn":"h2","reality":{"enabled":false},"ech":{"enabled":false},
                          "utls":{"enabled":false,"fingerprint":"firefox"},"certificate":["-----BEGIN X-----","abc"]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->alpn, std::vector<std::string>{"h2"});
  EXPECT_EQ(r->fingerprint, "");
  EXPECT_EQ(r->certificate, "-----BEGIN X-----\nabc\n");
  EXPECT_EQ(FingerprintWarning(*r), std::nullopt);
}

TEST(TlsOptionsTest, FingerprintWarningOnlyWhereOpenSslMakesTheHello) {
  auto r = DecodeText(R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"ios"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(FingerprintWarning(*r), std::nullopt);  // our own client writes it exactly
  auto suites = DecodeText(R"({"enabled":true,"cipher_suites":["TLS_AES_128_GCM_SHA256"],
                               "utls":{"enabled":true,"fingerprint":"ios"}})");
  ASSERT_TRUE(suites);
  auto w = FingerprintWarning(*suites);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with("tls: uTLS fingerprint \"ios\" is approximated: ")) << *w;
  auto reality = DecodeText(R"({"enabled":true,"reality":{"enabled":true,
                                "public_key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","short_id":"ab"}})");
  ASSERT_TRUE(reality) << reality.error().message;
  ASSERT_TRUE(reality->reality);
  EXPECT_EQ(reality->reality->short_id[0], 0xab);
  EXPECT_EQ(reality->fingerprint, "chrome");
  auto c = Client::New(*r, "example.test");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ((*c)->browser(), Browser::kSafari);
  EXPECT_EQ((*c)->server_name(), "example.test");
}

TEST(TlsClientTest, CheckTimeFailuresOfTheConfiguration) {
  ClientOptions o;
  o.enabled = true;
  o.cipher_suites = {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384"};
  EXPECT_TRUE(Client::New(o, "h"));
  o.cipher_suites = {"TLS_RSA_WITH_RC4_128_MD5_PLEASE"};
  auto bad = Client::New(o, "h");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "tls: unknown cipher suite \"TLS_RSA_WITH_RC4_128_MD5_PLEASE\"");
  o.cipher_suites.clear();
  o.certificate_path = "/nonexistent/ca.pem";
  auto missing = Client::New(o, "h");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "tls: cannot read certificate /nonexistent/ca.pem: No such file or directory");
  o.certificate_path.clear();
  o.certificate = "not a certificate\n";
  EXPECT_FALSE(Client::New(o, "h"));
}

TEST(TlsClientTest, ClientsShareOneTrustStore) {
  ClientOptions o;
  o.enabled = true;
  auto first = Client::New(o, "a.test");
  ASSERT_TRUE(first) << first.error().message;
  auto held = SystemTrustStore();
  ASSERT_TRUE(held) << held.error().message;
  // Thousands of clients cost no reading of the roots each.
  std::vector<std::shared_ptr<Client>> many;
  for (int i = 0; i < 2000; ++i) {
    auto c = Client::New(o, "n" + std::to_string(i) + ".test");
    ASSERT_TRUE(c) << c.error().message;
    many.push_back(std::move(*c));
  }
  auto again = SystemTrustStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(held->get(), again->get());
  EXPECT_EQ(many.back()->server_name(), "n1999.test");
}

TEST(TlsClientTest, HeldContextsKeepTheStoreTheyVerifyWith) {
  ClientOptions o;
  o.enabled = true;
  auto hold = HoldContexts();
  EXPECT_EQ(hold.get(), HoldContexts().get());
  std::weak_ptr<const TrustStore> first;
  {
    auto c = Client::New(o, "a.test");
    ASSERT_TRUE(c) << c.error().message;
    auto store = SystemTrustStore();
    ASSERT_TRUE(store) << store.error().message;
    first = *store;
  }
  // The client is gone but its context is kept: a later client gets that
  // context, so it must load the roots of the store the context checks with.
  EXPECT_FALSE(first.expired());
  auto later = Client::New(o, "b.test");
  ASSERT_TRUE(later) << later.error().message;
  auto store = SystemTrustStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->get(), first.lock().get());
  hold.reset();
  later->reset();
  store->reset();
  EXPECT_TRUE(first.expired());
}

// A fingerprinted outbound goes through our own client: it reaches servers
// of either version, and a bad certificate still fails.
TEST(TlsClientTest, FingerprintedHandshakesThroughOurClient) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
  prototest::TempDir dir;
  utls::Pki pki = utls::MakePki(dir);
  dir.Write("index.html", "ok\n");
  prototest::TestContext ctx;
  struct Case {
    std::string name, server_args, json, error;
    std::uint16_t version;
  } cases[] = {
      {"tls13", "", R"("utls":{"enabled":true,"fingerprint":"firefox"})", "", 0x0304},
      {"tls12 only", "-tls1_2", R"("utls":{"enabled":true,"fingerprint":"chrome"})", "", 0x0303},
      {"1.3 required", "-tls1_2", R"("min_version":"1.3","utls":{"enabled":true})",
       "tls handshake with proxy.test: the server does not speak TLS 1.3", 0},
      {"wrong name", "", R"("utls":{"enabled":true})",
       "tls handshake with other.test: certificate verify failed: hostname mismatch", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utls::Server s = utls::OpenSslServer(dir, pki.ec_cert, pki.ec_key, c.server_args);
    auto o = DecodeText(("{\"enabled\":true,\"server_name\":\"proxy.test\",\"certificate_path\":\"" + pki.ca + "\"," +
                         c.json + "}").c_str());
    ASSERT_TRUE(o) << o.error().message;
    if (c.name == "wrong name") o->server_name = "other.test";
    auto client = Client::New(*o, "127.0.0.1");
    ASSERT_TRUE(client) << client.error().message;
    auto r = ctx.Run([&]() -> Awaitable<failure::Result<std::uint16_t>> {
      asio::ip::tcp::socket sock(ctx.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), s.port}, kUseAwaitable);
      if (ec) co_return failure::Fail(ec.message());
      auto st = co_await (*client)->Handshake(std::make_unique<adapter::TcpStream>(std::move(sock)));
      if (!st) co_return std::unexpected(st.error());
      co_return utls::NegotiatedVersion(st->get());
    }());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.version);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// Answers every name with one list.
class OneListSource final : public utls::ech::ConfigSource {
 public:
  Awaitable<failure::Result<utls::ech::Published>> FetchEchConfigs(Executor, std::string name) override {
    asked.push_back(name);
    co_return utls::ech::Published{list, std::chrono::seconds(300)};
  }
  std::vector<std::uint8_t> list;
  std::vector<std::string> asked;
};

TEST(TlsClientTest, EchThroughOurClientUsesRetryConfigsOnce) {
  if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
  prototest::TempDir dir;
  utls::Pki pki = utls::MakePki(dir);
  const std::string d = pki.dir + "/";
  ASSERT_TRUE(utls::Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=public.test "
                       "-addext subjectAltName=DNS:public.test -keyout " + d + "public.key -out " + d + "public.csr") &&
              utls::Sh("openssl x509 -req -days 2 -CA " + pki.ca + " -CAkey " + d +
                       "ca.key -copy_extensions copy -set_serial 9 -in " + d + "public.csr -out " + d + "public.pem"));
  prototest::TestContext ctx;
  // The configs from the document, or from DNS when it has none.
  for (bool from_dns : {false, true}) {
  for (auto mode : {utls::EchServer::Mode::kAccept, utls::EchServer::Mode::kRejectWithRetry}) {
    SCOPED_TRACE(from_dns ? "from DNS" : "from the document");
    utls::EchServer server(mode, pki, d + "public.pem", d + "public.key");
    const auto& l = server.list;
    std::string pem = b64::Encode(std::string_view(reinterpret_cast<const char*>(l.data()), l.size()));
    std::string ech = from_dns ? "{\"enabled\":true,\"query_server_name\":\"svc.test\"}"
                               : "{\"enabled\":true,\"config\":[\"-----BEGIN ECH CONFIGS-----\",\"" + pem +
                                     "\",\"-----END ECH CONFIGS-----\"]}";
    auto o = DecodeText(("{\"enabled\":true,\"server_name\":\"proxy.test\",\"certificate_path\":\"" + pki.ca +
                         "\",\"ech\":" + ech + "}").c_str());
    ASSERT_TRUE(o) << o.error().message;
    EXPECT_EQ(o->ech_from_dns, from_dns);
    EXPECT_EQ(o->fingerprint, "chrome");
    OneListSource source;
    source.list = server.list;
    auto client = Client::New(*o, "127.0.0.1", Above::kRawStream, [&source]() -> utls::ech::ConfigSource* {
      return &source;
    });
    ASSERT_TRUE(client) << client.error().message;
    auto connect = [&]() {
      return ctx.Run([&]() -> Awaitable<failure::Status> {
        asio::ip::tcp::socket sock(ctx.io());
        auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), server.listener->port()},
                                                kUseAwaitable);
        if (ec) co_return failure::Fail(ec.message());
        auto st = co_await (*client)->Handshake(std::make_unique<adapter::TcpStream>(std::move(sock)));
        if (!st) co_return std::unexpected(st.error());
        co_return failure::Status{};
      }());
    };
    if (mode == utls::EchServer::Mode::kAccept) {
      auto r = connect();
      EXPECT_TRUE(r) << r.error().message;
    } else {
      auto first = connect();
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().message,
                "tls handshake with proxy.test: the server rejected ECH and sent new configs; they are used for the "
                "next connection");
      auto second = connect();
      EXPECT_TRUE(second) << second.error().message;
      // Once: the next connection starts from the document's (or the
      // cached record's) configs again.
      EXPECT_FALSE(connect());
    }
    EXPECT_EQ(source.asked, from_dns ? std::vector<std::string>{"svc.test"} : std::vector<std::string>{});
    std::lock_guard<std::mutex> lock(server.mu);
    EXPECT_EQ(server.inner_names, std::vector<std::string>{"proxy.test"});
  }
  }
}

TEST(TlsClientTest, EchFromDnsWithoutASourceFails) {
  auto o = DecodeText(R"({"enabled":true,"server_name":"proxy.test","ech":{"enabled":true}})");
  ASSERT_TRUE(o) << o.error().message;
  EXPECT_TRUE(o->ech_from_dns);
  EXPECT_EQ(FingerprintWarning(*o), std::nullopt);
  auto client = Client::New(*o, "127.0.0.1");
  ASSERT_TRUE(client) << client.error().message;
  prototest::TestContext ctx;
  // Fails before the socket is used.
  auto r = ctx.Run((*client)->Handshake(std::make_unique<adapter::TcpStream>(asio::ip::tcp::socket(ctx.io()))));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "tls handshake with proxy.test: ech: no DNS router to look up the HTTPS record of proxy.test");
}

}  // namespace
}  // namespace ostrel::proxycore::tls
