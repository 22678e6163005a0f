// Reloads of the in-process engine, each figure against its target,
// measured in this run:
//  - a reload of a document with 1,000 outbounds (a third TLS) that
//    differs in its DNS section, built beside the running instance, against
//    what a reload cost before: a stop and a cold start of the same
//    document (target: no slower);
//  - a change of the rules and the mode alone (a swap of the router's
//    rules) against a full reload of the same documents;
//  - short connections (SOCKS5 CONNECT, one byte each way, closed) through
//    "mixed-in" from 8 clients for 3 s, with a full reload every 100 ms
//    against none (target >= 0.9x), counting refused and reset ones.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>

#include "bench/instance_bench.h"
#include "internal/core/inproc/engine.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tree::Tree;
using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int FreeTcpPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// `outbounds` nodes (bench::ServerNodes) in a select group; `rule` names a DOMAIN rule to DIRECT; the DNS server's
// port and the final outbound vary.
std::string Document(int port, int outbounds, int rule, int dns_port, const std::string& final_tag) {
  Tree list = Tree::array({Tree{{"type", "direct"}, {"tag", "DIRECT"}}});
  Tree members = Tree::array({"DIRECT"});
  for (Tree& o : bench::ServerNodes(outbounds, members)) list.push_back(std::move(o));
  list.push_back(Tree{{"type", "selector"}, {"tag", "Proxy"}, {"outbounds", members}, {"default", "DIRECT"}});
  Tree rules = Tree::array({Tree{{"domain", Tree::array({fmt::format("r{}.test", rule)})}, {"outbound", "DIRECT"}}});
  Tree doc = {{"log", {{"level", "warn"}}},
              {"dns", {{"servers", Tree::array({Tree{{"type", "udp"}, {"tag", "dns-a"}, {"server", "127.0.0.1"},
                                                     {"server_port", dns_port}}})}}},
              {"inbounds", Tree::array({Tree{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"},
                                             {"listen_port", port}}})},
              {"outbounds", std::move(list)},
              {"route", {{"rules", std::move(rules)}, {"final", final_tag}}}};
  return tree::WriteJSON(doc);
}

void BM_ReloadBesideAgainstStopAndStart(benchmark::State& state) {
  const int port = FreeTcpPort();
  double beside = 1e9, stop_start = 1e9;
  for (auto _ : state) {
    Core engine;
    if (!engine.Start(Document(port, 1000, 0, 5300, "Proxy"))) return state.SkipWithError("start failed");
    for (int round = 1; round <= 8; ++round) {
      const std::string doc = Document(port, 1000, 0, 5300 + round, "Proxy");
      auto t0 = Clock::now();
      auto r = engine.Start(doc);
      auto t1 = Clock::now();
      (void)engine.Stop();
      auto s = engine.Start(doc);
      auto t2 = Clock::now();
      if (!r || !s) return state.SkipWithError((!r ? r.error() : s.error()).message.c_str());
      beside = std::min(beside, Ms(t1 - t0));
      stop_start = std::min(stop_start, Ms(t2 - t1));
    }
  }
  state.counters["beside_ms"] = beside;
  state.counters["stop_start_ms"] = stop_start;
  std::printf("Reload, 1000 outbounds: beside the running one %.1f ms, stop and cold start (the old reload) %.1f ms "
              "(target: no slower): %s\n",
              beside, stop_start, beside <= stop_start * 1.05 ? "PASS" : "FAIL");
}
BENCHMARK(BM_ReloadBesideAgainstStopAndStart)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RouteSwapAgainstFullReload(benchmark::State& state) {
  const int port = FreeTcpPort();
  double swap = 1e9, full = 1e9;
  for (auto _ : state) {
    Core engine;
    if (!engine.Start(Document(port, 1000, 0, 5300, "Proxy"))) return state.SkipWithError("start failed");
    for (int round = 1; round <= 8; ++round) {
      // A rule and the mode, then the same with another DNS port (a full reload).
      const std::string mode = round % 2 == 0 ? "Proxy" : "DIRECT";
      auto t0 = Clock::now();
      auto a = engine.Start(Document(port, 1000, round, 5300 + round - 1, mode));
      auto t1 = Clock::now();
      const bool swapped = engine.LastReload().router_only;
      auto b = engine.Start(Document(port, 1000, round + 100, 5300 + round, mode));
      auto t2 = Clock::now();
      if (!a || !b || !swapped) return state.SkipWithError("reload failed or no swap");
      swap = std::min(swap, Ms(t1 - t0));
      full = std::min(full, Ms(t2 - t1));
    }
  }
  state.counters["swap_ms"] = swap;
  state.counters["full_ms"] = full;
  std::printf("Reload, 1000 outbounds: rules and mode alone %.2f ms, full reload %.1f ms (%.0fx)\n", swap, full,
              full / std::max(swap, 1e-3));
}
BENCHMARK(BM_RouteSwapAgainstFullReload)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Load {
  long done = 0;
  long refused = 0;
  long reset = 0;
  long other = 0;
};

