#ifndef OSTREL_INTERNAL_PROXYCORE_TUIC_TUIC_H_
#define OSTREL_INTERNAL_PROXYCORE_TUIC_TUIC_H_

// The "tuic" (version 5) outbound: one QUIC connection per worker,
// authenticated by a command on a unidirectional stream carrying a TLS
// exporter token; TCP relays on bidirectional streams (Connect, then the
// bytes); UDP as Packet commands in datagrams ("native") or on
// unidirectional streams ("quic"); Dissociate ends a session; Heartbeat
// datagrams keep the connection up while relays are open.
//
// Outbound keys: "server", "server_port", "uuid", "password",
// "congestion_control" (cubic, new_reno, bbr), "udp_relay_mode" (native,
// quic), "zero_rtt_handshake", "heartbeat", "tls", "connect_timeout",
// "domain_strategy".

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/proxycore/quic/reassembler.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::tuic {

using Bytes = std::vector<std::uint8_t>;
using Uuid = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kVersion = 5;
enum class Command : std::uint8_t { kAuthenticate = 0, kConnect = 1, kPacket = 2, kDissociate = 3, kHeartbeat = 4 };

// The address form: None (0xff), domain (0x00), IPv4 (0x01), IPv6 (0x02).
void AppendAddress(Bytes& out, const std::optional<adapter::Destination>& dest);
// The address and its size; nullopt inside for None. Failure: malformed or
// short.
failure::Result<std::pair<std::optional<adapter::Destination>, std::size_t>> ParseAddress(
    std::span<const std::uint8_t> in);

Bytes Authenticate(const Uuid& uuid, std::span<const std::uint8_t, 32> token);
Bytes Connect(const adapter::Destination& dest);
Bytes Dissociate(std::uint16_t assoc);
Bytes Heartbeat();

struct Packet {
  std::uint16_t assoc = 0, packet = 0;
  std::uint8_t total = 1, index = 0;
  std::optional<adapter::Destination> address;  // on the first fragment
  Bytes payload;
};
Bytes EncodePacket(const Packet& p);
// A whole Packet command (header and payload).
failure::Result<Packet> ParsePacket(std::span<const std::uint8_t> in);
// Fragments of `payload` that each encode within `max` bytes; the first
// carries the address, the rest None. Empty when they cannot fit.
std::vector<Packet> Fragment(std::uint16_t assoc, std::uint16_t packet, const adapter::Destination& dest,
                             std::span<const std::uint8_t> payload, std::size_t max);

// Joins fragments, one packet id at a time per session.
class Reassembler {
 public:
  std::optional<Packet> Add(Packet p);

 private:
  quic::Reassembler<Packet, &Packet::total, &Packet::index> join_;
};

enum class RelayMode { kNative, kQuic };

struct Options {
  std::string server;
  std::uint16_t server_port = 0;
  Uuid uuid{};
  std::string password;
  RelayMode relay = RelayMode::kNative;
  std::chrono::nanoseconds heartbeat = std::chrono::seconds(3);
  bool zero_rtt = false;
  quic::ClientOptions quic;
  std::string domain_strategy;
};

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path);

adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options,
                                 adapter::Logger log = {});
void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::tuic

#endif  // OSTREL_INTERNAL_PROXYCORE_TUIC_TUIC_H_
