/*
 * Builds and opens WireGuard messages, from the first handshake datagram to sealed tunnel packets.
 * Both ends carry a chaining key and a running hash: CreateInitiation starts them,
 * ConsumeInitiation recomputes them, and CreateResponse and ConsumeResponse finish them, so the
 * same values must be mixed in the same order on each side. SessionKeys then splits the final
 * chaining key into two directional keys, which SealTransport and OpenTransport use with a counter
 * as nonce. State between calls lives in structs the caller owns.
 */
#include "internal/proxycore/wireguard/noise.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstring>
#include <mutex>
#include <string>

#include "internal/b64/b64.h"

namespace ostrel::proxycore::wireguard {
namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
// Each label is hashed in front of a public key, so the mac1 key and the cookie key differ even
// when that public key is the same.
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

EVP_MAC* FetchMac(const char* name) {
  EVP_MAC* m = EVP_MAC_fetch(nullptr, name, nullptr);
  if (m == nullptr) std::abort();
  return m;
}

// `n` must equal the output length that `params` selects; a MAC of another length aborts the
// process.
void RunMac(EVP_MAC* mac, OSSL_PARAM* params, ByteView key, ByteView data, std::uint8_t* out, std::size_t n) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  std::size_t len = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx, data.data(), data.size()) != 1 || EVP_MAC_final(ctx, out, &len, n) != 1 || len != n) {
    std::abort();
  }
  EVP_MAC_CTX_free(ctx);
}

struct InitialState {
  Key chain, hash;
};
const InitialState& Initial() {
  static const InitialState s = [] {
    InitialState st;
    st.chain = Hash(View(kConstruction));
    st.hash = Hash(st.chain, View(kIdentifier));
    return st;
  }();
  return s;
}

void MixHash(Key& h, ByteView data) { h = Hash(h, data); }

void MixKey(Key& chain, ByteView input) {
  Key out[1];
  Kdf(chain, input, out);
  chain = out[0];
}

// (chain, key) = KDF2(chain, input)
Key MixKeyAndGetKey(Key& chain, ByteView input) {
  Key out[2];
  Kdf(chain, input, out);
  chain = out[0];
  return out[1];
}

// The nonce is four zero bytes and then the little-endian counter. `out` needs 16 bytes beyond the
// plaintext for the tag: a 32-byte key seals to 48 bytes, a 12-byte timestamp to 28.
void Seal(const Key& key, std::uint64_t counter, ByteView plain, ByteView ad, std::uint8_t* out) {
  std::uint8_t nonce[12] = {};
  WriteLE64(nonce + 4, counter);
  unsigned long long clen = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out, &clen, plain.data(), plain.size(), ad.data(), ad.size(), nullptr,
                                            nonce, key.data());
}

bool Open(const Key& key, std::uint64_t counter, ByteView sealed, ByteView ad, std::uint8_t* out) {
  std::uint8_t nonce[12] = {};
  WriteLE64(nonce + 4, counter);
  unsigned long long plen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &plen, nullptr, sealed.data(), sealed.size(), ad.data(),
                                                   ad.size(), nonce, key.data()) == 0;
}

void Wipe(Key& k) { sodium_memzero(k.data(), k.size()); }

// The transport keys from the final chaining key (which is erased).
Keypair SessionKeys(Key& chain, bool initiator, std::uint32_t local_index, std::uint32_t remote_index,
                    std::chrono::steady_clock::time_point now) {
  Key keys[2];
  Kdf(chain, {}, keys);
  Wipe(chain);
  Keypair kp;
  kp.local_index = local_index;
  kp.remote_index = remote_index;
  kp.initiator = initiator;
  kp.created = now;
  // The first key carries data from initiator to responder and the second the reverse, so one
  // end's send key is the other end's receive key.
  kp.send_key = initiator ? keys[0] : keys[1];
  kp.recv_key = initiator ? keys[1] : keys[0];
  ArmKeypair(kp);
  return kp;
}

}  // namespace

