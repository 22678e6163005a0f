#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_HELLO_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_HELLO_H_

// ClientHello messages shaped like a named browser's: one table per
// fingerprint name (cipher suites, extensions and their order, groups, key
// shares, signature algorithms, ALPN, ALPS, certificate compression,
// padding), with the per-connection draws (GREASE values, random, session
// id, key shares, Chrome's extension order) kept in a HelloState so that a
// second hello after a HelloRetryRequest keeps them.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/utls/mlkem.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::proxycore::utls {

using Bytes = std::vector<std::uint8_t>;

// TLS code points the client uses by name.
inline constexpr std::uint16_t kX25519 = 0x001d, kSecp256r1 = 0x0017, kSecp384r1 = 0x0018,
                               kX25519MlKem768 = 0x11ec;
inline constexpr std::uint16_t kTls12 = 0x0303, kTls13 = 0x0304;
namespace ext {
inline constexpr std::uint16_t kServerName = 0x0000, kStatusRequest = 0x0005, kGroups = 0x000a,
                               kPointFormats = 0x000b, kSigAlgs = 0x000d, kAlpn = 0x0010, kSct = 0x0012,
                               kPadding = 0x0015, kEms = 0x0017, kCompressCert = 0x001b, kRecordSizeLimit = 0x001c,
                               kDelegatedCredentials = 0x0022, kSessionTicket = 0x0023, kPreSharedKey = 0x0029,
                               kEarlyData = 0x002a, kVersions = 0x002b, kCookie = 0x002c, kPskModes = 0x002d,
                               kKeyShare = 0x0033, kAlpsOld = 0x4469, kAlps = 0x44cd, kTrustAnchors = 0xca34,
                               kEch = 0xfe0d,
                               kRenegotiation = 0xff01;
}  // namespace ext

// RFC 8701: 0x0a0a, 0x1a1a, ... 0xfafa.
inline bool IsGrease(std::uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

// One browser's hello. GREASE slots hold kGreaseSlot and get the
// connection's drawn value.
inline constexpr std::uint16_t kGreaseSlot = 0x0a0a;
struct Fingerprint {
  std::string_view name;
  std::vector<std::uint16_t> suites;
  // Extensions in the order sent. A kGreaseSlot first gets an empty GREASE
  // extension, a second one a GREASE extension holding one zero byte.
  std::vector<std::uint16_t> extensions;
  // Extensions other than GREASE and padding in a random order per hello (Chrome).
  bool shuffle = false;
  std::vector<std::uint16_t> groups;
  std::vector<std::uint16_t> share_groups;  // key shares sent in the first hello
  bool x25519_from_hybrid = false;          // the X25519 share is the hybrid share's half (Firefox)
  std::vector<std::uint16_t> versions;
  std::vector<std::uint16_t> sigalgs;  // a kGreaseSlot gets a GREASE value of its own
  std::vector<std::uint16_t> delegated_sigalgs;  // delegated_credentials
  std::vector<std::uint16_t> cert_compression;   // 1 zlib, 2 brotli, 3 zstd
  std::vector<std::string> alpn;                 // when the caller gives none
  std::vector<Bytes> trust_anchors;              // the IDs trust_anchors lists
  // The GREASE encrypted_client_hello (HKDF-SHA256): one of `aeads`, one
  // of the payload sizes, and as enc an X25519 public key (`key_enc`) or
  // 32 random bytes.
  struct EchGrease {
    std::vector<std::uint16_t> aeads = {1};
    std::vector<std::size_t> payload_sizes = {144, 176, 208, 240};
    bool key_enc = true;
  } ech_grease;
  // kBoringSsl: a hello of 256 to 511 bytes is padded to 512 (at least one
  // byte of padding); kAlways: the extension is always sent, filling up
  // to 512 bytes when shorter.
  enum class Padding { kNone, kBoringSsl, kAlways } padding = Padding::kNone;
  std::uint16_t record_size_limit = 0x4001;
};

// The table of a fingerprint name ("chrome", "firefox", "edge", "safari",
// "360", "qq", "ios", "android"); "random" picks one of the browsers per
// call and "randomized" builds a shuffled Chrome-like one; "" is "chrome".
// nullptr for other names.
std::shared_ptr<const Fingerprint> FingerprintFor(std::string_view name);

// Groups the client can compute.
bool SupportedGroup(std::uint16_t group);

// A key share. X25519MLKEM768's is the ML-KEM-768 encapsulation key
// followed by the X25519 share; `key` is then its X25519 part.
struct KeyShare {
  std::uint16_t group = 0;
  std::shared_ptr<EVP_PKEY> key;
  Bytes pub;  // as sent
  std::shared_ptr<const mlkem::DecapsKey> mlkem;
};
failure::Result<KeyShare> NewKeyShare(std::uint16_t group);
// The shared secret with the peer's share (X25519, an uncompressed point,
// or X25519MLKEM768's ciphertext followed by an X25519 share, giving the
// ML-KEM secret followed by the X25519 one); failures say what is wrong
// with the server's share.
failure::Result<Bytes> SharedSecret(const KeyShare& mine, std::span<const std::uint8_t> peer);

// The per-connection values of a hello.
struct HelloState {
  std::shared_ptr<const Fingerprint> fp;
  std::string server_name;  // empty or an IP address: no SNI
  std::vector<std::string> alpn;
  std::array<std::uint8_t, 32> random{};
  std::array<std::uint8_t, 32> session_id{};
  std::uint16_t grease_suite = 0, grease_group = 0, grease_ext1 = 0, grease_ext2 = 0, grease_version = 0,
                grease_sigalg = 0;
  std::vector<std::uint16_t> order;  // extensions as sent, GREASE drawn
  std::vector<KeyShare> shares;
  Bytes cookie;  // from a HelloRetryRequest
  Bytes ech_grease;  // the GREASE encrypted_client_hello body
};

// Draws the per-connection values and the key shares.
failure::Result<HelloState> NewHello(std::shared_ptr<const Fingerprint> fp, std::string server_name,
                                     std::vector<std::string> alpn);
// The ClientHello handshake message (4-byte header included).
Bytes EncodeHello(const HelloState& s);

// The offset of the session id inside the encoded message.
inline constexpr std::size_t kSessionIdOffset = 39;

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_HELLO_H_
