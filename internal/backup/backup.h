#ifndef OSTREL_INTERNAL_BACKUP_BACKUP_H_
#define OSTREL_INTERNAL_BACKUP_BACKUP_H_

// Backup documents (the profile, the remembered selections and the rule
// modules in one JSON object) and the recovery-point store that keeps them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::backup {

// 32 lowercase hex digits from 16 random bytes. Aborts with "random source
// unavailable" when the system has no random source.
std::string ID();

// Creates `path` exclusively with mode 0600, writes, flushes and closes;
// on any failure the file is removed. Never replaces an existing file.
failure::Status WriteFile(const std::filesystem::path& path, std::string_view data);

// One removed secret or address of a public document.
struct Omission {
  std::string kind;
  std::string name;
  std::string identity;
  std::vector<std::string> required;

  static constexpr auto kFields = std::tuple{
      tree::Always("kind", &Omission::kind), tree::Always("name", &Omission::name),
      tree::Always("identity", &Omission::identity), tree::Omitempty("required", &Omission::required)};
  friend bool operator==(const Omission&, const Omission&) = default;
};

// One rule module as a document carries it. The caller builds `content`
// (the parsed module) and `skipped` (what its source did not give).
struct Module {
  std::string name;
  std::string url;
  std::string interval;
  bool enabled = false;
  std::string via;
  tree::Tree content = tree::Tree::object();
  std::vector<tree::Tree> skipped;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Module::name),         tree::Omitempty("url", &Module::url),
      tree::Omitempty("interval", &Module::interval), tree::Always("enabled", &Module::enabled),
      tree::Omitempty("via", &Module::via),        tree::Always("content", &Module::content),
      tree::Omitempty("skipped", &Module::skipped)};
  friend bool operator==(const Module&, const Module&) = default;
};

using Selections = std::map<std::string, std::string>;

struct Document {
  std::string format;
  std::int64_t version = 0;
  core::Instant created_at;
  bool includes_secrets = false;
  std::string salt;
  profile::Profile profile;
  std::optional<Selections> selected;
  std::vector<Omission> omitted;
  std::vector<Module> modules;

  static constexpr auto kFields = std::tuple{
      tree::Always("format", &Document::format),
      tree::Always("version", &Document::version),
      tree::Always("created_at", &Document::created_at),
      tree::Always("includes_secrets", &Document::includes_secrets),
      tree::Always("salt", &Document::salt),
      tree::Always("profile", &Document::profile),
      tree::Always("selected", &Document::selected),
      tree::Omitempty("omitted", &Document::omitted),
      tree::Omitempty("modules", &Document::modules)};
  friend bool operator==(const Document&, const Document&) = default;
};

// A full document (every secret kept) of deep copies of the inputs. Share
// links are resolved into inline nodes first; one that does not resolve
// fails with "cannot normalize node at index %d" or "cannot normalize node
// %d of override %q".
failure::Result<Document> ExportFull(const profile::Profile& p, const std::optional<Selections>& selected,
                                     const std::vector<Module>& modules);

// The document as a tree, keys in document order.
tree::Tree EncodeTree(const Document& d);
// The document's JSON text, `indent` spaces per level (-1: one line).
std::string Encode(const Document& d, int indent = 2);

// Reads a document strictly: "backup exceeds 8 MiB", "invalid backup JSON",
// "backup must contain one JSON document", "unsupported backup format or
// version", "incomplete backup".
failure::Result<Document> Decode(std::string_view bytes);

// True when the edit from `old_rules` to `new_rules` adds more than one
// line or removes more than one line.
bool BulkRuleEdit(const std::vector<std::string>& old_rules, const std::vector<std::string>& new_rules);

// --- Recovery points ---

struct Info {
  std::string id;
  core::Instant created_at;
  std::string reason;
  bool includes_secrets = false;
  std::int64_t size = 0;
  std::string kind;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &Info::id),
      tree::Always("created_at", &Info::created_at),
      tree::Always("reason", &Info::reason),
      tree::Always("includes_secrets", &Info::includes_secrets),
      tree::Always("size", &Info::size),
      tree::Omitempty("kind", &Info::kind)};
  friend bool operator==(const Info&, const Info&) = default;
};

inline constexpr std::string_view kErrPrune = "backup saved, but older backups could not be removed";

struct Scanned {
  std::vector<Info> points;        // newest first
  std::vector<std::string> damaged;  // identifiers of unreadable points
};

struct Saved {
  Info info;
  // Set when the point was saved but older ones could not be removed;
  // its message begins with kErrPrune.
  std::optional<failure::Error> warning;
};

struct Stored {
  Document document;
  std::string reason;
  std::int64_t size = 0;
};

// One folder of recovery points.
struct Store {
  std::filesystem::path folder;
  int keep = 0;      // 0 or less: 10
  std::string kind;  // "" for the manual folder, "auto" for scheduled ones

  // Saves a point atomically, then prunes the oldest beyond `keep`.
  failure::Result<Saved> Save(const Document& d, std::string_view reason) const;
  failure::Result<Scanned> Scan() const;
  failure::Result<Stored> Read(std::string_view id) const;
  // Deletes the oldest readable points beyond `keep`, sparing `spare`.
  failure::Status Prune(std::string_view spare) const;
};

namespace internal {

// Deep copy with every share link resolved into an inline node.
failure::Result<profile::Profile> Normalize(const profile::Profile& p);

// One line of a rule diff.
struct RuleChange {
  bool added = false;
  int line = 0;  // 1-based, in the new list when added, else the old one
  std::string text;
  friend bool operator==(const RuleChange&, const RuleChange&) = default;
};
std::vector<RuleChange> RuleDiff(const std::vector<std::string>& old_rules,
                                 const std::vector<std::string>& new_rules);

bool BackupName(std::string_view name);

}  // namespace internal

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_BACKUP_H_