// Reads byte by byte, so `p` needs no alignment and host byte order does not matter: 44 33 22 11
// gives 0x11223344.
std::uint32_t ReadLE32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t ReadLE64(const std::uint8_t* p) { return ReadLE32(p) | std::uint64_t(ReadLE32(p + 4)) << 32; }
void WriteLE32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void WriteLE64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// The size check in each case precedes the field reads and keeps their offsets inside the
// datagram. Transport needs at least 32 bytes, an empty packet's header and tag. Nothing is
// authenticated here, so the indices are unproven claims.
std::optional<MessageHeader> ParseMessageHeader(ByteView d) {
  if (d.size() < 4) return std::nullopt;
  MessageHeader h;
  switch (d[0]) {
    case kInitiation:
      if (d.size() != kInitiationSize) return std::nullopt;
      h.sender = ReadLE32(&d[4]);
      break;
    case kResponse:
      if (d.size() != kResponseSize) return std::nullopt;
      h.sender = ReadLE32(&d[4]);
      h.receiver = ReadLE32(&d[8]);
      break;
    case kCookieReply:
      if (d.size() != kCookieReplySize) return std::nullopt;
      h.receiver = ReadLE32(&d[4]);
      break;
    case kTransport:
      if (d.size() < kTransportHeaderSize + kTagSize) return std::nullopt;
      h.receiver = ReadLE32(&d[4]);
      h.counter = ReadLE64(&d[8]);
      break;
    default:
      return std::nullopt;
  }
  h.type = static_cast<MessageType>(d[0]);
  return h;
}

Key Hash(ByteView a, ByteView b) {
  static const EVP_MD* md = EVP_blake2s256();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Key out{};
  unsigned int n = 0;
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1 || EVP_DigestUpdate(ctx, a.data(), a.size()) != 1 ||
      EVP_DigestUpdate(ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx, out.data(), &n) != 1) {
    std::abort();
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Mac16 Mac(ByteView key, ByteView data) {
  static EVP_MAC* mac = FetchMac("BLAKE2SMAC");
  // The parameter array points at `size`, which must outlive the MAC call. BLAKE2s hashes its
  // output length too, so this is not a truncated 32-byte MAC.
  std::size_t size = 16;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  Mac16 out{};
  RunMac(mac, params, key, data, out.data(), out.size());
  return out;
}

Key Hmac(const Key& key, ByteView data) {
  static EVP_MAC* mac = FetchMac("HMAC");
  char digest[] = "BLAKE2S-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  Key out{};
  RunMac(mac, params, key, data, out.data(), out.size());
  return out;
}

// First t0 = HMAC(chain, input), then each output is HMAC(t0, previous output || position), where
// the first has no previous output. Two keys give out[0] = HMAC(t0, 01) and out[1] = HMAC(t0,
// out[0] || 02). Asking for more keys does not change the earlier ones.
void Kdf(const Key& chain, ByteView input, std::span<Key> out) {
  Key t0 = Hmac(chain, input);
  std::uint8_t buf[33];
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::size_t n = 0;
    if (i > 0) {
      std::memcpy(buf, out[i - 1].data(), 32);
      n = 32;
    }
    buf[n++] = std::uint8_t(i + 1);
    out[i] = Hmac(t0, ByteView(buf, n));
  }
  Wipe(t0);
  sodium_memzero(buf, sizeof buf);
}

Key PublicKey(const Key& private_key) {
  Key out{};
  crypto_scalarmult_base(out.data(), private_key.data());
  return out;
}

bool Dh(const Key& private_key, const Key& public_key, Key& out) {
  return crypto_scalarmult(out.data(), private_key.data(), public_key.data()) == 0;
}

Key NewPrivateKey() {
  Key k{};
  randombytes_buf(k.data(), k.size());
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  return k;
}

failure::Result<Key> ParseKey(std::string_view base64) {
  auto raw = b64::Decode(base64, b64::Alphabet::kStd, true);
  if (!raw || raw->size() != 32) return failure::Fail("invalid key: expected base64 of 32 bytes");
  Key k{};
  std::memcpy(k.data(), raw->data(), 32);
  return k;
}

