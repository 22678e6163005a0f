// Subscription parsing on bodies of provider size: a 5 MB Clash document
// with 5,000 proxies (with the python3 CLoader time for the same YAML as a
// yardstick) and a base64 body of 10,000 share links.
//
// Peak memory (counter peak_MB, and peak_x_body against the body size) is
// the growth of the resident set high-water mark during one parse, measured
// in a forked child (see PeakGrowthKB).

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "internal/b64/b64.h"
#include "internal/node/subscription.h"

namespace ostrel::node {
namespace {

// The callers pass loop indices and a process id, so the text is plain decimal digits with no
// sign.
std::string Num(int i) { return std::to_string(i); }

// One proxy entry in the styles providers write: flow mappings one per line
// and block mappings with nested options.
void AppendProxy(std::string& out, int i) {
  // The index goes into each name, host and credential, so no two entries are equal and a parser
  // cannot gain from repeated ones.
  const std::string n = Num(i);
  // The five kinds take turns, so 5,000 proxies give 1,000 of each. Cases 0, 2 and the default are
  // flow mappings, 1 and 3 are block mappings.
  switch (i % 5) {
    case 0:
      out += "  - {name: \"🇭🇰 香港 " + n + " | IPLC\", type: ss, server: hk" + n +
             ".relay.example, port: " + Num(20000 + i % 10000) +
             ", cipher: chacha20-ietf-poly1305, password: \"Zk3bRaItY0Yfe5R0k7Bg" + n + "\", udp: true}\n";
      break;
    case 1:
      // Zeros pad the index to the twelve digits of a UUID's last group: 41 becomes 000000000041.
      // An int has at most ten digits, so the unsigned subtraction cannot wrap for an index of
      // zero or more.
      out += "  - name: \"🇯🇵 Japan " + n + " vmess\"\n    type: vmess\n    server: jp" + n +
             ".cdn.example\n    port: 443\n    uuid: 5ec2e7a1-0000-4000-8000-" + std::string(12 - n.size(), '0') + n +
             "\n    alterId: 0\n    cipher: auto\n    udp: true\n    tls: true\n    servername: jp" + n +
             ".cdn.example\n    skip-cert-verify: false\n    network: ws\n    ws-opts:\n      path: /v2ray/" + n +
             "\n      headers:\n        Host: jp" + n + ".cdn.example\n";
      break;
    case 2:
      out += "  - {name: \"🇺🇸 US " + n + " trojan\", type: trojan, server: us" + n +
             ".example.net, port: 443, password: 3f1c2a9e-trojan-" + n + ", sni: us" + n +
             ".example.net, skip-cert-verify: false, udp: true, alpn: [h2, http/1.1]}\n";
      break;
    case 3:
      out += "  - name: \"🇸🇬 Singapore " + n + " reality\"\n    type: vless\n    server: sg" + n +
             ".example.org\n    port: 443\n    uuid: 9d2b1c3e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n +
             "\n    network: tcp\n    tls: true\n    udp: true\n    flow: xtls-rprx-vision\n    servername: "
             "www.microsoft.com\n    reality-opts:\n      public-key: "
             "Y2hvb3NlLWEtcmVhbGl0eS1wdWJsaWMta2V5LTMyYg\n      short-id: 0123abcd\n    client-fingerprint: chrome\n";
      break;
    default:
      out += "  - {name: \"🇹🇼 Taiwan " + n + " hy2\", type: hysteria2, server: tw" + n +
             ".example.com, port: 8443, password: hy2-pass-" + n + ", up: \"50 Mbps\", down: \"200 Mbps\", sni: tw" + n +
             ".example.com, skip-cert-verify: true, obfs: salamander, obfs-password: obfs-" + n + "}\n";
  }
}

// Repeats the names that AppendProxy writes, case by case. Groups refer to proxies by name, so a
// change to one function must be made in the other as well: index 7 falls in case 2 in both and
// gives the name ending in "US 7 trojan".
std::string ProxyName(int i) {
  const std::string n = Num(i);
  switch (i % 5) {
    case 0: return "🇭🇰 香港 " + n + " | IPLC";
    case 1: return "🇯🇵 Japan " + n + " vmess";
    case 2: return "🇺🇸 US " + n + " trojan";
    case 3: return "🇸🇬 Singapore " + n + " reality";
    default: return "🇹🇼 Taiwan " + n + " hy2";
  }
}

// A Clash document of about `target` bytes: settings, `proxies` proxies,
// groups that list them, rule providers and rules making up the rest.
std::string ClashDocument(int proxies, std::size_t target) {
  std::string doc =
      "port: 7890\nsocks-port: 7891\nallow-lan: false\nmode: rule\nlog-level: info\n"
      "external-controller: 127.0.0.1:9090\ndns:\n  enable: true\n  enhanced-mode: fake-ip\n"
      "  nameserver:\n    - 223.5.5.5\n    - https://dns.alidns.com/dns-query\n"
      "  fake-ip-filter:\n    - '*.lan'\n    - '+.msftconnecttest.com'\nproxies:\n";
  // The settings text ends with the "proxies:" key, so the entries land directly beneath it as its
  // list.
  for (int i = 0; i < proxies; ++i) AppendProxy(doc, i);
  doc += "proxy-groups:\n";
  // Each of the four groups lists every proxy, so 5,000 proxies add 20,000 name references to the
  // document.
  for (const char* group : {"Proxy", "Auto", "Streaming", "Fallback"}) {
    doc += "  - name: " + std::string(group) +
           "\n    type: select\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n    proxies:\n";
    for (int i = 0; i < proxies; ++i) doc += "      - \"" + ProxyName(i) + "\"\n";
  }
  doc +=
      "rule-providers:\n  reject:\n    type: http\n    behavior: domain\n    url: https://rules.example/reject.txt\n"
      "    path: ./ruleset/reject.yaml\n    interval: 86400\n"
      "rules:\n  - RULE-SET,reject,REJECT\n";
  // Rules fill the space that is left; the 40 bytes held back leave room for the closing rule. The
  // size is approximate, since the last line added may pass the limit. The target must be at least
  // 40, because the subtraction is unsigned, and a document already past the limit gets no filler
  // rules.
  for (int i = 0; doc.size() < target - 40; ++i) {
    switch (i % 4) {
      case 0: doc += "  - DOMAIN-SUFFIX,site" + Num(i) + ".example.com,Proxy\n"; break;
      case 1: doc += "  - DOMAIN-KEYWORD,keyword" + Num(i) + ",DIRECT\n"; break;
      case 2: doc += "  - IP-CIDR," + Num(i % 223 + 1) + "." + Num(i % 250) + ".0.0/16,DIRECT,no-resolve\n"; break;
      default: doc += "  - DOMAIN," + Num(i) + ".cdn.example.org,Streaming\n";
    }
  }
  // Clash tries rules in order and this one matches everything, so it has to come last.
  doc += "  - MATCH,Proxy\n";
  return doc;
}

// Writes one share link per line with CRLF endings, then encodes the whole text once more as
// base64, so a parser must decode the body before it sees any link. 10,000 links give 2,500 of
// each of the four kinds.
std::string LinkBody(int links) {
  std::string text;
  for (int i = 0; i < links; ++i) {
    const std::string n = Num(i);
    switch (i % 4) {
      case 0:
        text += "trojan://3f1c2a9e-trojan-" + n + "@us" + n + ".example.net:443?sni=us" + n +
                ".example.net&type=ws&path=%2Fws&host=us" + n + ".example.net#%F0%9F%87%BA%F0%9F%87%B8%20US%20" + n +
                "\r\n";
        break;
      case 1:
        text += "vless://9d2b1c3e-0000-4000-8000-" + std::string(12 - n.size(), '0') + n + "@sg" + n +
                ".example.org:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com&fp="
                "chrome&pbk=Y2hvb3NlLWEtcmVhbGl0eS1wdWJsaWMta2V5LTMyYg&sid=0123abcd&type=tcp#SG%20" + n + "\r\n";
        break;
      case 2:
        // The method and password are base64 in the URL alphabet inside the link, so this part is
        // encoded twice in the finished body.
        text += "ss://" + b64::Encode("chacha20-ietf-poly1305:Zk3bRaItY0Yfe5R0k7Bg" + n, b64::Alphabet::kURL, false) +
                "@hk" + n + ".relay.example:" + Num(20000 + i % 10000) + "#HK%20" + n + "\r\n";
        break;
      default:
        text += "hysteria2://hy2-pass-" + n + "@tw" + n + ".example.com:8443/?sni=tw" + n +
                ".example.com&insecure=1&obfs=salamander&obfs-password=obfs-" + n + "#TW%20" + n + "\r\n";
    }
  }
  return b64::Encode(text) + "\n";
}

// A "Vm...:" line of /proc/self/status, in KB.
long StatusKB(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The field must include its colon, since the number is read from just behind it. strtol skips
    // the padding and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return -1;
}

// Growth of the resident high-water mark during one call of `work`, in KB.
// Measured in a child process whose free heap pages are first given back and
// whose high-water mark is reset, so that earlier work of this program
// neither hides the growth nor adds to it.
long PeakGrowthKB(const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Without this, free pages left by earlier parses would still count as resident, and the work
    // could reuse them without raising the mark.
    malloc_trim(0);
    long growth = -1;
    // Writing 5 to clear_refs makes Linux reset the resident high-water mark to the current
    // resident size. If the file cannot be opened or written, the work is not run and growth stays
    // -1.
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      const bool reset = std::fputs("5", f) >= 0;
      // fputs only fills the stdio buffer; the kernel sees the write at fclose, so its result has
      // to be checked as well.
      if (std::fclose(f) == 0 && reset) {
        // The baseline is read after the reset and just before the work. With 40960 KB before and
        // a mark of 66560 KB after, the growth is 25600 KB.
        const long before = StatusKB("VmRSS:");
        work();
        growth = StatusKB("VmHWM:") - before;
      }
    }
    if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(1);
    // _exit skips exit handlers and stdio flushing, so output the parent had buffered at the fork
    // is not printed a second time.
    _exit(0);
  }
  // The parent must drop its own write end first; otherwise a child that dies without writing
  // would leave the read below waiting forever instead of seeing end of file.
  close(fds[1]);
  long growth = -1;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie remains. Its exit status is not used, as a failure already
  // shows as -1 in growth.
  waitpid(pid, &status, 0);
  return growth;
}

