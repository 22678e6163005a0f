#include "internal/daemon/nodes/nodefilter.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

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
      return std::unexpected(
          Errorf(api::kBadRequest, "limit is a whole number; 0 means no limit", "limit %q", limit_text));
    }
    f.limit = *v;
  }
  if (!f.source.empty() && f.source != "profile") {
    const std::vector<std::string> known = sources ? sources() : std::vector<std::string>{};
    if (std::find(known.begin(), known.end(), f.source) == known.end()) {
      std::string hint = "sources: profile";
      for (const std::string& s : known) hint += ", " + s;
      return std::unexpected(Errorf(api::kNotFound, hint, "no source %q", f.source));
    }
  }
  return f;
}

api::Result<api::NodeList> FilterNodeList(api::NodeList list, const Query& query,
                                          const std::function<std::vector<std::string>()>& sources) {
  auto f = ParseNodeFilter(query, sources);
  if (!f) return std::unexpected(std::move(f.error()));
  api::NodeList out;
  for (api::NodeInfo& n : list.nodes) {
    if (!f->Matches(n.source, n.node.name)) continue;
    ++out.total;
    if (f->limit == 0 || static_cast<std::int64_t>(out.nodes.size()) < f->limit) {
      out.nodes.push_back(std::move(n));
    } else {
      out.truncated = true;
    }
  }
  return out;
}

}  // namespace ostrel::daemon::nodes
