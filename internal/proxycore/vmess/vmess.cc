/*
 * Carries a VMess client connection over an existing Stream. Free functions derive keys and build
 * the request header, either sealed under Kdf keys or in the legacy AES-CFB form. ClientStream
 * sends that header with the first write, or alone if the caller reads first, and keeps its state
 * in a shared Core with one BodyCipher per direction. Writes pass through SealChunk; reads take
 * the response header first, then TakeHead and OpenBody for each chunk. Padding sizes, length
 * masks and nonces come from running streams and counters that the peer mirrors, so chunks must be
 * handled in order and once each.
 */
#include "internal/proxycore/vmess/vmess.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <optional>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::vmess {

using adapter::Destination;

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;
using cipher::Bytes;
using cipher::kTagSize;
using wire::Errc;
using wire::HeaderState;
using wire::MakeError;

namespace {

// The UUID text form: 32 hex digits in groups of 8-4-4-4-12.
std::optional<std::array<std::uint8_t, 16>> UuidText(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  std::size_t n = 0;
  // The high digit waiting for its partner, or -1. For "b8" it holds 11, then 11 << 4 | 8 stores
  // 0xb8. 36 characters less four dashes leave 32 digits, and each group has an even number of
  // them, so no half byte is left over.
  int half = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::nullopt;
    if (half < 0) {
      half = v;
    } else {
      out[n++] = static_cast<std::uint8_t>(half << 4 | v);
      half = -1;
    }
  }
  return out;
}

}  // namespace

