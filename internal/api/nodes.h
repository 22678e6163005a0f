#ifndef OSTREL_INTERNAL_API_NODES_H_
#define OSTREL_INTERNAL_API_NODES_H_

// Nodes: the list, import and removal, offered lines, chaining, mode,
// nicknames, sharing and export, and exit regions.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "internal/api/change.h"
#include "internal/api/list.h"
#include "internal/core/records.h"
#include "internal/node/node.h"
#include "internal/node/subscription.h"
#include "internal/profile/override.h"
#include "internal/profile/profile.h"

namespace ostrel::api {

// Body of "POST /v1/lines/from": "" every line, "profile" the hand-added
// ones, "subscription:<name>" one subscription's.
struct LinesFromRequest {
  std::string source;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("source", &LinesFromRequest::source),
      tree::Omitempty("dry_run", &LinesFromRequest::dry_run),
  };
  friend bool operator==(const LinesFromRequest&, const LinesFromRequest&) = default;
};

// One node as listed: the node's own keys at the top level, then where it
// comes from and what changed it.
struct NodeInfo {
  node::Node node;
  std::string source;  // "profile" or "subscription:<name>"
  std::string via;     // the policy it connects through
  std::string added_by;
  std::vector<profile::NodeChange> changed_by;

  // The keys written after the node's.
  static constexpr auto kFields = std::tuple{
      tree::Always("source", &NodeInfo::source),
      tree::Omitempty("via", &NodeInfo::via),
      tree::Omitempty("added_by", &NodeInfo::added_by),
      tree::Omitempty("changed_by", &NodeInfo::changed_by),
  };
  friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// Answer of "GET /v1/nodes": "total" counts every match before the limit.
struct NodeList {
  List<NodeInfo> nodes;
  std::int64_t total = 0;
  bool truncated = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("nodes", &NodeList::nodes),
      tree::Always("total", &NodeList::total),
      tree::Omitempty("truncated", &NodeList::truncated),
  };
  friend bool operator==(const NodeList&, const NodeList&) = default;
};

// Body of "POST /v1/nodes/import": pasted share links, their base64 form,
// Clash YAML or a Surge proxy section.
struct ImportRequest {
  std::string text;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("text", &ImportRequest::text),
      tree::Omitempty("dry_run", &ImportRequest::dry_run),
  };
  friend bool operator==(const ImportRequest&, const ImportRequest&) = default;
};

// Answer of "POST /v1/nodes/import": the change's keys at the top level,
// then what the text held.
struct ImportResult {
  Change change;
  std::string format;
  List<std::string> imported;  // names of the added nodes, in order
  std::vector<node::SkippedItem> skipped;
  std::vector<std::string> filled;  // restored nodes whose credentials came

  // The keys written after the change's.
  static constexpr auto kFields = std::tuple{
      tree::Always("format", &ImportResult::format),
      tree::Always("imported", &ImportResult::imported),
      tree::Omitempty("skipped", &ImportResult::skipped),
      tree::Omitempty("filled", &ImportResult::filled),
  };
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

// Body of "POST /v1/mode": "rule", "global" or "direct".
struct ModeRequest {
  std::string mode;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("mode", &ModeRequest::mode),
      tree::Omitempty("dry_run", &ModeRequest::dry_run),
  };
  friend bool operator==(const ModeRequest&, const ModeRequest&) = default;
};

// Body of "POST /v1/nodes/nickname": an empty nickname removes it.
struct Nickname {
  std::string name;
  std::string nickname;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Nickname::name),
      tree::Always("nickname", &Nickname::nickname),
      tree::Omitempty("dry_run", &Nickname::dry_run),
  };
  friend bool operator==(const Nickname&, const Nickname&) = default;
};

// Body of "POST /v1/nodes/via": an empty via connects the node directly.
struct Via {
  std::string name;
  std::string via;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &Via::name),
      tree::Always("via", &Via::via),
      tree::Omitempty("dry_run", &Via::dry_run),
  };
  friend bool operator==(const Via&, const Via&) = default;
};

