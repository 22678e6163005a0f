/*
 * Keeps recovery points as JSON files, each named by a 32-digit hex id, in one private folder.
 * Save writes under a temporary name, renames and syncs the folder, so a point gets its final name
 * only after its write succeeded; then it prunes older points. Read checks id, file type and size
 * before decoding, and Scan calls it for each fitting name and sorts the newest first. Prune
 * depends on that order to choose what to delete.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <re2/re2.h>

#include "internal/backup/backup.h"
#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::backup {
namespace fs = std::filesystem;
namespace {

// 8,388,608 bytes. Save and Read apply the same limit, so a point that was saved is not refused
// for its size later.
constexpr std::size_t kMaxPoint = 8 << 20;
constexpr int kDefaultKeep = 10;
// With a 32-character id this makes 37 characters, as long as a stored name; the missing ".json"
// ending is what keeps such files out of Scan.
constexpr std::string_view kTmpPrefix = ".tmp-";

const RE2& IDPattern() {
  static const RE2 re("^[a-f0-9]{32}$");
  return re;
}

// A rename or removal is an entry in the directory, so the directory itself must be synced for it
// to outlast a crash.
failure::Status SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure::Fail(std::string("open ") + dir.string() + ": " + std::strerror(errno));
  int rc = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return failure::Fail(std::string("sync ") + dir.string() + ": " + std::strerror(err));
  return failure::Ok();
}

// The folder exists, is a real directory and is private.
failure::Status Ready(const fs::path& dir) {
  if (!safefile::MakeDirs(dir, 0700)) return failure::Fail("cannot create backup directory");
  struct stat st {};
  // lstat does not follow links, so a symbolic link in the folder's place is refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure::Fail("backup directory must be a real directory");
  }
  // Needed for a folder that already existed with wider permissions.
  if (::chmod(dir.c_str(), 0700) != 0) return failure::Fail("cannot secure backup directory");
  return failure::Ok();
}

// A stored point: the object {"document", "reason"}, read leniently; the
// document itself is then checked by Decode.
failure::Result<std::pair<Document, std::string>> DecodeStored(std::string_view bytes) {
  auto t = tree::ReadJSON(bytes);
  if (!t || !t->is_object()) return failure::Fail("invalid recovery point");
  auto doc = t->find("document");
  if (doc == t->end() || doc->is_null()) return failure::Fail("invalid recovery point");
  std::string reason;
  // A missing or non-string reason becomes empty text and does not spoil the point.
  if (auto r = t->find("reason"); r != t->end() && r->is_string()) reason = r->get<std::string>();
  OSTREL_TRY_ASSIGN(auto d, Decode(tree::WriteJSON(*doc, 2)));
  return std::pair{std::move(d), std::move(reason)};
}

}  // namespace

namespace internal {

bool BackupName(std::string_view name) {
  // 32 hex digits and the 5 characters of ".json" make 37.
  return name.size() == 37 && name.ends_with(".json") && RE2::FullMatch(name.substr(0, 32), IDPattern());
}

}  // namespace internal

failure::Result<Saved> Store::Save(const Document& d, std::string_view reason) const {
  OSTREL_RETURN_IF_ERROR(Ready(folder));
  tree::Tree obj = tree::Tree::object();
  obj["document"] = EncodeTree(d);
  obj["reason"] = std::string(reason);
  const std::string body = tree::WriteJSON(obj, 2);
  const std::string id = ID();
  if (body.size() > kMaxPoint) return failure::Fail("recovery point exceeds 8 MiB");
  const fs::path tmp = folder / (std::string(kTmpPrefix) + id);
  if (!WriteFile(tmp, body)) return failure::Fail("cannot write recovery point");
  if (internal::save_step) internal::save_step("written");
  std::error_code ec;
  fs::rename(tmp, folder / (id + ".json"), ec);
  if (ec) {
    // The error code is reused here, which is fine because the message does not use it.
    fs::remove(tmp, ec);
    return failure::Fail("cannot finalize recovery point");
  }
  if (internal::save_step) internal::save_step("renamed");
  // On failure the point already has its final name, so an error from here does not mean that no
  // file was added.
  if (!SyncDirectory(folder)) return failure::Fail("cannot sync completed recovery point");
  if (internal::save_step) internal::save_step("synced");
  Saved out;
  out.info = Info{id, d.created_at, std::string(reason), d.includes_secrets,
                  static_cast<std::int64_t>(body.size()), kind};
  // The new point is on disk by now, so a failed prune is only a warning.
  if (auto s = Prune(id); !s) {
    out.warning = failure::Error{std::string(failure::kPrune), std::string(kErrPrune) + ": " + s.error().message, {}};
  }
  return out;
}

failure::Result<Stored> Store::Read(std::string_view id) const {
  // Comes before the path is built: an id of hex digits alone cannot hold a slash or dots that
  // lead out of the folder.
  if (!RE2::FullMatch(id, IDPattern())) return failure::Fail("invalid backup ID");
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return failure::Fail("backup directory unavailable");
  }
  const fs::path path = folder / (std::string(id) + ".json");
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return failure::Fail("backup not found or not a regular file");
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxPoint) return failure::Fail("backup is too large");
  auto body = safefile::ReadFile(path);
  if (!body) return failure::Fail("cannot read backup");
  OSTREL_TRY_ASSIGN(auto decoded, DecodeStored(*body));
  return Stored{std::move(decoded.first), std::move(decoded.second), static_cast<std::int64_t>(body->size())};
}

failure::Result<Scanned> Store::Scan() const {
  Scanned out;
  std::error_code ec;
  // A folder that does not exist yet means no points, not an error.
  if (!fs::exists(fs::symlink_status(folder, ec))) return out;
  std::vector<std::string> names;
  fs::directory_iterator it(folder, ec);
  if (ec) return failure::Fail("cannot list backups");
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!internal::BackupName(name)) continue;
    const std::string id = name.substr(0, 32);
    auto point = Read(id);
    if (!point) {
      // One unreadable file is listed and does not stop the scan.
      out.damaged.push_back(id);
      continue;
    }
    out.points.push_back(Info{id, point->document.created_at, point->reason,
                              point->document.includes_secrets, point->size, kind});
  }
  std::sort(out.points.begin(), out.points.end(), [](const Info& a, const Info& b) {
    // Newest first, with the id deciding between equal times so that the order is fixed.
    if (a.created_at != b.created_at) return a.created_at > b.created_at;
    return a.id > b.id;
  });
  return out;
}

failure::Status Store::Prune(std::string_view spare) const {
  OSTREL_TRY_ASSIGN(auto scanned, Scan());
  const int limit = keep > 0 ? keep : kDefaultKeep;
  // The spared point takes a place up front: with keep at 3 and five points, the two newest others
  // stay and two go.
  int count = spare.empty() ? 0 : 1;
  bool deleted = false;
  // Damaged files are not among the points, so they neither count towards the limit nor get
  // deleted.
  for (const auto& info : scanned.points) {
    if (info.id == spare) continue;
    if (count < limit) {
      ++count;
      continue;
    }
    std::error_code ec;
    fs::remove(folder / (info.id + ".json"), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return failure::Fail("recovery point saved but could not prune old backups");
    }
    deleted = deleted || !ec;
  }
  // One sync covers all removals.
  if (deleted && !SyncDirectory(folder)) return failure::Fail("cannot sync recovery-point retention");
  return failure::Ok();
}

}  // namespace ostrel::backup
