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
// UDP (command 6) carries one datagram per frame; version 4 is taken to keep
// the form of versions 1 to 3, which is reported but not confirmed.
//
// Versions 2 and 3 reuse connections (command 5): a request ends with a
// zero chunk from each side, and the same connection, ciphers and nonces
// carry the next request. Up to 10 such connections wait per outbound, each
// for at most 150 s; one that fails at its next request is replaced by a
// new dial.
//
// Outbound keys: "psk", "version" (1-4, default 4), "obfs_mode" ("http",
// "tls"), "obfs_host" (default "www.bing.com"), plus the server keys.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::snell {

inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kMaxPayload = 0x3FFF;
// Reusable connections kept per outbound, and how long each may wait.
inline constexpr std::size_t kMaxIdle = 10;
inline constexpr std::chrono::seconds kMaxIdleTime{150};

enum class Command : std::uint8_t { kPing = 0, kConnect = 1, kConnectReuse = 5, kUdp = 6 };

// The 32 bytes of key material of one direction.
cipher::Bytes DeriveKey(std::string_view psk, cipher::ByteView salt);

// version, command, empty client id, host text, port.
wire::Bytes RequestHeader(Command command, const adapter::Destination& dest);

// One direction's cipher: the AEAD of the version and its nonce counter.
class Crypter {
 public:
  static failure::Result<Crypter> New(int version, std::string_view psk, cipher::ByteView salt);
  // From key material DeriveKey made.
  static failure::Result<Crypter> FromKey(int version, cipher::ByteView key);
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

// Opens the frames of one direction as their bytes arrive: Want() bytes at
// a time, a frame's head and then its body (padding and payload).
class FrameReader {
 public:
  FrameReader(int version, Crypter c) : version_(version), c_(std::move(c)) {}
  enum class Step { kMore, kFrame, kBadTag };

  std::size_t Want() const;
  // Opens the Want() bytes at `p` in place. kFrame: a whole frame is in
  // `out` (empty for the zero chunk).
  Step Take(std::uint8_t* p, wire::Bytes& out);

 private:
  int version_;
  Crypter c_;
  std::size_t body_ = 0;  // bytes of the body whose head is open; 0: a head next
  std::size_t pad_ = 0;
};

// Opens the frames in `in` that are whole; `used` gets the bytes taken,
// which may end with a head whose body is still to come (the reader keeps
// it). Fails at the first head or body whose tag does not match.
failure::Result<std::vector<wire::Bytes>> OpenFrames(FrameReader& r, std::span<std::uint8_t> in, std::size_t& used);

// The server's first answer: 0 ok (data may follow), 1 pong, 2 an error
// with the server's code and message.
struct Answer {
  std::uint8_t status = 0;
  std::uint8_t code = 0;
  std::string message;
  std::size_t data_at = 1;  // where the data after an ok starts
};
failure::Result<Answer> ParseAnswer(std::span<const std::uint8_t> first);

// A datagram from the server (UDP sessions): [4 | IPv4] or [6 | IPv6], the
// port, the data from `data_at`.
struct UdpReply {
  adapter::Destination from;
  std::size_t data_at = 0;
};
failure::Result<UdpReply> ParseUdpReply(std::span<const std::uint8_t> frame);

// The fake ClientHello record of the "tls" layer carrying `payload`.
wire::Bytes TlsObfsHello(std::string_view host, cipher::ByteView payload);

void RegisterOutbound(adapter::Registries& registries);
// The same, with the clock the idle connections are timed by.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
void RegisterOutbound(adapter::Registries& registries, Clock now);

}  // namespace ostrel::proxycore::snell

#endif  // OSTREL_INTERNAL_PROXYCORE_SNELL_SNELL_H_
