#ifndef OSTREL_INTERNAL_CORE_INPROC_LOCALDNS_H_
#define OSTREL_INTERNAL_CORE_INPROC_LOCALDNS_H_

// The "local" DNS transport for a platform that names the network's DNS
// servers (LocalDNS): each query goes to those servers in order, over UDP
// and again over TCP when the answer is truncated. Registered in place of
// the core's own "local" type only for such a platform.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "internal/core/inproc/boxcontext.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/transport.h"

namespace ostrel::core::inproc {

// Waits and limits; fields so that tests need not take the real times.
struct LocalDNSLimits {
  std::chrono::steady_clock::duration wait_servers = std::chrono::seconds(3);  // while the list is empty
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(100);  // asking again
  std::chrono::steady_clock::duration per_server = std::chrono::seconds(5);   // one exchange
};

class LocalDNSTransport final : public proxycore::adapter::DNSTransport {
 public:
  using Server = std::pair<netaddr::Addr, std::uint16_t>;

  using Limits = LocalDNSLimits;

  LocalDNSTransport(proxycore::adapter::Context& ctx, proxycore::adapter::Logger log,
                    const proxycore::dns::ServerOptions& options, LocalDNS& servers, Limits limits = {});

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }
  std::vector<std::string> Dependencies() const override { return deps_; }
  failure::Status Start(proxycore::adapter::StartStage, proxycore::adapter::StartScope&) override { return {}; }
  failure::Status Close() override { return {}; }

  proxycore::Awaitable<failure::Result<std::vector<std::uint8_t>>> Exchange(
      proxycore::Executor executor, std::span<const std::uint8_t> query) override;

  // The platform's servers, asked every `poll` until known or `wait_servers`
  // passed: "local dns: the network's DNS servers are not known yet".
  proxycore::Awaitable<failure::Result<std::vector<Server>>> WaitServers();

 private:
  proxycore::Awaitable<failure::Result<proxycore::dns::Bytes>> ExchangeOne(proxycore::Executor ex, const Server& server,
                                                                           bool tcp, proxycore::dns::Wire query);
  proxycore::adapter::Dialer& dialer();

  proxycore::adapter::Context& ctx_;
  proxycore::adapter::Logger log_;
  std::string type_ = "local";
  std::string tag_;
  std::vector<std::string> deps_;
  LocalDNS& servers_;
  Limits limits_;
  std::once_flag dialer_once_;
  std::unique_ptr<proxycore::adapter::Dialer> dialer_;
};

// Registers "local" as this transport, the platform as its source.
void RegisterLocalDNS(proxycore::adapter::Registries& registries, LocalDNS& platform);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_LOCALDNS_H_
