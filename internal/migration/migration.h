#ifndef OSTREL_INTERNAL_MIGRATION_MIGRATION_H_
#define OSTREL_INTERNAL_MIGRATION_MIGRATION_H_

// Other proxy clients' configurations on this computer: where a few known
// clients keep them, what their index files list, and whether each one
// would import. Every read stays inside the client's folder (symbolic links
// included), takes regular files only and at most 8 MiB; the client's
// files are never changed. A candidate shows no path and no content.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/tree/record.h"

namespace ostrel::migration {

// The fixed failures of Read; callers tell them apart by the message.
inline constexpr std::string_view kErrNoSuchID = "configuration ID was not found; detect configurations again";
inline constexpr std::string_view kErrUnusable =
    "configuration is not readable or supported; detect configurations for its status";

// Reading limits: one configuration or index, and the sources of a search.
inline constexpr std::int64_t kMaxFileBytes = std::int64_t{8} << 20;
inline constexpr std::size_t kMaxSources = 256;

// One configuration found, as the listing shows it.
struct Candidate {
  std::string id;
  std::string software;
  std::string name;
  std::string format;
  core::Instant modified_at;
  std::int64_t proxies = 0;
  std::int64_t groups = 0;
  bool current = false;
  bool available = false;
  std::string reason;
  std::string reason_code;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Candidate::id),
      tree::Always("software", &Candidate::software),
      tree::Always("name", &Candidate::name),
      tree::Always("format", &Candidate::format),
      tree::Always("modified_at", &Candidate::modified_at),
      tree::Always("proxies", &Candidate::proxies),
      tree::Always("groups", &Candidate::groups),
      tree::Always("current", &Candidate::current),
      tree::Always("available", &Candidate::available),
      tree::Omitempty("reason", &Candidate::reason),
      tree::Omitempty("reason_code", &Candidate::reason_code),
  };
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Which index file of a client lists its profiles.
enum class Layout { kVerge, kParty };

// One place to search.
struct Location {
  std::string software;
  std::string folder;  // absolute
  std::string format;  // "clash"
  Layout layout = Layout::kVerge;
};

// A configuration before it is inspected: its file relative to the
// location's folder and a reason already known to rule it out.
struct Source {
  Candidate candidate;
  std::string folder;
  std::string file;
  std::string reason;
};

// The stable code of a reason text.
std::string ReasonCode(std::string_view reason);

// The sources an index file lists (`text`: its bytes), at most
// kMaxSources. A document that does not read gives the one source
// "Current configuration index" with "configuration index is invalid".
std::vector<Source> IndexSources(const Location& at, std::string_view text);

// A candidate's bytes and the candidate.
struct Found {
  Candidate candidate;
  std::string bytes;
};

class Detector {
 public:
  explicit Detector(std::vector<Location> locations) : locations_(std::move(locations)) {}

  // Every candidate, inspected and sorted: by software, the current one
  // first, then by name. Never fails; every problem is a reason.
  std::vector<Candidate> Detect() const;
  // The candidate of `id`, looked up afresh, with its bytes. Fails with
  // kErrNoSuchID (code "not_found") or kErrUnusable (code "invalid").
  failure::Result<Found> Read(std::string_view id) const;

  const std::vector<Location>& locations() const { return locations_; }

 private:
  std::vector<Source> Sources() const;

  std::vector<Location> locations_;
};

// The known clients' folders under `home`; none without a home.
Detector New(std::string_view home);
// New with this user's home folder ($HOME, else the user database).
Detector System();

// "<sha-256 of bytes in hex>:<modification time in ns since 1970>": a
// changed content or a touched file gives another text.
std::string Fingerprint(std::string_view bytes, const Candidate& c);

}  // namespace ostrel::migration

#endif  // OSTREL_INTERNAL_MIGRATION_MIGRATION_H_
