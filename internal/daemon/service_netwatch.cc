// The network watch: reading the network, recording it, and what a change
// of network does to the overlay and the running engine.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/dual/dual.h"
#include "internal/daemon/base/engine.h"
#include "internal/daemon/network/netwatch.h"
#include "internal/daemon/service.h"
#include "internal/netaudit/netaudit.h"
#include "internal/profile/rule.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {

namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5s;
constexpr auto kPhoneTick = 60s;
// A burst of notices (an address with its routes) is read once.
constexpr auto kSettle = 100ms;

std::string EffectiveMode(const NetOverlay& ov, const profile::Profile& p) {
  return ov.mode.empty() ? p.mode : ov.mode;
}

}  // namespace

bool UsesSubnet(const profile::Profile& p) {
  for (const std::string& line : p.rules) {
    auto r = profile::ParseRule(line);
    if (!r) continue;
    bool found = false;
    r->Walk([&](const profile::Rule& x) { found = found || text::EqualFold(x.type, "SUBNET"); });
    if (found) return true;
  }
  return false;
}

std::string DescribeOverlay(const NetOverlay& new_ov, const NetOverlay& old_ov) {
  if (new_ov.policy.empty()) {
    return strfmt::Sprintf("left the network of %q: back to your own settings", old_ov.policy);
  }
  std::vector<std::string> parts;
  if (!new_ov.mode.empty()) parts.push_back("mode " + new_ov.mode);
  for (const auto& [group, member] : new_ov.sel) parts.push_back(group + " → " + member);  // a std::map: sorted
  return strfmt::Sprintf("on the network of %q: %s", new_ov.policy, text::Join(parts, ", "));
}

failure::Result<netinfo::Snapshot> Service::ReadNetwork(const core::Context& ctx) {
  if (net_read_) return net_read_(ctx);
  return netinfo::Current();
}

void Service::RefreshNetwork(const core::Context& ctx) {
  auto snap = ReadNetwork(ctx);
  if (!snap) return;
  SetNetwork(*snap);
}

void Service::SetNetwork(const netinfo::Snapshot& snap) {
  bool changed = true;
  {
    std::lock_guard lock(net_mu_);
    if (net_known_) changed = net_snap_.Fingerprint() != snap.Fingerprint();
    net_snap_ = snap;
    net_known_ = true;
  }
  if (!changed) return;
  std::lock_guard lock(mu_);
  OnNetworkLocked(snap);
}

void Service::OnNetworkLocked(const netinfo::Snapshot& snap) {
  const NetOverlay old_ov = net_ov_;
  NetOverlay new_ov = OverlayFor(*prof_, true, old_ov, snap);
  const bool subnet = UsesSubnet(*prof_);
  if (new_ov.policy == old_ov.policy && new_ov.def == old_ov.def && !subnet) return;
  const bool running = core_->Running();
  const bool reload = running && (EffectiveMode(old_ov, *prof_) != EffectiveMode(new_ov, *prof_) || subnet);
  // Remembered while the old overlay is in force, so that its choices are
  // not taken for the user's.
  if (reload) CaptureSelection(old_ov);
  net_ov_ = new_ov;
  if (new_ov.policy != old_ov.policy) {
    if (!new_ov.policy.empty()) {
      EventCode("network", "netpolicy.applied", {{"name", new_ov.policy}}, DescribeOverlay(new_ov, old_ov));
    } else {
      RecordText("network", DescribeOverlay(new_ov, old_ov));
    }
  }
  PublishStatusLocked();
  if (!running) return;
  if (reload) {
    const std::string reason = new_ov.policy.empty() ? "network changed" : "network policy " + new_ov.policy;
    if (auto s = ReloadLocked(reason, false); !s) Record("network", "reload failed: %v", s.error().message);
    return;
  }
  MoveSelectionsLocked(old_ov, new_ov);
}

