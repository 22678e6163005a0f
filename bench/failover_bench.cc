// Failover of the groups: a steady stream of connections (one every 20 ms)
// through a group of two members, the first made to refuse (then, in a
// second run, to stall) mid-run: failed connections and milliseconds until
// the first connection through the second member, for the fallback and
// load-balance groups and, for comparison, the smart group and the core's
// urltest group. Printed, no target. And one load-balance pick over 50
// members: under 2 µs.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "bench/instance_bench.h"
#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/loadbalance.h"
#include "internal/proxycore/adapter/lifecycle.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {
namespace {

namespace asio = boost::asio;
namespace adapter = proxycore::adapter;
namespace instance = proxycore::instance;
using asio::ip::tcp;
using tree::Tree;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Measures how quickly a group moves its connections to the second member once the first one
// fails, and what a single load-balance pick costs. Run builds the whole scene on the loopback: a
// Web that answers the group's tests, two proxy instances, a Front before the first of them, and
// an instance holding the group. It dials on a fixed schedule, switches the Front to a fault after
// one second and collects an Outcome, which BM_Failover prints for each group type and fault.
// Front and Web each run their own io_context on their own thread, so their state is changed from
// there and not from the dialing thread.
const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

// Binding to port 0 lets the system choose a free port. The acceptor closes on return, which
// releases the number for the caller to bind.
int FreePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

std::unique_ptr<instance::Instance> Make(const Tree& doc, bool start = true) {
  return bench::MakeInstance(doc, 1, start);
}

// A TCP front for one port: passes connections on, refuses them (the
// listener closed) or accepts and then says nothing.
class Front {
 public:
  enum class Mode { kPass, kRefuse, kStall };
  // The acceptor listens as soon as it is constructed, so the port is known and clients can queue
  // before the thread runs. Accept is spawned before the thread starts because run() returns at
  // once when it has no work.
  explicit Front(int backend) : backend_(backend), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Front() {
    // The pending accept would keep run() from returning, so the stop has to come before the join,
    // and the join before the members the thread uses are destroyed.
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  void Set(Mode m) {
    // Posted, so that mode_ and acceptor_ are touched only on the thread of io_ and need no lock.
    // The call returns before the change takes effect. Closing the acceptor ends Accept for good,
    // so kRefuse cannot be undone; connections already piped carry on.
    asio::post(io_, [this, m] {
      mode_ = m;
      if (m == Mode::kRefuse) acceptor_.close();
    });
  }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (mode_ == Mode::kStall) {
        // The socket is kept because destroying it would close the connection, and the client
        // would then see an end instead of silence.
        held_.push_back(std::make_shared<tcp::socket>(std::move(s)));
        continue;
      }
      asio::co_spawn(io_, Pipe(std::make_shared<tcp::socket>(std::move(s))), asio::detached);
    }
  }
  asio::awaitable<void> Pipe(std::shared_ptr<tcp::socket> client) {
    auto server = std::make_shared<tcp::socket>(io_);
    auto [ec] = co_await server->async_connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(backend_)},
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Each direction holds both sockets by shared_ptr, so they stay open until the slower
    // direction has finished.
    auto copy = [](std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) -> asio::awaitable<void> {
      char buf[16384];
      for (;;) {
        auto [e, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (e) break;
        auto [w, m] = co_await asio::async_write(*to, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
        if (w) break;
      }
      boost::system::error_code ignored;
      // Passes the end of the stream on as a half-close, so that the opposite direction can still
      // deliver its remaining bytes.
      to->shutdown(tcp::socket::shutdown_send, ignored);
    };
    asio::co_spawn(io_, copy(client, server), asio::detached);
    co_await copy(server, client);
  }

  int backend_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  Mode mode_ = Mode::kPass;
  std::vector<std::shared_ptr<tcp::socket>> held_;
  std::thread thread_;
};

// Answers every request with "204" (the groups' test address).
class Web {
 public:
  Web() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Web() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Answer(std::move(s)), asio::detached);
    }
  }
  // The socket is taken by value and lives in the coroutine's frame, so it closes when the
  // coroutine returns. The request is not parsed: the first bytes to arrive bring the reply.
  static asio::awaitable<void> Answer(tcp::socket s) {
    char buf[4096];
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    static const std::string kReply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(kReply), asio::as_tuple(asio::use_awaitable));
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

