#ifndef OSTREL_INTERNAL_DAEMON_USAGE_USAGE_H_
#define OSTREL_INTERNAL_DAEMON_USAGE_USAGE_H_

// The usage slice: bytes counted per day and hour by application, line and
// device (stats.db), the reports over them, and the download speeds of
// lines (speeds.json) with the groups that pick their fastest line.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/usage/store.h"
#include "internal/profile/resolve.h"

namespace ostrel::daemon::usage {

inline constexpr std::chrono::seconds kSampleEvery{2};
inline constexpr std::chrono::seconds kSaveEvery{60};

// What the slice needs of other parts of the service.
struct Peers {
  // The connections closed since the last call, each once; an error when
  // they could not be fetched. Empty: the slice polls the engine itself.
  std::function<failure::Result<std::vector<core::Connection>>()> poll_closed;
  // LAN device address -> its name, for the device series; may be empty.
  std::function<failure::Result<std::map<std::string, std::string>>()> device_names;
};

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // "GET /v1/stats": query "days".
  virtual api::Result<api::Usage> Usage(const Query& query) = 0;
  // "GET /v1/stats/series": query "by", "range", "top".
  virtual api::Result<api::UsageSeries> UsageSeries(const Query& query) = 0;
  // "GET /v1/speed": the last real picks and the stored results.
  virtual api::SpeedPick Speeds() = 0;
  // "POST /v1/speed": measures the speed groups' lines and moves each group
  // to its fastest; a dry run moves and writes nothing.
  virtual api::Result<api::SpeedPick> PickBySpeed(const core::Context& ctx, bool dry_run) = 0;
};

class Slice final : public Operations {
 public:
  Slice(kernel::Kernel& kernel, Peers peers);
  ~Slice() override;
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  api::Result<api::Usage> Usage(const Query& query) override;
  api::Result<api::UsageSeries> UsageSeries(const Query& query) override;
  api::SpeedPick Speeds() override;
  api::Result<api::SpeedPick> PickBySpeed(const core::Context& ctx, bool dry_run) override;

  // One usage sample at `t`; takes the sample lock, then the store's.
  void SampleUsage(core::Instant t);
  // Writes the store when something changed.
  void SaveUsage();
  // Samples every 2 seconds and saves every minute until the context ends,
  // then saves once more.
  void TrackUsage(const core::Context& ctx);
  // The service's shut-down: a last sample and save.
  void Shutdown();
  Store& UsageStore() { return store_; }

  // The members speed groups start on when their saved line is gone: the
  // saved selections `sel` with those filled in, and the "select" texts to
  // record once the engine really starts with them. Takes the speed lock
  // alone.
  std::map<std::string, std::string> StartSelections(const profile::Resolved& r, std::map<std::string, std::string> sel,
                                                     std::vector<std::string>* notes);
  // Something changed that may change the fastest line: look again soon.
  void MarkSpeedDirty();
  // Re-picks after a kick or change, and at least hourly, until the context ends.
  void PickBySpeedLoop(const core::Context& ctx);
  // The download endpoints, tried in order (tests point them at loopback).
  void SetSpeedEndpoints(std::vector<std::string> urls);

 private:
  failure::Result<std::vector<core::Connection>> PollClosed();
  // The pick itself; the caller holds pick_mu_.
  api::Result<api::SpeedPick> PickBySpeedLocked(const core::Context& ctx, bool dry_run);
  api::Speed MeasureSpeed(const core::Context& ctx, core::Downloader& d, const std::string& line);
  void MoveGroup(const std::string& group, const std::string& member, const std::string& reason);
  std::string BestKnown(const std::vector<std::string>& members);
  void SaveSpeedsLocked();

  kernel::Kernel& kernel_;  // set once at construction
  Peers peers_;             // set once at construction
  Store store_;             // locks itself
  Sampler sampler_;         // locks itself

  std::mutex poll_mu_;           // guards cursor_ (own polling only)
  std::uint64_t cursor_ = 0;     // the engine's closed-connection cursor

  // One pick at a time, so a slower pick that started first never stores its
  // older figures over a later one's; taken before the main lock.
  std::mutex pick_mu_;
  std::mutex speed_mu_;  // the speed lock: guards the fields below; after the main lock
  std::string speed_path_;
  std::map<std::string, api::Speed> speeds_;
  std::map<std::string, std::string> groups_;
  core::Instant last_pick_;
  bool dirty_ = false;
  bool kick_ = false;  // one pending signal
  std::condition_variable kicked_;
  std::vector<std::string> endpoints_;
};

// speeds.json: line name -> its latest result, indented by two spaces.
// Text that does not decode reads as no results.
std::map<std::string, api::Speed> ReadSpeeds(std::string_view text);
std::string WriteSpeeds(const std::map<std::string, api::Speed>& speeds);

// "GET /v1/stats", "GET /v1/stats/series", "GET /v1/speed", "POST /v1/speed".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::usage

#endif  // OSTREL_INTERNAL_DAEMON_USAGE_USAGE_H_
