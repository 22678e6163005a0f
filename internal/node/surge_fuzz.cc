// The Surge proxy reader on any text: a [Proxy] section or loose lines.

#include "internal/fuzz/fuzz.h"
#include "internal/node/surge.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  (void)node::ParseSurgeProxies(text);
  // The same lines under a section header, as a configuration holds them.
  (void)node::ParseSurgeProxies("[Proxy]\n" + std::string(text));
  if (auto eq = text.find('='); eq != std::string_view::npos) {
    (void)node::FromSurge(text.substr(0, eq), text.substr(eq + 1));
  }
  return 0;
}
