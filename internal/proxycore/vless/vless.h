#ifndef OSTREL_INTERNAL_PROXYCORE_VLESS_VLESS_H_
#define OSTREL_INTERNAL_PROXYCORE_VLESS_VLESS_H_

// The "vless" outbound over the server dial path: TCP, and UDP as
// length-prefixed packets or multiplexed ("packet_encoding" "xudp"). The
// "flow" "xtls-rprx-vision" (vision.h) needs TLS right on TCP from our own
// client (a utls fingerprint or reality); other flows are refused at check
// time: connecting without them would not be what the document asks for.
//
// Outbound keys: "uuid", "flow", "packet_encoding", plus the server keys.

#include <array>
#include <cstdint>
#include <span>

#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::vless {

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// version 0 | uuid | addons length | addons | command | [port | address]
wire::Bytes RequestHeader(const std::array<std::uint8_t, 16>& uuid, Command command, const adapter::Destination& dest,
                          std::span<const std::uint8_t> addons = {});

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::vless

#endif  // OSTREL_INTERNAL_PROXYCORE_VLESS_VLESS_H_
