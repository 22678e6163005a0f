// Hosts and nsswitch.conf texts: every name read maps to addresses, and a
// text's names read the same when the text is read twice.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/dns/hostsfile.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const dns::HostsTable t = dns::ParseHostsFile(text);
  for (const auto& [name, addrs] : t) {
    fuzz::Check(!name.empty() && !addrs.empty(), "a name read has an address");
    for (char c : name) fuzz::Check(!(c >= 'A' && c <= 'Z') && c != ' ' && c != '\t' && c != '#', "names are keys");
  }
  fuzz::Check(dns::ParseHostsFile(text) == t, "reading is repeatable");
  (void)dns::ReadFilesOrder(text);
  return 0;
}
