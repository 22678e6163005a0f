// The helper's configuration reader on any bytes: it never crashes, and
// what it lets through passes the policy again, keeps its cache file in the
// state folder and carries no controller.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/helper/policy.h"
#include "internal/tree/tree.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int resolved = 0;
  auto out = helper::SanitizeConfig(in, "/var/lib/fuzz.helper", [&resolved](const std::string& p) {
    ++resolved;
    return failure::Result<std::string>("/var/lib/fuzz.helper/copy/" + std::to_string(p.size()));
  });
  if (!out) return 0;
  auto doc = tree::ReadJSON(*out);
  fuzz::Check(doc.has_value() && doc->is_object(), "the rewrite writes a JSON object", in);
  fuzz::Check(helper::ValidateHelperConfig(*doc).has_value(), "the rewrite passes the policy again", in);
  const auto& exp = (*doc)["experimental"];
  fuzz::Check(!exp.contains("clash_api"), "no controller reaches the root core", in);
  fuzz::Check(exp["cache_file"]["path"] == "/var/lib/fuzz.helper/cache.db", "the cache file stays in the folder", in);
  return 0;
}
