// The source (JSON) rule-set reader; a source that reads compiles to a
// binary file that reads back.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/ruleset/binary.h"
#include "internal/proxycore/ruleset/source.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  auto set = ruleset::ParseSourceText(text);
  if (!set) return 0;
  auto bin = ruleset::CompileBinary(text);
  if (!bin) return 0;
  auto back = ruleset::ReadBinary(*bin);
  fuzz::Check(back.has_value(), "a compiled rule set reads back", back ? "" : back.error().message);
  return 0;
}
