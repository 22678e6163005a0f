#include "internal/proxycore/utls/client.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include <brotli/decode.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/text/text.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/ech.h"
#include "internal/proxycore/utls/hello.h"
#include "internal/proxycore/utls/hpke.h"
#include "internal/proxycore/utls/keys.h"
#include "internal/proxycore/utls/messages.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::utls {

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;

namespace {

constexpr std::size_t kInMin = kMaxCipher + 5 + 512;
constexpr std::size_t kInMax = 512 * 1024;

const EVP_MD* HashOf(const Suite& s) { return s.sha384 ? EVP_sha384() : EVP_sha256(); }

// --- key derivation ---

// TLS 1.2's PRF (P_hash of the suite's hash).
Bytes Prf(const EVP_MD* md, ByteSpan secret, std::string_view label, ByteSpan seed, std::size_t len) {
  Bytes s(label.begin(), label.end());
  s.insert(s.end(), seed.begin(), seed.end());
  Bytes out, a = s;
  while (out.size() < len) {
    a = Hmac(md, secret, a);
    Bytes in = a;
    in.insert(in.end(), s.begin(), s.end());
    Bytes p = Hmac(md, secret, in);
    out.insert(out.end(), p.begin(), p.end());
  }
  out.resize(len);
  return out;
}

// --- certificates ---

HsStatus VerifyChain(const Chain& chain, X509_STORE* store, const std::string& name) {
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> rest(sk_X509_new_null(),
                                                                    [](STACK_OF(X509)* s) { sk_X509_free(s); });
  for (std::size_t i = 1; i < chain.certs.size(); ++i) sk_X509_push(rest.get(), chain.certs[i].get());
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store, chain.certs[0].get(), rest.get()) != 1) {
    ERR_clear_error();
    return Bad("cannot check the certificate", kInternalError);
  }
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  if (netaddr::Addr::Parse(name)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  int ok = X509_verify_cert(ctx.get());
  int err = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (ok == 1) return {};
  std::uint8_t alert = err == X509_V_ERR_CERT_HAS_EXPIRED ? 45 : (err == X509_V_ERR_HOSTNAME_MISMATCH ? 42 : 48);
  return std::unexpected(
      Fault{std::string("certificate verify failed: ") + X509_verify_cert_error_string(err), alert, adapter::kErrTLS});
}

// Checks a signature by scheme with the leaf's key.
HsStatus VerifySignature(X509* leaf, std::uint16_t scheme, ByteSpan tbs, ByteSpan sig, bool tls13) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (key == nullptr) return Bad("cannot read the certificate's key", kBadCertificate);
  int type = EVP_PKEY_get_base_id(key);
  const EVP_MD* md = nullptr;
  bool pss = false;
  int want = 0;
  switch (scheme) {
    case 0x0403: md = EVP_sha256(); want = EVP_PKEY_EC; break;
    case 0x0503: md = EVP_sha384(); want = EVP_PKEY_EC; break;
    case 0x0603: md = EVP_sha512(); want = EVP_PKEY_EC; break;
    case 0x0203: md = EVP_sha1(); want = EVP_PKEY_EC; break;
    case 0x0804: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0805: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0806: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA; break;
    case 0x0809: md = EVP_sha256(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x080a: md = EVP_sha384(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x080b: md = EVP_sha512(); pss = true; want = EVP_PKEY_RSA_PSS; break;
    case 0x0401: md = EVP_sha256(); want = EVP_PKEY_RSA; break;
    case 0x0501: md = EVP_sha384(); want = EVP_PKEY_RSA; break;
    case 0x0601: md = EVP_sha512(); want = EVP_PKEY_RSA; break;
    case 0x0201: md = EVP_sha1(); want = EVP_PKEY_RSA; break;
    case 0x0807: want = EVP_PKEY_ED25519; break;
    case 0x0808: want = EVP_PKEY_ED448; break;
    default: return Bad("the server signed with an unknown scheme", kIllegalParameter);
  }
  if (tls13 && (scheme == 0x0401 || scheme == 0x0501 || scheme == 0x0601 || scheme == 0x0201 || scheme == 0x0203)) {
    return Bad("the server signed with a scheme TLS 1.3 forbids", kIllegalParameter);
  }
  if (type != want) return Bad("the server's signature scheme does not fit its key", kIllegalParameter);
  if (tls13 && type == EVP_PKEY_EC) {
    // TLS 1.3 ties each ECDSA scheme to its curve.
    char group[64] = {};
    std::size_t n = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &n);
    std::string_view want_curve = scheme == 0x0403 ? "prime256v1" : scheme == 0x0503 ? "secp384r1" : "secp521r1";
    if (want_curve != group) return Bad("the server's ECDSA scheme does not fit its curve", kIllegalParameter);
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) == 1;
  if (ok && pss) {
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), tbs.data(), tbs.size()) == 1;
  ERR_clear_error();
  if (!ok) return Bad("the server's signature does not verify", kDecryptError);
  return {};
}

std::shared_ptr<X509_STORE> SystemStore() {
  static std::shared_ptr<X509_STORE> store = [] {
    std::shared_ptr<X509_STORE> s(X509_STORE_new(), X509_STORE_free);
    X509_STORE_set_default_paths(s.get());
    ERR_clear_error();
    return s;
  }();
  return store;
}

// --- one direction of the record layer ---

struct Direction {
  std::optional<cipher::Aead> aead;
  std::array<std::uint8_t, 12> iv{};
  std::uint64_t seq = 0;
  bool explicit_nonce = false;  // TLS 1.2 AES-GCM: 4 fixed bytes, 8 sent
  Bytes secret;                 // TLS 1.3 traffic secret (for KeyUpdate)

  std::array<std::uint8_t, 12> Nonce(const std::uint8_t* sent = nullptr) const {
    std::array<std::uint8_t, 12> n = iv;
    if (explicit_nonce) {
      if (sent) {
        std::memcpy(n.data() + 4, sent, 8);
      } else {
        wire::PutU64(n.data() + 4, seq);
      }
      return n;
    }
    for (int i = 0; i < 8; ++i) n[11 - i] ^= static_cast<std::uint8_t>(seq >> (8 * i));
    return n;
  }
};

Direction Tls13Direction(const Suite& s, Bytes secret) {
  const EVP_MD* md = HashOf(s);
  Direction d;
  Bytes key = ExpandLabel(md, secret, "key", {}, cipher::KeySize(s.aead));
  Bytes iv = ExpandLabel(md, secret, "iv", {}, 12);
  d.aead.emplace(std::move(*cipher::Aead::New(s.aead, key)));
  std::copy(iv.begin(), iv.end(), d.iv.begin());
  d.secret = std::move(secret);
  return d;
}

}  // namespace

// --- the connection ---

