// SVCB/HTTPS record data from the wire, and ECH configs from a whole
// reply: a record that reads has its keys in strictly increasing order.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/dns/svcb.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const dns::Wire d(data, size);
  if (auto r = dns::ParseSvcb(d)) {
    for (std::size_t i = 1; i < r->params.size(); ++i) {
      fuzz::Check(r->params[i - 1].key < r->params[i].key, "keys in increasing order");
    }
    fuzz::Check(r->target.size() < 256, "the target fits a name");
  }
  if (auto e = dns::EchConfigsOf(d)) fuzz::Check(e->configs.size() <= size, "configs lie within the reply");
  return 0;
}
