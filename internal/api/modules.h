/*
 * Defines the request and answer bodies for rule modules and overrides as plain records without
 * logic. Each record pairs its members with a kFields tuple that gives their wire keys; an Always
 * key is written even for an empty value, an Omitempty key only for a filled one. A module goes
 * from ModuleSource to a ModulePreview, whose id ModuleApply then names. The override requests
 * share an OverrideChange as their answer, built up from the smaller diff records. OverrideInfo
 * and OverrideChange lift one member's keys to their own level through the codecs at the end, so
 * that member is not in their kFields.
 */
#ifndef OSTREL_INTERNAL_API_MODULES_H_
#define OSTREL_INTERNAL_API_MODULES_H_

// Wire records of rule modules and overrides.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/api/nodes.h"
#include "internal/core/records.h"
#include "internal/profile/clash.h"
#include "internal/profile/module.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::api {

// --- modules ---

// Request of "POST /v1/modules/preview": exactly one of url and text.
struct ModuleSource {
  // Nothing in the record enforces the choice between the two: both are plain strings, and an
  // empty one writes no key, so empty is the mark for not given.
  std::string url;
  std::string text;
  std::string name;
  std::string via;
  std::string interval;

  // The tuple has to stand below the members, because the initializer of a static member sees only
  // names declared above it. Its order is the order of the JSON keys, and the quoted texts are the
  // wire names, so a member can be renamed without changing the wire form.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("url", &ModuleSource::url),           tree::Omitempty("text", &ModuleSource::text),
      tree::Omitempty("name", &ModuleSource::name),         tree::Omitempty("via", &ModuleSource::via),
      tree::Omitempty("interval", &ModuleSource::interval),
  };
  friend bool operator==(const ModuleSource&, const ModuleSource&) = default;
};

// Points to a preview by its id instead of repeating the source. The id is written even when
// empty, dry_run only when true.
struct ModuleApply {
  std::string preview_id;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("preview_id", &ModuleApply::preview_id),
      tree::Omitempty("dry_run", &ModuleApply::dry_run),
  };
  friend bool operator==(const ModuleApply&, const ModuleApply&) = default;
};

// What a module would do: an add preview, an update check's answer, or a
// listed module's waiting update.
struct ModulePreview {
  std::string preview_id;
  std::string kind;  // "add" or "update"
  std::string name;
  std::string description;
  // The key is written in update previews too, with the zero time, so a reader has to test the
  // value and not the presence of the key.
  core::Instant expires;  // zero in update previews
  std::int64_t rules = 0;
  std::int64_t hosts = 0;
  std::int64_t dns_policy = 0;
  // A List and not a plain vector: the key is always written, and an empty vector would appear
  // there as null instead of [].
  List<std::string> sites;
  // Zero writes no key, so a reader takes a missing sites_more as 0.
  std::int64_t sites_more = 0;
  std::vector<std::string> overrides;
  std::vector<profile::ModuleSkip> skipped;
  // These four lists are left out one by one when empty; a preview that only adds rules carries
  // rules_added and none of the other three.
  std::vector<std::string> rules_added;
  std::vector<std::string> rules_removed;
  std::vector<std::string> hosts_changed;
  std::vector<std::string> dns_changed;
  // Written only when true, so a missing key means false.
  bool unchanged = false;

  // A preview with nothing filled in still writes seven keys: kind, name, expires, rules, hosts,
  // dns_policy and sites. The counts are among them, so a reader sees an explicit 0.
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("preview_id", &ModulePreview::preview_id),
      tree::Always("kind", &ModulePreview::kind),
      tree::Always("name", &ModulePreview::name),
      tree::Omitempty("description", &ModulePreview::description),
      tree::Always("expires", &ModulePreview::expires),
      tree::Always("rules", &ModulePreview::rules),
      tree::Always("hosts", &ModulePreview::hosts),
      tree::Always("dns_policy", &ModulePreview::dns_policy),
      tree::Always("sites", &ModulePreview::sites),
      tree::Omitempty("sites_more", &ModulePreview::sites_more),
      tree::Omitempty("overrides", &ModulePreview::overrides),
      tree::Omitempty("skipped", &ModulePreview::skipped),
      tree::Omitempty("rules_added", &ModulePreview::rules_added),
      tree::Omitempty("rules_removed", &ModulePreview::rules_removed),
      tree::Omitempty("hosts_changed", &ModulePreview::hosts_changed),
      tree::Omitempty("dns_changed", &ModulePreview::dns_changed),
      tree::Omitempty("unchanged", &ModulePreview::unchanged),
  };
  friend bool operator==(const ModulePreview&, const ModulePreview&) = default;
};

