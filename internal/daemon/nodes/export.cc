// Node sharing and export.

#include "internal/daemon/nodes/export.h"

#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/daemon/base/http.h"
#include "internal/daemon/nodes/nodes.h"
#include "internal/failure/try.h"
#include "internal/node/share.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::nodes {
namespace {

constexpr std::string_view kListHint = "run `ostrel node list`";

}  // namespace

// Returns the subscription named in a node's source, or an empty string if the source is not a
// subscription. "subscription:work" gives "work"; a bare "subscription" or "subscription:" gives
// "unknown", so callers can take an empty result to mean a node from elsewhere. The 12 is the
// length of the prefix.
std::string SubscriptionOf(std::string_view source) {
  constexpr std::string_view kPrefix = "subscription";
  if (source.size() < 12 || !source.starts_with(kPrefix)) return "";
  source.remove_prefix(kPrefix.size());
  if (source.starts_with(':')) source.remove_prefix(1);
  return source.empty() ? std::string("unknown") : std::string(source);
}

// Works on a list passed in, so it needs no service. The first node with the given name is used.
api::Result<api::NodeShare> ShareFrom(const api::NodeList& list, std::string_view name, bool secrets) {
  const api::NodeInfo* found = nullptr;
  for (const api::NodeInfo& n : list.nodes) {
    if (n.node.name == name) {
      found = &n;
      break;
    }
  }
  if (!found)
    return std::unexpected(
        api::NewError(api::kNotFound, fmt::format("no node {}", strfmt::Quote(name)), std::string(kListHint)));
  auto link = export_::Share(secrets, found->node);
  if (!link) {
    const failure::Error& e = link.error();
    // The kinds of failure get different answers because the user can act on them differently:
    // missing credentials call for a new import, while a node that has no link form can still be
    // exported as YAML. Anything else passes on the message without a hint.
    if (export_::IsMissingCredentials(e)) {
      return std::unexpected(
          api::NewError(api::kInvalid, e.message, "import the node's link again, with its credentials"));
    }
    if (node::IsNoShareLink(e)) {
      return std::unexpected(api::NewError(api::kUnsupported, e.message,
                                           "export it as Clash YAML: ostrel node export --format clash --name " +
                                               found->node.name));
    }
    return std::unexpected(api::NewError(api::kUnsupported, e.message));
  }
  api::NodeShare out;
  out.name = std::string(name);
  out.uri = std::move(link->uri);
  out.secrets = secrets;
  out.source = found->source;
  // The notes from making the link come first, then the subscription advice is added after them.
  out.warnings = std::move(link->notes);
  if (std::string sub = SubscriptionOf(found->source); !sub.empty()) {
    out.warnings.push_back(strfmt::Sprintf("from subscription %q: better to share the subscription itself", sub));
  }
  return out;
}

// An empty list of names exports every node. The items follow the order of the node list, not that
// of names, and a name given twice does not export its node twice.
api::Result<export_::Result> ExportFrom(const api::NodeList& list, std::string_view format,
                                        const std::vector<std::string>& names, bool secrets) {
  const std::set<std::string, std::less<>> wanted(names.begin(), names.end());
  std::set<std::string, std::less<>> seen;
  std::vector<export_::Item> items;
  for (const api::NodeInfo& n : list.nodes) {
    if (!wanted.empty() && !wanted.contains(n.node.name)) continue;
    seen.insert(n.node.name);
    items.push_back({n.node, SubscriptionOf(n.source)});
  }
  // One unknown name fails the whole export before a document is made. Going through names instead
  // of the set reports the first missing one in the order the caller gave.
  for (const std::string& name : names) {
    if (!seen.contains(name))
      return std::unexpected(
          api::NewError(api::kNotFound, fmt::format("no node {}", strfmt::Quote(name)), std::string(kListHint)));
  }
  auto doc = export_::Export(items, format, secrets);
  if (!doc) return std::unexpected(api::NewError(api::kBadRequest, doc.error().message, "format is clash, core or links"));
  return std::move(*doc);
}

// The secrets flag is not used to fetch the list; it goes to ShareFrom, which passes it on to the
// step that makes the link. NodesExport does the same with ExportFrom.
api::Result<api::NodeShare> Slice::NodeShare(std::string_view name, bool secrets) {
  if (name.empty()) return std::unexpected(api::NewError(api::kBadRequest, "name is required", "pass the node name"));
  OSTREL_TRY_ASSIGN(api::NodeList list, Nodes(true));
  return ShareFrom(list, name, secrets);
}

api::Result<export_::Result> Slice::NodesExport(std::string_view format, const std::vector<std::string>& names,
                                                bool secrets) {
  OSTREL_TRY_ASSIGN(api::NodeList list, Nodes(true));
  return ExportFrom(list, format, names, secrets);
}

}  // namespace ostrel::daemon::nodes
