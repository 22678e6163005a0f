#include "internal/proxycore/utls/messages.h"

#include <algorithm>

#include <brotli/decode.h>
#include <zstd.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zlib.h>

#include "internal/proxycore/utls/ech.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::utls {
namespace {

// The HelloRetryRequest's random.
constexpr std::uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                         0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                         0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

std::string Hex16(std::uint16_t v) {
  std::string s = "0x";
  text::AppendHex(s, v, 4);
  return s;
}

// A table's GREASE slot stands for no real value.
bool Offered(const std::vector<std::uint16_t>& list, std::uint16_t v) {
  return v != kGreaseSlot && std::find(list.begin(), list.end(), v) != list.end();
}

std::size_t HandshakeLength(const Bytes& b) {
  return (std::size_t{b[1]} << 16) | (std::size_t{b[2]} << 8) | b[3];
}

}  // namespace

const Suite* FindSuite(std::uint16_t id) {
  using cipher::AeadAlgo;
  static constexpr Suite kSuites[] = {
      {0x1301, AeadAlgo::kAes128Gcm, true, false, false},
      {0x1302, AeadAlgo::kAes256Gcm, true, true, false},
      {0x1303, AeadAlgo::kChaCha20Poly1305, true, false, true},
      {0xc02b, AeadAlgo::kAes128Gcm, false, false, false},  // ECDHE-ECDSA
      {0xc02f, AeadAlgo::kAes128Gcm, false, false, false},  // ECDHE-RSA
      {0xc02c, AeadAlgo::kAes256Gcm, false, true, false},
      {0xc030, AeadAlgo::kAes256Gcm, false, true, false},
      {0xcca9, AeadAlgo::kChaCha20Poly1305, false, false, true},
      {0xcca8, AeadAlgo::kChaCha20Poly1305, false, false, true},
  };
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

namespace {

std::string_view AlertName(std::uint8_t d) {
  switch (d) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 22: return "record_overflow";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    case 121: return "ech_required";
    default: return "unknown";
  }
}

}  // namespace

// --- reading ---

std::uint32_t Reader::Int(int n) {
  if (in.size() < static_cast<std::size_t>(n)) {
    ok = false;
    in = {};
    return 0;
  }
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | in[i];
  in = in.subspan(n);
  return v;
}

ByteSpan Reader::Take(std::size_t n) {
  if (in.size() < n) {
    ok = false;
    in = {};
    return {};
  }
  ByteSpan s = in.first(n);
  in = in.subspan(n);
  return s;
}

namespace {

std::optional<std::vector<Extension>> ParseExtensions(Reader& r) {
  std::vector<Extension> out;
  Reader e{r.Vec(2)};
  while (e.ok && !e.empty()) {
    auto type = static_cast<std::uint16_t>(e.Int(2));
    ByteSpan body = e.Vec(2);
    for (const auto& x : out) {
      if (x.type == type) return std::nullopt;  // a duplicate
    }
    out.push_back({type, body});
  }
  if (!e.ok || !r.ok) return std::nullopt;
  return out;
}

}  // namespace