std::array<std::uint8_t, 16> UuidV5(std::string_view name) {
  // SHA-1 of the namespace (all zero) and the name; version 5, RFC 4122 variant.
  Bytes input(16, 0);
  input.insert(input.end(), name.begin(), name.end());
  const auto digest = cipher::Sha1(input);
  std::array<std::uint8_t, 16> out{};
  std::copy_n(digest.begin(), 16, out.begin());
  // Only six bits change: the high half of byte 6 becomes 5 and the top two bits of byte 8 become
  // 10. A digest with 0x3c and 0xe7 there gives 0x5c and 0xa7.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x50);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// Tries the canonical form first, so a real UUID is never hashed as a name. Other texts of 31
// bytes or more fail, which catches typing errors: a UUID with one dash missing has 35 bytes and
// is refused instead of quietly becoming another id.
failure::Result<std::array<std::uint8_t, 16>> ParseUuid(std::string_view text) {
  if (auto id = UuidText(text)) return *id;
  // Other clients take a short text as the name of a version-5 UUID. The
  // id is a credential, so failures do not repeat it.
  if (text.empty()) return failure::Fail("invalid uuid: empty");
  if (text.size() > 30) return failure::Fail("invalid uuid: neither a UUID nor a text of 1 to 30 bytes");
  return UuidV5(text);
}

namespace {

// Level `level` of the nested hash: level 0 is SHA-256; level i is HMAC
// keyed by keys[i-1] over level i-1.
Bytes NestedHash(const std::vector<std::string_view>& keys, std::size_t level, const Bytes& data) {
  // The plain hash ends the recursion. Each level above calls the one below twice, so with keys of
  // at most 64 bytes a call at level 4 runs SHA-256 16 times.
  if (level == 0) {
    auto d = cipher::Sha256(data);
    return Bytes(d.begin(), d.end());
  }
  // keys[0] belongs to the innermost HMAC, the last path element to the outermost. A level does
  // not take the lower MAC as input; it uses the whole lower HMAC as its hash function, so
  // chaining ordinary HMAC-SHA256 calls would give other keys.
  std::string_view k = keys[level - 1];
  Bytes key(k.begin(), k.end());
  // HMAC's rule for keys longer than the 64-byte block, with the lower level as the hash. Shorter
  // keys are just filled up with zeros.
  if (key.size() > 64) key = NestedHash(keys, level - 1, key);
  key.resize(64, 0);
  Bytes inner(64);
  for (int i = 0; i < 64; ++i) inner[i] = key[i] ^ 0x36;
  inner.insert(inner.end(), data.begin(), data.end());
  Bytes ih = NestedHash(keys, level - 1, inner);
  Bytes outer(64);
  for (int i = 0; i < 64; ++i) outer[i] = key[i] ^ 0x5c;
  outer.insert(outer.end(), ih.begin(), ih.end());
  return NestedHash(keys, level - 1, outer);
}

std::string_view AsText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::array<std::uint8_t, 16> Kdf16(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  auto full = Kdf(key, path);
  std::array<std::uint8_t, 16> out;
  std::copy(full.begin(), full.begin() + 16, out.begin());
  return out;
}

cipher::Aead Gcm(std::span<const std::uint8_t> key16) {
  return std::move(*cipher::Aead::New(cipher::AeadAlgo::kAes128Gcm, key16));
}

}  // namespace

std::array<std::uint8_t, 32> Kdf(std::span<const std::uint8_t> key, std::initializer_list<std::string_view> path) {
  std::vector<std::string_view> keys{"VMess AEAD KDF"};
  keys.insert(keys.end(), path.begin(), path.end());
  Bytes r = NestedHash(keys, keys.size(), Bytes(key.begin(), key.end()));
  std::array<std::uint8_t, 32> out;
  std::copy(r.begin(), r.end(), out.begin());
  return out;
}

std::array<std::uint8_t, 16> CmdKey(const std::array<std::uint8_t, 16>& uuid) {
  Bytes in(uuid.begin(), uuid.end());
  std::string_view salt = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
  in.insert(in.end(), salt.begin(), salt.end());
  return cipher::Md5(in);
}

// The result is 58 bytes longer than `header`: auth id 16, sealed length 2 + 16, nonce 8 and the
// header's own 16-byte tag. A 47-byte header becomes 105 bytes. The length field has 16 bits, so
// `header` must stay below 65536 bytes.
std::vector<std::uint8_t> SealHeader(const std::array<std::uint8_t, 16>& cmd_key, std::span<const std::uint8_t> header,
                                     std::uint64_t unix_time) {
  // Auth id: time | random | crc32, one AES block.
  std::uint8_t auth_id[16];
  wire::PutU64(auth_id, unix_time);
  cipher::RandomBytes({auth_id + 8, 4});
  std::uint32_t crc = cipher::Crc32({auth_id, 12});
  auth_id[12] = static_cast<std::uint8_t>(crc >> 24);
  auth_id[13] = static_cast<std::uint8_t>(crc >> 16);
  auth_id[14] = static_cast<std::uint8_t>(crc >> 8);
  auth_id[15] = static_cast<std::uint8_t>(crc);
  auto id_key = Kdf16(cmd_key, {"AES Auth ID Encryption"});
  // The last change to auth_id, made after the CRC over its first 12 bytes. From here on the
  // encrypted block is what gets sent, what enters the key paths and what both seals authenticate.
  cipher::AesEncryptBlock(id_key, auth_id);

  // Sent in the clear between the two sealed parts, since the receiver needs it to derive the keys
  // for both.
  std::uint8_t nonce[8];
  cipher::RandomBytes(nonce);
  std::string_view aid = AsText({auth_id, 16});
  std::string_view cn = AsText({nonce, 8});

  std::vector<std::uint8_t> out(auth_id, auth_id + 16);
  std::uint8_t len[2];
  wire::PutU16(len, static_cast<std::uint16_t>(header.size()));
  {
    auto k = Kdf16(cmd_key, {"VMess Header AEAD Key_Length", aid, cn});
    auto n = Kdf(cmd_key, {"VMess Header AEAD Nonce_Length", aid, cn});
    auto a = Gcm(k);
    // An offset instead of a pointer, because the resize may move the vector's storage.
    std::size_t at = out.size();
    out.resize(at + 2 + kTagSize);
    a.Seal(n.data(), len, 2, out.data() + at, {auth_id, 16});
  }
  out.insert(out.end(), nonce, nonce + 8);
  {
    auto k = Kdf16(cmd_key, {"VMess Header AEAD Key", aid, cn});
    auto n = Kdf(cmd_key, {"VMess Header AEAD Nonce", aid, cn});
    auto a = Gcm(k);
    std::size_t at = out.size();
    out.resize(at + header.size() + kTagSize);
    a.Seal(n.data(), header.data(), header.size(), out.data() + at, {auth_id, 16});
  }
  return out;
}

namespace {

// AES-128-CFB over `p` in place; `state` carries the stream across calls.
struct Cfb {
  EVP_CIPHER_CTX* ctx = nullptr;
  Cfb(const std::uint8_t key[16], const std::uint8_t iv[16], bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
    EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key, iv, encrypt ? 1 : 0);
  }
  ~Cfb() { EVP_CIPHER_CTX_free(ctx); }
  Cfb(const Cfb&) = delete;
  Cfb& operator=(const Cfb&) = delete;
  void Apply(std::uint8_t* p, std::size_t n) {
    int out = 0;
    EVP_CipherUpdate(ctx, p, &out, p, static_cast<int>(n));
  }
};

}  // namespace

