// The network watch end to end: the shipped program in a network namespace
// of the test's own, where an address put on an interface and taken off
// again switches the network policy through the kernel's notices, well
// before the watch's ticks would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/strfmt/format.h"

namespace ostrel {
namespace {

using namespace opstest;
using testing::HasSubstr;

// Set by the outer run for the inner one. Only its presence is tested, not its value.
constexpr const char* kInside = "OSTREL_OPS_NETWATCH_NAMESPACE";
constexpr const char* kLink = "nw0";
// Two ticks of the watch are 10 s; a notice is read within this.
constexpr auto kNoticed = 2s;

// The namespace: loopback up, one interface (a dummy where the kernel has
// the driver, else one end of a veth pair) carrying the default route.
TEST(NetWatchNamespaceTest, RunsInItsOwnNamespace) {
  // The inner run executes this same binary, so this check keeps it from opening namespaces within
  // namespaces.
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  TempDir dir;
  // Having the unshare program is not enough, since the system may forbid user namespaces; running
  // it once on "true" finds out.
  if (!HasProgram("unshare") || !HasProgram("ip") || RunProgram({"unshare", "-rn", "true"}, dir.path()).code != 0) {
    GTEST_SKIP() << "no network namespace here (unshare -rn needs user namespaces)";
  }
  // The link is resolved here because inside the shell /proc/self/exe would name the shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string setup = strfmt::Sprintf(
      "ip link set lo up && { ip link add %s type dummy 2>/dev/null || "
      "{ ip link add %s type veth peer name %s-peer && ip link set %s-peer up; }; } && ip link set %s up && "
      "ip addr add 10.5.0.2/24 dev %s && ip route add default via 10.5.0.1 dev %s && "
      "exec \"$0\" --gtest_filter='NetWatchOps.*'",
      kLink, kLink, kLink, kLink, kLink, kLink, kLink);
  // -r maps the user to root inside the new namespace, which the ip commands need; -n gives it a
  // network of its own.
  auto r = RunProgram({"env", std::string(kInside) + "=1", "unshare", "-rn", "sh", "-c", setup, self}, dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // Skipped tests also exit with 0, so the count is checked as well. It must be raised when a
  // NetWatchOps test is added.
  EXPECT_THAT(r.out, HasSubstr("[  PASSED  ] 2 tests")) << r.out << r.err;
}

class NetWatchOps : public DaemonTest {
 protected:
  void SetUp() override {
    // Skipping before the base SetUp means no fixture is prepared and the test body does not run,
    // so the ip commands never touch the host's interfaces.
    if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
    DaemonTest::SetUp();
  }
  // Two nodes nobody answers (only the choice matters) and a policy for
  // 10.77.0.0/16 that picks B.
  std::string Profile(const std::string& rules) const {
    // The extra rules go ahead of MATCH, which would otherwise catch everything first. Each must
    // bring its own indent and newline.
    return ProfileHead() +
           "proxies:\n"
           "  - {name: A, type: socks, server: 127.0.0.1, port: " + std::to_string(FreeTcpPort()) + "}\n"
           "  - {name: B, type: socks, server: 127.0.0.1, port: " + std::to_string(FreeTcpPort()) + "}\n"
           "groups:\n  - {name: Proxy, type: select, proxies: [A, B]}\n"
           "network_policies:\n  - {name: lab, match: {cidr: [10.77.0.0/16]}, select: {Proxy: B}}\n"
           "rules:\n" + rules + "  - MATCH,Proxy\n";
  }
  // The verb is "add" or "del". The ASSERT leaves only this helper, so after a failure the calling
  // test goes on to its own checks.
  void Ip(const std::string& verb) {
    auto r = RunProgram({"ip", "addr", verb, "10.77.0.5/16", "dev", kLink}, dir_.path());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }
  // An answer without a policy becomes an empty string, which is what the test waits for once the
  // address is gone.
  std::string Policy() {
    tree::Tree n = APIGet("/v1/network");
    return n.contains("policy") ? n["policy"].get<std::string>() : "";
  }
  std::string Selected() {
    const tree::Tree groups = APIGet("/v1/groups");
    for (const tree::Tree& g : groups) {
      if (g.at("name") == "Proxy") return g.at("selected").get<std::string>();
    }
    return "";
  }
  // Gives one line per event of the kind, as "text [code]" when there is a code. The limit of 200
  // applies before the kind is filtered here, so the reload counts are comparable only while the
  // log is shorter than that.
  std::vector<std::string> Events(const std::string& kind) {
    std::vector<std::string> out;
    const tree::Tree events = APIGet("/v1/events?limit=200");
    for (const tree::Tree& e : events.value("events", tree::Tree::array())) {
      if (e.at("kind") == kind) {
        std::string line = e.at("text").get<std::string>();
        if (e.contains("code")) line += " [" + e.at("code").get<std::string>() + "]";
        out.push_back(std::move(line));
      }
    }
    return out;
  }
};

TEST_F(NetWatchOps, AnAddressChangeSwitchesTheGroupLiveWithoutAReload) {
  WriteProfile(Profile(""));
  StartDaemon();
  StartCore();
  ASSERT_EQ(Selected(), "A");
  // Counted after the core has started, so reloads during startup do not disturb the comparison at
  // the end.
  const std::size_t reloads = Events("reload").size();

  const auto t0 = std::chrono::steady_clock::now();
  Ip("add");
  ASSERT_TRUE(Eventually([&] { return Policy() == "lab"; }, kNoticed, 20ms)) << "policy not applied in time";
  const auto took = std::chrono::steady_clock::now() - t0;
  std::printf("address added -> policy applied: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The policy and the selected member come from separate API calls, so each gets its own wait.
  EXPECT_TRUE(Eventually([&] { return Selected() == "B"; }, kNoticed, 20ms));
  EXPECT_THAT(Events("network"), testing::Contains("on the network of \"lab\": Proxy → B [netpolicy.applied]"));
  auto shown = OnTerminal({"network", "show"});
  EXPECT_THAT(shown.out, HasSubstr("* lab              Proxy → B\n")) << shown.out << shown.err;

  Ip("del");
  ASSERT_TRUE(Eventually([&] { return Policy().empty(); }, kNoticed, 20ms));
  EXPECT_TRUE(Eventually([&] { return Selected() == "A"; }, kNoticed, 20ms));
  EXPECT_THAT(Events("network"), testing::Contains("left the network of \"lab\": back to your own settings"));
  // An equal count shows that neither the switch to B nor the return to A went through a reload.
  EXPECT_EQ(Events("reload").size(), reloads);
}

TEST_F(NetWatchOps, SubnetRulesReloadOnAnAddressChange) {
  // A SUBNET rule depends on the machine's own address, so here the same change must reload the
  // rules, unlike in the test above.
  WriteProfile(Profile("  - SUBNET,10.77.0.0/16,DIRECT\n"));
  StartDaemon();
  StartCore();
  const std::size_t reloads = Events("reload").size();
  Ip("add");
  ASSERT_TRUE(Eventually([&] { return Events("reload").size() > reloads; }, kNoticed, 20ms));
  // A single event reports both the policy and the reload, so the policy is read next without
  // waiting.
  EXPECT_THAT(Events("reload"), testing::Contains(HasSubstr("network policy lab; reloaded")));
  EXPECT_EQ(Policy(), "lab");
  EXPECT_TRUE(Eventually([&] { return Selected() == "B"; }, kNoticed, 20ms));
}

}  // namespace
}  // namespace ostrel
