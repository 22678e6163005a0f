// The helper protocol's bodies on any text: the direct reader gives what
// the tree reading gives, the same value or the same message.

#include <string>
#include <vector>

#include "internal/core/records.h"
#include "internal/core/remote/protocol.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;
using namespace ostrel::remote;

namespace {

template <class T>
void SameAsTree(std::string_view body) {
  auto got = ReadBody<T>(body);
  auto want = internal::ReadThroughTree<T>(body);
  fuzz::Check(got.has_value() == want.has_value(), "direct and tree readers agree on success", body);
  if (want) {
    fuzz::Check(WriteBody(*got) == WriteBody(*want), "direct and tree readers give the same value", body);
  } else {
    fuzz::Check(got.error().message == want.error().message, "direct and tree readers give the same message",
                body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Text(data, size);
  SameAsTree<std::vector<core::Connection>>(body);
  SameAsTree<LogsResp>(body);
  SameAsTree<ClosedResp>(body);
  SameAsTree<TestReq>(body);
  SameAsTree<ProbeReq>(body);
  return 0;
}