std::vector<std::uint8_t> LegacyHeader(const std::array<std::uint8_t, 16>& uuid, std::span<const std::uint8_t> header,
                                       std::uint64_t unix_time) {
  std::uint8_t ts[8];
  wire::PutU64(ts, unix_time);
  std::vector<std::uint8_t> out(16);
  unsigned int len = 0;
  // An MD5 HMAC fills the 16 bytes made in `out`. The time itself is not sent: the receiver has to
  // find a time whose HMAC matches, and needs that same value for the iv below.
  HMAC(EVP_md5(), uuid.data(), static_cast<int>(uuid.size()), ts, sizeof ts, out.data(), &len);
  Bytes four;
  for (int i = 0; i < 4; ++i) four.insert(four.end(), ts, ts + 8);
  const auto iv = cipher::Md5(four);
  const auto key = CmdKey(uuid);
  std::size_t at = out.size();
  out.insert(out.end(), header.begin(), header.end());
  Cfb(key.data(), iv.data(), true).Apply(out.data() + at, header.size());
  return out;
}

namespace {

constexpr std::uint8_t kOptChunkStream = 0x01;
constexpr std::uint8_t kOptChunkMasking = 0x04;
constexpr std::uint8_t kOptGlobalPadding = 0x08;
constexpr std::uint8_t kOptAuthenticatedLength = 0x10;
// Payload per chunk: the whole chunk stays within the 8 KiB buffers of the
// usual servers.
constexpr std::size_t kMaxPayload = 8192 - 2 - kTagSize - kTagSize - 64;
// The read buffer grows from kReadMin while reads fill it.
constexpr std::size_t kReadMin = 16 * 1024;
// Well above the largest chunk a 16-bit length can announce (65535, plus a tag when lengths are
// sealed), which has to be in the buffer whole before OpenBody.
constexpr std::size_t kReadMax = 512 * 1024;

// One direction of the body.
struct BodyCipher {
  std::optional<cipher::Aead> aead;
  std::optional<cipher::Aead> len_aead;
  std::uint8_t iv[16] = {};
  // Chunks handled so far, for bodies and for sealed lengths. Nothing on the wire tells the
  // number, so a chunk skipped or opened twice would give wrong nonces for those after it.
  std::uint16_t count = 0, len_count = 0;
  std::optional<cipher::Shake128> shake;

  void Setup(Security sec, std::uint8_t opts, const std::uint8_t key[16], const std::uint8_t iv16[16]) {
    std::memcpy(iv, iv16, 16);
    if (opts & kOptChunkMasking) shake.emplace(std::span<const std::uint8_t>(iv16, 16));
    std::span<const std::uint8_t> k(key, 16);
    if (sec == Security::kAes128Gcm) {
      aead.emplace(Gcm(k));
    } else if (sec == Security::kChaCha20Poly1305) {
      aead.emplace(std::move(*cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, ChaChaKey(k))));
    }
    if ((opts & kOptAuthenticatedLength) && aead) {
      auto lk = Kdf16(k, {"auth_len"});
      if (sec == Security::kChaCha20Poly1305) {
        len_aead.emplace(std::move(*cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, ChaChaKey(lk))));
      } else {
        len_aead.emplace(Gcm(lk));
      }
    }
  }
  // Stretches the 16-byte key to the 32 bytes ChaCha20 needs: MD5(k), then MD5 of that digest.
  static Bytes ChaChaKey(std::span<const std::uint8_t> k) {
    auto a = cipher::Md5(k);
    auto b = cipher::Md5(a);
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  // Two counter bytes, then iv[2] to iv[11]. Callers pass the counter before its increment, so the
  // first chunk uses 0 and the third uses 2.
  void Nonce(std::uint16_t c, std::uint8_t out[12]) const {
    wire::PutU16(out, c);
    std::memcpy(out + 2, iv + 2, 10);
  }
};

