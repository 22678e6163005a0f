#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_CLIENT_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_CLIENT_H_

// A TLS client of our own on OpenSSL's primitives, for the outbounds whose
// handshake OpenSSL's own client cannot shape: the exact ClientHello of a
// named browser (hello.h) and REALITY. TLS 1.3 (HelloRetryRequest,
// KeyUpdate, tickets ignored) and TLS 1.2 with ECDHE and an AEAD suite for
// servers that choose it. The result is an engine Stream: records are
// sealed and opened in place, reads decrypt straight in the network buffer.
//
// Failures read "tls handshake with NAME: REASON"; certificate failures
// carry the code "tls" and read "certificate verify failed: ...".

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/utls/ech_lookup.h"

typedef struct x509_store_st X509_STORE;

namespace ostrel::proxycore::utls {

struct Fingerprint;

// REALITY: the server's X25519 public key and the short id (8 bytes,
// zero-filled on the right).
struct RealityKey {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 8> short_id{};
  std::array<std::uint8_t, 3> version{1, 8, 24};  // the client version the session id carries
};

// "public_key" (base64url, 32 bytes) and "short_id" (hex, at most 16
// digits, even); failures name the key under `path`.
failure::Result<RealityKey> ParseRealityKey(std::string_view public_key, std::string_view short_id,
                                            std::string_view path);

struct Config {
  std::string server_name;        // SNI (not for an IP address) and the name the certificate must carry
  std::vector<std::string> alpn;  // empty: the browser's own list
  std::string fingerprint;        // a name FingerprintFor knows; "" is "chrome"
  bool insecure = false;          // no certificate check
  // Trusted roots; nullptr: the system store.
  std::shared_ptr<X509_STORE> roots;
  bool allow_tls12 = true;
  std::optional<RealityKey> reality;
  // Makes the session id for a layer below that tags the hello: gets the
  // ClientHello (handshake message) with the id zeroed, returns the id.
  // Not with REALITY or ECH; a retried hello keeps the first one's id.
  std::function<failure::Result<std::array<std::uint8_t, 32>>(std::span<const std::uint8_t> hello)> session_id;
  // ECH: the ECHConfigList the hello is encrypted to (empty: no ECH).
  std::vector<std::uint8_t> ech_configs;
  // Gets the configs a server that rejected ECH sent, for the next
  // connection to use once.
  std::function<void(std::vector<std::uint8_t>)> ech_retry;
  // ECH with the configs of a DNS HTTPS record, when `ech_configs` is
  // empty: the record of `ech_query_name` ("": server_name) through this
  // cache. A name that publishes none fails the handshake: it never goes
  // on without ECH.
  std::shared_ptr<ech::ConfigCache> ech_lookup;
  std::string ech_query_name;
  // Deadline of the whole handshake; zero: the caller's.
  std::chrono::milliseconds timeout{0};
  // For tests: the hello as sent (handshake message), and a table of its
  // own in place of the fingerprint name's.
  std::vector<std::uint8_t>* hello_out = nullptr;
  std::shared_ptr<const Fingerprint> table;
};

// Runs the handshake over `inner` and returns the encrypted stream.
Awaitable<failure::Result<adapter::StreamPtr>> Handshake(Config config, adapter::StreamPtr inner);

// Trusted roots from PEM text.
failure::Result<std::shared_ptr<X509_STORE>> StoreFromPem(std::string_view pem);

// What the handshake of a stream made here settled: the ALPN protocol (""
// when none) and the version (0x0303, 0x0304; 0 for other streams).
std::string NegotiatedAlpn(adapter::Stream* stream);
std::uint16_t NegotiatedVersion(adapter::Stream* stream);

// For a layer that leaves TLS for the raw connection mid-stream (the VLESS
// Vision flow), on a stream made here:
// OneRecordPerRead: each read returns the plaintext of one record at most,
// so that no record past the switch point is opened.
// RawLayer: the connection under TLS (nullptr for other streams).
// TakeUnread: the plaintext of the current record not read yet, then the
// network bytes no record took; from then on the stream reads nothing
// (writes still go through TLS until the caller writes raw itself).
void OneRecordPerRead(adapter::Stream* stream);
adapter::Stream* RawLayer(adapter::Stream* stream);
std::vector<std::uint8_t> TakeUnread(adapter::Stream* stream);

}  // namespace ostrel::proxycore::utls

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_CLIENT_H_