void Service::MoveSelectionsLocked(const NetOverlay& old_ov, const NetOverlay& new_ov) {
  std::map<std::string, std::string> moves;
  std::optional<std::vector<core::GroupState>> groups;
  for (const auto& [group, member] : old_ov.sel) {
    if (new_ov.sel.contains(group)) continue;
    if (auto it = st_.selected.find(group); it != st_.selected.end()) {
      moves[group] = it->second;
    } else if (auto w = want_sel_.find(group); w != want_sel_.end()) {
      moves[group] = w->second;
    } else {
      // Never chosen by the user: back to the member the group starts on,
      // so that leaving the network leaves nothing of the policy behind.
      if (!groups) groups = core_->Groups().value_or(std::vector<core::GroupState>{});
      for (const core::GroupState& g : *groups) {
        if (g.name == group && !g.members.empty()) moves[group] = g.members.front();
      }
    }
  }
  for (const auto& [group, member] : new_ov.sel) {
    auto it = old_ov.sel.find(group);
    if (it == old_ov.sel.end() || it->second != member) moves[group] = member;
  }
  for (const auto& [group, member] : moves) {
    if (!core_->Select(group, member)) continue;
    (void)CloseThrough(*core_, group, member);
  }
}

void Service::NetworkChanged() {
  std::lock_guard lock(nudge_mu_);
  nudged_ = true;
  nudge_cv_.notify_one();
}

void Service::WatchNetwork(const core::Context& ctx) {
  RefreshNetwork(ctx);
  if (platform_ == "ios" || platform_ == "android") {
    auto reg = ctx.OnCancel([this] {
      std::lock_guard lock(nudge_mu_);
      nudge_cv_.notify_all();
    });
    while (!ctx.Done()) {
      {
        std::unique_lock lock(nudge_mu_);
        nudge_cv_.wait_for(lock, kPhoneTick, [&] { return nudged_ || ctx.Done(); });
        nudged_ = false;
      }
      if (!ctx.Done()) RefreshNetwork(ctx);
    }
    return;
  }
  std::unique_ptr<network::Notices> notices = network::Notices::Open();
  const Ticker tick = notices ? Ticker() : IntervalTicker(kTick);
  network::NetWatch watch(network::LocalKey(), std::chrono::steady_clock::now(), Now());
  auto next = std::chrono::steady_clock::now() + kTick;
  while (!ctx.Done()) {
    if (!notices) {
      if (!tick(ctx)) return;
    } else if (auto now = std::chrono::steady_clock::now(); now < next) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      const network::Notices::Seen seen = notices->Wait(ctx, left, kSettle);
      if (seen == network::Notices::Seen::kStopped) return;
      if (seen != network::Notices::Seen::kNothing &&
          watch.Notice(network::LocalKey(), seen == network::Notices::Seen::kRoute, std::chrono::steady_clock::now())) {
        RefreshNetwork(ctx);
      }
      continue;
    } else {
      next = now + kTick;
    }
    if (watch.Step(network::LocalKey(), std::chrono::steady_clock::now(), Now())) RefreshNetwork(ctx);
  }
}

std::optional<failure::Result<std::string>> Service::NetworkState() {
  if (auto* r = dynamic_cast<dual::NetworkReporter*>(core_.get())) return r->NetworkState();
  if (auto* d = dynamic_cast<dual::Core*>(core_.get())) return d->NetworkState();
  return std::nullopt;
}

void Service::RecordNetworkRecovery() {
  auto state = NetworkState();
  if (!state || !*state) return;
  auto t = tree::ReadJSON(**state);
  if (!t) return;
  auto changes = tree::Decode<netaudit::Changes>(*t);
  if (!changes) return;
  int restored = 0, external = 0, pending = 0;
  if (changes->dns) {
    for (const auto& [name, e] : changes->dns->services) {
      if (e.status == "restored") ++restored;
      if (e.status == "external_change") ++external;
      if (e.status == "failed" || e.status == "pending") ++pending;
    }
  }
  Record("network",
         "DNS recovery record: %d restored, %d external changes preserved, %d pending; inspect network audit for details",
         restored, external, pending);
}

}  // namespace ostrel::daemon