// Seconds are offset by 2^62, and both fields are big-endian so that a bytewise comparison orders
// timestamps by time. One second and 5 ns after the epoch ends in 01 00 00 00 05.
Timestamp Tai64n(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::uint64_t secs = (std::uint64_t(1) << 62) + std::uint64_t(ns / 1000000000);
  std::uint32_t nanos = std::uint32_t(ns % 1000000000);
  Timestamp out{};
  for (int i = 0; i < 8; ++i) out[i] = std::uint8_t(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = std::uint8_t(nanos >> (24 - 8 * i));
  return out;
}

// --- replay window ---

bool ReplayWindow::MayAccept(std::uint64_t counter) const {
  if (counter >= kRejectAfterMessages) return false;
  if (counter > last_) return true;
  // The window is one block shorter than the ring (1984 of 2048 bits), so an accepted old counter
  // cannot land in the block that last_ now occupies. With last_ at 1987, counter 3 is still
  // judged by its bit, while 2 is refused.
  if (last_ - counter > kWindow) return false;
  std::uint64_t block = (counter / 64) % blocks_.size();
  return (blocks_[block] & (std::uint64_t(1) << (counter % 64))) == 0;
}

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (!MayAccept(counter)) return false;
  if (counter > last_) {
    std::uint64_t current = last_ / 64;
    std::uint64_t diff = std::min<std::uint64_t>(counter / 64 - current, blocks_.size());
    // Blocks the window moves into may hold bits from an earlier trip round the ring, so they are
    // zeroed first. Going from 3 to 1987 moves from block 0 to 31 and clears blocks 1 to 31; a
    // step within one block clears none. The cap of 32 bounds the loop for a huge jump.
    for (std::uint64_t i = 1; i <= diff; ++i) blocks_[(current + i) % blocks_.size()] = 0;
    last_ = counter;
  }
  blocks_[(counter / 64) % blocks_.size()] |= std::uint64_t(1) << (counter % 64);
  return true;
}

// Has to run before SealTransport or OpenTransport, which dereference kp.send and kp.recv;
// SessionKeys does so for handshake keypairs.
void ArmKeypair(Keypair& kp) {
  auto s = cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, kp.send_key);
  auto r = cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, kp.recv_key);
  kp.send.emplace(std::move(*s));
  kp.recv.emplace(std::move(*r));
}

// --- macs ---

void WriteMacs(std::span<std::uint8_t> msg, const Key& receiver, const std::optional<Mac16>& cookie) {
  std::size_t n = msg.size();
  Key k1 = Hash(View(kLabelMac1), receiver);
  // mac2 covers mac1, so mac1 must be written first. In a 148-byte initiation mac1 covers bytes 0
  // to 115 and sits at 116; mac2 covers 0 to 131 and sits at 132.
  Mac16 m1 = Mac(k1, msg.first(n - 32));
  std::memcpy(msg.data() + n - 32, m1.data(), 16);
  if (cookie) {
    Mac16 m2 = Mac(*cookie, msg.first(n - 16));
    std::memcpy(msg.data() + n - 16, m2.data(), 16);
  } else {
    std::memset(msg.data() + n - 16, 0, 16);
  }
}

// The key comes from our public key alone, so a match shows that the sender knows that key, not
// who the sender is.
bool CheckMac1(ByteView msg, const Key& our_public) {
  if (msg.size() < 32) return false;
  Key k1 = Hash(View(kLabelMac1), our_public);
  Mac16 m1 = Mac(k1, msg.first(msg.size() - 32));
  return sodium_memcmp(m1.data(), msg.data() + msg.size() - 32, 16) == 0;
}

bool CheckMac2(ByteView msg, const Mac16& cookie) {
  if (msg.size() < 32) return false;
  Mac16 m2 = Mac(cookie, msg.first(msg.size() - 16));
  return sodium_memcmp(m2.data(), msg.data() + msg.size() - 16, 16) == 0;
}

// --- handshake ---

std::array<std::uint8_t, kInitiationSize> CreateInitiation(const Identity& self, const Key& peer, const Key& psk,
                                                           std::uint32_t local_index, const Timestamp& ts,
                                                           const std::optional<Mac16>& cookie, InitiatorHandshake& st) {
  (void)psk;  // mixed in at the response
  std::array<std::uint8_t, kInitiationSize> m{};
  m[0] = kInitiation;
  WriteLE32(&m[4], local_index);
  st.local_index = local_index;
  st.chain = Initial().chain;
  st.hash = Initial().hash;
  // Binds the transcript to the responder: ConsumeInitiation mixes in its own public key here, so
  // an initiation made for another key does not open.
  MixHash(st.hash, peer);

  st.ephemeral_private = NewPrivateKey();
  Key eph_pub = PublicKey(st.ephemeral_private);
  std::memcpy(&m[8], eph_pub.data(), 32);
  MixKey(st.chain, eph_pub);
  MixHash(st.hash, eph_pub);

  Key shared{};
  Dh(st.ephemeral_private, peer, shared);
  Key k = MixKeyAndGetKey(st.chain, shared);
  // Counter 0 is reused across handshake seals because each seal has a fresh key. The hash goes in
  // as associated data before the ciphertext is mixed into it, since the receiver must reach the
  // same hash before decrypting.
  Seal(k, 0, self.public_key, st.hash, &m[40]);
  MixHash(st.hash, ByteView(&m[40], 48));

  Dh(self.private_key, peer, shared);
  k = MixKeyAndGetKey(st.chain, shared);
  Seal(k, 0, ts, st.hash, &m[88]);
  MixHash(st.hash, ByteView(&m[88], 28));
  Wipe(shared);
  Wipe(k);

  WriteMacs(m, peer, cookie);
  // A cookie reply is authenticated against this mac1, so OpenCookieReply will need it.
  std::memcpy(st.mac1.data(), &m[116], 16);
  return m;
}