// Request of update, enable, disable and remove.
struct ModuleRef {
  std::string name;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &ModuleRef::name),
      tree::Omitempty("dry_run", &ModuleRef::dry_run),
  };
  friend bool operator==(const ModuleRef&, const ModuleRef&) = default;
};

// Only the name is always written. An empty via or interval leaves no key, so on the wire it looks
// the same as one that was not given.
struct ModuleSet {
  std::string name;
  std::string via;
  std::string interval;
  // Optional because 0 is a value of its own: a plain integer could not tell position 0 from no
  // position at all.
  std::optional<std::int64_t> position;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &ModuleSet::name),         tree::Omitempty("via", &ModuleSet::via),
      tree::Omitempty("interval", &ModuleSet::interval), tree::Omitempty("position", &ModuleSet::position),
      tree::Omitempty("dry_run", &ModuleSet::dry_run),
  };
  friend bool operator==(const ModuleSet&, const ModuleSet&) = default;
};

// One entry of ModuleList. The name, source, flags, counts, times and rules are always present,
// while texts and lists that may have nothing to say are dropped when empty.
struct ModuleInfo {
  std::string name;
  std::string description;
  std::string source;  // "text", or the (masked) address
  bool remote = false;
  std::string interval;
  bool enabled = false;
  // Always written here, so no via shows as an empty text, whereas ModuleSource and ModuleSet
  // leave the key out.
  std::string via;
  List<std::string> rules;
  std::int64_t hosts = 0;
  std::int64_t dns_policy = 0;
  std::vector<profile::ModuleSkip> skipped;
  std::vector<std::string> left_out;
  // All three times are written even when zero, so a reader must check for the zero time before
  // showing one.
  core::Instant added;
  core::Instant updated;
  core::Instant checked;
  std::string last_error;
  // Nested under its own key, with the same form as a preview answer. The optional holds the
  // record by value, so ModulePreview has to be defined before this type.
  std::optional<ModulePreview> update;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &ModuleInfo::name),
      tree::Omitempty("description", &ModuleInfo::description),
      tree::Always("source", &ModuleInfo::source),
      tree::Always("remote", &ModuleInfo::remote),
      tree::Omitempty("interval", &ModuleInfo::interval),
      tree::Always("enabled", &ModuleInfo::enabled),
      tree::Always("via", &ModuleInfo::via),
      tree::Always("rules", &ModuleInfo::rules),
      tree::Always("hosts", &ModuleInfo::hosts),
      tree::Always("dns_policy", &ModuleInfo::dns_policy),
      tree::Omitempty("skipped", &ModuleInfo::skipped),
      tree::Omitempty("left_out", &ModuleInfo::left_out),
      tree::Always("added", &ModuleInfo::added),
      tree::Always("updated", &ModuleInfo::updated),
      tree::Always("checked", &ModuleInfo::checked),
      tree::Omitempty("last_error", &ModuleInfo::last_error),
      tree::Omitempty("update", &ModuleInfo::update),
  };
  friend bool operator==(const ModuleInfo&, const ModuleInfo&) = default;
};

// Wraps the list in an object; with no modules the answer is {"modules":[]}.
struct ModuleList {
  List<ModuleInfo> modules;

  static constexpr auto kFields = std::tuple{tree::Always("modules", &ModuleList::modules)};
  friend bool operator==(const ModuleList&, const ModuleList&) = default;
};

// --- overrides ---

struct OverrideInfo {
  // Not listed in kFields, because the FlatCodec at the end of the file writes its keys next to
  // active and warnings. Listing it as well would write the override twice, and a key of the same
  // name in both records would clash.
  profile::Override override_;
  bool active = false;
  std::vector<profile::OverrideWarning> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("active", &OverrideInfo::active),
      tree::Omitempty("warnings", &OverrideInfo::warnings),
  };
  // Compares override_ as well, although kFields does not mention it.
  friend bool operator==(const OverrideInfo&, const OverrideInfo&) = default;
};

// Both members are List, so each key holds [] when there is nothing to show.
struct OverrideList {
  List<OverrideInfo> overrides;
  List<std::string> patch_fields;

  static constexpr auto kFields = std::tuple{
      tree::Always("overrides", &OverrideList::overrides),
      tree::Always("patch_fields", &OverrideList::patch_fields),
  };
  friend bool operator==(const OverrideList&, const OverrideList&) = default;
};

