#ifndef OSTREL_INTERNAL_PROXYCORE_HYSTERIA_PROTOCOL_H_
#define OSTREL_INTERNAL_PROXYCORE_HYSTERIA_PROTOCOL_H_

// The Hysteria (v1) wire formats: the hellos on the control stream, the
// request and response at the start of each data stream, UDP messages in
// QUIC datagrams with their fragmentation, and the "xplus" datagram
// obfuscation. Integers are big-endian and of fixed width.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/proxycore/quic/reassembler.h"

namespace ostrel::proxycore::hysteria {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kVersion = 3;
// Application close codes.
inline constexpr std::uint64_t kCloseNormal = 0, kCloseProtocol = 1, kCloseAuth = 2;
// Rates below this many bytes per second are refused.
inline constexpr std::uint64_t kMinRate = 16384;
inline constexpr std::size_t kMaxHost = 1024;
inline constexpr std::size_t kMaxUdpPayload = 65507;

struct ClientHello {
  std::uint64_t send_rate = 0, receive_rate = 0;  // bytes per second
  std::string auth;
};
Bytes EncodeClientHello(const ClientHello& h);

struct ServerHello {
  bool ok = false;
  std::uint64_t send_rate = 0, receive_rate = 0;
  std::string message;
};
Bytes EncodeServerHello(const ServerHello& h);

// A parsed record and the bytes it took.
template <class T>
struct Parsed {
  T value;
  std::size_t size = 0;
};

// Each parser: nullopt while more bytes are needed, failure when malformed.
template <class T>
using Parser = failure::Result<std::optional<Parsed<T>>> (*)(std::span<const std::uint8_t>);
failure::Result<std::optional<Parsed<ClientHello>>> ParseClientHello(std::span<const std::uint8_t> in);
failure::Result<std::optional<Parsed<ServerHello>>> ParseServerHello(std::span<const std::uint8_t> in);

struct Request {
  bool udp = false;
  std::string host;
  std::uint16_t port = 0;
};
Bytes EncodeRequest(const Request& r);
failure::Result<std::optional<Parsed<Request>>> ParseRequest(std::span<const std::uint8_t> in);

struct Response {
  bool ok = false;
  std::uint32_t session = 0;
  std::string message;
};
Bytes EncodeResponse(const Response& r);
failure::Result<std::optional<Parsed<Response>>> ParseResponse(std::span<const std::uint8_t> in);

struct UdpMessage {
  std::uint32_t session = 0;
  std::string host;
  std::uint16_t port = 0;
  std::uint16_t packet = 0;  // message id: 0 unless fragmented
  std::uint8_t fragment = 0, count = 1;
  Bytes payload;
};
Bytes EncodeUdpMessage(const UdpMessage& m);
// One whole datagram: the data length must match what follows the header.
failure::Result<UdpMessage> ParseUdpMessage(std::span<const std::uint8_t> in);
std::size_t UdpHeaderSize(std::string_view host);

// Cuts `payload` into messages that each fit `max_datagram` bytes: one
// message with id 0 when it fits, else fragments with `packet_id` (never
// 0). Empty when even the header does not fit or more than 255 fragments
// would be needed.
std::vector<UdpMessage> Fragment(std::uint32_t session, std::uint16_t packet_id, std::string_view host,
                                 std::uint16_t port, std::span<const std::uint8_t> payload, std::size_t max_datagram);

using Reassembler = quic::Reassembler<UdpMessage, &UdpMessage::count, &UdpMessage::fragment>;

// "xplus": per datagram a 16-byte random salt, then the packet XOR
// SHA-256(key | salt) repeated.
class XPlus final : public quic::PacketFilter {
 public:
  explicit XPlus(std::string key) : key_(std::move(key)) {}
  void Seal(Bytes& pkt) override;
  bool Open(Bytes& datagram) override;
  // Seal with a given salt (tests).
  Bytes SealWithSalt(std::span<const std::uint8_t> pkt, std::span<const std::uint8_t, 16> salt) const;

 private:
  void Xor(std::uint8_t* p, std::size_t n, const std::uint8_t* salt) const;
  std::string key_;
};

}  // namespace ostrel::proxycore::hysteria

#endif  // OSTREL_INTERNAL_PROXYCORE_HYSTERIA_PROTOCOL_H_
