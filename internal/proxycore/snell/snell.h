#ifndef OSTREL_INTERNAL_PROXYCORE_SNELL_SNELL_H_
#define OSTREL_INTERNAL_PROXYCORE_SNELL_SNELL_H_

// The "snell" outbound. Each direction starts with a 16-byte salt; its key
// is Argon2id(psk, salt) (t 3, 8 KiB, p 1, 32 bytes), used by
// ChaCha20-Poly1305 (version 1) or AES-128-GCM with the first 16 bytes
// (versions 2 to 4), with a little-endian counter nonce per direction.
// Versions 1-3 send chunks [sealed u16 length][sealed payload]; version 4
// sends [sealed 7-byte header: 04 00 00, padding u16, length u16][padding]
// [sealed payload]. The first payload is the request header; the server
// answers a status byte (0 ok, 2 error with a message) before the data.
// Below the cipher an optional simple-obfs layer ("http" or "tls").
//
// Outbound keys: "psk", "version" (1-4, default 4), "obfs_mode" ("http",
// "tls"), "obfs_host" (default "www.bing.com"), plus the server keys.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::snell {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kMaxPayload = 0x3FFF;

enum class Command : std::uint8_t { kPing = 0, kConnect = 1, kConnectReuse = 5, kUdp = 6 };

// The 32 bytes of key material of one direction.
cipher::Bytes DeriveKey(std::string_view psk, cipher::ByteView salt);

// version, command, empty client id, host text, port.
wire::Bytes RequestHeader(Command command, const adapter::Destination& dest);

// One direction's cipher: the AEAD of the version and its nonce counter.
class Crypter {
 public:
  static failure::Result<Crypter> New(int version, std::string_view psk, cipher::ByteView salt);
  // Appends the sealed `n` bytes (and the tag) to `out`.
  void Seal(const std::uint8_t* in, std::size_t n, wire::Bytes& out);
  // Opens `n` bytes (ciphertext and tag) in place; false on a bad tag.
  bool Open(std::uint8_t* in, std::size_t n);

 private:
  Crypter(cipher::Aead aead) : aead_(std::move(aead)) {}
  cipher::Aead aead_;
  std::uint8_t nonce_[12] = {};
};

// Appends one frame of `n` payload bytes (n <= kMaxPayload; 0 writes the
// zero chunk of versions 1-3).
void SealFrame(int version, Crypter& c, const std::uint8_t* data, std::size_t n, wire::Bytes& out);

// The simple-obfs layers over a connection to the server at `port`.
adapter::StreamPtr NewHttpObfs(adapter::StreamPtr inner, std::string host, std::uint16_t port);
adapter::StreamPtr NewTlsObfs(adapter::StreamPtr inner, std::string host);

// The fake ClientHello record of the "tls" layer carrying `payload`.
wire::Bytes TlsObfsHello(std::string_view host, cipher::ByteView payload);

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::snell

#endif  // OSTREL_INTERNAL_PROXYCORE_SNELL_SNELL_H_
