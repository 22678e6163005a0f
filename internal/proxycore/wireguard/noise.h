#ifndef OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NOISE_H_
#define OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NOISE_H_

// WireGuard's cryptography and message codec: the Noise IKpsk2 handshake
// (initiator and responder), cookie replies, transport keypairs and the
// replay window. Pure computation: no sockets, no clocks (callers pass the
// time and the timestamp).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/cipher/cipher.h"

namespace ostrel::proxycore::wireguard {

using Key = std::array<std::uint8_t, 32>;
using Mac16 = std::array<std::uint8_t, 16>;
using Timestamp = std::array<std::uint8_t, 12>;
using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;

enum MessageType : std::uint8_t { kInitiation = 1, kResponse = 2, kCookieReply = 3, kTransport = 4 };

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t(1) << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t(0) - (std::uint64_t(1) << 13);

// The fixed fields of a datagram from the network: its type, and the
// indices and counter it carries. nullopt for an unknown type or a size
// that type cannot have.
struct MessageHeader {
  MessageType type = kInitiation;
  std::uint32_t sender = 0;    // initiation, response
  std::uint32_t receiver = 0;  // response, cookie reply, transport
  std::uint64_t counter = 0;   // transport
};
std::optional<MessageHeader> ParseMessageHeader(ByteView datagram);

// --- primitives ---
Key Hash(ByteView a, ByteView b = {});
Mac16 Mac(ByteView key, ByteView data);  // keyed BLAKE2s, 16-byte output
Key Hmac(const Key& key, ByteView data);
// KDF_n: out.size() keys (1 to 3).
void Kdf(const Key& chain, ByteView input, std::span<Key> out);
Key PublicKey(const Key& private_key);
// X25519; false when the result is all zero (a low-order point).
bool Dh(const Key& private_key, const Key& public_key, Key& out);
Key NewPrivateKey();
// Base64 of 32 raw bytes.
failure::Result<Key> ParseKey(std::string_view base64);
// TAI64N of a wall-clock time.
Timestamp Tai64n(std::chrono::system_clock::time_point t);

inline ByteView View(const auto& a) { return {reinterpret_cast<const std::uint8_t*>(a.data()), a.size()}; }

std::uint32_t ReadLE32(const std::uint8_t* p);
std::uint64_t ReadLE64(const std::uint8_t* p);
void WriteLE32(std::uint8_t* p, std::uint32_t v);
void WriteLE64(std::uint8_t* p, std::uint64_t v);

// Sliding window over received counters (a 2048-bit ring of 64-bit blocks).
class ReplayWindow {
 public:
  static constexpr std::uint64_t kBits = 2048;
  static constexpr std::uint64_t kWindow = kBits - 64;
  // True when `counter` is new and inside the window; it is then marked.
  bool Accept(std::uint64_t counter);
  // The same test without marking (before spending work on decryption).
  bool MayAccept(std::uint64_t counter) const;

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBits / 64> blocks_{};
};

// One session's keys; send and receive each one direction.
struct Keypair {
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
  std::chrono::steady_clock::time_point created;
  std::uint64_t send_counter = 0;
  ReplayWindow replay;
  Key send_key{}, recv_key{};
  std::optional<cipher::Aead> send, recv;
};
// Builds the AEAD objects from the keys.
void ArmKeypair(Keypair& kp);

// Our static identity.
struct Identity {
  Key private_key{};
  Key public_key{};
  static Identity FromPrivate(const Key& k) { return {k, PublicKey(k)}; }
};

// mac1/mac2 of a handshake message (the last 32 bytes) for the receiver
// whose public key is `receiver`; `cookie` (when set) fills mac2.
void WriteMacs(std::span<std::uint8_t> msg, const Key& receiver, const std::optional<Mac16>& cookie);
bool CheckMac1(ByteView msg, const Key& our_public);
bool CheckMac2(ByteView msg, const Mac16& cookie);

// State an initiator keeps between its initiation and the response.
struct InitiatorHandshake {
  Key chain{}, hash{};
  Key ephemeral_private{};
  std::uint32_t local_index = 0;
  Mac16 mac1{};  // of the initiation, for a cookie reply
};

// An initiation to `peer` (148 bytes).
std::array<std::uint8_t, kInitiationSize> CreateInitiation(const Identity& self, const Key& peer, const Key& psk,
                                                           std::uint32_t local_index, const Timestamp& ts,
                                                           const std::optional<Mac16>& cookie,
                                                           InitiatorHandshake& state);
// The keypair from a response to that initiation; nullopt when it does not
// authenticate. mac1 is checked by the caller.
std::optional<Keypair> ConsumeResponse(const Identity& self, const Key& peer, const Key& psk,
                                       const InitiatorHandshake& state, ByteView msg,
                                       std::chrono::steady_clock::time_point now);

// What a responder learns from an initiation.
struct ReceivedInitiation {
  Key peer_static{};
  Timestamp timestamp{};
  std::uint32_t sender_index = 0;
  Key chain{}, hash{}, peer_ephemeral{};
};
// Decrypts an initiation addressed to `self`; nullopt when it does not
// authenticate. mac1 is checked by the caller.
std::optional<ReceivedInitiation> ConsumeInitiation(const Identity& self, ByteView msg);
// The response (92 bytes) and the responder's keypair.
struct Response {
  std::array<std::uint8_t, kResponseSize> message;
  Keypair keypair;
};
Response CreateResponse(const ReceivedInitiation& init, const Key& psk, std::uint32_t local_index,
                        const std::optional<Mac16>& cookie, std::chrono::steady_clock::time_point now);

// Cookie replies. The responder's cookie is Mac(secret, source address
// bytes); the reply encrypts it under HASH("cookie--" || responder public).
std::array<std::uint8_t, kCookieReplySize> CreateCookieReply(const Key& responder_public, const Mac16& cookie,
                                                             std::uint32_t receiver_index, const Mac16& mac1);
// The cookie of a reply answering a message whose mac1 was `mac1`.
std::optional<Mac16> OpenCookieReply(const Key& responder_public, ByteView msg, const Mac16& mac1);

// Transport data: `packet` sealed into a message (padded to 16 bytes, never
// past `mtu`). Uses and advances kp.send_counter.
Bytes SealTransport(Keypair& kp, ByteView packet, std::size_t mtu);
// Opens in place; the plaintext (padding included) or nullopt. The replay
// window is updated only for a message that authenticates.
std::optional<ByteView> OpenTransport(Keypair& kp, std::span<std::uint8_t> msg);

}  // namespace ostrel::proxycore::wireguard

#endif  // OSTREL_INTERNAL_PROXYCORE_WIREGUARD_NOISE_H_
