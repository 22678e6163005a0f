// The subscription list, adding and removing subscriptions.

#include "internal/daemon/subscriptions/subscriptions.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/subscriptions/edit.h"
#include "internal/daemon/subscriptions/usage.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::subscriptions {
namespace {

// Used when neither the request nor the provider names an interval.
constexpr std::string_view kDefaultSubInterval = "24h";

// Exact comparison by name. On the live profile the answer holds only while the lock is held,
// which is why an add asks again after its download.
bool HasSubscription(const profile::Profile& p, std::string_view name) {
  return std::any_of(p.subscriptions.begin(), p.subscriptions.end(),
                     [&](const profile::Subscription& s) { return s.name == name; });
}

// The entries the body held that were not read: their count after the
// summary (so that "0 node(s)" never stands alone for a body of unreadable
// entries) and each with its reason among the warnings.
void NoteSkipped(api::Change& change, const std::vector<SubSkip>& skipped) {
  if (skipped.empty()) return;
  // Three unread entries turn "subscription Work added with 0 node(s)" into the same text followed
  // by "; 3 skipped while reading".
  change.summary += strfmt::Sprintf("; %d skipped while reading", skipped.size());
  for (const SubSkip& k : skipped) change.warnings.push_back(strfmt::Sprintf("skipped %q: %s", k.item, k.reason));
}

// Shared by the checks before and after the download, so both give the same code and advice.
api::Error NameTaken(std::string_view name) {
  return Reason(api::NewError(api::kInvalid, fmt::format("subscription {} exists", strfmt::Quote(name)),
                              "remove it first or pick another name"),
                "sub.exists", "name", name);
}

}  // namespace

api::Result<std::vector<api::SubscriptionInfo>> Slice::Subscriptions(bool secrets) {
  auto lock = kernel_.Lock();
  // Read once, so that the plan usage of every row is worked out against the same moment.
  const core::Instant now = kernel_.Now();
  const profile::Profile& prof = kernel_.ProfileLocked();
  std::vector<api::SubscriptionInfo> out;
  out.reserve(prof.subscriptions.size());
  for (const profile::Subscription& sub : prof.subscriptions) {
    const SubCache& c = kernel_.LoadSub(sub.name);
    api::SubscriptionInfo& i = out.emplace_back();
    i.name = sub.name;
    i.url = secrets ? sub.url : MaskURL(sub.url);
    i.interval = sub.interval;
    i.filter = sub.filter;
    i.exclude = sub.exclude;
    i.rename = sub.rename;
    i.flag = sub.flag;
    i.nodes = static_cast<std::int64_t>(c.nodes.size());
    // A record without a time gives a default Instant here, and likewise for the last attempt
    // below.
    i.updated_at = c.updated_at.value_or(core::Instant{});
    i.last_error = c.last_error;
    i.last_error_code = c.last_error_code;
    i.last_error_args = c.last_error_args;
    i.last_attempt = c.last_attempt.value_or(core::Instant{});
    i.failures = c.failures;
    i.usage = UsageInfo(c.usage, now);
    i.suggested_interval = c.suggested_interval;
    for (const SubSkip& k : c.skipped) i.skipped.push_back({k.item, k.reason});
  }
  return out;
}

