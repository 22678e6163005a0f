// DNS: answers per second from the cache through the router's exchange call
// and through the "dns-in" inbound (UDP on loopback), and matches per
// second over a 100,000-name rule set (read back from its binary form).

#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/dns/inbound.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/router.h"
#include "internal/proxycore/ruleset/binary.h"
#include "internal/proxycore/ruleset/matcher.h"
#include "internal/proxycore/ruleset/source.h"

namespace ostrel::proxycore::dns {
namespace {

[[noreturn]] void Die(const std::string& what) {
  fmt::print(stderr, "dns_bench: {}\n", what);
  std::abort();
}

std::string Label(std::mt19937& rng, int min_len, int max_len) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<int> len(min_len, max_len);
  std::uniform_int_distribution<int> ch(0, 35);
  std::string s;
  int n = len(rng);
  for (int i = 0; i < n; ++i) s.push_back(kChars[ch(rng)]);
  return s;
}

// An upstream that answers every A question with one address.
class Upstream final : public adapter::DNSTransport {
 public:
  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  failure::Status Start(adapter::StartStage, adapter::StartScope&) override { return {}; }
  failure::Status Close() override { return {}; }
  Awaitable<failure::Result<Bytes>> Exchange(Executor, std::span<const std::uint8_t> query) override {
    ++calls;
    co_return AddressReply(query, {*netaddr::Addr::Parse("10.0.0.1")}, 3600);
  }

 private:
  std::string type_ = "bench";
  std::string tag_ = "up";

 public:
  std::int64_t calls = 0;
};

class HijackRouter;

// A Context with one worker and no outbounds.
class BenchContext final : public adapter::Context, public adapter::OutboundManager {
 public:
  BenchContext();
  ~BenchContext() override {
    work_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  const adapter::Registries& registries() const override { return regs_; }
  adapter::OutboundManager& outbounds() override { return *this; }
  adapter::Router& router() override;
  adapter::URLTestHistory& urltest_history() override { return history_; }
  adapter::Resolver& resolver() override { return *dns; }
  const std::shared_ptr<adapter::LogFactory>& log_factory() override { return log_; }
  Executor NextExecutor() override { return worker_; }
  std::span<const Executor> Workers() override { return {&worker_, 1}; }
  Executor BlockingExecutor() override { return worker_; }
  adapter::Outbound* Find(std::string_view) const override { return nullptr; }
  std::vector<adapter::Outbound*> All() const override { return {}; }
  adapter::Outbound* Default() const override { return nullptr; }

  void RunWorker() { thread_ = std::thread([this] { io_.run(); }); }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  Executor worker_ = io_.get_executor();
  adapter::Registries regs_;
  adapter::URLTestHistory history_;
  std::shared_ptr<adapter::LogFactory> log_ = std::make_shared<adapter::LogFactory>(adapter::Level::kError);
  std::unique_ptr<HijackRouter> hijack_;
  Upstream upstream;
  std::unique_ptr<ruleset::Manager> sets;
  std::unique_ptr<Router> dns;
  std::thread thread_;
};

class HijackRouter final : public adapter::Router {
 public:
  explicit HijackRouter(BenchContext& ctx) : ctx_(ctx) {}
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<std::string> RuleTexts() const override { return {}; }
  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata md) override {
    co_await ctx_.dns->ServeStream(*client, md);
  }
  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr, adapter::Metadata,
                                                      asio::const_buffer) override {
    co_return failure::Fail("no");
  }
  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                              std::chrono::steady_clock::duration idle) override {
    co_await ctx_.dns->ServePacket(*client, md, idle);
  }

 private:
  BenchContext& ctx_;
};