// python3's yaml.load with the C loader on the same text, best of three, in ms.
double PythonCLoaderMillis(const std::string& doc) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / ("ostrel-bench-" + Num(getpid()) + ".yaml");
  {
    // The inner scope closes the stream, which flushes the document to disk before python opens
    // it.
    std::ofstream out(file, std::ios::binary);
    out << doc;
  }
  // The import and the file read happen before the clock starts, so only yaml.load is timed.
  const std::string cmd =
      "python3 -c \"import sys,time,yaml\n"
      "d=open(sys.argv[1],encoding='utf-8').read()\n"
      "b=1e9\n"
      "for _ in range(3):\n"
      "  t=time.perf_counter(); yaml.load(d, Loader=yaml.CLoader); b=min(b,time.perf_counter()-t)\n"
      "print(b*1000)\" " +
      file.string() + " 2>/dev/null";
  double ms = -1;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // With python3 or its yaml module absent nothing is printed, the scan fails and the caller
    // gets -1.
    if (std::fscanf(p, "%lf", &ms) != 1) ms = -1;
    pclose(p);
  }
  std::filesystem::remove(file);
  return ms;
}

void BM_ParseSubscriptionClash5MB(benchmark::State& state) {
  // Built before the timing loop, so generating the 5,242,880-byte target document does not count.
  const std::string doc = ClashDocument(5000, 5 << 20);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto r = ParseSubscription(doc);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    nodes = r->nodes.size();
    benchmark::DoNotOptimize(r);
  }
  // Runs after the timed loop, so the fork and the extra parse do not affect the reported time.
  const long peak_kb = PeakGrowthKB([&] {
    auto r = ParseSubscription(doc);
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
  state.counters["body_MB"] = static_cast<double>(doc.size()) / (1 << 20);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024;
  // KB are turned back into bytes first: a peak of 20480 KB on a body of 5 MiB gives 4.
  state.counters["peak_x_body"] = static_cast<double>(peak_kb) * 1024 / static_cast<double>(doc.size());
  state.counters["python_cloader_ms"] = PythonCLoaderMillis(doc);
}
BENCHMARK(BM_ParseSubscriptionClash5MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ParseSubscriptionBase64Links10k(benchmark::State& state) {
  const std::string body = LinkBody(10000);
  std::size_t nodes = 0;
  for (auto _ : state) {
    auto r = ParseSubscription(body);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    // One skipped link fails the benchmark, since the figures would otherwise cover less work than
    // the 10,000 links claimed.
    if (!r->skipped.empty()) {
      state.SkipWithError((r->skipped.front().item + ": " + r->skipped.front().reason).c_str());
      return;
    }
    nodes = r->nodes.size();
    benchmark::DoNotOptimize(r);
  }
  const long peak_kb = PeakGrowthKB([&] {
    auto r = ParseSubscription(body);
    benchmark::DoNotOptimize(r);
  });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * nodes));
  state.counters["body_MB"] = static_cast<double>(body.size()) / (1 << 20);
  state.counters["nodes"] = static_cast<double>(nodes);
  state.counters["peak_MB"] = static_cast<double>(peak_kb) / 1024;
}
BENCHMARK(BM_ParseSubscriptionBase64Links10k)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The alias fixture of a Clash body: one anchored 4 KB text through five
// levels of ten aliases (100,000 copies when expanded).
std::string AliasFixture() {
  std::string doc = "proxies: []\na: &a " + std::string(4000, 'x') + "\n";
  char prev = 'a';
  // prev trails c by one letter, so each level lists the one before it ten times: "b: &b [*a, *a,
  // ...]". The copies grow from 10 at b to 100,000 at f, about 400 MB of text if expanded from a
  // few KB.
  for (char c = 'b'; c <= 'f'; ++c, ++prev) {
    doc += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + prev;
    doc += "]\n";
  }
  return doc;
}

