// Backups: the envelope of 1 MiB (scrypt and the rest apart), the rule
// diff of two 5,000-rule lists, and what a restore preview does to a backup
// of 1,000 nodes and 5,000 rules (preparation and differences, which run
// without the service lock; bench/lock_hold_bench.cc times the lock), each
// beside a baseline measured in the same run: one SHA-256 of the same
// bytes for the envelope, one deep copy of the profile for the preview.
// Target: the rule diff under 50 ms.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <chrono>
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

// Runs `seal_or_open` once per iteration with a key derivation of the
// envelope's cost beside it, outside the timed part, and reports both
// parts as counters: scrypt_ms and rest_ms (the whole call less scrypt).
template <class F>
void EnvelopeParts(benchmark::State& st, F seal_or_open) {
  using Clock = std::chrono::steady_clock;
  Clock::duration scrypt{}, whole{};
  for (auto _ : st) {
    st.PauseTiming();
    auto t = Clock::now();
    benchmark::DoNotOptimize(internal::DeriveKeys("correct horse", "saltsaltsaltsalt", 32768, 8, 1));
    scrypt += Clock::now() - t;
    st.ResumeTiming();
    t = Clock::now();
    benchmark::DoNotOptimize(seal_or_open());
    whole += Clock::now() - t;
  }
  const double n = static_cast<double>(st.iterations());
  const double scrypt_ms = std::chrono::duration<double, std::milli>(scrypt).count() / n;
  const double whole_ms = std::chrono::duration<double, std::milli>(whole).count() / n;
  st.counters["scrypt_ms"] = scrypt_ms;
  st.counters["rest_ms"] = whole_ms - scrypt_ms;
}

void BM_BackupEncrypt1MiB(benchmark::State& st) {
  EnvelopeParts(st, [] { return Encrypt(MiB(), "correct horse"); });
}
BENCHMARK(BM_BackupEncrypt1MiB)->Unit(benchmark::kMillisecond);

void BM_BackupDecrypt1MiB(benchmark::State& st) {
  const std::string env = *Encrypt(MiB(), "correct horse");
  EnvelopeParts(st, [&] { return Decrypt(env, "correct horse"); });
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

// The preview's preparation and differences.
void BM_BackupPreviewCompare(benchmark::State& st) {
  const profile::Profile live = Large(1);
  const Document doc = *Export(Large(2), Selections{{"Proxy", "node-3"}}, {}, true);
  for (auto _ : st) {
    auto prepared = Prepare(doc, live, {});
    benchmark::DoNotOptimize(Diff(live, prepared->profile, {}, *doc.selected));
  }
}
BENCHMARK(BM_BackupPreviewCompare)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::backup
