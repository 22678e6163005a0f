#include "internal/daemon/mode.h"

#include <mutex>
#include <string>

#include "internal/daemon/base/http.h"
#include "internal/daemon/service.h"

namespace ostrel::daemon {

bool IsMode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

api::Result<api::Change> Service::SetMode(std::string_view mode, bool dry_run) {
  if (!IsMode(mode)) {
    return std::unexpected(
        Errorf(api::kBadRequest, "mode is rule, global or direct", "mode %q: want rule, global or direct", mode));
  }

  std::lock_guard lock(mu_);
  profile::Profile p = prof_->Clone();
  p.mode = std::string(mode);
  const Summary sum = Sum(kModeSet, "mode", std::string(mode));
  if (dry_run) return ApplyConfig(std::move(p), true, sum, "");

  // The chosen mode wins over a network policy's at once, so the build
  // runs without the policy's mode; it comes back when nothing was applied.
  const std::string policy = net_ov_.policy;
  const std::string policy_mode = net_ov_.mode;
  net_ov_.mode.clear();
  ChangeAnswer a = ApplyConfigAnswer(std::move(p), false, sum, "");
  if (!a.change.applied && net_ov_.policy == policy) net_ov_.mode = policy_mode;
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

}  // namespace ostrel::daemon
