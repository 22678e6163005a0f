#include "internal/proxycore/tls/tls.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <boost/asio/ssl/error.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/ech.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::tls {

using adapter::IoResult;
using adapter::KeyPath;
using adapter::Stream;
using adapter::StreamPtr;

namespace {

constexpr std::string_view kFingerprints[] = {"chrome", "firefox", "edge", "safari", "360",
                                              "qq", "ios", "android", "random", "randomized"};

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) {
    s += l;
    if (s.empty() || s.back() != '\n') s.push_back('\n');
  }
  return s;
}

struct ClientFields {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  adapter::TextList alpn;
  std::string min_version;
  std::string max_version;
  adapter::TextList cipher_suites;
  adapter::TextList certificate;  // PEM lines
  std::string certificate_path;
  adapter::TextList client_certificate;
  std::string client_certificate_path;
  adapter::TextList client_key;
  std::string client_key_path;
  tree::Tree utls;
  tree::Tree reality;
  tree::Tree ech;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("enabled", &ClientFields::enabled),
      tree::Omitempty("server_name", &ClientFields::server_name),
      tree::Omitempty("insecure", &ClientFields::insecure),
      tree::Omitempty("alpn", &ClientFields::alpn),
      tree::Omitempty("min_version", &ClientFields::min_version),
      tree::Omitempty("max_version", &ClientFields::max_version),
      tree::Omitempty("cipher_suites", &ClientFields::cipher_suites),
      tree::Omitempty("certificate", &ClientFields::certificate),
      tree::Omitempty("certificate_path", &ClientFields::certificate_path),
      tree::Omitempty("client_certificate", &ClientFields::client_certificate),
      tree::Omitempty("client_certificate_path", &ClientFields::client_certificate_path),
      tree::Omitempty("client_key", &ClientFields::client_key),
      tree::Omitempty("client_key_path", &ClientFields::client_key_path),
      tree::Omitempty("utls", &ClientFields::utls),
      tree::Omitempty("reality", &ClientFields::reality),
      tree::Omitempty("ech", &ClientFields::ech)};
};

struct EchFields {
  bool enabled = false;
  adapter::TextList config;  // PEM lines
  std::string query_server_name;
  static constexpr auto kFields = std::tuple{tree::Omitempty("enabled", &EchFields::enabled),
                                             tree::Omitempty("config", &EchFields::config),
                                             tree::Omitempty("query_server_name", &EchFields::query_server_name)};
};

struct RealityFields {
  bool enabled = false;
  std::string public_key;
  std::string short_id;
  static constexpr auto kFields = std::tuple{tree::Omitempty("enabled", &RealityFields::enabled),
                                             tree::Omitempty("public_key", &RealityFields::public_key),
                                             tree::Omitempty("short_id", &RealityFields::short_id)};
};

struct UTLSFields {
  bool enabled = false;
  std::string fingerprint;
  static constexpr auto kFields = std::tuple{tree::Omitempty("enabled", &UTLSFields::enabled),
                                             tree::Omitempty("fingerprint", &UTLSFields::fingerprint)};
};

failure::Result<int> ParseVersion(std::string_view path, std::string_view key, const std::string& v) {
  if (v.empty()) return 0;
  if (v == "1.2") return TLS1_2_VERSION;
  if (v == "1.3") return TLS1_3_VERSION;
  if (v == "1.0" || v == "1.1") {
    return failure::Fail(KeyPath(path, key) + ": TLS " + v + " is not offered (1.2 and 1.3 are)");
  }
  return failure::Fail(KeyPath(path, key) + ": unknown TLS version \"" + v + "\"");
}

Browser BrowserOf(std::string_view fp) {
  if (fp.empty()) return Browser::kNone;
  if (fp == "firefox") return Browser::kFirefox;
  if (fp == "safari" || fp == "ios") return Browser::kSafari;
  if (fp == "edge") return Browser::kEdge;
  if (fp == "random" || fp == "randomized") {
    static constexpr Browser kPick[] = {Browser::kChrome, Browser::kFirefox, Browser::kSafari, Browser::kEdge};
    return kPick[cipher::RandomU32() % 4];
  }
  return Browser::kChrome;  // chrome, 360, qq, android: Chromium-based stacks
}

// --- browser shapes ---