struct Conn {
  StreamPtr inner;
  wire::ReadBuffer in{kInMin, kInMax};  // network bytes in.buf[in.pos, in.end)
  // Plaintext of the current application record not yet read.
  std::size_t plain_pos = 0, plain_end = 0;
  HandshakeReader hs;  // handshake bytes not yet a whole message
  std::uint16_t version = 0;
  const Suite* suite = nullptr;
  Direction rd, wr;
  bool encrypted_rd = false, encrypted_wr = false;
  std::size_t max_fragment = kMaxPlain;
  std::string alpn;
  Bytes out;
  wire::AsyncMutex write_mu;
  bool closed = false, write_shut = false, key_update_owed = false;
  bool one_record = false, detached = false;  // detached: reads left TLS (TakeUnread)
  ErrorCode read_err;

  explicit Conn(StreamPtr s) : inner(std::move(s)), write_mu(inner->GetExecutor()) {}

  // Whether a whole record is already buffered.
  bool RecordBuffered() const {
    if (in.end - in.pos < 5) return false;
    return in.end - in.pos >= 5 + std::size_t{wire::GetU16(in.buf.data() + in.pos + 3)};
  }

  struct Record {
    std::uint8_t type = 0;
    std::uint8_t* data = nullptr;
    std::size_t n = 0;
    std::uint8_t alert = 0;  // on failure: the alert to send
    ErrorCode ec;
  };

  // One record, opened in place in the network buffer (valid until the
  // next read).
  Awaitable<Record> ReadRecord() {
    Record rec;
    if (ErrorCode ec = co_await in.Fill(*inner, 5)) {
      rec.ec = ec;
      co_return rec;
    }
    auto header = ParseRecordHeader(ByteSpan(in.buf.data() + in.pos, 5));
    if (!header) {
      rec.ec = wire::MakeError(wire::Errc::kBadResponse);
      rec.alert = header.error().alert;
      co_return rec;
    }
    const std::size_t len = header->length;
    if (ErrorCode ec = co_await in.Fill(*inner, 5 + len)) {
      rec.ec = ec;
      co_return rec;
    }
    std::uint8_t* h = in.buf.data() + in.pos;
    std::uint8_t* body = h + 5;
    in.pos += 5 + len;
    rec.type = h[0];
    if (!encrypted_rd || h[0] == 20) {
      // Plain records; a ChangeCipherSpec is never encrypted.
      rec.data = body;
      rec.n = len;
      co_return rec;
    }
    if (version == kTls13) {
      if (h[0] != 23 || len < cipher::kTagSize + 1) {
        rec.ec = wire::MakeError(wire::Errc::kBadResponse);
        rec.alert = kUnexpectedMessage;
        co_return rec;
      }
      auto nonce = rd.Nonce();
      if (!rd.aead->Open(nonce.data(), body, len, body, ByteSpan(h, 5))) {
        rec.ec = wire::MakeError(wire::Errc::kBadAuth);
        rec.alert = kBadRecordMac;
        co_return rec;
      }
      ++rd.seq;
      auto inner_plain = ParseInnerPlaintext(ByteSpan(body, len - cipher::kTagSize));
      if (!inner_plain) {
        rec.ec = wire::MakeError(wire::Errc::kBadResponse);
        rec.alert = inner_plain.error().alert;
        co_return rec;
      }
      rec.type = inner_plain->type;
      rec.data = body;
      rec.n = inner_plain->length;
    } else {
      std::size_t skip = rd.explicit_nonce ? 8 : 0;
      if (len < skip + cipher::kTagSize) {
        rec.ec = wire::MakeError(wire::Errc::kBadAuth);
        rec.alert = kBadRecordMac;
        co_return rec;
      }
      std::size_t n = len - skip - cipher::kTagSize;
      std::uint8_t ad[13];
      wire::PutU64(ad, rd.seq);
      ad[8] = h[0];
      ad[9] = 3;
      ad[10] = 3;
      wire::PutU16(ad + 11, static_cast<std::uint16_t>(n));
      auto nonce = rd.Nonce(skip ? body : nullptr);
      if (!rd.aead->Open(nonce.data(), body + skip, len - skip, body + skip, ByteSpan(ad, 13))) {
        rec.ec = wire::MakeError(wire::Errc::kBadAuth);
        rec.alert = kBadRecordMac;
        co_return rec;
      }
      ++rd.seq;
      rec.data = body + skip;
      rec.n = n;
    }
    if (rec.n > kMaxPlain) {
      rec.ec = wire::MakeError(wire::Errc::kBadResponse);
      rec.alert = kRecordOverflow;
    }
    co_return rec;
  }

  // Appends one record of `type` (sealed once the write keys are set).
  void Queue(std::uint8_t type, ByteSpan data, std::uint16_t record_version = kTls12) {
    do {
      std::size_t n = std::min(data.size(), max_fragment);
      std::size_t at = out.size();
      if (!encrypted_wr) {
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(record_version >> 8));
        out.push_back(static_cast<std::uint8_t>(record_version));
        wire::AppendU16(out, static_cast<std::uint16_t>(n));
        out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      } else if (version == kTls13) {
        std::size_t body = n + 1 + cipher::kTagSize;
        out.resize(at + 5 + body);
        std::uint8_t* h = out.data() + at;
        h[0] = 23;
        h[1] = 3;
        h[2] = 3;
        wire::PutU16(h + 3, static_cast<std::uint16_t>(body));
        std::memcpy(h + 5, data.data(), n);
        h[5 + n] = type;
        auto nonce = wr.Nonce();
        wr.aead->Seal(nonce.data(), h + 5, n + 1, h + 5, ByteSpan(h, 5));
        ++wr.seq;
      } else {
        std::size_t skip = wr.explicit_nonce ? 8 : 0;
        std::size_t body = skip + n + cipher::kTagSize;
        out.resize(at + 5 + body);
        std::uint8_t* h = out.data() + at;
        h[0] = type;
        h[1] = 3;
        h[2] = 3;
        wire::PutU16(h + 3, static_cast<std::uint16_t>(body));
        if (skip) wire::PutU64(h + 5, wr.seq);
        std::memcpy(h + 5 + skip, data.data(), n);
        std::uint8_t ad[13];
        wire::PutU64(ad, wr.seq);
        ad[8] = type;
        ad[9] = 3;
        ad[10] = 3;
        wire::PutU16(ad + 11, static_cast<std::uint16_t>(n));
        auto nonce = wr.Nonce();
        wr.aead->Seal(nonce.data(), h + 5 + skip, n, h + 5 + skip, ByteSpan(ad, 13));
        ++wr.seq;
      }
      data = data.subspan(n);
    } while (!data.empty());
  }

  Awaitable<ErrorCode> Send() {
    if (out.empty()) co_return ErrorCode{};
    Bytes pending;
    pending.swap(out);
    ErrorCode ec = co_await inner->WriteAll(asio::buffer(pending));
    pending.clear();
    if (out.empty()) out.swap(pending);  // keep the room
    co_return ec;
  }

  void QueueAlert(std::uint8_t desc) {
    std::uint8_t a[2] = {static_cast<std::uint8_t>(desc == 0 || desc == 90 ? 1 : 2), desc};
    Queue(21, ByteSpan(a, 2));
  }

  // A whole handshake message from the records (header included); an
  // empty one stands for a TLS 1.2 ChangeCipherSpec.
  Awaitable<HsResult<Bytes>> ReadMessage() {
    for (;;) {
      auto next = hs.Next();
      if (!next) co_return std::unexpected(next.error());
      if (*next) co_return std::move(**next);
      Record r = co_await ReadRecord();
      if (r.ec) {
        if (r.ec == wire::MakeError(wire::Errc::kClosedBeforeAnswer) || r.ec == asio::error::eof) {
          co_return Bad("the server closed the connection", 0);
        }
        if (r.alert == kBadRecordMac) co_return Bad("a record from the server failed authentication", r.alert);
        if (r.alert == kRecordOverflow) co_return Bad("a record from the server is too large", r.alert);
        if (r.alert) co_return Bad("the server does not speak TLS (not a TLS record)", r.alert);
        co_return std::unexpected(Fault{r.ec.message(), 0, adapter::kErrClosed});
      }
      auto ccs = hs.Add(r.type, ByteSpan(r.data, r.n), version);
      if (!ccs) co_return std::unexpected(ccs.error());
      if (*ccs) co_return Bytes{};
    }
  }
};

