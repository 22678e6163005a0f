#ifndef OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_
#define OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_

// The "shadowtls" outbound: a real TLS handshake with the cover site named
// by "tls"."server_name", relayed by the ShadowTLS server, then the inner
// protocol's bytes (the outbound whose "detour" names this one):
//   v1  raw bytes after a TLS 1.2 handshake;
//   v2  TLS-looking records; the first carries 8 bytes of HMAC-SHA1(password)
//       over everything the server sent during the handshake;
//   v3  the ClientHello's session id carries an HMAC tag, the server's
//       handshake records are tagged and masked, and every later record in
//       both directions carries a 4-byte running HMAC keyed by the password
//       and the ServerRandom.
// The outbound connects to its own server whatever address the inner
// outbound asks for.
//
// Outbound keys: "version" (1, 2 or 3), "password", "tls" (enabled, with
// the cover name; v2 takes several names separated by ";"), plus the
// server keys.

#include "internal/proxycore/adapter/registry.h"

namespace ostrel::proxycore::shadowtls {

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::shadowtls

#endif  // OSTREL_INTERNAL_PROXYCORE_SHADOWTLS_SHADOWTLS_H_
