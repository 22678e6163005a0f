/*
 * Chooses random server ports and runs a detached loop that moves a live connection between them,
 * on state shared with the hopper.
 */
#include "internal/proxycore/quic/hop.h"

#include <gnutls/crypto.h>

namespace ostrel::proxycore::quic {

std::uint16_t PortHopper::State::Pick() const {
  if (ports.empty()) return port;
  std::uint32_t r = 0;
  gnutls_rnd(GNUTLS_RND_NONCE, &r, sizeof r);
  // With 4 ports, r = 10 gives index 2; the current port may come up again.
  return ports[r % ports.size()];
}

void PortHopper::Start(ConnectionPtr conn, asio::ip::address address) {
  if (st_->ports.empty() || st_->stopped) return;
  asio::co_spawn(st_->timer.get_executor(), Loop(st_, conn, address), asio::detached);
}

Awaitable<void> PortHopper::Loop(std::shared_ptr<State> st, std::weak_ptr<Connection> weak, asio::ip::address address) {
  for (;;) {
    st->timer.expires_after(st->interval);
    auto [ec] = co_await st->timer.async_wait(kUseAwaitable);
    // The flag catches a Stop() after the timer fired, when cancel() finds no wait to end.
    if (ec || st->stopped) co_return;
    // Locked for one pass only, so the sleeping loop never keeps the connection alive.
    auto conn = weak.lock();
    if (!conn || !conn->Alive()) co_return;
    (void)conn->MoveSocket(asio::ip::udp::endpoint(address, st->Pick()));
  }
}

}  // namespace ostrel::proxycore::quic
