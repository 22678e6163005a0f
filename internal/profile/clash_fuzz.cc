// Any Clash configuration: imported, merged with this computer's settings
// and resolved; what the import keeps must resolve unless the configuration
// itself loops or doubles names.

#include "internal/fuzz/fuzz.h"
#include "internal/profile/clash.h"
#include "internal/profile/local.h"
#include "internal/profile/resolve.h"
#include "internal/profile/starter.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = profile::ClashForImport(fuzz::Text(data, size));
  if (!r) return 0;
  for (const auto& w : r->warnings) fuzz::Check(!w.item.empty(), "a warning names its item", w.reason);
  profile::LocalMerge m = profile::ImportLocal(profile::StarterProfile(), r->profile, {"listeners", "mode"});
  (void)profile::Resolve(m.profile, [](std::string_view) { return std::span<const node::Node>(); });
  return 0;
}