// A thin handle on Core. Its coroutines copy the shared pointer first, so buffers and ciphers
// outlive the stream object while one of them is suspended.
class ClientStream final : public Stream {
 public:
  struct Core {
    StreamPtr inner;
    std::shared_ptr<const ClientConfig> config;
    Destination dest;
    Command command;
    Security sec;     // what the body uses
    std::uint8_t opts = 0;
    bool padding = false;
    HeaderState state = HeaderState::kPending;
    // Opened once the request was written or failed, and by Close. A write that finds the state at
    // kSending waits here, so its chunks cannot overtake the header.
    wire::Gate sent;
    bool closed = false;
    bool write_shut = false;

    std::uint8_t req_key[16], req_iv[16], resp_key[16], resp_iv[16];
    std::uint8_t resp_v = 0;
    BodyCipher enc, dec;
    Bytes wbuf;

    wire::ReadBuffer rb{kReadMin, kReadMax};
    // Opened payload in rb.buf that did not fit the caller's buffer, from ppos up to pend. rb.pos
    // is already past it, so ReadSome hands it out before reading into rb again.
    std::size_t ppos = 0, pend = 0;
    bool got_response = false, read_eof = false;
    // A chunk whose length was taken but whose body was not: its size
    // (padding and tag included) and padding; -1 when none.
    std::int64_t body_size = -1;
    std::size_t body_pad = 0;
    // A failure met after bytes were handed on; the next read reports it.
    ErrorCode read_err;

    // The gate takes its executor from `inner`, as `s` is moved from by then. This works because
    // `inner` is declared before `sent` and so is initialized first. Neither the stream nor the
    // config may be null.
    Core(StreamPtr s, std::shared_ptr<const ClientConfig> c, Destination d, Command cmd)
        : inner(std::move(s)), config(std::move(c)), dest(std::move(d)), command(cmd), sent(inner->GetExecutor()) {
      cipher::RandomBytes(req_key);
      cipher::RandomBytes(req_iv);
      resp_v = static_cast<std::uint8_t>(cipher::RandomU32());
      if (config->legacy) {
        auto rk = cipher::Md5({req_key, 16});
        auto ri = cipher::Md5({req_iv, 16});
        std::memcpy(resp_key, rk.data(), 16);
        std::memcpy(resp_iv, ri.data(), 16);
      } else {
        auto rk = cipher::Sha256({req_key, 16});
        auto ri = cipher::Sha256({req_iv, 16});
        std::memcpy(resp_key, rk.data(), 16);
        std::memcpy(resp_iv, ri.data(), 16);
      }
      sec = config->security;
      // On the wire "zero" is kNone with no options: without the chunk bit the body passes as it
      // is, and the header names security 5, not 6.
      if (sec == Security::kZero) {
        sec = Security::kNone;
        opts = 0;
      } else {
        opts = kOptChunkStream | kOptChunkMasking;
        if (config->global_padding && sec != Security::kNone) opts |= kOptGlobalPadding;
        if (config->authenticated_length && sec != Security::kNone) opts |= kOptAuthenticatedLength;
      }
      padding = opts & kOptGlobalPadding;
      enc.Setup(sec, opts, req_key, req_iv);
      dec.Setup(sec, opts, resp_key, resp_iv);
    }

    bool chunked() const { return opts & kOptChunkStream; }

    // 38 fixed bytes, the destination, 0 to 15 bytes of padding and a 4-byte FNV-1a sum over all
    // before it. A kMux request names no destination, so with 5 bytes of padding it has 38 + 5 + 4
    // = 47 bytes.
    Bytes RequestHeader() const {
      Bytes h;
      h.push_back(1);
      h.insert(h.end(), req_iv, req_iv + 16);
      h.insert(h.end(), req_key, req_key + 16);
      h.push_back(resp_v);
      h.push_back(opts);
      std::uint8_t pad = static_cast<std::uint8_t>(cipher::RandomU32() % 16);
      h.push_back(static_cast<std::uint8_t>(pad << 4 | static_cast<std::uint8_t>(sec)));
      h.push_back(0);
      h.push_back(static_cast<std::uint8_t>(command));
      if (command != Command::kMux) (void)wire::AppendPortThenAddr(h, dest);
      std::size_t at = h.size();
      h.resize(at + pad);
      cipher::RandomBytes({h.data() + at, pad});
      std::uint32_t f = cipher::Fnv1a32(h);
      h.push_back(static_cast<std::uint8_t>(f >> 24));
      h.push_back(static_cast<std::uint8_t>(f >> 16));
      h.push_back(static_cast<std::uint8_t>(f >> 8));
      h.push_back(static_cast<std::uint8_t>(f));
      return h;
    }

