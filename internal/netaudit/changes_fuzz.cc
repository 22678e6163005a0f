// The helper's change record, as any bytes: a record that decodes redacts
// without touching the given report, and no server text survives masking.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/netaudit/netaudit.h"
#include "internal/tree/tree.h"

using namespace ostrel;

namespace {

bool Masked(const std::string& s) {
  return s.empty() || s == "default" || s == "<address>" || s.starts_with("IPv4/") || s.starts_with("IPv6/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)netaudit::ParsePrefix(text);
  auto t = tree::ReadJSON(text);
  if (!t) return 0;
  auto c = tree::Decode<netaudit::Changes>(*t);
  if (!c) return 0;
  netaudit::Report r{.platform = "linux", .changes = *c};
  const netaudit::Report before = r;
  netaudit::Report red = netaudit::Redact(r);
  fuzz::Check(r == before, "redaction leaves the given report alone");
  fuzz::Check(red.redacted, "a redacted report says so");
  if (red.changes && red.changes->dns) {
    for (const auto& [name, e] : red.changes->dns->services) {
      fuzz::Check(name.starts_with("service-"), "service names are replaced", name);
      for (const std::string& s : e.before) fuzz::Check(Masked(s), "before servers are masked", s);
      for (const std::string& s : e.installed) fuzz::Check(Masked(s), "installed servers are masked", s);
    }
  }
  (void)tree::WriteJSON(tree::Encode(red, tree::Form::kJSON));
  return 0;
}
