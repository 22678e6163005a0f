#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRANSPORT_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRANSPORT_H_

// Transports: what carries a proxy protocol's byte stream to its server
// above TCP and TLS (WebSocket, HTTP upgrade, HTTP/2, gRPC, a shadowsocks
// plug-in). Built by the "transport" registry (registry.h) for one
// outbound; transport/transport.h puts them on the dial path.

#include <memory>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::adapter {

// Where a transport connects: what it needs to build its requests.
struct TransportPeer {
  Destination server;    // the outbound's server
  std::string tls_name;  // the TLS server name, "" without TLS
  bool tls = false;
};

// One outbound's transport layer, shared by its connections.
class Transport {
 public:
  virtual ~Transport() = default;
  // Wraps a connection to the server. May return before the transport's
  // own handshake is done (WebSocket early data waits for the first write).
  virtual Awaitable<failure::Result<StreamPtr>> Dial(StreamPtr inner) = 0;
  // The ALPN name of what it speaks over TLS ("http/1.1", "h2"); "" for a
  // plain byte stream.
  virtual std::string_view Alpn() const { return {}; }
};

using TransportPtr = std::shared_ptr<Transport>;

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRANSPORT_H_
