/*
 * Lets an ExplainRequest travel as one flat map: the codec handles resolve and verbose itself and
 * leaves every other key to the route::Request codec of the base part.
 */
#include "internal/api/rules.h"

#include <string>
#include <utility>

namespace ostrel::api {

ExplainRequest ExplainRequest::WithHost(std::string host) const {
  ExplainRequest copy = *this;
  copy.host = std::move(host);
  return copy;
}

}  // namespace ostrel::api

namespace ostrel::tree {

Tree TreeCodec<api::ExplainRequest>::Encode(const api::ExplainRequest& r, Form form) {
  Tree t = tree::Encode(static_cast<const route::Request&>(r), form);
  if (r.resolve) t["resolve"] = true;
  if (r.verbose) t["verbose"] = true;
  return t;
}

failure::Status TreeCodec<api::ExplainRequest>::Decode(const Tree& t, api::ExplainRequest& out,
                                                       const DecodeOptions& opts, std::string_view path) {
  // null is accepted and leaves out as it was.
  if (t.is_null()) return failure::Ok();
  if (!t.is_object()) return failure::Fail(CannotRead(path, t, "a map"));
  Tree rest = Tree::object();
  for (const auto& [k, v] : t.items()) {
    if (k == "resolve" || k == "verbose") {
      // The path handed on for a flag is "verbose" at the top level and "req.verbose" when path is
      // "req".
      const std::string child = path.empty() ? k : std::string(path) + "." + k;
      bool& flag = k == "resolve" ? out.resolve : out.verbose;
      if (auto st = tree::DecodeInto(v, flag, opts, child); !st) return st;
    } else {
      // Unknown keys land here too, so the base decoder judges them.
      rest[k] = v;
    }
  }
  return tree::DecodeInto(rest, static_cast<route::Request&>(out), opts, path);
}

}  // namespace ostrel::tree
