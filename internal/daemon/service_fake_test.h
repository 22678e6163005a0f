#ifndef OSTREL_INTERNAL_DAEMON_SERVICE_FAKE_TEST_H_
#define OSTREL_INTERNAL_DAEMON_SERVICE_FAKE_TEST_H_

// Engines and helpers for the service tests: a recording engine that
// accepts every document, the same with a scripted switch capability, and
// a peer that reaches the service's private steps.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/core/dual/dual.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service.h"
#include "internal/httpserve/server.h"
#include "internal/proxycore/instance/testenv_test.h"

namespace ostrel::daemon {

class FakeEngine : public core::Core {
 public:
  failure::Status Check(std::string_view) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      hook = std::exchange(on_check, nullptr);
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (!check_error.empty()) return failure::Fail(check_error);
    return failure::Ok();
  }
  failure::Result<std::vector<core::GroupState>> Groups() override {
    std::lock_guard lock(mu);
    return groups;
  }
  std::string Name() override { return "fake-core"; }
  bool Running() override { return running; }
  failure::Status Select(std::string_view group, std::string_view member) override {
    std::lock_guard lock(mu);
    selects.emplace_back(std::string(group) + "=" + std::string(member));
    return failure::Ok();
  }
  failure::Status Start(std::string_view config) override {
    std::lock_guard lock(mu);
    if (!start_error.empty()) return failure::Fail(start_error);
    configs.emplace_back(config);
    running = true;
    return failure::Ok();
  }
  failure::Status Stop() override {
    running = false;
    return failure::Ok();
  }
  failure::Result<std::vector<core::Delay>> Test(const core::Context&, const std::vector<std::string>&,
                                                 std::string_view, std::chrono::nanoseconds) override {
    return std::vector<core::Delay>{};
  }
  std::string Version() override { return "1.0"; }

  std::mutex mu;
  std::vector<core::GroupState> groups;
  std::vector<std::string> selects;
  std::vector<std::string> configs;
  std::string start_error;
  std::string check_error;  // the document check's refusal, when set
  std::function<void()> on_check;  // run once by the next check, before it takes mu
  std::atomic<bool> running{false};
};

class FakeSwitchEngine : public FakeEngine,
                         public Switcher,
                         public HelperRunningReporter,
                         public HelperVersionReporter {
 public:
  bool HelperReady(const core::Context&) override { return ready; }
  bool Remoted() override { return remoted; }
  failure::Status UseRemote(bool want) override {
    if (want && !helper) return failure::Fail(dual::ErrNoHelper());
    remoted = want;
    return failure::Ok();
  }
  bool HelperRunning() override { return helper_running; }
  std::string HelperVersion() override { return version; }

  bool ready = true;
  bool helper = true;
  std::atomic<bool> remoted{false};
  bool helper_running = false;
  std::string version = "v0.0.0";
};

// The service's private steps, for tests.
struct ServicePeer {
  static api::Result<void> PickCore(Service& s, const profile::Profile& p) {
    std::lock_guard lock(s.mu_);
    return s.PickCore(p);
  }
  static void SetHelperCore(Service& s, bool on) {
    std::lock_guard lock(s.mu_);
    s.st_.helper_core = on;
  }
  static api::Result<Built> Build(Service& s, const profile::Profile& p) {
    std::lock_guard lock(s.mu_);
    return s.Build(p);
  }
  static SubCache LoadSub(Service& s, std::string_view name) {
    std::lock_guard lock(s.mu_);
    return s.LoadSub(name);
  }
  static failure::Status SaveSub(Service& s, std::string_view name, SubCache c) {
    std::lock_guard lock(s.mu_);
    return s.SaveSub(name, std::move(c));
  }
  static void SaveState(Service& s) {
    std::lock_guard lock(s.mu_);
    s.SaveState();
  }
  static void SetLogLevel(Service& s, std::string level) {
    std::lock_guard lock(s.mu_);
    s.st_.log_level = std::move(level);
  }
  static std::pair<std::string, std::string> Controllers(Service& s) { return {s.ctrl_, s.ctrl_tun_}; }
  static std::string Secret(Service& s) { return s.secret_; }
  static std::mutex& Mu(Service& s) { return s.mu_; }
};

// An HTTP server on a free loopback port that hands every request to
// `serve`; it stops with the object, so a class keeps it as its last
// member, after everything `serve` reads.
class LoopbackHTTP {
 public:
  using Serve = std::function<void(const httpserve::Request&, httpserve::ResponseWriter&)>;
  explicit LoopbackHTTP(Serve serve) {
    httpserve::Server::Options o;
    o.tcp = "127.0.0.1:0";
    auto s = httpserve::Server::Listen(
        o, [serve = std::move(serve)](const httpserve::Request& r, httpserve::ResponseWriter& w,
                                      const core::Context&) { serve(r, w); });
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    if (s) server_ = std::move(*s);
  }
  ~LoopbackHTTP() {
    if (server_) server_->Stop();
  }
  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  // "127.0.0.1:<port>"
  std::string Addr() const { return server_->Addr(); }

 private:
  std::unique_ptr<httpserve::Server> server_;
};

// A free loopback address for one of a test profile's listeners.
inline std::string FreeListen() { return "127.0.0.1:" + std::to_string(proxycore::testenv::FreePort()); }

// The head of a test profile: its mode, free "listen" and "browser_listen"
// addresses, and DNS servers that need no network.
inline std::string ProfileHead(std::string_view mode) {
  return "mode: " + std::string(mode) + "\nlisten: " + FreeListen() + "\nbrowser_listen: " + FreeListen() +
         "\ndns:\n  remote: [https://1.1.1.1/dns-query]\n  direct: [127.0.0.1]\n";
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline ServiceOptions FakeOptions(const std::filesystem::path& home, std::shared_ptr<core::Core> engine) {
  ServiceOptions o;
  o.home = home.string();
  o.core = std::move(engine);
  o.sys = NoSystemProxy();
  o.is_root = [] { return false; };
  // Location passes stay on loopback (nothing listens on the discard port).
  o.trace_url = o.geoip_url = o.cdn_trace_url = "http://127.0.0.1:9/";
  o.update_api = "https://127.0.0.1:9/releases/latest";
  return o;
}

// One request through the service's route table: the status and the
// answer's JSON (null when it does not parse).
inline std::pair<int, tree::Tree> ServeRoute(Operations& ops, std::string method, std::string path,
                                             std::string query = "", std::string body = "") {
  httpserve::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  httpserve::Recorder w;
  RouteMux(ops)->Serve(r, w, core::Context());
  auto t = tree::ReadJSON(w.body());
  return {w.status(), t ? *t : tree::Tree()};
}

// A temporary folder removed with the object.
struct TempHome {
  std::filesystem::path path = proxycore::testenv::TempDir();
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVICE_FAKE_TEST_H_
