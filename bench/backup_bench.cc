// Backups: the envelope of 1 MiB (scrypt and the cipher apart), the rule
// diff of two 5,000-rule lists, and what a restore preview does under the
// service lock (preparation and differences) for 1,000 nodes and 5,000
// rules, each beside a baseline measured in the same run: one SHA-256 of
// the same bytes for the envelope, one deep copy of the profile for the
// preview. Targets: the rule diff under 50 ms, the preview's locked work
// under 20 ms (the scrypt-digested addresses of a public backup excluded:
// this profile has none).

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "internal/backup/backup.h"

namespace ostrel::backup {
namespace {

const std::string& MiB() {
  static const std::string s(1 << 20, 'x');
  return s;
}

void BM_BackupSha256Baseline(benchmark::State& st) {
  unsigned char out[32];
  for (auto _ : st) SHA256(reinterpret_cast<const unsigned char*>(MiB().data()), MiB().size(), out);
}
BENCHMARK(BM_BackupSha256Baseline)->Unit(benchmark::kMillisecond);

void BM_BackupScrypt(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(internal::DeriveKeys("correct horse", "saltsaltsaltsalt", 32768, 8, 1));
}
BENCHMARK(BM_BackupScrypt)->Unit(benchmark::kMillisecond);

void BM_BackupEncrypt1MiB(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(Encrypt(MiB(), "correct horse"));
}
BENCHMARK(BM_BackupEncrypt1MiB)->Unit(benchmark::kMillisecond);

void BM_BackupDecrypt1MiB(benchmark::State& st) {
  const std::string env = *Encrypt(MiB(), "correct horse");
  for (auto _ : st) benchmark::DoNotOptimize(Decrypt(env, "correct horse"));
}
BENCHMARK(BM_BackupDecrypt1MiB)->Unit(benchmark::kMillisecond);

std::vector<std::string> Rules(int n, int salt) {
  std::vector<std::string> r;
  for (int i = 0; i < n; ++i) {
    r.push_back("DOMAIN-SUFFIX,site-" + std::to_string(i % 97 == 0 ? i * 1000 + salt : i) + ".example,Proxy");
  }
  return r;
}

void BM_BackupRuleDiff5000(benchmark::State& st) {
  const auto a = Rules(5000, 1), b = Rules(5000, 2);
  for (auto _ : st) benchmark::DoNotOptimize(internal::RuleDiff(a, b));
}
BENCHMARK(BM_BackupRuleDiff5000)->Unit(benchmark::kMillisecond);

profile::Profile Large(int salt) {
  profile::Profile p = *profile::Parse("mode: rule\n");
  std::vector<std::string> members;
  for (int i = 0; i < 1000; ++i) {
    profile::ProxyEntry e;
    e.node.name = "node-" + std::to_string(i);
    e.node.type = "trojan";
    e.node.server = "n" + std::to_string(i) + ".example";
    e.node.port = 443;
    e.node.password = "pw-" + std::to_string(i * salt);
    p.proxies.push_back(e);
    members.push_back(e.node.name);
  }
  profile::Group g;
  g.name = "Proxy";
  g.type = "select";
  g.proxies = members;
  p.groups.push_back(g);
  p.rules = Rules(5000, salt);
  return p;
}

void BM_BackupProfileCopyBaseline(benchmark::State& st) {
  const profile::Profile p = Large(1);
  for (auto _ : st) benchmark::DoNotOptimize(p.Clone());
}
BENCHMARK(BM_BackupProfileCopyBaseline)->Unit(benchmark::kMillisecond);

// The preview's work under the lock: preparation and differences.
void BM_BackupPreviewLocked(benchmark::State& st) {
  const profile::Profile live = Large(1);
  const Document doc = *Export(Large(2), Selections{{"Proxy", "node-3"}}, {}, true);
  for (auto _ : st) {
    auto prepared = Prepare(doc, live, {});
    benchmark::DoNotOptimize(Diff(live, prepared->profile, {}, *doc.selected));
  }
}
BENCHMARK(BM_BackupPreviewLocked)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::backup