struct Shape {
  const char* tls13;   // TLS 1.3 suites, in the browser's order
  const char* tls12;   // TLS 1.2 suites
  const char* groups;
  const char* sigalgs;
};

const Shape& ShapeOf(Browser b) {
  static const Shape kChrome = {
      "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
      "X25519:P-256:P-384",
      "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
      "rsa_pss_rsae_sha512:RSA+SHA512"};
  static const Shape kFirefox = {
      "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384",
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
      "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA",
      "X25519:P-256:P-384:P-521:ffdhe2048:ffdhe3072",
      "ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:"
      "RSA+SHA256:RSA+SHA384:RSA+SHA512"};
  static const Shape kSafari = {
      "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256",
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305:"
      "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:"
      "AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA:AES128-SHA",
      "X25519:P-256:P-384:P-521",
      "ECDSA+SHA256:rsa_pss_rsae_sha256:RSA+SHA256:ECDSA+SHA384:rsa_pss_rsae_sha384:RSA+SHA384:"
      "rsa_pss_rsae_sha512:RSA+SHA512"};
  switch (b) {
    case Browser::kFirefox: return kFirefox;
    case Browser::kSafari: return kSafari;
    default: return kChrome;
  }
}

std::string OpenSslErrors() {
  std::string s;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!s.empty()) s += "; ";
    const char* reason = ERR_reason_error_string(e);
    s += reason ? reason : buf;
  }
  return s;
}

