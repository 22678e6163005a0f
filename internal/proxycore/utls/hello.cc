#include "internal/proxycore/utls/hello.h"

#include <algorithm>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::utls {

namespace {

using namespace ext;

std::uint32_t Uniform(std::uint32_t n) { return cipher::RandomU32() % n; }

Bytes FromHex(std::string_view h) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    b.push_back(static_cast<std::uint8_t>(text::HexValue(h[i]) * 16 + text::HexValue(h[i + 1])));
  }
  return b;
}

// Chromium (Chrome, Edge, Android's Chrome, 360 and QQ browsers), as
// Chromium 156 sends it. Its extensions between the GREASE ones are
// permuted per hello; the padding extension follows the last GREASE and
// appears only by BoringSSL's rule, which the hybrid share's size keeps
// from applying to a first hello.
Fingerprint Chrome(std::string_view name) {
  Fingerprint f;
  f.name = name;
  f.suites = {kGreaseSlot, 0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
              0xcca9,      0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  f.extensions = {kGreaseSlot,    kServerName, kEms,     kRenegotiation, kGroups,   kPointFormats,
                  kSessionTicket, kAlpn,       kStatusRequest, kSigAlgs,  kSct,      kKeyShare,
                  kPskModes,      kVersions,   kCompressCert,  kAlps,     kTrustAnchors, kEch,
                  kGreaseSlot,    kPadding};
  f.shuffle = true;
  f.groups = {kGreaseSlot, kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1};
  f.share_groups = {kGreaseSlot, kX25519MlKem768, kX25519};
  f.versions = {kGreaseSlot, kTls13, kTls12};
  // GREASE (its own draw), then ML-DSA-44, -65, -87.
  f.sigalgs = {kGreaseSlot, 0x0904, 0x0905, 0x0906, 0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
  f.cert_compression = {2};
  f.alpn = {"h2", "http/1.1"};
  f.padding = Fingerprint::Padding::kBoringSsl;
  // The trust anchor IDs Chromium's root store advertises.
  for (std::string_view id : {"82df130201", "82df130206", "82df13020d", "82df13020e", "82df13020f", "82df130212",
                              "82df130213", "82df130214", "839a648c9b2d0107", "839a648c9b2d0108", "839a648c9b2d0109",
                              "839a648c9b2d010a", "839a648c9b2d010b", "839a648c9b2d010c", "839a648c9b2d010d",
                              "839a648c9b2d0112", "839a648c9b2d0113", "d6790901", "d6790904", "d6790905", "d6790906",
                              "d6790907", "d6790908", "d679090a", "d679090b", "d679090c", "d679090d", "d679090f"}) {
    f.trust_anchors.push_back(FromHex(id));
  }
  // GREASE ECH: AES-128-GCM, a real X25519 key as enc, 128 to 224 bytes
  // of "inner hello" in steps of 32, plus the tag.
  f.ech_grease = {.aeads = {1}, .payload_sizes = {144, 176, 208, 240}, .key_enc = true};
  return f;
}

// Firefox ESR 153: a fixed order, three key shares, no GREASE.
Fingerprint Firefox() {
  Fingerprint f;
  f.name = "firefox";
  f.suites = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c,
              0xc030, 0xc00a, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  f.extensions = {kServerName, kEms,     kRenegotiation, kGroups,   kPointFormats, kSessionTicket,
                  kAlpn,       kStatusRequest, kDelegatedCredentials, kSct, kKeyShare, kVersions,
                  kSigAlgs,    kPskModes, kRecordSizeLimit, kCompressCert, kEch};
  f.groups = {kX25519MlKem768, kX25519, kSecp256r1, kSecp384r1, 0x0019, 0x0100, 0x0101};
  f.share_groups = {kX25519MlKem768, kX25519, kSecp256r1};
  f.x25519_from_hybrid = true;
  f.versions = {kTls13, kTls12};
  f.sigalgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
  f.delegated_sigalgs = {0x0403, 0x0503, 0x0603, 0x0203};
  f.cert_compression = {1, 2, 3};
  f.alpn = {"h2", "http/1.1"};
  // GREASE ECH: AES-128-GCM or ChaCha20-Poly1305, random bytes as enc, a
  // 239-byte payload.
  f.ech_grease = {.aeads = {1, 3}, .payload_sizes = {239}, .key_enc = false};
  return f;
}

// Safari on macOS and iOS: fixed order, always padded, zlib certificates.
// rsa_pss_rsae_sha384 appears twice in its list, as Safari sends it.
Fingerprint Safari(std::string_view name) {
  Fingerprint f;
  f.name = name;
  f.suites = {kGreaseSlot, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a,
              0xc009,      0xc014, 0xc013, 0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
  f.extensions = {kGreaseSlot, kServerName, kEms,      kRenegotiation, kGroups,   kPointFormats,
                  kAlpn,       kStatusRequest, kSigAlgs, kSct,         kKeyShare, kPskModes,
                  kVersions,   kCompressCert, kPadding, kGreaseSlot};
  f.groups = {kGreaseSlot, kX25519, kSecp256r1, kSecp384r1, 0x0019};
  f.share_groups = {kGreaseSlot, kX25519};
  f.versions = {kGreaseSlot, kTls13, kTls12, 0x0302, 0x0301};
  f.sigalgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
  f.cert_compression = {1};
  f.alpn = {"h2", "http/1.1"};
  f.padding = Fingerprint::Padding::kAlways;
  return f;
}

// A Chromium hello with a shuffled TLS 1.2 suite order and a random subset
// of the optional extensions.
Fingerprint Randomized() {
  Fingerprint f = Chrome("randomized");
  std::vector<std::uint16_t> tls12(f.suites.begin() + 4, f.suites.end());
  for (std::size_t i = tls12.size(); i > 1; --i) std::swap(tls12[i - 1], tls12[Uniform(static_cast<std::uint32_t>(i))]);
  f.suites.resize(4);
  f.suites.insert(f.suites.end(), tls12.begin(), tls12.end());
  static constexpr std::uint16_t kOptional[] = {kStatusRequest, kSct,  kSessionTicket, kCompressCert,
                                                kAlps,          kEch,  kTrustAnchors};
  std::erase_if(f.extensions, [](std::uint16_t e) {
    return std::find(std::begin(kOptional), std::end(kOptional), e) != std::end(kOptional) && Uniform(2) == 0;
  });
  if (Uniform(2) == 0) f.share_groups.push_back(kSecp256r1);
  return f;
}

std::uint16_t DrawGrease() {
  auto b = static_cast<std::uint16_t>((Uniform(16) << 4) | 0x0a);
  return static_cast<std::uint16_t>((b << 8) | b);
}

// Writes a length-prefixed block: `width` bytes of length, then body().
template <class F>
void Block(Bytes& out, int width, F body) {
  std::size_t at = out.size();
  out.insert(out.end(), width, 0);
  body();
  std::size_t n = out.size() - at - width;
  for (int i = 0; i < width; ++i) out[at + i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
}

std::uint16_t Slot(std::uint16_t v, std::uint16_t grease) { return v == kGreaseSlot ? grease : v; }

failure::Error CryptoFail(std::string_view what) {
  ERR_clear_error();
  return failure::Error{{}, std::string(what), {}};
}

}  // namespace

std::shared_ptr<const Fingerprint> FingerprintFor(std::string_view name) {
  static const auto chrome = std::make_shared<const Fingerprint>(Chrome("chrome"));
  static const auto edge = std::make_shared<const Fingerprint>(Chrome("edge"));
  static const auto c360 = std::make_shared<const Fingerprint>(Chrome("360"));
  static const auto qq = std::make_shared<const Fingerprint>(Chrome("qq"));
  static const auto android = std::make_shared<const Fingerprint>(Chrome("android"));
  static const auto firefox = std::make_shared<const Fingerprint>(Firefox());
  static const auto safari = std::make_shared<const Fingerprint>(Safari("safari"));
  static const auto ios = std::make_shared<const Fingerprint>(Safari("ios"));
  if (name.empty() || name == "chrome") return chrome;
  if (name == "edge") return edge;
  if (name == "360") return c360;
  if (name == "qq") return qq;
  if (name == "android") return android;
  if (name == "firefox") return firefox;
  if (name == "safari") return safari;
  if (name == "ios") return ios;
  if (name == "random") {
    const std::shared_ptr<const Fingerprint> pick[] = {chrome, firefox, safari, edge};
    return pick[Uniform(4)];
  }
  if (name == "randomized") return std::make_shared<const Fingerprint>(Randomized());
  return nullptr;
}

bool SupportedGroup(std::uint16_t g) {
  return g == kX25519 || g == kSecp256r1 || g == kSecp384r1 || g == kX25519MlKem768;
}

failure::Result<KeyShare> NewKeyShare(std::uint16_t group) {
  KeyShare k;
  k.group = group;
  EVP_PKEY* key = nullptr;
  if (group == kX25519 || group == kX25519MlKem768) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  } else if (group == kSecp256r1) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (group == kSecp384r1) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else {
    return failure::Fail("tls: unsupported group " + std::to_string(group));
  }
  if (key == nullptr) return std::unexpected(CryptoFail("tls: cannot make a key share"));
  k.key.reset(key, EVP_PKEY_free);
  unsigned char* pub = nullptr;
  std::size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (n == 0) return std::unexpected(CryptoFail("tls: cannot encode a key share"));
  k.pub.assign(pub, pub + n);
  OPENSSL_free(pub);
  if (group == kX25519MlKem768) {
    auto pair = std::make_shared<mlkem::KeyPair>(mlkem::GenerateKey());
    k.pub.insert(k.pub.begin(), pair->encaps_key.begin(), pair->encaps_key.end());
    k.mlkem = std::shared_ptr<const mlkem::DecapsKey>(pair, &pair->decaps_key);
  }
  return k;
}

failure::Result<Bytes> SharedSecret(const KeyShare& mine, std::span<const std::uint8_t> peer) {
  if (mine.group == kX25519MlKem768) {
    if (peer.size() != mlkem::kCiphertextSize + 32 || !mine.mlkem) {
      return failure::Fail("malformed X25519MLKEM768 key share from the server");
    }
    KeyShare x{kX25519, mine.key, {}, nullptr};
    OSTREL_TRY_ASSIGN(auto ecdh, SharedSecret(x, peer.subspan(mlkem::kCiphertextSize)));
    OSTREL_TRY_ASSIGN(auto kem, mlkem::Decapsulate(*mine.mlkem, peer.first(mlkem::kCiphertextSize)));
    Bytes out(kem.begin(), kem.end());
    out.insert(out.end(), ecdh.begin(), ecdh.end());
    OPENSSL_cleanse(kem.data(), kem.size());
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pk(nullptr, EVP_PKEY_free);
  if (mine.group == kX25519) {
    if (peer.size() != 32) return failure::Fail("malformed X25519 key share from the server");
    pk.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  } else {
    pk.reset(EVP_PKEY_new());
    if (pk && (EVP_PKEY_copy_parameters(pk.get(), mine.key.get()) != 1 ||
               EVP_PKEY_set1_encoded_public_key(pk.get(), peer.data(), peer.size()) != 1 || peer.empty() ||
               peer[0] != 4)) {
      pk.reset();
    }
  }
  if (!pk) return std::unexpected(CryptoFail("malformed key share from the server"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(mine.key.get(), nullptr),
                                                                  EVP_PKEY_CTX_free);
  std::size_t n = 0;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &n) != 1) {
    return std::unexpected(CryptoFail("key exchange with the server's share failed"));
  }
  Bytes out(n);
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) {
    return std::unexpected(CryptoFail("key exchange with the server's share failed"));
  }
  out.resize(n);
  if (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) {
    return failure::Fail("the server's key share gives an all-zero secret");
  }
  return out;
}

failure::Result<HelloState> NewHello(std::shared_ptr<const Fingerprint> fp, std::string server_name,
                                     std::vector<std::string> alpn) {
  HelloState s;
  s.fp = std::move(fp);
  if (!netaddr::Addr::Parse(server_name)) s.server_name = std::move(server_name);
  s.alpn = alpn.empty() ? s.fp->alpn : std::move(alpn);
  cipher::RandomBytes(s.random);
  cipher::RandomBytes(s.session_id);
  s.grease_suite = DrawGrease();
  s.grease_group = DrawGrease();
  s.grease_version = DrawGrease();
  s.grease_sigalg = DrawGrease();
  s.grease_ext1 = DrawGrease();
  do s.grease_ext2 = DrawGrease();
  while (s.grease_ext2 == s.grease_ext1);

  int grease_seen = 0;
  for (std::uint16_t e : s.fp->extensions) {
    if (e == kGreaseSlot) {
      s.order.push_back(grease_seen++ == 0 ? s.grease_ext1 : s.grease_ext2);
      continue;
    }
    if (e == kServerName && s.server_name.empty()) continue;
    if (e == kAlpn && s.alpn.empty()) continue;
    if ((e == kAlps || e == kAlpsOld) && std::find(s.alpn.begin(), s.alpn.end(), "h2") == s.alpn.end()) continue;
    s.order.push_back(e);
  }
  if (s.fp->shuffle) {
    // The GREASE and padding extensions keep their places.
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.order.size(); ++i) {
      if (!IsGrease(s.order[i]) && s.order[i] != kPadding) at.push_back(i);
    }
    for (auto n = at.size(); n > 1; --n) {
      std::swap(s.order[at[n - 1]], s.order[at[Uniform(static_cast<std::uint32_t>(n))]]);
    }
  }
  for (std::uint16_t g : s.fp->share_groups) {
    if (g == kGreaseSlot) {
      s.shares.push_back(KeyShare{s.grease_group, nullptr, Bytes{0}, nullptr});
      continue;
    }
    auto hybrid = std::find_if(s.shares.begin(), s.shares.end(),
                               [](const KeyShare& k) { return k.group == kX25519MlKem768; });
    if (g == kX25519 && s.fp->x25519_from_hybrid && hybrid != s.shares.end()) {
      s.shares.push_back(KeyShare{kX25519, hybrid->key, Bytes(hybrid->pub.end() - 32, hybrid->pub.end()), nullptr});
      continue;
    }
    OSTREL_TRY_ASSIGN(auto k, NewKeyShare(g));
    s.shares.push_back(std::move(k));
  }
  if (std::find(s.order.begin(), s.order.end(), kEch) != s.order.end()) {
    // A GREASE outer encrypted_client_hello: HKDF-SHA256, the browser's
    // AEAD, a random config id, enc and a payload of a plausible size.
    const auto& g = s.fp->ech_grease;
    Bytes& b = s.ech_grease;
    b = {0, 0, 1};
    wire::AppendU16(b, g.aeads[Uniform(static_cast<std::uint32_t>(g.aeads.size()))]);
    b.push_back(static_cast<std::uint8_t>(Uniform(256)));
    Bytes enc(32), payload(g.payload_sizes[Uniform(static_cast<std::uint32_t>(g.payload_sizes.size()))]);
    if (g.key_enc) {
      OSTREL_TRY_ASSIGN(auto k, NewKeyShare(kX25519));
      enc = std::move(k.pub);
    } else {
      cipher::RandomBytes(enc);
    }
    cipher::RandomBytes(payload);
    wire::AppendU16(b, static_cast<std::uint16_t>(enc.size()));
    b.insert(b.end(), enc.begin(), enc.end());
    wire::AppendU16(b, static_cast<std::uint16_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
  }
  return s;
}

Bytes EncodeHello(const HelloState& s) {
  const Fingerprint& f = *s.fp;
  Bytes m;
  m.reserve(1024);
  m.push_back(1);  // client_hello
  Block(m, 3, [&] {
    wire::AppendU16(m, kTls12);
    m.insert(m.end(), s.random.begin(), s.random.end());
    m.push_back(32);
    m.insert(m.end(), s.session_id.begin(), s.session_id.end());
    Block(m, 2, [&] {
      for (auto c : f.suites) wire::AppendU16(m, Slot(c, s.grease_suite));
    });
    m.push_back(1);
    m.push_back(0);  // null compression
    Block(m, 2, [&] {
      int grease_seen = 0;
      std::size_t padding_at = 0;
      for (std::uint16_t e : s.order) {
        if (e == kPadding) {
          padding_at = m.size();
          continue;
        }
        wire::AppendU16(m, e);
        Block(m, 2, [&] {
          if (IsGrease(e)) {
            if (grease_seen++ > 0) m.push_back(0);
            return;
          }
          switch (e) {
            case kServerName:
              Block(m, 2, [&] {
                m.push_back(0);
                Block(m, 2, [&] { m.insert(m.end(), s.server_name.begin(), s.server_name.end()); });
              });
              break;
            case kRenegotiation: m.push_back(0); break;
            case kGroups:
              Block(m, 2, [&] {
                for (auto g : f.groups) wire::AppendU16(m, Slot(g, s.grease_group));
              });
              break;
            case kPointFormats: m.insert(m.end(), {1, 0}); break;
            case kAlpn:
              Block(m, 2, [&] {
                for (const auto& p : s.alpn) {
                  m.push_back(static_cast<std::uint8_t>(p.size()));
                  m.insert(m.end(), p.begin(), p.end());
                }
              });
              break;
            case kAlps:
            case kAlpsOld:
              Block(m, 2, [&] { m.insert(m.end(), {2, 'h', '2'}); });
              break;
            case kStatusRequest: m.insert(m.end(), {1, 0, 0, 0, 0}); break;
            case kSigAlgs:
              Block(m, 2, [&] {
                for (auto a : f.sigalgs) wire::AppendU16(m, Slot(a, s.grease_sigalg));
              });
              break;
            case kDelegatedCredentials:
              Block(m, 2, [&] {
                for (auto a : f.delegated_sigalgs) wire::AppendU16(m, a);
              });
              break;
            case kKeyShare:
              Block(m, 2, [&] {
                for (const auto& k : s.shares) {
                  wire::AppendU16(m, k.group);
                  Block(m, 2, [&] { m.insert(m.end(), k.pub.begin(), k.pub.end()); });
                }
              });
              break;
            case kPskModes: m.insert(m.end(), {1, 1}); break;
            case kVersions:
              Block(m, 1, [&] {
                for (auto v : f.versions) wire::AppendU16(m, Slot(v, s.grease_version));
              });
              break;
            case kCompressCert:
              Block(m, 1, [&] {
                for (auto a : f.cert_compression) wire::AppendU16(m, a);
              });
              break;
            case kRecordSizeLimit: wire::AppendU16(m, f.record_size_limit); break;
            case kTrustAnchors:
              Block(m, 2, [&] {
                for (const auto& id : f.trust_anchors) {
                  m.push_back(static_cast<std::uint8_t>(id.size()));
                  m.insert(m.end(), id.begin(), id.end());
                }
              });
              break;
            case kEch: m.insert(m.end(), s.ech_grease.begin(), s.ech_grease.end()); break;
            default: break;  // empty: extended_master_secret, session_ticket, SCT
          }
        });
        if (e == kKeyShare && !s.cookie.empty()) {
          // The HelloRetryRequest's cookie goes right after the share.
          wire::AppendU16(m, kCookie);
          Block(m, 2, [&] { Block(m, 2, [&] { m.insert(m.end(), s.cookie.begin(), s.cookie.end()); }); });
        }
      }
      if (padding_at != 0) {
        // The padding extension sits where the table has it; m holds the
        // hello so far with its handshake header.
        const std::size_t len = m.size();
        std::size_t fill = 0;
        bool send = false;
        if (f.padding == Fingerprint::Padding::kBoringSsl && len > 0xff && len < 0x200) {
          fill = 0x200 - len;
          fill = fill >= 5 ? fill - 4 : 1;
          send = true;
        } else if (f.padding == Fingerprint::Padding::kAlways) {
          fill = len + 4 < 512 ? 512 - len - 4 : 0;
          send = true;
        }
        if (send) {
          Bytes pad;
          wire::AppendU16(pad, kPadding);
          wire::AppendU16(pad, static_cast<std::uint16_t>(fill));
          pad.insert(pad.end(), fill, 0);
          m.insert(m.begin() + static_cast<std::ptrdiff_t>(padding_at), pad.begin(), pad.end());
        }
      }
    });
  });
  return m;
}

}  // namespace ostrel::proxycore::utls
