// ECH against the test ECH server (echserver_test.h); unit checks of the
// config list and the encoded inner hello.

#include "internal/proxycore/utls/ech.h"

#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/ech_lookup.h"
#include "internal/proxycore/utls/echserver_test.h"
#include "internal/proxycore/utls/fixture_test.h"
#include "internal/proxycore/utls/hpke.h"

namespace ostrel::proxycore::utls {
namespace {

using prototest::TestContext;

TEST(EchConfigTest, ParseTable) {
  Bytes pk(32, 9);
  struct Case {
    const char* name;
    Bytes list;
    int usable;  // -1: fails
    std::uint8_t first_id = 0;
  };
  const Case cases[] = {
      {"one config", MakeList({MakeConfig(7, pk, "public.test")}), 1, 7},
      {"other version skipped",
       MakeList({MakeConfig(1, pk, "a.test", {{1, 1}}, {}, 0x20, 0xfe0c), MakeConfig(2, pk, "b.test")}), 1, 2},
      {"unknown KEM skipped", MakeList({MakeConfig(1, pk, "a.test", {{1, 1}}, {}, 0x0010), MakeConfig(3, pk, "b")}),
       1, 3},
      {"first supported suite chosen", MakeList({MakeConfig(4, pk, "a.test", {{2, 1}, {1, 9}, {1, 3}})}), 1, 4},
      {"no supported suite", MakeList({MakeConfig(4, pk, "a.test", {{2, 1}})}), -1},
      {"mandatory extension skipped", MakeList({MakeConfig(1, pk, "a", {{1, 1}}, {0xfa, 0xce, 0, 0}), MakeConfig(5, pk, "b")}),
       1, 5},
      {"optional extension kept", MakeList({MakeConfig(6, pk, "a", {{1, 1}}, {0x0a, 0xce, 0, 1, 0})}), 1, 6},
      {"two usable", MakeList({MakeConfig(8, pk, "a"), MakeConfig(9, pk, "b")}), 2, 8},
      {"empty list", Bytes{0, 0}, -1},
      {"bad list length", Bytes{0, 9, 0xfe, 0x0d}, -1},
      {"truncated config", Bytes{0, 6, 0xfe, 0x0d, 0, 9, 1, 0}, -1},
  };
  for (const auto& c : cases) {
    auto r = ech::ParseConfigList(c.list);
    if (c.usable < 0) {
      EXPECT_FALSE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message;
    EXPECT_EQ(static_cast<int>(r->size()), c.usable) << c.name;
    EXPECT_EQ(r->front().config_id, c.first_id) << c.name;
  }
  auto r = ech::ParseConfigList(MakeList({MakeConfig(4, pk, "public.test", {{2, 1}, {1, 3}})}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->front().public_name, "public.test");
  EXPECT_EQ(r->front().suite.aead, hpke::kChaCha20Poly1305);
  EXPECT_EQ(r->front().raw, MakeConfig(4, pk, "public.test", {{2, 1}, {1, 3}}));
}

TEST(EchConfigTest, Pem) {
  Bytes list = MakeList({MakeConfig(1, Bytes(32, 1), "a.test")});
  std::string body = b64::Encode(std::string_view(reinterpret_cast<const char*>(list.data()), list.size()));
  auto one = ech::ConfigListFromPem("-----BEGIN ECH CONFIGS-----\n" + body + "\n-----END ECH CONFIGS-----\n");
  ASSERT_TRUE(one.has_value()) << one.error().message;
  EXPECT_EQ(*one, list);
  EXPECT_FALSE(ech::ConfigListFromPem("-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n"));
  EXPECT_FALSE(ech::ConfigListFromPem("not pem"));
}

TEST(EchConfigTest, InnerEncodingDropsTheSessionIdAndPads) {
  auto cfgs = ech::ParseConfigList(MakeList({MakeConfig(1, Bytes(32, 1), "public.test")}));
  ASSERT_TRUE(cfgs.has_value());
  auto st = NewHello(FingerprintFor("firefox"), "proxy.test", {});
  ASSERT_TRUE(st.has_value());
  st->ech_grease = {ech::kInner};
  Bytes ch = EncodeHello(*st);
  Bytes enc = ech::EncodeInner(ch, cfgs->front(), "proxy.test");
  EXPECT_EQ(enc.size() % 32, 0u);
  EXPECT_EQ(enc[34], 0);  // empty session id
  EXPECT_TRUE(std::equal(ch.begin() + 4 + 35 + 32, ch.end(), enc.begin() + 35));
  // Names shorter than the maximum give the same length.
  auto st2 = NewHello(FingerprintFor("firefox"), "p.test", {});
  st2->order = st->order;
  st2->ech_grease = {ech::kInner};
  EXPECT_EQ(ech::EncodeInner(EncodeHello(*st2), cfgs->front(), "p.test").size(), enc.size());
}

class EchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("openssl")) GTEST_SKIP() << "openssl missing";
    pki_ = MakePki(dir_);
    const std::string d = pki_.dir + "/";
    pub_cert_ = d + "public.pem";
    pub_key_ = d + "public.key";
    ASSERT_TRUE(Sh("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=public.test "
                   "-addext subjectAltName=DNS:public.test -keyout " + pub_key_ + " -out " + d + "public.csr") &&
                Sh("openssl x509 -req -days 2 -CA " + pki_.ca + " -CAkey " + d +
                   "ca.key -copy_extensions copy -set_serial 9 -in " + d + "public.csr -out " + pub_cert_));
  }

