#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_ROUTER_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_ROUTER_H_

// The instance's connection router: what inbounds hand their connections
// to, and what every component constructor gets as "router". It runs the
// route rules (internal/proxycore/route) for each connection, carries out
// sniff and resolve actions, looks up the owning process when a rule needs
// it, calls the connection trackers, dials the chosen outbound, reports the
// handshake and relays.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/adapter/tracker.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::adapter {

class Router {
 public:
  virtual ~Router() = default;

  // Adds a tracker after those already there. Call before the instance
  // starts.
  virtual void AppendTracker(std::shared_ptr<ConnectionTracker> tracker) = 0;

  // The route rules' text forms, "conditions => action", in order.
  virtual std::vector<std::string> RuleTexts() const = 0;

  // Routes one client stream and relays it until either side ends; closes
  // `client` before it completes. `md` holds what the inbound knows: inbound
  // type and tag, user, network, source, the destination's domain or IP and
  // port. Runs on client's executor.
  virtual Awaitable<void> RouteStream(StreamPtr client, adapter::Metadata md) = 0;

  // Routes and dials without relaying, for inbounds that carry requests
  // themselves (plain HTTP proxying). `peeked` holds bytes the client has
  // already sent (given to sniffers). On success the tracked client stream
  // and the outbound's stream; on failure the handshake failure has been
  // reported and `client` is closed.
  struct Connected {
    StreamPtr client;
    StreamPtr remote;
  };
  virtual Awaitable<failure::Result<Connected>> ConnectStream(StreamPtr client, adapter::Metadata md,
                                                             asio::const_buffer peeked) = 0;

  // Routes one UDP session: the client-side packet connection (see
  // packet.h) and `md` with network UDP. Relays datagrams both ways until
  // `idle` passes without one, or either side fails; closes `client`.
  virtual Awaitable<void> RoutePacket(PacketConnPtr client, adapter::Metadata md,
                                      std::chrono::steady_clock::duration idle) = 0;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_ROUTER_H_
