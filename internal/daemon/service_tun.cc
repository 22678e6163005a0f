// Enhanced mode: the switch with its fallback to normal mode, and the
// helper's install before it.

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "internal/daemon/service.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {

namespace {

// Names matches the installer's error against these two texts, and they are also sent out as the
// message. If one is reworded here but not in the installer, that failure falls through to the
// general answer without a reason code.
constexpr std::string_view kRestartingAdmin = "restarting with administrator rights";
constexpr std::string_view kAdminNotGranted = "administrator rights were not granted";

// The installer's failure is, or wraps, one of the two known ones.
bool Names(const failure::Error& e, std::string_view known) {
  // A wrapped error must end in a colon, a space and the known text. "install: restarting with
  // administrator rights" has 45 characters and the known text 36, so the two characters at 7 are
  // compared. The size test comes first because the unsigned subtraction would wrap with fewer
  // than two characters in front.
  const std::string_view m = e.message;
  return m == known || (m.ends_with(known) && m.size() > known.size() + 1 &&
                        m.substr(m.size() - known.size() - 2, 2) == ": ");
}

bool DNSPortBusy(std::string_view text) {
  // The leading colon keeps other ports out: ":5353: bind" does not contain ":53: bind".
  return text.find(":53: bind") != std::string_view::npos && text.find("address already in use") != std::string_view::npos;
}

}  // namespace

