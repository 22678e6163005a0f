#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_OPTIONS_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_OPTIONS_H_

// The server keys every QUIC outbound shares: address, port, port
// hopping, TLS, timeout and domain strategy.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::quic {

// What a protocol takes of the shared keys.
struct ServerRules {
  std::string_view protocol;  // names the protocol in messages
  bool hops = false;          // reads "server_ports" and "hop_interval"
  std::chrono::seconds min_hop{0};
};

// The checked server keys; `quic` gets the handshake timeout and TLS.
struct ServerTarget {
  std::string server;
  std::uint16_t server_port = 0;
  std::string domain_strategy;
  std::vector<std::uint16_t> hop_ports;                  // expanded "server_ports"
  std::optional<std::chrono::nanoseconds> hop_interval;  // set when given
};

// The shared keys; the hop keys come last so that a protocol without
// hopping takes the first ones only.
inline constexpr std::array<std::string_view, 9> kServerKeys = {
    "server",          "server_port", "tls",          "detour",      "connect_timeout",
    "domain_strategy", "domain_resolver", "server_ports", "hop_interval"};

inline std::span<const std::string_view> ServerKeys(bool hops) {
  return std::span<const std::string_view>(kServerKeys).first(hops ? 9 : 7);
}

// Expands "L:H" ranges (inclusive) into a list of ports, each once, in
// order; failures name the entry's key path.
failure::Result<std::vector<std::uint16_t>> ExpandPorts(const std::vector<std::string>& ranges,
                                                        std::string_view path);

// Reads and checks the shared keys of `object` into `out` and `quic`. The
// protocol's own defaults are in `quic` already: a "connect_timeout" and
// the "tls" object override them.
failure::Status ReadServer(const tree::Tree& object, std::string_view path, const ServerRules& rules, ServerTarget& out,
                           ClientOptions& quic);

// Decodes the protocol's own keys (record R) strictly, with the shared
// keys of `rules` allowed, then the shared keys as ReadServer does into the
// protocol's options `o` (fields of the same names; `o.quic` holds the
// protocol's defaults).
template <class R, class Options>
failure::Result<R> DecodeServerOutbound(const tree::Tree& object, std::string_view path, const ServerRules& rules,
                                        Options& o) {
  auto own = adapter::DecodeStrict<R>(object, path, ServerKeys(rules.hops));
  if (!own) return std::unexpected(own.error());
  ServerTarget t;
  OSTREL_RETURN_IF_ERROR(ReadServer(object, path, rules, t, o.quic));
  o.server = std::move(t.server);
  o.server_port = t.server_port;
  o.domain_strategy = std::move(t.domain_strategy);
  if constexpr (requires { o.hop_ports; }) {
    o.hop_ports = std::move(t.hop_ports);
    if (t.hop_interval) o.hop_interval = *t.hop_interval;
  }
  return own;
}

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_SERVER_OPTIONS_H_
