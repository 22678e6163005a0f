// The helper protocol, measured against the in-process engine in the same
// run: an "/info" round trip through the pooled client, the connection
// list with 1,000 live connections through the helper, and a "/logs" pull
// of a full ring. The helper's handler and server run in this process on
// a temp socket, over their own in-process engine.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <nlohmann/json.hpp>

#include "internal/core/inproc/engine.h"
#include "internal/core/remote/client.h"
#include "internal/core/remote/handler.h"
#include "internal/core/remote/server.h"

namespace ostrel::remote {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
const char* Verdict(bool pass) { return pass ? "PASS" : "FAIL"; }

// Takes a copy, so sorting leaves the caller's samples in order. With an even count it returns the
// upper of the two middle values: 2,000 samples give index 1,000, the 1,001st smallest. No samples
// give 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Binds port 0 so that the kernel picks an unused port. The acceptor closes on return, which frees
// the port for the engine's own listener.
int FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// A helper in this process: handler and server over an engine of its own.
struct LocalHelper {
  std::string dir;
  // Shared with the handler, so a benchmark can time the same engine both directly and through the
  // client.
  std::shared_ptr<core::inproc::Core> engine = std::make_shared<core::inproc::Core>();
  std::unique_ptr<Handler> handler;
  std::unique_ptr<Server> server;
  std::shared_ptr<Client> client;

  LocalHelper() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/ostrel-remote-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    handler = std::make_unique<Handler>(engine, "bench");
    Server::Options o;
    o.socket = dir + "/helper.sock";
    auto s = Server::Listen(std::move(o), handler->AsServe());
    // A failed listen leaves server null, and each benchmark checks for that before it uses the
    // client.
    if (s) server = std::move(*s);
    client = Client::Dial(dir + "/helper.sock");
  }
  ~LocalHelper() {
    // Taken down from the outside in: the client before the server it talks to, the server before
    // the engine behind it, and the directory last because the socket path lies in it.
    client.reset();
    if (server) server->Stop();
    engine->Stop();
    std::filesystem::remove_all(dir);
  }
};

// The extra brace level under "inbounds" and "outbounds" makes each an array holding one object,
// not a bare object.
std::string MixedDocument(int port) {
  nlohmann::json doc = {
      {"log", {{"level", "warn"}}},
      {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}}};
  return doc.dump();
}

void BM_RemoteInfoRoundTrip(benchmark::State& state) {
  LocalHelper h;
  if (!h.server) {
    state.SkipWithError("the helper did not listen");
    return;
  }
  std::vector<double> remote, local;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) (void)h.client->Ping(core::Context());  // warm the pool
    for (int i = 0; i < 2000; ++i) {
      auto t0 = Clock::now();
      auto s = h.client->Ping(core::Context());
      remote.push_back(Millis(Clock::now() - t0));
      benchmark::DoNotOptimize(s);
      // The in-process side reads the running state and the name straight from the engine;
      // DoNotOptimize keeps these otherwise unused results from being dropped.
      auto l0 = Clock::now();
      benchmark::DoNotOptimize(h.engine->Running());
      benchmark::DoNotOptimize(h.engine->Name());
      local.push_back(Millis(Clock::now() - l0));
    }
  }
  const double med = Median(remote);
  std::printf("Helper protocol, \"/info\" round trip through the pooled client: median %.3f ms "
              "(in process %.4f ms; target < 0.5 ms): %s\n",
              med, Median(local), Verdict(med < 0.5));
}
BENCHMARK(BM_RemoteInfoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Accepts and keeps every connection, on a thread of its own.
struct Holder {
  // Declared first so that it is destroyed last: the acceptor and the held sockets depend on it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<asio::ip::tcp::socket> held;
  std::thread thread;
  Holder() {
    // The first accept is queued before the thread starts; without pending work run() would return
    // at once and nothing would be accepted.
    Accept();
    thread = std::thread([this] { io.run(); });
  }
  ~Holder() {
    // An accept is normally still pending, so run() would not end by itself. The join comes before
    // the members are destroyed because the thread uses them.
    io.stop();
    thread.join();
  }
  // Each handler queues the next accept, so once the thread runs only that thread touches held. An
  // error ends the chain.
  void Accept() {
    acceptor.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      Accept();
    });
  }
  int port() { return acceptor.local_endpoint().port(); }
};