namespace {

// --- the handshake ---

class Handshaker {
 public:
  Handshaker(const Config& config, Conn& conn) : cfg_(config), c_(conn) {}

  Awaitable<HsStatus> Run() {
    auto fp = cfg_.table ? cfg_.table : FingerprintFor(cfg_.fingerprint);
    if (!fp) co_return Bad("unknown fingerprint \"" + cfg_.fingerprint + "\"", 0);
    auto st = NewHello(fp, cfg_.server_name, cfg_.alpn);
    if (!st) co_return Bad(st.error().message, 0);
    hello_ = std::move(*st);
    Bytes ch;
    if (!cfg_.ech_configs.empty()) {
      if (cfg_.reality) co_return Bad("REALITY and ECH cannot be combined", 0);
      auto outer = BuildEch();
      if (!outer) co_return std::unexpected(outer.error());
      ch = std::move(*outer);
    } else {
      ch = EncodeHello(hello_);
    }
    if (cfg_.reality || cfg_.session_id) {
      if (cfg_.reality && cfg_.session_id) co_return Bad("REALITY makes its own session id", 0);
      if (!cfg_.ech_configs.empty() && cfg_.session_id) co_return Bad("a tagged session id and ECH cannot be combined", 0);
      if (auto s = SealSessionId(ch); !s) co_return std::unexpected(s.error());
    }
    if (cfg_.hello_out) *cfg_.hello_out = ch;
    transcript_ = ch;
    c_.Queue(22, ch, 0x0301);
    if (ErrorCode ec = co_await c_.Send()) co_return std::unexpected(Fault{ec.message(), 0, adapter::kErrClosed});

    auto sh = co_await c_.ReadMessage();
    if (!sh) co_return std::unexpected(sh.error());
    auto parsed = ParseServerHello(*sh, hello_);
    if (!parsed) co_return std::unexpected(parsed.error());
    if (parsed->hrr) {
      if (auto s = co_await Retry(*parsed, *sh); !s) co_return std::unexpected(s.error());
      sh = co_await c_.ReadMessage();
      if (!sh) co_return std::unexpected(sh.error());
      parsed = ParseServerHello(*sh, hello_);
      if (!parsed) co_return std::unexpected(parsed.error());
      if (parsed->hrr) co_return Bad("a second HelloRetryRequest", kUnexpectedMessage);
      if (parsed->suite != hrr_suite_) co_return Bad("the server changed its cipher suite after the retry", kIllegalParameter);
    }
    if (inner_) {
      if (parsed->version != kTls13) co_return Bad("the server chose TLS 1.2, which cannot carry ECH", kProtocolVersion);
      if (auto s = EchOutcome(*parsed, *sh); !s) co_return std::unexpected(s.error());
    } else {
      transcript_.insert(transcript_.end(), sh->begin(), sh->end());
    }
    if (parsed->version == kTls13) co_return co_await Tls13(*parsed);
    if (cfg_.reality) co_return Bad("the REALITY server did not answer with TLS 1.3", kProtocolVersion);
    if (!cfg_.allow_tls12) co_return Bad("the server does not speak TLS 1.3", kProtocolVersion);
    co_return co_await Tls12(*parsed);
  }

  // For REALITY: whether the server proved it holds the key.
  bool reality_verified() const { return reality_verified_; }

 private:
  // --- ECH ---

  // The inner hello (kept in inner_) and the outer one (in hello_, returned
  // encoded) carrying the inner sealed to the server's config.
  HsResult<Bytes> BuildEch() {
    auto list = ech::ParseConfigList(cfg_.ech_configs);
    if (!list) return Bad(list.error().message, 0);
    ech_config_ = list->front();
    HelloState inner = hello_;
    auto& order = inner.order;
    if (std::find(order.begin(), order.end(), ext::kEch) == order.end()) {
      auto pad = std::find(order.begin(), order.end(), ext::kPadding);
      order.insert(pad, ext::kEch);
    }
    inner.ech_grease = {ech::kInner};
    inner_hello_ = EncodeHello(inner);

    HelloState outer = inner;
    cipher::RandomBytes(outer.random);
    outer.server_name = ech_config_.public_name;
    if (std::find(outer.order.begin(), outer.order.end(), ext::kServerName) == outer.order.end()) {
      auto at = outer.order.begin();
      if (at != outer.order.end() && IsGrease(*at)) ++at;
      outer.order.insert(at, ext::kServerName);
    }
    auto sender = hpke::SetupBaseS(ech_config_.suite, ech_config_.public_key, ech::Info(ech_config_));
    if (!sender) return Bad("ECH: " + sender.error().message, kInternalError);
    Bytes encoded = ech::EncodeInner(inner_hello_, ech_config_, inner.server_name);
    // The AAD is the outer hello with a zero payload of the final length.
    outer.ech_grease = ech::OuterExtension(ech_config_, sender->enc, Bytes(encoded.size() + cipher::kTagSize, 0));
    Bytes aad = EncodeHello(outer);
    auto payload = sender->context.Seal(ByteSpan(aad).subspan(4), encoded);
    if (!payload) return Bad("ECH: " + payload.error().message, kInternalError);
    outer.ech_grease = ech::OuterExtension(ech_config_, sender->enc, *payload);
    hello_ = std::move(outer);
    inner_ = std::move(inner);
    ech_context_.emplace(std::move(sender->context));
    return EncodeHello(hello_);
  }