failure::Result<std::string> ReadFile(const std::string& path, std::string_view what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return failure::Fail("tls: cannot read " + std::string(what) + " " + path + ": " + std::strerror(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

failure::Status AddRoots(SSL_CTX* ctx, const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  BIO_free(bio);
  ERR_clear_error();
  if (added == 0) return failure::Fail("tls: no PEM certificate in the trusted certificate");
  return {};
}

}  // namespace

failure::Result<ClientOptions> DecodeClientOptions(const tree::Tree& o, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<ClientFields>(o, path));
  ClientOptions out;
  out.enabled = f.enabled;
  out.server_name = std::move(f.server_name);
  out.insecure = f.insecure;
  out.alpn = std::move(f.alpn.items);
  out.min_version = std::move(f.min_version);
  out.max_version = std::move(f.max_version);
  out.cipher_suites = std::move(f.cipher_suites.items);
  out.certificate = JoinLines(f.certificate.items);
  out.certificate_path = std::move(f.certificate_path);
  out.client_certificate = JoinLines(f.client_certificate.items);
  out.client_certificate_path = std::move(f.client_certificate_path);
  out.client_key = JoinLines(f.client_key.items);
  out.client_key_path = std::move(f.client_key_path);

  OSTREL_TRY_ASSIGN(auto min, ParseVersion(path, "min_version", out.min_version));
  OSTREL_TRY_ASSIGN(auto max, ParseVersion(path, "max_version", out.max_version));
  if (min != 0 && max != 0 && min > max) {
    return failure::Fail(KeyPath(path, "min_version") + ": above max_version");
  }

  if (!f.reality.is_null()) {
    const std::string rpath = KeyPath(path, "reality");
    OSTREL_TRY_ASSIGN(auto r, adapter::DecodeStrict<RealityFields>(f.reality, rpath));
    if (r.enabled) {
      OSTREL_TRY_ASSIGN(auto key, utls::ParseRealityKey(r.public_key, r.short_id, rpath));
      out.reality = key;
    }
  }
  if (!f.ech.is_null()) {
    const std::string epath = KeyPath(path, "ech");
    OSTREL_TRY_ASSIGN(auto e, adapter::DecodeStrict<EchFields>(f.ech, epath));
    if (e.enabled && e.config.items.empty()) {
      if (out.reality) return failure::Fail(epath + ": cannot be combined with \"reality\"");
      out.ech_from_dns = true;
      out.ech_query_name = std::move(e.query_server_name);
    } else if (e.enabled) {
      auto list = utls::ech::ConfigListFromPem(JoinLines(e.config.items));
      if (list) {
        if (auto usable = utls::ech::ParseConfigList(*list); !usable) list = std::unexpected(usable.error());
      }
      if (!list) return failure::Fail(KeyPath(epath, "config") + ": " + list.error().message);
      if (out.reality) return failure::Fail(epath + ": cannot be combined with \"reality\"");
      out.ech_configs = std::move(*list);
    }
  }
  if (!f.utls.is_null()) {
    const std::string upath = KeyPath(path, "utls");
    OSTREL_TRY_ASSIGN(auto u, adapter::DecodeStrict<UTLSFields>(f.utls, upath));
    if (u.enabled) {
      std::string fp = u.fingerprint.empty() ? "chrome" : u.fingerprint;
      if (std::find(std::begin(kFingerprints), std::end(kFingerprints), fp) == std::end(kFingerprints)) {
        return failure::Fail(KeyPath(upath, "fingerprint") + ": unknown uTLS fingerprint \"" + fp + "\"");
      }
      out.fingerprint = fp;
    }
  }
  // REALITY and ECH need a browser's hello.
  if ((out.reality || !out.ech_configs.empty() || out.ech_from_dns) && out.fingerprint.empty()) {
    out.fingerprint = "chrome";
  }
  return out;
}

namespace {

// Our own client makes the handshake unless an option only OpenSSL's has
// is set.
bool UsesOwnClient(const ClientOptions& o) {
  if (!o.enabled) return false;
  if (o.reality || !o.ech_configs.empty() || o.ech_from_dns) return true;
  return !o.fingerprint.empty() && o.cipher_suites.empty() && o.max_version != "1.2" &&
         o.client_certificate.empty() && o.client_certificate_path.empty() && o.client_key.empty() &&
         o.client_key_path.empty();
}

}  // namespace

std::optional<std::string> FingerprintWarning(const ClientOptions& options) {
  if (!options.enabled || options.fingerprint.empty() || UsesOwnClient(options)) return std::nullopt;
  return "tls: uTLS fingerprint \"" + options.fingerprint +
         "\" is approximated: with cipher_suites, a client certificate or max_version 1.2 OpenSSL makes the "
         "handshake; it orders the cipher suites, groups and signature algorithms and sets ALPN as the browser "
         "does, but cannot reproduce its whole ClientHello";
}

// ---------------------------------------------------------------------------

constexpr std::size_t kInMin = 16 * 1024 + 512;  // one whole record
constexpr std::size_t kInMax = 512 * 1024;

// A read-only source BIO over a stream's in_buf: OpenSSL takes records
// straight from the bytes the network read brought, without the copy into
// a memory BIO.
struct InSource {
  std::vector<std::uint8_t>* buf;
  std::size_t* pos;
  std::size_t* end;
};

int InSourceRead(BIO* b, char* out, int len) {
  auto* src = static_cast<InSource*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  std::size_t avail = *src->end - *src->pos;
  if (avail == 0) {
    BIO_set_retry_read(b);
    return -1;
  }
  std::size_t n = std::min(avail, static_cast<std::size_t>(len));
  std::memcpy(out, src->buf->data() + *src->pos, n);
  *src->pos += n;
  return static_cast<int>(n);
}

long InSourceCtrl(BIO* b, int cmd, long /*num*/, void* /*ptr*/) {
  auto* src = static_cast<InSource*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_PENDING: return static_cast<long>(*src->end - *src->pos);
    case BIO_CTRL_FLUSH: return 1;
    default: return 0;
  }
}

int InSourceDestroy(BIO* b) {
  delete static_cast<InSource*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* InSourceMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel tls in");
    BIO_meth_set_read(meth, InSourceRead);
    BIO_meth_set_ctrl(meth, InSourceCtrl);
    BIO_meth_set_destroy(meth, InSourceDestroy);
    return meth;
  }();
  return m;
}

// The store is made at once and filled on the first handshake that needs
// it: checking a document never pays for reading the roots.
struct TrustStore::Impl {
  X509_STORE* store = nullptr;
  mutable std::once_flag once;
  mutable std::string error;  // empty once the roots are in
  ~Impl() { X509_STORE_free(store); }

  failure::Status Load() const {
    std::call_once(once, [this] {
      if (X509_STORE_set_default_paths(store) != 1) {
        error = "tls: cannot load the system certificate store: " + OpenSslErrors();
      }
    });
    if (!error.empty()) return failure::Fail(error);
    return {};
  }
};

TrustStore::TrustStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TrustStore::~TrustStore() = default;

