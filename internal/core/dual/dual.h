#ifndef OSTREL_INTERNAL_CORE_DUAL_DUAL_H_
#define OSTREL_INTERNAL_CORE_DUAL_DUAL_H_

// The switching engine: the one engine the service holds. It owns the
// in-process engine (`Local`) and optionally the root helper's engine
// (`Remote`, reached through the helper client); one of them is current
// and every running-engine operation goes to it. Checks, rule checks and
// the core version always use `Local`. While a log sink is set, one task
// pulls the helper's log ring every second and feeds the same sink while
// the helper is current.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::dual {

// --- what the switching engine needs of the helper's engine ---

// The engine contract plus Ping: no error when the helper answers at all.
class Remote : public core::Core {
 public:
  virtual failure::Status Ping(const core::Context& ctx) = 0;
};

struct LogBatch {
  std::vector<core::NumberedLine> lines;
  std::int64_t next = 0;  // the last id given out
  std::string boot;       // the ring's boot id
};

// The code of a Remote's failure to reach the helper at all (no socket, no
// answer, the exchange broke off), as opposed to an error the helper sent.
inline constexpr std::string_view kUnreachable = failure::kHelperUnreachable;

// Optional on a Remote: the helper's log ring.
class LogPuller {
 public:
  virtual ~LogPuller() = default;
  virtual failure::Result<LogBatch> Logs(const core::Context& ctx, std::int64_t since, std::string_view level) = 0;
};

// Optional on a Remote: the helper program's own version.
class VersionReporter {
 public:
  virtual ~VersionReporter() = default;
  virtual std::string OstrelVersion() = 0;
};

// Optional on a Remote, and on the engine a helper serves: the helper's
// network-change report, as raw JSON.
class NetworkReporter {
 public:
  virtual ~NetworkReporter() = default;
  virtual failure::Result<std::string> NetworkState() = 0;
};

// "the Ostrel Helper is not running", code kNoHelper.
inline constexpr std::string_view kNoHelper = failure::kNoHelper;
failure::Error ErrNoHelper();

// Time as the switching engine sees it; tests replace both.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;
  static Clock Real();
};

class Core final : public core::Core,
                   public core::RuleChecker,
                   public core::LogSource,
                   public core::LogLeveler,
                   public core::ConnCounter,
                   public core::URLTestHistory,
                   public core::History,
                   public core::Fetcher,
                   public core::Downloader,
                   public core::DNSResolver,
                   public core::GroupProber,
                   public core::Prober,
                   public core::Stats,
                   public core::Reloader {
 public:
  static constexpr std::chrono::seconds kRetryWindow{45};
  static constexpr std::chrono::milliseconds kRetryEvery{500};
  static constexpr std::chrono::seconds kPingLimit{3};
  static constexpr std::chrono::seconds kPullEvery{1};
  static constexpr std::chrono::seconds kPullLimit{5};

  // `local` is required; `remote` may be null (no helper on this platform).
  Core(std::shared_ptr<core::Core> local, std::shared_ptr<Remote> remote, Clock clock = Clock::Real());
  ~Core() override;  // ends the log-pull task
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- switching and helper state ---
  // Makes the helper (true) or the in-process engine (false) current. Does
  // not start anything. A move to the helper lets the in-process engine's
  // open connections finish there (its ports close at once, so that the
  // helper can bind them); a move back stops the helper's engine, which
  // closes its connections: the helper protocol hands none over.
  failure::Status UseRemote(bool want);
  bool Remoted();
  bool HelperReady(const core::Context& ctx);
  bool HelperRunning();
  std::string HelperVersion();
  // The helper's report, whichever engine is current.
  failure::Result<std::string> NetworkState();

  // --- Core ---
  failure::Status Check(std::string_view config) override;
  failure::Result<std::vector<core::GroupState>> Groups() override;
  std::string Name() override;
  bool Running() override;
  failure::Status Select(std::string_view group, std::string_view member) override;
  // Within 45 s of the last switch, a start that finds its port still busy
  // (the engine given up may hold it a moment longer) is tried again every
  // 500 ms.
  failure::Status Start(std::string_view config) override;
  failure::Status Stop() override;
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                 std::string_view url, std::chrono::nanoseconds timeout) override;
  std::string Version() override;

  // --- capabilities, forwarded or refused ---
  failure::Result<std::vector<std::string>> CheckRules(std::string_view config) override;
  failure::Result<std::vector<std::string>> CheckRulesOf(const tree::Tree& doc, std::string_view config) override;
  failure::Result<std::vector<std::string>> CheckRulesTaking(tree::Tree doc, std::string_view config) override;
  void KeepChecked(bool on) override;
  bool ChecksTheTreeAlone() const override;
  void SetLogSink(core::LogSink sink) override;
  void SetLogLevel(std::string_view level) override;
  failure::Result<std::int64_t> ConnectionCount() override;
  core::URLTestState URLTestAlive(std::string_view tag) override;
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override;
  failure::Result<std::string> Fetch(const core::Context& ctx, std::string_view outbound,
                                     std::string_view url) override;
  core::DownloadResult Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                std::int64_t max) override;
  failure::Result<core::DNSResponse> QueryDNS(const core::Context& ctx, std::string_view name,
                                              std::string_view qtype) override;
  failure::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, std::string_view group,
                                               std::string_view dest, bool dry_run) override;
  failure::Result<core::ProbeResponse> Probe(const core::Context& ctx, std::string_view outbound,
                                             const core::ProbeRequest& request) override;
  failure::Status CloseConnection(std::string_view id) override;
  failure::Result<int> CloseThrough(std::string_view through, std::string_view except) override;
  failure::Result<std::vector<core::Connection>> Connections() override;
  failure::Result<core::Traffic> Totals() override;
  // The current engine's report; after a move between process and helper,
  // the connections the move kept or closed, until the next move.
  core::ReloadOutcome LastReload() override;
  // To both engines that take it.
  void SetDrainTime(std::chrono::nanoseconds limit) override;
  failure::Result<int> StopKeepingConnections() override;

 private:
  // The engine that runs the core now (chosen under the lock, used outside it).
  std::shared_ptr<core::Core> Current();
  void PollLogs(std::shared_ptr<LogPuller> puller);

  const std::shared_ptr<core::Core> local_;
  const std::shared_ptr<Remote> remote_;
  const Clock clock_;

  std::mutex mu_;
  bool remote_current_ = false;
  std::chrono::system_clock::time_point switched_{};
  core::ReloadOutcome moved_;  // of the last move, for the first start after it
  bool started_since_move_ = true;
  core::LogSink sink_;
  std::uint64_t sink_gen_ = 0;  // bumped whenever sink_ changes
  bool polling_ = false;
  // Held while the poller delivers lines, so that once SetLogSink returns
  // the sink it replaced is no longer running.
  std::mutex deliver_mu_;
  std::string log_level_;
  std::mutex task_mu_;  // guards poller_
  std::thread poller_;  // the log-pull task; joined when replaced or on destruction
};

}  // namespace ostrel::dual

#endif  // OSTREL_INTERNAL_CORE_DUAL_DUAL_H_
