// The kernel's side of restores: validation with the restore's state put in
// place and taken back, the installation through the change transaction,
// and the secret store.

#include <filesystem>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/daemon/service.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon {
namespace fs = std::filesystem;

namespace {

using Caches = std::map<std::string, std::unique_ptr<SubCache>, std::less<>>;

// Puts copies of `fetched` in place of the caches of the same names and
// returns the ones they replaced.
Caches PutFetched(Caches& subs, const std::map<std::string, SubCache>& fetched) {
  Caches old;
  for (const auto& [name, cache] : fetched) {
    auto it = subs.find(name);
    if (it != subs.end()) old[name] = std::move(it->second);
    subs[name] = std::make_unique<SubCache>(cache);
  }
  return old;
}

// Undoes PutFetched.
void TakeFetchedBack(Caches& subs, const std::map<std::string, SubCache>& fetched, Caches old) {
  for (const auto& [name, cache] : fetched) {
    auto back = old.find(name);
    if (back != old.end()) {
      subs[name] = std::move(back->second);
    } else {
      subs.erase(subs.find(name));
    }
  }
}

}  // namespace

kernel::RestoreCheck Service::RestoreCheckLocked(const profile::Profile& p,
                                                const std::map<std::string, std::string>& selected,
                                                const std::map<std::string, SubCache>& fetched) {
  // What the lay reads or writes, set aside and put back before the lock
  // is let go; the lay's input is detached from the caches.
  auto old_sel = std::exchange(st_.selected, selected);
  auto old_ov = net_ov_;
  Caches old_subs = PutFetched(subs_, fetched);
  {
    auto [snap, known] = Network();
    net_ov_ = OverlayFor(p, known, net_ov_, snap);
  }
  api::Result<BuildInput> in = BuildInputLocked(p, net_ov_, true);
  // The resolve of `p` itself comes first, also when its lay failed.
  const profile::SubscriptionNodes nodes = in ? in->nodes : DetachedNodesLocked({&p});
  st_.selected = std::move(old_sel);
  net_ov_ = std::move(old_ov);
  TakeFetchedBack(subs_, fetched, std::move(old_subs));
  rules_->LayerFixup();

  std::shared_ptr<BuildInput> input;
  if (in) input = std::make_shared<BuildInput>(std::move(*in));
  return [this, &p, selected, nodes, input]() -> api::Result<void> {
    auto resolved = ResolveWith(p, nodes);
    if (!resolved) {
      return std::unexpected(api::NewError(api::kInvalid, "backup profile validation failed",
                                           "check node, group, subscription and rule references"));
    }
    for (const auto& [group, member] : selected) {
      const profile::ResolvedGroup* g = resolved->Group(group);
      if (!g || g->type != "select" || std::find(g->members.begin(), g->members.end(), member) == g->members.end()) {
        return std::unexpected(
            api::NewError(api::kInvalid, fmt::format("unavailable saved selection in group {}", strfmt::Quote(group)),
                          "refresh the required subscriptions before previewing again"));
      }
    }
    if (!input || !BuildFrom(std::move(*input), BuildUse::kAll)) {
      return std::unexpected(api::NewError(api::kInvalid, "backup core validation failed",
                                           "check node, group, rule and resource settings"));
    }
    return {};
  };
}

kernel::ChangeAnswer Service::ApplyRestoreLocked(profile::Profile p, const std::map<std::string, std::string>& selected,
                                                 const std::map<std::string, SubCache>& fetched,
                                                 std::vector<std::string>& warnings,
                                                 const std::function<void()>& undo) {
  const std::string old_listen = prof_->listen;
  const auto old_sel = st_.selected;
  st_.selected = selected;
  if (!WriteStateLocked()) {
    if (undo) undo();
    st_.selected = old_sel;
    return {{},
            api::NewError(api::kInternal, "could not save restored group choices",
                          "check state file permissions; recovery point was retained")};
  }
  // The fetched caches stand in place while the transaction builds.
  Caches old_subs = PutFetched(subs_, fetched);
  restoring_ = true;
  ChangeAnswer a = ApplyConfigAnswer(std::move(p), false, Summary{"restore.done", "configuration restored", {}}, "");
  restoring_ = false;
  if (!a.change.applied) {
    TakeFetchedBack(subs_, fetched, std::move(old_subs));
    if (undo) undo();
    st_.selected = old_sel;
    if (!WriteStateLocked()) {
      return {{},
              api::NewError(api::kInternal, "restore failed and group choices could not be restored",
                            "use the retained recovery point after fixing file permissions")};
    }
    return a;
  }
  for (const auto& [name, cache] : fetched) {
    if (!SaveSub(name, cache)) {
      warnings.push_back("Subscription cache could not be saved; refresh subscriptions before restarting.");
    }
  }
  if (st_.system_proxy && prof_->listen != old_listen && !settings_->EnableSystemProxyLocked()) {
    warnings.push_back("The enabled system proxy could not be updated to the restored listener.");
  }
  return a;
}

bool Service::SubscriptionHasNodesLocked(std::string_view name) { return !LoadSub(name).nodes.empty(); }

failure::Result<SubCache> Service::FetchSubscription(const core::Context& ctx, std::string_view url) {
  auto got = subscriptions_->Fetch(ctx, url);
  if (!got) return failure::Fail(got.error().msg, got.error().code);
  return std::move(*got);
}

secretstore::Store& Service::Secrets() {
  std::call_once(secrets_once_, [this] {
    if (!secrets_) secrets_ = secretstore::Open(fs::path(home_) / "secrets");
  });
  return *secrets_;
}

void Service::RememberSecret(std::string_view value) {
  if (value.empty()) return;
  std::lock_guard lock(mu_);
  if (std::find(extra_secrets_.begin(), extra_secrets_.end(), value) != extra_secrets_.end()) return;
  extra_secrets_.emplace_back(value);
  UpdateSecretsLocked();
}

}  // namespace ostrel::daemon
