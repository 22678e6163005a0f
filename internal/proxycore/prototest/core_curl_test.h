#ifndef OSTREL_INTERNAL_PROXYCORE_PROTOTEST_CORE_CURL_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_PROTOTEST_CORE_CURL_TEST_H_

// For end-to-end tests of an outbound: a whole core with a mixed inbound,
// and curl fetching through it. Header-only; the test links the instance.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::prototest {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// How CurlThroughCore runs: the core's workers, how many times curl
// fetches, and whether each round also goes through HTTP CONNECT.
struct CurlRun {
  int workers = 1;
  int rounds = 1;
  bool http_connect = false;
};

// Starts a core with a mixed inbound, `outbounds` and the route's final
// `final_tag`, fetches `n` pattern bytes from the HTTP test server on
// `http_port` with curl over SOCKS5 (remote names), and then HTTP CONNECT
// if asked, and compares them. Call with ASSERT_NO_FATAL_FAILURE.
inline void CurlThroughCore(tree::Tree outbounds, const std::string& final_tag, std::uint16_t http_port,
                            std::size_t n, const TempDir& dir, CurlRun run = {}) {
  std::uint16_t mixed = FreeTcpPort();
  tree::Tree doc = {
      {"log", {{"level", "warn"}}},
      {"inbounds", tree::Tree::array({{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                       {"listen_port", mixed}}})},
      {"outbounds", std::move(outbounds)},
      {"route", {{"final", final_tag}}}};
  auto regs = instance::DefaultRegistries();
  auto opts = instance::Parse(regs, doc.dump());
  ASSERT_TRUE(opts) << opts.error().message;
  instance::InstanceOptions io;
  io.workers = run.workers;
  io.console_log = false;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  ASSERT_TRUE(inst) << inst.error().message;
  auto started = (*inst)->Start();
  ASSERT_TRUE(started) << started.error().message;
  std::vector<std::string> proxies = {"--socks5-hostname 127.0.0.1:" + std::to_string(mixed)};
  if (run.http_connect) proxies.push_back("-p -x http://127.0.0.1:" + std::to_string(mixed));
  const std::string url = "http://localhost:" + std::to_string(http_port) + "/bytes/" + std::to_string(n);
  const std::string body = (dir.path() / "body").string();
  for (int i = 0; i < run.rounds; ++i) {
    for (const std::string& proxy : proxies) {
      std::string cmd = "curl -sS --max-time 20 -o " + body + " " + proxy + " " + url + " 2>" + body + ".err";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << proxy << ": " << ReadFile(body + ".err");
      EXPECT_TRUE(ReadFile(body) == Pattern(n)) << proxy << ": " << ReadFile(body).size() << " bytes";
    }
  }
  (void)(*inst)->Close();
}

}  // namespace ostrel::proxycore::prototest

#endif  // OSTREL_INTERNAL_PROXYCORE_PROTOTEST_CORE_CURL_TEST_H_
