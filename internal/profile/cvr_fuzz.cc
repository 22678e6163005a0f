// Any override file of another Clash GUI: converted, as a Merge file and
// as each sequence kind.

#include "internal/fuzz/fuzz.h"
#include "internal/profile/cvr.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  const profile::NameExists exists = [](std::string_view n) { return n == "Proxy" || n == "HK"; };
  for (std::string_view kind : {"", "merge", "rules", "proxies", "groups"}) {
    auto r = profile::CVRToOverride(text, kind, "cvr", "all", "Proxy", exists, {"ads"});
    if (!r) continue;
    fuzz::Check(r->override_.name == "cvr", "the override keeps its name");
  }
  return 0;
}