struct Outcome {
  int failed = 0;     // failed connections after the fault, before the first through the second member
  double ms = -1;     // from the fault to that connection; -1: none within the run
};

// One run: a proxy per member (the first behind a Front), the group of
// `type` over them, a dial every 20 ms; the fault after 1 s.
Outcome Run(const std::string& type, Front::Mode fault) {
  Web web;
  int p1 = FreePort(), p2 = FreePort();
  auto proxy = [](int port) {
    return Tree{{"log", {{"level", "error"}}},
                {"inbounds", Tree::array({Tree{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"},
                                               {"listen_port", port}}})},
                {"outbounds", Tree::array({Tree{{"type", "direct"}, {"tag", "DIRECT"}}})}};
  };
  auto b1 = Make(proxy(p1)), b2 = Make(proxy(p2));
  if (!b1 || !b2) return {};
  // Only the first member goes through the Front; the second is reached at its own port, so the
  // fault leaves it alone. The web server is the target of the group's tests and of the dials
  // alike.
  Front front(p1);
  std::string url = fmt::format("http://127.0.0.1:{}/generate_204", web.port());
  Tree group = {{"type", type}, {"tag", "G"}, {"outbounds", {"first", "second"}}, {"url", url}};
  Tree doc = {{"log", {{"level", "error"}}},
              {"outbounds", Tree::array({Tree{{"type", "socks"}, {"tag", "first"}, {"server", "127.0.0.1"},
                                              {"server_port", front.port()}},
                                         Tree{{"type", "socks"}, {"tag", "second"}, {"server", "127.0.0.1"},
                                              {"server_port", p2}},
                                         group})}};
  auto inst = Make(doc);
  if (!inst) return {};
  adapter::Outbound* g = inst->outbounds().Find("G");
  std::this_thread::sleep_for(300ms);  // the first round of tests

  // Shared between this thread, which sets the fault, and the dials, which finish on the
  // instance's executor; mu guards all of it.
  struct Shared {
    std::mutex mu;
    Clock::time_point fault{};
    bool faulted = false;
    Outcome out;
    bool done = false;
  } shared;
  const auto dest = adapter::Destination::FromHost("127.0.0.1", static_cast<std::uint16_t>(web.port()));
  // The start time is passed in, since the coroutine may begin later than its slot and the time
  // decides whether the dial counts.
  auto dial = [&, g](Clock::time_point started) -> proxycore::Awaitable<void> {
    adapter::ConnContext ctx;
    ctx.executor = co_await asio::this_coro::executor;
    ctx.chain = {"G"};
    auto r = co_await proxycore::WithTimeout(g->DialStream(ctx, dest), 10s);
    bool ok = r && *r;
    // The member is read from the end of the chain. A chain that still holds just "G" names no
    // member.
    std::string member = ctx.chain.size() > 1 ? ctx.chain.back() : "";
    if (ok) (**r)->Close();
    std::lock_guard lock(shared.mu);
    // Leaves out dials begun before the fault, even if they end after it: with the fault at 1,000
    // ms, a dial from 980 ms that fails at 1,010 ms is not counted. Nothing counts after the first
    // success through the second member either.
    if (!shared.faulted || started < shared.fault || shared.done) co_return;
    if (ok && member == "second") {
      shared.done = true;
      // Taken when the dial completes, so the figure includes the time that dial itself needed.
      shared.out.ms = std::chrono::duration<double, std::milli>(Clock::now() - shared.fault).count();
    } else if (!ok) {
      ++shared.out.failed;
    }
  };
  auto begin = Clock::now();
  for (int i = 0;; ++i) {
    auto now = Clock::now();
    // Slots fall at 0, 20, 40 ms and so on, so slot 50 normally sets the fault. Its own dial
    // starts at exactly shared.fault and is the first that can count.
    if (now - begin >= 1s) {
      std::lock_guard lock(shared.mu);
      if (!shared.faulted) {
        shared.faulted = true;
        shared.fault = now;
        front.Set(fault);
      }
      if (shared.done || now - shared.fault > 10s) break;
    }
    asio::co_spawn(inst->context().NextExecutor(), dial(now), asio::detached);
    // Waits for an absolute time, so the cost of starting a dial does not add up and shift the
    // later slots.
    std::this_thread::sleep_until(begin + (i + 1) * 20ms);
  }
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(shared.mu);
  Outcome out = shared.out;
  (void)inst->Close();
  return out;
}