// Runs in three steps: check the request, download without the lock, then lock again and let
// AddSubscriptionLocked store and apply. The profile may change during the download, so nothing
// read from it in the first step is relied on in the last.
api::Result<api::Change> Slice::AddSubscription(const core::Context& ctx, const api::SubscriptionAdd& req) {
  if (req.name.empty() || req.url.empty()) {
    return std::unexpected(api::NewError(api::kBadRequest, "name and url are required"));
  }
  // An address that does not parse is refused by the first test, which keeps the scheme from being
  // read from a failed result.
  if (auto u = netaddr::ParseURLQuiet(req.url); !u || (u->scheme != "http" && u->scheme != "https")) {
    return std::unexpected(api::NewError(api::kBadRequest, "url must be http or https"));
  }
  // Left unset when the request names none, because the provider's suggestion is known only after
  // the download. A bad interval is refused here, before any network traffic.
  std::optional<std::string> interval;
  if (!req.interval.empty()) {
    OSTREL_TRY_ASSIGN(auto norm, NormInterval(req.interval));
    interval = std::move(norm);
  }
  {
    // An early check that saves a useless download. The scope ends before Fetch, which takes the
    // lock itself to read the listener.
    auto lock = kernel_.Lock();
    if (HasSubscription(kernel_.ProfileLocked(), req.name)) return std::unexpected(NameTaken(req.name));
  }

  std::optional<SubCache> fetched;
  // A dry run never downloads, so its summary has no node count and its interval cannot come from
  // the provider.
  if (req.update && !req.dry_run) {
    auto got = Fetch(ctx, req.url);
    if (!got) {
      api::Error e = api::NewError(api::kUnavailable, fmt::format("fetch: {}", got.error().msg),
                                   "check the URL; the subscription was not added", true);
      // Replaces the flag given to NewError above: whether another try makes sense depends on the
      // kind of failure.
      e.retryable = got.error().RetryHelps();
      return std::unexpected(SubReason(std::move(e), got.error().Err()));
    }
    fetched = std::move(*got);
  }

  auto lock = kernel_.Lock();
  // The order is the request, then the provider's suggestion, then 24h. With an empty request and
  // a suggestion of 6h the subscription starts with 6h.
  if (!interval) {
    interval = fetched && !fetched->suggested_interval.empty() ? fetched->suggested_interval
                                                               : std::string(kDefaultSubInterval);
  }
  return AddSubscriptionLocked(req, std::move(*interval), std::move(fetched));
}

api::Result<api::Change> Slice::AddSubscriptionLocked(const api::SubscriptionAdd& req, std::string interval,
                                                      std::optional<SubCache> fetched) {
  // Another add of this name may have finished while the download ran; its
  // record must not be overwritten.
  if (HasSubscription(kernel_.ProfileLocked(), req.name)) return std::unexpected(NameTaken(req.name));

  std::size_t count = 0;
  std::vector<SubSkip> skipped;
  if (fetched) {
    // Count and skipped entries are copied out before the record is moved into SaveSub. The
    // optional stays engaged after that move, so the later tests of `fetched` still tell whether a
    // download took place, but its contents must not be read again.
    count = fetched->nodes.size();
    skipped = fetched->skipped;
    // Stored first: the build below takes the nodes from the caches.
    if (auto saved = kernel_.SaveSub(req.name, std::move(*fetched)); !saved) {
      // A failed save must not leave a record under a name that the profile does not have.
      kernel_.DropSubLocked(req.name);
      return std::unexpected(api::NewError(api::kInternal, saved.error().message));
    }
  }

  // All edits go to a clone; the live profile stays as it is until ApplyConfigAnswer accepts the
  // change.
  profile::Profile p = kernel_.ProfileLocked().Clone();
  p.subscriptions.push_back(profile::Subscription{.name = req.name,
                                                  .url = req.url,
                                                  .interval = std::move(interval),
                                                  .filter = req.filter,
                                                  .exclude = req.exclude,
                                                  .rename = req.rename,
                                                  .flag = req.flag});
  if (!req.group.empty()) {
    bool joined = false;
    for (profile::Group& g : p.groups) {
      if (g.name != req.group) continue;
      g.use.push_back(req.name);
      joined = true;
    }
    // An unknown group name is not an error: a select group is created with this subscription as
    // its only source.
    if (!joined) p.groups.push_back(profile::Group{.name = req.group, .type = "select", .use = {req.name}});
  }

  const Summary sum = fetched ? Sum("sub.added_nodes", "subscription %s added with %d node(s)", "name", req.name,
                                    "count", count)
                              : Sum("sub.added", "subscription %s added", "name", req.name);
  // Worked out before `p` is moved into the apply call below.
  const bool used = std::any_of(p.groups.begin(), p.groups.end(), [&](const profile::Group& g) {
    return std::find(g.use.begin(), g.use.end(), req.name) != g.use.end();
  });
  // A copy by value, because the apply may replace the live profile and the pick needs the state
  // from before the add.
  const profile::Profile before = kernel_.ProfileLocked();
  kernel::ChangeAnswer a = kernel_.ApplyConfigAnswer(std::move(p), req.dry_run, sum, "");
  if (a.error) {
    // A record whose subscription did not make it into the profile would
    // otherwise be picked up by the next add of this name.
    if (fetched && !HasSubscription(kernel_.ProfileLocked(), req.name)) kernel_.DropSubLocked(req.name);
    return std::unexpected(std::move(*a.error));
  }
  NoteSkipped(a.change, skipped);
  if ((a.change.applied || a.change.dry_run) && !used) {
    a.change.warnings.push_back(strfmt::Sprintf(
        "no group uses subscription %q, so its nodes are offered nowhere yet; `ostrel group set --name GROUP "
        "--type select --use %s` makes a group of them",
        req.name, req.name));
  }
  // A dry run or a change that was not applied must not move the user's selection.
  if (a.change.applied && !req.dry_run) peers_.pick(a.change, before, "subscription added");
  return std::move(a.change);
}

