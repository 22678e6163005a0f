// The web UI's server certificate.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <boost/asio/ssl.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "internal/daemon/web/web.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"

namespace ostrel::daemon::web {

namespace {

namespace fs = std::filesystem;
namespace ssl = boost::asio::ssl;

// One deleter covers the OpenSSL types that Owned holds: unique_ptr picks the overload by pointer
// type and does not call it for null. Holding a new type needs its own overload here first.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

failure::Error SSLError(std::string_view what) {
  return failure::Error{{}, "web certificate: " + std::string(what), {}};
}

// The data pointer leads into the BIO's own buffer, so the bytes are copied out and the result may
// outlive the BIO.
std::string BioText(BIO* b) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The digest covers the certificate's binary encoding, not its PEM text, so line breaks in the
// file do not change it. SHA-256 gives 32 bytes, hence 64 hex digits and 31 colons; a byte 0xA7
// becomes "A7".
std::string Fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// The BIO reads `pem` in place without copying it, so the text must stay alive during the call.
// Only the first certificate of the text is read; the result is null when none can be parsed.
Owned<X509> ParseCert(std::string_view pem) {
  Owned<BIO> b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Owned<X509>(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
}

// The certificate is passed as both issuer and subject because it signs itself. The "hash" value
// of the key identifier is computed from the subject's public key, so the key must be set before
// this is called.
bool AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> e(X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str()));
  // X509_add_ext stores a copy, so `e` still frees its own extension; -1 appends at the end.
  return e && X509_add_ext(x, e.get(), -1) == 1;
}

// The names the made certificate carries: localhost, the loopback
// addresses, this computer's name and the web address's own hosts.
std::string AltNames(const std::vector<std::string>& names) {
  std::vector<std::string> all = {"localhost", "127.0.0.1", "::1"};
  // The buffer is zeroed and one byte is held back, so the name ends in a NUL even if it was cut
  // to fit.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') all.emplace_back(host);
  all.insert(all.end(), names.begin(), names.end());
  std::string out;
  std::vector<std::string> seen;
  for (const std::string& n : all) {
    // Duplicates are found by exact text: a given "localhost" is dropped, while "Router" and
    // "router" would both stay.
    if (n.empty() || std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
    // Only names of letters, digits, dots and dashes go into the extension text.
    if (n.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:") != std::string::npos) {
      continue;
    }
    seen.push_back(n);
    if (!out.empty()) out += ",";
    out += (netaddr::Addr::Parse(n) ? "IP:" : "DNS:") + n;
  }
  return out;
}

struct Made {
  std::string cert, key;
};

failure::Result<Made> MakeCert(const std::vector<std::string>& names) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return failure::Fail(SSLError("cannot make a P-256 key"));
  Owned<X509> x(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(x.get(), 2);
  std::uint8_t serial[16];
  proxycore::cipher::RandomBytes(serial);
  serial[0] &= 0x7f;  // a positive serial number
  // The bytes are read with the highest first, so clearing the top bit of serial[0] leaves a
  // 127-bit random number.
  Owned<BIGNUM> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()));
  // Validity starts an hour back, so a client whose clock runs slightly behind still accepts the
  // certificate. It ends after 3650 days, without counting leap days.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 10L * 365 * 86400);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Ostrel web UI"), -1,
                             -1, 0);
  // The issuer is a copy of the subject, so it is set only once both name entries are in.
  X509_set_issuer_name(x.get(), name);
  if (!AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !AddExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !AddExt(x.get(), NID_ext_key_usage, "serverAuth") || !AddExt(x.get(), NID_subject_key_identifier, "hash") ||
      !AddExt(x.get(), NID_subject_alt_name, AltNames(names))) {
    return failure::Fail(SSLError("cannot add the extensions"));
  }
  // The signature covers all the fields above, so a change to the certificate after this step
  // would make it invalid.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return failure::Fail(SSLError("cannot sign"));
  Owned<BIO> kb(BIO_new(BIO_s_mem())), cb(BIO_new(BIO_s_mem()));
  // No cipher is given, so the key is written as plain PEM; the 0600 mode of its file is what
  // keeps other users from reading it.
  if (PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(cb.get(), x.get()) != 1) {
    return failure::Fail(SSLError("cannot encode"));
  }
  return Made{BioText(cb.get()), BioText(kb.get())};
}

}  // namespace

// Only reads and never makes a certificate. A file that cannot be read and one that does not parse
// both give nullopt.
std::optional<std::string> WebCertFingerprint(const std::string& home) {
  auto pem = safefile::ReadFile(fs::path(home) / kWebCertFile);
  if (!pem) return std::nullopt;
  auto x = ParseCert(*pem);
  if (!x) return std::nullopt;
  return Fingerprint(x.get());
}

failure::Result<WebTLS> LoadWebTLS(const std::string& home, const std::vector<std::string>& names) {
  const fs::path cert_path = fs::path(home) / kWebCertFile, key_path = fs::path(home) / kWebKeyFile;
  auto cert = safefile::ReadFile(cert_path);
  auto key = safefile::ReadFile(key_path);
  WebTLS out;
  // A new pair is made only if both files are reported as not found. When just one is missing or a
  // read fails for another reason, nothing is written and the read error is returned below, so an
  // existing file is not overwritten.
  if (!cert && !key && cert.error().Is(failure::kNotFound) && key.error().Is(failure::kNotFound)) {
    OSTREL_TRY_ASSIGN(auto made, MakeCert(names));
    OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(home));
    // The key first: a certificate never lies there without its key.
    OSTREL_RETURN_IF_ERROR(safefile::WriteFile(key_path, made.key, {.mode = 0600}));
    OSTREL_RETURN_IF_ERROR(safefile::WriteFile(cert_path, made.cert, {.mode = 0644}));
    // The new texts take the place of the file contents, so made and loaded pairs pass through the
    // same checks below.
    cert = made.cert;
    key = made.key;
    out.made = true;
  }
  if (!cert) return std::unexpected(cert.error());
  if (!key) return std::unexpected(key.error());
  auto x = ParseCert(*cert);
  if (!x) return failure::Fail(SSLError(cert_path.string() + " holds no PEM certificate"));
  out.fingerprint = Fingerprint(x.get());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  boost::system::error_code ec;
  // Certificates that follow the first in the file are sent to clients as the chain; the
  // fingerprint above is that of the first.
  ctx->use_certificate_chain(boost::asio::buffer(*cert), ec);
  if (ec) return failure::Fail(SSLError(cert_path.string() + ": " + ec.message()));
  ctx->use_private_key(boost::asio::buffer(*key), ssl::context::pem, ec);
  if (ec) return failure::Fail(SSLError(key_path.string() + ": " + ec.message()));
  // Certificate and key must belong together, or handshakes would fail once the server is running.
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return failure::Fail(SSLError(key_path.string() + " does not belong to " + cert_path.string()));
  }
  out.context = std::move(ctx);
  return out;
}

}  // namespace ostrel::daemon::web
