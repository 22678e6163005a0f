// ostrel_node_memory: resident memory of the engine per 1,000 nodes.
//
//   ostrel_node_memory [NODES]
//
// Builds a document with NODES (default 5,000) outbounds of mixed protocols
// (shadowsocks, vmess, vless, trojan over TLS, socks, http, hysteria2,
// tuic; every server on a closed port of 127.0.0.1) and a selector over
// all of them, starts it in this process and prints the resident memory
// it added per 1,000 nodes; then runs a group test over every node (to a
// local HTTP server), waits for it to end and prints how long it took
// (every node is dead: TCP refused, QUIC left unanswered until the test's
// time-out) and the memory again.
// Targets: under 10 MB per 1,000 nodes, and back within 10% of the figure
// before the test once it ended.

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "internal/proxycore/group/healthcheck.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/proxycore/instance/instance.h"
#include "nlohmann/json.hpp"

namespace {

using namespace ostrel::proxycore;
using nlohmann::json;

double RssMiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, rss = 0;
  f >> pages >> rss;
  return static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// RSS once freed memory went back to the system.
double SettledRssMiB() {
  ::malloc_trim(0);
  return RssMiB();
}

// What the program holds on malloc's heap: grows with what is kept, not
// with memory freed but not returned.
double HeapMiB() { return static_cast<double>(::mallinfo2().uordblks) / (1024.0 * 1024.0); }

json Node(int i) {
  const std::string tag = "n" + std::to_string(i);
  const int port = 1 + i % 1000;  // closed ports of loopback
  // Half the TLS nodes check certificates against the system store, as
  // most real nodes do.
  const json tls = {{"enabled", true},
                    {"server_name", "node" + std::to_string(i % 50) + ".test"},
                    {"insecure", i % 16 < 8}};
  switch (i % 8) {
    case 0:
      return {{"type", "shadowsocks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"method", "aes-128-gcm"}, {"password", "pw" + std::to_string(i)}};
    case 1:
      return {{"type", "vmess"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"security", "auto"}};
    case 2:
      return {{"type", "vless"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"tls", tls}};
    case 3:
      return {{"type", "trojan"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"password", "pw"}, {"tls", tls}};
    case 4:
      return {{"type", "socks"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
    case 5:
      return {{"type", "http"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
    case 6:
      return {{"type", "hysteria2"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"password", "pw"}, {"tls", tls}};
    default:
      return {{"type", "tuic"}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port},
              {"uuid", "b831381d-6324-4d53-ad4f-8cda48b30811"}, {"password", "pw"}, {"tls", tls}};
  }
}

std::string Document(int n) {
  json outbounds = json::array({{{"type", "direct"}, {"tag", "DIRECT"}}});
  json members = json::array();
  for (int i = 0; i < n; ++i) {
    outbounds.push_back(Node(i));
    members.push_back("n" + std::to_string(i));
  }
  if (n > 0) outbounds.push_back({{"type", "selector"}, {"tag", "Proxy"}, {"outbounds", members}});
  json doc = {{"log", {{"level", "error"}}}, {"outbounds", outbounds},
              {"route", {{"final", n > 0 ? "Proxy" : "DIRECT"}}}};
  return doc.dump();
}

// An HTTP server on loopback that answers 204 to anything, for the test.
class Answerer {
 public:
  Answerer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Answerer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void Accept() {
    acceptor_.async_accept([this](ErrorCode ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<std::array<char, 4096>>();
      sock->async_read_some(asio::buffer(*buf), [sock, buf](ErrorCode, std::size_t) {
        static const std::string kAnswer = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        asio::async_write(*sock, asio::buffer(kAnswer), [sock](ErrorCode, std::size_t) {});
      });
      Accept();
    });
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

Awaitable<void> TestAll(adapter::Context& ctx, std::vector<adapter::Outbound*> members,
                        std::shared_ptr<group::URLTester> tester, std::promise<std::size_t>* done) {
  auto r = co_await group::TestMembers(ctx, adapter::Logger(), members, tester, std::chrono::seconds(3));
  done->set_value(r.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 5000;
  Answerer http;
  const auto regs = instance::DefaultRegistries();
  // The engine with no node: what every figure is measured from.
  const std::string empty = Document(0);
  double base = 0;
  {
    auto opts = instance::Parse(regs, empty);
    if (!opts) return 1;
    auto inst = instance::Instance::Create(regs, std::move(*opts));
    if (!inst || !(*inst)->Start()) return 1;
    base = SettledRssMiB();
    (void)(*inst)->Close();
  }
  base = SettledRssMiB();

  const std::string doc = Document(n);
  auto opts = instance::Parse(regs, doc);
  if (!opts) {
    std::fprintf(stderr, "parse: %s\n", opts.error().message.c_str());
    return 1;
  }
  auto inst = instance::Instance::Create(regs, std::move(*opts));
  if (!inst) {
    std::fprintf(stderr, "create: %s\n", inst.error().message.c_str());
    return 1;
  }
  if (auto s = (*inst)->Start(); !s) {
    std::fprintf(stderr, "start: %s\n", s.error().message.c_str());
    return 1;
  }
  const double started = SettledRssMiB();
  const double started_heap = HeapMiB();
  const double per_1000 = (started - base) * 1000.0 / n;

  // A group test over every node.
  std::vector<adapter::Outbound*> members;
  for (auto* o : (*inst)->outbounds().All()) {
    if (o->Tag().rfind("n", 0) == 0) members.push_back(o);
  }
  auto tester = group::URLTester::New("http://127.0.0.1:" + std::to_string(http.port()) + "/generate_204");
  if (!tester) return 1;
  adapter::Context& ctx = (*inst)->context();
  std::promise<std::size_t> done;
  double peak = 0;
  const auto test_start = std::chrono::steady_clock::now();
  asio::co_spawn(ctx.NextExecutor(), TestAll(ctx, members, *tester, &done), asio::detached);
  auto f = done.get_future();
  while (f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) peak = std::max(peak, RssMiB());
  const std::size_t answered = f.get();
  const double test_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - test_start).count();
  // What the test left behind the moment it ended (given-up handshakes
  // should be gone already).
  const double at_end = SettledRssMiB();
  // Connections that failed end on their own deadlines (a QUIC handshake
  // within 10 s of its start); give them that time.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const double after = SettledRssMiB();
  const double after_heap = HeapMiB();
  const double back = (after - base) * 1000.0 / n;

  std::printf("engine without nodes:            %.1f MiB\n", base);
  std::printf("with %d nodes:                 %.1f MiB (%.2f MiB per 1,000 nodes)\n", n, started, per_1000);
  std::printf("group test over all (%zu answered): %.2f s, peak %.1f MiB\n", answered, test_seconds, peak);
  std::printf("as the test ended:               %.1f MiB\n", at_end);
  std::printf("after the test:                  %.1f MiB (%.2f MiB per 1,000 nodes)\n", after, back);
  std::printf("malloc heap in use:              %.1f MiB with the nodes, %.1f MiB after the test\n", started_heap,
              after_heap);
  const bool small = per_1000 < 10.0;
  const bool returned = after <= started * 1.10;
  std::printf("%s: under 10 MiB per 1,000 nodes\n", small ? "PASS" : "FAIL");
  std::printf("%s: back within 10%% after the group test\n", returned ? "PASS" : "FAIL");
  (void)(*inst)->Close();
  return small && returned ? 0 : 1;
}
