/*
 * Reads a node-list query and narrows a list by it. FilterNodeList parses first, so a refused
 * query returns before any node is looked at; matching nodes are then counted and moved into the
 * answer while there is room. ParseNodeFilter lowers the search text once and Matches lowers each
 * name, so a filter built by hand needs its q in lower case already.
 */
#include "internal/daemon/nodes/nodefilter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::nodes {

bool NodeFilter::Matches(std::string_view node_source, std::string_view name) const {
  if (!source.empty() && node_source != source) return false;
  return q.empty() || text::Lower(name).find(q) != std::string::npos;
}

api::Result<NodeFilter> ParseNodeFilter(const Query& query,
                                        const std::function<std::vector<std::string>()>& sources) {
  NodeFilter f;
  f.source = query.Get("source");
  f.q = text::Lower(text::TrimSpace(query.Get("q")));
  const std::string limit_text = query.Get("limit");
  if (!limit_text.empty()) {
    auto v = text::ParseInt(limit_text);
    if (!v || *v < 0) {
      return std::unexpected(api::NewError(api::kBadRequest, fmt::format("limit {}", strfmt::Quote(limit_text)),
                                           "limit is a whole number; 0 means no limit"));
    }
    f.limit = *v;
  }
  if (!f.source.empty() && f.source != "profile") {
    // A null `sources` means no known subscriptions, so the refusal below then offers only
    // "profile".
    const std::vector<std::string> known = sources ? sources() : std::vector<std::string>{};
    if (std::find(known.begin(), known.end(), f.source) == known.end()) {
      std::string hint = "sources: profile";
      for (const std::string& s : known) hint += ", " + s;
      return std::unexpected(
          api::NewError(api::kNotFound, fmt::format("no source {}", strfmt::Quote(f.source)), std::string(hint)));
    }
  }
  return f;
}

api::Result<api::NodeList> FilterNodeList(api::NodeList list, const Query& query,
                                          const std::function<std::vector<std::string>()>& sources) {
  OSTREL_TRY_ASSIGN(auto f, ParseNodeFilter(query, sources));
  api::NodeList out;
  for (api::NodeInfo& n : list.nodes) {
    if (!f.Matches(n.source, n.node.name)) continue;
    ++out.total;
    // The walk goes on past the limit to keep counting: with limit 2 and five matches, two nodes
    // are kept, total is 5 and truncated is set.
    if (f.limit == 0 || static_cast<std::int64_t>(out.nodes.size()) < f.limit) {
      out.nodes.push_back(std::move(n));
    } else {
      out.truncated = true;
    }
  }
  return out;
}

}  // namespace ostrel::daemon::nodes
