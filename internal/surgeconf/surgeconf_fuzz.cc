// The Surge-format line parser on any text.

#include "internal/fuzz/fuzz.h"
#include "internal/surgeconf/surgeconf.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)surgeconf::LooksLike(text);
  auto entries = surgeconf::Parse(text);
  if (!entries) return 0;
  for (const auto& e : *entries) {
    (void)surgeconf::Fields(e.value);
    (void)surgeconf::Value(e.value);
    (void)surgeconf::Uncomment(e.value);
  }
  return 0;
}