  Config ClientConfig(const EchServer& s, std::vector<Bytes>* retries) {
    Config c;
    c.server_name = "proxy.test";
    c.roots = *StoreFromPem(ReadText(pki_.ca));
    c.ech_configs = s.list;
    c.ech_retry = [retries](Bytes b) { retries->push_back(std::move(b)); };
    c.timeout = std::chrono::seconds(10);
    return c;
  }

  failure::Result<std::string> Echo(const EchServer& s, const Config& cfg, const std::string& text) {
    return ctx_.Run([&]() -> Awaitable<failure::Result<std::string>> {
      asio::ip::tcp::socket sock(ctx_.io());
      auto [ec] = co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), s.listener->port()},
                                              kUseAwaitable);
      if (ec) co_return failure::Fail("connect: " + ec.message());
      auto st = co_await Handshake(cfg, std::make_unique<adapter::TcpStream>(std::move(sock)));
      if (!st) co_return std::unexpected(st.error());
      if (ErrorCode wec = co_await (*st)->WriteAll(asio::buffer(text))) co_return failure::Fail(wec.message());
      std::string got(text.size(), '\0');
      if (ErrorCode rec = co_await adapter::ReadFull(**st, asio::buffer(got))) co_return failure::Fail(rec.message());
      co_return got;
    }());
  }

  static bool Contains(const Bytes& b, std::string_view s) {
    return std::search(b.begin(), b.end(), s.begin(), s.end()) != b.end();
  }

  TempDir dir_;
  Pki pki_;
  std::string pub_cert_, pub_key_;
  TestContext ctx_;
};

TEST_F(EchTest, AcceptedReachesTheInnerName) {
  struct Case {
    const char* fingerprint;
    EchServer::Mode mode;
    std::size_t outer_hellos;
  } cases[] = {
      {"chrome", EchServer::Mode::kAccept, 1},
      {"firefox", EchServer::Mode::kAccept, 1},
      {"safari", EchServer::Mode::kAccept, 1},
      // The second outer hello is opened with the context of the first.
      {"chrome", EchServer::Mode::kAcceptAfterRetry, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fingerprint) + " " + std::to_string(c.outer_hellos));
    EchServer server(c.mode, pki_, pub_cert_, pub_key_);
    std::vector<Bytes> retries;
    Config cfg = ClientConfig(server, &retries);
    cfg.fingerprint = c.fingerprint;
    auto r = Echo(server, cfg, "through ech");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, "through ech");
    std::lock_guard<std::mutex> l(server.mu);
    EXPECT_EQ(server.inner_names, std::vector<std::string>{"proxy.test"});
    ASSERT_EQ(server.outer_hellos.size(), c.outer_hellos);
    for (const auto& h : server.outer_hellos) {
      EXPECT_EQ(EchServer::Sni(h), "public.test");
      EXPECT_FALSE(Contains(h, "proxy.test"));
    }
    EXPECT_TRUE(retries.empty());
  }
}

TEST_F(EchTest, RejectionFailsAndHandsOverRetryConfigsOnce) {
  EchServer server(EchServer::Mode::kRejectWithRetry, pki_, pub_cert_, pub_key_);
  std::vector<Bytes> retries;
  auto r = Echo(server, ClientConfig(server, &retries), "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message,
            "tls handshake with proxy.test: the server rejected ECH and sent new configs; they are used for the next "
            "connection");
  ASSERT_EQ(retries.size(), 1u);
  EXPECT_EQ(retries[0], server.retry_list);
  // The next connection with the server's configs gets through.
  Config again = ClientConfig(server, &retries);
  again.ech_configs = retries[0];
  auto ok = Echo(server, again, "second");
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(*ok, "second");
  std::lock_guard<std::mutex> l(server.mu);
  ASSERT_EQ(server.outer_hellos.size(), 2u);
  for (const auto& h : server.outer_hellos) EXPECT_FALSE(Contains(h, "proxy.test"));
  EXPECT_EQ(server.inner_names, std::vector<std::string>{"proxy.test"});
}

