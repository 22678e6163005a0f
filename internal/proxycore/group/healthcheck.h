#ifndef OSTREL_INTERNAL_PROXYCORE_GROUP_HEALTHCHECK_H_
#define OSTREL_INTERNAL_PROXYCORE_GROUP_HEALTHCHECK_H_

// Periodic URL tests of a member list into the instance's history store:
// the loop of the "urltest" group, usable by any group. Members are tested
// once the checker starts and then every `interval` while the group is in
// use; after `idle` without Touch() the tests pause until the next Touch().
//
// History entries are keyed by each member's real tag (adapter::RealTag):
// a member that is itself a group stands for the outbound it uses now.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/group/urltest.h"

namespace ostrel::proxycore::group {

// Tests every member with `tester` at once on `burst` (a context's
// BurstExecutor), each within `timeout`, and waits for all on the caller's
// executor: one result per member, in member order. The burst's reactor is
// first made to hold a socket record per member, so that a burst context
// kept alive afterwards holds none of them among its freed memory.
Awaitable<std::vector<failure::Result<std::uint16_t>>> TestEach(Executor burst,
                                                                std::span<adapter::Outbound* const> members,
                                                                std::shared_ptr<URLTester> tester,
                                                                std::chrono::steady_clock::duration timeout);

// Tests every member with `tester` at once (each within `timeout`); stores
// each answer in the history store under the member's real tag and forgets
// those that failed. Member tag -> delay for those that answered.
Awaitable<std::map<std::string, std::uint16_t>> TestMembers(adapter::Context& ctx, const adapter::Logger& log,
                                                            std::span<adapter::Outbound* const> members,
                                                            std::shared_ptr<URLTester> tester,
                                                            std::chrono::steady_clock::duration timeout =
                                                                kDefaultTestTimeout);

class HealthChecker {
 public:
  using Clock = std::chrono::steady_clock;

  // `url` empty: kDefaultTestURL; `interval` zero: 3 minutes. `after_round`
  // runs after every round of tests (a group re-picks its member there).
  HealthChecker(adapter::Context& ctx, adapter::Logger log, std::vector<adapter::Outbound*> members, std::string url,
                Clock::duration interval, Clock::duration idle, std::function<void()> after_round = {});
  HealthChecker(const HealthChecker&) = delete;
  HealthChecker& operator=(const HealthChecker&) = delete;

  // Makes the tester (an https URL reads the system's roots); fails as
  // URLTester::New. Call at the start stage.
  failure::Status Prepare();
  // Begins the loop on one of the instance's executors.
  void Start();
  // Marks the group in use; wakes the loop when it paused.
  void Touch();
  // Tests every member now.
  Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> TestNow();
  // Stops the loop at its next step; safe twice and before Start.
  void Close();

  const std::vector<adapter::Outbound*>& members() const { return members_; }

 private:
  bool Idle() const;
  Awaitable<void> Loop();

  adapter::Context& ctx_;
  adapter::Logger log_;
  std::vector<adapter::Outbound*> members_;
  std::string url_;
  Clock::duration interval_;
  Clock::duration idle_;
  std::function<void()> after_round_;
  std::shared_ptr<URLTester> tester_;  // set by Prepare
  std::atomic<Clock::rep> last_used_{0};
  std::atomic<bool> running_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace ostrel::proxycore::group

#endif  // OSTREL_INTERNAL_PROXYCORE_GROUP_HEALTHCHECK_H_