    // Appends one chunk of `n` bytes (n may be 0: the end of the stream).
    void SealChunk(const std::uint8_t* p, std::size_t n) {
      if (!chunked()) {
        wbuf.insert(wbuf.end(), p, p + n);
        return;
      }
      // The padding draw comes before the mask draw, from the same stream; TakeHead repeats this
      // order, and a swap would garble the lengths. With a cipher, 100 bytes and 7 of padding give
      // body 116 and size 123 (0x007B); a mask of 0x1234 then puts 0x124F on the wire.
      std::size_t pad = padding ? enc.shake->NextU16() % 64 : 0;
      std::size_t body = enc.aead ? n + kTagSize : n;
      std::size_t size = body + pad;
      std::size_t at = wbuf.size();
      if (enc.len_aead) {
        wbuf.resize(at + 2 + kTagSize);
        std::uint8_t l[2];
        // The sealed field leaves out the body's tag: size 123 is sent as 107, and TakeHead adds
        // 16 back.
        wire::PutU16(l, static_cast<std::uint16_t>(size - kTagSize));
        std::uint8_t nonce[12];
        enc.Nonce(enc.len_count++, nonce);
        enc.len_aead->Seal(nonce, l, 2, wbuf.data() + at);
        at += 2 + kTagSize;
      } else {
        std::uint16_t mask = (opts & kOptChunkMasking) ? enc.shake->NextU16() : 0;
        wbuf.resize(at + 2);
        wire::PutU16(wbuf.data() + at, static_cast<std::uint16_t>(size ^ mask));
        at += 2;
      }
      wbuf.resize(at + size);
      if (enc.aead) {
        std::uint8_t nonce[12];
        enc.Nonce(enc.count++, nonce);
        enc.aead->Seal(nonce, p, n, wbuf.data() + at);
      } else if (n > 0) {
        std::memcpy(wbuf.data() + at, p, n);
      }
      if (pad > 0) cipher::RandomBytes({wbuf.data() + at + body, pad});
    }

    Awaitable<ErrorCode> Send(const std::uint8_t* p, std::size_t n, bool with_request) {
      bool first = with_request;
      // Runs once even for n = 0, so that a request can go out with no payload. No chunk is sealed
      // then, since an empty chunk would end the stream.
      do {
        wbuf.clear();
        if (first) {
          Bytes h = RequestHeader();
          const auto now = static_cast<std::uint64_t>(std::time(nullptr));
          wbuf = config->legacy ? LegacyHeader(config->uuid, h, now) : SealHeader(CmdKeyOf(), h, now);
          first = false;
        }
        // Limits wbuf to 16 chunks per inner write. 200000 bytes go out as 16 chunks of 8094
        // (129504 bytes), then eight more full ones and a last one of 5744.
        std::size_t slice = std::min<std::size_t>(n, 16 * kMaxPayload);
        std::size_t off = 0;
        while (off < slice) {
          // With a 16-byte tag kMaxPayload is 8094. The largest chunk is then 18 bytes of sealed
          // length, 8094 of payload, 16 of tag and 63 of padding: 8191, just under 8 KiB.
          std::size_t k = std::min(slice - off, kMaxPayload);
          SealChunk(p + off, k);
          off += k;
        }
        if (ErrorCode ec = co_await inner->WriteAll(asio::buffer(wbuf))) co_return ec;
        p += slice;
        n -= slice;
      } while (n > 0);
      co_return ErrorCode{};
    }

    std::array<std::uint8_t, 16> CmdKeyOf() const { return CmdKey(config->uuid); }

