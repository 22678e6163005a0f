#ifndef OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_PROTOCOL_H_
#define OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_PROTOCOL_H_

// The Hysteria 2 wire formats: QUIC varints, the TCP request and response
// at the start of a proxy stream, UDP messages in QUIC datagrams with their
// fragmentation, the Salamander datagram obfuscation, and the bandwidth
// and padding texts of the HTTP/3 authentication.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/proxycore/quic/reassembler.h"

namespace ostrel::proxycore::hysteria2 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint64_t kTcpRequestId = 0x401;
inline constexpr int kAuthOk = 233;
inline constexpr std::uint64_t kCloseNormal = 0x100;
inline constexpr std::uint64_t kCloseProtocol = 0x101;
inline constexpr std::size_t kMaxAddress = 2048, kMaxMessage = 2048, kMaxPadding = 4096;
inline constexpr std::size_t kMaxUdpPayload = 4096;

// QUIC variable-length integers.
void AppendVarint(Bytes& out, std::uint64_t v);
// The value and its size, or nullopt when `in` is too short.
std::optional<std::pair<std::uint64_t, std::size_t>> ReadVarint(std::span<const std::uint8_t> in);
std::size_t VarintSize(std::uint64_t v);

// Random [A-Za-z0-9] text with a length uniform in [lo, hi).
std::string Padding(std::size_t lo, std::size_t hi);

// varint 0x401 | address | padding.
Bytes TcpRequest(std::string_view address, std::string_view padding);

// The parsed request (server side; tests).
struct TcpRequestFields {
  std::string address;
  std::size_t size = 0;  // bytes the request took
};
// nullopt: more bytes needed; failure: malformed.
failure::Result<std::optional<TcpRequestFields>> ParseTcpRequest(std::span<const std::uint8_t> in);

struct TcpResponse {
  bool ok = false;
  std::string message;
  std::size_t size = 0;  // bytes the response took
};
Bytes EncodeTcpResponse(bool ok, std::string_view message, std::string_view padding);
// nullopt: more bytes needed; failure: malformed (over the limits).
failure::Result<std::optional<TcpResponse>> ParseTcpResponse(std::span<const std::uint8_t> in);

struct UdpMessage {
  std::uint32_t session = 0;
  std::uint16_t packet = 0;
  std::uint8_t fragment = 0, count = 1;
  std::string address;
  Bytes payload;
};
Bytes EncodeUdpMessage(const UdpMessage& m);
failure::Result<UdpMessage> ParseUdpMessage(std::span<const std::uint8_t> in);
// Header bytes of a message to `address`.
std::size_t UdpHeaderSize(std::string_view address);

// Cuts `payload` into messages that each fit `max_datagram` bytes (one
// message when it fits already, packet id 0). Empty when even the header
// does not fit or more than 255 fragments would be needed.
std::vector<UdpMessage> Fragment(std::uint32_t session, std::uint16_t packet_id, std::string_view address,
                                 std::span<const std::uint8_t> payload, std::size_t max_datagram);

// Joins fragments of one session.
using Reassembler = quic::Reassembler<UdpMessage, &UdpMessage::count, &UdpMessage::fragment>;

// "Salamander": per datagram an 8-byte random salt, then the packet XOR
// BLAKE2b-256(password | salt) repeated.
class Salamander final : public quic::PacketFilter {
 public:
  explicit Salamander(std::string password) : key_(std::move(password)) {}
  void Seal(Bytes& pkt) override;
  bool Open(Bytes& datagram) override;
  // Seal with a given salt (tests).
  Bytes SealWithSalt(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t, 8> salt) const;

 private:
  void Xor(std::uint8_t* p, std::size_t n, const std::uint8_t* salt) const;
  std::string key_;
};

// Mbps as the header's bytes per second ("12500000" for 100).
std::uint64_t MbpsToBytes(std::uint64_t mbps);

// The server's Hysteria-CC-RX answer: a number, or "auto".
struct ServerRx {
  bool automatic = false;
  std::uint64_t bytes_per_second = 0;
};
failure::Result<ServerRx> ParseServerRx(std::string_view text);

// The client's send rate from the answer and its own up rate (bytes/s):
// 0 means "use congestion control".
std::uint64_t SendRate(const ServerRx& server, std::uint64_t client_up);

}  // namespace ostrel::proxycore::hysteria2

#endif  // OSTREL_INTERNAL_PROXYCORE_HYSTERIA2_PROTOCOL_H_
