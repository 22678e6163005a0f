#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_TLS_OPTIONS_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_TLS_OPTIONS_H_

// The "tls" object of a QUIC outbound, read into the connection options.

#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/quic/quic.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::quic {

// Decodes the "tls" object at `path` (when present) into `out`: server
// name, insecure, ALPN (kept as it is when the object has none), trust
// anchors. A client certificate is refused. Without a server name the
// server's host name is used unless it is an IP address.
failure::Status ApplyTls(const tree::Tree& tls, std::string_view path, const std::string& server, ClientOptions& out);

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_TLS_OPTIONS_H_
