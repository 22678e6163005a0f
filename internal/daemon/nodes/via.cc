#include "internal/daemon/nodes/via.h"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::nodes {

api::Error NoNodeError(std::string_view name) {
  return Reason(
      api::NewError(api::kNotFound, fmt::format("no node {}", strfmt::Quote(name)), "node names: ostrel node list"),
      kReasonNodeNotFound, "name", name);
}

api::Result<api::Change> Slice::SetVia(std::string_view name, std::string_view via, bool dry_run) {
  const std::string target(text::TrimSpace(via));
  const std::string node(name);

  auto lock = kernel_.Lock();
  auto resolved = kernel_.Resolve(kernel_.ProfileLocked());
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
  if (resolved->Node(node) == nullptr) return std::unexpected(NoNodeError(node));

  profile::Profile p = kernel_.ProfileLocked().Clone();
  Summary sum;
  if (!target.empty()) {
    p.via[node] = target;
    sum = Sum(kNodeVia, "name", node, "via", target);
  } else {
    // An empty map is left out of profile.yaml.
    p.via.erase(node);
    sum = Sum(kNodeViaDirect, "name", node);
  }
  // Whether the target exists and the chain does not loop is the
  // resolution's check inside the transaction.
  return kernel_.ApplyConfig(std::move(p), dry_run, sum, "");
}

}  // namespace ostrel::daemon::nodes
