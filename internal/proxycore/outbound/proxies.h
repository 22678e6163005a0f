#ifndef OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PROXIES_H_
#define OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PROXIES_H_

// What the proxy-protocol outbounds of this folder share.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::outbound {

// "socks" (socks.cc) and "http" (http.cc).
void RegisterSocks(adapter::Registries& registries);
void RegisterHttp(adapter::Registries& registries);

// Reads the text at `key` of `object` into `out` when present (null counts
// as absent); "<path>.<key>: expected a string" otherwise.
failure::Status ReadText(const tree::Tree& object, std::string_view path, std::string_view key, std::string& out);

}  // namespace ostrel::proxycore::outbound

#endif  // OSTREL_INTERNAL_PROXYCORE_OUTBOUND_PROXIES_H_