    Awaitable<ErrorCode> SendRequestAlone() {
      state = HeaderState::kSending;
      ErrorCode ec = co_await Send(nullptr, 0, true);
      // Done on failure as well, or a write waiting on the gate would never wake.
      state = HeaderState::kSent;
      sent.Open();
      co_return ec;
    }

    // The legacy answer: V, options, command and its length under
    // AES-128-CFB with the response key and iv; the command is skipped.
    Awaitable<ErrorCode> ReadLegacyResponse() {
      if (ErrorCode ec = co_await rb.Fill(*inner, 4)) co_return ec;
      Cfb cfb(resp_key, resp_iv, false);
      std::uint8_t* p = rb.buf.data() + rb.pos;
      cfb.Apply(p, 4);
      if (p[0] != resp_v) co_return MakeError(Errc::kBadResponse);
      // Byte 3 counts only when byte 2 names a command: 2 and 10 there mean ten more bytes, which
      // are skipped without decryption. The value is copied out now because the next Fill may move
      // the buffer `p` points into.
      const std::size_t cmd_len = p[2] != 0 ? p[3] : 0;
      rb.pos += 4;
      if (cmd_len > 0) {
        if (ErrorCode ec = co_await rb.Fill(*inner, cmd_len)) co_return ec;
        rb.pos += cmd_len;
      }
      got_response = true;
      co_return ErrorCode{};
    }

    Awaitable<ErrorCode> ReadResponse() {
      if (config->legacy) co_return co_await ReadLegacyResponse();
      if (ErrorCode ec = co_await rb.Fill(*inner, 2 + kTagSize)) co_return ec;
      std::uint8_t* p = rb.buf.data() + rb.pos;
      auto lk = Kdf16({resp_key, 16}, {"AEAD Resp Header Len Key"});
      auto ln = Kdf({resp_iv, 16}, {"AEAD Resp Header Len IV"});
      if (!Gcm(lk).Open(ln.data(), p, 2 + kTagSize, p)) co_return MakeError(Errc::kBadAuth);
      std::size_t len = wire::GetU16(p);
      rb.pos += 2 + kTagSize;
      if (len < 4) co_return MakeError(Errc::kBadResponse);
      if (ErrorCode ec = co_await rb.Fill(*inner, len + kTagSize)) co_return ec;
      // Recomputed, as Fill may have moved the buffer.
      p = rb.buf.data() + rb.pos;
      auto hk = Kdf16({resp_key, 16}, {"AEAD Resp Header Key"});
      auto hn = Kdf({resp_iv, 16}, {"AEAD Resp Header IV"});
      if (!Gcm(hk).Open(hn.data(), p, len + kTagSize, p)) co_return MakeError(Errc::kBadAuth);
      if (p[0] != resp_v) co_return MakeError(Errc::kBadResponse);
      rb.pos += len + kTagSize;  // commands (dynamic ports) are not used
      got_response = true;
      co_return ErrorCode{};
    }

    // The next chunk's length, from HeadSize() bytes at rb.pos: sets
    // body_size and body_pad.
    std::size_t HeadSize() const { return dec.len_aead ? 2 + kTagSize : 2; }
    // Advances `shake` or the length counter, so it may run just once per chunk. body_size records
    // that it did, and a later read resumes at the body instead of taking the next bytes for a
    // length.
    ErrorCode TakeHead() {
      std::size_t pad = 0, size = 0;
      std::uint8_t* p = rb.buf.data() + rb.pos;
      if (dec.len_aead) {
        pad = padding ? dec.shake->NextU16() % 64 : 0;
        std::uint8_t nonce[12];
        dec.Nonce(dec.len_count++, nonce);
        if (!dec.len_aead->Open(nonce, p, 2 + kTagSize, p)) return MakeError(Errc::kBadAuth);
        size = wire::GetU16(p) + kTagSize;
        rb.pos += 2 + kTagSize;
      } else {
        pad = padding ? dec.shake->NextU16() % 64 : 0;
        std::uint16_t mask = (opts & kOptChunkMasking) ? dec.shake->NextU16() : 0;
        size = wire::GetU16(p) ^ mask;
        rb.pos += 2;
      }
      // Keeps PayloadSize from wrapping below zero: with a cipher, size 20 and padding 10 leave 10
      // bytes, too few for a 16-byte tag.
      if (size < pad || (dec.aead && size - pad < kTagSize)) return MakeError(Errc::kBadResponse);
      body_size = static_cast<std::int64_t>(size);
      body_pad = pad;
      return {};
    }