failure::Result<std::shared_ptr<const TrustStore>> SystemTrustStore() {
  static std::mutex mu;
  static std::weak_ptr<const TrustStore> shared;
  std::lock_guard lock(mu);
  if (auto held = shared.lock()) return held;
  auto impl = std::make_unique<TrustStore::Impl>();
  impl->store = X509_STORE_new();
  if (impl->store == nullptr) {
    return failure::Fail("tls: cannot load the system certificate store: " + OpenSslErrors());
  }
  std::shared_ptr<const TrustStore> store(new TrustStore(std::move(impl)));
  shared = store;
  return store;
}

struct Client::Impl {
  std::shared_ptr<SSL_CTX> ctx;  // shared by clients of the same settings
  std::shared_ptr<const TrustStore> roots;  // the system store, when used
  std::string server_name;  // checked against the certificate
  bool server_is_ip = false;
  bool verify = true;
  std::vector<std::uint8_t> alpn_wire;
  std::optional<utls::Config> own;  // our own client makes the handshake (exact browser hello, REALITY, ECH)
  // ECH retry configs a server sent, for the next handshake only.
  struct EchRetry {
    std::mutex mu;
    std::vector<std::uint8_t> list;
  };
  std::shared_ptr<EchRetry> ech_retry = std::make_shared<EchRetry>();
};

class TlsStream final : public Stream {
 public:
  struct Core {
    StreamPtr inner;
    SSL* ssl = nullptr;
    BIO* rbio = nullptr;  // network -> OpenSSL: reads in_buf[in_pos, in_end)
    BIO* wbio = nullptr;  // OpenSSL -> network
    // Network bytes OpenSSL has not taken yet. The buffer doubles while
    // network reads fill it and halves after a run of short ones.
    std::vector<std::uint8_t> in_buf = std::vector<std::uint8_t>(kInMin);
    std::size_t in_pos = 0, in_end = 0;
    adapter::ReadSizer in_sizer{kInMin, kInMax};
    ErrorCode read_err;  // met after bytes were handed on; the next read reports it
    std::vector<std::uint8_t> out_buf;
    bool flushing = false;
    bool closed = false;
    bool write_shut = false;
    asio::steady_timer flush_done;

    explicit Core(StreamPtr s) : inner(std::move(s)), flush_done(inner->GetExecutor(), asio::steady_timer::time_point::max()) {}
    ~Core() {
      if (ssl) SSL_free(ssl);
    }

    // Writes out everything OpenSSL has produced. One coroutine writes at a
    // time; others wait for it and then send what is left.
    Awaitable<ErrorCode> Flush() {
      while (flushing && !closed) co_await flush_done.async_wait(kUseAwaitable);
      if (closed) co_return ErrorCode(asio::error::operation_aborted);
      flushing = true;
      ErrorCode ec;
      while (!ec && BIO_ctrl_pending(wbio) > 0) {
        std::size_t n = BIO_ctrl_pending(wbio);
        if (out_buf.size() < n) out_buf.resize(n);
        int got = BIO_read(wbio, out_buf.data(), static_cast<int>(n));
        if (got <= 0) break;
        ec = co_await inner->WriteAll(asio::buffer(out_buf.data(), static_cast<std::size_t>(got)));
      }
      flushing = false;
      flush_done.cancel();
      co_return ec;
    }

    // Reads more bytes from the network for OpenSSL.
    Awaitable<ErrorCode> Feed() {
      std::size_t left = in_end - in_pos;
      if (left == 0) {
        in_pos = in_end = 0;
      } else if (in_pos > 0) {
        std::memmove(in_buf.data(), in_buf.data() + in_pos, left);
        in_pos = 0;
        in_end = left;
      }
      std::size_t room = in_buf.size() - in_end;
      IoResult r = co_await inner->ReadSome(asio::buffer(in_buf.data() + in_end, room));
      if (r.ec) co_return r.ec;
      in_end += r.n;
      if (std::size_t next = in_sizer.Next(in_buf.size(), r.n, room, in_end); next != in_buf.size()) {
        in_buf.resize(next);
        if (next < in_buf.capacity()) in_buf.shrink_to_fit();
      }
      co_return ErrorCode{};
    }

    ErrorCode SslError(int ret) {
      int e = SSL_get_error(ssl, ret);
      if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
      unsigned long err = ERR_peek_last_error();
      ERR_clear_error();
      if (err != 0) return ErrorCode(static_cast<int>(err), asio::error::get_ssl_category());
      if (e == SSL_ERROR_SYSCALL) return asio::error::eof;  // the peer closed without close_notify
      return wire::MakeError(wire::Errc::kHandshake);
    }
  };

