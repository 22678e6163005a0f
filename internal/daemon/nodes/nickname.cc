/*
 * Normalises and measures nickname text and stores a node's display name in the profile.
 * SetNickname tidies the text and checks its length before it takes the kernel lock, then resolves
 * the live profile to confirm that the node exists, edits a clone and hands that clone to the
 * kernel to save. A dry run answers the same summary and changed flag but returns before the save.
 */
#include "internal/daemon/nodes/nickname.h"

#include <string>

#include "internal/daemon/base/http.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/daemon/nodes/via.h"
#include "internal/failure/try.h"
#include "internal/text/text.h"

namespace ostrel::daemon::nodes {

namespace {

// The width of the UTF-8 sequence at s[i] and whether it is white space.
std::size_t Rune(std::string_view s, std::size_t i, bool& space) {
  std::size_t width = 1;
  // A negative result is not white space; && stops before the cast, so only values from 0 up
  // become a char32_t.
  const std::int32_t r = text::DecodeRune(s, i, width);
  space = r >= 0 && text::IsSpace(static_cast<char32_t>(r));
  return width;
}

}  // namespace

std::string NormalizeNickname(std::string_view s) { return text::CollapseSpace(s); }

std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    bool space = false;
    i += Rune(s, i, space);
  }
  return n;
}

api::Result<api::Change> Slice::SetNickname(std::string_view name, std::string_view nickname, bool dry_run) {
  const std::string nick = NormalizeNickname(nickname);
  // Characters count, not bytes: forty times "家" is 120 bytes and still fits.
  if (CharCount(nick) > kNicknameMax) {
    return std::unexpected(api::NewError(api::kBadRequest, "nickname too long", "use at most 40 characters"));
  }

  auto lock = kernel_.Lock();
  auto resolved = kernel_.Resolve(kernel_.ProfileLocked());
  if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
  if (resolved->Node(name) == nullptr) return std::unexpected(NoNodeError(name));

  profile::Profile p = kernel_.ProfileLocked().Clone();
  const std::string key(name);
  std::string before;
  if (auto it = p.nicknames.find(key); it != p.nicknames.end()) before = it->second;
  // An empty nickname and the node's own name both clear the entry: " Sub1 " for Sub1 is tidied to
  // "Sub1" and erased.
  const bool keep = !nick.empty() && nick != name;
  if (keep) {
    p.nicknames[key] = nick;
  } else {
    p.nicknames.erase(key);
  }
  // A stored value equal to the name was no nickname either.
  const std::string after = keep ? nick : std::string();
  if (before == key) before.clear();

  api::Change change;
  change.dry_run = dry_run;
  change.revision = kernel_.RevisionLocked();
  change.changed = after != before;
  const Summary sum = keep ? Sum(kNodeNickname, "name", key, "nickname", nick) : Sum(kNodeNicknameClear, "name", key);
  PutSummary(change, sum);
  if (dry_run) return change;

  OSTREL_RETURN_IF_ERROR(kernel_.SaveProfileUnbuilt(std::move(p)));
  // Read again because the value taken above predates the save.
  change.revision = kernel_.RevisionLocked();
  change.applied = true;
  return change;
}

}  // namespace ostrel::daemon::nodes
