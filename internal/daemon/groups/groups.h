#ifndef OSTREL_INTERNAL_DAEMON_GROUPS_GROUPS_H_
#define OSTREL_INTERNAL_DAEMON_GROUPS_GROUPS_H_

// The groups slice: policy group edits, every group's state, selection by
// hand, latency tests, smart-group probes and the latency cache. The routes
// call it through `Operations`; it reaches the profile and the engine
// through the kernel.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/groups/delays.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::groups {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // --- group edits ---
  virtual api::Result<api::Change> SetGroup(const api::GroupSet& req) = 0;
  virtual api::Result<api::Change> RemoveGroup(const api::GroupRemove& req) = 0;
  // --- group states, selection, latency tests and the latency cache ---
  virtual api::Result<std::vector<core::GroupState>> Groups() = 0;
  virtual api::Result<api::Change> Select(const api::SelectRequest& req) = 0;
  // `ctx` ends the tests.
  virtual api::Result<api::TestResult> Test(const core::Context& ctx, const api::TestRequest& req) = 0;
  virtual api::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, const api::GroupProbeRequest& req) = 0;
  // "GET /v1/delays" with its query.
  virtual api::Result<api::Delays> DelaysQuery(const Query& query) = 0;
};

class Slice final : public Operations {
 public:
  explicit Slice(kernel::Kernel& kernel) : kernel_(kernel) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // Reads the latency cache from `path` (delays.json) and saves it there.
  void LoadDelays(const std::filesystem::path& path) { delays_.Load(path); }

  // --- group edits ---
  // Adds the group, or replaces the one of that name in its place.
  api::Result<api::Change> SetGroup(const api::GroupSet& req) override;
  // Removes a group nothing refers to any more.
  api::Result<api::Change> RemoveGroup(const api::GroupRemove& req) override;

  // --- group states, selection, delay tests and the latency cache ---
  // Every group's state; asks the engine before taking the lock.
  api::Result<std::vector<core::GroupState>> Groups() override;
  // Switches a select group's member by hand (engine, state.json, event).
  api::Result<api::Change> Select(const api::SelectRequest& req) override;
  // Latency tests through the running engine; fills the latency cache.
  api::Result<api::TestResult> Test(const core::Context& ctx, const api::TestRequest& req) override;
  // A smart group's view of one destination.
  api::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, const api::GroupProbeRequest& req) override;
  // "GET /v1/delays": "max_age" seconds (absent or empty: 600, 0: all).
  api::Result<api::Delays> DelaysQuery(const Query& query) override;
  // The latency cache's entries of the last ten minutes. Takes no lock but
  // the cache's own, so it may be called with the main lock held.
  api::Delays Delays() const;
  // The same over the last `within`.
  std::map<std::string, api::NodeDelay> RecentDelays(std::chrono::nanoseconds within) const;
  // The latency cache itself (its own lock is innermost).
  DelayCache& DelayCacheRef() { return delays_; }

 private:
  kernel::Kernel& kernel_;  // set once at construction
  DelayCache delays_;       // its own lock, innermost
};

// The group types a profile may hold, in the order messages list them.
inline constexpr std::array<std::string_view, 5> kGroupTypes = {"select", "url-test", "fallback", "load-balance",
                                                                "smart"};

// The checks of a group set that need no profile; answers the group with
// its name trimmed.
api::Result<profile::Group> CheckGroupSet(profile::Group g);

// Every place of `p` that names `name`, as readable texts, in this order:
// other groups' proxies, via entries (by node name), rules, listeners and
// sub-rule tables, the global policy, network policies' selections.
std::vector<std::string> GroupRefs(const profile::Profile& p, std::string_view name);

// Listeners whose policy is `name` ("listener L"), then sub-rule lines
// whose policy is `name` ("sub-rule table T: line"), tables by name.
std::vector<std::string> ListenerRefs(const profile::Profile& p, std::string_view name);

// The rows of the route table this slice answers: "GET /v1/groups",
// "POST /v1/groups/set", "POST /v1/groups/probe", "POST /v1/groups/remove",
// "POST /v1/groups/select", "GET /v1/delays" and "POST /v1/test".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::groups

#endif  // OSTREL_INTERNAL_DAEMON_GROUPS_GROUPS_H_
