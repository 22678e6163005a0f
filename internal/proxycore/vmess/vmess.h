#ifndef OSTREL_INTERNAL_PROXYCORE_VMESS_VMESS_H_
#define OSTREL_INTERNAL_PROXYCORE_VMESS_VMESS_H_

// The "vmess" outbound with the AEAD request header (the auth id and the
// header KDF; alter_id 0). Body security: "auto" (aes-128-gcm),
// "aes-128-gcm", "chacha20-poly1305", "none" (chunked, not encrypted) and
// "zero" (no chunks). Options "global_padding" and "authenticated_length";
// UDP as one chunk per datagram, or multiplexed ("packet_encoding" "xudp").
//
// Outbound keys: "uuid", "security", "alter_id", "packet_encoding",
// "global_padding", "authenticated_length", plus the server keys.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::vmess {


enum class Security : std::uint8_t { kAes128Gcm = 3, kChaCha20Poly1305 = 4, kNone = 5, kZero = 6 };

// "6ba85179-d7a6-4d6a-8a4c-3b1b0b3a4f5e" -> 16 bytes. Any other text of 1
// to 30 bytes stands for UuidV5 of it, as other clients read such ids.
failure::Result<std::array<std::uint8_t, 16>> ParseUuid(std::string_view text);

// The version-5 UUID of `name` in the all-zero namespace.
std::array<std::uint8_t, 16> UuidV5(std::string_view name);

// The AEAD header key derivation: nested HMAC-SHA256 keyed by "VMess AEAD
// KDF" and then by each path element, applied to `key`.
std::array<std::uint8_t, 32> Kdf(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path);

// The command key of a user id: MD5(uuid | "c48619fe-8f02-49e0-b9e9-edf763e17e21").
std::array<std::uint8_t, 16> CmdKey(const std::array<std::uint8_t, 16>& uuid);

// The sealed request header as the server receives it: auth id, sealed
// length, connection nonce, sealed header.
std::vector<std::uint8_t> SealHeader(const std::array<std::uint8_t, 16>& cmd_key, std::span<const std::uint8_t> header,
                                     std::uint64_t unix_time);

struct ClientConfig {
  std::array<std::uint8_t, 16> uuid{};
  Security security = Security::kAes128Gcm;
  bool global_padding = false;
  bool authenticated_length = false;
  // The legacy header of alter_id above 0: MD5-based authentication and an
  // AES-CFB encrypted header in place of the AEAD header.
  bool legacy = false;
};

// The legacy request: HMAC-MD5 of the time under the id, then the header
// under AES-128-CFB with the command key and MD5 of the time four times.
std::vector<std::uint8_t> LegacyHeader(const std::array<std::uint8_t, 16>& uuid, std::span<const std::uint8_t> header,
                                       std::uint64_t unix_time);

enum class Command : std::uint8_t { kTcp = 1, kUdp = 2, kMux = 3 };

// A client stream for `dest` over `inner`. With Command::kUdp every write is
// one datagram and every read returns one.
adapter::StreamPtr NewClientStream(adapter::StreamPtr inner, std::shared_ptr<const ClientConfig> config,
                                   adapter::Destination dest, Command command = Command::kTcp);

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::vmess

#endif  // OSTREL_INTERNAL_PROXYCORE_VMESS_VMESS_H_
