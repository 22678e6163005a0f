#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_OUTBOUND_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_OUTBOUND_H_

// Outbounds: where routed connections go ("direct", "block", proxy
// protocols, policy groups).
//
// An outbound object is shared by every worker thread: DialStream and
// ListenPacket run concurrently on many executors, so mutable state inside
// an outbound needs its own synchronisation (atomics or a mutex never held
// across a co_await). Each call runs on, and its result must belong to,
// ctx.executor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/lifecycle.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::proxycore::adapter {


// Which networks an outbound carries.
struct Networks {
  bool tcp = true;
  bool udp = true;
  bool Has(Network n) const { return n == Network::kTCP ? tcp : udp; }
  static Networks TCPOnly() { return {true, false}; }
  static Networks Both() { return {true, true}; }
};

// One routed connection as an outbound sees it. Made by the runtime for
// every connection (and by URL tests and fetches for their own dials); it
// lives until the connection's dial has returned.
struct ConnContext {
  // The worker the connection lives on.
  Executor executor;
  // Routing metadata of the connection; null for the core's own dials
  // (URL tests, fetches).
  const adapter::Metadata* metadata = nullptr;
  // The outbounds the connection goes through, from the one the rule chose
  // to the last hop. The runtime puts the chosen outbound's tag first; a
  // group appends the tag of the member it dials through (DialMember does
  // that). A group that dials several members at once gives each attempt a
  // copy of the context and appends the winning copy's extra entries.
  std::vector<std::string> chain;
  // A rule rewrote the destination (override_address / override_port):
  // the dial goes elsewhere than the metadata's destination.
  bool destination_rewritten = false;
};

class Outbound {
 public:
  virtual ~Outbound() = default;

  virtual const std::string& Tag() const = 0;
  // The type name it was registered under ("direct", "socks", "selector").
  virtual const std::string& Type() const = 0;
  virtual Networks GetNetworks() const = 0;
  // Tags of the outbounds it uses (members, detour); they start first.
  virtual std::vector<std::string> Dependencies() const { return {}; }

  // A stream to `dest` (network TCP).
  virtual Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) = 0;
  // A packet connection for datagrams to `dest` and (for a direct-like
  // outbound) other destinations. Outbounds without UDP fail with
  // "<type> outbound does not support UDP".
  virtual Awaitable<failure::Result<PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) = 0;

  virtual failure::Status Start(StartStage /*stage*/, StartScope& /*scope*/) { return {}; }
  virtual failure::Status Close() { return {}; }
};

using OutboundPtr = std::unique_ptr<Outbound>;

// The common part: type, tag, networks, dependencies.
class OutboundBase : public Outbound {
 public:
  OutboundBase(std::string type, std::string tag, Networks networks, std::vector<std::string> deps = {})
      : type_(std::move(type)), tag_(std::move(tag)), networks_(networks), deps_(std::move(deps)) {}
  const std::string& Tag() const override { return tag_; }
  const std::string& Type() const override { return type_; }
  Networks GetNetworks() const override { return networks_; }
  std::vector<std::string> Dependencies() const override { return deps_; }

  // Default: fails with "<type> outbound does not support UDP".
  Awaitable<failure::Result<PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override;

 protected:
  std::string type_, tag_;
  Networks networks_;
  std::vector<std::string> deps_;
};

// The outbounds (and endpoints) of one instance, by tag. Thread-safe for
// reading once the instance is created; the list never changes afterwards.
class OutboundManager {
 public:
  virtual ~OutboundManager() = default;
  // nullptr when no outbound has the tag.
  virtual Outbound* Find(std::string_view tag) const = 0;
  // Every outbound and endpoint, in document order (outbounds first).
  virtual std::vector<Outbound*> All() const = 0;
  // The outbound that unmatched connections use when "route.final" is empty:
  // the first outbound.
  virtual Outbound* Default() const = 0;
};

// Dials through a member: appends member.Tag() to ctx.chain, dials, and
// takes the tag out again when the dial fails.
Awaitable<failure::Result<StreamPtr>> DialMember(ConnContext& ctx, Outbound& member, const Destination& dest);
Awaitable<failure::Result<PacketConnPtr>> ListenMember(ConnContext& ctx, Outbound& member,
                                                       const Destination& dest);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_OUTBOUND_H_