  // After a HelloRetryRequest: both hellos again with its share and cookie,
  // the inner sealed with the same context and no enc. inner_hello_ becomes
  // the inner transcript up to the second inner hello.
  HsResult<Bytes> EchSecondHello(const ServerHello& hrr, const Bytes& raw, const EVP_MD* md) {
    inner_->shares = hello_.shares;
    inner_->cookie = hello_.cookie;
    Bytes h = Digest(md, inner_hello_);
    Bytes t = {254, 0, 0, static_cast<std::uint8_t>(h.size())};
    t.insert(t.end(), h.begin(), h.end());
    const std::size_t hrr_at = t.size();
    t.insert(t.end(), raw.begin(), raw.end());
    if (const Extension* e = FindExt(hrr.exts, ext::kEch)) {
      if (e->body.size() != 8) return Bad("malformed encrypted_client_hello in the HelloRetryRequest", kIllegalParameter);
      Bytes zeroed = t;
      auto off = static_cast<std::ptrdiff_t>(hrr_at + static_cast<std::size_t>(e->body.data() - hrr.raw.data()));
      std::fill(zeroed.begin() + off, zeroed.begin() + off + 8, 0);
      Bytes want = ech::AcceptConfirmation(md, inner_->random, zeroed, "hrr ech accept confirmation");
      ech_hrr_accepted_ = CRYPTO_memcmp(want.data(), e->body.data(), 8) == 0;
    }
    ech_hrr_ = true;
    Bytes inner_ch = EncodeHello(*inner_);
    Bytes encoded = ech::EncodeInner(inner_ch, ech_config_, inner_->server_name);
    hello_.ech_grease = ech::OuterExtension(ech_config_, {}, Bytes(encoded.size() + cipher::kTagSize, 0));
    Bytes aad = EncodeHello(hello_);
    auto payload = ech_context_->Seal(ByteSpan(aad).subspan(4), encoded);
    if (!payload) return Bad("ECH: " + payload.error().message, kInternalError);
    hello_.ech_grease = ech::OuterExtension(ech_config_, {}, *payload);
    t.insert(t.end(), inner_ch.begin(), inner_ch.end());
    inner_hello_ = std::move(t);
    return EncodeHello(hello_);
  }

  // Accepted: the handshake goes on with the inner hello. Rejected: with the
  // outer one, and it ends once the server has proved its name.
  HsStatus EchOutcome(const ServerHello& sh, const Bytes& raw) {
    const EVP_MD* md = HashOf(*FindSuite(sh.suite));
    Bytes t = inner_hello_;
    t.insert(t.end(), raw.begin(), raw.end());
    // The last 8 bytes of ServerHello.random count as zeros.
    std::size_t at = inner_hello_.size() + 4 + 2 + 24;
    std::fill(t.begin() + static_cast<std::ptrdiff_t>(at), t.begin() + static_cast<std::ptrdiff_t>(at + 8), 0);
    Bytes want = ech::AcceptConfirmation(md, inner_->random, t, "ech accept confirmation");
    bool accepted = CRYPTO_memcmp(want.data(), sh.random.data() + 24, 8) == 0;
    if (ech_hrr_ && accepted != ech_hrr_accepted_) {
      return Bad("the server's ECH answers in the HelloRetryRequest and the ServerHello disagree", kIllegalParameter);
    }
    if (accepted) {
      hello_ = std::move(*inner_);
      transcript_ = inner_hello_;
    } else {
      ech_rejected_ = true;
    }
    transcript_.insert(transcript_.end(), raw.begin(), raw.end());
    return {};
  }

  HsStatus EchRejected() {
    if (!retry_configs_.empty() && cfg_.ech_retry) {
      cfg_.ech_retry(retry_configs_);
      return std::unexpected(Fault{"the server rejected ECH and sent new configs; they are used for the next "
                                   "connection", 121, adapter::kErrTLS});
    }
    if (!retry_configs_.empty()) {
      return std::unexpected(Fault{"the server rejected ECH again, with the configs it had sent; not connecting "
                                   "without it", 121, adapter::kErrTLS});
    }
    return std::unexpected(Fault{"the server rejected ECH and sent no retry configs; not connecting without it",
                                 121, adapter::kErrTLS});
  }

  const std::string& VerifyName() const { return ech_rejected_ ? ech_config_.public_name : cfg_.server_name; }

  Awaitable<HsStatus> Retry(const ServerHello& hrr, const Bytes& raw) {
    auto ask = ParseRetryRequest(hrr, hello_);
    if (!ask) co_return std::unexpected(ask.error());
    hrr_suite_ = hrr.suite;
    if (ask->group != 0) {
      auto k = NewKeyShare(ask->group);
      if (!k) co_return Bad(k.error().message, kInternalError);
      hello_.shares = {std::move(*k)};
    }
    if (!ask->cookie.empty()) hello_.cookie = std::move(ask->cookie);
    // The transcript starts again from a hash of the first hello.
    const EVP_MD* md = HashOf(*FindSuite(hrr.suite));
    Bytes h = Digest(md, transcript_);
    transcript_ = {254, 0, 0, static_cast<std::uint8_t>(h.size())};
    transcript_.insert(transcript_.end(), h.begin(), h.end());
    transcript_.insert(transcript_.end(), raw.begin(), raw.end());
    Bytes ch;
    if (inner_) {
      auto second = EchSecondHello(hrr, raw, md);
      if (!second) co_return std::unexpected(second.error());
      ch = std::move(*second);
    } else {
      ch = EncodeHello(hello_);
    }
    if (cfg_.reality || cfg_.session_id) {
      // The session id stays the one sealed for the first hello.
      std::copy(hello_.session_id.begin(), hello_.session_id.end(), ch.begin() + kSessionIdOffset);
    }
    transcript_.insert(transcript_.end(), ch.begin(), ch.end());
    static constexpr std::uint8_t kCcs[] = {1};
    c_.Queue(20, kCcs);
    ccs_sent_ = true;
    c_.Queue(22, ch);
    if (ErrorCode ec = co_await c_.Send()) co_return std::unexpected(Fault{ec.message(), 0, adapter::kErrClosed});
    co_return HsStatus{};
  }

  // --- TLS 1.3 ---

