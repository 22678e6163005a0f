// Profile document: Load, Save and Clone of a large profile; rule-line
// parsing throughput.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "internal/profile/profile.h"
#include "internal/profile/rule.h"
#include "internal/safefile/safefile.h"

namespace {

namespace fs = std::filesystem;
using ostrel::profile::Profile;

// Spread over three node types by index modulo 3: 1,667 ss, 1,667 trojan and 1,666 vmess.
constexpr int kNodes = 5000;
constexpr int kRules = 5000;

// A rule line of one of the common kinds, numbered `i`.
std::string RuleLine(int i) {
  // The last digit of the number picks the kind, so any ten consecutive numbers give one line of
  // each. The same number always gives the same text, which keeps runs comparable.
  const std::string n = std::to_string(i);
  switch (i % 10) {
    case 0: return "DOMAIN-SUFFIX,site" + n + ".example.com,Proxy";
    case 1: return "DOMAIN," + n + ".cdn.example.net,DIRECT";
    case 2: return "DOMAIN-KEYWORD,keyword" + n + ",REJECT";
    case 3: return "IP-CIDR,10." + std::to_string(i % 256) + ".0.0/16,DIRECT,no-resolve";
    // At most 9998, so the decimal digits always fit the four-digit limit of an IPv6 group.
    case 4: return "IP-CIDR6,2001:db8:" + std::to_string(i % 9999) + "::/48,Proxy";
    case 5: return "GEOIP,CN,DIRECT";
    // Stays between 1000 and 60999, below the port limit of 65535.
    case 6: return "DST-PORT," + std::to_string(1000 + i % 60000) + ",Proxy";
    case 7: return "PROCESS-NAME,app" + n + ",DIRECT";
    case 8: return "GEOSITE,category-" + n + ",Proxy";
    default: return "AND,((DOMAIN-SUFFIX,x" + n + ".example),(NETWORK,UDP)),REJECT";
  }
}

// Builds the text by hand, as block YAML with some inline maps, so that parsing meets both styles.
// Indentation is part of the syntax here: a changed space in one of these strings can move a key
// to another level.
std::string LargeProfileYAML() {
  std::string y = "mode: rule\nlisten: 127.0.0.1:7890\ntun: true\n";
  y += "dns:\n    remote: [\"tls://1.1.1.1\"]\n    hosts:\n        router.lan: 192.168.1.1\n";
  y += "proxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    const std::string n = std::to_string(i);
    switch (i % 3) {
      case 0:
        y += "    - name: \"HK " + n + "\"\n      type: ss\n      server: hk" + n +
             ".example.com\n      port: 8388\n      method: aes-128-gcm\n      password: pw" + n + "\n";
        break;
      case 1:
        y += "    - name: \"JP " + n + "\"\n      type: trojan\n      server: jp" + n +
             ".example.com\n      port: 443\n      password: secret" + n +
             "\n      tls: {enabled: true, sni: jp" + n + ".example.com, alpn: [h2, http/1.1]}\n";
        break;
      default:
        // The last UUID group needs twelve digits: eight zeros here plus a number kept between
        // 1000 and 9999, so always four digits. Node 2 ends in 000000001002. The numbers stay
        // distinct up to 9,000 nodes.
        y += "    - name: \"US " + n + "\"\n      type: vmess\n      server: us" + n +
             ".example.com\n      port: 443\n      uuid: 6f1c6a38-1b1a-4c4e-9b1e-00000000" +
             std::to_string(1000 + i % 9000) +
             "\n      security: auto\n      transport: {type: ws, path: /ws, host: us" + n +
             ".example.com}\n      tls: {enabled: true}\n";
        break;
    }
  }
  // Both groups take their members through include_all, so the text names each node just once and
  // the groups need no edit when the node count changes.
  y += "groups:\n    - name: Proxy\n      type: select\n      include_all: true\n";
  y += "    - name: Auto\n      type: url-test\n      include_all: true\n      tolerance: 50\n";
  y += "rules:\n";
  for (int i = 0; i < kRules; ++i) y += "    - \"" + RuleLine(i) + "\"\n";
  // The catch-all goes last, after the numbered rules, which makes 5,001 rules in all.
  y += "    - MATCH,Proxy\n";
  return y;
}

