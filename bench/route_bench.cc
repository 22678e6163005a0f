// Route matching over a large name rule set and a few thousand address
// prefixes: matches per second on one core.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/proxycore/route/rules.h"

namespace ostrel::proxycore::route {

using adapter::Metadata;

namespace {

constexpr int kSuffixes = 100000;
constexpr int kPrefixes = 4000;

// The length is drawn once, from min_len to max_len with both ends included, then each character
// separately. Nothing here prevents repeats, so two calls can return the same label.
std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(min_len, max_len);
  // Both bounds are inclusive, and 0 to 35 covers the 26 letters and 10 digits. An upper bound of
  // 36 would pick the string's terminating NUL, so this range has to follow any change to kChars.
  std::uniform_int_distribution<int> ch(0, 35);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) s.push_back(kChars[ch(rng)]);
  return s;
}

struct Fixture {
  std::unique_ptr<RuleList> router;
  std::vector<Metadata> conns;
};

// The fixture is built on the first call and kept for the life of the process, so repeated runs of
// the benchmark function reuse one router and one set of connections.
Fixture& Get() {
  static Fixture f = [] {
    // The fixed seed keeps the data the same from run to run. All draws share this one generator,
    // so an added or removed draw changes everything generated after it.
    std::mt19937 rng(7);
    const std::vector<std::string> tlds = {"com", "net", "org", "io", "cn", "de", "co.uk", "jp", "ru", "app"};
    std::vector<std::string> names;
    tree::Tree suffixes = tree::Tree::array();
    for (int i = 0; i < kSuffixes; ++i) {
      std::string name = Label(rng, 4, 12) + "." + tlds[static_cast<std::size_t>(i) % tlds.size()];
      suffixes.push_back(name);
      names.push_back(name);
    }
    tree::Tree cidrs = tree::Tree::array();
    tree::Tree cidrs6 = tree::Tree::array();
    std::uniform_int_distribution<std::uint32_t> any;
    std::uniform_int_distribution<int> len(12, 24);
    for (int i = 0; i < kPrefixes; ++i) {
      std::uint32_t a = any(rng);
      cidrs.push_back(fmt::format("{}.{}.{}.{}/{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255, len(rng)));
      // One prefix in four also yields an IPv6 one, 1,000 in all, from the two halves of the same
      // value: 0x0A010203 gives 2001:a01:203::/48.
      if (i % 4 == 0) cidrs6.push_back(fmt::format("2001:{:x}:{:x}::/48", a >> 16, a & 0xffff));
    }
    tree::Tree route;
    // The rules below refer to these sets by tag, so a tag changed here must change there too.
    route["rule_set"] = tree::Tree::array(
        {tree::Tree{{"type", "inline"}, {"tag", "geosite-big"}, {"rules", {tree::Tree{{"domain_suffix", suffixes}}}}},
         tree::Tree{{"type", "inline"}, {"tag", "geoip-big"}, {"rules", {tree::Tree{{"ip_cidr", cidrs6}}}}}});
    route["rules"] = tree::Tree::array({
        tree::Tree{{"protocol", "dns"}, {"action", "hijack-dns"}},
        tree::Tree{{"inbound", "dns-in"}, {"action", "hijack-dns"}},
        tree::Tree{{"domain_suffix", {"lan", "local"}}, {"action", "route"}, {"outbound", "DIRECT"}},
        tree::Tree{{"rule_set", "geosite-big"}, {"action", "route"}, {"outbound", "proxy"}},
        tree::Tree{{"ip_cidr", cidrs}, {"action", "route"}, {"outbound", "DIRECT"}},
        tree::Tree{{"rule_set", "geoip-big"}, {"action", "route"}, {"outbound", "DIRECT"}},
        tree::Tree{{"port", 22}, {"action", "reject"}},
    });
    route["final"] = "proxy";
    Fixture out;
    auto r = RuleList::Build(route, nullptr);
    if (!r) {
      fmt::print(stderr, "build: {}\n", r.error().message);
      std::abort();
    }
    out.router = std::move(*r);

    // A mix: names in the set (below a listed suffix), names not in it, and
    // bare addresses.
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    // The count must stay a power of two and agree with the 4095 mask in BM_RouteMatch.
    for (int i = 0; i < 4096; ++i) {
      Metadata md;
      md.inbound_tag = "mixed-in";
      md.inbound_type = "mixed";
      md.source = *netaddr::Addr::Parse("127.0.0.1");
      md.source_port = 40000;
      md.port = 443;
      switch (i % 4) {
        case 0:
        case 1:
          md.domain = "www." + names[pick(rng)];
          break;
        case 2:
          // None of the listed suffixes ends in .example, so these names have to be looked up in
          // vain.
          md.domain = "cdn." + Label(rng, 5, 10) + ".example";
          break;
        default: {
          std::uint32_t a = any(rng);
          md.destination = netaddr::Addr::V4({static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
                                              static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)});
        }
      }
      out.conns.push_back(std::move(md));
    }
    return out;
  }();
  return f;
}

void BM_RouteMatch(benchmark::State& state) {
  Fixture& f = Get();
  std::size_t i = 0;
  std::int64_t matched = 0;
  for (auto _ : state) {
    // The mask wraps the index without a division: after connection 4095, i = 4096 gives 4096 &
    // 4095 = 0.
    auto m = f.router->MatchFrom(f.conns[i++ & 4095]);
    // A negative index counts as no match; the comparison adds 0 or 1.
    matched += m.index >= 0;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["matched_share"] =
      benchmark::Counter(static_cast<double>(matched) / static_cast<double>(state.iterations()));
  state.SetLabel(fmt::format("{} suffixes, {} prefixes", kSuffixes, kPrefixes + kPrefixes / 4));
}
BENCHMARK(BM_RouteMatch);

// The rule document is made before the loop, so the time covers Build alone plus the destruction
// of its result, which happens at the end of each round.
void BM_RouteBuild(benchmark::State& state) {
  std::mt19937 rng(9);
  tree::Tree suffixes = tree::Tree::array();
  for (int i = 0; i < kSuffixes; ++i) suffixes.push_back(Label(rng, 4, 12) + ".com");
  tree::Tree route;
  route["rule_set"] = tree::Tree::array(
      {tree::Tree{{"tag", "big"}, {"rules", {tree::Tree{{"domain_suffix", suffixes}}}}}});
  route["rules"] = tree::Tree::array({tree::Tree{{"rule_set", "big"}, {"outbound", "proxy"}}});
  for (auto _ : state) {
    auto r = RuleList::Build(route, nullptr);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RouteBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::proxycore::route
