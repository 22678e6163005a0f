#ifndef OSTREL_INTERNAL_CORE_INPROC_ENGINE_H_
#define OSTREL_INTERNAL_CORE_INPROC_ENGINE_H_

// The in-process engine: the engine contract over our proxy core, holding
// at most one running instance inside this process. A default-constructed
// engine is ready to use.
//
// Start decodes the document first, so a document that does not decode
// leaves a running instance untouched. On a running engine it is a reload:
// the new instance is built and started beside the running one and takes
// over its listening sockets (no port closes); the connections open on the
// old one go on there, with its outbounds, DNS and pools, until they end or
// the drain time passes, and it is freed then. Connections whose outbound
// is gone or changed, or whose group no longer lists the member they went
// through, are closed at the reload. A document that differs only in its
// route rules and final outbound swaps the router's rules alone. A document
// with an inbound that cannot hand its sockets over (TUN, DNS) closes the
// old instance first, and its connections with it. Errors of
// the core keep its text behind "ostrel-core config: ", "ostrel-core: " or
// "ostrel-core start: ".
//
// Calls that do I/O (Test, Fetch, Download, Probe, QueryDNS) run as
// coroutines on the instance's workers while the calling thread waits; a
// call made from one of those workers fails ("called from a core worker")
// instead of waiting for itself. The statistics of the last run stay
// readable after Stop, until the next successful Start.

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/inproc/logbridge.h"
#include "internal/core/inproc/notes.h"
#include "internal/core/inproc/stats.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/stat/stat.h"

