/*
 * Changes the profile's routing mode. SetMode refuses an unknown word before it takes the kernel
 * lock, then sets the mode on a clone of the profile. A dry run goes through ApplyConfig, a real
 * change through ApplyOwnMode.
 */
#include "internal/daemon/nodes/mode.h"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::nodes {

bool IsMode(std::string_view mode) { return mode == "rule" || mode == "global" || mode == "direct"; }

api::Result<api::Change> Slice::SetMode(std::string_view mode, bool dry_run) {
  if (!IsMode(mode)) {
    return std::unexpected(api::NewError(api::kBadRequest,
                                         fmt::format("mode {}: want rule, global or direct", strfmt::Quote(mode)),
                                         "mode is rule, global or direct"));
  }

  auto lock = kernel_.Lock();
  profile::Profile p = kernel_.ProfileLocked().Clone();
  p.mode = std::string(mode);
  const Summary sum = Sum(kModeSet, "mode", std::string(mode));
  if (dry_run) return kernel_.ApplyConfig(std::move(p), true, sum, "");

  // Called even if the profile already has this mode, because a network policy may have laid
  // another over it.
  kernel::ChangeAnswer a = kernel_.ApplyOwnMode(std::move(p), sum);
  if (a.error) return std::unexpected(std::move(*a.error));
  return std::move(a.change);
}

}  // namespace ostrel::daemon::nodes