// Here the override sits under its own "override" key, unlike in OverrideInfo, where its keys are
// lifted up. That key is written even when the request brings its content in yaml.
struct OverrideSet {
  profile::Override override_;
  std::string yaml;
  bool dry_run = false;
  // An empty text writes no key, so the request then names no revision. The other override
  // requests below follow the same form.
  std::string expect_revision;

  static constexpr auto kFields = std::tuple{
      tree::Always("override", &OverrideSet::override_),
      tree::Omitempty("yaml", &OverrideSet::yaml),
      tree::Omitempty("dry_run", &OverrideSet::dry_run),
      tree::Omitempty("expect_revision", &OverrideSet::expect_revision),
  };
  friend bool operator==(const OverrideSet&, const OverrideSet&) = default;
};

struct OverrideName {
  std::string name;
  bool dry_run = false;
  std::string expect_revision;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &OverrideName::name),
      tree::Omitempty("dry_run", &OverrideName::dry_run),
      tree::Omitempty("expect_revision", &OverrideName::expect_revision),
  };
  friend bool operator==(const OverrideName&, const OverrideName&) = default;
};

struct OverrideEnable {
  std::string name;
  // Always written, so that switching off sends "enabled":false; under Omitempty the false would
  // vanish from the request.
  bool enabled = false;
  bool dry_run = false;
  std::string expect_revision;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &OverrideEnable::name),
      tree::Always("enabled", &OverrideEnable::enabled),
      tree::Omitempty("dry_run", &OverrideEnable::dry_run),
      tree::Omitempty("expect_revision", &OverrideEnable::expect_revision),
  };
  friend bool operator==(const OverrideEnable&, const OverrideEnable&) = default;
};

struct OverrideMove {
  std::string name;
  // Always written, because a target of 0 would otherwise disappear as an empty value.
  std::int64_t to = 0;
  bool dry_run = false;
  std::string expect_revision;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &OverrideMove::name),
      tree::Always("to", &OverrideMove::to),
      tree::Omitempty("dry_run", &OverrideMove::dry_run),
      tree::Omitempty("expect_revision", &OverrideMove::expect_revision),
  };
  friend bool operator==(const OverrideMove&, const OverrideMove&) = default;
};

// Only the yaml is always written; kind, name and scope go out only when filled, so an empty one
// reads as not given.
struct OverrideImportCVR {
  std::string yaml;
  std::string kind;
  std::string name;
  std::string scope;
  bool dry_run = false;
  std::string expect_revision;

  static constexpr auto kFields = std::tuple{
      tree::Always("yaml", &OverrideImportCVR::yaml),
      tree::Omitempty("kind", &OverrideImportCVR::kind),
      tree::Omitempty("name", &OverrideImportCVR::name),
      tree::Omitempty("scope", &OverrideImportCVR::scope),
      tree::Omitempty("dry_run", &OverrideImportCVR::dry_run),
      tree::Omitempty("expect_revision", &OverrideImportCVR::expect_revision),
  };
  friend bool operator==(const OverrideImportCVR&, const OverrideImportCVR&) = default;
};

// One field of a node that a change alters ("via" for its chain).
struct OverrideNodeChange {
  std::string name;
  std::string field;
  // An empty side is left out. A node "a" that gains the chain "b" gives
  // {"name":"a","field":"via","to":"b"}, and one that loses it has only "from".
  std::string from;
  std::string to;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &OverrideNodeChange::name), tree::Always("field", &OverrideNodeChange::field),
      tree::Omitempty("from", &OverrideNodeChange::from), tree::Omitempty("to", &OverrideNodeChange::to)};
  friend bool operator==(const OverrideNodeChange&, const OverrideNodeChange&) = default;
};

// Added and removed nodes are bare names; only changed ones carry field details. With no
// differences, no key is written.
struct NodeDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<OverrideNodeChange> changed;

  static constexpr auto kFields = std::tuple{tree::Omitempty("added", &NodeDiff::added),
                                             tree::Omitempty("removed", &NodeDiff::removed),
                                             tree::Omitempty("changed", &NodeDiff::changed)};
  friend bool operator==(const NodeDiff&, const NodeDiff&) = default;
};

// Member changes of one group, collected in GroupDiff. When nothing was added or removed, a pure
// reordering writes the group and its two order lists alone.
struct GroupMembers {
  std::string group;
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> order_from;
  std::vector<std::string> order_to;

