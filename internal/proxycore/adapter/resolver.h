#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_RESOLVER_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_RESOLVER_H_

// Name resolution for dials and "resolve" actions. The instance's DNS
// router implements it; the system resolver (getaddrinfo) stands in where
// there is no router.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

// Which address families a name resolves to, and in which order.
enum class DomainStrategy { kAsIs, kPreferIPv4, kPreferIPv6, kIPv4Only, kIPv6Only };

// "", "prefer_ipv4", "prefer_ipv6", "ipv4_only", "ipv6_only".
failure::Result<DomainStrategy> ParseDomainStrategy(std::string_view text);

// Orders / filters `addrs` by the strategy (stable within a family).
std::vector<netaddr::Addr> ApplyStrategy(std::vector<netaddr::Addr> addrs, DomainStrategy strategy);

class Resolver {
 public:
  virtual ~Resolver() = default;
  // The addresses of `host` (an IP literal resolves to itself). Failure:
  // "lookup <host>: no such host" (code "dns"), a timeout (code "timeout").
  // Completes on `executor`.
  virtual Awaitable<failure::Result<std::vector<netaddr::Addr>>> Lookup(Executor executor, std::string host,
                                                                        DomainStrategy strategy) = 0;
};

// getaddrinfo on Asio's resolver threads.
std::unique_ptr<Resolver> NewSystemResolver();

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_RESOLVER_H_