    // The payload size of the chunk whose length was taken.
    std::size_t PayloadSize() const {
      return static_cast<std::size_t>(body_size) - body_pad - (dec.aead ? kTagSize : 0);
    }

    // Opens the chunk body (body_size bytes at rb.pos) into `out`, which has
    // room for PayloadSize() bytes and may be rb.buf + rb.pos itself. Sets
    // read_eof at the end chunk.
    ErrorCode OpenBody(std::uint8_t* out) {
      std::uint8_t* p = rb.buf.data() + rb.pos;
      std::size_t body = static_cast<std::size_t>(body_size) - body_pad;
      // Read before body_size is reset, since PayloadSize is computed from it.
      std::size_t n = PayloadSize();
      if (dec.aead) {
        std::uint8_t nonce[12];
        dec.Nonce(dec.count++, nonce);
        if (!dec.aead->Open(nonce, p, body, out)) return MakeError(Errc::kBadAuth);
      } else if (n > 0 && out != p) {
        std::memcpy(out, p, n);
      }
      rb.pos += static_cast<std::size_t>(body_size);
      body_size = -1;
      if (n == 0) read_eof = true;
      return {};
    }

    // Chunks into `out` (`room` bytes): the first one waits for the network,
    // later ones are taken only while they are already buffered and fit, so
    // that one call hands on as much as one network read brought. A
    // datagram (the UDP command) is one chunk per call, cut to `room`.
    Awaitable<IoResult> ReadChunks(std::uint8_t* out, std::size_t room) {
      std::size_t got = 0;
      bool datagram = command == Command::kUdp;
      while (got < room && !read_eof) {
        // Once payload was copied out, the call must neither wait nor lose it: missing data ends
        // the loop, and a bad chunk is kept in read_err for the next read.
        bool buffered_only = got > 0;
        if (body_size < 0) {
          if (buffered_only && rb.end - rb.pos < HeadSize()) break;
          if (ErrorCode ec = co_await rb.Fill(*inner, HeadSize())) co_return IoResult{ec, 0};
          if (ErrorCode ec = TakeHead()) {
            if (!buffered_only) co_return IoResult{ec, 0};
            read_err = ec;
            break;
          }
        }
        std::size_t size = static_cast<std::size_t>(body_size);
        // The chunk stays in rb with its length already taken. With room for 20000 and payloads of
        // 8094, two chunks fit (16188) and the third waits, because 3812 bytes are left.
        if (buffered_only && (rb.end - rb.pos < size || PayloadSize() > room - got)) break;
        if (ErrorCode ec = co_await rb.Fill(*inner, size)) co_return IoResult{ec, 0};
        std::size_t n = PayloadSize();
        if (n <= room - got) {
          if (ErrorCode ec = OpenBody(out + got)) {
            if (!buffered_only) co_return IoResult{ec, 0};
            read_err = ec;
            break;
          }
          got += n;
          if (datagram && n > 0) break;
          continue;
        }
        // Larger than the caller's buffer (only as the first chunk): open in
        // place and hand it on in parts (a datagram is cut).
        std::size_t at = rb.pos;
        if (ErrorCode ec = OpenBody(rb.buf.data() + at)) co_return IoResult{ec, 0};
        std::memcpy(out, rb.buf.data() + at, room);
        // With room 700 and a payload of 8094, ppos is at + 700 and 7394 bytes remain for later
        // reads. For a datagram ppos equals pend, so the remainder is dropped.
        ppos = datagram ? at + n : at + room;
        pend = at + n;
        co_return IoResult{{}, room};
      }
      if (got == 0 && read_eof) co_return IoResult{asio::error::eof, 0};
      co_return IoResult{{}, got};
    }
  };

  explicit ClientStream(std::shared_ptr<Core> c) : core_(std::move(c)) {}