void BM_Failover(benchmark::State& state) {
  struct Row {
    const char* type;
    const char* name;
    int limit;  // failed connections allowed on a refusal; -1: none
  };
  const Row rows[] = {{"ostrel-fallback", "fallback", 3},
                      {"ostrel-load-balance", "load-balance", 1},
                      {"ostrel-smart", "smart", -1},
                      {"urltest", "urltest (core)", -1}};
  for (auto _ : state) {
    for (const Row& row : rows) {
      if (BoxContext(nullptr).outbound.Find(row.type) == nullptr) {
        std::printf("Failover, %s: type not registered, skipped\n", row.name);
        continue;
      }
      for (auto [fault, word] : {std::pair{Front::Mode::kRefuse, "refusing"}, std::pair{Front::Mode::kStall, "stalling"}}) {
        Outcome o = Run(row.type, fault);
        std::string ms = o.ms < 0 ? std::string("none within 10 s") : fmt::format("{:.0f} ms", o.ms);
        std::string verdict;
        // Only a refusal of a type with a limit gets a verdict. For fallback, 3 failures and a
        // success through the second member pass and 4 fail; without such a success (ms below 0)
        // it fails whatever the count.
        if (fault == Front::Mode::kRefuse && row.limit >= 0) {
          verdict = fmt::format(" (at most {}): {}", row.limit, Verdict(o.ms >= 0 && o.failed <= row.limit));
        }
        std::printf("Failover, %s, first member %s: %d failed connections, %s until the second member%s\n", row.name,
                    word, o.failed, ms.c_str(), verdict.c_str());
      }
    }
  }
}
BENCHMARK(BM_Failover)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadBalancePick50(benchmark::State& state) {
  const bool hashing = state.range(0) != 0;
  Tree outs = Tree::array();
  Tree members = Tree::array();
  for (int i = 0; i < 50; ++i) {
    std::string tag = fmt::format("member-{:02d}", i);
    outs.push_back(Tree{{"type", "direct"}, {"tag", tag}});
    members.push_back(tag);
  }
  outs.push_back(Tree{{"type", "ostrel-load-balance"}, {"tag", "lb"}, {"outbounds", members},
                      {"strategy", hashing ? "consistent-hashing" : "round-robin"}});
  // Left unstarted: the benchmark starts just the group below, with a scope of its own.
  auto inst = Make(Tree{{"log", {{"level", "error"}}}, {"outbounds", outs}}, false);
  if (!inst) {
    state.SkipWithError("no instance");
    return;
  }
  adapter::StartScope scope;
  auto* lb = dynamic_cast<LoadBalance*>(inst->outbounds().Find("lb"));
  if (lb == nullptr || !lb->Start(adapter::StartStage::kStart, scope)) {
    state.SkipWithError("no group");
    return;
  }
  // Stores a fresh result for the 25 even-numbered members and none for the others, so the group
  // holds members with and without a history.
  for (int i = 0; i < 50; i += 2) {
    inst->urltest_history().Store(fmt::format("member-{:02d}", i), {std::chrono::system_clock::now(), 20});
  }
  const auto dest = adapter::Destination::FromHost("www.example.com", 443);
  int sink = 0;
  auto t0 = Clock::now();
  for (auto _ : state) {
    sink += lb->Pick(proxycore::adapter::Network::kTCP, dest);
    benchmark::DoNotOptimize(sink);
  }
  // Timed by its own clock so that the verdict can be printed: 100 ms over 200,000 iterations
  // would be 500 ns a pick.
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(state.iterations());
  std::printf("Load balance, pick of 50 members (%s): %.0f ns (target < 2000): %s\n",
              hashing ? "consistent hashing" : "round robin", ns, Verdict(ns < 2000));
  scope.Close();
}
BENCHMARK(BM_LoadBalancePick50)->Arg(0)->Arg(1)->Iterations(200000);

}  // namespace
}  // namespace ostrel::core::inproc
