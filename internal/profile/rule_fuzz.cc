// Rule lines: the whole input, and each of its lines, as one rule. A rule
// that reads has conditions no deeper than the cap.

#include "internal/fuzz/fuzz.h"
#include "internal/profile/rule.h"

using namespace ostrel;

namespace {

int Depth(const profile::Rule& r) {
  int d = 0;
  for (const auto& c : r.conditions) d = std::max(d, Depth(c));
  return r.conditions.empty() ? 0 : d + 1;
}

void Line(std::string_view line) {
  auto r = profile::ParseRule(line);
  if (!r) return;
  fuzz::Check(Depth(*r) <= 33, "logical rules nest at most 32 levels (one more under SUB-RULE)", line);
  // A rule's own text reads as the same rule.
  auto again = profile::ParseRule(r->line);
  fuzz::Check(again.has_value() && *again == *r, "a rule's line reads back the same", r->line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  Line(text);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    if (nl > at && nl - at < text.size()) Line(text.substr(at, nl - at));
    at = nl + 1;
  }
  return 0;
}