const Extension* FindExt(const std::vector<Extension>& exts, std::uint16_t type) {
  for (const auto& e : exts) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

// --- records ---

HsResult<RecordHeader> ParseRecordHeader(ByteSpan h) {
  if (h.size() < 5) return Bad("short record header", kDecodeError);
  RecordHeader r{h[0], wire::GetU16(h.data() + 3)};
  if (h[1] != 3 || r.type < 20 || r.type > 23) return Bad("not a TLS record", kUnexpectedMessage);
  if (r.length > kMaxCipher) return Bad("record too large", kRecordOverflow);
  return r;
}

HsResult<InnerPlaintext> ParseInnerPlaintext(ByteSpan plain) {
  std::size_t n = plain.size();
  while (n > 0 && plain[n - 1] == 0) --n;  // padding
  if (n == 0) return Bad("a record without a content type", kUnexpectedMessage);
  return InnerPlaintext{plain[n - 1], n - 1};
}

HsResult<std::optional<Bytes>> HandshakeReader::Next() {
  if (buf_.size() < 4) return std::nullopt;
  std::size_t len = HandshakeLength(buf_);
  if (len > kMaxHandshakeMessage) return Bad("handshake message too large");
  if (buf_.size() < 4 + len) return std::nullopt;
  Bytes m(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return m;
}

HsResult<bool> HandshakeReader::Add(std::uint8_t type, ByteSpan data, std::uint16_t version) {
  if (type == 21) {
    std::uint8_t d = data.size() >= 2 ? data[1] : 0;
    return std::unexpected(Fault{"the server sent alert " + std::string(AlertName(d)) + " (" + std::to_string(d) + ")",
                                 0, d == 42 || d == 45 || d == 48 ? adapter::kErrTLS : adapter::kErrProtocol});
  }
  if (type == 20) {
    if (data.size() != 1 || data[0] != 1 || !buf_.empty()) return Bad("malformed ChangeCipherSpec", kUnexpectedMessage);
    return version == kTls12;  // in TLS 1.3 only for middlebox compatibility
  }
  if (type != 22) return Bad("unexpected record during the handshake", kUnexpectedMessage);
  if (data.empty()) return Bad("empty handshake record", kUnexpectedMessage);
  Append(data);
  return false;
}

PostMessage ClassifyPostHandshake(ByteSpan m, std::uint16_t version) {
  if (m.size() < 4) return PostMessage::kUnexpected;
  std::uint8_t type = m[0];
  ByteSpan body = m.subspan(4);
  if (version == kTls13 && type == 24) {
    if (body.size() != 1 || body[0] > 1) return PostMessage::kUnexpected;
    return body[0] == 1 ? PostMessage::kKeyUpdateRequested : PostMessage::kKeyUpdate;
  }
  // NewSessionTicket (tickets are not kept), HelloRequest (no renegotiation).
  if ((version == kTls13 && type == 4) || (version == kTls12 && type == 0)) return PostMessage::kIgnored;
  return PostMessage::kUnexpected;
}

// --- ServerHello ---

HsResult<ServerHello> ParseServerHello(const Bytes& m, const HelloState& hello) {
  if (m.empty() || m[0] != 2) return Bad("expected a ServerHello", kUnexpectedMessage);
  ServerHello s;
  s.raw = m;
  Reader r{ByteSpan(s.raw).subspan(4)};
  auto legacy = static_cast<std::uint16_t>(r.Int(2));
  ByteSpan random = r.Take(32);
  ByteSpan sid = r.Vec(1);
  s.suite = static_cast<std::uint16_t>(r.Int(2));
  auto comp = r.Int(1);
  if (!r.ok) return Bad("malformed ServerHello");
  std::copy(random.begin(), random.end(), s.random.begin());
  if (!r.empty()) {
    auto exts = ParseExtensions(r);
    if (!exts || !r.empty()) return Bad("malformed ServerHello extensions");
    s.exts = std::move(*exts);
  }
  s.hrr = std::equal(random.begin(), random.end(), std::begin(kHrrRandom));
  if (comp != 0) return Bad("the server chose compression", kIllegalParameter);
  const Suite* suite = FindSuite(s.suite);
  if (!Offered(hello.fp->suites, s.suite) || suite == nullptr) {
    return Bad("the server chose cipher suite " + Hex16(s.suite) + ", which this client does not do", kIllegalParameter);
  }
  s.version = legacy;
  if (const Extension* v = FindExt(s.exts, ext::kVersions)) {
    if (v->body.size() != 2) return Bad("malformed supported_versions");
    s.version = wire::GetU16(v->body.data());
    if (s.version != kTls13) return Bad("the server chose an unknown version", kIllegalParameter);
  } else if (legacy != kTls12) {
    return Bad("the server chose TLS version " + Hex16(legacy) + ", which is not offered", kProtocolVersion);
  }
  if (s.version == kTls13) {
    if (!suite->tls13) return Bad("a TLS 1.2 cipher suite with TLS 1.3", kIllegalParameter);
    if (!std::equal(sid.begin(), sid.end(), hello.session_id.begin(), hello.session_id.end())) {
      return Bad("the server did not echo the session id", kIllegalParameter);
    }
  } else {
    if (suite->tls13) return Bad("a TLS 1.3 cipher suite with TLS 1.2", kIllegalParameter);
    // A TLS 1.3 server must not answer an offer of 1.3 with 1.2.
    static constexpr std::uint8_t kDowngrade[7] = {'D', 'O', 'W', 'N', 'G', 'R', 'D'};
    if (std::equal(random.begin() + 24, random.begin() + 31, std::begin(kDowngrade)) && random[31] <= 1) {
      return Bad("the server signals a downgrade", kIllegalParameter);
    }
  }
  return s;
}

HsResult<RetryRequest> ParseRetryRequest(const ServerHello& hrr, const HelloState& hello) {
  if (hrr.version != kTls13) return Bad("a HelloRetryRequest without TLS 1.3", kIllegalParameter);
  const Extension* ks = FindExt(hrr.exts, ext::kKeyShare);
  const Extension* cookie = FindExt(hrr.exts, ext::kCookie);
  if (ks == nullptr && cookie == nullptr) return Bad("a HelloRetryRequest that changes nothing", kIllegalParameter);
  RetryRequest out;
  if (ks != nullptr) {
    if (ks->body.size() != 2) return Bad("malformed HelloRetryRequest key share");
    out.group = wire::GetU16(ks->body.data());
    if (!SupportedGroup(out.group) || !Offered(hello.fp->groups, out.group)) {
      return Bad("the server asks for a group not offered", kIllegalParameter);
    }
    for (const auto& k : hello.shares) {
      if (k.group == out.group) return Bad("the server asks for a share already sent", kIllegalParameter);
    }
  }
  if (cookie != nullptr) {
    Reader r{cookie->body};
    ByteSpan v = r.Vec(2);
    if (!r.ok || !r.empty() || v.empty()) return Bad("malformed cookie");
    out.cookie.assign(v.begin(), v.end());
  }
  return out;
}

HsResult<ServerShare> ParseServerShare(const ServerHello& sh) {
  const Extension* ks = FindExt(sh.exts, ext::kKeyShare);
  if (ks == nullptr) return Bad("the ServerHello has no key share", kMissingExtension);
  Reader r{ks->body};
  ServerShare out;
  out.group = static_cast<std::uint16_t>(r.Int(2));
  out.key = r.Vec(2);
  if (!r.ok || !r.empty()) return Bad("malformed key share");
  return out;
}

HsResult<bool> ParseTls12Extensions(const ServerHello& sh) {
  bool ems = false;
  for (const auto& e : sh.exts) {
    if (e.type == ext::kEms) {
      ems = true;
    } else if (e.type == ext::kRenegotiation) {
      if (e.body.size() != 1 || e.body[0] != 0) return Bad("malformed renegotiation_info", kHandshakeFailure);
    } else if (e.type == ext::kVersions || e.type == ext::kKeyShare) {
      return Bad("TLS 1.3 extensions in a TLS 1.2 ServerHello", kIllegalParameter);
    }
  }
  return ems;
}

HsResult<ServerOptions> CheckServerExtensions(const std::vector<Extension>& exts, const HelloState& hello,
                                              std::uint16_t version, bool ech_rejected) {
  ServerOptions out;
  for (const auto& e : exts) {
    if (e.type == ext::kAlpn) {
      Reader r{e.body};
      Reader list{r.Vec(2)};
      ByteSpan p = list.Vec(1);
      if (!r.ok || !list.ok || !r.empty() || !list.empty() || p.empty()) return Bad("malformed ALPN");
      std::string chosen(p.begin(), p.end());
      if (std::find(hello.alpn.begin(), hello.alpn.end(), chosen) == hello.alpn.end()) {
        return Bad("the server chose ALPN \"" + chosen + "\", which was not offered", kIllegalParameter);
      }
      out.alpn = std::move(chosen);
    } else if (e.type == ext::kRecordSizeLimit) {
      if (e.body.size() != 2) return Bad("malformed record_size_limit");
      std::size_t limit = wire::GetU16(e.body.data());
      if (limit < 64) return Bad("record_size_limit below 64", kIllegalParameter);
      if (version == kTls13) --limit;  // the limit counts the content type byte
      out.max_fragment = limit;
    } else if (e.type == ext::kEch && ech_rejected) {
      // Retry configs; a list this client cannot use counts as none.
      if (ech::ParseConfigList(e.body)) out.retry_configs.assign(e.body.begin(), e.body.end());
    } else if (e.type == ext::kServerName || e.type == ext::kEch || e.type == ext::kGroups || e.type == ext::kAlps ||
               e.type == ext::kAlpsOld || e.type == ext::kEarlyData) {
      // An empty server_name, ECH retry configs for a GREASE offer, the
      // server's groups, ALPS: nothing to do.
    } else if (e.type == ext::kRenegotiation || e.type == ext::kEms || e.type == ext::kPointFormats ||
               e.type == ext::kSessionTicket || e.type == ext::kStatusRequest || e.type == ext::kSct) {
      // TLS 1.2 extensions, checked by ParseTls12Extensions.
    } else if (!Offered(hello.order, e.type)) {
      return Bad("the server sent an extension not offered", kUnsupportedExtension);
    }
  }
  return out;
}

HsResult<std::vector<Extension>> ParseEncryptedExtensions(ByteSpan body) {
  Reader r{body};
  auto exts = ParseExtensions(r);
  if (!exts || !r.empty()) return Bad("malformed EncryptedExtensions");
  return std::move(*exts);
}

HsResult<Bytes> ParseCertificateRequest(ByteSpan body) {
  Reader r{body};
  ByteSpan ctx = r.Vec(1);
  if (!r.ok) return Bad("malformed CertificateRequest");
  return Bytes(ctx.begin(), ctx.end());
}

// --- certificates ---

namespace {

HsResult<Chain> ParseCertificates(ByteSpan list, bool tls13) {
  Chain c;
  Reader r{list};
  while (r.ok && !r.empty()) {
    ByteSpan der = r.Vec(3);
    if (tls13) r.Vec(2);  // per-certificate extensions (OCSP, SCT): not used
    if (!r.ok) break;
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x == nullptr || p != der.data() + der.size()) {
      X509_free(x);
      ERR_clear_error();
      return Bad("malformed certificate from the server", kBadCertificate);
    }
    c.certs.emplace_back(x, X509_free);
  }
  if (!r.ok) return Bad("malformed certificate message");
  if (c.certs.empty()) return Bad("the server sent no certificate", kBadCertificate);
  return c;
}

}  // namespace

HsResult<Chain> ParseCertificateMessage(ByteSpan body, bool tls13) {
  Reader r{body};
  if (tls13) r.Vec(1);  // request context: empty from a server
  ByteSpan list = r.Vec(3);
  if (!r.ok || !r.empty()) return Bad("malformed Certificate");
  return ParseCertificates(list, tls13);
}

HsResult<Bytes> DecompressCertificate(ByteSpan body, const HelloState& hello) {
  Reader r{body};
  auto algo = static_cast<std::uint16_t>(r.Int(2));
  std::size_t size = r.Int(3);
  ByteSpan data = r.Vec(3);
  if (!r.ok || !r.empty()) return Bad("malformed CompressedCertificate");
  if (!Offered(hello.fp->cert_compression, algo)) {
    return Bad("the server compressed its certificate with an algorithm not offered", kIllegalParameter);
  }
  if (size == 0 || size > kMaxHandshakeMessage) return Bad("compressed certificate of a bad size", kBadCertificate);
  Bytes out(size);
  if (algo == 2) {
    std::size_t n = size;
    if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        n != size) {
      return Bad("cannot decompress the certificate", kBadCertificate);
    }
  } else if (algo == 1) {
    uLongf n = size;
    if (uncompress(out.data(), &n, data.data(), data.size()) != Z_OK || n != size) {
      return Bad("cannot decompress the certificate", kBadCertificate);
    }
  } else if (algo == 3) {
    std::size_t n = ZSTD_decompress(out.data(), size, data.data(), data.size());
    if (ZSTD_isError(n) || n != size) return Bad("cannot decompress the certificate", kBadCertificate);
  } else {
    return Bad("the server compressed its certificate with an algorithm not offered", kIllegalParameter);
  }
  return out;
}