  explicit TlsStream(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~TlsStream() override = default;

  Executor GetExecutor() override { return core_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = core_;
    for (;;) {
      if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
      if (c->read_err) co_return IoResult{c->read_err, 0};
      ERR_clear_error();
      std::size_t n = 0;
      int r = SSL_read_ex(c->ssl, buf.data(), buf.size(), &n);
      if (r == 1) {
        // Records already received go on in the same call; a failure among
        // them is kept for the next one.
        auto* p = static_cast<std::uint8_t*>(buf.data());
        while (n < buf.size() && (SSL_pending(c->ssl) > 0 || BIO_ctrl_pending(c->rbio) > 0)) {
          std::size_t more = 0;
          ERR_clear_error();
          int r2 = SSL_read_ex(c->ssl, p + n, buf.size() - n, &more);
          if (r2 != 1) {
            if (SSL_get_error(c->ssl, r2) != SSL_ERROR_WANT_READ) c->read_err = c->SslError(r2);
            ERR_clear_error();
            break;
          }
          n += more;
        }
        if (BIO_ctrl_pending(c->wbio) > 0) (void)co_await c->Flush();  // key updates, alerts
        co_return IoResult{{}, n};
      }
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (BIO_ctrl_pending(c->wbio) > 0) {
          if (ErrorCode ec = co_await c->Flush()) co_return IoResult{ec, 0};
        }
        if (ErrorCode ec = co_await c->Feed()) co_return IoResult{ec, 0};
        continue;
      }
      co_return IoResult{c->SslError(r), 0};
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = core_;
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    if (c->write_shut) co_return ErrorCode(asio::error::shut_down);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
      // Bounded slices keep the pending output (and its copy) small.
      std::size_t slice = std::min<std::size_t>(left, 64 * 1024);
      std::size_t n = 0;
      ERR_clear_error();
      int r = SSL_write_ex(c->ssl, p, slice, &n);
      if (r != 1) co_return c->SslError(r);
      p += n;
      left -= n;
      if (ErrorCode ec = co_await c->Flush()) co_return ec;
    }
    co_return ErrorCode{};
  }

  void ShutdownWrite() override {
    auto c = core_;
    if (c->closed || c->write_shut) return;
    c->write_shut = true;
    SSL_shutdown(c->ssl);  // queues close_notify
    wire::SpawnDetached(GetExecutor(), [c]() -> Awaitable<void> {
      if (!co_await c->Flush()) c->inner->ShutdownWrite();
    });
  }