// Whatever the body, parsing stays under 10x its size plus 64 MB.
void BM_ParseSubscriptionMemoryBound(benchmark::State& state) {
  struct Body {
    const char* name;
    std::string text;
  };
  const Body bodies[] = {{"alias fixture", AliasFixture()}, {"5 MB Clash body", ClashDocument(5000, 5 << 20)}};
  // The library expects the state loop to be run, but nothing is timed here; the measurements
  // follow it.
  for (auto _ : state) {
  }
  bool all = true;
  for (const Body& b : bodies) {
    const long peak_kb = PeakGrowthKB([&] {
      // The result is not inspected, so a body that is refused with an error is judged on memory
      // alike.
      auto r = ParseSubscription(b.text);
      benchmark::DoNotOptimize(r);
    });
    const double peak_mb = static_cast<double>(peak_kb) / 1024;
    // The fixed 64 MB dominates for the small fixture, while a 5 MB body gets 10 * 5 + 64 = 114
    // MB.
    const double bound_mb = 10 * static_cast<double>(b.text.size()) / (1 << 20) + 64;
    // A negative value means the peak could not be measured, and that counts as a failure rather
    // than as a tiny peak.
    const bool pass = peak_kb >= 0 && peak_mb < bound_mb;
    all = all && pass;
    std::printf("ParseSubscription memory, %s (%.2f MB): peak %.1f MB (target < %.1f MB): %s\n", b.name,
                static_cast<double>(b.text.size()) / (1 << 20), peak_mb, bound_mb, pass ? "PASS" : "FAIL");
  }
  state.counters["pass"] = all ? 1 : 0;
}
BENCHMARK(BM_ParseSubscriptionMemoryBound)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ostrel::node