BenchContext::BenchContext() : hijack_(std::make_unique<HijackRouter>(*this)) {
  RegisterInbound(regs_);
  // A document with the compiler's usual head of rules before the final server.
  auto doc = tree::ReadJSON(R"({
    "servers": [{"type": "bench", "tag": "up"}],
    "rules": [
      {"domain": ["nas.lan"], "query_type": ["A"], "action": "predefined", "answer": ["nas.lan. 60 IN A 10.0.0.5"]},
      {"domain_suffix": ["nas.lan"], "action": "predefined"},
      {"domain_suffix": ["lan", "local", "localdomain", "home.arpa"], "server": "up"},
      {"rule_set": "ads", "action": "predefined", "rcode": "NXDOMAIN"}
    ],
    "final": "up",
    "cache_capacity": 4096
  })");
  auto route = tree::ReadJSON(R"({"rule_set": [{"tag": "ads", "rules": [{"domain_suffix": ["ads.example"]}]}]})");
  auto s = ruleset::Manager::Create(*route, {});
  if (!s) Die(s.error().message);
  sets = std::move(*s);
  auto r = Router::Create(*this, *doc, *route, [this](std::string_view) -> adapter::DNSTransport* { return &upstream; },
                          sets.get(), nullptr, {});
  if (!r) Die(r.error().message);
  dns = std::move(*r);
}

adapter::Router& BenchContext::router() { return *hijack_; }

constexpr int kNames = 1024;

std::vector<Bytes> Queries() {
  std::vector<Bytes> out;
  for (int i = 0; i < kNames; ++i) {
    auto q = BuildQuery(fmt::format("host{}.example.com", i), kTypeA, static_cast<std::uint16_t>(i));
    if (!q) Die("query");
    out.push_back(std::move(*q));
  }
  return out;
}

Awaitable<std::size_t> Batch(Router& dns, Executor ex, const std::vector<Bytes>& queries, std::size_t from,
                             std::size_t n) {
  std::size_t ok = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = co_await dns.Exchange(ex, queries[(from + i) % queries.size()]);
    ok += r.has_value();
  }
  co_return ok;
}

