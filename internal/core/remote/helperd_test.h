#ifndef OSTREL_INTERNAL_CORE_REMOTE_HELPERD_TEST_H_
#define OSTREL_INTERNAL_CORE_REMOTE_HELPERD_TEST_H_

// For tests that run the helper as a real process (`ostrel helper run`) on
// a socket in a temp folder, and the loopback peers a helper document uses
// (nginx as the web server, dante as the proxy, unbound for DNS).

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/core/remote/client.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::remote::testing {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;

// ostrel helper run --socket <dir>/helper.sock --dir <dir>/state
// --owner-uid <owner> --owner-home <dir>, started with `prefix` in front
// (empty: as this user).
class Helperd {
 public:
  explicit Helperd(const fs::path& dir, long long owner = ::getuid(), std::vector<std::string> prefix = {})
      : dir_(dir), socket_((dir / "helper.sock").string()) {
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {OSTREL_BIN, "helper", "run", "--socket", socket_, "--dir", (dir / "state").string(),
                             "--owner-uid", std::to_string(owner), "--owner-home", dir.string()});
    log_ = dir / ("helper-" + std::to_string(++starts_) + ".log");
    child_ = std::make_unique<testenv::Child>(argv, log_);
    auto c = Client::Dial(socket_);
    for (int i = 0; i < 200 && !ready_; ++i) {
      ready_ = fs::exists(socket_) && c->Ping(core::Context().WithTimeout(std::chrono::seconds(1))).has_value();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  const std::string& socket() const { return socket_; }
  // Ends it with `sig` and waits; the exit code (-1 when killed by the signal).
  int Kill(int sig) {
    ::kill(child_->pid(), sig);
    return child_->Wait(std::chrono::seconds(10));
  }
  std::string Log() const { return testenv::ReadFile(log_) + testenv::ReadFile(log_.string() + ".err"); }

 private:
  fs::path dir_;
  std::string socket_;
  fs::path log_;
  std::unique_ptr<testenv::Child> child_;
  bool ready_ = false;
  static inline int starts_ = 0;
};

// nginx serving /100k and /4m, dante without authentication, and unbound
// answering "a.test" with 10.1.2.3.
struct Peers {
  prototest::TempDir dir;
  int web = 0, dante = 0, dns = 0;
  std::unique_ptr<prototest::Child> nginx, unbound;
  std::unique_ptr<proxycore::peers::Peer> dante_peer;
  std::string problem;  // why tests that need them are skipped

  Peers() {
    for (const char* p : {"nginx", "danted", "unbound", "curl"}) {
      if (!prototest::HasProgram(p) && !fs::exists(std::string("/usr/sbin/") + p)) {
        problem = std::string(p) + " is not installed";
        return;
      }
    }
    web = testenv::FreePort();
    fs::path root = dir.path() / "www";
    fs::create_directories(root);
    std::ofstream(root / "100k", std::ios::binary) << std::string(100 * 1024, 'k');
    std::ofstream(root / "4m", std::ios::binary) << prototest::Pattern(4 << 20);
    std::string d = dir.path().string();
    std::string conf = prototest::NginxConf(d, "  server {\n    listen 127.0.0.1:" + std::to_string(web) + ";\n"
                                                   "    root " + root.string() + ";\n"
                                                   "    location /slow/ { alias " + root.string() +
                                                   "/; limit_rate 64k; }\n"
                                                   "  }\n");
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", dir.Write("nginx.conf", conf), "-p", d, "-g", "daemon off;"},
        d + "/nginx.log");
    dante = testenv::FreePort();
    dante_peer = proxycore::peers::StartDante(dir.path(), dante);
    dns = testenv::FreePort();
    std::string uconf = prototest::UnboundConf(d, dns, {"a.test. 300 IN A 10.1.2.3"});
    unbound = std::make_unique<prototest::Child>(
        std::vector<std::string>{"unbound", "-d", "-c", dir.Write("unbound.conf", uconf)}, d + "/unbound.log");
    if (!nginx->WaitTcp(static_cast<std::uint16_t>(web))) problem = "nginx did not start: " + nginx->Log();
    else if (!dante_peer->ok) problem = "dante did not start: " + dante_peer->Log();
    else if (!unbound->WaitTcp(static_cast<std::uint16_t>(dns))) problem = "unbound did not start: " + unbound->Log();
  }

  std::string Web(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web) + path; }

  // A document with a mixed inbound on `port`, the outbounds "DIRECT" and
  // "dante", a select group "proxy" over them and DNS to unbound.
  std::string Document(int port, const std::string& level = "info") const {
    nlohmann::json doc = {
        {"log", {{"level", level}}},
        {"dns", {{"servers", {{{"type", "udp"}, {"tag", "dns-local"}, {"server", "127.0.0.1"}, {"server_port", dns}}}}}},
        {"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
        {"outbounds",
         {{{"type", "direct"}, {"tag", "DIRECT"}},
          {{"type", "socks"}, {"tag", "dante"}, {"server", "127.0.0.1"}, {"server_port", dante}},
          {{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"dante", "DIRECT"}}, {"default", "dante"}}}},
        {"route", {{"final", "proxy"}}}};
    return doc.dump();
  }
};

}  // namespace ostrel::remote::testing

#endif  // OSTREL_INTERNAL_CORE_REMOTE_HELPERD_TEST_H_
