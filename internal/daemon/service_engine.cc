// Engine lifecycle: where the engine runs, start, stop, shut-down, resume
// and the hand-over to the helper before an update.

#include <string>

#include "internal/core/dual/dual.h"
#include "internal/daemon/service.h"
#include "internal/portowner/issue.h"
#include "internal/version/version.h"

namespace ostrel::daemon {

namespace {

// The fixed suggestion for a busy port, by the setting that holds it.
std::string BusySuggestion(const api::StartIssue& issue) {
  const std::string& b = issue.listen;
  std::string f = issue.free_listen.empty() ? "<free address>" : issue.free_listen;
  if (issue.setting == "listen") {
    return "another program uses " + b + "; quit it, or `ostrel settings set --listen " + f + "`, then start again";
  }
  if (issue.setting == "socks_listen" || issue.setting == "http_listen") {
    std::string flag = issue.setting;
    // Setting names use underscores and flags use dashes, so `http_listen` becomes
    // `--http-listen`.
    for (auto& c : flag) {
      if (c == '_') c = '-';
    }
    return "another program uses " + b + "; quit it, move this port to " + f + " (`ostrel settings set --" + flag +
           " " + f + "`) or turn it off in Settings, then start again";
  }
  if (issue.setting == "browser_listen") {
    return "another program uses " + b + "; quit it, or set browser_listen to " + f +
           " (PUT /v1/settings or the Profile page), then start again";
  }
  // Reached for an empty or other setting name, where there is no setting to suggest changing.
  return "another program uses " + b + "; quit it and start again";
}

}  // namespace

// Reporting is an optional interface of the switch. The cast gives null both for a switch without
// it and for no switch at all, so either case answers false.
bool Service::HelperRunning() {
  if (auto* r = dynamic_cast<HelperRunningReporter*>(switch_)) return r->HelperRunning();
  return false;
}

std::string Service::HelperVersion() {
  if (auto* r = dynamic_cast<HelperVersionReporter*>(switch_)) return r->HelperVersion();
  return {};
}

// Empty means there is no switch, so no helper can be used. The readiness question carries a 400
// ms limit to keep callers from waiting long on a helper that does not answer.
std::string Service::HelperState() {
  if (switch_ == nullptr) return {};
  if (!switch_->HelperReady(core::Context().WithTimeout(std::chrono::milliseconds(400)))) return "missing";
  // The cast is checked first because `HelperVersion` returns an empty string for a switch that
  // reports no version, and that would wrongly compare as outdated.
  if (dynamic_cast<HelperVersionReporter*>(switch_) != nullptr && HelperVersion() != version::kVersion) {
    return "outdated";
  }
  return "ready";
}

// Decides whether the core belongs in the helper. Enhanced mode says yes even without a switch,
// which `PickCore` turns into an error. The later tests keep a core where it is: one being handed
// over, one left in the helper by an earlier process, or one already running there.
bool Service::WantRemote(const profile::Profile& p) {
  if (p.tun) return true;
  if (switch_ == nullptr) return false;
  if (handing_) return true;
  if (st_.helper_core && HelperRunning()) return true;
  return switch_->Remoted() && core_->Running();
}

// Moves the switch to the side `WantRemote` asks for and records a change of place. It starts
// nothing; `Start` calls it before `StartCore`, so a refusal comes back before the new
// configuration is started.
api::Result<void> Service::PickCore(const profile::Profile& p) {
  if (switch_ == nullptr) {
    if (!p.tun) return {};
    return std::unexpected(api::NewError(api::kUnsupported, "enhanced mode is not available here",
                                    "enhanced mode needs the desktop app or `ostrel daemon run` with the Ostrel Helper",
                                    false));
  }
  // Read before `UseRemote`, which may change it; the records below depend on comparing the two
  // values.
  bool before = switch_->Remoted();
  bool want = WantRemote(p);
  if (auto s = switch_->UseRemote(want); !s) {
    // A missing helper is something the user can fix, so it gets its own code and install advice
    // instead of an internal error.
    if (s.error().code == dual::kNoHelper) {
      return std::unexpected(api::NewError(
          api::kUnavailable, "enhanced mode needs administrator rights, which this Ostrel does not have",
          "install the Ostrel Helper: the app asks for the administrator password once (or run `sudo ostrel helper "
          "install`)",
          false));
    }
    return std::unexpected(api::NewError(api::kInternal, "switching cores: " + s.error().message, "", false));
  }
  bool now = switch_->Remoted();
  if (!before && now) {
    Record("start", p.tun ? "enhanced mode on: the core runs in the Ostrel Helper and takes every app's traffic"
                          : "the core keeps running in the Ostrel Helper (taken over after an update)");
  } else if (before && !now) {
    Record("start", "the core runs inside Ostrel again");
  } else if (before && now && !p.tun) {
    Record("start",
           "enhanced mode off: apps that use the system proxy go through Ostrel; the core stays in the Ostrel Helper "
           "until Ostrel restarts");
  }
  return {};
}

// Shared by `Start` and `HandOffToHelper`. If the engine refuses the configuration, it returns
// before the rules are told of a start and before `run_rules_` is replaced.
failure::Status Service::StartCore(Built& b) {
  KeepBuiltLocked(b);
  StopUnlockRun();
  if (auto s = core_->Start(b.json); !s) return s;
  rules_->EngineStartedLocked(built_geo_, built_pending_, compiled_files_);
  if (!built_pending_.empty()) rule_kick_.store(true);
  // Publishes a separate copy of the map, so later changes to `built_rules_` do not alter what
  // holders of this pointer read.
  run_rules_.store(std::make_shared<const std::map<std::string, std::string>>(built_rules_));
  return failure::Ok();
}

// Puts the remembered choices back after a start. Refused choices are ignored, so one that no
// longer fits the profile cannot make the start fail.
void Service::SelectWanted() {
  for (const auto& [group, member] : want_sel_) (void)core_->Select(group, member);
}

api::Result<api::Change> Service::Start(bool system_proxy, bool dry_run) {
  std::lock_guard lock(mu_);
  // The live choices must be read before the engine is started again; `SelectWanted` applies the
  // remembered ones afterwards.
  if (core_->Running()) CaptureSelection();
  // A start that fails before the engine runs leaves its reason in the
  // status too: at service start nobody reads the answer.
  auto failed = [&](api::Error e) {
    // A failed dry run changes neither the stored error nor the published status.
    if (!dry_run) {
      last_err_ = e.message;
      start_issue_.reset();
      PublishStatusLocked();
    }
    return std::unexpected(std::move(e));
  };
  // Building comes before `PickCore` and `StartCore`, so a profile that does not build leaves a
  // running core untouched.
  auto built = Build(*prof_);
  if (!built) return failed(std::move(built.error()));
  const std::string listen = prof_->listen;
  Summary started = Sum("core.started", "core started on %s", "listen", listen);
  Summary started_proxy = Sum("core.started_proxy", "core started on %s; system proxy on", "listen", listen);

  api::Change c;
  c.revision = rev_;
  c.changed = true;
  c.warnings = built->result.warnings;
  // A dry run ends here: the profile has been built and its warnings collected, but the switch,
  // engine and system proxy are not touched. `applied` is not set.
  if (dry_run) {
    c.dry_run = true;
    PutSummary(c, system_proxy ? started_proxy : started);
    return c;
  }
  if (auto picked = PickCore(*prof_); !picked) return failed(std::move(picked.error()));

  if (auto s = StartCore(*built); !s) {
    const std::string text = s.error().message;
    last_err_ = text;
    // Dropped first, so a failure that is not about a port does not keep showing the port issue of
    // an earlier attempt.
    start_issue_.reset();
    api::Error e = api::NewError(api::kUnavailable, text, "check that remote rule sets can be downloaded", true);
    if (auto issue = portowner::PortIssue(text, *prof_)) {
      // The holder is filled in before the issue is copied into both the status and the returned
      // error, so the two agree.
      portowner::NamePortHolder(*issue, app_exe_);
      start_issue_ = *issue;
      // A failed start counts as retryable by default, but a busy port stays busy until somebody
      // acts.
      e.retryable = false;
      e.start_issue = *issue;
      e = Reason(std::move(e), "core.port_busy", "addr", issue->listen);
      e.details = {"reason: " + issue->reason, "busy: " + issue->listen};
      if (!issue->setting.empty()) e.details.push_back("setting: " + issue->setting);
      if (!issue->free_listen.empty()) e.details.push_back("free: " + issue->free_listen);
      e.suggestion = BusySuggestion(*issue);
    }
    PublishStatusLocked();
    return std::unexpected(std::move(e));
  }

  last_err_.clear();
  start_issue_.reset();
  warnings_ = built->result.warnings;
  // Needs the new engine running, so it follows `StartCore`.
  SelectWanted();
  st_.running = true;
  Record("start", "Ostrel started on %s (mode %s)", listen, prof_->mode);
  RecordStartNotes(built->start_notes);
  usage_->MarkSpeedDirty();
  LocateInBackground();

  c.applied = true;
  PutSummary(c, started);
  if (system_proxy) {
    // The core already runs at this point, so a system proxy failure becomes a warning and the
    // start still succeeds.
    if (auto on = settings_->EnableSystemProxyLocked(); !on) {
      c.warnings.push_back("system proxy: " + on.error().message);
    } else {
      PutSummary(c, started_proxy);
    }
  }
  SaveState();
  return c;
}

// The caller holds `mu_`. The system proxy goes off first, so apps are not left pointing at a port
// where nothing listens. A failure there is kept in the outcome, `st_.system_proxy` stays true,
// and the core is stopped all the same.
StopOutcome Service::StopCoreLocked() {
  StopOutcome out;
  if (st_.system_proxy) {
    if (auto off = settings_->DisableSystemProxy(); off) {
      st_.system_proxy = false;
      out.proxy_off = true;
    } else {
      out.proxy_error = off.error();
    }
  }
  // The choices can only be read from a running core, so this comes before the stop.
  if (core_->Running()) CaptureSelection();
  if (auto s = core_->Stop(); !s) out.stop_error = s.error();
  RecordNetworkRecovery();
  st_.running = false;
  SaveState();
  return out;
}

api::Result<api::Change> Service::Stop() {
  // Called before taking `mu_`, so the run is told to stop even while another operation holds the
  // lock.
  StopUnlockRun();
  std::lock_guard lock(mu_);
  api::Change c;
  c.applied = true;
  c.revision = rev_;
  // Worked out before `StopCoreLocked`, which clears the state it depends on.
  c.changed = core_->Running() || st_.system_proxy;
  PutSummary(c, Sum("core.stopped", "core stopped"));
  Record("stop", "Ostrel stopped");
  StopOutcome out = StopCoreLocked();
  if (out.proxy_error) c.warnings.push_back("system proxy: " + out.proxy_error->message);
  if (out.proxy_off) PutSummary(c, Sum("core.stopped_proxy", "core stopped; system proxy off"));
  if (out.stop_error) {
    last_err_ = out.stop_error->message;
    PublishStatusLocked();
    Record("network", "stop or DNS recovery incomplete; inspect the network audit");
    return std::unexpected(api::NewError(api::kInternal, "stop: " + out.stop_error->message,
                                    "inspect `ostrel net audit`; retry stop to recover pending DNS", false));
  }
  return c;
}

api::Change Service::StopPreview() {
  std::lock_guard lock(mu_);
  api::Change c;
  c.dry_run = true;
  c.revision = rev_;
  c.changed = core_->Running() || st_.system_proxy;
  PutSummary(c, st_.system_proxy ? Sum("core.stopped_proxy", "core stopped; system proxy off")
                                 : Sum("core.stopped", "core stopped"));
  return c;
}

// Stops the core but saves the state as it was before, so that `Resume` in the next process knows
// what to start. A core handed to the helper is left running instead.
void Service::Shutdown() {
  StopBackground();
  bool running = false, proxy = false, helper_core = false;
  {
    std::lock_guard lock(mu_);
    running = st_.running;
    proxy = st_.system_proxy;
    // The flags are copied because `Stop` clears them. The lock ends with this block since `Stop`
    // takes `mu_` itself.
    helper_core = st_.helper_core;
  }
  usage_->Shutdown();
  if (helper_core) {
    std::lock_guard lock(mu_);
    Record("stop", "Ostrel quits for an update; the core keeps running in the Ostrel Helper");
    SaveState();
    return;
  }
  (void)Stop();
  std::lock_guard lock(mu_);
  st_.running = running;
  // The proxy is resumed only together with the core: running false and proxy true gives false.
  st_.resume_system_proxy = running && proxy;
  SaveState();
}

// Brings back what `Shutdown` saved. A failed start does not return early, because the clean-up
// below must run in either case.
failure::Status Service::Resume() {
  bool proxy = false, running = false;
  {
    std::lock_guard lock(mu_);
    proxy = st_.resume_system_proxy;
    running = st_.running;
    // Cleared once read, so the wish to turn the proxy on again is used a single time.
    st_.resume_system_proxy = false;
  }
  failure::Status result = failure::Ok();
  if (running) {
    if (auto r = Start(proxy, false); !r) {
      result = std::unexpected(failure::Error{r.error().code, r.error().message, r.error().details});
    }
  }
  std::lock_guard lock(mu_);
  // Cleared only after `Start`, because `WantRemote` reads it to find the core that was left in
  // the helper.
  if (st_.helper_core) {
    st_.helper_core = false;
    SaveState();
  }
  settings_->RepairDeadProxyLocked();
  return result;
}

// Moves a running core into the helper so that it outlives this process. It does nothing without a
// switch, a running core or a helper that is ready under a two-second limit.
void Service::HandOffToHelper() {
  std::lock_guard lock(mu_);
  if (switch_ == nullptr || !core_->Running()) return;
  if (!switch_->HelperReady(core::Context().WithTimeout(std::chrono::seconds(2)))) return;
  if (!switch_->Remoted()) {
    CaptureSelection();
    // Raised only around the build, so `WantRemote` answers yes while this configuration is made
    // although the core is still local.
    handing_ = true;
    auto built = Build(*prof_);
    handing_ = false;
    std::string failed;
    // Each step runs only if the one before succeeded, and the first failure supplies the text for
    // the record.
    if (!built) {
      failed = built.error().message;
    } else if (auto use = switch_->UseRemote(true); !use) {
      failed = use.error().message;
    } else if (auto s = StartCore(*built); !s) {
      failed = s.error().message;
    }
    if (!failed.empty()) {
      Record("update", "could not hand the core to the Ostrel Helper (%v); the proxy pauses during the update", failed);
      // True only if the switch had already moved and the start then failed. In that case the core
      // is brought back and started in this process.
      if (switch_->Remoted() && switch_->UseRemote(false)) {
        // Built again for this process: the controller address differs.
        if (auto local = Build(*prof_)) (void)StartCore(*local);
      }
      return;
    }
    SelectWanted();
  }
  // Saved for both sides of the update: `Shutdown` leaves the core running because of it, and
  // `WantRemote` in the next process looks for that core.
  st_.helper_core = true;
  SaveState();
  Record("update", "the core runs in the Ostrel Helper while Ostrel updates");
}


void Service::StopUnlockRun() { checks_->StopRun(); }

}  // namespace ostrel::daemon
