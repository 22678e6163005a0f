// ParseMultistatus on any bytes: it never fails other than "unreadable
// answer", and what it lists is sorted, with plain non-empty names.

#include "internal/fuzz/fuzz.h"
#include "internal/webdav/webdav.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto files = webdav::ParseMultistatus(fuzz::Text(data, size));
  if (!files) {
    fuzz::Check(files.error().message == "unreadable answer", "failures read unreadable answer", files.error().message);
    return 0;
  }
  for (std::size_t i = 0; i < files->size(); ++i) {
    const auto& f = (*files)[i];
    fuzz::Check(!f.name.empty() && f.name != "." && f.name.find('/') == std::string::npos, "a plain name", f.name);
    fuzz::Check(f.size >= 0, "no negative size", f.name);
    if (i > 0) fuzz::Check((*files)[i - 1].name <= f.name, "sorted by name", f.name);
  }
  return 0;
}
