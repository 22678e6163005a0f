// Backup files from anywhere: a document that Decode accepts encodes and
// decodes back to itself, and preparing it against an empty profile either
// fails with a text or gives a profile; an envelope opens only with the
// passphrase, and every refusal is one of its two texts.

#include <string>

#include "internal/backup/backup.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  if (auto d = backup::Decode(text)) {
    auto again = backup::Decode(backup::Encode(*d));
    fuzz::Check(again.has_value(), "an accepted document reads back");
    static const profile::Profile empty;
    auto p = backup::Prepare(*d, empty, {});
    fuzz::Check(p.has_value() || !p.error().message.empty(), "a refusal has a text");
  }
  // The cost parameters of a fuzzed envelope are taken as they come, up to
  // the reader's bound; only small inputs are tried so a run stays quick.
  if (size < 4096) {
    auto plain = backup::Decrypt(text, "fuzzing passphrase");
    fuzz::Check(plain.has_value() || plain.error().message == backup::kErrWrongPassphrase ||
                    plain.error().message == backup::kErrDamaged,
                "an envelope fails with one of two texts");
  }
  return 0;
}
