#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_MESSAGES_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_MESSAGES_H_

// What the TLS client reads from a server, as typed records: record
// headers, handshake messages reassembled from records, and each message
// of the server's flights (ServerHello and HelloRetryRequest,
// EncryptedExtensions, CertificateRequest, Certificate and
// CompressedCertificate, CertificateVerify, TLS 1.2 ServerKeyExchange,
// messages after the handshake) and REALITY's certificate. Pure functions
// over bytes: the handshake in client.cc calls them, and so do the fuzz
// targets. Checks against what the client offered take its HelloState.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/hello.h"

typedef struct x509_st X509;

namespace ostrel::proxycore::utls {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::size_t kMaxPlain = 16384;
inline constexpr std::size_t kMaxCipher = kMaxPlain + 256;
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;

enum Alert : std::uint8_t {
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kIllegalParameter = 47,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInternalError = 80,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
};

// A failure of the handshake and the alert to send for it (0: none).
struct Fault {
  std::string reason;
  std::uint8_t alert = 0;
  std::string_view code = adapter::kErrProtocol;
};
template <class T>
using HsResult = std::expected<T, Fault>;
using HsStatus = std::expected<void, Fault>;

inline std::unexpected<Fault> Bad(std::string reason, std::uint8_t alert = kDecodeError) {
  return std::unexpected(Fault{std::move(reason), alert});
}

// Big-endian fields and length-prefixed vectors; a read past the end
// clears `ok` and empties the rest.
struct Reader {
  ByteSpan in;
  bool ok = true;
  std::size_t left() const { return in.size(); }
  bool empty() const { return in.empty(); }
  std::uint32_t Int(int n);
  ByteSpan Take(std::size_t n);
  ByteSpan Vec(int width) { return Take(Int(width)); }
};

struct Extension {
  std::uint16_t type;
  ByteSpan body;
};
const Extension* FindExt(const std::vector<Extension>& exts, std::uint16_t type);

// The cipher suites the client does.
struct Suite {
  std::uint16_t id;
  cipher::AeadAlgo aead;
  bool tls13;
  bool sha384;
  bool chacha;
};
const Suite* FindSuite(std::uint16_t id);

// --- the record layer ---

struct RecordHeader {
  std::uint8_t type = 0;
  std::size_t length = 0;
};
// The 5-byte header of a record from the server.
HsResult<RecordHeader> ParseRecordHeader(ByteSpan header);

// A TLS 1.3 record's inner plaintext (after decryption): its content and
// the real content type, zero padding stripped.
struct InnerPlaintext {
  std::uint8_t type = 0;
  std::size_t length = 0;
};
HsResult<InnerPlaintext> ParseInnerPlaintext(ByteSpan plain);

// Handshake messages from the records that carry them.
class HandshakeReader {
 public:
  // The next whole message buffered (header included); nullopt until more
  // bytes come. Fails on a message past kMaxHandshakeMessage.
  HsResult<std::optional<Bytes>> Next();
  // A plaintext record read during the handshake: handshake bytes are
  // kept, an alert fails with its name. True for a TLS 1.2
  // ChangeCipherSpec, which the caller takes for a message of its own.
  HsResult<bool> Add(std::uint8_t type, ByteSpan data, std::uint16_t version);
  // Handshake bytes after the handshake.
  void Append(ByteSpan data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  bool empty() const { return buf_.empty(); }

 private:
  Bytes buf_;
};

// A handshake message after the handshake (header included).
enum class PostMessage { kIgnored, kKeyUpdate, kKeyUpdateRequested, kUnexpected };
PostMessage ClassifyPostHandshake(ByteSpan msg, std::uint16_t version);

// --- the server's messages ---

struct ServerHello {
  bool hrr = false;
  std::uint16_t version = 0;
  std::array<std::uint8_t, 32> random{};
  std::uint16_t suite = 0;
  std::vector<Extension> exts;  // views into `raw`
  Bytes raw;

  ServerHello() = default;
  ServerHello(ServerHello&&) = default;
  ServerHello& operator=(ServerHello&&) = default;
  ServerHello(const ServerHello&) = delete;
};
// A ServerHello or HelloRetryRequest message (header included) answering
// `hello`: a suite, version and session id it fits.
HsResult<ServerHello> ParseServerHello(const Bytes& message, const HelloState& hello);

// What a HelloRetryRequest asks for: a share of `group` (0: no new share)
// and the cookie to echo (empty: none).
struct RetryRequest {
  std::uint16_t group = 0;
  Bytes cookie;
};
HsResult<RetryRequest> ParseRetryRequest(const ServerHello& hrr, const HelloState& hello);

// The server's key share in a TLS 1.3 ServerHello.
struct ServerShare {
  std::uint16_t group = 0;
  ByteSpan key;
};
HsResult<ServerShare> ParseServerShare(const ServerHello& sh);

// TLS 1.2 ServerHello extensions: whether the server uses the extended
// master secret.
HsResult<bool> ParseTls12Extensions(const ServerHello& sh);

// The server's extensions (TLS 1.3 EncryptedExtensions, TLS 1.2
// ServerHello) checked against what was offered.
struct ServerOptions {
  std::string alpn;               // "" when none
  std::size_t max_fragment = 0;   // from record_size_limit; 0: none
  Bytes retry_configs;            // ECH configs sent after a rejection
};
HsResult<ServerOptions> CheckServerExtensions(const std::vector<Extension>& exts, const HelloState& hello,
                                              std::uint16_t version, bool ech_rejected);
// An EncryptedExtensions body.
HsResult<std::vector<Extension>> ParseEncryptedExtensions(ByteSpan body);

// A CertificateRequest body: its context.
HsResult<Bytes> ParseCertificateRequest(ByteSpan body);

using X509Ptr = std::unique_ptr<X509, void (*)(X509*)>;
struct Chain {
  std::vector<X509Ptr> certs;  // leaf first, never empty
};
// A Certificate body.
HsResult<Chain> ParseCertificateMessage(ByteSpan body, bool tls13);
// A CompressedCertificate body: the Certificate body it holds, with an
// algorithm the hello offered.
HsResult<Bytes> DecompressCertificate(ByteSpan body, const HelloState& hello);

struct Signature {
  std::uint16_t scheme = 0;
  ByteSpan sig;
};
// A CertificateVerify body with a scheme the hello offered (REALITY also
// takes Ed25519).
HsResult<Signature> ParseCertificateVerify(ByteSpan body, const HelloState& hello, bool reality);

// A TLS 1.2 ServerKeyExchange body (named curve ECDHE) with a group and a
// scheme the hello offered; `params` is the signed part.
struct ServerKeyExchange {
  std::uint16_t group = 0;
  ByteSpan point;
  ByteSpan params;
  Signature signature;
};
HsResult<ServerKeyExchange> ParseServerKeyExchange(ByteSpan body, const HelloState& hello);

// Whether a REALITY server made `leaf`: an Ed25519 key and, in place of a
// signature, HMAC-SHA512(key, that public key).
bool IsRealityCertificate(X509* leaf, ByteSpan key);

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_MESSAGES_H_
