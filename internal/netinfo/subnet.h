#ifndef OSTREL_INTERNAL_NETINFO_SUBNET_H_
#define OSTREL_INTERNAL_NETINFO_SUBNET_H_

// The SUBNET rule's value: a CIDR, "SSID:name", "ROUTER:gateway-IP" or
// "TYPE:WIFI/WIRED/OTHER", as a one-criterion Matcher.

#include <string>
#include <string_view>
#include <utility>

#include "internal/failure/error.h"
#include "internal/netinfo/netinfo.h"

namespace ostrel::netinfo {

failure::Result<Matcher> SubnetMatcher(std::string_view value);

// The value against the current network (none when it is not known), with
// the reason for the answer.
std::pair<Result, std::string> EvalSubnet(std::string_view value, const Snapshot* snapshot);

}  // namespace ostrel::netinfo

#endif  // OSTREL_INTERNAL_NETINFO_SUBNET_H_
