#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_DIALER_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_DIALER_H_

// Dialers: how an outbound reaches its server (or, for "direct", the
// destination). The default dialer resolves names with the instance's
// resolver and connects from this host; with "detour" set, it dials
// through the outbound of that tag instead (chains: an outbound dialing
// through another).
//
// Option keys every outbound with a dialer accepts, beside its own:
//   "detour"           tag of the outbound to dial through
//   "connect_timeout"  duration text, default "5s"
//   "domain_strategy"  "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only"
// A detour outbound must be listed in Dependencies() (DialOptions::detour),
// so that it starts first.

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/lifecycle.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {

class Context;

struct DialOptions {
  std::string detour;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  DomainStrategy domain_strategy = DomainStrategy::kAsIs;
};

inline constexpr std::array<std::string_view, 3> kDialKeys = {"detour", "connect_timeout", "domain_strategy"};

// Reads the dial keys of an outbound object; failures name the key path
// ("outbounds[2].connect_timeout: time: invalid duration \"x\"").
failure::Status DecodeDialOptions(const tree::Tree& object, std::string_view path, DialOptions& out);

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A TCP stream to `dest`. Failures keep the OS wording:
  // "dial tcp 127.0.0.1:1: connect: connection refused".
  virtual Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) = 0;
  // A UDP socket (direct: unconnected, bound to the wildcard of the
  // destination's family); through a detour, that outbound's ListenPacket.
  virtual Awaitable<failure::Result<PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) = 0;
  // Finds the detour outbound at kStart ("detour %q not found").
  virtual failure::Status Start(StartStage stage, StartScope& scope) = 0;
};

// The dialer for the options. Holds `ctx` (the instance outlives it).
std::unique_ptr<Dialer> NewDialer(Context& ctx, DialOptions options);

// One TCP connect with the timeout: tries the addresses in order, each
// failure moving on to the next; the last failure is returned.
Awaitable<failure::Result<StreamPtr>> ConnectTCP(Executor executor, std::span<const netaddr::Addr> addrs,
                                                 std::uint16_t port, std::chrono::nanoseconds timeout);

// The fwmark (SO_MARK) put on every socket the engine opens toward a server
// while one is held, so that policy routing can keep the engine's own
// traffic off a device that captures everything else. Holds are counted;
// the mark is process-wide, as the routing rules that match it are.
void HoldSocketMark(std::uint32_t mark);
void ReleaseSocketMark();
// Marks `fd` when a mark is held; false when the kernel refused it.
bool MarkSocket(int fd);

// Before a burst of about `n` sockets on `executor` (a group test): has
// its reactor watch that many descriptors at once and let them go, so
// that it already holds a record for each socket of the burst. The reactor
// keeps those records for reuse; made during the burst instead, they would
// sit among its short-lived memory and keep those pages from going back
// to the system after it. Stops while an eighth of the descriptor limit is
// still free for the rest of the program; returns how many records it made
// sure of.
std::size_t ReserveSockets(Executor executor, std::size_t n);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_DIALER_H_
