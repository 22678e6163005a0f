// The root helper's costs: preparing a configuration that names 64 input
// files (target under 100 ms), and a check of a 1,000-outbound
// configuration through the helper's socket against the same check in
// process, with the ratio. Run by hand: build/.../bench/ostrel_helper_bench.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/core/inproc/engine.h"
#include "internal/core/remote/client.h"
#include "internal/helper/helper.h"
#include "internal/helper/inputs.h"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
using nlohmann::json;

// Measures two costs of the helper: preparing a configuration whose input files must be read from
// disk, and sending a check over its socket instead of calling the engine directly. Scratch gives
// each benchmark a temporary directory with a home and a state folder and removes it at the end.
// The preparation benchmark writes its files there first and then times PrepareConfig alone with
// the Close that follows. The check benchmark runs helper::Serve on a thread, waits for its ready
// callback, alternates direct and remote checks of one document, then cancels the context and
// joins the thread.
struct Scratch {
  fs::path root;
  Scratch() {
    // mkdtemp replaces the X characters in place, so it needs this writable string, and it creates
    // the directory as well.
    std::string t = (fs::temp_directory_path() / "ostrel-helper-bench-XXXXXX").string();
    root = ::mkdtemp(t.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "state");
    fs::permissions(root / "state", fs::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
};

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void BM_Prepare64Inputs(benchmark::State& state) {
  Scratch s;
  json outs = json::array();
  for (int i = 0; i < 64; ++i) {
    const fs::path p = s.root / "home" / ("cert" + std::to_string(i) + ".pem");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(p) << std::string(4096, 'c');
    outs.push_back({{"type", "trojan"}, {"tag", "t" + std::to_string(i)}, {"server", "a.test"}, {"server_port", 443},
                    {"tls", {{"enabled", true}, {"certificate_path", p.string()}}}});
  }
  const std::string doc = json{{"outbounds", outs}}.dump();
  double best = 1e9;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto prepared = helper::PrepareConfig(core::Context(), doc, (s.root / "home").string(), (s.root / "state").string(),
                                          static_cast<int>(::getuid()));
    if (!prepared) {
      state.SkipWithError(prepared.error().message.c_str());
      return;
    }
    // Closed before the time is taken, so the figure covers giving the prepared configuration up
    // as well as making it.
    prepared->Close();
    best = std::min(best, Millis(start));
  }
  state.counters["prepare_ms"] = best;
  std::printf("Prepare, 64 input files of 4 KiB: %.2f ms (target < 100 ms): %s\n", best, best < 100 ? "PASS" : "FAIL");
}
BENCHMARK(BM_Prepare64Inputs)->Unit(benchmark::kMillisecond)->Iterations(20);

// Builds 1,000 shadowsocks outbounds on ports 10000 to 10999, a selector that names each of them,
// and one direct outbound: 1,002 entries in all.
std::string ThousandOutbounds() {
  json outs = json::array();
  json names = json::array();
  for (int i = 0; i < 1000; ++i) {
    const std::string tag = "ss-" + std::to_string(i);
    outs.push_back({{"type", "shadowsocks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", 10000 + i},
                    {"method", "aes-128-gcm"}, {"password", "secret-" + std::to_string(i)}});
    names.push_back(tag);
  }
  outs.push_back({{"type", "selector"}, {"tag", "proxy"}, {"outbounds", names}});
  outs.push_back({{"type", "direct"}, {"tag", "DIRECT"}});
  return json{{"outbounds", outs}, {"route", {{"final", "proxy"}}}}.dump();
}

void BM_CheckThroughHelperAgainstInProcess(benchmark::State& state) {
  Scratch s;
  const std::string doc = ThousandOutbounds();
  auto local = std::make_shared<core::inproc::Core>();

  helper::ServeOptions o;
  o.socket = (s.root / "helper.sock").string();
  o.dir = (s.root / "state").string();
  o.owner_home = (s.root / "home").string();
  o.owner_uid = static_cast<int>(::getuid());
  // A second engine, separate from `local`, so the two sides of the comparison share no engine
  // object.
  o.core = std::make_shared<core::inproc::Core>();
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  o.ready = [&] {
    std::lock_guard l(m);
    ready = true;
    cv.notify_all();
  };
  core::Context ctx = core::Context().WithCancel();
  std::thread serving([&] { (void)helper::Serve(ctx, o); });
  {
    std::unique_lock l(m);
    // The predicate is tested before waiting, so a ready call that came first is not missed.
    cv.wait_for(l, std::chrono::seconds(10), [&] { return ready; });
  }
  auto client = remote::Client::Dial(o.socket);
  double in_process = 1e9, through = 1e9;
  bool failed = false;
  for (auto _ : state) {
    for (int round = 0; round < 5 && !failed; ++round) {
      auto start = std::chrono::steady_clock::now();
      failed = !local->Check(doc);
      in_process = std::min(in_process, Millis(start));
      start = std::chrono::steady_clock::now();
      // Skips the remote check when the local one has failed; the loop condition then ends the
      // rounds.
      failed = failed || !client->Check(doc);
      through = std::min(through, Millis(start));
    }
  }
  // Cancelled before the join, because the thread stays in Serve until its context ends. Both come
  // before the early return below: the thread refers to ctx and o, and destroying a std::thread
  // that is still joinable terminates the process.
  ctx.Cancel();
  serving.join();
  if (failed) {
    state.SkipWithError("a check failed");
    return;
  }
  state.counters["in_process_ms"] = in_process;
  state.counters["helper_ms"] = through;
  // Divides the two minima, which may come from different rounds: 20 ms in process and 25 ms
  // through the helper give 1.25.
  state.counters["ratio"] = through / in_process;
  std::printf("Check, 1000 outbounds: in process %.1f ms, through the helper %.1f ms, ratio %.2f\n", in_process,
              through, through / in_process);
}
BENCHMARK(BM_CheckThroughHelperAgainstInProcess)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
