#ifndef OSTREL_INTERNAL_PROFILE_OVERRIDE_H_
#define OSTREL_INTERNAL_PROFILE_OVERRIDE_H_

// Overrides: named patch layers over nodes, groups and rules that survive
// imports and subscription updates. This header holds their checks
// (CheckOverrides), the choice of the overrides that take part in one
// resolution (ActiveOverrides), the node pass (NodeOverrides) and the route
// pass (WithOverrideRoutes).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"
#include "internal/profile/rule.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::profile {

// --- Codes ---

inline constexpr std::string_view kOverrideTooLarge = "override.too_large";
inline constexpr std::string_view kOverrideInvalid = "override.invalid";
inline constexpr std::string_view kOverrideMainGroup = "override.main_group";
inline constexpr std::string_view kOverrideGroupExists = "override.group_exists";
inline constexpr std::string_view kOverrideScopeMissing = "override.scope_missing";
inline constexpr std::string_view kOverrideNoMatch = "override.no_match";
inline constexpr std::string_view kOverrideNameTaken = "override.name_taken";
inline constexpr std::string_view kOverrideFieldUnsupported = "override.field_unsupported";
inline constexpr std::string_view kOverrideHeaderSkipped = "override.header_skipped";
inline constexpr std::string_view kOverrideInsecure = "override.insecure";
inline constexpr std::string_view kOverrideViaPlaintext = "override.via_plaintext";

// --- Limits ---

inline constexpr std::size_t kMaxOverrides = 50;
inline constexpr std::size_t kMaxOverrideName = 64;
inline constexpr std::int64_t kMaxOverrideOperations = 1000;
inline constexpr std::size_t kMaxOverridePattern = 512;

// One validation failure of the override documents. Its text is
// "override %q: %s" with the override's name and `msg`.
struct OverrideError {
  std::string override;  // empty for the list as a whole or a nameless override
  std::string code;
  std::string msg;

  std::string Text() const;
  // The failure as a value: `code` and Text().
  failure::Error ToError() const;

  friend bool operator==(const OverrideError&, const OverrideError&) = default;
};

// One warning of the override layers, shown by the API.
struct OverrideWarning {
  std::string override;
  std::string code;
  std::string text;
  std::string node;  // the node the warning is about, if any

  static constexpr auto kFields = std::tuple{
      tree::Always("override", &OverrideWarning::override),
      tree::Always("code", &OverrideWarning::code),
      tree::Always("text", &OverrideWarning::text),
      tree::Omitempty("node", &OverrideWarning::node),
  };
  friend bool operator==(const OverrideWarning&, const OverrideWarning&) = default;
};

using WarningSink = std::function<void(OverrideWarning)>;

// What one override changed on one node.
struct NodeChange {
  std::string override;
  std::vector<std::string> fields;  // sorted, no duplicates; patchable names and "via"

  static constexpr auto kFields = std::tuple{
      tree::Always("override", &NodeChange::override),
      tree::Always("fields", &NodeChange::fields),
  };
  friend bool operator==(const NodeChange&, const NodeChange&) = default;
};

// What the overrides did to one node: the override that added it, and the
// changes of every override that patched it, in the order they first did.
struct NodeMark {
  std::string added;
  std::vector<NodeChange> changed;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("added", &NodeMark::added),
      tree::Omitempty("changed", &NodeMark::changed),
  };
  friend bool operator==(const NodeMark&, const NodeMark&) = default;
};

// --- The override document ---

// One patchable node field: its name and the protocols whose nodes take it
// (none listed: every protocol).
struct PatchableField {
  std::string_view name;
  std::array<std::string_view, 2> protocols;  // empty entries unused
};

// The 18 patchable fields, in their table order.
const std::array<PatchableField, 18>& PatchableFields();
// The 18 names in ascending byte order.
const std::vector<std::string>& PatchFields();
// The 12 fields an override may never change, lower case.
const std::array<std::string_view, 12>& LockedFields();

// True unless `enabled` is present and false.
bool On(const Override& o);
// The subscription named by a "subscription:" scope (empty for the bare
// prefix); any other scope unchanged.
std::string ScopeSubscription(const Override& o);
// The number of operations the override counts against its limit.
std::int64_t Operations(const Override& o);

// The type check of one `set` value for one patchable field. Failures:
// "%s: wrong type of value (%T)", "tls.fingerprint %q: want one of %s".
failure::Status CheckPatchValue(std::string_view field, const tree::Tree& value);

// Every problem of the profile's overrides, in the order found; empty when
// they are valid.
std::vector<OverrideError> CheckOverrides(const Profile& p);