HsResult<Signature> ParseCertificateVerify(ByteSpan body, const HelloState& hello, bool reality) {
  Reader r{body};
  Signature out;
  out.scheme = static_cast<std::uint16_t>(r.Int(2));
  out.sig = r.Vec(2);
  if (!r.ok || !r.empty()) return Bad("malformed CertificateVerify");
  bool reality_ed25519 = reality && out.scheme == 0x0807;
  if (!reality_ed25519 && !Offered(hello.fp->sigalgs, out.scheme)) {
    return Bad("the server signed with a scheme not offered", kIllegalParameter);
  }
  return out;
}

HsResult<ServerKeyExchange> ParseServerKeyExchange(ByteSpan body, const HelloState& hello) {
  Reader r{body};
  ServerKeyExchange out;
  auto curve_type = r.Int(1);
  out.group = static_cast<std::uint16_t>(r.Int(2));
  out.point = r.Vec(1);
  out.params = body.first(body.size() - r.left());
  out.signature.scheme = static_cast<std::uint16_t>(r.Int(2));
  out.signature.sig = r.Vec(2);
  if (!r.ok || !r.empty()) return Bad("malformed ServerKeyExchange");
  // X25519MLKEM768 is a TLS 1.3 group only.
  if (curve_type != 3 || !SupportedGroup(out.group) || out.group == kX25519MlKem768 ||
      !Offered(hello.fp->groups, out.group)) {
    return Bad("the server chose a group not offered", kIllegalParameter);
  }
  if (!Offered(hello.fp->sigalgs, out.signature.scheme)) {
    return Bad("the server signed with a scheme not offered", kIllegalParameter);
  }
  return out;
}

bool IsRealityCertificate(X509* leaf, ByteSpan key) {
  EVP_PKEY* pkey = X509_get0_pubkey(leaf);
  std::uint8_t pub[32];
  std::size_t n = sizeof pub;
  bool ok = false;
  if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_ED25519 &&
      EVP_PKEY_get_raw_public_key(pkey, pub, &n) == 1 && n == 32) {
    const ASN1_BIT_STRING* sig = nullptr;
    X509_get0_signature(&sig, nullptr, leaf);
    Bytes mac = Hmac(EVP_sha512(), key, ByteSpan(pub, 32));
    ok = sig != nullptr && static_cast<std::size_t>(ASN1_STRING_length(sig)) == mac.size() &&
         CRYPTO_memcmp(ASN1_STRING_get0_data(sig), mac.data(), mac.size()) == 0;
  }
  ERR_clear_error();
  return ok;
}

}  // namespace ostrel::proxycore::utls
