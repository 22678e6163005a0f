#ifndef OSTREL_INTERNAL_PROXYCORE_HYSTERIA_HYSTERIA_H_
#define OSTREL_INTERNAL_PROXYCORE_HYSTERIA_HYSTERIA_H_

// The "hysteria" (v1) outbound: one QUIC connection per worker (ALPN
// "hysteria" unless "tls" names others), authenticated by a hello with the
// rates and "auth_str" on the first stream; each TCP relay and each UDP
// session opens a data stream of its own; UDP packets travel in datagrams
// with the session id and fragmentation; optional "xplus" obfuscation and
// port hopping over "server_ports".
//
// The rates go to the server in the hello. The fixed-rate sender they are
// meant for needs pluggable congestion control, which this QUIC stack does
// not have: the connection runs BBR.
//
// Outbound keys: "server", "server_port", "auth_str", "up_mbps",
// "down_mbps", "obfs" (the xplus key), "server_ports" (["L:H", ...]),
// "hop_interval", "tls", "connect_timeout", "domain_strategy".

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::hysteria {

struct Options {
  std::string server;
  std::uint16_t server_port = 0;
  std::vector<std::uint16_t> hop_ports;  // expanded "server_ports"; empty: no hopping
  std::chrono::nanoseconds hop_interval = std::chrono::seconds(10);
  std::string auth;
  std::uint64_t up_bps = 0, down_bps = 0;  // bytes per second
  std::string obfs;                         // xplus key; "" = none
  quic::ClientOptions quic;
  std::string domain_strategy;
};

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path);

// The outbound for decoded options (tests use it for settings the decoder
// refuses, such as a short hop interval).
adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options, adapter::Logger log = {});

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::hysteria

#endif  // OSTREL_INTERNAL_PROXYCORE_HYSTERIA_HYSTERIA_H_