// The switched-on overrides whose scope exists, in the profile's order, as
// copies. `warn` receives one "override.scope_missing" warning for every
// override that waits for a missing subscription; it may be empty.
std::vector<Override> ActiveOverrides(const Profile& p, const WarningSink& warn);

// --- Node pass ---

// A node's server with one trailing "." cut, lower case.
std::string ServerKey(std::string_view server);

// Sets each field of `set` (ascending names) on the node; returns the
// fields that do not apply to it (wrong protocol, no TLS or transport
// record), in the order met. Values must have passed CheckPatchValue.
std::vector<std::string> ApplyPatch(node::Node& n, const std::map<std::string, tree::Tree>& set);

// Adds `fields` to the entry of `changes` for `name` (appended when there is
// none), keeping its fields sorted and distinct.
std::vector<NodeChange>& AddChange(std::vector<NodeChange>& changes, std::string_view name,
                                   const std::vector<std::string>& fields);

// One node added by an override.
struct AddedNode {
  ProxyEntry entry;
  std::string override;
  std::map<std::string, std::string> via;  // the override's whole nodes.via
};

// The compiled node part of one resolution's active overrides. Patterns are
// compiled once; every node's name is matched against all of them in one
// pass.
class NodeOverrides {
 public:
  struct Outcome {
    bool keep = true;
    std::string via;
    std::vector<NodeChange> changes;
  };

  // `active` must have passed CheckOverrides; `warn` may be empty.
  NodeOverrides(std::vector<Override> active, WarningSink warn);
  ~NodeOverrides();
  NodeOverrides(NodeOverrides&&) noexcept;
  NodeOverrides& operator=(NodeOverrides&&) noexcept;

  // Runs the node through the overrides that cover `source` (empty for the
  // profile's own entries, else the subscription's name), changing it in
  // place. With keep false the caller drops the node.
  Outcome Apply(node::Node& n, std::string_view source);

  // Patch key (override name, 0x00, match) -> the sorted server keys of the
  // nodes that a header-setting patch matched.
  std::map<std::string, std::vector<std::string>> HeaderReach() const;

  // Warns about every remove and patch pattern that matched no node.
  void Unmatched();

  // The nodes the overrides add for `source`: with the empty source those
  // of "all" overrides, with a subscription's name those scoped to it.
  std::vector<AddedNode> Adds(std::string_view source) const;

  const std::vector<Override>& active() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The key under which the header reach of a patch is kept.
std::string PatchKey(std::string_view override_name, std::string_view match);

// --- Route pass ---

// Who did what in one run of the route pass.
struct OverrideOwner {
  std::map<std::int64_t, std::string> rules;   // position in the returned rules -> override
  std::map<std::string, std::string> groups;   // added group -> override
  std::vector<OverrideWarning> clashes;        // "override.group_exists"
  std::vector<std::int64_t> origin;            // per returned line: own index, or -1
  std::map<std::int64_t, std::string> removed;  // own index -> override that deleted it

  friend bool operator==(const OverrideOwner&, const OverrideOwner&) = default;
};

struct OverrideRoutes {
  Profile profile;  // never shares anything with the receiver
  OverrideOwner owner;
  std::vector<OverrideWarning> warnings;
};

// Applies the group and rule parts of the active overrides to a copy of the
// profile. The receiver is not changed and the result is always a copy:
// when no override has a group or rule part it equals the receiver.
OverrideRoutes WithOverrideRoutes(const Profile& p);
// Whether an override of `p` has a group or rule part, without which
// WithOverrideRoutes gives an equal copy.
bool EditsRoutes(const Profile& p);

// One rule line as read by ParseRule.
struct ParsedLine {
  Rule rule;
  failure::Status status;
};

// WithOverrideRoutes that also fills `parsed` with one entry per returned
// rule line: its parsed form when the pass has read it, else none; with no
// entry at all when the pass read no line.
OverrideRoutes WithOverrideRoutes(const Profile& p, std::vector<std::optional<ParsedLine>>* parsed);
// The same on a profile the caller gives up: it becomes the result's, uncopied.
OverrideRoutes WithOverrideRoutes(Profile&& p, std::vector<std::optional<ParsedLine>>* parsed);

// The comparison key of a rule line.
std::string RuleKey(std::string_view line);

// An SRC-IP-CIDR rule of one full-width address (/32 or /128).
bool IsDeviceRule(const Rule& r);

// How many lines at the head of `lines` are device rules.
std::size_t DeviceRun(const std::vector<std::string>& lines);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_OVERRIDE_H_