// Answer of "GET /v1/nodes/share": one node's share link.
struct NodeShare {
  std::string name;
  std::string uri;
  bool secrets = false;  // the link holds the real secrets
  std::string source;    // "profile" or "subscription:<name>"
  std::vector<std::string> warnings;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &NodeShare::name),
      tree::Always("uri", &NodeShare::uri),
      tree::Always("secrets", &NodeShare::secrets),
      tree::Always("source", &NodeShare::source),
      tree::Omitempty("warnings", &NodeShare::warnings),
  };
  friend bool operator==(const NodeShare&, const NodeShare&) = default;
};

// Body of "POST /v1/nodes/export"; no names exports every node.
struct NodesExport {
  std::string format;
  std::vector<std::string> names;

  static constexpr auto kFields = std::tuple{
      tree::Always("format", &NodesExport::format),
      tree::Omitempty("names", &NodesExport::names),
  };
  friend bool operator==(const NodesExport&, const NodesExport&) = default;
};

// Where one node's traffic leaves the internet, as a location pass found it.
struct Region {
  std::string country;  // two letters, upper case
  std::string city;
  std::string area;
  std::string org;
  std::string ip;
  core::Instant checked_at;
  std::string error;  // short reason of the last failed attempt

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("country", &Region::country),
      tree::Omitempty("city", &Region::city),
      tree::Omitempty("area", &Region::area),
      tree::Omitempty("org", &Region::org),
      tree::Omitempty("ip", &Region::ip),
      tree::Always("checked_at", &Region::checked_at),
      tree::Omitempty("error", &Region::error),
  };
  friend bool operator==(const Region&, const Region&) = default;
};

// Node name to its location: the answer of "GET /v1/regions" and
// "POST /v1/regions/locate".
using RegionMap = std::map<std::string, Region>;

// Body of "POST /v1/regions/locate": no names locates every node.
struct LocateRequest {
  std::vector<std::string> names;
  bool force = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("names", &LocateRequest::names),
      tree::Omitempty("force", &LocateRequest::force),
  };
  friend bool operator==(const LocateRequest&, const LocateRequest&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

// A record written as the keys of its member `Inner` followed by its own
// `kFields`, all at one level; decoding reads both from the same object.
// `Inner` may be such a record itself.
template <class R, auto Inner>
struct FlatCodec {
  static Tree Encode(const R& r, Form form) {
    Tree t = tree::Encode(r.*Inner, form);
    Tree own = internal::EncodeRecord(r, form);
    for (auto& [k, v] : own.items()) internal::AppendEntry(t, k, std::move(v));
    return t;
  }
  static void AppendJSON(std::string& out, const R& r) {
    // The inner record as its own codec writes it (itself flat, maybe),
    // its closing brace taken back for the outer keys.
    const std::size_t start = out.size();
    internal::AppendJSONValue(out, r.*Inner);
    out.pop_back();
    bool first = out.size() == start + 1;
    internal::AppendJSONFields(out, r, first);
    out.push_back('}');
  }
  static failure::Status Decode(const Tree& t, R& out, const DecodeOptions& /*opts*/, std::string_view path) {
    // Each half ignores the other's keys, so neither can be strict.
    const DecodeOptions loose{.strict = false};
    if (auto s = tree::DecodeInto(t, out.*Inner, loose, path); !s) return s;
    const internal::Path root{nullptr, internal::Path::Kind::kRoot, path};
    return internal::DecodeRecord(t, out, loose, root);
  }
  static bool Empty(const R&) { return false; }
};

template <>
struct TreeCodec<api::NodeInfo> : FlatCodec<api::NodeInfo, &api::NodeInfo::node> {};
template <>
struct TreeCodec<api::ImportResult> : FlatCodec<api::ImportResult, &api::ImportResult::change> {};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_NODES_H_
