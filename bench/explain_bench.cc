// Route explanation: one verbose Explain that walks a 5,000-rule table to its
// last rule (target: under 1 ms).

#include <benchmark/benchmark.h>

#include <string>

#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/route/route.h"

namespace {

namespace route = ostrel::route;
namespace profile = ostrel::profile;

// Times how long route::Explain takes on a request that no specific rule matches. ExplainRule
// turns an index into one rule line, ExplainProfile joins the lines into a YAML profile and
// resolves it, and BM_ExplainVerbose explains the same request in each iteration. Rules and
// request depend on each other: a rule that matched the request would end the walk early and
// shrink the figure.
constexpr int kExplainRules = 5000;

// Rules of the usual kinds, none matching the benchmark's request, so the
// walk reaches the final MATCH.
std::string ExplainRule(int i) {
  const std::string n = std::to_string(i);
  switch (i % 12) {
    case 0: return "DOMAIN-SUFFIX,site" + n + ".example.com,Proxy";
    case 1: return "DOMAIN," + n + ".cdn.example.net,DIRECT";
    case 2: return "DOMAIN-KEYWORD,keyword" + n + ",REJECT";
    case 3: return "IP-CIDR,10." + std::to_string(i % 256) + ".0.0/16,DIRECT,no-resolve";
    // Index 4 gives 2001:db8:4::/48. The remainder has at most four digits, which is as much as
    // one group of an IPv6 address can hold.
    case 4: return "IP-CIDR6,2001:db8:" + std::to_string(i % 9999) + "::/48,Proxy";
    case 5: return "GEOIP,CN,DIRECT";
    // The indexes that land here run from 6 to 4998, so the ports run from 1006 to 5998 and miss
    // the request's 443.
    case 6: return "DST-PORT," + std::to_string(1000 + i % 60000) + ",Proxy";
    case 7: return "PROCESS-NAME,app" + n + ",DIRECT";
    case 8: return "GEOSITE,category-" + n + ",Proxy";
    case 9: return "DOMAIN-REGEX,^ads" + n + "\\.,REJECT";
    case 10: return "SUB-RULE,(DOMAIN-SUFFIX,sub" + n + ".example),table";
    default: return "AND,((DOMAIN-SUFFIX,x" + n + ".example),(NETWORK,UDP)),REJECT";
  }
}

const profile::Resolved& ExplainProfile() {
  // Filled on the first call and kept, so repeated runs of the benchmark function share one
  // profile and its parsing stays outside the timed loop.
  static const profile::Resolved r = [] {
    std::string y = "mode: rule\nlisten: 127.0.0.1:7890\nproxies:\n";
    y += "    - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.1:8388#HK1\n";
    y += "    - uri: ss://YWVzLTEyOC1nY206cGFzcw@10.0.0.2:8388#HK2\n";
    y += "groups:\n    - name: Proxy\n      type: select\n      proxies: [HK1, HK2]\n";
    y += "sub_rules:\n    table:\n        - DOMAIN,never.example,REJECT\n";
    y += "rules:\n";
    // 4,999 generated rules and the MATCH below make 5,000. Inside single quotes YAML keeps the
    // regex rule's backslash as it is.
    for (int i = 0; i < kExplainRules - 1; ++i) y += "    - '" + ExplainRule(i) + "'\n";
    y += "    - MATCH,Proxy\n";
    auto p = profile::Parse(y);
    if (!p) std::abort();
    auto res = profile::Resolve(*p, {});
    if (!res) std::abort();
    return *std::move(res);
  }();
  return r;
}

void BM_ExplainVerbose(benchmark::State& state) {
  const profile::Resolved& r = ExplainProfile();
  route::Request req;
  req.host = "www.unmatched.example.org";
  req.port = 443;
  std::size_t steps = 0;
  for (auto _ : state) {
    auto e = route::Explain(r, {}, true, req);
    if (!e) {
      state.SkipWithError(e.error().message.c_str());
      break;
    }
    steps = e->steps.size();
    benchmark::DoNotOptimize(e);
  }
  // One item is a whole explanation, not one rule.
  state.SetItemsProcessed(state.iterations());
  state.counters["rules_walked"] = benchmark::Counter(static_cast<double>(steps));
}
BENCHMARK(BM_ExplainVerbose)->Unit(benchmark::kMicrosecond);

}  // namespace
