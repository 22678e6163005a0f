#ifndef OSTREL_INTERNAL_API_UPDATE_H_
#define OSTREL_INTERNAL_API_UPDATE_H_

// The program's own updates: what the last release check found, the
// download of this system's release file, and the release not reminded of.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "internal/core/records.h"
#include "internal/tree/tree.h"

namespace ostrel::api {

// A time of the update answers; unset, it is written as the zero time of
// the release API's own language, "0001-01-01T00:00:00Z".
struct UpdateTime {
  core::Instant at;
  friend bool operator==(const UpdateTime&, const UpdateTime&) = default;
};

// Bytes of the running download; total 0 when unknown.
struct UpdateProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;

  static constexpr auto kFields =
      std::tuple{tree::Always("done", &UpdateProgress::done), tree::Always("total", &UpdateProgress::total)};
  friend bool operator==(const UpdateProgress&, const UpdateProgress&) = default;
};

// Every update operation's answer.
struct UpdateInfo {
  std::string current;
  std::string disabled;  // why this build never updates itself
  std::string latest;
  bool newer = false;
  std::string notes;
  std::string url;
  UpdateTime published;
  std::string asset;
  UpdateTime checked_at;
  std::string error;  // the last check's failure, short
  bool downloaded = false;
  bool can_install = false;
  bool downloading = false;
  std::optional<UpdateProgress> progress;
  std::string download_error;
  std::string download_error_code;  // "update.checksum", "update.server" or "update.network"
  bool reminders = false;
  std::string dismissed;

  static constexpr auto kFields = std::tuple{
      tree::Always("current", &UpdateInfo::current),
      tree::Omitempty("disabled", &UpdateInfo::disabled),
      tree::Omitempty("latest", &UpdateInfo::latest),
      tree::Always("newer", &UpdateInfo::newer),
      tree::Omitempty("notes", &UpdateInfo::notes),
      tree::Omitempty("url", &UpdateInfo::url),
      tree::Always("published", &UpdateInfo::published),
      tree::Omitempty("asset", &UpdateInfo::asset),
      tree::Always("checked_at", &UpdateInfo::checked_at),
      tree::Omitempty("error", &UpdateInfo::error),
      tree::Omitempty("downloaded", &UpdateInfo::downloaded),
      tree::Omitempty("can_install", &UpdateInfo::can_install),
      tree::Omitempty("downloading", &UpdateInfo::downloading),
      tree::Omitempty("progress", &UpdateInfo::progress),
      tree::Omitempty("download_error", &UpdateInfo::download_error),
      tree::Omitempty("download_error_code", &UpdateInfo::download_error_code),
      tree::Always("reminders", &UpdateInfo::reminders),
      tree::Omitempty("dismissed", &UpdateInfo::dismissed),
  };
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// "POST /v1/update/dismiss": the release not to remind of; empty: none.
struct UpdateDismiss {
  std::string version;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Always("version", &UpdateDismiss::version),
                                             tree::Omitempty("dry_run", &UpdateDismiss::dry_run)};
  friend bool operator==(const UpdateDismiss&, const UpdateDismiss&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

template <>
struct TreeCodec<api::UpdateTime> {
  static constexpr std::string_view kZero = "0001-01-01T00:00:00Z";
  static Tree Encode(const api::UpdateTime& v, Form form) {
    return v.at.IsZero() ? Tree(std::string(kZero)) : TreeCodec<core::Instant>::Encode(v.at, form);
  }
  static failure::Status Decode(const Tree& t, api::UpdateTime& out, const DecodeOptions& o, std::string_view path) {
    return TreeCodec<core::Instant>::Decode(t, out.at, o, path);
  }
  static bool Empty(const api::UpdateTime& v) { return v.at.IsZero(); }
  static void AppendJSON(std::string& out, const api::UpdateTime& v) {
    if (!v.at.IsZero()) return TreeCodec<core::Instant>::AppendJSON(out, v.at);
    out += '"';
    out += kZero;
    out += '"';
  }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_UPDATE_H_
