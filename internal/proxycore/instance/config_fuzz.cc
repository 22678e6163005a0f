// The engine's document check on any text.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/instance/instance.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const adapter::Registries* registries = new adapter::Registries(instance::DefaultRegistries());
  (void)instance::Check(*registries, fuzz::Text(data, size));
  return 0;
}