  Executor GetExecutor() override { return core_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = core_;
    if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
    if (c->state == HeaderState::kPending) {
      if (ErrorCode ec = co_await c->SendRequestAlone()) co_return IoResult{ec, 0};
    }
    if (!c->got_response) {
      if (ErrorCode ec = co_await c->ReadResponse()) co_return IoResult{ec, 0};
    }
    if (c->ppos < c->pend) {
      std::size_t n = std::min(buf.size(), c->pend - c->ppos);
      std::memcpy(buf.data(), c->rb.buf.data() + c->ppos, n);
      // A datagram is read whole or cut, never split over two reads.
      c->ppos = c->command == Command::kUdp ? c->pend : c->ppos + n;
      co_return IoResult{{}, n};
    }
    if (c->read_err) co_return IoResult{c->read_err, 0};
    if (c->read_eof) co_return IoResult{asio::error::eof, 0};
    if (!c->chunked()) {
      // Fill may have read past the response header. Those bytes come first; after that the inner
      // stream reads straight into the caller's buffer.
      if (c->rb.pos < c->rb.end) {
        std::size_t n = std::min(buf.size(), c->rb.end - c->rb.pos);
        std::memcpy(buf.data(), c->rb.buf.data() + c->rb.pos, n);
        c->rb.pos += n;
        co_return IoResult{{}, n};
      }
      co_return co_await c->inner->ReadSome(buf);
    }
    if (buf.size() == 0) co_return IoResult{{}, 0};
    co_return co_await c->ReadChunks(static_cast<std::uint8_t*>(buf.data()), buf.size());
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = core_;
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    if (c->write_shut) co_return ErrorCode(asio::error::shut_down);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    // A datagram has to fit one chunk, as two chunks would arrive as two datagrams. Refused before
    // any state changes, so the stream stays usable.
    if (c->command == Command::kUdp && data.size() > kMaxPayload) co_return MakeError(Errc::kTooLarge);
    // An empty chunk would mark the end of the stream, so nothing is sent. While the request is
    // still pending, an empty write does send the header.
    if (data.size() == 0 && c->state != HeaderState::kPending) co_return ErrorCode{};
    if (c->state == HeaderState::kPending) {
      // Set before the first suspension, so that a read or write coming in meanwhile does not send
      // a second header.
      c->state = HeaderState::kSending;
      ErrorCode ec = co_await c->Send(p, data.size(), true);
      c->state = HeaderState::kSent;
      c->sent.Open();
      co_return ec;
    }
    if (c->state == HeaderState::kSending) co_await c->sent.Wait();
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    co_return co_await c->Send(p, data.size(), false);
  }

  // The end chunk, then TCP's own end.
  void ShutdownWrite() override {
    auto c = core_;
    if (c->closed || c->write_shut) return;
    // Set at once, not in the detached coroutine, so that later writes fail and a second call does
    // nothing.
    c->write_shut = true;
    wire::SpawnDetached(GetExecutor(), [c]() -> Awaitable<void> {
      if (c->state == HeaderState::kSending) co_await c->sent.Wait();
      if (c->closed) co_return;
      bool with_request = c->state == HeaderState::kPending;
      c->state = HeaderState::kSent;
      c->wbuf.clear();
      if (with_request) {
        Bytes h = c->RequestHeader();
        c->wbuf = SealHeader(c->CmdKeyOf(), h, static_cast<std::uint64_t>(std::time(nullptr)));
      }
      if (c->chunked()) c->SealChunk(nullptr, 0);
      // Empty only for an unchunked body whose header is already out; then just the inner shutdown
      // remains. A failed write skips that shutdown.
      if (!c->wbuf.empty() && co_await c->inner->WriteAll(asio::buffer(c->wbuf))) co_return;
      c->inner->ShutdownWrite();
    });
  }

  void Close() override {
    if (core_->closed) return;
    core_->closed = true;
    // `closed` is set first, so writers released by the gate find it and stop.
    core_->sent.Open();
    core_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return core_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->inner->RemoteAddress(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

// Sends nothing itself: the constructor draws the random keys, and the request leaves with the
// first read, write or ShutdownWrite.
adapter::StreamPtr NewClientStream(adapter::StreamPtr inner, std::shared_ptr<const ClientConfig> config,
                                   Destination dest, Command command) {
  return std::make_unique<ClientStream>(
      std::make_shared<ClientStream::Core>(std::move(inner), std::move(config), std::move(dest), command));
}

}  // namespace ostrel::proxycore::vmess
