#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_SNIFF_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_SNIFF_H_

// Sniffers: the host name in the first bytes a client sent.

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::proxycore::route {

// Sniffers: look at the first bytes a client sent.
std::optional<std::string> SniffHTTPHost(std::string_view first_bytes);
std::optional<std::string> SniffTLSServerName(std::string_view first_bytes);

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_SNIFF_H_