// The random suffix keeps concurrent runs out of each other's files. The caller removes the
// directory.
fs::path BenchDir() {
  std::random_device rd;
  fs::path dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(rd()));
  fs::create_directories(dir);
  return dir;
}

// The file is written once, outside the timed loop; each iteration then reads and parses it again
// from disk.
void BM_ProfileLoad(benchmark::State& state) {
  const fs::path dir = BenchDir();
  const fs::path file = dir / "profile.yaml";
  const std::string text = LargeProfileYAML();
  if (!ostrel::safefile::WriteFile(file, text)) {
    state.SkipWithError("cannot write the profile");
    return;
  }
  for (auto _ : state) {
    auto p = ostrel::profile::Load(file);
    if (!p) {
      state.SkipWithError(p.error().message.c_str());
      // SkipWithError does not leave the loop body by itself; without the break the failed result
      // would be dereferenced below.
      break;
    }
    benchmark::DoNotOptimize(p->proxies.size());
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_ProfileLoad)->Unit(benchmark::kMillisecond);

// Parsing happens once up front. Every iteration saves to the same path, so from the second one on
// the file already exists.
void BM_ProfileSave(benchmark::State& state) {
  auto p = ostrel::profile::Parse(LargeProfileYAML());
  if (!p) {
    state.SkipWithError(p.error().message.c_str());
    return;
  }
  const fs::path dir = BenchDir();
  for (auto _ : state) {
    auto s = p->Save(dir / "profile.yaml");
    if (!s) {
      state.SkipWithError(s.error().message.c_str());
      // Leaves the loop rather than the function, so that the directory is still removed.
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ProfileSave)->Unit(benchmark::kMillisecond);

// The save without the disk: encoding and writing the YAML text.
void BM_ProfileMarshal(benchmark::State& state) {
  auto p = ostrel::profile::Parse(LargeProfileYAML());
  if (!p) {
    state.SkipWithError(p.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    auto y = p->Marshal();
    benchmark::DoNotOptimize(y->size());
  }
}
BENCHMARK(BM_ProfileMarshal)->Unit(benchmark::kMillisecond);

void BM_ProfileClone(benchmark::State& state) {
  auto p = ostrel::profile::Parse(LargeProfileYAML());
  if (!p) {
    state.SkipWithError(p.error().message.c_str());
    return;
  }
  for (auto _ : state) {
    // The copy dies at the end of each iteration, so the time includes freeing it as well as
    // making it.
    Profile c = p->Clone();
    benchmark::DoNotOptimize(c.proxies.data());
  }
}
BENCHMARK(BM_ProfileClone)->Unit(benchmark::kMillisecond);

void BM_ParseRule(benchmark::State& state) {
  std::vector<std::string> lines;
  // A thousand lines hold 100 of each kind, so the result is an average over the mix.
  for (int i = 0; i < 1000; ++i) lines.push_back(RuleLine(i));
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto r = ostrel::profile::ParseRule(line);
      benchmark::DoNotOptimize(r);
    }
  }
  // Counts lines, not passes, so the library can report lines per second; the time it prints is
  // for a whole pass of 1,000 lines.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseRule);

// DOMAIN-REGEX lines compile their pattern once each.
void BM_ParseRuleRegex(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    lines.push_back("DOMAIN-REGEX,^api" + std::to_string(i) + "\\d*\\.example\\.com$,Proxy");
  }
  for (auto _ : state) {
    for (const std::string& line : lines) {
      auto r = ostrel::profile::ParseRule(line);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines.size()));
}
BENCHMARK(BM_ParseRuleRegex);

}  // namespace