// Called without mu_ held, since it waits on the installer and the probe and takes the lock itself
// once the helper answers. Success means the helper was seen ready, not merely that the installer
// ended well.
api::Result<void> Service::InstallHelper() {
  if (!install_helper_) {
    std::string hint = "start it from a terminal (see `ostrel schema` for the helper commands)";
    if (!helper_setup_.command.empty()) {
      hint = helper_setup_.mode == "run"
                 ? strfmt::Sprintf("run `%s` in a terminal and keep it running, then try again", helper_setup_.command)
                 : strfmt::Sprintf("run `%s` in a terminal, then try again", helper_setup_.command);
    }
    return std::unexpected(
        api::NewError(api::kUnsupported, "the Ostrel Helper is not running, and this Ostrel cannot install it itself",
                      std::move(hint)));
  }
  // The two known failures get a fixed message and a reason code, so a wrapper's prefix does not
  // reach the caller. Other failures pass on the installer's own text.
  if (auto s = install_helper_(); !s) {
    if (Names(s.error(), kRestartingAdmin)) {
      return std::unexpected(Reason(api::NewError(api::kUnavailable, std::string(kRestartingAdmin),
                                                  "Ostrel is restarting with administrator rights", true),
                                    "admin.restarting"));
    }
    if (Names(s.error(), kAdminNotGranted)) {
      return std::unexpected(Reason(api::NewError(api::kUnavailable, std::string(kAdminNotGranted),
                                                  "enhanced mode needs administrator rights; nothing changed", true),
                                    "admin.cancelled"));
    }
    return std::unexpected(api::NewError(api::kUnavailable, s.error().message,
                                         "try again; your system asks for the administrator password", true));
  }
  // The wait is counted from here, so time spent in the installer does not use it up. The deadline
  // is tested between probes, so the last round can end a little after it.
  const auto deadline = std::chrono::steady_clock::now() + helper_wait_;
  while (std::chrono::steady_clock::now() < deadline) {
    // The probe waits up to 400 ms for the helper and takes no lock.
    if (HelperState() == "ready") {
      Record("start", "Ostrel Helper installed and answering");
      std::lock_guard lock(mu_);
      // If enhanced mode was on already, the running core is reloaded so that it starts in the new
      // helper.
      if (prof_->tun && core_->Running()) {
        if (auto s = ReloadLocked("Ostrel Helper updated"); !s) {
          return std::unexpected(api::NewError(
              api::kUnavailable,
              strfmt::Sprintf("the Ostrel Helper was updated, but the core did not start in it: %s", s.error().message),
              "turn enhanced mode off and on again", true));
        }
      }
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return std::unexpected(api::NewError(api::kUnavailable, "the Ostrel Helper was installed but does not answer",
                                       "check `ostrel helper status`; reinstalling may help"));
}

api::Result<api::Change> Service::SetTUN(const api::TUNRequest& req) {
  // Turning off and dry runs skip the helper, so enhanced mode can be left while the helper does
  // not answer.
  if (req.enabled && !req.dry_run) {
    const std::string state = HelperState();
    if (state.empty()) {
      return std::unexpected(
          api::NewError(api::kUnsupported, "enhanced mode is not available in this build", "use the desktop app"));
    }
    if (state != "ready") OSTREL_RETURN_IF_ERROR(InstallHelper());
  }

  // Held to the end, so no other change made under mu_ comes between a failed switch and its
  // fallback. The running state and the old profile are read before the apply, which may change
  // both.
  std::lock_guard lock(mu_);
  const bool was_running = core_->Running();
  const profile::Profile old = prof_->Clone();
  profile::Profile next = old.Clone();
  next.tun = req.enabled;
  const Summary sum = req.enabled ? Sum("tun.on", "enhanced mode on: every app's traffic goes through Ostrel")
                                  : Sum("tun.off", "enhanced mode off: back to the system proxy");
  ChangeAnswer a = ApplyConfigAnswer(std::move(next), req.dry_run, sum, "");
  if (old.tun && !req.enabled && !req.dry_run && a.change.applied) RecordNetworkRecovery();
  // An error with `applied` set means the profile was saved but the core did not come up. That
  // case, when really turning on, goes on to the fallback; the rest is answered here.
  if (!a.error || !req.enabled || req.dry_run || !a.change.applied) {
    if (a.error) return std::unexpected(std::move(*a.error));
    return std::move(a.change);
  }

  // Saved with TUN on, but the core could not start in the helper: back to
  // normal mode so the computer stays online.
  const std::string first = a.error->message;
  // TUN is forced off because the old profile may have had it on already.
  profile::Profile normal = old.Clone();
  normal.tun = false;
  ChangeAnswer back =
      ApplyConfigAnswer(normal.Clone(), false, Sum("tun.fallback", "enhanced mode could not start; back to normal mode"), "");
  // An error in `back` alone is not a failed fallback: if the profile was saved with TUN off, the
  // code below still tries to start the core.
  if (!back.change.applied || prof_->tun) {
    // The saved profile still has TUN on: say so, never "back to normal".
    const std::string second = back.error ? back.error->message : std::string("the profile was not saved");
    EventCode("start", "tun.fallback_failed", {{"error", first}, {"fallback_error", second}},
              strfmt::Sprintf("enhanced mode could not start (%s), and going back to normal mode failed (%s)", first,
                              second));
    return std::unexpected(api::NewError(
        api::kUnavailable,
        strfmt::Sprintf("enhanced mode could not start: %s; going back to normal mode failed too: %s", first, second),
        "enhanced mode is still on in the profile: run `ostrel tun off`, then check `ostrel event list` and the "
        "helper log",
        true));
  }
  // A core that was stopped before the switch stays stopped.
  if (was_running && !core_->Running()) {
    if (auto built = Build(*prof_); built && PickCore(*prof_)) {
      (void)StartCore(*built);
      SelectWanted();
    }
  }
  EventCode("start", "tun.failed", {{"error", first}},
            strfmt::Sprintf("enhanced mode could not start (%s); back to normal mode", first));
  return std::unexpected(api::NewError(
      api::kUnavailable, strfmt::Sprintf("enhanced mode could not start: %s", first),
      DNSPortBusy(first) ? "another program answers DNS on this computer's port 53 (another Ostrel in enhanced mode, "
                           "or a VPN or DNS tool): turn its enhanced/TUN mode or DNS server off and try again"
                         : "Ostrel went back to normal mode; `ostrel event list` and the helper log say more",
      true));
}

}  // namespace ostrel::daemon