  Awaitable<HsStatus> Tls13(const ServerHello& sh) {
    c_.version = kTls13;
    c_.suite = FindSuite(sh.suite);
    const EVP_MD* md = HashOf(*c_.suite);
    const std::size_t hl = static_cast<std::size_t>(EVP_MD_get_size(md));
    auto share = ParseServerShare(sh);
    if (!share) co_return std::unexpected(share.error());
    const KeyShare* mine = nullptr;
    for (const auto& k : hello_.shares) {
      if (k.group == share->group && k.key) mine = &k;
    }
    if (mine == nullptr) co_return Bad("the server chose a key share not offered", kIllegalParameter);
    auto shared = SharedSecret(*mine, share->key);
    if (!shared) co_return Bad(shared.error().message, kIllegalParameter);

    Bytes zeros(hl, 0);
    Bytes empty_hash = Digest(md, {});
    Bytes early = Extract(md, {}, zeros);
    Bytes hs = Extract(md, ExpandLabel(md, early, "derived", empty_hash, hl), *shared);
    Bytes th = Digest(md, transcript_);
    Bytes c_hs = ExpandLabel(md, hs, "c hs traffic", th, hl);
    Bytes s_hs = ExpandLabel(md, hs, "s hs traffic", th, hl);
    c_.rd = Tls13Direction(*c_.suite, s_hs);
    c_.encrypted_rd = true;

    // EncryptedExtensions, [CertificateRequest], Certificate, CertificateVerify, Finished.
    bool cert_requested = false;
    Bytes request_context;
    std::optional<Chain> chain;
    int step = 0;
    for (;;) {
      auto m = co_await c_.ReadMessage();
      if (!m) co_return std::unexpected(m.error());
      const Bytes& msg = *m;
      ByteSpan body = ByteSpan(msg).subspan(4);
      std::uint8_t type = msg[0];
      if (step == 0) {
        if (type != 8) co_return Bad("expected EncryptedExtensions", kUnexpectedMessage);
        auto exts = ParseEncryptedExtensions(body);
        if (!exts) co_return std::unexpected(exts.error());
        if (auto s = ServerExtensions(*exts); !s) co_return std::unexpected(s.error());
        step = 1;
      } else if (step == 1 && type == 13) {
        auto ctx = ParseCertificateRequest(body);
        if (!ctx) co_return std::unexpected(ctx.error());
        request_context = std::move(*ctx);
        cert_requested = true;
        step = 2;
      } else if (step <= 2 && (type == 11 || type == 25)) {
        Bytes plain;
        ByteSpan cert_body = body;
        if (type == 25) {
          auto d = DecompressCertificate(body, hello_);
          if (!d) co_return std::unexpected(d.error());
          plain = std::move(*d);
          cert_body = plain;
        }
        auto ch = ParseCertificateMessage(cert_body, true);
        if (!ch) co_return std::unexpected(ch.error());
        chain = std::move(*ch);
        step = 3;
      } else if (step == 3 && type == 15) {
        auto verify = ParseCertificateVerify(body, hello_, cfg_.reality.has_value());
        if (!verify) co_return std::unexpected(verify.error());
        Bytes tbs(64, 0x20);
        for (char ch : std::string_view("TLS 1.3, server CertificateVerify")) tbs.push_back(static_cast<std::uint8_t>(ch));
        tbs.push_back(0);
        Bytes h = Digest(md, transcript_);
        tbs.insert(tbs.end(), h.begin(), h.end());
        if (auto s = VerifySignature(chain->certs[0].get(), verify->scheme, tbs, verify->sig, true); !s) co_return std::unexpected(s.error());
        if (auto s = CheckServerCertificate(*chain); !s) co_return std::unexpected(s.error());
        step = 4;
      } else if (step == 4 && type == 20) {
        Bytes key = ExpandLabel(md, s_hs, "finished", {}, hl);
        Bytes want = Hmac(md, key, Digest(md, transcript_));
        if (body.size() != want.size() || CRYPTO_memcmp(body.data(), want.data(), want.size()) != 0) {
          co_return Bad("the server's Finished does not verify", kDecryptError);
        }
        transcript_.insert(transcript_.end(), msg.begin(), msg.end());
        break;
      } else {
        co_return Bad("unexpected handshake message " + std::to_string(type), kUnexpectedMessage);
      }
      transcript_.insert(transcript_.end(), msg.begin(), msg.end());
    }
    if (!c_.hs.empty()) co_return Bad("handshake data after the server's Finished", kUnexpectedMessage);
    if (ech_rejected_) co_return EchRejected();

    Bytes master = Extract(md, ExpandLabel(md, hs, "derived", empty_hash, hl), zeros);
    Bytes th_server = Digest(md, transcript_);
    Bytes c_ap = ExpandLabel(md, master, "c ap traffic", th_server, hl);
    Bytes s_ap = ExpandLabel(md, master, "s ap traffic", th_server, hl);

    if (!ccs_sent_) {
      static constexpr std::uint8_t kCcs[] = {1};
      c_.Queue(20, kCcs);
    }
    c_.wr = Tls13Direction(*c_.suite, c_hs);
    c_.encrypted_wr = true;
    if (cert_requested) {
      // No client certificate here: an empty Certificate.
      Bytes cert = {11, 0, 0, 0};
      cert.push_back(static_cast<std::uint8_t>(request_context.size()));
      cert.insert(cert.end(), request_context.begin(), request_context.end());
      cert.insert(cert.end(), {0, 0, 0});
      cert[3] = static_cast<std::uint8_t>(cert.size() - 4);
      transcript_.insert(transcript_.end(), cert.begin(), cert.end());
      c_.Queue(22, cert);
    }
    Bytes fin = {20, 0, 0, static_cast<std::uint8_t>(hl)};
    Bytes verify = Hmac(md, ExpandLabel(md, c_hs, "finished", {}, hl), Digest(md, transcript_));
    fin.insert(fin.end(), verify.begin(), verify.end());
    c_.Queue(22, fin);
    c_.wr = Tls13Direction(*c_.suite, c_ap);
    c_.rd = Tls13Direction(*c_.suite, s_ap);
    if (ErrorCode ec = co_await c_.Send()) co_return std::unexpected(Fault{ec.message(), 0, adapter::kErrClosed});
    co_return HsStatus{};
  }

  HsStatus ServerExtensions(const std::vector<Extension>& exts) {
    OSTREL_TRY_ASSIGN(auto o, CheckServerExtensions(exts, hello_, c_.version, ech_rejected_));
    if (!o.alpn.empty()) c_.alpn = std::move(o.alpn);
    if (o.max_fragment != 0) c_.max_fragment = std::min(c_.max_fragment, o.max_fragment);
    if (!o.retry_configs.empty()) retry_configs_ = std::move(o.retry_configs);
    return {};
  }

  HsStatus CheckServerCertificate(const Chain& chain) {
    if (cfg_.reality) {
      // A certificate of the REALITY server carries HMAC-SHA512(K, its
      // Ed25519 key) in place of a signature.
      if (IsRealityCertificate(chain.certs[0].get(), reality_key_)) {
        reality_verified_ = true;
        return {};
      }
      // Not the REALITY server: a valid certificate of the real site means
      // the server relayed us there; either way no proxy data goes out.
      if (auto s = VerifyChain(chain, Store(), cfg_.server_name); !s) return s;
      return std::unexpected(Fault{"REALITY authentication failed: the server answered as the real site (wrong "
                                   "public key or short id, or a server that does not know this client)",
                                   0, adapter::kErrTLS});
    }
    if (cfg_.insecure) return {};
    return VerifyChain(chain, Store(), VerifyName());
  }

