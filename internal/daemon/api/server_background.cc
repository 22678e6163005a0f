/*
 * Runs a service's long-lived loops on detached threads and stops them as one group. A task's
 * context ends with the caller's context or with the group's, and a count under bg_.mu tracks the
 * threads still running. A stop cancels the group first and then waits, for a limited time, until
 * that count is zero. Background starts the standard set of loops through the same path.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "internal/daemon/service.h"
#include "internal/duration/duration.h"
#include "internal/proclog/proclog.h"

namespace ostrel::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kStopWait = 15s;
constexpr auto kKickPoll = 100ms;

}  // namespace

void Service::GoBackground(const core::Context& ctx, Task task) {
  std::call_once(bg_.once, [this] { bg_.ctx = core::Context().WithCancel(); });
  core::Context tctx = ctx.WithCancel();
  // Runs at once when the group has already stopped.
  auto hook = std::make_shared<core::Context::Registration>(bg_.ctx.OnCancel([tctx] { tctx.Cancel(); }));
  {
    // Counted before the thread exists, so a stop that follows this call cannot see zero and miss
    // the task.
    std::lock_guard lock(bg_.mu);
    ++bg_.running;
  }
  std::thread([this, tctx, hook = std::move(hook), task = std::move(task)]() mutable {
    task(tctx);
    tctx.Cancel();
    hook.reset();
    // The decrement and the notification share the lock, so a waiting stop cannot read the new
    // count before the notification is sent.
    std::lock_guard lock(bg_.mu);
    --bg_.running;
    bg_.done.notify_all();
  }).detach();
}

void Service::StopBackground() { StopBackgroundWithin(kStopWait); }

void Service::StopBackgroundWithin(std::chrono::milliseconds limit) {
  // A stop may come before the first task; the shared once flag then creates the context here, and
  // tasks added later start already cancelled.
  std::call_once(bg_.once, [this] { bg_.ctx = core::Context().WithCancel(); });
  bg_.ctx.Cancel();
  std::unique_lock lock(bg_.mu);
  // One timeout ends the waiting for good: a later stop still cancels but returns here without
  // spending another limit.
  if (bg_given_up_) return;
  if (!bg_.done.wait_for(lock, limit, [this] { return bg_.running == 0; })) {
    bg_given_up_ = true;
    proclog::Printf("ostreld: background work still running after %s; shutting down anyway",
                    duration::Format(limit));
  }
}

void Service::Background(const core::Context& ctx) {
  GoBackground(ctx, [this](const core::Context& c) { WatchNetwork(c); });
  GoBackground(ctx, [this](const core::Context& c) { WatchAlerts(c); });
  GoBackground(ctx, [this](const core::Context& c) { traffic_->SampleTraffic(c); });
  GoBackground(ctx, [this](const core::Context& c) { usage_->TrackUsage(c); });
  GoBackground(ctx, [this](const core::Context& c) { usage_->PickBySpeedLoop(c); });
  // Temporary rules that are due end every few seconds.
  GoBackground(ctx, [this](const core::Context& c) { rules_->TempLoop(c); });
  GoBackground(ctx, [this](const core::Context& c) { backups_->Loop(c); });
  GoBackground(ctx, [this](const core::Context& c) { backups_->LoadWebDAVSecrets(c); });
  GoBackground(ctx, [this](const core::Context& c) { observe_->TrackRequests(c); });
  GoBackground(ctx, [this](const core::Context& c) { observe_->WatchFallback(c); });
  if (platform_ != "ios" && platform_ != "android") {
    GoBackground(ctx, [this](const core::Context& c) { observe_->TrackApps(c); });
  }
  GoBackground(ctx, [this](const core::Context& c) { modules_->ModuleLoop(c); });
  GoBackground(ctx, [this](const core::Context& c) { update_->UpdateLoop(c); });
  // Rule sets on a kick from an engine start, subscriptions every minute.
  GoBackground(ctx, [this](const core::Context& c) {
    const auto every =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(subscriptions_->UpdateEvery());
    const auto poll = std::min<std::chrono::steady_clock::duration>(kKickPoll, every);
    auto next_tick = std::chrono::steady_clock::now() + every;
    while (!c.Done()) {
      // The exchange clears the flag before the fetch, so a kick arriving during the fetch is
      // served on the next pass. A due tick passed over by this branch stays due, as next_tick is
      // unchanged.
      if (rule_kick_.exchange(false)) {
        rules_->FetchDueRuleSets(c);
      } else if (std::chrono::steady_clock::now() >= next_tick) {
        next_tick = std::chrono::steady_clock::now() + every;
        subscriptions_->AutoUpdate(c);
        // Rule sets that are due follow the subscriptions.
        rules_->FetchDueRuleSets(c);
      }
      std::this_thread::sleep_for(poll);
    }
  });
}

}  // namespace ostrel::daemon
