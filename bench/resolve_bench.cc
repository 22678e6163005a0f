// Profile resolution: 5,000 subscription nodes (two subscriptions with
// views), 5,000 rules and 50 overrides.

#include <benchmark/benchmark.h>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"

namespace {

namespace profile = ostrel::profile;
using ostrel::node::Node;

// Per subscription: the two in MakeFixture together give 5,000 nodes.
constexpr int kNodesPerSubscription = 2500;
constexpr int kRules = 5000;
constexpr int kOverrides = 50;

// The % 8 in the builders follows the length of this array, and BM_ResolveWith cuts exactly two
// characters out of a node name to get the code back, so both depend on its shape.
const char* const kRegions[] = {"HK", "JP", "SG", "US", "TW", "KR", "DE", "GB"};

// Builds the same node for the same arguments. As 4 divides 8, the region also fixes the protocol:
// HK and TW are trojan, JP and KR vmess, SG and DE hysteria2, US and GB shadowsocks.
Node SubscriptionNode(const std::string& sub, int i) {
  const std::string n = std::to_string(i);
  Node node;
  // Node 97 of SubA becomes "[SubA] JP 97 Expire". Every 97th node from 0 on gets the suffix, 26
  // in each subscription, which gives the "Expire" patterns something to match.
  node.name = "[" + sub + "] " + kRegions[i % 8] + " " + n + (i % 97 == 0 ? " Expire" : "");
  node.server = "s" + n + "." + sub + ".example.net";
  node.port = 443;
  switch (i % 4) {
    case 0:
      node.type = "trojan";
      node.password = "pw" + n;
      node.tls = ostrel::node::TLS{.enabled = true, .sni = node.server};
      break;
    case 1:
      node.type = "vmess";
      // Adding 10000 keeps the number at five digits for the indexes used here, so the last UUID
      // group stays 12 characters long.
      node.uuid = "6f1c6a38-1b1a-4c4e-9b1e-0000000" + std::to_string(10000 + i);
      node.security = "auto";
      node.transport = ostrel::node::Transport{.type = "ws", .path = "/ws", .host = node.server};
      node.tls = ostrel::node::TLS{.enabled = true};
      break;
    case 2:
      node.type = "hysteria2";
      node.password = "pw" + n;
      node.tls = ostrel::node::TLS{.enabled = true};
      break;
    default:
      node.type = "shadowsocks";
      node.method = "aes-128-gcm";
      node.password = "pw" + n;
      break;
  }
  return node;
}

std::string RuleLine(int i) {
  const std::string n = std::to_string(i);
  static const char* const kPolicies[] = {"Proxy", "DIRECT", "REJECT", "Auto", "HK"};
  const std::string policy = kPolicies[i % 5];
  switch (i % 8) {
    case 0: return "DOMAIN-SUFFIX,site" + n + ".example.com," + policy;
    case 1: return "DOMAIN," + n + ".cdn.example.net," + policy;
    case 2: return "DOMAIN-KEYWORD,keyword" + n + "," + policy;
    // The octet wraps at 256, so these lines repeat every 1,280 rules: rules 3 and 1283 are
    // identical.
    case 3: return "IP-CIDR,10." + std::to_string(i % 256) + ".0.0/16," + policy + ",no-resolve";
    case 4: return "GEOSITE,category-" + n + "," + policy;
    // The modulo keeps the port between 1000 and 60999, within the valid range for any
    // non-negative i.
    case 5: return "DST-PORT," + std::to_string(1000 + i % 60000) + "," + policy;
    case 6: return "PROCESS-NAME,app" + n + "," + policy;
    default: return "AND,((DOMAIN-SUFFIX,x" + n + ".example),(NETWORK,UDP))," + policy;
  }
}

// Cycles through five kinds of change, so 50 overrides hold ten of each.
profile::Override MakeOverride(int i) {
  profile::Override o;
  o.name = "ov" + std::to_string(i);
  o.scope = i % 3 == 0 ? "subscription:SubA" : "all";
  const std::string region = kRegions[i % 8];
  switch (i % 5) {
    case 0:
      o.nodes = profile::OverrideNodes{.remove = {"Expire"}};
      break;
    case 1: {
      profile::NodePatch p;
      // Anchored on the bracketed tag, so it matches names as the subscription delivers them. For
      // i = 1 the pattern is "^\[SubB\] JP ".
      p.match = "^\\[SubB\\] " + region + " ";
      p.set["tls.sni"] = "front" + std::to_string(i) + ".example.org";
      p.set["up_mbps"] = 100;
      o.nodes = profile::OverrideNodes{.patch = {p}};
      break;
    }
    case 2: {
      profile::NodePatch p;
      // Without a start anchor it fits names with or without the tag. For i = 2 it picks "SG 10"
      // and "SG 18" but not "SG 106", because the name must end after the second digit.
      p.match = "(?i)" + region + " 1[0-9]$";
      p.set["transport.headers"] = {{"X-Test", "v" + std::to_string(i)}};
      p.via = "Relay";
      o.nodes = profile::OverrideNodes{.patch = {p}};
      break;
    }
    case 3:
      // For i = 3 this adds the group "Extra3" with the filter "US". Proxy already lists Auto, so
      // the prepend gives the resolver a repeated member.
      o.groups = profile::OverrideGroups{
          .append = {profile::Group{.name = "Extra" + std::to_string(i), .type = "url-test",
                                    .use = {"SubA"}, .filter = region}},
          .members = {{"Proxy", profile::MemberOps{.prepend = {"Auto"}}}}};
      break;
    default:
      // The deleted line has to match a base rule as text. For i = 4 it is rule 41,
      // "DOMAIN,41.cdn.example.net,DIRECT"; the highest, for i = 49, is rule 491, well inside the
      // 5,000.
      o.rules = profile::OverrideRules{
          .prepend = {"DOMAIN-SUFFIX,override" + std::to_string(i) + ".example,Proxy"},
          .append = {"GEOIP,CN,DIRECT"},
          .delete_ = {RuleLine(i * 10 + 1)}};
      break;
  }
  return o;
}

struct Fixture {
  profile::Profile p;
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::vector<Node>, std::less<>> cache;
};

Fixture MakeFixture() {
  Fixture f;
  profile::Profile& p = f.p;
  // Runs before the fields are filled in, so the values set below are the ones that stay.
  p.ApplyDefaults();
  p.subscriptions = {
      profile::Subscription{.name = "SubA", .url = "https://a.example/sub", .exclude = "Expire",
                            .rename = {{"^\\[.*?\\]\\s*", ""}}},
      profile::Subscription{.name = "SubB", .url = "https://b.example/sub", .filter = "HK|JP|SG|US|TW",
                            .flag = true},
  };
  // Needs the subscriptions in place, as their names become the cache keys that the lookup in
  // BM_ResolveWith uses.
  for (const profile::Subscription& s : p.subscriptions) {
    std::vector<Node>& nodes = f.cache[s.name];
    for (int i = 0; i < kNodesPerSubscription; ++i) nodes.push_back(SubscriptionNode(s.name, i));
  }
  profile::ProxyEntry relay;
  relay.node = Node{.name = "Relay", .type = "trojan", .server = "relay.example.net", .port = 443,
                    .password = "relay"};
  relay.node.tls = ostrel::node::TLS{.enabled = true};
  p.proxies.push_back(relay);
  p.groups.push_back(profile::Group{.name = "Proxy", .type = "select",
                                    .proxies = {"Auto", "HK", "DIRECT"}, .use = {"SubA", "SubB"}});
  p.groups.push_back(profile::Group{.name = "Auto", .type = "url-test", .use = {"SubA", "SubB"}});
  // One group per region, named by its code. Rules and the Proxy group refer to "HK" by that name.
  for (const char* region : kRegions) {
    p.groups.push_back(profile::Group{.name = region, .type = "url-test", .use = {"SubA", "SubB"},
                                      .filter = region});
  }
  for (int i = 0; i < kRules; ++i) p.rules.push_back(RuleLine(i));
  // The catch-all comes last, after the generated rules, which makes the "rules" counter 5,001.
  p.rules.push_back("MATCH,Proxy");
  for (int i = 0; i < kOverrides; ++i) p.overrides.push_back(MakeOverride(i));
  return f;
}

void BM_ResolveWith(benchmark::State& state) {
  const Fixture f = MakeFixture();
  // The service hands out the nodes of its subscription caches.
  const profile::SubscriptionNodes subs = [&](std::string_view name) -> std::span<const Node> {
    // The span points into the fixture's cache, so the fixture must outlive each resolve. An
    // unknown name gives an empty span.
    auto it = f.cache.find(name);
    if (it == f.cache.end()) return {};
    return it->second;
  };
  // The service answers from its region cache.
  std::unordered_map<std::string, std::string> regions;
  for (const auto& [sub, nodes] : f.cache) {
    for (const Node& n : nodes) {
      const std::size_t space = n.name.find(' ');
      const std::string code = n.name.substr(space + 1, 2);
      // Stored with and without the tag, because SubA's rename strips it and SubB has no rename.
      // "[SubA] HK 8" gives the keys "HK 8" and "[SubA] HK 8", both mapped to "HK". The two
      // subscriptions share the short keys without conflict, as the index fixes the region.
      regions[n.name.substr(space + 1)] = code;
      regions[n.name] = code;
    }
  }
  const profile::CountryOf country = [&](std::string_view name) {
    // A name outside the subscriptions, such as "Relay", gives an empty string.
    auto it = regions.find(std::string(name));
    return it == regions.end() ? std::string() : it->second;
  };
  // The service keeps its live resolved profile while it resolves the next
  // one, and lets the old one go afterwards.
  profile::Resolved live;
  for (auto _ : state) {
    auto r = profile::ResolveWith(f.p, subs, country);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    // The assignment releases the previous result inside the timed loop, so each measured
    // iteration after the first also pays for freeing a resolved profile.
    live = std::move(*r);
    benchmark::DoNotOptimize(live.rules.data());
  }
  // Counts the nodes of the last resolved profile, while the other two counters give the sizes of
  // the input.
  state.counters["nodes"] = static_cast<double>(live.nodes.size());
  state.counters["rules"] = static_cast<double>(f.p.rules.size());
  state.counters["overrides"] = static_cast<double>(f.p.overrides.size());
}
BENCHMARK(BM_ResolveWith)->Unit(benchmark::kMillisecond);

}  // namespace