std::optional<Keypair> ConsumeResponse(const Identity& self, const Key& peer, const Key& psk,
                                       const InitiatorHandshake& st, ByteView msg,
                                       std::chrono::steady_clock::time_point now) {
  (void)peer;
  if (msg.size() != kResponseSize || msg[0] != kResponse) return std::nullopt;
  if (ReadLE32(&msg[8]) != st.local_index) return std::nullopt;
  // Mixing happens on copies, so a response that fails to authenticate leaves `st` usable for a
  // later one.
  Key chain = st.chain, hash = st.hash;
  Key eph_r{};
  std::memcpy(eph_r.data(), &msg[12], 32);
  MixKey(chain, eph_r);
  MixHash(hash, eph_r);
  Key shared{};
  if (!Dh(st.ephemeral_private, eph_r, shared)) return std::nullopt;
  MixKey(chain, shared);
  if (!Dh(self.private_key, eph_r, shared)) return std::nullopt;
  MixKey(chain, shared);
  Key out3[3];
  Kdf(chain, psk, out3);
  chain = out3[0];
  MixHash(hash, out3[1]);
  std::uint8_t empty[1];
  // The sealed part is only a tag over an empty plaintext. It verifies when both ends agree on
  // chain, hash and psk.
  if (!Open(out3[2], 0, ByteView(&msg[44], 16), hash, empty)) return std::nullopt;
  Wipe(shared);
  return SessionKeys(chain, true, st.local_index, ReadLE32(&msg[4]), now);
}

std::optional<ReceivedInitiation> ConsumeInitiation(const Identity& self, ByteView msg) {
  if (msg.size() != kInitiationSize || msg[0] != kInitiation) return std::nullopt;
  ReceivedInitiation r;
  r.sender_index = ReadLE32(&msg[4]);
  Key chain = Initial().chain, hash = Initial().hash;
  MixHash(hash, self.public_key);
  std::memcpy(r.peer_ephemeral.data(), &msg[8], 32);
  MixKey(chain, r.peer_ephemeral);
  MixHash(hash, r.peer_ephemeral);
  Key shared{};
  // Mirrors CreateInitiation with the key halves swapped. The static key must be opened before the
  // next Dh, which takes it as input.
  if (!Dh(self.private_key, r.peer_ephemeral, shared)) return std::nullopt;
  Key k = MixKeyAndGetKey(chain, shared);
  if (!Open(k, 0, ByteView(&msg[40], 48), hash, r.peer_static.data())) return std::nullopt;
  MixHash(hash, ByteView(&msg[40], 48));
  if (!Dh(self.private_key, r.peer_static, shared)) return std::nullopt;
  k = MixKeyAndGetKey(chain, shared);
  if (!Open(k, 0, ByteView(&msg[88], 28), hash, r.timestamp.data())) return std::nullopt;
  MixHash(hash, ByteView(&msg[88], 28));
  r.chain = chain;
  r.hash = hash;
  Wipe(shared);
  return r;
}