TEST_F(EchTest, RejectionsWithNoWayOnFail) {
  struct Case {
    const char* name;
    EchServer::Mode mode;
    bool public_cert;
    std::string error;
  } cases[] = {
      {"no retry configs", EchServer::Mode::kRejectWithoutRetry, true,
       "tls handshake with proxy.test: the server rejected ECH and sent no retry configs; not connecting without it"},
      // The inner name's certificate does not prove the public name, and
      // retry configs from such a server are not taken.
      {"certificate not for the public name", EchServer::Mode::kRejectWithRetry, false,
       "tls handshake with proxy.test: certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchServer server(c.mode, pki_, c.public_cert ? pub_cert_ : pki_.ec_cert, c.public_cert ? pub_key_ : pki_.ec_key);
    std::vector<Bytes> retries;
    auto r = Echo(server, ClientConfig(server, &retries), "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_TRUE(retries.empty());
  }
}

// Answers from a table; counts what it was asked.
class TableSource final : public ech::ConfigSource {
 public:
  Awaitable<failure::Result<ech::Published>> FetchEchConfigs(Executor, std::string name) override {
    asked.push_back(name);
    if (fail) co_return failure::Fail("i/o timeout");
    co_return answers[name];
  }
  std::map<std::string, ech::Published> answers;
  std::vector<std::string> asked;
  bool fail = false;
};

TEST(EchLookupTest, CacheKeepsAnswersForTheirTtl) {
  TableSource source;
  source.answers["a.test"] = {{1, 2, 3}, std::chrono::seconds(300)};
  source.answers["none.test"] = {{}, std::chrono::seconds(60)};
  source.answers["zero.test"] = {{4}, std::chrono::seconds(0)};
  auto now = std::chrono::steady_clock::time_point{};
  ech::ConfigCache cache([&source] { return &source; }, [&now] { return now; });
  TestContext ctx;
  auto get = [&](const std::string& name) {
    return ctx.Run([&]() -> Awaitable<failure::Result<Bytes>> {
      co_return co_await cache.Get(co_await asio::this_coro::executor, name);
    }());
  };
  EXPECT_EQ(get("a.test").value(), (Bytes{1, 2, 3}));
  EXPECT_EQ(get("A.Test.").value(), (Bytes{1, 2, 3}));  // one name, one entry
  EXPECT_TRUE(get("none.test").value().empty());
  EXPECT_EQ(get("zero.test").value(), Bytes{4});
  now += std::chrono::seconds(5);
  EXPECT_EQ(get("zero.test").value(), Bytes{4});  // a TTL of 0 is kept the least time
  EXPECT_TRUE(get("none.test").value().empty());
  EXPECT_EQ(source.asked, (std::vector<std::string>{"a.test", "none.test", "zero.test"}));
  now += std::chrono::seconds(60);
  source.answers["none.test"] = {{7}, std::chrono::seconds(60)};
  EXPECT_EQ(get("none.test").value(), Bytes{7});  // the negative answer ran out
  EXPECT_EQ(get("a.test").value(), (Bytes{1, 2, 3}));
  now += std::chrono::seconds(300);
  source.answers["a.test"] = {{9}, std::chrono::seconds(300)};
  EXPECT_EQ(get("a.test").value(), Bytes{9});
  EXPECT_EQ(source.asked, (std::vector<std::string>{"a.test", "none.test", "zero.test", "none.test", "a.test"}));

  // Failures are not kept.
  source.fail = true;
  auto failed = get("b.test");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "ech: HTTPS record of b.test: i/o timeout");
  source.fail = false;
  source.answers["b.test"] = {{5}, std::chrono::seconds(30)};
  EXPECT_EQ(get("b.test").value(), Bytes{5});

  ech::ConfigCache nowhere([] { return static_cast<ech::ConfigSource*>(nullptr); });
  auto none = ctx.Run([&]() -> Awaitable<failure::Result<Bytes>> {
    co_return co_await nowhere.Get(co_await asio::this_coro::executor, "a.test");
  }());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "ech: no DNS router to look up the HTTPS record of a.test");
}

TEST_F(EchTest, ConfigsLookedUpWhenNoneAreGiven) {
  EchServer server(EchServer::Mode::kAccept, pki_, pub_cert_, pub_key_);
  TableSource source;
  source.answers["svc.test"] = {server.list, std::chrono::seconds(300)};
  std::vector<Bytes> retries;
  Config cfg = ClientConfig(server, &retries);
  cfg.ech_configs.clear();
  cfg.ech_lookup = std::make_shared<ech::ConfigCache>([&source] { return &source; });
  cfg.ech_query_name = "svc.test";
  auto r = Echo(server, cfg, "looked up");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, "looked up");
  ASSERT_TRUE(Echo(server, cfg, "again").has_value());
  EXPECT_EQ(source.asked, std::vector<std::string>{"svc.test"});
  {
    std::lock_guard<std::mutex> l(server.mu);
    EXPECT_EQ(server.inner_names, (std::vector<std::string>{"proxy.test", "proxy.test"}));
  }

  // Without a query name the server name is asked; it publishes nothing,
  // and no hello goes out.
  cfg.ech_query_name.clear();
  auto none = Echo(server, cfg, "x");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "tls handshake with proxy.test: ech: proxy.test publishes no ECH configs (no HTTPS record with \"ech\"); "
            "the connection is refused rather than made without ECH");
  EXPECT_EQ(source.asked.back(), "proxy.test");
  std::lock_guard<std::mutex> l(server.mu);
  EXPECT_EQ(server.outer_hellos.size(), 2u);
}

}  // namespace
}  // namespace ostrel::proxycore::utls
