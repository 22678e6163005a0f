// speeds.json as read from disk: any text reads as some results (none when
// it does not decode), and what is written of them reads back the same.

#include "internal/daemon/usage/usage.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto read = daemon::usage::ReadSpeeds(fuzz::Text(data, size));
  const std::string file = daemon::usage::WriteSpeeds(read);
  const auto back = daemon::usage::ReadSpeeds(file);
  // Text that is not UTF-8 is mended once; from then on the file stays.
  const std::string again = daemon::usage::WriteSpeeds(back);
  fuzz::Check(daemon::usage::ReadSpeeds(again) == back, "a written file reads back the same", again);
  fuzz::Check(back.size() == read.size(), "no line is lost in the round trip", file);
  return 0;
}
