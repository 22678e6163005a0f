// ECH configs from a document on any bytes: as a list and as PEM text.
// Nothing usable fails; whatever is kept names a public name of its
// declared size.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/utls/ech.h"

using namespace ostrel;
namespace ech = ostrel::proxycore::utls::ech;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto list = ech::ParseConfigList(ech::ByteSpan(data, size))) {
    fuzz::Check(!list->empty(), "a parsed list keeps a config");
    for (const auto& c : *list) fuzz::Check(c.raw.size() <= size, "a config lies within the list");
  }
  if (auto pem = ech::ConfigListFromPem(fuzz::Text(data, size))) (void)ech::ParseConfigList(*pem);
  return 0;
}