Response CreateResponse(const ReceivedInitiation& init, const Key& psk, std::uint32_t local_index,
                        const std::optional<Mac16>& cookie, std::chrono::steady_clock::time_point now) {
  Response out{};
  auto& m = out.message;
  m[0] = kResponse;
  WriteLE32(&m[4], local_index);
  WriteLE32(&m[8], init.sender_index);
  Key chain = init.chain, hash = init.hash;
  Key eph = NewPrivateKey();
  Key eph_pub = PublicKey(eph);
  std::memcpy(&m[12], eph_pub.data(), 32);
  MixKey(chain, eph_pub);
  MixHash(hash, eph_pub);
  Key shared{};
  Dh(eph, init.peer_ephemeral, shared);
  MixKey(chain, shared);
  Dh(eph, init.peer_static, shared);
  MixKey(chain, shared);
  Key out3[3];
  // The psk step yields the next chaining key, a value for the hash, and the key for the empty
  // seal, in that order.
  Kdf(chain, psk, out3);
  chain = out3[0];
  MixHash(hash, out3[1]);
  // The tag is not mixed into the hash, because only the chaining key is used after this point.
  Seal(out3[2], 0, {}, hash, &m[44]);
  WriteMacs(m, init.peer_static, cookie);
  out.keypair = SessionKeys(chain, false, local_index, init.sender_index, now);
  Wipe(eph);
  Wipe(shared);
  return out;
}

// --- cookies ---

std::array<std::uint8_t, kCookieReplySize> CreateCookieReply(const Key& responder_public, const Mac16& cookie,
                                                             std::uint32_t receiver_index, const Mac16& mac1) {
  std::array<std::uint8_t, kCookieReplySize> m{};
  m[0] = kCookieReply;
  WriteLE32(&m[4], receiver_index);
  // The key below is the same for every reply under one responder key, so the random 24-byte nonce
  // is what keeps replies distinct.
  randombytes_buf(&m[8], 24);
  Key k = Hash(View(kLabelCookie), responder_public);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(&m[32], &clen, cookie.data(), cookie.size(), mac1.data(), mac1.size(),
                                             nullptr, &m[8], k.data());
  return m;
}

std::optional<Mac16> OpenCookieReply(const Key& responder_public, ByteView msg, const Mac16& mac1) {
  if (msg.size() != kCookieReplySize || msg[0] != kCookieReply) return std::nullopt;
  Key k = Hash(View(kLabelCookie), responder_public);
  Mac16 cookie{};
  unsigned long long plen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(cookie.data(), &plen, nullptr, &msg[32], 32, mac1.data(), mac1.size(),
                                                 &msg[8], k.data()) != 0) {
    return std::nullopt;
  }
  return cookie;
}

// --- transport ---

Bytes SealTransport(Keypair& kp, ByteView packet, std::size_t mtu) {
  // Rounds up to 16 but stops at the MTU: 24 bytes become 32, while 1415 would become 1424 and is
  // held to 1420. A packet longer than the MTU gets no padding, and an empty one stays empty.
  std::size_t padded = (packet.size() + 15) / 16 * 16;
  if (padded > mtu) padded = std::max(packet.size(), mtu);
  Bytes out(kTransportHeaderSize + padded + kTagSize, 0);
  out[0] = kTransport;
  WriteLE32(&out[4], kp.remote_index);
  // Each message takes a new counter, because repeating a nonce under one key breaks the cipher.
  // The increment is not atomic, so concurrent calls on one keypair need outside locking.
  std::uint64_t counter = kp.send_counter++;
  WriteLE64(&out[8], counter);
  if (!packet.empty()) std::memcpy(&out[16], packet.data(), packet.size());
  std::uint8_t nonce[12] = {};
  WriteLE64(nonce + 4, counter);
  kp.send->Seal(nonce, &out[16], padded, &out[16]);
  return out;
}

std::optional<ByteView> OpenTransport(Keypair& kp, std::span<std::uint8_t> msg) {
  if (msg.size() < kTransportHeaderSize + kTagSize || msg[0] != kTransport) return std::nullopt;
  std::uint64_t counter = ReadLE64(&msg[8]);
  // Refuses replays before decrypting. Marking waits until the tag verifies, or a forged counter
  // could push the window past genuine messages.
  if (!kp.replay.MayAccept(counter)) return std::nullopt;
  std::uint8_t nonce[12] = {};
  WriteLE64(nonce + 4, counter);
  std::size_t n = msg.size() - kTransportHeaderSize;
  if (!kp.recv->Open(nonce, &msg[16], n, &msg[16])) return std::nullopt;
  if (!kp.replay.Accept(counter)) return std::nullopt;
  // The view points into `msg`, whose ciphertext has been overwritten, and it lives only as long
  // as that buffer.
  return ByteView(&msg[16], n - kTagSize);
}

}  // namespace ostrel::proxycore::wireguard
