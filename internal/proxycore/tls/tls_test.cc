#include "internal/proxycore/tls/tls.h"

#include <gtest/gtest.h>

namespace ostrel::proxycore::tls {
namespace {

failure::Result<ClientOptions> DecodeText(const char* json) { return DecodeClientOptions(tree::Tree::parse(json), "o.tls"); }

TEST(TlsOptionsTest, RefusesWhatOpenSslCannotGive) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"reality":{"enabled":true,"public_key":"k","short_id":"1"}})",
       "o.tls.reality: REALITY is not supported by this core (its handshake cannot be built with OpenSSL 3.0); the "
       "outbound is refused rather than connecting without it"},
      {R"({"enabled":true,"ech":{"enabled":true,"config":["x"]}})",
       "o.tls.ech: Encrypted Client Hello is not supported by this core (OpenSSL 3.0 has no ECH); the outbound is "
       "refused rather than connecting without it"},
      {R"({"enabled":true,"min_version":"1.1"})", "o.tls.min_version: TLS 1.1 is not offered (1.2 and 1.3 are)"},
      {R"({"enabled":true,"max_version":"2"})", "o.tls.max_version: unknown TLS version \"2\""},
      {R"({"enabled":true,"min_version":"1.3","max_version":"1.2"})", "o.tls.min_version: above max_version"},
      {R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"chrome120"}})",
       "o.tls.utls.fingerprint: unknown uTLS fingerprint \"chrome120\""},
      {R"({"enabled":true,"utls":{"enabled":true,"fp":"x"}})", "o.tls.utls.fp: unknown field"},
      {R"({"enabled":true,"key_path":"/k"})", "o.tls.key_path: unknown field"},
      {R"({"enabled":"yes"})", "o.tls.enabled: expected a boolean"},
      {R"({"enabled":true,"alpn":[1]})", "o.tls.alpn[0]: expected a string"},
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

TEST(TlsOptionsTest, FingerprintWarningNamesTheBrowser) {
  auto r = DecodeText(R"({"enabled":true,"utls":{"enabled":true,"fingerprint":"ios"}})");
  ASSERT_TRUE(r);
  auto w = FingerprintWarning(*r);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->starts_with("tls: uTLS fingerprint \"ios\" is approximated: ")) << *w;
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

}  // namespace
}  // namespace ostrel::proxycore::tls
