#ifndef OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_MUX_H_
#define OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_MUX_H_

// Mux.Cool framing, which the v2ray-plugin server expects inside its
// WebSocket: one sub-connection (session 1) per WebSocket. A frame is
//   2 bytes metadata length | metadata | [2 bytes data length | data]
// with metadata = session id (2), status (1: new, 2: keep, 3: end,
// 4: keep-alive), option (bit 0: data follows, bit 1: error), and for a new
// session network (1: TCP), port, address (1 IPv4, 2 domain, 3 IPv6).

#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::ssplugin {

// A sub-connection to `dest` over `inner`. The session opens with the
// first write; ShutdownWrite ends it from this side.
adapter::StreamPtr NewMuxStream(adapter::StreamPtr inner, adapter::Destination dest);

}  // namespace ostrel::proxycore::ssplugin

#endif  // OSTREL_INTERNAL_PROXYCORE_SSPLUGIN_MUX_H_
