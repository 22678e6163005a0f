// The binary rule-set reader: the first byte picks a payload version and the
// rest is read both as a payload and as a whole file. A payload that reads
// is written again, and that reads too.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/ruleset/binary.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> all(data, size);
  (void)ruleset::ReadBinary(all);
  (void)ruleset::CheckBinary(all);
  if (size == 0) return 0;
  const int version = 1 + data[0] % 4;
  auto set = ruleset::DecodePayload(all.subspan(1), version);
  if (!set) return 0;
  auto written = ruleset::EncodePayload(*set, version);
  if (!written) return 0;
  auto again = ruleset::DecodePayload(*written, version);
  fuzz::Check(again.has_value(), "a written payload reads back", again ? "" : again.error().message);
  return 0;
}