namespace ostrel::core::inproc {

// The failure code of a call made from a worker of the running instance.
inline constexpr std::string_view kCodeWorkerCall = failure::kWorkerCall;

// The registries every check and start decodes with: the core's defaults
// and the program's own types.
proxycore::adapter::Registries BoxRegistries();

class Core final : public core::Core,
                   public RuleChecker,
                   public LogSource,
                   public LogLeveler,
                   public ConnCounter,
                   public core::URLTestHistory,
                   public History,
                   public Fetcher,
                   public Downloader,
                   public DNSResolver,
                   public GroupProber,
                   public Prober,
                   public Stats,
                   public core::Reloader {
 public:
  Core();
  ~Core() override;  // stops the instance
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Public targets only: Fetch and Download refuse, on every redirect hop,
  // a destination that a direct dial finds at a local address (loopback,
  // private, link-local, shared, multicast, unspecified), as Probe always
  // does. Off in process; the helper turns it on.
  void SetPublicTargetsOnly(bool on);
  bool public_targets_only() const;

  // Worker threads of the instances it starts (0: the engine's default, half
  // the cores).
  void SetWorkers(int workers);

  // The clock of the smart groups in the instances it starts from now on
  // (for tests; unset: the system clock). Their timers stay real.
  void SetSmartClock(std::function<std::chrono::system_clock::time_point()> now);

  // At most this many old instances keep connections after reloads (4
  // unless set); a reload beyond it closes the oldest first.
  void SetKeptInstances(std::size_t n);
  // For tests: the clock the drain time is read on (unset: steady_clock).
  void SetDrainClock(std::function<std::chrono::steady_clock::time_point()> now);
  // Old instances that still hold connections.
  std::size_t DrainingInstances() const;

  // --- Reloader ---
  ReloadOutcome LastReload() override;
  void SetDrainTime(std::chrono::nanoseconds limit) override;
  failure::Result<int> StopKeepingConnections() override;

  // --- Core ---
  failure::Status Check(std::string_view config) override;
  failure::Result<std::vector<GroupState>> Groups() override;
  std::string Name() override;
  bool Running() override;
  failure::Status Select(std::string_view group, std::string_view member) override;
  failure::Status Start(std::string_view config) override;
  failure::Status Stop() override;
  failure::Result<std::vector<Delay>> Test(const Context& ctx, const std::vector<std::string>& names,
                                           std::string_view url, std::chrono::nanoseconds timeout) override;
  std::string Version() override;

  // --- capabilities ---
  failure::Result<std::vector<std::string>> CheckRules(std::string_view config) override;
  // A check that keeps nothing, of a document whose outbounds, endpoints
  // and "experimental" section equal those of the last check that built
  // them, builds everything else but stands in for those outbounds by
  // their tag, type and dependencies: the same options build the same
  // objects. Any difference there, or a WireGuard endpoint (checked at its
  // first start stage), gets the whole build. Such a check also builds
  // only the route rules that differ from those of the last good check
  // with the same outbounds (the rest of "route" equal, the rules between
  // the longest equal head and tail of the two lists); when those fail,
  // the whole list is built again, so errors name the rule as ever.
  failure::Result<std::vector<std::string>> CheckRulesOf(const tree::Tree& doc, std::string_view config) override;
  // The same check; while nothing is kept, the route section the instance
  // is built from and the outbound sections remembered are moved out of
  // `doc`, not copied.
  failure::Result<std::vector<std::string>> CheckRulesTaking(tree::Tree doc, std::string_view config) override;
  // While on, CheckRules keeps the instance it built (unstarted, one at a
  // time) and a Start of the same document text starts that instance
  // instead of building it again; a Start of another document, another
  // check or turning it off closes it.
  void KeepChecked(bool on) override;
  bool ChecksTheTreeAlone() const override { return true; }
  void SetLogSink(LogSink sink) override;
  void SetLogLevel(std::string_view level) override;
  failure::Result<std::int64_t> ConnectionCount() override;
  URLTestState URLTestAlive(std::string_view tag) override;
  failure::Result<ClosedPage> ClosedConnections(std::uint64_t since) override;
  failure::Result<std::string> Fetch(const Context& ctx, std::string_view outbound, std::string_view url) override;
  DownloadResult Download(const Context& ctx, std::string_view outbound, std::string_view url,
                          std::int64_t max) override;
  failure::Result<DNSResponse> QueryDNS(const Context& ctx, std::string_view name, std::string_view qtype) override;
  failure::Result<GroupProbe> ProbeGroup(const Context& ctx, std::string_view group, std::string_view dest,
                                         bool dry_run) override;
  failure::Result<ProbeResponse> Probe(const Context& ctx, std::string_view outbound,
                                       const ProbeRequest& request) override;
  failure::Status CloseConnection(std::string_view id) override;
  failure::Result<std::vector<Connection>> Connections() override;
  failure::Result<Traffic> Totals() override;
  failure::Result<int> CloseThrough(std::string_view through, std::string_view except) override;

  // One running instance and what was made with it.
  struct Run;

 private:
  // What the statistics read: replaced by a successful start only.
  struct Last {
    std::shared_ptr<proxycore::stat::Tracker> totals;
    std::shared_ptr<ClosedLog> closed;
    std::shared_ptr<ConnNotes> notes;
  };

  // An instance a check built and kept for a start.
  struct Checked {
    std::string doc;
    int workers = 0;
    std::unique_ptr<proxycore::instance::Instance> inst;
  };

  // The outbounds a check built, for later checks of documents that
  // differ elsewhere.
  struct Built;

  // The route section of the last good check whose outbounds matched a
  // Built, and its rule texts.
  struct RoutesSeen;

  // Checks with the outbounds of `built` standing in; nullopt when the
  // document's outbounds differ from those.
  // CheckRulesOf, with `owned` (`doc` itself) when the caller gave it up.
  failure::Result<std::vector<std::string>> CheckDocument(const tree::Tree& doc, tree::Tree* owned,
                                                          std::string_view config);
  std::optional<failure::Result<std::vector<std::string>>> CheckAgainst(const tree::Tree& doc,
                                                                        const std::shared_ptr<const Built>& built);
  // The stand-in check itself; with `rules`, of those route rules only.
  failure::Result<std::vector<std::string>> StandInCheck(const tree::Tree& doc, const Built& built,
                                                         const tree::Tree* rules);
  // Remembers the route section `route` that checked fine, with `built`.
  void SeeRoutes(const std::shared_ptr<const Built>& built, tree::Tree route, const std::vector<std::string>& texts);
  // Returns what CheckAgainst took, unless another check remembered since.
  void PutBack(std::shared_ptr<RoutesSeen> seen);

  failure::Result<std::shared_ptr<Run>> running() const;
  // The kept instance if it was built from `config` with today's options;
  // any other kept instance is closed.
  std::unique_ptr<proxycore::instance::Instance> TakeChecked(std::string_view config);
  std::optional<Last> last() const;
  // The running instance, taken out under mu_; the caller (holding
  // control_mu_) closes it after the lock.
  std::shared_ptr<Run> TakeRun();
  // Chains that end in a smart group, completed by the member it chose.
  void SmartHops(std::vector<Connection>& conns) const;

  // An instance that stopped accepting and holds connections still.
  struct Draining {
    std::shared_ptr<Run> run;
    std::chrono::steady_clock::time_point since;
  };
  // Under control_mu_: `old` drains from now on; the oldest beyond the
  // bound are closed (their connections are added to `closed`).
  void Retire(std::shared_ptr<Run> old, int& closed);
  // The reaper thread: frees instances whose last connection ended or whose
  // drain time passed.
  void Reap();
  // Takes every draining instance out (they close when the caller drops them).
  std::vector<Draining> TakeDraining();
  // Closes the connections (of any instance) whose outbound `now` lacks, or
  // changed against `doc_before` (of those in `routed_before`), or whose
  // group no longer lists the member they went through; how many.
  static int CloseGone(const Run& now, const tree::Tree& doc_before, const std::unordered_set<proxycore::stat::UUID, proxycore::stat::UUIDHash>& routed_before);
  // Swaps the router's rules of the running instance when `doc` differs
  // from its document only there; false when it does not (or fails).
  bool SwapRoutes(Run& run, const tree::Tree& doc);

  // Held through a whole start or stop, so that they follow one another;
  // taken before mu_. A close runs under it alone: queries never wait for
  // an instance to close.
  std::mutex control_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> box_;  // set exactly while running
  // Set by a successful start, cleared by a stop or a failed start; a
  // reload in progress keeps it.
  std::atomic<bool> running_{false};
  bool keep_checked_ = false;
  std::optional<Checked> checked_;
  std::shared_ptr<const Built> built_;  // of the last check that built every outbound
  std::shared_ptr<RoutesSeen> routes_seen_;  // taken out while a check uses it
  Last last_;
  std::vector<Draining> draining_;  // oldest first
  std::chrono::nanoseconds drain_limit_ = std::chrono::minutes(10);
  std::size_t kept_instances_ = 4;
  std::function<std::chrono::steady_clock::time_point()> drain_clock_;
  ReloadOutcome last_reload_;
  std::condition_variable reaper_cv_;
  bool reaper_stop_ = false;
  std::thread reaper_;  // started by the first retired instance
  int workers_ = 0;
  std::function<std::chrono::system_clock::time_point()> smart_clock_;
  bool public_only_ = false;
  std::shared_ptr<LogTarget> log_;
};

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_ENGINE_H_
