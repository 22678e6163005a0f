#include "internal/proxycore/adapter/outbound.h"

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::proxycore::adapter {

Awaitable<failure::Result<PacketConnPtr>> OutboundBase::ListenPacket(ConnContext&, const Destination&) {
  co_return std::unexpected(CodedError(kErrRejected, type_ + " outbound does not support UDP"));
}

Awaitable<failure::Result<StreamPtr>> DialMember(ConnContext& ctx, Outbound& member, const Destination& dest) {
  std::size_t mark = ctx.chain.size();
  ctx.chain.push_back(member.Tag());
  auto r = co_await member.DialStream(ctx, dest);
  if (!r) ctx.chain.resize(mark);
  co_return r;
}

Awaitable<failure::Result<PacketConnPtr>> ListenMember(ConnContext& ctx, Outbound& member,
                                                       const Destination& dest) {
  std::size_t mark = ctx.chain.size();
  ctx.chain.push_back(member.Tag());
  auto r = co_await member.ListenPacket(ctx, dest);
  if (!r) ctx.chain.resize(mark);
  co_return r;
}

}  // namespace ostrel::proxycore::adapter
