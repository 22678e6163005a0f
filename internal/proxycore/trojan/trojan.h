#ifndef OSTREL_INTERNAL_PROXYCORE_TROJAN_TROJAN_H_
#define OSTREL_INTERNAL_PROXYCORE_TROJAN_TROJAN_H_

// The "trojan" outbound: hex(SHA-224(password)) CRLF, a command (connect
// or UDP associate), the address, CRLF, then the bytes; UDP packets are
// address | length | CRLF | payload. Normally over TLS (the "tls" key).
//
// Outbound keys: "password", plus the server keys.

#include <string_view>

#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::trojan {

enum class Command : std::uint8_t { kConnect = 1, kUdpAssociate = 3 };

wire::Bytes RequestHeader(std::string_view password, Command command, const adapter::Destination& dest);

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::trojan

#endif  // OSTREL_INTERNAL_PROXYCORE_TROJAN_TROJAN_H_
