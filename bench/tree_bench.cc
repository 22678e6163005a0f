// Reading and writing a large YAML document: 5,000 mapping entries, ~5 MB.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "internal/tree/tree.h"

namespace {

using ostrel::tree::Tree;

// Also the item count per iteration in SetThroughput, so the items rate stays right when this
// changes.
constexpr int kEntries = 5000;

Tree MakeDocument() {
  Tree proxies = Tree::array();
  for (int i = 0; i < kEntries; ++i) {
    const std::string n = std::to_string(i);
    Tree p = Tree::object();
    p["name"] = "HK " + n + " | IPLC premium relay";
    p["type"] = i % 2 ? "vmess" : "trojan";
    p["server"] = "node" + n + ".relay.example.test";
    p["port"] = 443 + i % 100;
    // Zero padding keeps the last group at twelve digits: entry 41 ends in 000000000041.
    p["uuid"] = "6f1c2d3e-4b5a-4c7d-9e8f-" + std::string(12 - n.size(), '0') + n;
    p["password"] = "007" + n;  // numeric-looking text, written quoted
    p["udp"] = true;
    p["skip-cert-verify"] = false;
    p["alpn"] = Tree::array({"h2", "http/1.1"});
    p["sni"] = "cdn" + n + ".example.test";
    p["network"] = "ws";
    Tree ws = Tree::object();
    ws["path"] = "/ray/" + n + "?ed=2048";
    ws["headers"] = Tree::object({{"Host", "cdn" + n + ".example.test"}, {"User-Agent", "Mozilla/5.0"}});
    p["ws-opts"] = ws;
    // The 560 filler characters bring an entry to roughly 1 KB, hence about 5 MB in all. The ": "
    // and " #" inside the text would mean a mapping and a comment in plain YAML, so the writer has
    // to quote it.
    p["note"] = "entry " + n + ": " + std::string(560, 'x') + " #" + n;
    proxies.push_back(std::move(p));
  }
  Tree doc = Tree::object();
  doc["mixed-port"] = 7890;
  doc["proxies"] = std::move(proxies);
  return doc;
}

// Built on first use and then shared by both benchmarks, which must not modify it.
const Tree& Document() {
  static const Tree doc = MakeDocument();
  return doc;
}

// The read benchmark parses what WriteYAML produced, so a change in the writer's style also
// changes the input of the reader.
const std::string& DocumentText() {
  static const std::string text = ostrel::tree::WriteYAML(Document());
  return text;
}

// Takes the bytes of one iteration, not a total; the rate counter multiplies by the iterations
// itself. MB here is 1e6 bytes.
void SetThroughput(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetItemsProcessed(state.iterations() * kEntries);
  state.counters["MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["MB/s"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_TreeReadYAML(benchmark::State& state) {
  // Fetched before the loop, so building and writing the document is not timed.
  const std::string& text = DocumentText();
  for (auto _ : state) {
    auto t = ostrel::tree::ReadYAML(text);
    if (!t) state.SkipWithError(t.error().message.c_str());
    benchmark::DoNotOptimize(t);
  }
  SetThroughput(state, text.size());
}
BENCHMARK(BM_TreeReadYAML)->Unit(benchmark::kMillisecond);

void BM_TreeWriteYAML(benchmark::State& state) {
  const Tree& doc = Document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ostrel::tree::WriteYAML(doc);
    // The document is constant, so the size kept from the last iteration holds for all of them.
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  SetThroughput(state, bytes);
}
BENCHMARK(BM_TreeWriteYAML)->Unit(benchmark::kMillisecond);

}  // namespace
