// ECH configs from an HTTPS record that unbound (Debian's package) serves
// on loopback, through the router (the context's ECH source), into an
// outbound dialer's TLS handshake with the test ECH server.

#include <algorithm>

#include <gtest/gtest.h>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/proxycore/dns/dnstest_test.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/utls/echserver_test.h"

namespace ostrel::proxycore::dns {
namespace {

using utls::EchServer;

class EchRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("unbound") || !prototest::HasProgram("openssl")) {
      GTEST_SKIP() << "unbound or openssl missing";
    }
    pki_ = utls::MakePki(dir_);
    server_ = std::make_unique<EchServer>(EchServer::Mode::kAccept, pki_, pki_.ec_cert, pki_.ec_key);
    const std::string list = b64::Encode(
        std::string_view(reinterpret_cast<const char*>(server_->list.data()), server_->list.size()));
    port_ = prototest::FreeUdpPort();
    std::string conf = prototest::UnboundConf(dir_.path().string(), port_,
                                              {"ech.test. 300 IN HTTPS 1 . alpn=h2 ech=" + list,
                                               "noech.test. 300 IN HTTPS 1 . alpn=h2",
                                               "alias.test. 300 IN HTTPS 0 ech.test.",
                                               "loop.test. 300 IN HTTPS 0 loop.test."});
    unbound_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"unbound", "-d", "-c", dir_.Write("unbound.conf", conf)},
        (dir_.path() / "unbound.log").string());
    ASSERT_TRUE(unbound_->WaitTcp(port_)) << unbound_->Log();
    ASSERT_TRUE(ctx_.Build(R"({"dns": {"servers": [{"type": "udp", "tag": "s", "server": "127.0.0.1", "server_port": )" +
                           std::to_string(port_) + R"(}], "final": "s"}})")
                    .has_value());
  }

  // An outbound's dialer (server, TLS with ECH from DNS: the record of
  // `query`, "" for the server name) to the test server; one echo through it.
  failure::Result<std::string> Echo(const std::string& query, const std::string& text) {
    std::string json = R"({"server": "127.0.0.1", "server_port": )" + std::to_string(server_->listener->port()) +
                       R"(, "tls": {"enabled": true, "server_name": "proxy.test", "certificate_path": ")" + pki_.ca +
                       R"(", "ech": {"enabled": true)" +
                       (query.empty() ? std::string() : R"(, "query_server_name": ")" + query + "\"") + "}}}";
    OSTREL_TRY_ASSIGN(auto o, transport::DecodeServerOptions(tree::Tree::parse(json), "outbounds[0]"));
    OSTREL_TRY_ASSIGN(auto dialer, transport::ServerDialer::New(ctx_, o, ctx_.log_factory()->NewLogger("outbound")));
    return ctx_.Run([&]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
      auto st = co_await dialer->DialStream(cc);
      if (!st) co_return std::unexpected(st.error());
      if (ErrorCode wec = co_await (*st)->WriteAll(asio::buffer(text))) co_return failure::Fail(wec.message());
      std::string got(text.size(), '\0');
      if (ErrorCode rec = co_await adapter::ReadFull(**st, asio::buffer(got))) co_return failure::Fail(rec.message());
      co_return got;
    }());
  }

  std::size_t OuterHellos() {
    std::lock_guard<std::mutex> l(server_->mu);
    return server_->outer_hellos.size();
  }

  prototest::TempDir dir_;
  utls::Pki pki_;
  std::unique_ptr<EchServer> server_;
  std::uint16_t port_ = 0;
  std::unique_ptr<prototest::Child> unbound_;
  testing::TestContext ctx_;
};

TEST_F(EchRecordTest, PublishedConfigsReachTheInnerName) {
  // The record itself, and one an alias-form record points to.
  for (const char* name : {"ech.test", "alias.test"}) {
    auto r = Echo(name, "through the record");
    ASSERT_TRUE(r.has_value()) << name << ": " << r.error().message;
    EXPECT_EQ(*r, "through the record");
  }
  std::lock_guard<std::mutex> l(server_->mu);
  EXPECT_EQ(server_->inner_names, (std::vector<std::string>{"proxy.test", "proxy.test"}));
  ASSERT_EQ(server_->outer_hellos.size(), 2u);
  for (const auto& h : server_->outer_hellos) {
    EXPECT_EQ(EchServer::Sni(h), "public.test");
    EXPECT_EQ(std::search(h.begin(), h.end(), std::begin("proxy.test"), std::end("proxy.test") - 1), h.end());
  }
}

TEST_F(EchRecordTest, NoUsableRecordFailsWithoutSendingAHello) {
  struct Case {
    const char* query;
    std::string name;
  } cases[] = {
      {"noech.test", "noech.test"},    // a record without "ech"
      {"loop.test", "loop.test"},      // an alias to itself
      {"missing.test", "missing.test"},  // no such name
      {"", "proxy.test"},              // the server name, which has no record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Echo(c.query, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "tls handshake with proxy.test: ech: " + c.name +
                                     " publishes no ECH configs (no HTTPS record with \"ech\"); the connection is "
                                     "refused rather than made without ECH");
  }
  EXPECT_EQ(OuterHellos(), 0u);
}

}  // namespace
}  // namespace ostrel::proxycore::dns
