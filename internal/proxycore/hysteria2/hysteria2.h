#ifndef OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_HYSTERIA2_H_
#define OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_HYSTERIA2_H_

// The "hysteria2" outbound: one QUIC connection per worker, authenticated
// by an HTTP/3 POST /auth (status 233), TCP requests on bidirectional
// streams, UDP in datagrams with session ids and fragmentation, optional
// Salamander obfuscation and port hopping over "server_ports".
//
// Outbound keys: "server", "server_port", "password", "up_mbps",
// "down_mbps", "obfs" {"type": "salamander", "password"}, "server_ports"
// (["L:H", ...]), "hop_interval", "tls", "connect_timeout",
// "domain_strategy".

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/proxycore/quic/server_options.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::hysteria2 {

struct Options {
  std::string server;
  std::uint16_t server_port = 0;
  std::vector<std::uint16_t> hop_ports;           // expanded "server_ports"; empty: no hopping
  std::chrono::nanoseconds hop_interval = std::chrono::seconds(30);
  std::string password;
  std::uint64_t up_bps = 0, down_bps = 0;          // bytes per second, 0 = unknown
  std::string obfs_password;                        // "" = no obfuscation
  quic::ClientOptions quic;
  std::string domain_strategy;
};

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path);

using quic::ExpandPorts;

// The outbound for decoded options (the registry's constructor; tests use
// it for settings the decoder would refuse, such as a short hop interval).
adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options,
                                 adapter::Logger log = {});

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::hysteria2

#endif  // OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_HYSTERIA2_H_
