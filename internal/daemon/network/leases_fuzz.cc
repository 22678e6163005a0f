// dnsmasq's lease file as the router leaves it: any text reads as some
// leases, each under a device address, with a hardware address in
// lower-case pairs that reads back as itself.

#include "internal/daemon/base/lan.h"
#include "internal/daemon/network/network.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);
  for (const auto& [ip, lease] : daemon::network::ParseLeases(text)) {
    auto a = daemon::ClientIP(ip);
    fuzz::Check(a.has_value() && a->String() == ip, "every key is a device address in standard form", ip);
    auto mac = daemon::network::ParseMAC(lease.mac);
    fuzz::Check(mac.has_value() && *mac == lease.mac, "a hardware address reads back as itself", lease.mac);
    fuzz::Check(lease.name != "*", "an unknown name is empty", text);
  }
  return 0;
}