  X509_STORE* Store() {
    if (!cfg_.roots) system_ = SystemStore();
    return cfg_.roots ? cfg_.roots.get() : system_.get();
  }

  // Puts the id made over the hello with the id zeroed (REALITY's, or the
  // caller's) into the hello and the state.
  HsStatus SealSessionId(Bytes& ch) {
    std::fill(ch.begin() + kSessionIdOffset, ch.begin() + kSessionIdOffset + 32, 0);
    std::array<std::uint8_t, 32> id{};
    if (cfg_.reality) {
      if (auto s = RealitySessionId(ch, id); !s) return s;
    } else {
      auto r = cfg_.session_id(ByteSpan(ch));
      if (!r) return Bad(r.error().message, kInternalError);
      id = *r;
    }
    std::copy(id.begin(), id.end(), ch.begin() + kSessionIdOffset);
    hello_.session_id = id;
    return {};
  }

  HsStatus RealitySessionId(const Bytes& ch, std::array<std::uint8_t, 32>& id) {
    // The standalone X25519 share's key, else the hybrid share's X25519 half.
    KeyShare x{kX25519, nullptr, {}, nullptr};
    for (std::uint16_t group : {kX25519, kX25519MlKem768}) {
      for (const auto& k : hello_.shares) {
        if (!x.key && k.group == group && k.key) x.key = k.key;
      }
    }
    if (!x.key) return Bad("REALITY needs an X25519 key share", kInternalError);
    auto shared = SharedSecret(x, cfg_.reality->public_key);
    if (!shared) return Bad("REALITY: the configured public_key is not usable", kInternalError);
    static constexpr std::string_view kInfo = "REALITY";
    Bytes prk = Extract(EVP_sha256(), ByteSpan(hello_.random.data(), 20), *shared);
    reality_key_ = Expand(EVP_sha256(), prk, cipher::View(kInfo), 32);
    std::uint8_t plain[16] = {};
    std::copy(cfg_.reality->version.begin(), cfg_.reality->version.end(), plain);
    auto now = static_cast<std::uint32_t>(std::time(nullptr));
    plain[4] = static_cast<std::uint8_t>(now >> 24);
    plain[5] = static_cast<std::uint8_t>(now >> 16);
    plain[6] = static_cast<std::uint8_t>(now >> 8);
    plain[7] = static_cast<std::uint8_t>(now);
    std::copy(cfg_.reality->short_id.begin(), cfg_.reality->short_id.end(), plain + 8);
    auto aead = cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, reality_key_);
    if (!aead) return Bad("REALITY: " + aead.error().message, kInternalError);
    aead->Seal(hello_.random.data() + 20, plain, 16, id.data(), ch);
    return {};
  }

  // --- TLS 1.2 ---

  Awaitable<HsStatus> Tls12(const ServerHello& sh) {
    c_.version = kTls12;
    c_.suite = FindSuite(sh.suite);
    const EVP_MD* md = HashOf(*c_.suite);
    auto ems = ParseTls12Extensions(sh);
    if (!ems) co_return std::unexpected(ems.error());
    if (auto s = ServerExtensions(sh.exts); !s) co_return std::unexpected(s.error());

    std::optional<Chain> chain;
    bool cert_requested = false;
    std::uint16_t group = 0;
    Bytes peer_point;
    for (;;) {
      auto m = co_await c_.ReadMessage();
      if (!m) co_return std::unexpected(m.error());
      const Bytes& msg = *m;
      if (msg.empty()) co_return Bad("ChangeCipherSpec before the key exchange", kUnexpectedMessage);
      ByteSpan body = ByteSpan(msg).subspan(4);
      std::uint8_t type = msg[0];
      if (type == 11 && !chain) {
        auto ch = ParseCertificateMessage(body, false);
        if (!ch) co_return std::unexpected(ch.error());
        chain = std::move(*ch);
        if (auto s = CheckServerCertificate(*chain); !s) co_return std::unexpected(s.error());
      } else if (type == 22 && chain && group == 0) {
        // CertificateStatus (OCSP): not used.
      } else if (type == 12 && chain && group == 0) {
        auto ske = ParseServerKeyExchange(body, hello_);
        if (!ske) co_return std::unexpected(ske.error());
        group = ske->group;
        Bytes tbs(hello_.random.begin(), hello_.random.end());
        tbs.insert(tbs.end(), sh.random.begin(), sh.random.end());
        tbs.insert(tbs.end(), ske->params.begin(), ske->params.end());
        if (auto s = VerifySignature(chain->certs[0].get(), ske->signature.scheme, tbs, ske->signature.sig, false); !s) {
          co_return std::unexpected(s.error());
        }
        peer_point.assign(ske->point.begin(), ske->point.end());
      } else if (type == 13 && group != 0) {
        cert_requested = true;
      } else if (type == 14 && group != 0) {
        if (!body.empty()) co_return Bad("malformed ServerHelloDone");
        transcript_.insert(transcript_.end(), msg.begin(), msg.end());
        break;
      } else {
        co_return Bad("unexpected handshake message " + std::to_string(type), kUnexpectedMessage);
      }
      transcript_.insert(transcript_.end(), msg.begin(), msg.end());
    }

    KeyShare share;
    for (const auto& k : hello_.shares) {
      if (k.group == group && k.key) share = k;
    }
    if (!share.key) {
      auto k = NewKeyShare(group);
      if (!k) co_return Bad(k.error().message, kInternalError);
      share = std::move(*k);
    }
    auto pms = SharedSecret(share, peer_point);
    if (!pms) co_return Bad(pms.error().message, kIllegalParameter);

    if (cert_requested) {
      Bytes cert = {11, 0, 0, 3, 0, 0, 0};
      transcript_.insert(transcript_.end(), cert.begin(), cert.end());
      c_.Queue(22, cert);
    }
    Bytes cke = {16, 0, 0, static_cast<std::uint8_t>(share.pub.size() + 1), static_cast<std::uint8_t>(share.pub.size())};
    cke.insert(cke.end(), share.pub.begin(), share.pub.end());
    transcript_.insert(transcript_.end(), cke.begin(), cke.end());
    c_.Queue(22, cke);

    Bytes master;
    if (*ems) {
      master = Prf(md, *pms, "extended master secret", Digest(md, transcript_), 48);
    } else {
      Bytes seed(hello_.random.begin(), hello_.random.end());
      seed.insert(seed.end(), sh.random.begin(), sh.random.end());
      master = Prf(md, *pms, "master secret", seed, 48);
    }
    const std::size_t key_len = cipher::KeySize(c_.suite->aead);
    const std::size_t iv_len = c_.suite->chacha ? 12 : 4;
    Bytes seed(sh.random.begin(), sh.random.end());
    seed.insert(seed.end(), hello_.random.begin(), hello_.random.end());
    Bytes block = Prf(md, master, "key expansion", seed, 2 * key_len + 2 * iv_len);
    auto make = [&](std::size_t key_at, std::size_t iv_at) {
      Direction d;
      d.aead.emplace(std::move(*cipher::Aead::New(c_.suite->aead, ByteSpan(block).subspan(key_at, key_len))));
      std::copy(block.begin() + static_cast<std::ptrdiff_t>(iv_at),
                block.begin() + static_cast<std::ptrdiff_t>(iv_at + iv_len), d.iv.begin());
      d.explicit_nonce = !c_.suite->chacha;
      return d;
    };
    static constexpr std::uint8_t kCcs[] = {1};
    c_.Queue(20, kCcs);
    c_.wr = make(0, 2 * key_len);
    c_.encrypted_wr = true;
    Bytes fin = {20, 0, 0, 12};
    Bytes verify = Prf(md, master, "client finished", Digest(md, transcript_), 12);
    fin.insert(fin.end(), verify.begin(), verify.end());
    transcript_.insert(transcript_.end(), fin.begin(), fin.end());
    c_.Queue(22, fin);
    if (ErrorCode ec = co_await c_.Send()) co_return std::unexpected(Fault{ec.message(), 0, adapter::kErrClosed});

    // [NewSessionTicket], ChangeCipherSpec, Finished.
    for (;;) {
      auto m = co_await c_.ReadMessage();
      if (!m) co_return std::unexpected(m.error());
      if (m->empty()) break;
      if ((*m)[0] != 4) co_return Bad("expected the server's ChangeCipherSpec", kUnexpectedMessage);
      transcript_.insert(transcript_.end(), m->begin(), m->end());
    }
    if (!c_.hs.empty()) co_return Bad("handshake data before ChangeCipherSpec", kUnexpectedMessage);
    c_.rd = make(key_len, 2 * key_len + iv_len);
    c_.encrypted_rd = true;
    auto m = co_await c_.ReadMessage();
    if (!m) co_return std::unexpected(m.error());
    Bytes want = Prf(md, master, "server finished", Digest(md, transcript_), 12);
    if (m->size() != 16 || (*m)[0] != 20 || CRYPTO_memcmp(m->data() + 4, want.data(), 12) != 0) {
      co_return Bad("the server's Finished does not verify", kDecryptError);
    }
    co_return HsStatus{};
  }

