// The engine's check of a compiled document with 1,000 nodes, a third of
// them TLS, beside the same document without TLS, measured in the same run:
// the TLS outbounds share one load of the system's trusted roots, so the
// TLS document must check in under 100 ms and at most 1.5 times the plain
// one. Also the compilation with every node checked by the engine.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/compile/compile.h"
#include "internal/compile/nodes.h"
#include "internal/core/inproc/outbound_check.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/tree/tree.h"

namespace ostrel::compile {
namespace {

constexpr int kNodes = 1000;

profile::Resolved Nodes(bool with_tls) {
  profile::Resolved r;
  r.profile.mode = "rule";
  r.profile.listen = "127.0.0.1:7890";
  profile::ResolvedGroup group;
  group.name = "Proxy";
  group.type = "select";
  for (int i = 0; i < kNodes; ++i) {
    node::Node n;
    n.name = fmt::format("node-{:04d}", i);
    n.server = fmt::format("s{}.example.test", i);
    n.port = 443;
    if (i % 3 == 0) {
      n.type = "trojan";
      n.password = "secret";
      if (with_tls) n.tls = node::TLS{.enabled = true, .sni = "sni.example.test"};
    } else {
      n.type = "shadowsocks";
      n.method = "aes-128-gcm";
      n.password = "secret";
    }
    group.members.push_back(n.name);
    r.nodes.push_back(std::move(n));
  }
  group.proxies = group.members;
  r.groups.push_back(std::move(group));
  r.rules.push_back(*profile::ParseRule("MATCH,Proxy"));
  return r;
}

std::string Document(bool with_tls) {
  CoreConfigOptions o;
  o.platform = "linux";
  auto result = CoreConfig(Nodes(with_tls), o);
  return result ? tree::WriteJSON(result->config, 2) : std::string();
}

// One check in milliseconds; negative on failure.
double CheckMillis(const proxycore::adapter::Registries& registries, const std::string& json) {
  const auto start = std::chrono::steady_clock::now();
  auto s = proxycore::instance::Check(registries, json);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (!s) {
    std::fprintf(stderr, "check: %s\n", s.error().message.c_str());
    return -1;
  }
  return ms;
}

void BM_CheckTLSAgainstPlain(benchmark::State& state) {
  const std::string plain = Document(false), tls = Document(true);
  if (plain.empty() || tls.empty()) {
    state.SkipWithError("the documents did not compile");
    return;
  }
  // The fastest of many rounds, the two taking turns, so that a busy
  // machine weighs on both alike.
  const auto registries = proxycore::instance::DefaultRegistries();
  double plain_ms = 1e9, tls_ms = 1e9;
  for (auto _ : state) {
    for (int round = 0; round < 15; ++round) {
      const double p = CheckMillis(registries, plain), t = CheckMillis(registries, tls);
      if (p < 0 || t < 0) {
        state.SkipWithError("the check failed");
        return;
      }
      plain_ms = std::min(plain_ms, p);
      tls_ms = std::min(tls_ms, t);
    }
  }
  const double ratio = tls_ms / plain_ms;
  const bool pass = tls_ms < 100 && ratio <= 1.5;
  state.counters["plain_ms"] = plain_ms;
  state.counters["tls_ms"] = tls_ms;
  state.counters["ratio"] = ratio;
  std::printf("Check, 1000 nodes: plain %.1f ms, a third TLS %.1f ms, ratio %.2f (target < 100 ms, <= 1.5x): %s\n",
              plain_ms, tls_ms, ratio, pass ? "PASS" : "FAIL");
}
BENCHMARK(BM_CheckTLSAgainstPlain)->Unit(benchmark::kMillisecond)->Iterations(1);

// Compiling with the engine's check of every node, beside without it.
void BM_CoreConfigWithNodeCheck(benchmark::State& state) {
  const profile::Resolved r = Nodes(true);
  CoreConfigOptions o;
  o.platform = "linux";
  if (state.range(0) != 0) NewOutboundCheck() = core::inproc::NewCompileCheck;
  for (auto _ : state) {
    auto result = CoreConfig(r, o);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(result->config);
  }
  NewOutboundCheck() = nullptr;
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_CoreConfigWithNodeCheck)->Arg(0)->Arg(1)->ArgName("checked")->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::compile
