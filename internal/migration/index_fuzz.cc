// Index files of other clients from anywhere: every source stays inside
// the profiles folder or carries a reason, names are short and clean, and
// no index gives more than the limit.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/migration/migration.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (migration::Layout layout : {migration::Layout::kVerge, migration::Layout::kParty}) {
    const migration::Location at{.software = "Fuzz", .folder = "/nonexistent", .format = "clash", .layout = layout};
    const auto sources = migration::IndexSources(at, text);
    fuzz::Check(sources.size() <= migration::kMaxSources, "at most the source limit");
    for (const migration::Source& s : sources) {
      const std::string_view rest = std::string_view(s.file).substr(s.file.starts_with("profiles/") ? 9 : 0);
      const bool nested = rest.find_first_of("/\\") != std::string_view::npos || rest == "." || rest == "..";
      fuzz::Check(!nested || !s.reason.empty(), "a file outside the profiles folder has a reason", s.file);
      fuzz::Check(s.candidate.id.size() == 39 && s.candidate.id.starts_with("source_"), "an id of fixed form");
      for (char c : s.candidate.name) {
        fuzz::Check(static_cast<unsigned char>(c) >= 32, "no control character in a name", s.candidate.name);
      }
      fuzz::Check(s.candidate.name.find("://") == std::string::npos, "no address in a name", s.candidate.name);
    }
  }
  return 0;
}