// n HTTP CONNECT tunnels through the mixed inbound to the holder.
std::vector<asio::ip::tcp::socket> OpenTunnels(asio::io_context& io, int proxy, int target, int n) {
  std::vector<asio::ip::tcp::socket> out;
  const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(target) + "\r\n\r\n";
  // These are blocking calls, one tunnel at a time, so io is never run. The first failure ends the
  // loop, and the caller gets fewer than n sockets.
  for (int i = 0; i < n; ++i) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(proxy)), ec);
    if (ec) break;
    asio::write(s, asio::buffer(req), ec);
    asio::streambuf head;
    // Waits for the blank line that ends the reply head, so the proxy has answered before the
    // tunnel is kept.
    if (!ec) asio::read_until(s, head, "\r\n\r\n", ec);
    if (ec) break;
    out.push_back(std::move(s));
  }
  return out;
}

void BM_RemoteConnections(benchmark::State& state) {
  LocalHelper h;
  if (!h.server) {
    state.SkipWithError("the helper did not listen");
    return;
  }
  double remote_ms = 1e9, local_ms = 1e9;
  std::size_t listed = 0;
  for (auto _ : state) {
    const int port = FreePort();
    if (auto s = h.client->Start(MixedDocument(port)); !s) {
      state.SkipWithError(s.error().message.c_str());
      return;
    }
    Holder holder;
    // Declared before the tunnels so that it outlives their sockets.
    asio::io_context io;
    auto tunnels = OpenTunnels(io, port, holder.port(), 1000);
    auto until = Clock::now() + std::chrono::seconds(30);
    // Waits until the engine counts as many connections as tunnels were opened, so the list is not
    // timed while it still grows. After 30 seconds the rounds run anyway, and the verdict still
    // needs 1,000 listed.
    while (h.engine->ConnectionCount().value_or(0) < static_cast<std::int64_t>(tunnels.size()) &&
           Clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; i < 5; ++i) {
      auto t0 = Clock::now();
      auto local = h.engine->Connections();
      local_ms = std::min(local_ms, Millis(Clock::now() - t0));
      auto r0 = Clock::now();
      auto remote = h.client->Connections();
      remote_ms = std::min(remote_ms, Millis(Clock::now() - r0));
      if (remote) listed = remote->size();
    }
  }
  // With 2 ms in process, 7 ms through the helper gives 3.5 and is within the 4x limit, while 9 ms
  // gives 4.5 and fails. A local time of zero gives 0, not a division by zero.
  const double ratio = local_ms > 0 ? remote_ms / local_ms : 0;
  std::printf("Helper protocol, Connections with %zu live connections: %.2f ms through the helper, %.2f ms in "
              "process, ratio %.2f (target < 30 ms, <= 4x): %s\n",
              listed, remote_ms, local_ms, ratio, Verdict(listed >= 1000 && remote_ms < 30 && ratio <= 4));
}
BENCHMARK(BM_RemoteConnections)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_RemoteLogsFullRing(benchmark::State& state) {
  LocalHelper h;
  if (!h.server) {
    state.SkipWithError("the helper did not listen");
    return;
  }
  core::LogLine line;
  line.level = "info";
  line.time = core::Instant::Now();
  line.text = std::string(200, 'x');
  // Fills the ring directly, without starting the engine: 2,000 lines of 200 characters are
  // 400,000 bytes of text before any encoding.
  for (int i = 0; i < 2000; ++i) h.handler->ring().Add(line);
  std::vector<double> pulls, local;
  std::size_t got = 0;
  for (auto _ : state) {
    for (int i = 0; i < 30; ++i) {
      auto t0 = Clock::now();
      auto r = h.client->Logs(core::Context(), 0, "");
      pulls.push_back(Millis(Clock::now() - t0));
      // A failed pull leaves the last count in place. The verdict needs exactly 2,000 lines, so a
      // short answer cannot pass on speed alone.
      if (r) got = r->lines.size();
      auto l0 = Clock::now();
      benchmark::DoNotOptimize(h.handler->ring().Since(0, ""));
      local.push_back(Millis(Clock::now() - l0));
    }
  }
  const double med = Median(pulls);
  std::printf("Helper protocol, \"/logs\" pull of a full ring (%zu lines): median %.2f ms (ring read in process "
              "%.3f ms; target < 10 ms): %s\n",
              got, med, Median(local), Verdict(got == 2000 && med < 10));
}
BENCHMARK(BM_RemoteLogsFullRing)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace ostrel::remote
