/*
 * Runs two TLS 1.3 test servers, one that handles ECH and one that steers the key exchange. A
 * connection lands in a Serve method, which reads the hello, sends a HelloRetryRequest if set up
 * to, and hands over to the shared static Handshake. After a retry the earlier messages go along
 * as a transcript prefix, because the key schedule covers them. In EchServer, whether Open yields
 * an inner hello decides which certificate is sent. Connection threads record what they saw under
 * a mutex.
 */
#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_ECHSERVER_TEST_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_ECHSERVER_TEST_H_

// A small ECH server for tests: TLS 1.3 with X25519 and AES-128-GCM. It
// opens the outer hello with HPKE and answers as the inner name, or
// rejects ECH (with or without retry configs) and answers as the public
// name. Blocking sockets, a thread per connection (realityserver_test.h).

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/proxycore/utls/ech.h"
#include "internal/proxycore/utls/fixture_test.h"
#include "internal/proxycore/utls/hpke.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/utls/realityserver_test.h"

namespace ostrel::proxycore::utls {

// One ECHConfig (version 0xfe0d unless given) for `pk`.
inline Bytes MakeConfig(std::uint8_t id, const Bytes& pk, const std::string& public_name,
                 std::vector<std::pair<std::uint16_t, std::uint16_t>> suites = {{1, 1}}, Bytes extensions = {},
                 std::uint16_t kem = hpke::kKemX25519Sha256, std::uint16_t version = ech::kVersion) {
  // The contents come first because the length in front of them counts all of `c`, but not the
  // version or itself. With a 32-byte key, two suites and the name public.test, `c` is 62 bytes
  // and the result 66.
  Bytes c = {id};
  Put(c, kem, 2);
  Put(c, static_cast<std::uint32_t>(pk.size()), 2);
  c.insert(c.end(), pk.begin(), pk.end());
  Put(c, static_cast<std::uint32_t>(suites.size() * 4), 2);
  for (auto [kdf, aead] : suites) {
    Put(c, kdf, 2);
    Put(c, aead, 2);
  }
  c.push_back(32);  // maximum_name_length
  c.push_back(static_cast<std::uint8_t>(public_name.size()));
  c.insert(c.end(), public_name.begin(), public_name.end());
  Put(c, static_cast<std::uint32_t>(extensions.size()), 2);
  c.insert(c.end(), extensions.begin(), extensions.end());
  Bytes out;
  Put(out, version, 2);
  Put(out, static_cast<std::uint32_t>(c.size()), 2);
  out.insert(out.end(), c.begin(), c.end());
  return out;
}

inline Bytes MakeList(std::vector<Bytes> configs) {
  Bytes body;
  for (const auto& c : configs) body.insert(body.end(), c.begin(), c.end());
  Bytes out;
  Put(out, static_cast<std::uint32_t>(body.size()), 2);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// `list` offers config id 3, and `retry_list` config id 4 with another key, which only
// kRejectWithRetry sends. The id tells Open which private key to use.
struct EchServer {
  // kAcceptAfterRetry: a HelloRetryRequest (a cookie) first, then accept.
  enum class Mode { kAccept, kAcceptAfterRetry, kRejectWithRetry, kRejectWithoutRetry };
  Mode mode;
  hpke::KeyPair key, retry_key;
  Bytes config, list;
  Bytes retry_config, retry_list;  // a rejecting server's new config, which it accepts
  // These four are paths of PEM files, not PEM text: Handshake reads the files on each connection.
  std::string cert_pem, key_pem;          // for the inner name
  std::string public_cert, public_key;    // for the public name
  // Guards outer_hellos and inner_names, which connection threads append to.
  std::mutex mu;
  std::vector<Bytes> outer_hellos;
  std::vector<std::string> inner_names;
  std::unique_ptr<Listener> listener;

  EchServer(Mode m, const Pki& pki, const std::string& pub_cert, const std::string& pub_key)
      : mode(m), key(*hpke::GenerateKeyPair()), retry_key(*hpke::GenerateKeyPair()) {
    config = MakeConfig(3, key.public_key, "public.test", {{1, 1}, {1, 3}});
    list = MakeList({config});
    retry_config = MakeConfig(4, retry_key.public_key, "public.test", {{1, 3}});
    retry_list = MakeList({retry_config});
    cert_pem = pki.ec_cert;
    key_pem = pki.ec_key;
    public_cert = pub_cert;
    public_key = pub_key;
    listener = std::make_unique<Listener>([this](int fd) { Serve(fd); });
  }
  // The callback holds `this`, so the listener goes first, while the mutex and vectors its
  // connections use still exist.
  ~EchServer() { listener.reset(); }

  // Skips the list length (2 bytes), the name type (1) and the name length (2), then takes the
  // rest as the name, which holds for a list of one entry.
  static std::string Sni(const Bytes& ch) {
    Bytes b = ClientExtension(ch, ext::kServerName);
    return b.size() > 5 ? std::string(b.begin() + 5, b.end()) : "";
  }

  // The inner hello, or empty when the outer one does not open. `ctx`
  // carries the HPKE context from the first hello to the second.
  Bytes Open(const Bytes& ch, std::optional<hpke::Context>& ctx) {
    // `at` is the start of the extension body, 0 when there is none. From there come the type (1
    // byte), KDF and AEAD ids (2 each) and config id (1), then enc and the payload, each behind a
    // two-byte length.
    std::size_t at = ExtensionAt(ch, ext::kEch);
    if (at == 0 || ch[at] != ech::kOuter) return {};
    hpke::Suite suite{hpke::kKemX25519Sha256, static_cast<std::uint16_t>(Be(ch, at + 1, 2)),
                      static_cast<std::uint16_t>(Be(ch, at + 3, 2))};
    // Config 3 always opens; config 4 (the retry one) only where it was sent.
    bool retry = ch[at + 5] == 4 && mode == Mode::kRejectWithRetry;
    if (ch[at + 5] != 3 && !retry) return {};
    const Bytes& cfg = retry ? retry_config : config;
    const hpke::KeyPair& kp = retry ? retry_key : key;
    std::size_t enc_len = Be(ch, at + 6, 2);
    Bytes enc(ch.begin() + at + 8, ch.begin() + at + 8 + enc_len);
    std::size_t p = at + 8 + enc_len;
    std::size_t payload_len = Be(ch, p, 2);
    Bytes payload(ch.begin() + p + 2, ch.begin() + p + 2 + payload_len);
    // The AAD is the outer hello without its 4-byte handshake header and with the payload zeroed,
    // as the client had it before encrypting. Positions in `ch` therefore shift down by 4: a
    // payload at 300 is cleared from 296.
    Bytes aad(ch.begin() + 4, ch.end());
    std::fill(aad.begin() + (p + 2 - 4), aad.begin() + (p + 2 - 4 + payload_len), 0);
    // The info string takes in the whole config, version and length included, so a client that
    // used a different config derives other keys and its payload does not open.
    Bytes info = {'t', 'l', 's', ' ', 'e', 'c', 'h', 0};
    info.insert(info.end(), cfg.begin(), cfg.end());
    // Only the first hello sets up the context. The second is opened with the same one, whose
    // sequence number has moved on, so Serve passes one `ctx` to both calls.
    if (!ctx) {
      auto c = hpke::SetupBaseR(suite, enc, kp.private_key, info);
      if (!c) return {};
      ctx.emplace(std::move(*c));
    } else if (!enc.empty()) {
      return {};  // the second hello has no enc
    }
    auto plain = ctx->Open(aad, payload);
    if (!plain) return {};
    // Version, random, empty session id, suites, compression, extensions; then zeros.
    const Bytes& e = *plain;
    // Offset 34 is the session id length, which has to be 0: the inner hello leaves the id out,
    // and it is put back below.
    std::size_t q = 2 + 32;
    if (e.at(q) != 0) return {};
    q += 1;
    q += 2 + Be(e, q, 2);
    q += 1 + e.at(q);
    q += 2 + Be(e, q, 2);
    if (q > e.size()) return {};
    // `q` now marks the end of the extensions; what follows is padding, and a single non-zero byte
    // in it turns the hello down.
    for (std::size_t i = q; i < e.size(); ++i) {
      if (e[i] != 0) return {};
    }
    // Rebuilds the hello that enters the transcript, without the padding. Byte 34, the empty
    // length, gives way to 32 and the outer id, hence the jump to 35. In `ch` that id starts at
    // 39: header 4, version 2, random 32, length 1.
    Bytes body(e.begin(), e.begin() + 34);
    body.push_back(32);
    body.insert(body.end(), ch.begin() + 39, ch.begin() + 71);  // the outer session id
    body.insert(body.end(), e.begin() + 35, e.begin() + static_cast<std::ptrdiff_t>(q));
    return HandshakeMsg(1, body);
  }

  // One handshake record (after any ChangeCipherSpec) as one hello.
  static bool ReadHello(int fd, Bytes& ch) {
    // Type 20 is dropped and the loop reads on; type 22 leaves the handshake message in `ch`, its
    // own 4-byte header included, which the fixed offsets elsewhere count on. Other types and a
    // failed read give false.
    for (;;) {
      Bytes h(5);
      if (!ReadExact(fd, h.data(), 5)) return false;
      ch.resize(Be(h, 3, 2));
      if (!ReadExact(fd, ch.data(), ch.size())) return false;
      if (h[0] == 22) return true;
      if (h[0] != 20) return false;
    }
  }

  // Sends a HelloRetryRequest with a cookie and the ECH confirmation for
  // `inner`; returns the inner transcript so far (message_hash, HRR).
  static Bytes Retry(int fd, const Bytes& inner) {
    static constexpr std::uint8_t kHrrRandom[32] = {
        0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C, 0x02, 0x1E, 0x65, 0xB8, 0x91,
        0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB, 0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
    const EVP_MD* md = EVP_sha256();
    Bytes body;
    Put(body, kTls12, 2);
    body.insert(body.end(), std::begin(kHrrRandom), std::end(kHrrRandom));
    body.push_back(32);
    body.insert(body.end(), inner.begin() + 39, inner.begin() + 71);
    Put(body, 0x1301, 2);
    body.push_back(0);
    Bytes exts;
    Put(exts, ext::kVersions, 2);
    Put(exts, 2, 2);
    Put(exts, kTls13, 2);
    Put(exts, ext::kCookie, 2);
    Put(exts, 6, 2);
    Put(exts, 4, 2);
    exts.insert(exts.end(), {'c', 'o', 'o', 'k'});
    // Has to stay the last extension: the confirmation is written over the final 8 bytes of the
    // message.
    Put(exts, ext::kEch, 2);
    Put(exts, 8, 2);
    exts.insert(exts.end(), 8, 0);
    Put(body, static_cast<std::uint32_t>(exts.size()), 2);
    body.insert(body.end(), exts.begin(), exts.end());
    Bytes hrr = HandshakeMsg(2, body);
    Bytes h = Digest(md, inner);
    // After a retry, a message_hash message stands in for the first hello in the transcript: type
    // 254, length 32 and the hash of that hello.
    Bytes t = {254, 0, 0, 32};
    t.insert(t.end(), h.begin(), h.end());
    t.insert(t.end(), hrr.begin(), hrr.end());
    // Computed while the 8 bytes are still zero, then copied into both the message and the
    // transcript, because later hashes must cover what was sent. The inner random starts at 6,
    // after header and version.
    Bytes c = ech::AcceptConfirmation(md, ByteSpan(inner.data() + 6, 32), t, "hrr ech accept confirmation");
    std::copy(c.begin(), c.end(), hrr.end() - 8);
    std::copy(c.begin(), c.end(), t.end() - 8);
    Bytes rec = {22, 3, 3};
    Put(rec, static_cast<std::uint32_t>(hrr.size()), 2);
    rec.insert(rec.end(), hrr.begin(), hrr.end());
    if (!WriteAllFd(fd, rec)) return {};
    return t;
  }

  void Serve(int fd) {
    Bytes ch;
    if (!ReadHello(fd, ch)) return;
    {
      std::lock_guard<std::mutex> l(mu);
      outer_hellos.push_back(ch);
    }
    std::size_t e = ExtensionAt(ch, ext::kEch);
    // Id 4 means the client came back with the retry config. It alone gets a rejecting server to
    // try Open, which still refuses it unless the mode is kRejectWithRetry.
    bool retry_id = e != 0 && ch[e] == ech::kOuter && ch[e + 5] == 4;
    std::optional<hpke::Context> ctx;
    bool accept = mode == Mode::kAccept || mode == Mode::kAcceptAfterRetry;
    Bytes inner = accept || retry_id ? Open(ch, ctx) : Bytes{};
    Bytes prefix;
    if (!inner.empty() && mode == Mode::kAcceptAfterRetry) {
      prefix = Retry(fd, inner);
      if (prefix.empty() || !ReadHello(fd, ch)) return;
      {
        std::lock_guard<std::mutex> l(mu);
        outer_hellos.push_back(ch);
      }
      inner = Open(ch, ctx);
    }
    if (!inner.empty()) {
      if (ClientExtension(inner, ext::kEch) != Bytes{ech::kInner}) return;
      {
        std::lock_guard<std::mutex> l(mu);
        inner_names.push_back(Sni(inner));
      }
      Handshake(fd, inner, true, cert_pem, key_pem, {}, prefix);
    } else {
      Handshake(fd, ch, false, public_cert, public_key,
                mode == Mode::kRejectWithRetry ? retry_list : Bytes{});
    }
  }

  static Bytes Der(const std::string& pem_path) {
    std::string pem = ReadText(pem_path);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    int n = i2d_X509(x, nullptr);
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    X509_free(x);
    return der;
  }

  // TLS 1.3 with TLS_AES_128_GCM_SHA256 and AnswerShare's key exchange
  // (`group`); an ECDSA P-256 certificate. `prefix`: the transcript before
  // `ch` (after a HelloRetryRequest). `app` gets the connection after the
  // handshake (default: echo). The group chosen, 0 when none was.
  static std::uint16_t Handshake(int fd, const Bytes& ch, bool accept, const std::string& cert_path,
                                 const std::string& key_path, const Bytes& retry, const Bytes& prefix = {},
                                 std::uint16_t group = 0,
                                 const std::function<void(int, Keys&, Keys&)>& app = {}) {
    const EVP_MD* md = EVP_sha256();
    auto share = AnswerShare(ch, group);
    if (!share) return 0;
    Bytes sh_msg = ServerHelloMsg(ch, share->group, share->pub);
    if (accept) {
      // The last 8 bytes of the ServerHello random, 30 to 37 of the message, carry the
      // confirmation. They are zero while it is computed and filled before the transcript below is
      // built, so the key schedule hashes the message as sent.
      std::fill(sh_msg.begin() + 30, sh_msg.begin() + 38, 0);
      Bytes t = prefix;
      t.insert(t.end(), ch.begin(), ch.end());
      t.insert(t.end(), sh_msg.begin(), sh_msg.end());
      Bytes c = ech::AcceptConfirmation(md, ByteSpan(ch.data() + 6, 32), t, "ech accept confirmation");
      std::copy(c.begin(), c.end(), sh_msg.begin() + 30);
    }
    Bytes transcript = prefix;
    transcript.insert(transcript.end(), ch.begin(), ch.end());
    transcript.insert(transcript.end(), sh_msg.begin(), sh_msg.end());

    Bytes zeros(32, 0), empty = Digest(md, {});
    HandshakeSecrets secrets(md, share->secret, transcript);
    const Bytes &hs = secrets.hs, &c_hs = secrets.client, &s_hs = secrets.server;
    Keys out(s_hs), in(c_hs);
    Bytes wire = {22, 3, 3};
    Put(wire, static_cast<std::uint32_t>(sh_msg.size()), 2);
    wire.insert(wire.end(), sh_msg.begin(), sh_msg.end());
    // Transcript and wire grow together, so the order of these calls is both the order sent and
    // the order hashed; the hash takes the message before sealing.
    auto add = [&](const Bytes& msg) {
      transcript.insert(transcript.end(), msg.begin(), msg.end());
      Bytes rec = out.Seal(22, msg);
      wire.insert(wire.end(), rec.begin(), rec.end());
    };
    Bytes ee;
    if (!retry.empty()) {
      Put(ee, ext::kEch, 2);
      Put(ee, static_cast<std::uint32_t>(retry.size()), 2);
      ee.insert(ee.end(), retry.begin(), retry.end());
    }
    Bytes ee_body;
    Put(ee_body, static_cast<std::uint32_t>(ee.size()), 2);
    ee_body.insert(ee_body.end(), ee.begin(), ee.end());
    add(HandshakeMsg(8, ee_body));
    Bytes der = Der(cert_path);
    Bytes cert = CertificateBody(der);
    add(HandshakeMsg(11, cert));
    // Taken here because the signature covers the transcript up to and including the certificate,
    // and nothing after it.
    Bytes tbs = VerifyInput(md, transcript);
    std::string key_text = ReadText(key_path);
    BIO* bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
    EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    Bytes sig(128);
    // Goes in as the room in the buffer and comes out as the size used; a DER signature on P-256
    // takes at most 72 bytes.
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* sctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(sctx, nullptr, EVP_sha256(), nullptr, pkey);
    EVP_DigestSign(sctx, sig.data(), &sig_len, tbs.data(), tbs.size());
    EVP_MD_CTX_free(sctx);
    EVP_PKEY_free(pkey);
    sig.resize(sig_len);
    Bytes cv;
    Put(cv, 0x0403, 2);
    Put(cv, static_cast<std::uint32_t>(sig.size()), 2);
    cv.insert(cv.end(), sig.begin(), sig.end());
    add(HandshakeMsg(15, cv));
    // The argument is worked out before `add` extends the transcript, so the MAC covers everything
    // up to the CertificateVerify and not itself.
    add(HandshakeMsg(20, Hmac(md, ExpandLabel(md, s_hs, "finished", {}, 32), Digest(md, transcript))));
    Bytes master = Extract(md, ExpandLabel(md, hs, "derived", empty, 32), zeros);
    // Both application secrets hash the transcript up to the server's Finished, and the client's
    // Finished below is checked against that same transcript.
    Bytes th2 = Digest(md, transcript);
    Keys app_out(ExpandLabel(md, master, "s ap traffic", th2, 32));
    Keys app_in(ExpandLabel(md, master, "c ap traffic", th2, 32));
    if (!WriteAllFd(fd, wire)) return 0;
    std::uint8_t type = 0;
    Bytes data;
    Bytes want_fin = HandshakeMsg(20, Hmac(md, ExpandLabel(md, c_hs, "finished", {}, 32), Digest(md, transcript)));
    // The client's Finished has to match byte for byte; a client that gives up before sending it
    // ends here with 0, and `app` does not run.
    if (!in.Open(fd, type, data) || type != 22 || data != want_fin) return 0;
    if (app) {
      app(fd, app_in, app_out);
      return share->group;
    }
    while (app_in.Open(fd, type, data) && type == 23) {
      if (!WriteAllFd(fd, app_out.Seal(23, data))) break;
    }
    return share->group;
  }
};

// A TLS 1.3 server (no ECH) for the key exchange: it chooses
// X25519MLKEM768 when shared, else X25519, or first sends a
// HelloRetryRequest asking for `retry_group` or carrying a cookie
// (`retry_cookie`), then answers the second hello with that group; `app`
// gets the connection after the handshake.
struct KexServer {
  std::uint16_t retry_group = 0;
  bool retry_cookie = false;
  std::string cert, key;
  std::function<void(int, Keys&, Keys&)> app;
  std::mutex mu;
  std::vector<Bytes> hellos;
  std::vector<std::uint16_t> chosen;  // the groups of finished handshakes
  std::unique_ptr<Listener> listener;

  KexServer(std::string cert_pem, std::string key_pem, std::uint16_t retry = 0, bool cookie = false,
            std::function<void(int, Keys&, Keys&)> serve_app = {})
      : retry_group(retry), retry_cookie(cookie), cert(std::move(cert_pem)), key(std::move(key_pem)),
        app(std::move(serve_app)) {
    listener = std::make_unique<Listener>([this](int fd) { Serve(fd); });
  }
  ~KexServer() { listener.reset(); }
  std::uint16_t port() const { return listener->port(); }

  void Serve(int fd) {
    Bytes ch;
    if (!EchServer::ReadHello(fd, ch)) return;
    Keep(ch);
    Bytes prefix;
    if (retry_group != 0 || retry_cookie) {
      Bytes hrr = ServerHelloMsg(ch, retry_group, {}, true, retry_cookie ? Bytes{'c', 'k'} : Bytes{});
      Bytes h = Digest(EVP_sha256(), ch);
      prefix = {254, 0, 0, 32};
      prefix.insert(prefix.end(), h.begin(), h.end());
      prefix.insert(prefix.end(), hrr.begin(), hrr.end());
      Bytes rec = {22, 3, 3};
      Put(rec, static_cast<std::uint32_t>(hrr.size()), 2);
      rec.insert(rec.end(), hrr.begin(), hrr.end());
      // A ChangeCipherSpec record rides along in the same write. It is no handshake message, so
      // `prefix` leaves it out.
      rec.insert(rec.end(), {20, 3, 3, 0, 1, 1});
      if (!WriteAllFd(fd, rec) || !EchServer::ReadHello(fd, ch)) return;
      Keep(ch);
    }
    // AnswerShare's choice, noted once the client's Finished verified.
    std::uint16_t g = retry_group != 0                             ? retry_group
                      : ClientShareOf(ch, kX25519MlKem768).empty() ? kX25519
                                                                   : kX25519MlKem768;
    EchServer::Handshake(fd, ch, false, cert, key, {}, prefix, retry_group, [&](int c, Keys& in, Keys& out) {
      {
        // The lock ends before `app` runs, so a long connection does not block the others, and the
        // group is noted before application data flows.
        std::lock_guard<std::mutex> l(mu);
        chosen.push_back(g);
      }
      app(c, in, out);
    });
  }

  void Keep(const Bytes& ch) {
    std::lock_guard<std::mutex> l(mu);
    hellos.push_back(ch);
  }
};

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_ECHSERVER_TEST_H_
