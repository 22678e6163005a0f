#ifndef OSTREL_INTERNAL_PROXYCORE_TLS_TLS_H_
#define OSTREL_INTERNAL_PROXYCORE_TLS_TLS_H_

// TLS client as a Stream layer (OpenSSL 3): the "tls" object of a server
// outbound, a shared client configuration per outbound, and the handshake
// that turns any Stream into an encrypted one.
//
// Keys of the "tls" object:
//   "enabled"                 bool
//   "server_name"             name sent (SNI) and checked against the
//                             certificate; default: the server address
//   "insecure"                skip certificate verification
//   "alpn"                    protocols, in order
//   "min_version", "max_version"   "1.2" or "1.3" (default 1.2 to 1.3)
//   "cipher_suites"           IANA suite names, in order
//   "certificate", "certificate_path"       trusted roots (PEM) in place of
//                                           the system store
//   "client_certificate(_path)", "client_key(_path)"   client authentication
//   "utls"                    {"enabled", "fingerprint"}: the browser whose
//                             ClientHello is sent; our own client (utls/)
//                             writes it exactly, except where OpenSSL must
//                             make the handshake (see FingerprintWarning)
//   "reality"                 {"enabled", "public_key", "short_id"}: REALITY
//                             through our own client
//   "ech"                     {"enabled", "config", "query_server_name"}:
//                             Encrypted Client Hello through our own client
//                             with the ECHConfigList of "config" (PEM "ECH
//                             CONFIGS"); without "config", that of the DNS
//                             HTTPS record of "query_server_name" (default:
//                             the server name). ECH is never dropped: no
//                             usable record fails the connection.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/utls/client.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::tls {

struct ClientOptions {
  bool enabled = false;
  std::string server_name;
  bool insecure = false;
  std::vector<std::string> alpn;
  std::string min_version;
  std::string max_version;
  std::vector<std::string> cipher_suites;
  std::string certificate;  // PEM text (lines joined)
  std::string certificate_path;
  std::string client_certificate;
  std::string client_certificate_path;
  std::string client_key;
  std::string client_key_path;
  std::string fingerprint;  // "" when "utls" is absent or disabled
  std::optional<utls::RealityKey> reality;  // "reality" enabled
  std::vector<std::uint8_t> ech_configs;     // "ech" enabled: the ECHConfigList
  bool ech_from_dns = false;                 // "ech" enabled without "config"
  std::string ech_query_name;                // its "query_server_name"
};

// The browsers a fingerprint name can stand for.
enum class Browser { kNone, kChrome, kFirefox, kSafari, kEdge };

// Decodes the "tls" object found at `path` ("outbounds[2].tls"). Refuses
// unknown keys, an "ech" config that does not read or holds nothing usable,
// a malformed REALITY key or short id, unknown versions and fingerprint
// names.
failure::Result<ClientOptions> DecodeClientOptions(const tree::Tree& object, std::string_view path);

// The one warning a fingerprint gives where OpenSSL makes the handshake
// (cipher_suites, a client certificate or max_version 1.2 are set), or
// nullopt: "tls: uTLS fingerprint \"chrome\" is approximated: ...".
std::optional<std::string> FingerprintWarning(const ClientOptions& options);

// What the layer above TLS speaks; it decides the ALPN list a fingerprint
// adds when "alpn" is not set. HTTP/2 transports always offer "h2" then.
enum class Above { kRawStream, kHttp1, kHttp2 };

class TlsStream;

// The system's trusted roots. Reading them costs tens of milliseconds, so
// one store is shared: every client made while a store is held (by a client
// or by a caller such as a checker of many outbounds) uses the same one,
// and the roots are read on the first handshake that verifies with it (a
// document check reads none). Once nobody holds the store, the next client
// makes a fresh one.
class TrustStore {
 public:
  ~TrustStore();
  TrustStore(const TrustStore&) = delete;
  TrustStore& operator=(const TrustStore&) = delete;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  friend failure::Result<std::shared_ptr<const TrustStore>> SystemTrustStore();
  explicit TrustStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The shared store; makes one when none is held. A handshake that cannot
// read the roots fails with "tls: cannot load the system certificate
// store: ...".
failure::Result<std::shared_ptr<const TrustStore>> SystemTrustStore();

// Outbounds of the same TLS settings share one context while any of them
// lives. A caller that builds many outbounds one after another and drops
// each at once (a checker of many nodes) holds this to keep the contexts
// made meanwhile, so they are built once between them.
class ContextHold {
 public:
  ~ContextHold();
  ContextHold(const ContextHold&) = delete;
  ContextHold& operator=(const ContextHold&) = delete;
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  friend std::shared_ptr<const ContextHold> HoldContexts();
  explicit ContextHold(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The current hold; makes one when none is held.
std::shared_ptr<const ContextHold> HoldContexts();

// One outbound's TLS configuration (an SSL_CTX). Thread-safe; shared by
// all its connections.
class Client {
 public:
  // `server` is the outbound's server address (the default server name).
  // Reads the certificate files now, so a check finds missing files.
  // `ech_source` gives where ECH configs come from when "ech" has none (it
  // is asked at dial time; without it such handshakes fail).
  static failure::Result<std::shared_ptr<Client>> New(const ClientOptions& options, const std::string& server,
                                                      Above above = Above::kRawStream,
                                                      std::function<utls::ech::ConfigSource*()> ech_source = {});
  ~Client();

  // Runs the handshake over `inner` (within the caller's deadline) and
  // returns the encrypted stream. Failures read
  //   "tls handshake with example.com: certificate verify failed: self-signed certificate"
  Awaitable<failure::Result<adapter::StreamPtr>> Handshake(adapter::StreamPtr inner) const;

  const std::string& server_name() const { return server_name_; }
  Browser browser() const { return browser_; }

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl, std::string server_name, Browser browser);
  std::unique_ptr<Impl> impl_;
  std::string server_name_;
  Browser browser_;
};

// The protocol the server chose by ALPN ("" when none); for layers that
// need it (an HTTP/2 transport). nullptr-safe: "" for other streams.
std::string NegotiatedAlpn(adapter::Stream* stream);

}  // namespace ostrel::proxycore::tls

#endif  // OSTREL_INTERNAL_PROXYCORE_TLS_TLS_H_
