// Compiling a large profile: 5,000 nodes, 10,000 rules and 20 groups into
// the core's document, and the size of that document as JSON. The engine's
// check of each node is installed, as in the programs that link the engine;
// BM_CoreConfig keeps the check's answers between compiles as the service
// does, and BM_CoreConfigNodeCheck compiles with every node checked afresh
// beside the same compile without the check.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/compile/compile.h"
#include "internal/compile/nodes.h"
#include "internal/core/inproc/outbound_check.h"
#include "internal/profile/resolve.h"
#include "internal/profile/rule.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {
namespace {

constexpr int kNodes = 5000;
constexpr int kRules = 10000;
constexpr int kGroups = 20;

node::Node MakeNode(int i) {
  node::Node n;
  n.name = fmt::format("node-{:04d}", i);
  n.server = fmt::format("s{}.example.test", i);
  n.port = 443;
  switch (i % 5) {
    case 0:
      n.type = "shadowsocks";
      n.method = "aes-128-gcm";
      n.password = "secret";
      break;
    case 1:
      n.type = "vmess";
      n.uuid = "8e1d7d3c-4b2a-4c55-9d0e-2f6a1b3c4d5e";
      n.transport = node::Transport{.type = "ws", .path = "/ray?ed=2048", .host = "cdn.example.test"};
      n.tls = node::TLS{.enabled = true};
      break;
    case 2:
      n.type = "trojan";
      n.password = "secret";
      n.tls = node::TLS{.enabled = true, .sni = "sni.example.test", .fingerprint = "chrome"};
      break;
    case 3:
      n.type = "vless";
      n.uuid = "8e1d7d3c-4b2a-4c55-9d0e-2f6a1b3c4d5e";
      n.flow = "xtls-rprx-vision";
      n.tls = node::TLS{.enabled = true, .reality = node::Reality{"pk", "ab"}};
      break;
    default:
      n.type = "hysteria2";
      n.password = "secret";
      n.ports = {"20000-20100"};
      n.tls = node::TLS{.enabled = true};
      break;
  }
  return n;
}

std::string RuleLine(int i, const std::vector<std::string>& policies) {
  const std::string& p = policies[static_cast<std::size_t>(i) % policies.size()];
  switch (i % 8) {
    case 0:
      return fmt::format("DOMAIN-SUFFIX,site{}.test,{}", i, p);
    case 1:
      return fmt::format("DOMAIN,host{}.test,{}", i, p);
    case 2:
      return fmt::format("DOMAIN-KEYWORD,kw{},{}", i, p);
    case 3:
      return fmt::format("IP-CIDR,10.{}.{}.0/24,{},no-resolve", (i >> 8) & 255, i & 255, p);
    case 4:
      return fmt::format("GEOSITE,cat{},{}", i % 50, p);
    case 5:
      return fmt::format("DST-PORT,{},{}", 1000 + i % 60000, p);
    case 6:
      return fmt::format("AND,((DOMAIN-SUFFIX,a{}.test),(NETWORK,udp)),{}", i, p);
    default:
      return fmt::format("PROCESS-NAME,app{},{}", i, p);
  }
}

const profile::Resolved& Large() {
  static const profile::Resolved r = [] {
    profile::Resolved r;
    r.profile.mode = "rule";
    r.profile.listen = "127.0.0.1:7890";
    r.profile.test_url = "https://check.example.test/204";
    r.profile.dns.direct = {"system"};
    r.profile.dns.remote = {"https://dns.example.test/dns-query"};
    for (int i = 0; i < kNodes; ++i) r.nodes.push_back(MakeNode(i));
    const char* types[] = {"select", "url-test", "fallback", "smart", "load-balance"};
    std::vector<std::string> policies = {"DIRECT", "REJECT"};
    for (int g = 0; g < kGroups; ++g) {
      profile::ResolvedGroup group;
      group.name = fmt::format("group-{:02d}", g);
      group.type = types[g % 5];
      group.interval = "5m";
      for (int i = g; i < kNodes; i += kGroups / 2) group.members.push_back(r.nodes[static_cast<std::size_t>(i)].name);
      group.proxies = group.members;
      r.groups.push_back(std::move(group));
      policies.push_back(r.groups.back().name);
    }
    for (int i = 0; i < kRules - 1; ++i) r.rules.push_back(*profile::ParseRule(RuleLine(i, policies)));
    r.rules.push_back(*profile::ParseRule("MATCH,group-00"));
    return r;
  }();
  return r;
}

CoreConfigOptions Options(std::shared_ptr<NodeChecks> memo = nullptr) {
  CoreConfigOptions o;
  o.platform = "linux";
  o.cache_file = "/data/cache.db";
  o.node_checks = std::move(memo);
  return o;
}

// The per-node check set for one benchmark (or unset), then put back.
class CheckHook {
 public:
  explicit CheckHook(bool on) : saved_(NewOutboundCheck()) {
    if (on) {
      core::inproc::InstallOutboundCheckHook();
    } else {
      NewOutboundCheck() = nullptr;
    }
  }
  ~CheckHook() { NewOutboundCheck() = saved_; }

 private:
  std::function<OutboundCheck()> saved_;
};

// A recompile as the service runs it: the check's answers of the compile
// before are kept (the first compile, which checks every node, is not timed).
void BM_CoreConfig(benchmark::State& state) {
  const CheckHook hook(true);
  const profile::Resolved& r = Large();
  auto memo = std::make_shared<NodeChecks>();
  if (!CoreConfig(r, Options(memo))) {
    state.SkipWithError("the first compile failed");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto result = CoreConfig(r, Options(memo));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(result->config);
    if (bytes == 0) bytes = tree::WriteJSON(result->config, 2).size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["json_bytes"] = static_cast<double>(bytes);
  state.counters["nodes"] = kNodes;
  state.counters["rules"] = kRules;
  state.counters["groups"] = kGroups;
}
BENCHMARK(BM_CoreConfig)->Unit(benchmark::kMillisecond);

// The same compile with no answers kept: every node checked (checked:1), or
// none (checked:0); the difference is the check's whole share.
void BM_CoreConfigNodeCheck(benchmark::State& state) {
  const CheckHook hook(state.range(0) != 0);
  const profile::Resolved& r = Large();
  std::size_t refused = 0;
  for (auto _ : state) {
    auto result = CoreConfig(r, Options());
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    refused = 0;
    for (const auto& w : result->warnings) refused += w.find("the engine cannot run it") != std::string::npos;
    benchmark::DoNotOptimize(result->config);
  }
  state.counters["nodes"] = kNodes;
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_CoreConfigNodeCheck)->Arg(0)->Arg(1)->ArgName("checked")->Unit(benchmark::kMillisecond);

// What the service does with every change: compile, then write the JSON.
void BM_CoreConfigAndWrite(benchmark::State& state) {
  const CheckHook hook(true);
  const profile::Resolved& r = Large();
  auto memo = std::make_shared<NodeChecks>();
  if (!CoreConfig(r, Options(memo))) {
    state.SkipWithError("the first compile failed");
    return;
  }
  for (auto _ : state) {
    auto result = CoreConfig(r, Options(memo));
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    std::string json = tree::WriteJSON(result->config, 2);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CoreConfigAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::compile
