// What the service does for the rules slice: a build check, the reload of
// the live profile, the remembered selections and downloads that fall back
// to the main listener.

#include <utility>

#include "internal/daemon/base/download.h"
#include "internal/daemon/service.h"
#include "internal/failure/try.h"

namespace ostrel::daemon {

api::Result<std::vector<std::string>> Service::BuildLocked(const profile::Profile& p) {
  OSTREL_TRY_ASSIGN(Built built, Build(p));
  return std::move(built.result.warnings);
}

failure::Status Service::ReloadLocked(std::string_view reason, bool capture) {
  if (capture) CaptureSelection();
  auto built = Build(*prof_);
  if (!built) {
    last_err_ = built.error().message;
    PublishStatusLocked();
    return failure::Fail(built.error().message);
  }
  if (auto picked = PickCore(*prof_); !picked) {
    last_err_ = picked.error().message;
    PublishStatusLocked();
    return failure::Fail(picked.error().message);
  }
  if (auto s = StartCore(*built); !s) {
    last_err_ = s.error().message;
    PublishStatusLocked();
    return s;
  }
  SelectWanted();
  RecordStartNotes(built->start_notes);
  usage_->MarkSpeedDirty();
  Record("reload", "%s; %s", reason, core::ReloadWords(*core_));
  LocateInBackground();
  return failure::Ok();
}

void Service::KeepWantedSelection(const std::string& group, const std::string& member) {
  if (auto w = want_sel_.find(group); w != want_sel_.end()) w->second = member;
}

std::optional<HTTPClient> Service::ViaOstrel() {
  if (!core_->Running()) return std::nullopt;
  failure::Result<std::pair<std::string, int>> hp;
  {
    std::lock_guard lock(mu_);
    hp = settings::ListenerHostPort(prof_->listen);
  }
  if (!hp) return std::nullopt;
  std::string host = hp->first;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return ThroughProxy(http_, host, hp->second);
}

failure::Result<std::string> Service::Download(const core::Context& ctx, std::string_view url) {
  HTTPClient direct = http_;
  direct.redirect = NoDowngrade(http_.redirect);
  auto got = DownloadHeader(ctx, url, direct);
  if (got) return std::move(got->body);
  std::optional<HTTPClient> via = ViaOstrel();
  if (!via || ctx.Done()) return std::unexpected(got.error());
  via->redirect = NoDowngrade(via->redirect);
  OSTREL_TRY_ASSIGN(auto again, DownloadHeader(ctx, url, *via));
  return std::move(again.body);
}

}  // namespace ostrel::daemon
