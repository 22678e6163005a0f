#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_RELAY_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_RELAY_H_

// Relays between a client and a remote.

#include <chrono>
#include <cstddef>

#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::adapter {

// Bytes all relays of the process may hold beyond their small sizes (grown
// copy buffers and pipes); past it relays keep working at the small size.
// Each direction holds at most 256 KiB in its buffer or pipe. The kernel
// queues of their sockets count against it at its default size
// (RelaySocketsPressed).
inline constexpr std::size_t kDefaultRelayBudget = std::size_t{256} << 20;
void SetRelayBudget(std::size_t bytes);
// What relays hold beyond their small sizes now.
std::size_t RelayGrownBytes();
// True when the relays running now could make their sockets' kernel queues
// hold more than the budget at the kernel's default sizes. A socket dialed
// toward a server then starts with a small receive buffer, which its relay
// hands back to the kernel's tuning once the reader keeps up: StartSmall
// before the connect (false, and nothing changed, on a kernel that could
// not hand it back), HoldSmall after it. Small only after the connect
// would let the first window outgrow the buffer; fixed before it would
// also fix the window scale.
bool RelaySocketsPressed();
bool StartSmall(int fd);
void HoldSmall(int fd);

// Raises the soft limit on open descriptors to the hard limit: a process
// that runs the engine holds two per tunnel and the common soft limit of
// 1,024 would stop it after a few hundred.
void RaiseDescriptorLimit();

// Copies both ways until both directions have ended (an end of stream on
// one side becomes ShutdownWrite on the other) or either fails; then closes
// both. When both sides unwrap (Unwrap) to plain TCP sockets, a
// direction's first 16 KiB are copied (short exchanges end there) and the
// rest moves with splice(2) through a pipe, and the transparent layers get
// CountRead/CountWrite; otherwise bytes move through one buffer per
// direction.
// Bytes a side's protocol read ahead (a PrefixedStream) are passed on
// first, so that such a side can still be spliced. A direction whose reader
// falls behind stays small and holds its sender back; spliced, it also
// parks nothing in a pipe while the reader's window stays closed.
// Bytes read from `client` count as CountRead on its layers and bytes
// written to it as CountWrite; the same holds for `remote`'s layers.
Awaitable<void> Relay(Stream& client, Stream& remote);

// Moves datagrams both ways until `idle` passes without one in either
// direction, or either side fails; then closes both.
Awaitable<void> RelayPackets(PacketConn& client, PacketConn& remote, std::chrono::steady_clock::duration idle);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_RELAY_H_
