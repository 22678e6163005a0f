// The engine under a descriptor limit: clients that connect and say nothing
// must not keep good clients out.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"

namespace ostrel::proxycore {
namespace {

using nlohmann::json;
namespace testenv = ostrel::proxycore::testenv;

// More idle connections are opened than the engine has descriptors, then one file is fetched
// through the same port. The fetch can finish in time only if the engine frees descriptors by
// closing clients whose handshake has run out.
TEST(InboundLimitsTest, SilentClientsAgainstDescriptorLimit) {
  constexpr int kLimit = 256;
  constexpr int kSilent = 380;  // half again the limit: some wait in the backlog
  // Equals the handshake_timeout of "1s" in the configuration below; the two have to change
  // together.
  constexpr auto kDeadline = std::chrono::seconds(1);

  testenv::HttpServer server;
  const int port = testenv::FreePort();
  const auto dir = testenv::TempDir();
  json doc = {{"log", {{"level", "warn"}}},
              {"inbounds", json::array({{{"type", "mixed"},
                                         {"tag", "mixed-in"},
                                         {"listen", "127.0.0.1"},
                                         {"listen_port", port},
                                         {"handshake_timeout", "1s"}}})},
              {"outbounds", json::array({{{"type", "direct"}, {"tag", "DIRECT"}}})},
              {"route", {{"final", "DIRECT"}}}};
  const auto doc_path = dir / "core.json";
  std::ofstream(doc_path) << doc.dump();

  // The runner raises its soft limit to the hard one, which prlimit sets.
  testenv::Child core({"prlimit", "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit),
                       OSTREL_CORERUN, "-workers", "1", doc_path.string()},
                      dir / "core.log");
  ASSERT_TRUE(peers::WaitTcp(port, std::chrono::seconds(20))) << testenv::ReadFile(dir / "core.log.err");

  asio::io_context io;
  // Held until the end of the test: a destroyed socket would close, and the engine would get its
  // descriptor back without the timeout doing anything.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> silent;
  for (int i = 0; i < kSilent; ++i) {
    auto s = std::make_unique<asio::ip::tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
    // The kernel completes a connection before the engine accepts it, so clients beyond the limit
    // connect without error too.
    ASSERT_FALSE(ec) << "silent client " << i << ": " << ec.message();
    silent.push_back(std::move(s));
  }

  const auto start = std::chrono::steady_clock::now();
  auto r = testenv::Curl({"--max-time", "10", "--socks5-hostname", testenv::Loopback(port),
                          "http://localhost:" + std::to_string(server.port()) + "/bytes/100000"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.code, 0) << r.err << "\n" << testenv::ReadFile(dir / "core.log.err");
  EXPECT_EQ(r.size_download, 100000);
  // Two seconds in all: one for the timeout to free descriptors, one for the transfer and
  // scheduling.
  EXPECT_LT(took, kDeadline + std::chrono::seconds(1))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  // The engine closed the silent clients it had accepted.
  std::size_t closed = 0;
  for (auto& s : silent) {
    // A client that is still open then gives would_block at once, which is not counted, and does
    // not hang the test.
    s->non_blocking(true);
    char b;
    boost::system::error_code ec;
    s->read_some(asio::buffer(&b, 1), ec);
    if (ec == asio::error::eof || ec == asio::error::connection_reset) ++closed;
  }
  // At least 128 of 380; this leaves room for descriptors the engine spends on other things and
  // for clients still waiting in the backlog.
  EXPECT_GE(closed, static_cast<std::size_t>(kLimit / 2));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::proxycore
