// Any module source: read, and when it reads, its YAML form read back gives
// the same rule lines and skips none of them.

#include "internal/fuzz/fuzz.h"
#include "internal/profile/module.h"
#include "internal/tree/tree.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = profile::ParseModule(fuzz::Text(data, size));
  if (!m) return 0;
  const std::string yaml = tree::WriteYAML(tree::Encode(m->module, tree::Form::kYAML));
  auto again = profile::ParseModule(yaml);
  fuzz::Check(static_cast<bool>(again), "the YAML form reads back", again ? "" : again.error().message + "\n" + yaml);
  fuzz::Check(again->module.rules == m->module.rules, "the rule lines survive", yaml);
  for (const auto& s : again->skipped) fuzz::Check(s.section != "rules", "no rule is skipped the second time", yaml);
  return 0;
}
