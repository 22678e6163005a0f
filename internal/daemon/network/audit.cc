// The network audit: the system's side, the helper's change record and
// the findings drawn from both.

#include <string>
#include <utility>
#include <vector>

#include "internal/daemon/network/network.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::network {

namespace {

using namespace std::chrono_literals;

// Gathers a network report within a time limit, adds findings from the helper's change record and
// the profile's bypass setting, and redacts the result on request. Targets are checked first, so a
// bad request costs no collection. Findings are appended to the same report step by step, and
// redaction comes last so that it works on the finished report.
constexpr std::size_t kMaxTargets = 16;
constexpr auto kCollectLimit = 15s;

netaudit::Finding Find(std::string id, std::string severity, std::string summary) {
  return {.id = std::move(id), .severity = std::move(severity), .summary = std::move(summary)};
}

void AddChanges(netaudit::Report& r, const failure::Result<std::string>& state) {
  // A record that could not be fetched becomes an info finding; the audit itself still succeeds.
  if (!state) {
    r.findings.push_back(Find("helper_journal_unavailable", "info",
                              "The helper change record is unavailable; it may need an update or may not have run."));
    return;
  }
  auto t = tree::ReadJSON(*state);
  // Text that does not parse or decode adds nothing, and the report's changes stay unset.
  if (!t) return;
  auto c = tree::Decode<netaudit::Changes>(*t);
  if (!c) return;
  if (c->session) {
    for (const netaudit::Finding& f : c->session->residuals) r.findings.push_back(f);
  }
  if (c->dns) {
    for (const auto& [service, e] : c->dns->services) {
      // Only these three statuses lead to a warning; a service in another state is passed over
      // here but stays in the changes below.
      if (e.status != "failed" && e.status != "pending" && e.status != "external_change") continue;
      r.findings.push_back(Find("dns_recovery", "warning",
                                strfmt::Sprintf("DNS change record: %s. Inspect the service recovery record.", e.status)));
    }
  }
  // Moved last, because the loops above still read from it.
  r.changes = std::move(*c);
}

}  // namespace

api::Result<netaudit::Report> Slice::NetworkAudit(const core::Context& ctx, const std::vector<std::string>& targets,
                                                  bool redact) {
  if (targets.size() > kMaxTargets) {
    return std::unexpected(api::NewError(api::kBadRequest, "too many audit targets", "use at most 16 IP addresses"));
  }
  for (const std::string& t : targets) {
    // Only IP literals pass, so a host name is refused here and never looked up.
    if (!netaddr::Addr::Parse(t)) {
      return std::unexpected(api::NewError(api::kBadRequest, "invalid audit target",
                                           "pass IP literals; this read-only audit does not resolve names"));
    }
  }
  const core::Context within = ctx.WithTimeout(kCollectLimit);
  // A collector supplied through the peers takes the place of the built-in one; both get the same
  // deadline.
  netaudit::Report r = peers_.collect ? peers_.collect(within, targets) : netaudit::Collect(within, targets);
  if (peers_.network_state) {
    // The peer may also have no state to give, and then no finding about the record is added.
    if (auto state = peers_.network_state()) AddChanges(r, *state);
  }
  {
    // Locked in a block of its own, after the slow collection, so the kernel is not held up for as
    // long as 15 seconds.
    auto lock = kernel_.Lock();
    r.tailscale_bypass = kernel_.ProfileLocked().tun_preserve_tailscale;
  }
  // Reads the bypass flag set just above to choose the ending of the warning, so the order
  // matters.
  for (const std::string& sw : r.known_software) {
    if (sw != "tailscale") continue;
    r.findings.push_back(Find(
        "tailscale_coexistence", "warning",
        std::string("Tailscale is running. Its own outbound connections and DNS need coexistence testing; exit-node "
                    "mode is not supported alongside enhanced mode.") +
            (r.tailscale_bypass ? " The opt-in Tailscale bypass is configured."
                                : " Tailscale bypass is not configured; review settings before enabling enhanced mode.")));
  }
  if (redact) return netaudit::Redact(r);
  return r;
}

}  // namespace ostrel::daemon::network
