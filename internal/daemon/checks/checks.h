#ifndef OSTREL_INTERNAL_DAEMON_CHECKS_CHECKS_H_
#define OSTREL_INTERNAL_DAEMON_CHECKS_CHECKS_H_

// The service-checks slice: which services work through which line, and in
// which region. It holds the check list in use (built in, or downloaded to
// unlock-targets.yaml), the result cache (unlock.json) and the one real
// check run, which goes on in the background after its request answers.
// The routes call it through `Operations`; it reaches the profile and the
// engine through the kernel.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/unlock.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/unlock/cache.h"
#include "internal/unlock/engine.h"
#include "internal/unlock/list.h"

namespace ostrel::daemon::checks {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // "GET /v1/unlock": the services, the list's source, the kept results.
  virtual api::Result<api::UnlockState> Unlock() = 0;
  // "POST /v1/unlock/check". A real run answers at once with its job.
  virtual api::Result<api::UnlockCheck> CheckUnlock(const core::Context& ctx, const api::UnlockCheckRequest& req) = 0;
  // "POST /v1/unlock/cancel": whether a run was cancelled.
  virtual api::Result<api::UnlockCancel> CancelUnlock() = 0;
  // "POST /v1/unlock/update": a list from an https address in place of the one in use.
  virtual api::Result<api::UnlockUpdate> UpdateUnlockList(const core::Context& ctx,
                                                          const api::UnlockUpdateRequest& req) = 0;
};

struct SliceOptions {
  // Where the published version of the built-in list is kept.
  std::string default_list_url = "https://raw.githubusercontent.com/ostrel/ostrel/main/unlock-targets.yaml";
  // The engine's settings for every run (its prober is set per run).
  unlock::Engine engine;
  // One run's time limit; zero: 10 minutes.
  std::chrono::nanoseconds limit{0};
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, SliceOptions opts);
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Opens unlock.json of the data folder and takes the downloaded list when
  // the cache names one and it still parses. Once, at construction.
  void Load();
  // Cancels the running run, if any: before the engine starts, reloads or stops.
  void StopRun();
  // Waits until no real run is under way (for tests and shut-down).
  void WaitIdle();

  api::Result<api::UnlockState> Unlock() override;
  api::Result<api::UnlockCheck> CheckUnlock(const core::Context& ctx, const api::UnlockCheckRequest& req) override;
  api::Result<api::UnlockCancel> CancelUnlock() override;
  api::Result<api::UnlockUpdate> UpdateUnlockList(const core::Context& ctx,
                                                  const api::UnlockUpdateRequest& req) override;

  // The cached results, by line and service id (the diagnostics report counts them).
  api::UnlockResults Results();
  // The list in use, its bytes and its source as shown.
  struct InUse {
    std::shared_ptr<const unlock::List> list;
    std::string raw;
    api::UnlockList shown;
  };
  InUse ListInUse();

 private:
  struct Lines {
    std::vector<std::string> names;                  // the chosen lines
    std::map<std::string, std::string> fingerprints;  // every line of the profile
  };
  api::Result<Lines> ChooseLines(const api::UnlockCheckRequest& req);
  std::string Shown(const std::string& url) const;
  // The real run in the background; it ends by publishing its answer.
  void StartRun(std::vector<unlock::Check> checks, Lines lines, std::vector<const unlock::Target*> targets,
                api::UnlockCheck answer, std::shared_ptr<const unlock::List> list);
  failure::Result<std::string> Fetch(const core::Context& ctx, const std::string& url);

  kernel::Kernel& kernel_;  // set once at construction
  const SliceOptions opts_;
  std::unique_ptr<unlock::Cache> cache_;  // set by Load; locks itself

  std::mutex mu_;  // after the kernel's lock, before the cache's: the fields below
  std::shared_ptr<const unlock::List> list_;
  std::string raw_;
  std::optional<core::Context> cancel_;          // the live run's context
  std::optional<api::UnlockCheck> last_check_;   // the last real run's answer
  std::uint64_t jobs_ = 0;                       // runs started so far
  std::condition_variable idle_;                 // signalled when a run ends

  std::atomic<bool> running_{false};  // one real run at a time
};

// Results of the given lines and services that the cache holds; a line
// with none of them is left out.
api::UnlockResults ResultsFor(const api::UnlockResults& all, const std::vector<std::string>& lines,
                              const std::vector<const unlock::Target*>& targets);

// The rows of the route table this slice answers: "GET /v1/unlock",
// "POST /v1/unlock/check", "POST /v1/unlock/cancel" and "POST /v1/unlock/update".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::checks

#endif  // OSTREL_INTERNAL_DAEMON_CHECKS_CHECKS_H_