  void Close() override {
    if (core_->closed) return;
    core_->closed = true;
    core_->flush_done.cancel();
    core_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return core_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->inner->RemoteAddress(); }

  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(core_->ssl, &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // The handshake; failures with a readable reason.
  Awaitable<failure::Status> Handshake(const std::string& server_name) {
    auto c = core_;
    for (;;) {
      ERR_clear_error();
      int r = SSL_do_handshake(c->ssl);
      if (r == 1) {
        if (ErrorCode ec = co_await c->Flush()) co_return std::unexpected(Failure(server_name, ec, ""));
        co_return failure::Status{};
      }
      int e = SSL_get_error(c->ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        if (ErrorCode ec = co_await c->Flush()) co_return std::unexpected(Failure(server_name, ec, ""));
        if (ErrorCode ec = co_await c->Feed()) {
          co_return std::unexpected(Failure(server_name, ec, ec == asio::error::eof ? "the server closed the connection" : ""));
        }
        continue;
      }
      std::string reason;
      std::string_view code = adapter::kErrProtocol;
      long vr = SSL_get_verify_result(c->ssl);
      if (vr != X509_V_OK) {
        code = adapter::kErrTLS;
        ERR_clear_error();
        reason = std::string("certificate verify failed: ") + X509_verify_cert_error_string(vr);
      } else {
        reason = OpenSslErrors();
        if (reason.empty()) reason = e == SSL_ERROR_SYSCALL ? "the server closed the connection" : "handshake failed";
      }
      // Send a pending alert, if any, before giving up.
      (void)co_await c->Flush();
      co_return std::unexpected(adapter::CodedError(code, "tls handshake with " + server_name + ": " + reason));
    }
  }

 private:
  static failure::Error Failure(const std::string& server_name, const ErrorCode& ec, std::string_view reason) {
    failure::Error e = wire::ToFailure("tls handshake with " + server_name, ec);
    if (!reason.empty()) e.message = "tls handshake with " + server_name + ": " + std::string(reason);
    return e;
  }

  std::shared_ptr<Core> core_;
};

std::string NegotiatedAlpn(adapter::Stream* stream) {
  if (auto* t = dynamic_cast<TlsStream*>(stream)) return t->Alpn();
  return utls::NegotiatedAlpn(stream);
}

Client::Client(std::unique_ptr<Impl> impl, std::string server_name, Browser browser)
    : impl_(std::move(impl)), server_name_(std::move(server_name)), browser_(browser) {}
Client::~Client() = default;

namespace {

// An SSL_CTX for the options: versions, the browser's shape, cipher
// suites, trusted roots and the client certificate. Per-connection things
// (server name, ALPN) are set on each SSL.
failure::Result<std::shared_ptr<SSL_CTX>> NewContext(const ClientOptions& o, Browser browser,
                                                     std::shared_ptr<const TrustStore>& system_roots) {
  std::shared_ptr<SSL_CTX> owner(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX* ctx = owner.get();
  if (ctx == nullptr) return failure::Fail("tls: " + OpenSslErrors());

  auto min = ParseVersion("", "min_version", o.min_version);
  auto max = ParseVersion("", "max_version", o.max_version);
  SSL_CTX_set_min_proto_version(ctx, min && *min ? *min : TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, max && *max ? *max : TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

  if (browser != Browser::kNone) {
    const Shape& sh = ShapeOf(browser);
    SSL_CTX_set_ciphersuites(ctx, sh.tls13);
    SSL_CTX_set_cipher_list(ctx, sh.tls12);
    SSL_CTX_set1_groups_list(ctx, sh.groups);
    SSL_CTX_set1_sigalgs_list(ctx, sh.sigalgs);
    SSL_CTX_set_options(ctx, SSL_OP_TLSEXT_PADDING);  // browsers pad the ClientHello
    ERR_clear_error();
  }
  if (!o.cipher_suites.empty()) {
    // IANA names to OpenSSL's: look each up among the suites OpenSSL has.
    std::string v12, v13;
    STACK_OF(SSL_CIPHER)* all = SSL_CTX_get_ciphers(ctx);
    SSL* probe = SSL_new(ctx);
    SSL_set_cipher_list(probe, "ALL:COMPLEMENTOFALL");
    STACK_OF(SSL_CIPHER)* every = SSL_get_ciphers(probe);
    (void)all;
    for (const auto& name : o.cipher_suites) {
      const SSL_CIPHER* found = nullptr;
      for (int i = 0; i < sk_SSL_CIPHER_num(every); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(every, i);
        if (name == SSL_CIPHER_standard_name(c) || name == SSL_CIPHER_get_name(c)) found = c;
      }
      if (found == nullptr) {
        SSL_free(probe);
        return failure::Fail("tls: unknown cipher suite \"" + name + "\"");
      }
      std::string& list = std::strcmp(SSL_CIPHER_get_version(found), "TLSv1.3") == 0 ? v13 : v12;
      if (!list.empty()) list += ":";
      list += SSL_CIPHER_get_name(found);
    }
    SSL_free(probe);
    if (!v13.empty()) SSL_CTX_set_ciphersuites(ctx, v13.c_str());
    if (!v12.empty() && SSL_CTX_set_cipher_list(ctx, v12.c_str()) != 1) {
      return failure::Fail("tls: cipher suites: " + OpenSslErrors());
    }
  }

  if (!o.insecure) {
    std::string roots = o.certificate;
    if (!o.certificate_path.empty()) {
      OSTREL_TRY_ASSIGN(auto r, ReadFile(o.certificate_path, "certificate"));
      roots += r;
    }
    if (!roots.empty()) {
      OSTREL_RETURN_IF_ERROR(AddRoots(ctx, roots));
    } else {
      OSTREL_TRY_ASSIGN(auto store, SystemTrustStore());
      // set1 takes a reference of its own; `roots` keeps the store shared.
      SSL_CTX_set1_cert_store(ctx, store->impl().store);
      system_roots = std::move(store);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  std::string cert_pem = o.client_certificate, key_pem = o.client_key;
  if (!o.client_certificate_path.empty()) {
    OSTREL_TRY_ASSIGN(auto r, ReadFile(o.client_certificate_path, "client certificate"));
    cert_pem = r;
  }
  if (!o.client_key_path.empty()) {
    OSTREL_TRY_ASSIGN(auto r, ReadFile(o.client_key_path, "client key"));
    key_pem = r;
  }
  if (!cert_pem.empty() || !key_pem.empty()) {
    if (cert_pem.empty() || key_pem.empty()) return failure::Fail("tls: a client certificate needs its key, and a key its certificate");
    BIO* cb = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return failure::Fail("tls: client certificate: " + OpenSslErrors());
  }

  return owner;
}

std::mutex shared_mu;
std::weak_ptr<const ContextHold> current_hold;  // guarded by shared_mu

}  // namespace

struct ContextHold::Impl {
  // Guarded by shared_mu. A kept context verifies with the store it was
  // made with, so that store is kept too: clients that get the context
  // then load the same roots it checks against.
  mutable std::vector<std::shared_ptr<SSL_CTX>> kept;
  mutable std::vector<std::shared_ptr<const TrustStore>> roots;
};

ContextHold::ContextHold(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ContextHold::~ContextHold() = default;

std::shared_ptr<const ContextHold> HoldContexts() {
  std::lock_guard lock(shared_mu);
  if (auto held = current_hold.lock()) return held;
  std::shared_ptr<const ContextHold> hold(new ContextHold(std::make_unique<ContextHold::Impl>()));
  current_hold = hold;
  return hold;
}

namespace {

// Outbounds with the same TLS settings and no certificates of their own
// share one context: building one costs a good part of a millisecond, and a
// subscription holds hundreds of such outbounds.
failure::Result<std::shared_ptr<SSL_CTX>> SharedContext(const ClientOptions& o, Browser browser,
                                                        std::shared_ptr<const TrustStore>& system_roots) {
  const bool own_files = !o.certificate.empty() || !o.certificate_path.empty() || !o.client_certificate.empty() ||
                         !o.client_certificate_path.empty() || !o.client_key.empty() || !o.client_key_path.empty();
  if (own_files) return NewContext(o, browser, system_roots);
  std::string key = o.min_version + "|" + o.max_version + "|" + o.fingerprint + "|" + (o.insecure ? "1" : "0");
  for (const auto& c : o.cipher_suites) key += "|" + c;
  static std::map<std::string, std::weak_ptr<SSL_CTX>> shared;
  std::lock_guard lock(shared_mu);
  if (auto it = shared.find(key); it != shared.end()) {
    if (auto ctx = it->second.lock()) {
      if (!o.insecure) {
        OSTREL_TRY_ASSIGN(auto store, SystemTrustStore());
        system_roots = std::move(store);
      }
      return ctx;
    }
  }
  auto ctx = NewContext(o, browser, system_roots);
  if (!ctx) return ctx;
  std::erase_if(shared, [](const auto& kv) { return kv.second.expired(); });
  shared[key] = *ctx;
  if (auto hold = current_hold.lock()) {
    hold->impl().kept.push_back(*ctx);
    if (system_roots) hold->impl().roots.push_back(system_roots);
  }
  return ctx;
}

}  // namespace

failure::Result<std::shared_ptr<Client>> Client::New(const ClientOptions& o, const std::string& server, Above above,
                                                     std::function<utls::ech::ConfigSource*()> ech_source) {
  auto impl = std::make_unique<Impl>();
  Browser browser = BrowserOf(o.fingerprint);
  auto ctx = SharedContext(o, browser, impl->roots);
  if (!ctx) return std::unexpected(ctx.error());
  impl->ctx = std::move(*ctx);
  impl->verify = !o.insecure;

  // ALPN: as configured; a browser fingerprint without "alpn" offers what
  // the browser would for the protocol above.
  std::vector<std::string> alpn = o.alpn;
  if (alpn.empty() && above == Above::kHttp2) {
    alpn = {"h2"};
  } else if (alpn.empty() && browser != Browser::kNone) {
    alpn = above == Above::kHttp1 ? std::vector<std::string>{"http/1.1"} : std::vector<std::string>{"h2", "http/1.1"};
  }
  for (const auto& p : alpn) {
    if (p.empty() || p.size() > 255) return failure::Fail("tls: invalid ALPN protocol \"" + p + "\"");
    impl->alpn_wire.push_back(static_cast<std::uint8_t>(p.size()));
    impl->alpn_wire.insert(impl->alpn_wire.end(), p.begin(), p.end());
  }

  std::string name = o.server_name.empty() ? server : o.server_name;
  impl->server_name = name;
  impl->server_is_ip = static_cast<bool>(netaddr::Addr::Parse(name));
  if (UsesOwnClient(o)) {
    utls::Config& c = impl->own.emplace();
    c.server_name = name;
    c.alpn = alpn;
    c.fingerprint = o.fingerprint;
    c.insecure = o.insecure;
    c.allow_tls12 = o.min_version != "1.3";
    c.reality = o.reality;
    c.ech_configs = o.ech_configs;
    if (o.ech_from_dns) {
      c.ech_lookup = std::make_shared<utls::ech::ConfigCache>(std::move(ech_source));
      c.ech_query_name = o.ech_query_name;
    }
    if (!c.ech_configs.empty() || c.ech_lookup) {
      c.ech_retry = [retry = std::weak_ptr<Impl::EchRetry>(impl->ech_retry)](std::vector<std::uint8_t> list) {
        if (auto r = retry.lock()) {
          std::lock_guard<std::mutex> l(r->mu);
          r->list = std::move(list);
        }
      };
    }
    std::string roots = o.certificate;
    if (!o.certificate_path.empty()) {
      OSTREL_TRY_ASSIGN(auto r, ReadFile(o.certificate_path, "certificate"));
      roots += r;
    }
    if (!roots.empty()) {
      OSTREL_TRY_ASSIGN(auto store, utls::StoreFromPem(roots));
      c.roots = std::move(store);
    } else if (impl->roots) {
      c.roots = std::shared_ptr<X509_STORE>(impl->roots, impl->roots->impl().store);
    }
  }
  return std::shared_ptr<Client>(new Client(std::move(impl), name, browser));
}

Awaitable<failure::Result<StreamPtr>> Client::Handshake(StreamPtr inner) const {
  if (impl_->verify && impl_->roots) {
    if (auto s = impl_->roots->impl().Load(); !s) co_return std::unexpected(s.error());
  }
  if (impl_->own) {
    utls::Config config = *impl_->own;
    {
      std::lock_guard<std::mutex> l(impl_->ech_retry->mu);
      if (!impl_->ech_retry->list.empty()) {
        config.ech_configs = std::move(impl_->ech_retry->list);
        impl_->ech_retry->list.clear();
        config.ech_retry = nullptr;  // used once: a second rejection fails for good
      }
    }
    auto r = co_await utls::Handshake(std::move(config), std::move(inner));
    co_return r;
  }
  auto core = std::make_shared<TlsStream::Core>(std::move(inner));
  core->ssl = SSL_new(impl_->ctx.get());
  if (core->ssl == nullptr) co_return std::unexpected(failure::Error{{}, "tls: " + OpenSslErrors(), {}});
  core->rbio = BIO_new(InSourceMethod());
  BIO_set_data(core->rbio, new InSource{&core->in_buf, &core->in_pos, &core->in_end});
  BIO_set_init(core->rbio, 1);
  core->wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(core->ssl, core->rbio, core->wbio);
  SSL_set_connect_state(core->ssl);
  if (!impl_->server_is_ip && !impl_->server_name.empty()) {
    SSL_set_tlsext_host_name(core->ssl, impl_->server_name.c_str());
  }
  if (impl_->verify) {
    if (impl_->server_is_ip) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(core->ssl), impl_->server_name.c_str());
    } else {
      SSL_set_hostflags(core->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(core->ssl, impl_->server_name.c_str());
    }
  }
  if (!impl_->alpn_wire.empty()) {
    SSL_set_alpn_protos(core->ssl, impl_->alpn_wire.data(), static_cast<unsigned>(impl_->alpn_wire.size()));
  }
  if (browser_ != Browser::kNone) SSL_set_tlsext_status_type(core->ssl, TLSEXT_STATUSTYPE_ocsp);

  auto stream = std::make_unique<TlsStream>(core);
  auto s = co_await stream->Handshake(impl_->server_name);
  if (!s) {
    stream->Close();
    co_return std::unexpected(s.error());
  }
  co_return StreamPtr(std::move(stream));
}

}  // namespace ostrel::proxycore::tls
