// A document that routes the tailnet to "ostrel-tailscale-direct", in a
// network namespace of the test's own (unshare -rn), where a dial that
// misses the binding reaches nothing: with a platform whose binding leads
// to a loopback web server curl gets its page, without one the dial fails
// with the "macOS only" text.
//
// The test program runs itself again inside the namespace; the outer run
// only checks how the inner one ended.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/tailnet.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace fs = std::filesystem;
namespace adapter = proxycore::adapter;
namespace prototest = proxycore::prototest;
namespace testenv = proxycore::testenv;
using proxycore::Awaitable;
using namespace std::chrono_literals;

// Two tests share one binary, and this variable decides which of them does the work, as each skips
// itself in the other's environment. The outer one starts the inner one and learns its result from
// exit code and gtest output alone. The inner one starts a proxy instance, sends curl through its
// mixed inbound to a 100.64 address and does so twice, with and without a binding. The web server
// listens on loopback only, so a page fetched from that address proves that the dial went through
// the binding.
constexpr const char* kInside = "OSTREL_TAILNET_NAMESPACE";

// Only exit status 0 counts as true, so a command that is missing reads the same as one that
// failed. The redirection is appended to the text and would cover just the last part of a compound
// command.
bool Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

TEST(TailnetNamespaceTest, RunsInItsOwnNamespace) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  if (!prototest::HasProgram("unshare") || !prototest::HasProgram("ip") || !prototest::HasProgram("curl")) {
    GTEST_SKIP() << "unshare, ip or curl missing";
  }
  // An installed unshare may still be refused by the kernel or a container, so a trial run turns
  // that into a skip. -r maps the user to root, which the inner `ip link set` needs.
  if (!Sh("unshare -rn true")) GTEST_SKIP() << "user and network namespaces are not available here";
  // The link is resolved here because /proc/self/exe, handed on as it is, would name unshare
  // itself by the time it is opened. env sets the variable for the child alone.
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn",
                                fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=TailnetInsideTest.*"},
                               std::chrono::seconds(120));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Exit code 0 is not enough: a filter that matches nothing, or an inner test that skips itself,
  // ends with 0 as well but reports "0 tests" passed.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
}

// Tailnet addresses lead to the same port on loopback.
class LoopBindings final : public TailnetBindings {
 public:
  Awaitable<failure::Result<adapter::StreamPtr>> DialTailnet(adapter::ConnContext& ctx, const netaddr::Addr&,
                                                             std::uint16_t port) override {
    const netaddr::Addr lo[] = {netaddr::Addr::Parse("127.0.0.1").value()};
    co_return co_await adapter::ConnectTCP(ctx.executor, lo, port, 2s);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenTailnet(adapter::ConnContext&,
                                                                   const netaddr::Addr&) override {
    co_return failure::Fail("no packets here");
  }
  Awaitable<failure::Result<adapter::StreamPtr>> DialTailscaleDNSStream(proxycore::Executor,
                                                                        const std::string&) override {
    co_return failure::Fail("no resolver here");
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> DialTailscaleDNSPacket(proxycore::Executor,
                                                                            const std::string&) override {
    co_return failure::Fail("no resolver here");
  }
};

TEST(TailnetInsideTest, CurlReachesATailnetAddressThroughTheBindingOnly) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
  ASSERT_TRUE(Sh("ip link set lo up"));
  prototest::HttpServer web;
  int mixed = testenv::FreePort();
  tree::Tree doc = {
      {"log", {{"level", "info"}}},
      {"inbounds", tree::Tree::array({{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"},
                                       {"listen_port", mixed}}})},
      {"outbounds", tree::Tree::array({{{"type", "direct"}, {"tag", "DIRECT"}},
                                        {{"type", "ostrel-tailscale-direct"}, {"tag", "tailscale-direct"}}})},
      {"route",
       {{"rules", tree::Tree::array({{{"ip_cidr", {"100.64.0.0/10"}}, {"outbound", "tailscale-direct"}}})},
        {"final", "DIRECT"}}},
  };
  LoopBindings bindings;
  Platform with{nullptr, &bindings};
  // The round without a platform is the control: if the address could be reached some other way,
  // it would succeed too. The casts give both list elements one type, which the loop needs to
  // deduce its range.
  for (const Platform* platform : {static_cast<const Platform*>(&with), static_cast<const Platform*>(nullptr)}) {
    auto regs = BoxContext(platform);
    auto opts = proxycore::instance::Decode(regs, doc);
    ASSERT_TRUE(opts) << opts.error().message;
    // Kept here as well as in the instance, because the reason for a failed dial is looked for in
    // the log after Close.
    auto logs = std::make_shared<prototest::LogCollector>();
    proxycore::instance::InstanceOptions io;
    io.console_log = false;
    io.workers = 1;
    io.log_writer = logs;
    auto inst = proxycore::instance::Instance::Create(regs, std::move(*opts), io);
    ASSERT_TRUE(inst) << inst.error().message;
    ASSERT_TRUE((*inst)->Start());
    auto r = testenv::Curl({"-x", "http://127.0.0.1:" + std::to_string(mixed), "--max-time", "5",
                            "http://100.64.1.2:" + std::to_string(web.port()) + "/bytes/100"});
    (void)(*inst)->Close();
    if (platform != nullptr) {
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.http, 200);
      EXPECT_EQ(r.size_download, 100);
    } else {
      // Any status but 200 will do; that the missing binding was the cause is settled by the log
      // lines below.
      EXPECT_NE(r.http, 200);
      bool said = false;
      for (const auto& l : logs->Lines()) {
        said = said || l.find("external Tailscale direct binding is currently supported on macOS only") !=
                           std::string::npos;
      }
      EXPECT_TRUE(said) << "no line names the missing binding";
    }
  }
}

}  // namespace
}  // namespace ostrel::core::inproc
