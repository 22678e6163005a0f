// Any profile.yaml: parsed, and when it parses, resolved (every check).

#include "internal/fuzz/fuzz.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = profile::Parse(fuzz::Text(data, size));
  if (!p) return 0;
  (void)profile::Resolve(*p, [](std::string_view) { return std::span<const node::Node>(); });
  return 0;
}
