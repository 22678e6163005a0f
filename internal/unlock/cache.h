#ifndef OSTREL_INTERNAL_UNLOCK_CACHE_H_
#define OSTREL_INTERNAL_UNLOCK_CACHE_H_

// The result cache, unlock.json: the latest check result of every line and
// service, the fingerprint of every line that has results (results of a
// line whose server changed are dropped) and where the list in use was
// downloaded from. Changes stay in memory until Save.

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/unlock.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::unlock {

struct ListSource {
  std::string url;
  core::Instant updated;

  static constexpr auto kFields =
      std::tuple{tree::Always("url", &ListSource::url), tree::Always("updated", &ListSource::updated)};
  friend bool operator==(const ListSource&, const ListSource&) = default;
};

class Cache {
 public:
  // Reads `path`; a missing, unreadable or broken file gives an empty
  // cache. An empty path is never written.
  explicit Cache(std::filesystem::path path);
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  api::UnlockResults Results() const;
  std::optional<api::UnlockResult> Get(std::string_view line, std::string_view id) const;
  void Put(const std::string& line, const std::string& id, api::UnlockResult r);
  // Drops the results of lines that are gone or whose fingerprint changed;
  // whether anything was dropped.
  bool Sync(const std::map<std::string, std::string>& fingerprints);
  std::optional<ListSource> Source() const;
  void SetSource(std::optional<ListSource> source);
  // Writes the file (after dropping the lines `keep` refuses, when given).
  // Saves that overlap write in the order they took their snapshots: an
  // older snapshot never replaces a newer one on disk.
  failure::Status Save(const std::function<bool(const std::string&)>& keep = nullptr);

  // The file writer Save uses (WriteFile); tests stand in for it.
  using Writer = std::function<failure::Status(const std::filesystem::path&, std::string_view)>;
  void SetWriterForTest(Writer w);

 private:
  std::string EncodeLocked() const;

  mutable std::mutex mu_;  // innermost: guards the fields below it
  std::filesystem::path path_;
  std::optional<ListSource> source_;
  api::UnlockResults results_;
  std::map<std::string, std::string> lines_;
  std::uint64_t snapshot_ = 0;  // the number of the last encoded snapshot

  std::mutex write_mu_;        // taken without mu_: one file write at a time
  std::uint64_t written_ = 0;  // under write_mu_: the newest snapshot on disk
  Writer writer_;              // set at construction (or by a test before use)
};

// Writes `bytes` to a new ".<name>.<random>" sibling of mode 0600 (the
// folder made with 0700) and renames it over `path`; no flush to disk. The
// temporary name never outlives the call.
failure::Status WriteFile(const std::filesystem::path& path, std::string_view bytes);

// Whether a cached pair is checked again at `now`: always without a result
// or with one stamped in the future; never within 10 minutes; then when
// forced, after an error, or after 6 hours.
bool Due(const std::optional<api::UnlockResult>& cached, core::Instant now, bool force);

// 16 hex digits naming a line's server: type, server (in lower case),
// port and the node it is chained through.
std::string Fingerprint(std::string_view type, std::string_view server, std::int64_t port, std::string_view via);

}  // namespace ostrel::unlock

#endif  // OSTREL_INTERNAL_UNLOCK_CACHE_H_