void BM_DNSExchangeFromCache(benchmark::State& state) {
  BenchContext ctx;
  auto queries = Queries();
  Executor ex = ctx.worker_;
  auto run = [&](std::size_t from, std::size_t n) {
    std::size_t ok = 0;
    bool done = false;
    asio::co_spawn(ctx.io_, Batch(*ctx.dns, ex, queries, from, n), [&](std::exception_ptr, std::size_t v) {
      ok = v;
      done = true;
    });
    while (!done) ctx.io_.run_one();
    return ok;
  };
  if (run(0, queries.size()) != queries.size()) Die("warm-up");  // fills the cache
  constexpr std::size_t kBatch = 1000;
  std::size_t at = 0;
  for (auto _ : state) {
    std::size_t ok = run(at, kBatch);
    at += kBatch;
    if (ok != kBatch) Die("exchange failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
  state.counters["upstream_queries"] = benchmark::Counter(static_cast<double>(ctx.upstream.calls));
  state.SetLabel("answers from the cache, one worker");
}
BENCHMARK(BM_DNSExchangeFromCache)->Unit(benchmark::kMillisecond);

void BM_DNSInboundUDP(benchmark::State& state) {
  BenchContext ctx;
  asio::io_context cio;
  asio::ip::udp::socket probe(cio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::uint16_t port = probe.local_endpoint().port();
  probe.close();
  auto t = tree::ReadJSON(fmt::format(R"({{"listen": "127.0.0.1", "listen_port": {}, "network": "udp"}})", port));
  const auto* entry = ctx.regs_.inbound.Find("direct");
  auto o = entry->decode(*t, "inbounds[0]");
  if (!o) Die(o.error().message);
  auto in = entry->create(ctx, *ctx.hijack_, {}, "dns-in", o->value);
  if (!in) Die(in.error().message);
  adapter::StartScope scope;
  if (auto s = (*in)->Start(adapter::StartStage::kStart, scope); !s) Die(s.error().message);
  ctx.RunWorker();

  auto queries = Queries();
  asio::ip::udp::socket s(cio, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
  timeval tv{2, 0};
  setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  asio::ip::udp::endpoint to(asio::ip::make_address("127.0.0.1"), port);
  Bytes buf(4096);
  // A window of queries in flight, as a busy client keeps.
  constexpr std::size_t kWindow = 32;
  auto round = [&](std::size_t from) {
    for (std::size_t i = 0; i < kWindow; ++i) s.send_to(asio::buffer(queries[(from + i) % queries.size()]), to);
    std::size_t got = 0;
    for (; got < kWindow; ++got) {
      asio::ip::udp::endpoint from_ep;
      ErrorCode ec;
      s.receive_from(asio::buffer(buf), from_ep, 0, ec);
      if (ec) break;
    }
    return got;
  };
  for (std::size_t i = 0; i < queries.size(); i += kWindow) round(i);  // fills the cache
  std::size_t at = 0;
  std::int64_t answered = 0;
  for (auto _ : state) {
    answered += static_cast<std::int64_t>(round(at));
    at += kWindow;
  }
  state.SetItemsProcessed(answered);
  state.SetLabel("UDP queries to dns-in, 32 in flight, one worker");
  asio::post(ctx.worker_, [&] { (void)(*in)->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}
BENCHMARK(BM_DNSInboundUDP)->UseRealTime();

// --- rule-set matching ---

constexpr int kSetNames = 100000;

struct SetFixture {
  std::unique_ptr<ruleset::CompiledSet> set;
  std::vector<adapter::Metadata> hosts;
};

SetFixture& Sets() {
  static SetFixture f = [] {
    std::mt19937 rng(11);
    const std::vector<std::string> tlds = {"com", "net", "org", "io", "cn", "de", "co.uk", "jp", "ru", "app"};
    ruleset::DefaultRule rule;
    std::vector<std::string> names;
    for (int i = 0; i < kSetNames; ++i) {
      std::string name = Label(rng, 4, 12) + "." + tlds[static_cast<std::size_t>(i) % tlds.size()];
      names.push_back(name);
      if (i % 5 == 0) {
        rule.domain.push_back(name);
      } else {
        rule.domain_suffix.push_back(name);
      }
    }
    ruleset::RuleSet set;
    set.version = 2;
    set.rules.emplace_back(std::move(rule));
    auto bytes = ruleset::WriteBinary(set, 2);
    if (!bytes) Die(bytes.error().message);
    auto back = ruleset::ReadBinary(*bytes);
    if (!back) Die(back.error().message);
    auto compiled = ruleset::CompiledSet::Compile(*back);
    if (!compiled) Die(compiled.error().message);
    SetFixture out;
    out.set = std::move(*compiled);
    std::uniform_int_distribution<std::size_t> pick(0, names.size() - 1);
    for (int i = 0; i < 4096; ++i) {
      adapter::Metadata md;
      md.domain = i % 2 == 0 ? "www." + names[pick(rng)] : "cdn." + Label(rng, 5, 10) + ".example";
      out.hosts.push_back(std::move(md));
    }
    return out;
  }();
  return f;
}

void BM_RuleSetMatch100k(benchmark::State& state) {
  SetFixture& f = Sets();
  std::size_t i = 0;
  std::int64_t hits = 0;
  for (auto _ : state) {
    bool m = f.set->Match(f.hosts[i++ & 4095], std::nullopt);
    hits += m;
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["hit_share"] = benchmark::Counter(static_cast<double>(hits) / static_cast<double>(state.iterations()));
  state.SetLabel("100000 names (from the binary form), one core");
}
BENCHMARK(BM_RuleSetMatch100k);

void BM_RuleSetReadBinary100k(benchmark::State& state) {
  std::mt19937 rng(12);
  ruleset::DefaultRule rule;
  for (int i = 0; i < kSetNames; ++i) rule.domain_suffix.push_back(Label(rng, 4, 12) + ".com");
  ruleset::RuleSet set;
  set.version = 2;
  set.rules.emplace_back(std::move(rule));
  auto bytes = ruleset::WriteBinary(set, 2);
  if (!bytes) Die(bytes.error().message);
  for (auto _ : state) {
    auto back = ruleset::ReadBinary(*bytes);
    auto compiled = ruleset::CompiledSet::Compile(*back);
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["file_bytes"] = benchmark::Counter(static_cast<double>(bytes->size()));
}
BENCHMARK(BM_RuleSetReadBinary100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrel::proxycore::dns
