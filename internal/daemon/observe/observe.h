#ifndef OSTREL_INTERNAL_DAEMON_OBSERVE_OBSERVE_H_
#define OSTREL_INTERNAL_DAEMON_OBSERVE_OBSERVE_H_

// The observe slice: what tells a user why something does not work. The
// request history, the connectivity diagnosis, the diagnostics report and
// its bundle with a CPU profile, the everyday-site check, the apps seen and
// the events of fallback and smart groups switching by themselves.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/daemon/base/appname.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/observe/requests.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::observe {

// The diagnostics report as the routes hand it on: the report's JSON object
// and the time it was made.
struct DiagnosticsReport {
  tree::Tree report;
  std::chrono::system_clock::time_point generated_at;
};

// Replaces every proxy server address, with or without its port, by its
// alias "server#N" in one left-to-right pass; `servers` are the addresses in
// order of first appearance, each with its ports.
class ServerMask {
 public:
  explicit ServerMask(const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& servers);
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;  // pattern -> alias, earliest wins
  std::array<std::vector<std::size_t>, 256> by_first_;       // first byte -> pairs_ that start with it, in order
};

// The last 64 KiB of a file in the data folder; empty when it cannot be read.
std::string ReadTail(const std::string& home, const std::string& name);

bool IsBackground(std::string_view path);
// Whether `candidate` should become an app's main executable over `current`.
bool MainExe(std::string_view candidate, std::string_view current);

// One TCP connection attempt from this computer, not through the engine,
// closed at once. With `physical` the socket is bound to the interface of
// the default route outside the engine's tunnel; `independent` says whether
// that binding held.
struct Dialed {
  bool connected = false;
  bool independent = true;
};
using Dialer = std::function<Dialed(const std::string& host_port, std::chrono::milliseconds limit, bool physical)>;

// What the slice needs of the service beyond the kernel.
struct Peers {
  std::function<std::vector<api::Event>(std::int64_t n)> events;
  std::function<std::vector<api::Notification>()> notifications;
  // The newest `n` log lines at level info or above, oldest first.
  std::function<std::vector<api::LogEntry>(std::size_t n)> logs;
  // The log redaction with the service's known secrets.
  std::function<std::string(std::string_view)> redact;
  std::function<std::string()> log_level;
  // A URL shortened for the log: scheme, host and "/…" when it carries more.
  std::function<std::string(std::string_view)> mask_url;
  // The node a request to `host` is routed to; empty when none.
  std::function<std::string(const core::Context&, const std::string& host)> explain;
  // The main listener as host and port.
  std::function<failure::Result<std::pair<std::string, int>>()> listen;
  // Whether a web UI password is stored.
  std::function<bool()> web_password;
  // The service-check section of the report; none where checks are not offered.
  std::function<std::optional<tree::Tree>()> unlock;
  // One usage sample at the given time; it polls the closed connections.
  // Without one the request loop polls them itself.
  std::function<void(core::Instant)> sample_usage;
  // A lookup of the route word of a policy ("follow" for none), made once
  // per app list; made and used with the main lock held.
  std::function<std::function<std::string(std::string_view policy)>()> route_words;
  // The platform ("" on a desktop, "ios", "android", ...).
  std::string platform;
  // The service program's own executable, resolved.
  std::string self;
  // The local probe's connection; empty: a real TCP connection.
  Dialer dial;
};

class Operations {
 public:
  virtual ~Operations() = default;
  virtual api::Diagnosis Diagnose(const core::Context& ctx) = 0;
  virtual api::Result<DiagnosticsReport> Diagnostics() = 0;
  virtual api::Result<std::string> Bundle(const DiagnosticsReport& report) = 0;
  virtual api::Result<api::CPUReport> Profile(const core::Context& ctx, std::int64_t seconds) = 0;
  virtual api::Result<api::RequestList> Requests(const Query& q) = 0;
  virtual api::AppList Apps() = 0;
  virtual api::Result<std::string> AppIcon(std::string_view path) = 0;
  virtual api::Result<std::vector<api::SiteResult>> CheckSites(const core::Context& ctx,
                                                               std::vector<api::Site> sites) = 0;
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, Peers peers);

  api::Diagnosis Diagnose(const core::Context& ctx) override;
  api::Result<DiagnosticsReport> Diagnostics() override;
  api::Result<std::string> Bundle(const DiagnosticsReport& report) override;
  api::Result<api::CPUReport> Profile(const core::Context& ctx, std::int64_t seconds) override;
  api::Result<api::RequestList> Requests(const Query& q) override;
  api::AppList Apps() override;
  api::Result<std::string> AppIcon(std::string_view path) override;
  api::Result<std::vector<api::SiteResult>> CheckSites(const core::Context& ctx,
                                                       std::vector<api::Site> sites) override;

  // The connections that closed since the last poll; the usage sample calls it.
  std::vector<core::Connection> PollClosed();
  // Every 2 s a usage sample (or a poll), until the context ends.
  void TrackRequests(const core::Context& ctx, std::chrono::milliseconds every = std::chrono::seconds(2));
  // Every 10 s the live connections' apps, until the context ends.
  void TrackApps(const core::Context& ctx, std::chrono::milliseconds every = std::chrono::seconds(10));
  // Every 5 s the fallback and smart groups' switches, until the context ends.
  void WatchFallback(const core::Context& ctx, std::chrono::milliseconds every = std::chrono::seconds(5));
  // One reading of the group list.
  void NoteFallback(const std::vector<core::GroupState>& groups);
  void NoteSmart(const std::string& group, const std::string& from, const std::string& to,
                 const std::string& reason, bool failover);
  // Records the live connections' processes at `at`.
  void ObserveApps(const std::vector<core::Connection>& conns, core::Instant at);

  std::optional<api::Diagnosis> LastDiagnosis() const;
  const RequestLog& History() const { return reqs_; }

 private:
  api::Probe ProbeLocal(const core::Context& ctx, bool tun);
  api::Probe ProbeLine(const core::Context& ctx, const std::string& node, const std::string& url);

  kernel::Kernel& kernel_;  // set once at construction
  const Peers peers_;       // set once at construction
  RequestLog reqs_;         // locks itself

  mutable std::mutex diag_mu_;              // guards last_diag_
  std::optional<api::Diagnosis> last_diag_;

  std::mutex apps_mu_;                           // guards apps_
  std::map<std::string, api::AppInfo> apps_;     // executable path -> its record

  std::mutex fallback_mu_;                                   // guards the two tables below
  std::map<std::string, std::string> fallback_now_;          // fallback group -> its selection
  std::map<std::string, core::Instant> smart_seen_;          // smart group -> time of its last switch
};

// The rows: "POST /v1/diagnose", "GET /v1/diagnostics" (JSON, or a ZIP with
// "format=zip"), "GET /v1/diagnostics/profile", "POST /v1/check",
// "GET /v1/apps", "GET /v1/apps/icon" and "GET /v1/requests".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::observe

#endif  // OSTREL_INTERNAL_DAEMON_OBSERVE_OBSERVE_H_
