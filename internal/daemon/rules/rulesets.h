#ifndef OSTREL_INTERNAL_DAEMON_RULES_RULESETS_H_
#define OSTREL_INTERNAL_DAEMON_RULES_RULESETS_H_

// The rule-set folder (data folder/rulesets): every downloaded rule set, a
// rule list of the profile, a per-AS address set or a geo set, stored as
// <16 hex>.srs or .json beside a <16 hex>.meta.json record, and geo.json,
// the geo sets started configurations used. Also the download targets of
// the rule-set updates and the small texts they answer with.
//
// The slice side (RuleSets, UpdateRuleSets, FetchDueRuleSets,
// StoreRuleList, ...) is declared in rules.h.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::daemon::rules {

// Key prefixes of the sets the compiler adds besides the profile's own.
inline constexpr std::string_view kGeoSetPrefix = "__ostrel_geo_";
inline constexpr std::string_view kASNSetPrefix = "__ostrel_ip_asn_";

// A set's metadata record (<base>.meta.json). Times are zero until set.
struct RuleListMeta {
  std::string kind;    // what the converter recognised
  std::string format;  // "binary" or "source"; empty until a copy was stored
  std::int64_t rules = 0;  // -1: not counted (binary input)
  std::int64_t skipped = 0;
  core::Instant updated_at;
  core::Instant tried_at;
  std::string error;  // short error of the last failed attempt

  friend bool operator==(const RuleListMeta&, const RuleListMeta&) = default;
};

// The record as stored: two-space indented JSON, keys in a fixed order,
// zero times written as the zero time of year 1.
std::string EncodeRuleListMeta(const RuleListMeta& m);
// Reads a stored record; anything that does not decode is an error.
failure::Result<RuleListMeta> DecodeRuleListMeta(std::string_view text);

// The file name stem of a set: 16 lower-case hex digits of the first 8
// bytes of the SHA-256 of its name.
std::string RuleSetStem(std::string_view name);

// Writes `data` to a temporary file beside `path`, flushes it to disk, sets
// mode 0600 and renames it over `path`. On failure the temporary file is
// removed and the old file stays as it was.
failure::Status WriteFileSynced(const std::filesystem::path& path, std::string_view data);

// One downloadable rule set.
struct RuleSetTarget {
  std::string key;   // the compiler's and the folder's name
  std::string name;  // shown and accepted in requests
  std::string kind;  // "list", "asn", "geoip" or "geosite"
  std::string url;
  std::string format;
  std::string interval;

  friend bool operator==(const RuleSetTarget&, const RuleSetTarget&) = default;
};

// The refresh interval: the target's interval when it parses and is
// positive, else 72 h for geo sets and 24 h for the others.
std::chrono::nanoseconds Every(const RuleSetTarget& t);

// "72h", "1h30m", "30m", "1m30s": a span's text without trailing zero units.
std::string ShortDuration(std::chrono::nanoseconds span);

// The name shown for a compiler key: a geo tag, "AS" + number, or the key.
std::string RuleSetDisplayName(std::string_view key);

// Why an update restarts the engine, for the named sets.
std::string ReloadReason(const std::vector<std::string>& names);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_RULESETS_H_
