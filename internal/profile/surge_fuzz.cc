// Any Surge configuration: imported and resolved.

#include "internal/fuzz/fuzz.h"
#include "internal/profile/resolve.h"
#include "internal/profile/surge.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = profile::SurgeForImport(fuzz::Text(data, size));
  if (!r) return 0;
  // Reached only when the import succeeded. Even a configuration without a usable FINAL gets a
  // MATCH rule added, so an empty list breaks the importer's promise.
  fuzz::Check(!r->profile.rules.empty(), "an import ends with a final rule");
  (void)profile::Resolve(r->profile, [](std::string_view) { return std::span<const node::Node>(); });
  return 0;
}
