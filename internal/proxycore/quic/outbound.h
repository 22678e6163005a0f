#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_OUTBOUND_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_OUTBOUND_H_

// What the QUIC outbounds on PooledOutbound share: the retry on a stale
// connection and their registration.

#include <string>
#include <string_view>
#include <utility>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::quic {

// Runs `op(client)` on the client `get()` gives; a reused connection that
// died under it gets one more try on a new one.
template <class T, class Get, class Op>
Awaitable<failure::Result<T>> OnLiveClient(Get get, Op op) {
  auto c = co_await get();
  if (!c) co_return std::unexpected(c.error());
  failure::Result<T> r = co_await op(**c);
  if (!r && !(*c)->Alive()) {
    c = co_await get();
    if (!c) co_return std::unexpected(c.error());
    r = co_await op(**c);
  }
  co_return r;
}

// Registers the outbound `type`: options from `decode`, the outbound from
// `make` (the protocol's NewOutbound).
template <class Options>
void RegisterPooledOutbound(adapter::Registries& registries, std::string type,
                            failure::Result<Options> (*decode)(const tree::Tree&, std::string_view),
                            adapter::OutboundPtr (*make)(adapter::Context&, std::string, Options, adapter::Logger)) {
  registries.outbound.Register<Options>(
      std::move(type), decode,
      [make](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
             const Options& o) -> failure::Result<adapter::OutboundPtr> { return make(ctx, tag, o, log); });
}

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_OUTBOUND_H_
