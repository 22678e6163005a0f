// Release API answers and SHA256SUMS lists from anywhere: a parsed release
// has a tag, a digest found in a list is 64 lowercase hex digits, and a
// list is never taken as signed by a signature made of fuzz bytes.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/update/update.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto rel = update::ParseRelease(text)) {
    fuzz::Check(!rel->tag.empty(), "a release has a tag");
    (void)update::Newer("v0.1.0", rel->tag);
  }
  (void)update::ParseVersion(text);
  const std::size_t cut = text.find('\n');
  const std::string_view name = cut == std::string_view::npos ? text : text.substr(0, cut);
  if (auto digest = update::Checksum(text, name)) {
    bool hex = digest->size() == 64;
    for (char c : *digest) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    fuzz::Check(hex, "a digest is 64 lowercase hex digits", *digest);
  }
  const std::string_view sig = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  fuzz::Check(!update::VerifySums(text, sig, std::span(&update::ReleaseKey(), 1)), "no forged signature passes");
  return 0;
}