  const Config& cfg_;
  Conn& c_;
  HelloState hello_;
  Bytes transcript_;
  bool ccs_sent_ = false;
  std::uint16_t hrr_suite_ = 0;
  Bytes reality_key_;
  bool reality_verified_ = false;
  std::shared_ptr<X509_STORE> system_;
  // ECH: the config used, the inner hello while the server has not
  // answered, whether it rejected and the configs it sent then.
  ech::Config ech_config_;
  std::optional<HelloState> inner_;
  Bytes inner_hello_;
  bool ech_rejected_ = false;
  Bytes retry_configs_;
  std::optional<hpke::Context> ech_context_;  // sealed the first inner hello; seals the second
  bool ech_hrr_ = false, ech_hrr_accepted_ = false;
};

// --- the stream ---

class UtlsStream final : public Stream {
 public:
  explicit UtlsStream(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~UtlsStream() override { Close(); }

  Executor GetExecutor() override { return c_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = c_;
    auto* out = static_cast<std::uint8_t*>(buf.data());
    std::size_t n = 0;
    for (;;) {
      if (c->closed || c->detached) co_return IoResult{asio::error::operation_aborted, 0};
      if (c->plain_pos < c->plain_end) {
        std::size_t k = std::min(buf.size() - n, c->plain_end - c->plain_pos);
        std::memcpy(out + n, c->in.buf.data() + c->plain_pos, k);
        c->plain_pos += k;
        n += k;
        // Go on with records already here, without waiting for the network.
        if (n == buf.size() || !c->RecordBuffered() || c->one_record) break;
        continue;
      }
      if (n > 0 && !c->RecordBuffered()) break;
      if (c->read_err) co_return IoResult{c->read_err, 0};
      Conn::Record r = co_await c->ReadRecord();
      if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
      if (r.ec) {
        if (r.alert) (void)co_await SendAlert(*c, r.alert);
        c->read_err = r.ec == wire::MakeError(wire::Errc::kClosedBeforeAnswer) ? ErrorCode(asio::error::eof) : r.ec;
        continue;
      }
      if (r.type == 23) {
        c->plain_pos = static_cast<std::size_t>(r.data - c->in.buf.data());
        c->plain_end = c->plain_pos + r.n;
      } else if (r.type == 21) {
        c->read_err = r.n >= 2 && r.data[1] == 0 ? ErrorCode(asio::error::eof)
                                                 : wire::MakeError(wire::Errc::kBadResponse);
      } else if (r.type == 22) {
        if (ErrorCode ec = co_await PostHandshake(c, r)) c->read_err = ec;
      } else {
        (void)co_await SendAlert(*c, kUnexpectedMessage);
        c->read_err = wire::MakeError(wire::Errc::kBadResponse);
      }
      if (n > 0 && c->read_err) break;  // the error comes with the next read
    }
    co_return IoResult{{}, n};
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = c_;
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    if (c->write_shut) co_return ErrorCode(asio::error::shut_down);
    if (!co_await c->write_mu.Lock()) co_return ErrorCode(asio::error::operation_aborted);
    ByteSpan left(static_cast<const std::uint8_t*>(data.data()), data.size());
    ErrorCode ec;
    while (!left.empty() && !ec) {
      // Slices of up to 64 KiB go out in one write each.
      std::size_t n = std::min<std::size_t>(left.size(), 4 * kMaxPlain);
      c->Queue(23, left.first(n));
      left = left.subspan(n);
      ec = co_await c->Send();
    }
    c->write_mu.Unlock();
    co_return ec;
  }

  void ShutdownWrite() override {
    auto c = c_;
    if (c->closed || c->write_shut) return;
    c->write_shut = true;
    wire::SpawnDetached(GetExecutor(), [c]() -> Awaitable<void> {
      if (!co_await c->write_mu.Lock()) co_return;
      c->QueueAlert(0);
      ErrorCode ec = co_await c->Send();
      c->write_mu.Unlock();
      if (!ec && !c->closed) c->inner->ShutdownWrite();
    });
  }

  void Close() override {
    if (c_->closed) return;
    c_->closed = true;
    c_->write_mu.Close();
    c_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return c_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return c_->inner->RemoteAddress(); }

  const Conn& conn() const { return *c_; }
  Conn& conn() { return *c_; }

 private:
  // Returns a value on purpose: as an Awaitable<void> awaited from
  // ReadSome, g++ 12 resumed this frame after freeing it (an alert after
  // the handshake crashed the reader).
  static Awaitable<ErrorCode> SendAlert(Conn& c, std::uint8_t alert) {
    if (c.write_shut) co_return ErrorCode(asio::error::shut_down);
    if (!co_await c.write_mu.Lock()) co_return ErrorCode(asio::error::operation_aborted);
    c.QueueAlert(alert);
    ErrorCode ec = co_await c.Send();
    c.write_mu.Unlock();
    co_return ec;
  }

  // Handshake messages after the handshake: tickets (ignored), KeyUpdate,
  // a TLS 1.2 HelloRequest (ignored: no renegotiation).
  static Awaitable<ErrorCode> PostHandshake(std::shared_ptr<Conn> c, const Conn::Record& r) {
    c->hs.Append(ByteSpan(r.data, r.n));
    for (;;) {
      auto next = c->hs.Next();
      if (!next) co_return wire::MakeError(wire::Errc::kTooLarge);
      if (!*next) break;
      PostMessage kind = ClassifyPostHandshake(**next, c->version);
      if (kind == PostMessage::kUnexpected) co_return wire::MakeError(wire::Errc::kBadResponse);
      if (kind == PostMessage::kIgnored) continue;
      if (!c->hs.empty()) co_return wire::MakeError(wire::Errc::kBadResponse);  // a KeyUpdate ends its record
      const EVP_MD* md = HashOf(*c->suite);
      auto hl = static_cast<std::size_t>(EVP_MD_get_size(md));
      c->rd = Tls13Direction(*c->suite, ExpandLabel(md, c->rd.secret, "traffic upd", {}, hl));
      if (kind == PostMessage::kKeyUpdateRequested && !c->write_shut) {
        if (!co_await c->write_mu.Lock()) co_return ErrorCode(asio::error::operation_aborted);
        static constexpr std::uint8_t kUpdate[] = {24, 0, 0, 1, 0};
        c->Queue(22, kUpdate);
        c->wr = Tls13Direction(*c->suite, ExpandLabel(md, c->wr.secret, "traffic upd", {}, hl));
        ErrorCode ec = co_await c->Send();
        c->write_mu.Unlock();
        if (ec) co_return ec;
      }
    }
    co_return ErrorCode{};
  }

  std::shared_ptr<Conn> c_;
};

Awaitable<failure::Result<StreamPtr>> RunHandshake(Config config, StreamPtr inner) {
  if (config.ech_configs.empty() && config.ech_lookup) {
    const std::string& name = config.ech_query_name.empty() ? config.server_name : config.ech_query_name;
    auto found = co_await config.ech_lookup->Get(co_await asio::this_coro::executor, name);
    if (found && found->empty()) {
      found = std::unexpected(adapter::CodedError(
          adapter::kErrTLS, "ech: " + name + " publishes no ECH configs (no HTTPS record with \"ech\"); "
                            "the connection is refused rather than made without ECH"));
    }
    if (!found) {
      inner->Close();
      failure::Error e = found.error();
      e.message = "tls handshake with " + config.server_name + ": " + e.message;
      co_return std::unexpected(std::move(e));
    }
    config.ech_configs = std::move(*found);
  }
  auto conn = std::make_shared<Conn>(std::move(inner));
  auto stream = std::make_unique<UtlsStream>(conn);
  Handshaker hs(config, *conn);
  auto r = co_await hs.Run();
  if (!r) {
    if (r.error().alert != 0 && !conn->closed) {
      conn->out.clear();
      conn->QueueAlert(r.error().alert);
      (void)co_await conn->Send();
    }
    stream->Close();
    co_return std::unexpected(
        adapter::CodedError(r.error().code, "tls handshake with " + config.server_name + ": " + r.error().reason));
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace

Awaitable<failure::Result<StreamPtr>> Handshake(Config config, StreamPtr inner) {
  if (config.timeout.count() <= 0) co_return co_await RunHandshake(std::move(config), std::move(inner));
  std::string name = config.server_name;
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(config.timeout);
  auto r = co_await WithTimeout(RunHandshake(std::move(config), std::move(inner)), limit);
  if (!r) co_return std::unexpected(adapter::TimeoutError("tls handshake with " + name));
  co_return std::move(*r);
}

failure::Result<std::shared_ptr<X509_STORE>> StoreFromPem(std::string_view pem) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store.get(), cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return failure::Fail("tls: no PEM certificate in the trusted certificate");
  return store;
}

failure::Result<RealityKey> ParseRealityKey(std::string_view public_key, std::string_view short_id,
                                            std::string_view path) {
  RealityKey k;
  auto key = b64::DecodeAny(public_key);
  if (!key || key->size() != 32) {
    return failure::Fail(std::string(path) + ".public_key: expected 32 bytes in base64url");
  }
  std::copy(key->begin(), key->end(), k.public_key.begin());
  if (short_id.size() > 16 || short_id.size() % 2 != 0) {
    return failure::Fail(std::string(path) + ".short_id: expected an even number of hex digits, at most 16");
  }
  for (std::size_t i = 0; i < short_id.size(); i += 2) {
    int hi = text::HexValue(short_id[i]), lo = text::HexValue(short_id[i + 1]);
    if (hi < 0 || lo < 0) return failure::Fail(std::string(path) + ".short_id: not hexadecimal");
    k.short_id[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return k;
}

std::string NegotiatedAlpn(adapter::Stream* stream) {
  if (auto* s = dynamic_cast<UtlsStream*>(stream)) return s->conn().alpn;
  return {};
}

std::uint16_t NegotiatedVersion(adapter::Stream* stream) {
  if (auto* s = dynamic_cast<UtlsStream*>(stream)) return s->conn().version;
  return 0;
}

void OneRecordPerRead(adapter::Stream* stream) {
  if (auto* s = dynamic_cast<UtlsStream*>(stream)) s->conn().one_record = true;
}

adapter::Stream* RawLayer(adapter::Stream* stream) {
  if (auto* s = dynamic_cast<UtlsStream*>(stream)) return s->conn().inner.get();
  return nullptr;
}

std::vector<std::uint8_t> TakeUnread(adapter::Stream* stream) {
  auto* s = dynamic_cast<UtlsStream*>(stream);
  if (s == nullptr) return {};
  Conn& c = s->conn();
  const auto* b = c.in.buf.data();
  std::vector<std::uint8_t> out(b + c.plain_pos, b + c.plain_end);
  out.insert(out.end(), b + c.in.pos, b + c.in.end);
  c.plain_pos = c.plain_end = 0;
  c.in.pos = c.in.end = 0;
  c.detached = true;
  return out;
}

}  // namespace ostrel::proxycore::utls
