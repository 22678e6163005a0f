// The kernel's side of restores: validation with the restore's state put in
// place and taken back, the installation through the change transaction,
// and the secret store.

#include <filesystem>
#include <mutex>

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

api::Result<void> Service::CheckRestoreLocked(const profile::Profile& p,
                                              const std::map<std::string, std::string>& selected,
                                              const std::map<std::string, SubCache>& fetched) {
  // What resolution and compilation read or write, set aside and put back
  // on every way out.
  auto old_sel = st_.selected;
  auto old_ov = net_ov_;
  auto old_want = want_sel_;
  auto old_files = compiled_files_;
  Caches old_subs = PutFetched(subs_, fetched);
  st_.selected = selected;
  {
    auto [snap, known] = Network();
    net_ov_ = OverlayFor(p, known, net_ov_, snap);
  }
  api::Result<void> out;
  auto resolved = Resolve(p);
  if (!resolved) {
    out = std::unexpected(api::NewError(api::kInvalid, "backup profile validation failed",
                                        "check node, group, subscription and rule references"));
  } else {
    for (const auto& [group, member] : selected) {
      const profile::ResolvedGroup* g = nullptr;
      for (const auto& rg : resolved->groups) {
        if (rg.name == group) g = &rg;
      }
      if (!g || g->type != "select" || std::find(g->members.begin(), g->members.end(), member) == g->members.end()) {
        out = std::unexpected(
            api::NewError(api::kInvalid, fmt::format("unavailable saved selection in group {}", strfmt::Quote(group)),
                          "refresh the required subscriptions before previewing again"));
        break;
      }
    }
    if (out && !Build(p, net_ov_, true)) {
      out = std::unexpected(api::NewError(api::kInvalid, "backup core validation failed",
                                          "check node, group, rule and resource settings"));
    }
  }
  st_.selected = std::move(old_sel);
  net_ov_ = std::move(old_ov);
  want_sel_ = std::move(old_want);
  compiled_files_ = std::move(old_files);
  TakeFetchedBack(subs_, fetched, std::move(old_subs));
  rules_->LayerFixup();
  return out;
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
