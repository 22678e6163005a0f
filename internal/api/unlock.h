#ifndef OSTREL_INTERNAL_API_UNLOCK_H_
#define OSTREL_INTERNAL_API_UNLOCK_H_

// Service checks: the list's services, the results kept per line and
// service, and the check, cancel and list-update calls.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

// One service of the check list.
struct UnlockTarget {
  std::string id;
  std::string name;
  std::string category;  // "streaming", "ai" or "other"

  static constexpr auto kFields =
      std::tuple{tree::Always("id", &UnlockTarget::id), tree::Always("name", &UnlockTarget::name),
                 tree::Always("category", &UnlockTarget::category)};
  friend bool operator==(const UnlockTarget&, const UnlockTarget&) = default;
};

// One check of one service through one line; also what unlock.json keeps.
struct UnlockResult {
  std::string status;  // "available", "partial", "blocked", "unknown" or "error"
  std::string region;  // two letters, when known
  core::Instant checked_at;
  std::string error;  // with "error": "rate_limited", "canceled", "timeout" or "failed"

  static constexpr auto kFields =
      std::tuple{tree::Always("status", &UnlockResult::status), tree::Omitempty("region", &UnlockResult::region),
                 tree::Always("checked_at", &UnlockResult::checked_at),
                 tree::Omitempty("error", &UnlockResult::error)};
  friend bool operator==(const UnlockResult&, const UnlockResult&) = default;
};

// Line name -> service id -> result.
using UnlockResults = std::map<std::string, std::map<std::string, UnlockResult>>;

// Where the list in use came from: "builtin", or its address as shown.
struct UnlockList {
  std::string source;
  core::Instant updated;

  static constexpr auto kFields =
      std::tuple{tree::Always("source", &UnlockList::source), tree::Omitempty("updated", &UnlockList::updated)};
  friend bool operator==(const UnlockList&, const UnlockList&) = default;
};

// "POST /v1/unlock/check".
struct UnlockCheckRequest {
  std::vector<std::string> nodes;
  std::string group;
  std::vector<std::string> targets;
  bool force = false;
  bool dry_run = false;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("nodes", &UnlockCheckRequest::nodes),
                 tree::Omitempty("group", &UnlockCheckRequest::group),
                 tree::Omitempty("targets", &UnlockCheckRequest::targets),
                 tree::Omitempty("force", &UnlockCheckRequest::force),
                 tree::Omitempty("dry_run", &UnlockCheckRequest::dry_run)};
  friend bool operator==(const UnlockCheckRequest&, const UnlockCheckRequest&) = default;
};

// The answer of a check. A real check answers at once with its "job" and
// "running" true (it may take ten minutes); the caller polls
// "GET /v1/unlock" until its "last_check" carries that job, the run's
// final answer.
struct UnlockCheck {
  std::string job;
  UnlockResults results;
  std::int64_t checked = 0;
  std::map<std::string, std::vector<std::string>> skipped;
  std::vector<std::string> rate_limited;
  bool canceled = false;
  bool dry_run = false;
  std::map<std::string, std::vector<std::string>> pending;
  bool running = false;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("job", &UnlockCheck::job), tree::Always("results", &UnlockCheck::results),
                 tree::Always("checked", &UnlockCheck::checked),
                 tree::Omitempty("skipped", &UnlockCheck::skipped),
                 tree::Omitempty("rate_limited", &UnlockCheck::rate_limited),
                 tree::Omitempty("canceled", &UnlockCheck::canceled),
                 tree::Omitempty("dry_run", &UnlockCheck::dry_run),
                 tree::Omitempty("pending", &UnlockCheck::pending),
                 tree::Omitempty("running", &UnlockCheck::running)};
  friend bool operator==(const UnlockCheck&, const UnlockCheck&) = default;
};

// "GET /v1/unlock".
struct UnlockState {
  List<UnlockTarget> targets;
  UnlockList list;
  UnlockResults results;
  bool running = false;
  std::optional<UnlockCheck> last_check;  // the last real run's final answer

  static constexpr auto kFields =
      std::tuple{tree::Always("targets", &UnlockState::targets), tree::Always("list", &UnlockState::list),
                 tree::Always("results", &UnlockState::results), tree::Omitempty("running", &UnlockState::running),
                 tree::Omitempty("last_check", &UnlockState::last_check)};
  friend bool operator==(const UnlockState&, const UnlockState&) = default;
};

// "POST /v1/unlock/cancel".
struct UnlockCancel {
  bool canceled = false;

  static constexpr auto kFields = std::tuple{tree::Always("canceled", &UnlockCancel::canceled)};
  friend bool operator==(const UnlockCancel&, const UnlockCancel&) = default;
};

// "POST /v1/unlock/update".
struct UnlockUpdateRequest {
  std::string url;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("url", &UnlockUpdateRequest::url),
                                             tree::Omitempty("dry_run", &UnlockUpdateRequest::dry_run)};
  friend bool operator==(const UnlockUpdateRequest&, const UnlockUpdateRequest&) = default;
};

struct UnlockUpdate {
  bool dry_run = false;
  bool changed = false;
  UnlockList list;
  List<UnlockTarget> targets;

  static constexpr auto kFields =
      std::tuple{tree::Always("dry_run", &UnlockUpdate::dry_run), tree::Always("changed", &UnlockUpdate::changed),
                 tree::Always("list", &UnlockUpdate::list), tree::Always("targets", &UnlockUpdate::targets)};
  friend bool operator==(const UnlockUpdate&, const UnlockUpdate&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_UNLOCK_H_
