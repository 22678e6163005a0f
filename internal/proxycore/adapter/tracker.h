#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRACKER_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRACKER_H_

// Connection trackers: appended to the instance's router, called in append
// order for every routed connection once the rule has chosen an outbound
// and before the outbound is dialed. Each may wrap the client-side stream
// or packet connection (a WrapperStream / WrapperPacketConn keeps the
// relay's zero-copy path: it only gets CountRead/CountWrite) and sees the
// handshake reports (HandshakeSuccess with the outbound's connection, or
// HandshakeFailure with the dial's failure) as they pass inward.
//
// Direction: bytes read from the client-side stream are upload, bytes
// written to it are download.
//
// Trackers are called on the connection's worker thread, many at once on
// different workers; their shared state needs its own lock.

#include <chrono>
#include <memory>
#include <string>

#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::adapter {

// What a tracker learns about a routed connection. Valid during the call
// to the tracker and, for wrappers, until the handshake report has passed
// (ctx.chain is complete at that point); copy what is kept longer.
struct RouteInfo {
  const adapter::Metadata& metadata;
  // Index of the matched rule in the router's list, -1 when none matched.
  int rule_index = -1;
  // The matched rule's text form ("conditions => action"), "" for none.
  const std::string& rule_text;
  // The outbound the rule (or "final") chose.
  Outbound& outbound;
  // The destination dialed (after override_address / override_port) and,
  // when a rule rewrote it, the destination as the client asked for it.
  const Destination& destination;
  const Destination* original_destination = nullptr;  // null: not rewritten
  // The dial's context: executor, chain of outbounds.
  const ConnContext& ctx;
};

class ConnectionTracker {
 public:
  virtual ~ConnectionTracker() = default;
  // Returns the stream to use: `conn` itself or a wrapper owning it.
  virtual StreamPtr RoutedConnection(const RouteInfo& info, StreamPtr conn) = 0;
  virtual PacketConnPtr RoutedPacketConnection(const RouteInfo& info, PacketConnPtr conn) = 0;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_TRACKER_H_
