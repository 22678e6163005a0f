#ifndef OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_SUBSCRIPTIONS_H_
#define OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_SUBSCRIPTIONS_H_

// The subscriptions slice: the subscription list, adding (and installing
// from a link) and removing subscriptions, their downloads with the plan
// headers, updates by hand and on schedule, and edits with their preview.
// The routes call it through `Operations`; it reaches the profile and the
// cache records through the kernel.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/base/summary.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::subscriptions {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // "GET /v1/subscriptions": URLs in the clear only with `secrets`.
  virtual api::Result<std::vector<api::SubscriptionInfo>> Subscriptions(bool secrets) = 0;
  // "POST /v1/subscriptions/add"; `ctx` ends the download.
  virtual api::Result<api::Change> AddSubscription(const core::Context& ctx, const api::SubscriptionAdd& req) = 0;
  // "POST /v1/subscriptions/remove".
  virtual api::Result<api::Change> RemoveSubscription(const api::NamesRequest& req) = 0;
  // "POST /v1/subscriptions/update"; `ctx` ends the downloads.
  virtual api::Result<std::vector<api::SubscriptionUpdateResult>> UpdateSubscriptions(
      const core::Context& ctx, const std::vector<std::string>& names) = 0;
  // What an edit of a subscription's settings would do; saves nothing.
  virtual api::Result<api::SubscriptionPreview> PreviewSubscription(const api::SubscriptionSet& req) = 0;
  virtual api::Result<api::Change> SetSubscription(const api::SubscriptionSet& req) = 0;
};

// Node name -> country code, as the location cache holds it.
using Countries = std::map<std::string, std::string, std::less<>>;

// What the slice asks of the service's other slices, handed in at
// construction.
struct Peers {
  // The location cache's countries; takes no service lock.
  std::function<std::shared_ptr<const Countries>()> countries;
  // After an add: the nodes slice's automatic pick, when the add brought
  // the main group its first lines, noted in `change`. `before` is the live
  // profile before the add. Caller holds the lock.
  std::function<void(api::Change& change, const profile::Profile& before, std::string_view cause)> pick;
};

class Slice final : public Operations {
 public:
  // `update_every`: how often the background loop runs AutoUpdate.
  Slice(kernel::Kernel& kernel, Peers peers, std::chrono::nanoseconds update_every)
      : kernel_(kernel), peers_(std::move(peers)), update_every_(update_every) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- list, add, install and remove ---
  // The subscriptions in profile order with their download state and plan;
  // each URL masked unless `secrets`. Takes the lock.
  api::Result<std::vector<api::SubscriptionInfo>> Subscriptions(bool secrets) override;
  // Adds a subscription, downloading it first when asked (without the
  // lock), and points the request's group at it. Takes the lock around the
  // download.
  api::Result<api::Change> AddSubscription(const core::Context& ctx, const api::SubscriptionAdd& req) override;
  // Drops the named subscriptions from the profile and their groups; their
  // cache files go after a real run. Takes the lock.
  api::Result<api::Change> RemoveSubscription(const api::NamesRequest& req) override;
  // A subscription link: updates the subscription of exactly that URL, else
  // adds it under a free name (12h, the main group), downloading it first.
  // Its own 90 s limit. Takes the lock only for short steps.
  api::Result<api::Change> InstallSubscription(const api::SubscriptionInstall& req);
  // The first subscription of exactly this URL; empty when none. Takes the
  // lock.
  std::string SubscriptionWithURL(std::string_view url);

  // --- downloads ---
  // Downloads the subscription at `url` into a fresh cache record: nodes
  // (names made unique), format, skipped entries, times, the suggested
  // interval and the plan usage. When the direct try fails and the engine
  // runs, tries once more through the main listener as an HTTP proxy. The
  // failure's text is scrubbed of the address's secrets; a body over 32 MiB
  // is "sub.format". Takes the lock only to read the listener; stores
  // nothing.
  std::expected<SubCache, FetchError> Fetch(const core::Context& ctx, std::string_view url);

  // --- updates and the automatic update ---
  // Downloads the named subscriptions (none: all of them), one after another
  // without the lock, records each outcome in its cache record (a failure
  // keeps the old nodes and counts one more failure; a new plan alert
  // notifies once) and applies the new node lists with one change
  // transaction. When that transaction fails, the records it was to bring
  // in are put back. "not_found" when no name matches. Takes the lock itself.
  api::Result<std::vector<api::SubscriptionUpdateResult>> UpdateSubscriptions(
      const core::Context& ctx, const std::vector<std::string>& names) override;
  // The background run: updates the subscriptions whose interval (shortened
  // after failures: 5 min doubling per failure) has passed by the kernel's
  // clock. Takes the lock only to decide.
  void AutoUpdate(const core::Context& ctx);
  // The names AutoUpdate would update at `now`, in profile order. Caller
  // holds the lock.
  std::vector<std::string> DueSubscriptionsLocked(core::Instant now);
  // How often the background loop runs AutoUpdate.
  std::chrono::nanoseconds UpdateEvery() const { return update_every_; }

  // --- edits with preview ---
  // What an edit of the subscription's settings would do to its cached
  // nodes: their names, which stay, and which references follow a renamed
  // node or lose a dropped one. Saves nothing. Takes the lock.
  api::Result<api::SubscriptionPreview> PreviewSubscription(const api::SubscriptionSet& req) override;
  // Applies the edit through the change transaction: references to renamed
  // nodes are rewritten, remembered selections move to the new names (also
  // in the running engine), dropped nodes still in use give warnings.
  // Takes the lock.
  api::Result<api::Change> SetSubscription(const api::SubscriptionSet& req) override;

 private:
  // The add after its download: stores the record, edits and applies.
  // Caller holds the lock.
  api::Result<api::Change> AddSubscriptionLocked(const api::SubscriptionAdd& req, std::string interval,
                                                 std::optional<SubCache> fetched);

  kernel::Kernel& kernel_;                       // set once at construction
  const Peers peers_;                            // set once at construction
  const std::chrono::nanoseconds update_every_;  // set once at construction
};

// The rows of the route table this slice answers: "GET /v1/subscriptions",
// "POST /v1/subscriptions/add", "POST /v1/subscriptions/set",
// "POST /v1/subscriptions/preview", "POST /v1/subscriptions/update" and
// "POST /v1/subscriptions/remove".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::subscriptions

#endif  // OSTREL_INTERNAL_DAEMON_SUBSCRIPTIONS_SUBSCRIPTIONS_H_
