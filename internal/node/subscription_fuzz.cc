// Any subscription body; the nodes it gives get unique names from Dedupe.

#include <unordered_set>

#include "internal/fuzz/fuzz.h"
#include "internal/node/subscription.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = node::ParseSubscription(fuzz::Text(data, size));
  if (!r) return 0;
  std::unordered_set<std::string> taken;
  const auto nodes = node::Dedupe(r->nodes, &taken);
  fuzz::Check(nodes.size() == r->nodes.size(), "Dedupe keeps every node");
  std::unordered_set<std::string> seen;
  for (const auto& n : nodes) fuzz::Check(seen.insert(n.name).second, "Dedupe gives unique names", n.name);
  return 0;
}
