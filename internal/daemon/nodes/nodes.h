#ifndef OSTREL_INTERNAL_DAEMON_NODES_NODES_H_
#define OSTREL_INTERNAL_DAEMON_NODES_NODES_H_

// The nodes slice: the node list, the import and removal of the profile's
// own nodes, the automatic pick, the lines the main group offers, chaining,
// the routing mode, nicknames, node sharing and export, and where nodes exit
// (the location cache, regions.json). The routes call it through
// `Operations`; it reaches the profile through the kernel.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/nodes/regions.h"
#include "internal/export/export.h"
#include "internal/node/node.h"
#include "internal/profile/profile.h"

namespace ostrel::daemon::nodes {

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  // Every node of the resolved profile with its source; secrets only when asked.
  virtual api::Result<api::NodeList> Nodes(bool secrets) = 0;
  // The list narrowed by the query's "source", "q" and "limit".
  virtual api::Result<api::NodeList> FilterNodes(api::NodeList list, const Query& query) = 0;
  // The list as GET /v1/nodes answers it: Nodes, then FilterNodes.
  virtual api::Result<api::NodeList> QueryNodes(const Query& query, bool secrets) = 0;
  virtual api::Result<api::ImportResult> ImportNodes(std::string_view text, bool dry_run) = 0;
  virtual api::Result<api::Change> RemoveNodes(const std::vector<std::string>& names, bool dry_run) = 0;
  virtual api::Result<api::Change> SetLinesFrom(std::string_view source, bool dry_run) = 0;
  virtual api::Result<api::Change> SetVia(std::string_view name, std::string_view via, bool dry_run) = 0;
  virtual api::Result<api::Change> SetMode(std::string_view mode, bool dry_run) = 0;
  virtual api::Result<api::Change> SetNickname(std::string_view name, std::string_view nickname, bool dry_run) = 0;
  // One node's share link; placeholders for its secrets unless `secrets`.
  virtual api::Result<api::NodeShare> NodeShare(std::string_view name, bool secrets) = 0;
  // The named nodes (none: every node) as one export document.
  virtual api::Result<export_::Result> NodesExport(std::string_view format, const std::vector<std::string>& names,
                                                   bool secrets) = 0;
  // The node-location cache: "GET /v1/regions".
  virtual api::Result<api::RegionMap> Regions() = 0;
  // "POST /v1/regions/locate"; `ctx` ends the pass.
  virtual api::Result<api::RegionMap> LocateNodes(const core::Context& ctx, const std::vector<std::string>& names,
                                                  bool force) = 0;
};

class Slice final : public Operations {
 public:
  explicit Slice(kernel::Kernel& kernel) : kernel_(kernel) {}
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  // --- node list, import and removal ---
  // Every node of the resolved live profile, in its order, with its source,
  // chain and override marks; redacted unless `secrets`. Takes the lock.
  api::Result<api::NodeList> Nodes(bool secrets) override;
  // Narrows a Nodes list by "source", "q" and "limit" (first values). Takes
  // the lock only to read the subscription names; call it without the lock.
  api::Result<api::NodeList> FilterNodes(api::NodeList list, const Query& query) override;
  // Nodes and FilterNodes in one pass: only the answered nodes are
  // assembled and redacted. Takes the lock.
  api::Result<api::NodeList> QueryNodes(const Query& query, bool secrets) override;
  // Adds the nodes of pasted text to the profile's own proxies (duplicates
  // by content skipped, restored nodes filled in place), appends them to
  // the main group and, once applied, moves that group off DIRECT. Takes the lock.
  api::Result<api::ImportResult> ImportNodes(std::string_view text, bool dry_run) override;
  // Removes the profile's own nodes of these names, with their group
  // memberships and the rules whose policy they are. Takes the lock.
  api::Result<api::Change> RemoveNodes(const std::vector<std::string>& names, bool dry_run) override;

  // --- lines: offered lines, chaining, mode and nicknames ---
  // Which lines the main group offers: "all", "profile" or
  // "subscription:<name>"; moves the main group off a line it no longer offers.
  api::Result<api::Change> SetLinesFrom(std::string_view source, bool dry_run) override;
  // Lets node `name` connect through `via` (a node or group); empty: directly.
  api::Result<api::Change> SetVia(std::string_view name, std::string_view via, bool dry_run) override;
  // "rule", "global" or "direct", with a reload.
  api::Result<api::Change> SetMode(std::string_view mode, bool dry_run) override;
  // The node's display name; saves the profile without a build or reload.
  api::Result<api::Change> SetNickname(std::string_view name, std::string_view nickname, bool dry_run) override;