// 8 clients, each a loop of SOCKS5 CONNECTs to an echo server through the
// proxy, one byte there and back, until `until`.
Load ShortConnections(int proxy, int echo, Clock::time_point until) {
  std::atomic<long> done{0}, refused{0}, reset{0}, other{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      asio::io_context io;
      while (Clock::now() < until) {
        tcp::socket s(io);
        boost::system::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy)), ec);
        std::uint8_t hello[] = {5, 1, 0}, choice[2];
        std::uint8_t req[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<std::uint8_t>(echo >> 8),
                              static_cast<std::uint8_t>(echo)};
        std::uint8_t rep[10], byte[1] = {'x'};
        if (!ec) asio::write(s, asio::buffer(hello), ec);
        if (!ec) asio::read(s, asio::buffer(choice), ec);
        if (!ec) asio::write(s, asio::buffer(req), ec);
        if (!ec) asio::read(s, asio::buffer(rep), ec);
        if (!ec) asio::write(s, asio::buffer(byte), ec);
        if (!ec) asio::read(s, asio::buffer(byte), ec);
        if (!ec) {
          ++done;
        } else if (ec == asio::error::connection_refused) {
          ++refused;
        } else if (ec == asio::error::connection_reset) {
          ++reset;
        } else {
          ++other;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  return Load{done.load(), refused.load(), reset.load(), other.load()};
}

void BM_ShortConnectionsDuringReloads(benchmark::State& state) {
  const int port = FreeTcpPort();
  // An echo server of its own: one byte back, then closed by the client.
  asio::io_context echo_io;
  tcp::acceptor echo(echo_io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int echo_port = echo.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread echo_thread([&] {
    while (!stop.load()) {
      boost::system::error_code ec;
      tcp::socket s(echo_io);
      echo.accept(s, ec);
      if (ec) continue;
      std::thread([s = std::move(s)]() mutable {
        boost::system::error_code e;
        std::uint8_t b[1];
        asio::read(s, asio::buffer(b), e);
        if (!e) asio::write(s, asio::buffer(b), e);
        asio::read(s, asio::buffer(b), e);  // until the client closes
      }).detach();
    }
  });
  Load quiet, busy;
  int reloads = 0;
  for (auto _ : state) {
    Core engine;
    if (!engine.Start(Document(port, 100, 0, 5300, "DIRECT"))) return state.SkipWithError("start failed");
    quiet = ShortConnections(port, echo_port, Clock::now() + std::chrono::seconds(3));
    const auto until = Clock::now() + std::chrono::seconds(3);
    std::thread reloader([&] {
      for (int i = 1; Clock::now() < until; ++i) {
        if (engine.Start(Document(port, 100, 0, 5300 + i, "DIRECT"))) ++reloads;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    busy = ShortConnections(port, echo_port, until);
    reloader.join();
  }
  stop.store(true);
  {
    // Wakes the accept.
    boost::system::error_code ec;
    tcp::socket s(echo_io);
    s.connect(echo.local_endpoint(), ec);
  }
  echo_thread.join();
  const double ratio = static_cast<double>(busy.done) / static_cast<double>(std::max(quiet.done, 1L));
  state.counters["quiet_per_s"] = static_cast<double>(quiet.done) / 3;
  state.counters["reloading_per_s"] = static_cast<double>(busy.done) / 3;
  std::printf("Short connections: %.0f/s without reloads, %.0f/s with %d reloads (every 100 ms), %.2fx (target >= "
              "0.9): %s; refused %ld, reset %ld, other failures %ld\n",
              static_cast<double>(quiet.done) / 3, static_cast<double>(busy.done) / 3, reloads, ratio,
              ratio >= 0.9 && busy.refused == 0 && busy.reset == 0 ? "PASS" : "FAIL", busy.refused, busy.reset,
              busy.other);
}
BENCHMARK(BM_ShortConnectionsDuringReloads)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ostrel::core::inproc
