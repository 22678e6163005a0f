/*
 * Turns a subscription link into an update or an add. The exact address decides: a stored match is
 * refreshed through UpdateSubscriptions and keeps its own name, while an unknown address goes to
 * AddSubscription under a free name. Both of these take the kernel lock themselves, so the lookups
 * here hold it only in short scopes and release it before either call.
 */
#include "internal/daemon/subscriptions/install.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/subscriptions/subscriptions.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::subscriptions {

std::string UniqueSubName(const profile::Profile& p, std::string_view name) {
  std::set<std::string, std::less<>> taken;
  for (const profile::Subscription& s : p.subscriptions) taken.insert(s.name);
  if (!taken.contains(name)) return std::string(name);
  // The loop ends because the set of taken names is finite: with "Work" and "Work 2" taken, i = 2
  // fails and i = 3 gives "Work 3".
  for (std::size_t i = 2;; ++i) {
    std::string next = strfmt::Sprintf("%s %d", name, i);
    if (!taken.contains(next)) return next;
  }
}

std::string Slice::SubscriptionWithURL(std::string_view url) {
  auto lock = kernel_.Lock();
  for (const profile::Subscription& s : kernel_.ProfileLocked().subscriptions) {
    if (s.url == url) return s.name;
  }
  return "";
}

api::Result<api::Change> Slice::InstallSubscription(const api::SubscriptionInstall& req) {
  // The link's caller may go away; the install runs to its own end.
  const core::Context ctx = core::Context().WithTimeout(kInstallLimit);

  if (const std::string known = SubscriptionWithURL(req.url); !known.empty()) {
    OSTREL_TRY_ASSIGN(auto results, UpdateSubscriptions(ctx, {known}));
    for (const api::SubscriptionUpdateResult& r : results) {
      // Only one name was asked for, so a non-empty error is the failure of this very
      // subscription.
      if (r.error.empty()) continue;
      api::Error e = api::NewError(api::kUnavailable, fmt::format("update {}: {}", known, r.error),
                                   "check the subscription on the Subscriptions page", true);
      e.reason_code = r.error_code;
      e.reason_args = r.error_args;
      return std::unexpected(std::move(e));
    }
    auto lock = kernel_.Lock();
    api::Change c;
    c.applied = true;
    c.changed = true;
    c.revision = kernel_.RevisionLocked();
    c.summary = "subscriptions updated";
    c.summary_code = "sub.updated";
    return c;
  }

  api::SubscriptionAdd add;
  {
    auto lock = kernel_.Lock();
    const profile::Profile& prof = kernel_.ProfileLocked();
    add.name = UniqueSubName(prof, req.name);
    // The first select group in profile order wins; with none, add.group stays empty and the
    // subscription joins no group.
    for (const profile::Group& g : prof.groups) {
      if (g.type != "select") continue;
      add.group = g.name;
      break;
    }
  }
  add.url = req.url;
  add.interval = std::string(kInstallInterval);
  add.update = true;
  return AddSubscription(ctx, add);
}

}  // namespace ostrel::daemon::subscriptions