  // --- export: node sharing and export ---
  // One node of the node list as its share link, with secrets or
  // placeholders. Read-only; Nodes takes the lock.
  api::Result<api::NodeShare> NodeShare(std::string_view name, bool secrets) override;
  // The named nodes (none: all of them) as an export document in `format`
  // ("clash", "core" or "links"). Read-only; Nodes takes the lock.
  api::Result<export_::Result> NodesExport(std::string_view format, const std::vector<std::string>& names,
                                           bool secrets) override;

  // --- regions: where nodes exit ---
  // The location cache's copy; takes no lock but the cache's own and never fails.
  api::Result<api::RegionMap> Regions() override;
  // Locates the named nodes (none: every node of the live profile) through
  // each node, at most 6 at a time, 10 s per node; entries located within
  // 24 hours are skipped unless forced. Answers the whole cache. Takes the
  // lock only for short steps.
  api::Result<api::RegionMap> LocateNodes(const core::Context& ctx, const std::vector<std::string>& names,
                                          bool force) override;
  // Reads the location cache from `path` (regions.json) and saves it there.
  void LoadRegions(const std::filesystem::path& path) { regions_.Load(path); }
  // Where a location attempt asks, then its two fallbacks.
  void SetLocationURLs(std::string trace, std::string geoip, std::string cdn_trace);
  // Replaces the trace address for the attempts that start afterwards.
  void SetTraceURL(std::string url);
  // The located countries as one shared snapshot; takes no lock but the
  // cache's own.
  std::shared_ptr<const CountryMap> Countries() const { return regions_.Countries(); }
  // A pass over every node of the live profile, in the background, within
  // two minutes.
  void LocateInBackground();

  // After a change that brought the first lines: moves the main group from
  // DIRECT to its first url-test member, else its first line; remembers it,
  // selects it in the engine and records an event. `before` is the live
  // profile before the change. None when nothing was picked. Caller holds
  // the lock.
  std::optional<api::Selection> AutoPick(const profile::Profile& before, std::string_view cause);

 private:
  // After a pick of a plain line: tests the lines in the background and
  // moves the group to the first that answers when the pick does not (a
  // provider's plan-information entry), unless the choice changed since.
  void RecheckPick(const std::string& group, const std::string& pick, std::vector<std::string> lines);
  // The live profile's subscription sources, "subscription:<name>" in order.
  // Takes the lock.
  std::vector<std::string> SubscriptionSources();
  // The line of `members` measured fastest in the last 10 minutes, else the
  // first line, else empty.
  std::string FastestLine(const std::vector<std::string>& members,
                          const std::map<std::string, std::string>& sources);

  // --- regions (private) ---
  // LocateNodes; a background pass also leaves out the nodes that failed
  // lately (their back-off) and records an event when it tries any.
  api::Result<api::RegionMap> LocatePass(const core::Context& ctx, const std::vector<std::string>& names,
                                         bool force, bool background);
  // The three location addresses, as set last.
  std::array<std::string, 3> LocationURLs();
  // One node's attempts and its stored entry.
  void LocateOne(const core::Context& ctx, core::Fetcher& fetcher, const std::string& name);
  // Applies the live profile again when a pass moved a node's country and a
  // group takes nodes by country. Takes the lock.
  void ReloadIfCountriesMoved(const api::RegionMap& before, const api::RegionMap& after);

  kernel::Kernel& kernel_;     // set once at construction
  RegionCache regions_;        // its own lock, innermost
  std::mutex trace_mu_;        // a leaf: the three addresses below
  std::string trace_url_;      // under trace_mu_
  std::string geoip_url_;      // under trace_mu_
  std::string cdn_trace_url_;  // under trace_mu_
};

// The node's JSON text with its name left empty: two nodes that differ
// only in name have the same key.
std::string ContentKey(const node::Node& n);

// The rows of the route table this slice answers: "POST /v1/mode",
// "GET /v1/nodes", "GET /v1/nodes/share", "POST /v1/nodes/export",
// "POST /v1/nodes/import", "POST /v1/nodes/remove", "POST /v1/lines/from",
// "POST /v1/nodes/nickname", "POST /v1/nodes/via", "GET /v1/regions" and
// "POST /v1/regions/locate".
std::vector<Route> Routes(Operations& ops);

}  // namespace ostrel::daemon::nodes

#endif  // OSTREL_INTERNAL_DAEMON_NODES_NODES_H_