// Edits a clone of the profile, works out the warnings on that clone, applies it and only then
// deletes cache records. The lock is held throughout, so the names checked at the start are still
// right at the end.
api::Result<api::Change> Slice::RemoveSubscription(const api::NamesRequest& req) {
  auto lock = kernel_.Lock();
  std::set<std::string, std::less<>> names(req.names.begin(), req.names.end());
  std::vector<std::string> removed;
  // Keeps request order and drops repeats and unknown names: for B, A, B, X with A and B in the
  // profile, the summary names "B, A".
  for (const std::string& n : req.names) {
    if (HasSubscription(kernel_.ProfileLocked(), n) && std::find(removed.begin(), removed.end(), n) == removed.end()) {
      removed.push_back(n);
    }
  }
  // With no match at all, the requested names are joined instead, for the not-found message.
  const std::string joined = text::Join(removed.empty() ? req.names : removed, ", ");
  profile::Profile p = kernel_.ProfileLocked().Clone();
  const std::size_t had = p.subscriptions.size();
  std::erase_if(p.subscriptions, [&](const profile::Subscription& s) { return names.contains(s.name); });
  // Fails only when nothing was erased; unknown names beside a known one are passed over.
  if (p.subscriptions.size() == had) {
    return std::unexpected(api::NewError(api::kNotFound, "no subscription named " + joined));
  }
  constexpr std::string_view kFromSub = "subscription:";
  // A lines_from of "subscription:Work" is cleared when "Work" is removed, so the profile does not
  // keep pointing at a subscription that is gone.
  if (p.lines_from.starts_with(kFromSub) &&
      names.contains(std::string_view(p.lines_from).substr(kFromSub.size()))) {
    p.lines_from.clear();
  }
  // Groups stay with what is left of their "use"; the ones that come out
  // empty are named in the answer.
  std::vector<std::pair<std::string, std::vector<std::string>>> emptied;  // group, the names it used
  for (profile::Group& g : p.groups) {
    std::vector<std::string> lost;
    for (const std::string& u : g.use) {
      // Collected before the erase below, since the warning has to name what the group lost.
      if (names.contains(u)) lost.push_back(u);
    }
    if (lost.empty()) continue;
    std::erase_if(g.use, [&](const std::string& u) { return names.contains(u); });
    // One with no source of members at all is warned about by the build.
    if (g.proxies.empty() && g.use.empty() && !g.include_all && g.country.empty()) continue;
    emptied.emplace_back(g.name, std::move(lost));
  }
  std::vector<std::string> warnings;
  if (!emptied.empty()) {
    // Resolves the edited clone before it is moved away. If that fails there are simply no
    // warnings, and the apply below still decides the outcome.
    if (auto r = kernel_.Resolve(p)) {
      for (const auto& [group, lost] : emptied) {
        const profile::ResolvedGroup* g = r->Group(group);
        // A group whose members come out as REJECT alone has nothing left to offer; one that still
        // has another member needs no warning.
        if (g == nullptr || g->members != std::vector<std::string>{"REJECT"}) continue;
        warnings.push_back(strfmt::Sprintf(
            "group %q has no members without subscription %s; it rejects until you add some "
            "(`ostrel sub add --group %q` or `ostrel group set`)",
            group, text::Join(lost, ", "), group));
      }
    }
  }

  const Summary sum = Sum("sub.removed", "removed subscription(s) %s", "names", joined);
  kernel::ChangeAnswer a = kernel_.ApplyConfigAnswer(std::move(p), req.dry_run, sum, "");
  for (std::string& w : warnings) a.change.warnings.push_back(std::move(w));
  // A reload that failed after the save still removed them from the profile.
  if (a.change.applied && !req.dry_run) {
    for (const std::string& name : names) {
      // The live profile is asked again, so a record is deleted only once its subscription is
      // really gone from it.
      if (!HasSubscription(kernel_.ProfileLocked(), name)) kernel_.DropSubLocked(name);
    }
  }
  // Returned after the cleanup, because an applied change can carry an error too.
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

}  // namespace ostrel::daemon::subscriptions
