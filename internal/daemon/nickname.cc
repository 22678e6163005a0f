/*
 * Sets or clears the display name of a node in the profile, and holds the text helpers that
 * normalise a nickname and measure its length. SetNickname checks the length before it takes the
 * service's lock, then edits a clone of the profile, saves the clone and finally puts it in place
 * of the live one. A dry run follows the same path and stops just before the save, so it reports
 * the change a real run would make.
 */
#include "internal/daemon/nickname.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "internal/daemon/service.h"
#include "internal/daemon/settings_checks.h"
#include "internal/daemon/via.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

// The width of the UTF-8 sequence at s[i] and whether it is white space.
std::size_t Rune(std::string_view s, std::size_t i, bool& space) {
  std::size_t width = 1;
  // A negative result is not a code point, so it is tested before the cast to char32_t.
  const std::int32_t r = text::DecodeRune(s, i, width);
  space = r >= 0 && text::IsSpace(static_cast<char32_t>(r));
  return width;
}

}  // namespace

std::string NormalizeNickname(std::string_view s) { return text::CollapseSpace(s); }

// Counts UTF-8 sequences, not bytes: "é" stored as two bytes counts as one. The loop header
// advances n while the body advances i by the width of each sequence.
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    bool space = false;
    i += Rune(s, i, space);
  }
  return n;
}

api::Result<api::Change> Service::SetNickname(std::string_view name, std::string_view nickname, bool dry_run) {
  const std::string nick = NormalizeNickname(nickname);
  if (CharCount(nick) > kNicknameMax) {
    return std::unexpected(api::NewError(api::kBadRequest, "nickname too long", "use at most 40 characters"));
  }

  std::lock_guard lock(mu_);
  auto resolved = Resolve(*prof_);
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
  // The name is looked up in the resolved profile, so a nickname can be set for a node that
  // resolution yields and not just for one that already has an entry.
  if (resolved->Node(name) == nullptr) return std::unexpected(NoNodeError(name));

  profile::Profile p = prof_->Clone();
  const std::string key(name);
  std::string before;
  if (auto it = p.nicknames.find(key); it != p.nicknames.end()) before = it->second;
  // An empty nickname and one equal to the node's own name both mean "no nickname" and erase the
  // entry.
  const bool keep = !nick.empty() && nick != name;
  if (keep) {
    p.nicknames[key] = nick;
  } else {
    p.nicknames.erase(key);
  }
  // A stored value equal to the name was no nickname either.
  const std::string after = keep ? nick : std::string();
  // With "a" stored as the nickname of node "a", clearing it compares "" with "" and reports
  // changed as false.
  if (before == key) before.clear();

  api::Change change;
  change.dry_run = dry_run;
  change.revision = rev_;
  change.changed = after != before;
  const Summary sum = keep ? Sum(kNodeNickname, "name", key, "nickname", nick) : Sum(kNodeNicknameClear, "name", key);
  PutSummary(change, sum);
  if (dry_run) return change;

  // Saving comes before the swap: if the write fails, prof_ and rev_ still describe the old
  // profile.
  if (auto s = p.Save(std::filesystem::path(home_) / "profile.yaml"); !s) {
    return std::unexpected(api::NewError(api::kInternal, "save profile: " + s.error().message));
  }
  prof_ = std::make_unique<profile::Profile>(std::move(p));
  // The revision, the secrets and the gateway flag derive from prof_, so they are refreshed after
  // the swap and under the same lock.
  rev_ = Revision(*prof_);
  UpdateSecretsLocked();
  gateway_on_.store(prof_->gateway.has_value() && prof_->gateway->enabled);
  change.revision = rev_;
  change.applied = true;
  return change;
}

}  // namespace ostrel::daemon
