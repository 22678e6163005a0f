// Rule-list conversion on any downloaded list (Clash YAML or text lists,
// the core's JSON source).

#include "internal/fuzz/fuzz.h"
#include "internal/ruleset/ruleset.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)ruleset::Convert(text);
  (void)ruleset::ASNPrefixes(text);
  return 0;
}
