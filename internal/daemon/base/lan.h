#ifndef OSTREL_INTERNAL_DAEMON_BASE_LAN_H_
#define OSTREL_INTERNAL_DAEMON_BASE_LAN_H_

// Which LAN device a connection came from: the client addresses that count
// as devices and this computer's own addresses, which never do.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/core/records.h"
#include "internal/netaddr/addr.h"

namespace ostrel::daemon {

using AddrSet = std::set<netaddr::Addr>;

// The address of `text` (an IPv4-mapped address as IPv4) when it can be a
// LAN client: global unicast (private ranges included), not loopback,
// without a zone.
std::optional<netaddr::Addr> ClientIP(std::string_view text);

// Every address of this computer's interfaces.
AddrSet LocalAddresses();

// The device a connection came from: its source address when it entered on
// a "mixed", "http" or "socks" inbound (or "tun" in router mode) from a
// client address that is not this computer's own; empty otherwise.
std::string SourceDeviceIP(const AddrSet& own, bool gateway_on, const core::Connection& c);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_LAN_H_
