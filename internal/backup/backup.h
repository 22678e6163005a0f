#ifndef OSTREL_INTERNAL_BACKUP_BACKUP_H_
#define OSTREL_INTERNAL_BACKUP_BACKUP_H_

// Backup documents (the profile, the remembered selections and the rule
// modules in one JSON object) and the recovery-point store that keeps them.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/records.h"
#include "internal/node/node.h"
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

// A new document, full or public. The public form clears every secret of
// the secrets table below and every address that may carry a credential,
// one Omission row each, in the document's order.
failure::Result<Document> Export(const profile::Profile& p, const std::optional<Selections>& selected,
                                 const std::vector<Module>& modules, bool include_secrets);

// --- The one table of a profile's secrets ---

// One credential field of a node, in Node::CredentialFields' path form.
struct SecretField {
  std::string_view path;
  bool legacy_public;  // the public form of older documents cleared it too
  void (*clear)(node::Node&);
  // From `source` into `target`, where both have the record that holds it.
  void (*copy)(node::Node& target, const node::Node& source);
};
const std::vector<SecretField>& NodeSecretFields();
// Whether an override patch's "set" key carries a credential
// ("transport.headers", "transport.path").
bool IsPatchSecret(std::string_view key);
// Every secret value the profile holds: node credentials (inline and added
// by overrides), listener users' passwords, credential values of patches.
std::vector<std::string> ProfileSecrets(const profile::Profile& p);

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

// The selections whose group the profile does not name or names as a
// select group.
Selections SelectOnly(const profile::Profile& p, const Selections& selected);

// Unicode code points of a text; a byte that is not valid UTF-8 counts as one.
std::size_t Characters(std::string_view s);

// --- The passphrase envelope ---

inline constexpr std::string_view kErrWrongPassphrase = "wrong passphrase";
inline constexpr std::string_view kErrDamaged = "the encrypted backup is damaged";

// Seals any bytes under a passphrase of at least 8 characters (scrypt N
// 32768, r 8, p 1; AES-256-GCM) as a two-space indented JSON envelope.
failure::Result<std::string> Encrypt(std::string_view plain, std::string_view passphrase);
// Opens an envelope; fails with exactly kErrWrongPassphrase or kErrDamaged.
failure::Result<std::string> Decrypt(std::string_view envelope, std::string_view passphrase);

// --- Restore preparation and differences ---

// What a restore would install.
struct Prepared {
  profile::Profile profile;
  std::optional<std::vector<Module>> modules;  // none: the document carries no modules
  std::vector<std::string> issues;             // sorted
  std::vector<std::string> modules_no_addr;    // in the document's order
  std::vector<std::string> missing_credentials;  // sorted
};

// Prepares a decoded document against the live profile and modules.
// Secrets go into a restored node only from the live node of the same name
// whose public form is the same; addresses only when their identity matches.
failure::Result<Prepared> Prepare(const Document& d, const profile::Profile& live,
                                  const std::vector<Module>& live_modules);

struct Difference {
  int line = 0;
  std::vector<std::string> fields;
  std::string section;
  std::string kind;
  std::string name;
  std::string before;
  std::string after;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("line", &Difference::line),       tree::Omitempty("fields", &Difference::fields),
      tree::Always("section", &Difference::section),    tree::Always("kind", &Difference::kind),
      tree::Always("name", &Difference::name),          tree::Omitempty("before", &Difference::before),
      tree::Omitempty("after", &Difference::after)};
  friend bool operator==(const Difference&, const Difference&) = default;
};

// The differences between two profiles with their selections, shown from
// the public form of both. Fails when either profile cannot be normalized,
// so that nobody takes "no differences" for an answer it is not.
failure::Result<std::vector<Difference>> Diff(const profile::Profile& current, const profile::Profile& target,
                                              const Selections& current_sel, const Selections& target_sel);
// None when the target carries no module list.
std::vector<Difference> ModuleDiff(const std::vector<Module>& current,
                                   const std::optional<std::vector<Module>>& target);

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

// Called by Store::Save after each step ("written", "renamed", "synced");
// tests stop the process there.
inline std::function<void(std::string_view step)> save_step;
// Called by Diff before it compares; tests check what its caller holds.
inline std::function<void()> diff_step;

// SHA-256 of salt ":" compact JSON, as 64 hex digits: the identity of a
// node's public form.
std::string Digest(std::string_view salt, const tree::Tree& value);
// scrypt of the compact JSON under the salt, as 64 hex digits: the
// identity of a removed value (an address, a header map, a password).
std::string ValueDigest(std::string_view salt, const tree::Tree& value);
bool ValueMatches(std::string_view salt, const tree::Tree& value, std::string_view identity);

node::Node PublicNode(const node::Node& n);
node::Node LegacyPublicNode(const node::Node& n);
enum class Redaction { kPublic, kLegacy };
// Which redaction made `n` of document `d`, proven by the row's identity.
std::optional<Redaction> PublicFor(const Document& d, const node::Node& n, const Omission& row);
// Copies every secret field of the table from `source` into `target`.
void NodeSecrets(node::Node& target, const node::Node& source);
// The URL settings of a profile by key ("test_url", "dns.remote.0", ...,
// "group_url:<group>"), pointing into `p`.
std::map<std::string, std::string*> URLFields(profile::Profile& p);
// Parses as a URL with a scheme.
bool HasScheme(std::string_view value);
// The header map a patch sets, as text; none without "transport.headers".
std::optional<std::map<std::string, std::string>> PatchHeaders(const profile::NodePatch& patch);
// The profile as the public form shows it, without identities.
profile::Profile PublicProfile(const profile::Profile& p);

failure::Status CheckModules(const std::vector<Module>& modules);
// A value's shown text: compact JSON cut at 2000 bytes; empty for none.
std::string Text(const tree::Tree* value);
// The sorted top-level keys whose values differ.
std::vector<std::string> ChangedFields(const tree::Tree& a, const tree::Tree& b);

// The envelope's AES key and check value for a passphrase and salt.
struct EnvelopeKeys {
  std::array<std::uint8_t, 32> aes{};
  std::array<std::uint8_t, 16> check{};
};
failure::Result<EnvelopeKeys> DeriveKeys(std::string_view passphrase, std::string_view salt, std::uint64_t n,
                                         std::uint64_t r, std::uint64_t p);

}  // namespace internal

}  // namespace ostrel::backup

#endif  // OSTREL_INTERNAL_BACKUP_BACKUP_H_