  static constexpr auto kFields = std::tuple{
      tree::Always("group", &GroupMembers::group),          tree::Omitempty("added", &GroupMembers::added),
      tree::Omitempty("removed", &GroupMembers::removed),   tree::Omitempty("order_from", &GroupMembers::order_from),
      tree::Omitempty("order_to", &GroupMembers::order_to),
  };
  friend bool operator==(const GroupMembers&, const GroupMembers&) = default;
};

// The first two lists name whole groups; changes inside a group go to members, one record per
// group.
struct GroupDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<GroupMembers> members;

  static constexpr auto kFields = std::tuple{tree::Omitempty("added", &GroupDiff::added),
                                             tree::Omitempty("removed", &GroupDiff::removed),
                                             tree::Omitempty("members", &GroupDiff::members)};
  friend bool operator==(const GroupDiff&, const GroupDiff&) = default;
};

// Both keys are always written, so a rule at 0 keeps its position on the wire.
struct RuleAt {
  std::string line;
  std::int64_t at = 0;

  static constexpr auto kFields = std::tuple{tree::Always("line", &RuleAt::line), tree::Always("at", &RuleAt::at)};
  friend bool operator==(const RuleAt&, const RuleAt&) = default;
};

// A move from 0 to 2 writes both numbers, since neither key is dropped at zero.
struct RuleMoved {
  std::string line;
  std::int64_t from = 0;
  std::int64_t to = 0;

  static constexpr auto kFields = std::tuple{tree::Always("line", &RuleMoved::line),
                                             tree::Always("from", &RuleMoved::from),
                                             tree::Always("to", &RuleMoved::to)};
  friend bool operator==(const RuleMoved&, const RuleMoved&) = default;
};

// An added rule carries its position and a moved one both positions, while a removed rule is just
// its line.
struct RuleDiff {
  std::vector<RuleAt> added;
  std::vector<std::string> removed;
  std::vector<RuleMoved> moved;

  static constexpr auto kFields = std::tuple{tree::Omitempty("added", &RuleDiff::added),
                                             tree::Omitempty("removed", &RuleDiff::removed),
                                             tree::Omitempty("moved", &RuleDiff::moved)};
  friend bool operator==(const RuleDiff&, const RuleDiff&) = default;
};

// The three parts are always present, even without differences, so a reader can go into nodes,
// groups and rules without first testing for the keys. They are held by value, so their types must
// be defined above.
struct OverrideDiff {
  NodeDiff nodes;
  GroupDiff groups;
  RuleDiff rules;
  std::vector<std::string> insecure;
  std::vector<profile::OverrideWarning> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("nodes", &OverrideDiff::nodes),          tree::Always("groups", &OverrideDiff::groups),
      tree::Always("rules", &OverrideDiff::rules),          tree::Omitempty("insecure", &OverrideDiff::insecure),
      tree::Omitempty("warnings", &OverrideDiff::warnings),
  };
  friend bool operator==(const OverrideDiff&, const OverrideDiff&) = default;
};

// The answer of every override change: the change's keys at the top level
// and the diff; a set from YAML adds the decoded override, a CVR import
// the converted one with what it refers to and skipped.
struct OverrideChange {
  // Missing from kFields because its keys are lifted to the top level by the codec below. A new
  // key here must therefore not repeat one of Change's, such as "warnings" or "changes"; the
  // diff's own warnings do not clash, as they stay inside "diff".
  Change change;
  OverrideDiff diff;
  // Optional, so an answer without an override has no "override" key instead of an empty record.
  std::optional<profile::Override> override_;
  std::vector<profile::RuleSet> rule_sets;
  std::vector<profile::ImportWarning> skipped;

  static constexpr auto kFields = std::tuple{
      tree::Always("diff", &OverrideChange::diff),
      tree::Omitempty("override", &OverrideChange::override_),
      tree::Omitempty("rule_sets", &OverrideChange::rule_sets),
      tree::Omitempty("skipped", &OverrideChange::skipped),
  };
  friend bool operator==(const OverrideChange&, const OverrideChange&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

// The specializations belong to the tree namespace, which is why api is closed first. They must be
// declared before any use that would instantiate the general codec for these types, so they stay
// in the header with the records.
template <>
struct TreeCodec<api::OverrideChange> : FlatCodec<api::OverrideChange, &api::OverrideChange::change> {};
// An entry of OverrideList thus reads as one flat object: the override's own keys, then active
// and, if there are some, warnings.
template <>
struct TreeCodec<api::OverrideInfo> : FlatCodec<api::OverrideInfo, &api::OverrideInfo::override_> {};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_MODULES_H_
