#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_REALITYSERVER_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_REALITYSERVER_TEST_H_

// A small REALITY server written from the protocol's description, for
// tests: it authenticates the session id of the ClientHello, answers an
// authenticated client with TLS 1.3 and a temporary Ed25519 certificate
// whose signature field is HMAC-SHA512(K, public key), and relays anyone
// else byte for byte to the real site. Blocking sockets, a thread per
// connection.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <functional>
#include <optional>
#include <thread>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>
#include <zstd.h>

#include "internal/b64/b64.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/hello.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/utls/mlkem.h"

namespace ostrel::proxycore::utls {

// --- blocking socket helpers for the test servers ---

inline bool ReadExact(int fd, std::uint8_t* p, std::size_t n, int flags = 0) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, flags);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

inline bool WriteAllFd(int fd, const Bytes& b) {
  std::size_t off = 0;
  while (off < b.size()) {
    ssize_t r = send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (r <= 0) return false;
    off += static_cast<std::size_t>(r);
  }
  return true;
}

inline int ConnectLoopback(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Accepts connections on 127.0.0.1 and serves each in a thread of its own.
class Listener {
 public:
  explicit Listener(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        timeval tv{10, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        workers_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

inline std::uint32_t Be(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
  return v;
}

inline void Put(Bytes& out, std::uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

inline Bytes HandshakeMsg(std::uint8_t type, const Bytes& body) {
  Bytes m = {type};
  Put(m, static_cast<std::uint32_t>(body.size()), 3);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// One direction of TLS 1.3 record protection with AES-128-GCM.
struct Keys {
  std::optional<cipher::Aead> aead;
  Bytes iv;
  std::uint64_t seq = 0;
  explicit Keys(const Bytes& secret) {
    aead.emplace(std::move(*cipher::Aead::New(cipher::AeadAlgo::kAes128Gcm,
                                              ExpandLabel(EVP_sha256(), secret, "key", {}, 16))));
    iv = ExpandLabel(EVP_sha256(), secret, "iv", {}, 12);
  }
  std::array<std::uint8_t, 12> Nonce() {
    std::array<std::uint8_t, 12> n;
    std::copy(iv.begin(), iv.end(), n.begin());
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    ++seq;
    return n;
  }
  Bytes Seal(std::uint8_t type, const Bytes& data) {
    Bytes rec = {23, 3, 3};
    Put(rec, static_cast<std::uint32_t>(data.size() + 1 + 16), 2);
    rec.insert(rec.end(), data.begin(), data.end());
    rec.push_back(type);
    rec.resize(rec.size() + 16);
    auto n = Nonce();
    aead->Seal(n.data(), rec.data() + 5, data.size() + 1, rec.data() + 5, ByteSpan(rec.data(), 5));
    return rec;
  }
  // Reads one record; skips plain ChangeCipherSpec. false at the end.
  bool Open(int fd, std::uint8_t& type, Bytes& data) {
    for (;;) {
      Bytes h(5);
      if (!ReadExact(fd, h.data(), 5)) return false;
      Bytes body(Be(h, 3, 2));
      if (!ReadExact(fd, body.data(), body.size())) return false;
      if (h[0] == 20) continue;
      auto n = Nonce();
      if (body.size() < 17 || !aead->Open(n.data(), body.data(), body.size(), body.data(), ByteSpan(h.data(), 5))) {
        return false;
      }
      body.resize(body.size() - 16);
      while (!body.empty() && body.back() == 0) body.pop_back();
      if (body.empty()) return false;
      type = body.back();
      body.pop_back();
      data = std::move(body);
      return true;
    }
  }
};

// A TLS 1.3 ServerHello (TLS_AES_128_GCM_SHA256, a share `pub` of
// `group`) echoing the session id of ClientHello `ch`, as a handshake
// message; with `hrr` a HelloRetryRequest asking for `group` (0: none)
// and carrying `cookie` (empty: none).
inline Bytes ServerHelloMsg(const Bytes& ch, std::uint16_t group, const Bytes& pub, bool hrr = false,
                            const Bytes& cookie = {}) {
  static constexpr std::uint8_t kHrrRandom[32] = {
      0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
      0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
  Bytes random(32);
  cipher::RandomBytes(random);
  if (hrr) random.assign(std::begin(kHrrRandom), std::end(kHrrRandom));
  Bytes sh;
  Put(sh, kTls12, 2);
  sh.insert(sh.end(), random.begin(), random.end());
  sh.push_back(32);
  sh.insert(sh.end(), ch.begin() + 39, ch.begin() + 71);
  Put(sh, 0x1301, 2);
  sh.push_back(0);
  Bytes exts;
  Put(exts, ext::kVersions, 2);
  Put(exts, 2, 2);
  Put(exts, kTls13, 2);
  if (group != 0) {
    Put(exts, ext::kKeyShare, 2);
    Put(exts, static_cast<std::uint32_t>(hrr ? 2 : 4 + pub.size()), 2);
    Put(exts, group, 2);
    if (!hrr) {
      Put(exts, static_cast<std::uint32_t>(pub.size()), 2);
      exts.insert(exts.end(), pub.begin(), pub.end());
    }
  }
  if (!cookie.empty()) {
    Put(exts, ext::kCookie, 2);
    Put(exts, static_cast<std::uint32_t>(cookie.size() + 2), 2);
    Put(exts, static_cast<std::uint32_t>(cookie.size()), 2);
    exts.insert(exts.end(), cookie.begin(), cookie.end());
  }
  Put(sh, static_cast<std::uint32_t>(exts.size()), 2);
  sh.insert(sh.end(), exts.begin(), exts.end());
  return HandshakeMsg(2, sh);
}

// Offset of extension `want`'s body in ClientHello `ch`, or 0.
inline std::size_t ExtensionAt(const Bytes& ch, std::uint16_t want) {
  std::size_t at = 4 + 2 + 32;
  at += 1 + ch.at(at);
  at += 2 + Be(ch, at, 2);
  at += 1 + ch.at(at);
  std::size_t end = at + 2 + Be(ch, at, 2);
  at += 2;
  while (at + 4 <= end) {
    std::uint32_t type = Be(ch, at, 2), len = Be(ch, at + 2, 2);
    if (type == want) return at + 4;
    at += 4 + len;
  }
  return 0;
}

// The body of the client's extension `want`, or empty.
inline Bytes ClientExtension(const Bytes& ch, std::uint16_t want) {
  std::size_t at = ExtensionAt(ch, want);
  if (at == 0) return {};
  return Bytes(ch.begin() + static_cast<std::ptrdiff_t>(at),
               ch.begin() + static_cast<std::ptrdiff_t>(at + Be(ch, at - 2, 2)));
}

// The client's key share of `group`, or empty.
inline Bytes ClientShareOf(const Bytes& ch, std::uint16_t group) {
  Bytes ks = ClientExtension(ch, ext::kKeyShare);
  for (std::size_t p = 2; p + 4 <= ks.size();) {
    std::uint32_t g = Be(ks, p, 2), len = Be(ks, p + 2, 2);
    if (g == group) return Bytes(ks.begin() + p + 4, ks.begin() + p + 4 + len);
    p += 4 + len;
  }
  return {};
}

// The server's half of the key exchange: X25519MLKEM768 when the client
// shares it, else X25519; or the one `group` given. The shared secret is
// the ML-KEM one followed by the X25519 one for the hybrid group.
struct ServerKeyShare {
  std::uint16_t group = 0;
  Bytes pub, secret;
};
inline std::optional<ServerKeyShare> AnswerShare(const Bytes& ch, std::uint16_t group = 0) {
  if (group == 0) group = ClientShareOf(ch, kX25519MlKem768).empty() ? kX25519 : kX25519MlKem768;
  Bytes theirs = ClientShareOf(ch, group);
  ServerKeyShare out{group, {}, {}};
  ByteSpan x = theirs;
  if (group == kX25519MlKem768) {
    if (theirs.size() != mlkem::kEncapsKeySize + 32) return std::nullopt;
    auto e = mlkem::Encapsulate(ByteSpan(theirs).first(mlkem::kEncapsKeySize));
    if (!e) return std::nullopt;
    out.pub = e->ciphertext;
    out.secret.assign(e->secret.begin(), e->secret.end());
    x = ByteSpan(theirs).subspan(mlkem::kEncapsKeySize);
  } else if (group != kX25519) {
    return std::nullopt;
  }
  auto eph = NewKeyShare(kX25519);
  auto shared = SharedSecret(*eph, x);
  if (!eph || !shared) return std::nullopt;
  out.pub.insert(out.pub.end(), eph->pub.begin(), eph->pub.end());
  out.secret.insert(out.secret.end(), shared->begin(), shared->end());
  return out;
}

// The handshake secret and both handshake traffic secrets for the
// transcript ClientHello..ServerHello.
struct HandshakeSecrets {
  Bytes hs, client, server;
  HandshakeSecrets(const EVP_MD* md, const Bytes& shared, const Bytes& transcript) {
    Bytes zeros(32, 0), empty = Digest(md, {});
    hs = Extract(md, ExpandLabel(md, Extract(md, {}, zeros), "derived", empty, 32), shared);
    Bytes th = Digest(md, transcript);
    client = ExpandLabel(md, hs, "c hs traffic", th, 32);
    server = ExpandLabel(md, hs, "s hs traffic", th, 32);
  }
};

// The body of a Certificate message with the one certificate `der`.
inline Bytes CertificateBody(const Bytes& der) {
  Bytes cert = {0};
  Put(cert, static_cast<std::uint32_t>(der.size() + 5), 3);
  Put(cert, static_cast<std::uint32_t>(der.size()), 3);
  cert.insert(cert.end(), der.begin(), der.end());
  Put(cert, 0, 2);
  return cert;
}

// What the server's CertificateVerify signs.
inline Bytes VerifyInput(const EVP_MD* md, const Bytes& transcript) {
  Bytes tbs(64, 0x20);
  for (char c : std::string_view("TLS 1.3, server CertificateVerify")) tbs.push_back(static_cast<std::uint8_t>(c));
  tbs.push_back(0);
  Bytes h = Digest(md, transcript);
  tbs.insert(tbs.end(), h.begin(), h.end());
  return tbs;
}

struct RealityServer {
  std::shared_ptr<EVP_PKEY> key;  // the server's X25519 key
  std::array<std::uint8_t, 32> pub{};
  std::vector<std::array<std::uint8_t, 8>> short_ids;
  std::uint16_t target = 0;  // the real site
  std::atomic<int> served{0}, relayed{0};
  std::atomic<int> hybrid{0};  // handshakes with X25519MLKEM768
  // What an authenticated connection gets after the handshake: the socket
  // and the application keys of each direction. Default: echo.
  std::function<void(int fd, Keys& in, Keys& out)> app;
  std::unique_ptr<Listener> listener;

  RealityServer(std::uint16_t target_port, std::vector<std::array<std::uint8_t, 8>> ids,
                std::function<void(int, Keys&, Keys&)> serve_app = {})
      : short_ids(std::move(ids)), target(target_port), app(std::move(serve_app)) {
    key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"), EVP_PKEY_free);
    std::size_t n = 32;
    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    listener = std::make_unique<Listener>([this](int fd) { Serve(fd); });
  }
  ~RealityServer() { listener.reset(); }

  std::string PublicKeyText() const {
    return b64::Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), 32), b64::Alphabet::kURL, false);
  }

  void Serve(int fd) {
    // Peek at the ClientHello so that a relay passes it on untouched.
    Bytes h(5);
    if (!ReadExact(fd, h.data(), 5, MSG_PEEK) || h[0] != 22) return;
    Bytes rec(5 + Be(h, 3, 2));
    if (!ReadExact(fd, rec.data(), rec.size(), MSG_PEEK)) return;
    Bytes ch(rec.begin() + 5, rec.end());
    Bytes k;
    if (!Authenticate(ch, k)) {
      ++relayed;
      Relay(fd);
      return;
    }
    ReadExact(fd, rec.data(), rec.size());
    ++served;
    Handshake(fd, ch, k);
  }

  // A CompressedCertificate when the client offers zstd, brotli or zlib,
  // the last of them it lists (Firefox's zstd).
  static std::optional<Bytes> Compressed(const Bytes& ch, const Bytes& cert_body) {
    Bytes algos = ClientExtension(ch, ext::kCompressCert);
    for (std::size_t i = algos.size(); i >= 3; i -= 2) {
      std::uint32_t algo = Be(algos, i - 2, 2);
      Bytes packed(cert_body.size() + 1024);
      std::size_t n = packed.size();
      if (algo == 3) {
        n = ZSTD_compress(packed.data(), packed.size(), cert_body.data(), cert_body.size(), 3);
        if (ZSTD_isError(n)) return std::nullopt;
      } else if (algo == 2) {
        if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_DEFAULT_MODE,
                                   cert_body.size(), cert_body.data(), &n, packed.data())) {
          return std::nullopt;
        }
      } else if (algo == 1) {
        uLongf zn = packed.size();
        if (compress(packed.data(), &zn, cert_body.data(), cert_body.size()) != Z_OK) return std::nullopt;
        n = zn;
      } else {
        continue;
      }
      Bytes body;
      Put(body, algo, 2);
      Put(body, static_cast<std::uint32_t>(cert_body.size()), 3);
      Put(body, static_cast<std::uint32_t>(n), 3);
      body.insert(body.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n));
      return HandshakeMsg(25, body);
    }
    return std::nullopt;
  }

  // The X25519 key REALITY authenticates with: the standalone X25519
  // share, else the hybrid share's last 32 bytes.
  static Bytes ClientShare(const Bytes& ch) {
    Bytes x = ClientShareOf(ch, kX25519);
    if (!x.empty()) return x;
    Bytes hybrid = ClientShareOf(ch, kX25519MlKem768);
    if (hybrid.size() != mlkem::kEncapsKeySize + 32) return {};
    return Bytes(hybrid.end() - 32, hybrid.end());
  }

  bool Authenticate(const Bytes& ch, Bytes& k) {
    Bytes share = ClientShare(ch);
    if (share.size() != 32 || ch.at(38) != 32) return false;
    KeyShare mine{kX25519, key, {}, nullptr};
    auto shared = SharedSecret(mine, share);
    if (!shared) return false;
    k = Expand(EVP_sha256(), Extract(EVP_sha256(), ByteSpan(ch.data() + 6, 20), *shared), cipher::View("REALITY"), 32);
    Bytes aad = ch;
    std::fill(aad.begin() + 39, aad.begin() + 71, 0);
    std::uint8_t plain[16];
    auto aead = cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, k);
    if (!aead->Open(ch.data() + 6 + 20, ch.data() + 39, 32, plain, aad)) return false;
    std::uint32_t t = Be(Bytes(plain, plain + 16), 4, 4);
    if (std::abs(static_cast<long>(t) - static_cast<long>(std::time(nullptr))) > 120) return false;
    for (const auto& id : short_ids) {
      if (std::equal(id.begin(), id.end(), plain + 8)) return true;
    }
    return false;
  }

  void Relay(int fd) {
    int up = ConnectLoopback(target);
    if (up < 0) return;
    std::thread back([&] {
      std::uint8_t buf[16384];
      for (;;) {
        ssize_t n = recv(up, buf, sizeof buf, 0);
        if (n <= 0 || send(fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      shutdown(fd, SHUT_WR);
    });
    std::uint8_t buf[16384];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || send(up, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    shutdown(up, SHUT_WR);
    back.join();
    close(up);
  }

  // The temporary certificate: an Ed25519 key whose signature field is
  // HMAC-SHA512(K, key).
  static Bytes Certificate(EVP_PKEY* ed, const Bytes& k) {
    X509* x = X509_new();
    X509_set_version(x, 2);
    X509_set_pubkey(x, ed);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 0);
    X509_sign(x, ed, nullptr);
    int n = i2d_X509(x, nullptr);
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    std::uint8_t pub[32];
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(ed, pub, &len);
    Bytes mac = Hmac(EVP_sha512(), k, ByteSpan(pub, 32));
    std::copy(mac.begin(), mac.end(), der.end() - 64);
    return der;
  }

  void Handshake(int fd, const Bytes& ch, const Bytes& k) {
    const EVP_MD* md = EVP_sha256();
    auto share = AnswerShare(ch);
    if (!share) return;
    if (share->group == kX25519MlKem768) ++hybrid;
    Bytes sh_msg = ServerHelloMsg(ch, share->group, share->pub);
    Bytes transcript = ch;
    transcript.insert(transcript.end(), sh_msg.begin(), sh_msg.end());

    Bytes zeros(32, 0), empty = Digest(md, {});
    HandshakeSecrets secrets(md, share->secret, transcript);
    const Bytes &hs = secrets.hs, &c_hs = secrets.client, &s_hs = secrets.server;
    Keys out(s_hs), in(c_hs);

    Bytes wire = {22, 3, 3};
    Put(wire, static_cast<std::uint32_t>(sh_msg.size()), 2);
    wire.insert(wire.end(), sh_msg.begin(), sh_msg.end());
    wire.insert(wire.end(), {20, 3, 3, 0, 1, 1});
    auto add = [&](const Bytes& msg) {
      transcript.insert(transcript.end(), msg.begin(), msg.end());
      Bytes rec = out.Seal(22, msg);
      wire.insert(wire.end(), rec.begin(), rec.end());
    };
    add(HandshakeMsg(8, {0, 0}));
    std::shared_ptr<EVP_PKEY> ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
    Bytes der = Certificate(ed.get(), k);
    Bytes cert = CertificateBody(der);
    // Safari offers zlib, Chrome brotli, Firefox zstd: all come compressed.
    add(Compressed(ch, cert).value_or(HandshakeMsg(11, cert)));
    Bytes tbs = VerifyInput(md, transcript);
    std::uint8_t sig[64];
    std::size_t sig_len = sizeof sig;
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(sctx, nullptr, nullptr, nullptr, ed.get());
    EVP_DigestSign(sctx, sig, &sig_len, tbs.data(), tbs.size());
    EVP_MD_CTX_free(sctx);
    Bytes cv;
    Put(cv, 0x0807, 2);
    Put(cv, 64, 2);
    cv.insert(cv.end(), sig, sig + 64);
    add(HandshakeMsg(15, cv));
    add(HandshakeMsg(20, Hmac(md, ExpandLabel(md, s_hs, "finished", {}, 32), Digest(md, transcript))));
    Bytes master = Extract(md, ExpandLabel(md, hs, "derived", empty, 32), zeros);
    Bytes th2 = Digest(md, transcript);
    Keys app_out(ExpandLabel(md, master, "s ap traffic", th2, 32));
    Keys app_in(ExpandLabel(md, master, "c ap traffic", th2, 32));
    Bytes want_fin = HandshakeMsg(20, Hmac(md, ExpandLabel(md, c_hs, "finished", {}, 32), Digest(md, transcript)));
    // An empty application record, as the real server sends to imitate
    // the site's record sizes.
    Bytes empty_rec = app_out.Seal(23, {});
    wire.insert(wire.end(), empty_rec.begin(), empty_rec.end());
    if (!WriteAllFd(fd, wire)) return;
    std::uint8_t type = 0;
    Bytes data;
    if (!in.Open(fd, type, data) || type != 22 || data != want_fin) return;
    if (app) {
      app(fd, app_in, app_out);
      return;
    }
    // Echo every record back.
    while (app_in.Open(fd, type, data) && type == 23) {
      if (!WriteAllFd(fd, app_out.Seal(23, data))) return;
    }
  }
};

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_REALITYSERVER_TEST_H_
