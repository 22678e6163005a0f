#ifndef OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_
#define OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_

// The "shadowtls" outbound: a real TLS handshake with the cover site named
// by "tls"."server_name", relayed by the ShadowTLS server, then the inner
// protocol's bytes (the outbound whose "detour" names this one):
//   v1  raw bytes after a TLS 1.2 handshake;
//   v2  TLS-looking records; the first carries 8 bytes of HMAC-SHA1(password)
//       over everything the server sent during the handshake;
//   v3  the ClientHello's session id carries an HMAC tag, the server's
//       handshake records are tagged and masked, and every later record in
//       both directions carries a 4-byte running HMAC keyed by the password
//       and the ServerRandom.
// The outbound connects to its own server whatever address the inner
// outbound asks for.
//
// Outbound keys: "version" (1, 2 or 3), "password", "tls" (enabled, with
// the cover name; v2 takes several names separated by ";"), plus the
// server keys.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::shadowtls {

inline constexpr std::size_t kRecordHeader = 5;

// The size of the TLS record at the front of `in` (header included);
// nullopt until its header is in.
std::optional<std::size_t> RecordSize(std::span<const std::uint8_t> in);

// What the client takes from the server's ServerHello record: its random
// and whether it chose TLS 1.3. nullopt for any other record.
struct ServerHello {
  std::array<std::uint8_t, 32> random{};
  bool tls13 = false;
};
std::optional<ServerHello> ParseServerHello(std::span<const std::uint8_t> record);

// v3's records, keyed by the password and the ServerRandom: the server's
// tagged and masked handshake records, then 4-byte running HMACs on the
// data records of both directions.
class V3Records {
 public:
  V3Records(std::string_view password, const std::array<std::uint8_t, 32>& server_random);
  V3Records(V3Records&&) noexcept;
  ~V3Records();

  // During the cover handshake: a server record as the TLS library must
  // see it; a tagged application-data record is replaced by its unmasked
  // body, anything else stays as it came.
  void Unwrap(wire::Bytes& record);

  // After the handshake, a whole record from the server. kData carries
  // data from byte 9 on.
  enum class Kind { kData, kCoverLeftover, kAlert, kBad };
  Kind Check(std::span<const std::uint8_t> record);

  // The tag of our next record carrying `data`.
  std::array<std::uint8_t, 4> TagOurs(std::span<const std::uint8_t> data);

 private:
  struct Macs;
  std::unique_ptr<Macs> m_;
  std::array<std::uint8_t, 32> mask_{};
  bool leftover_check_ = true;
};

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::shadowtls

#endif  // OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_
