// Subscription updates: by hand, from a link that is already known, and on
// the background schedule with its back-off after failures.

#include "internal/daemon/subscriptions/subscriptions.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/daemon/base/http.h"
#include "internal/daemon/subscriptions/usage.h"
#include "internal/duration/duration.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::subscriptions {

namespace {

using namespace std::chrono_literals;

// The first retry after a failure; each further failure doubles it.
constexpr std::chrono::nanoseconds kFirstRetry = 5min;

// How long after `base` a subscription with this interval and this many
// failures in a row is due again.
std::chrono::nanoseconds WaitFor(std::chrono::nanoseconds interval, std::int64_t failures) {
  if (failures <= 0) return interval;
  std::chrono::nanoseconds wait = kFirstRetry;
  for (std::int64_t i = 1; i < failures && wait < interval; ++i) wait *= 2;
  return std::min(wait, interval);
}

}  // namespace

api::Result<std::vector<api::SubscriptionUpdateResult>> Slice::UpdateSubscriptions(
    const core::Context& ctx, const std::vector<std::string>& names) {
  struct Chosen {
    std::string name;
    std::string url;
  };
  std::vector<Chosen> chosen;
  {
    auto lock = kernel_.Lock();
    const std::set<std::string_view> want(names.begin(), names.end());
    std::set<std::string_view> seen;
    for (const auto& sub : kernel_.ProfileLocked().subscriptions) {
      if (!names.empty() && !want.contains(sub.name)) continue;
      if (!seen.insert(sub.name).second) continue;
      chosen.push_back({sub.name, sub.url});
    }
  }
  if (chosen.empty()) {
    return std::unexpected(
        api::NewError(api::kNotFound, "no matching subscription", "`ostrel sub list` shows subscriptions"));
  }

  // The downloads run without the lock, one after another.
  std::vector<std::expected<SubCache, FetchError>> got;
  std::vector<api::SubscriptionUpdateResult> results;
  got.reserve(chosen.size());
  results.reserve(chosen.size());
  for (const auto& c : chosen) {
    auto fetched = Fetch(ctx, c.url);
    api::SubscriptionUpdateResult r;
    r.name = c.name;
    if (fetched) {
      r.format = fetched->format;
      r.nodes = static_cast<std::int64_t>(fetched->nodes.size());
      for (const auto& s : fetched->skipped) r.skipped.push_back({s.item, s.reason});
    } else {
      r.error = fetched.error().msg;
      r.error_code = fetched.error().code;
      r.error_args = fetched.error().args;
    }
    results.push_back(std::move(r));
    got.push_back(std::move(fetched));
  }

  auto lock = kernel_.Lock();
  // The records the new downloads replace, to put back when the new node
  // lists cannot be applied.
  struct Prior {
    std::string name;
    SubCache record;
    std::string alerted;  // the word the new record notified, kept on put-back
  };
  std::vector<Prior> prior;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const std::string& name = chosen[i].name;
    if (got[i]) {
      const SubCache& old = kernel_.LoadSub(name);
      SubCache next = std::move(*got[i]);
      next.alerted = old.alerted;
      if (next.usage) {
        AlertStep step = NextAlert(name, old.alerted, *next.usage, kernel_.Now());
        if (step.note) kernel_.EventCode("subscription", step.note->code, step.note->args, step.note->text);
        next.alerted = std::move(step.word);
      }
      prior.push_back({name, old, next.alerted});
      if (auto saved = kernel_.SaveSub(name, std::move(next)); !saved) {
        return std::unexpected(api::NewError(api::kInternal, saved.error().message));
      }
      continue;
    }
    const FetchError& err = got[i].error();
    SubCache rec = kernel_.LoadSub(name);
    rec.last_error = err.msg;
    rec.last_error_code = err.code;
    rec.last_error_args = err.args;
    rec.last_attempt = kernel_.Now();
    ++rec.failures;
    const auto kept = static_cast<std::int64_t>(rec.nodes.size());
    (void)kernel_.SaveSub(name, std::move(rec));
    kernel_.Record("subscription", "%s: update failed (%s); still using its %d cached node(s)", name, err.msg, kept);
  }
  if (prior.empty()) return results;

  kernel::ChangeAnswer answer = kernel_.ApplyConfigAnswer(kernel_.ProfileLocked().Clone(), false,
                                                          Summary{"sub.updated", "subscriptions updated", {}}, "");
  if (!answer.error) return results;
  if (answer.change.applied) return std::unexpected(std::move(*answer.error));

  // The profile does not take the new nodes: the old records stay in use,
  // with the refusal counted as a failed attempt so the back-off applies.
  api::Error e = std::move(*answer.error);
  std::vector<std::string> put_back;
  const core::Instant now = kernel_.Now();
  for (auto& p : prior) {
    SubCache rec = std::move(p.record);
    rec.alerted = std::move(p.alerted);
    rec.last_error = "the new nodes were not applied: " + e.message;
    rec.last_error_code.clear();
    rec.last_error_args.clear();
    rec.last_attempt = now;
    ++rec.failures;
    const auto kept = static_cast<std::int64_t>(rec.nodes.size());
    (void)kernel_.SaveSub(p.name, std::move(rec));
    kernel_.Record("subscription", "%s: update not applied (%s); still using its %d cached node(s)", p.name,
                   e.message, kept);
    put_back.push_back(p.name);
  }
  e.message = strfmt::Sprintf("update %s: %s; the previous nodes stay in use", text::Join(put_back, ", "), e.message);
  return std::unexpected(std::move(e));
}

std::vector<std::string> Slice::DueSubscriptionsLocked(core::Instant now) {
  std::vector<std::string> due;
  for (const auto& sub : kernel_.ProfileLocked().subscriptions) {
    auto interval = duration::Parse(sub.interval);
    if (!interval || *interval <= std::chrono::nanoseconds::zero()) continue;
    const SubCache& c = kernel_.LoadSub(sub.name);
    // A record never downloaded has a zero time, so it is due at once
    // unless failed attempts put it in back-off.
    core::Instant base = c.updated_at.value_or(core::Instant());
    if (c.failures > 0 && c.last_attempt && *c.last_attempt > base) base = *c.last_attempt;
    if (base.IsZero() || now.at - base.at >= WaitFor(*interval, c.failures)) due.push_back(sub.name);
  }
  return due;
}

void Slice::AutoUpdate(const core::Context& ctx) {
  std::vector<std::string> due;
  {
    auto lock = kernel_.Lock();
    due = DueSubscriptionsLocked(kernel_.Now());
  }
  // Outcomes live on in the cache records and events.
  if (!due.empty()) (void)UpdateSubscriptions(ctx, due);
}

}  // namespace ostrel::daemon::subscriptions
