#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_CONTEXT_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_CONTEXT_H_

// The services of one instance, handed to every component constructor.
// The instance implements it and outlives every component it made.

#include <memory>
#include <span>

#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/resolver.h"

namespace ostrel::proxycore::cache {
class CacheFile;
}  // namespace ostrel::proxycore::cache
namespace ostrel::proxycore::utls::ech {
class ConfigSource;
}  // namespace ostrel::proxycore::utls::ech

namespace ostrel::proxycore::adapter {

class Router;

class Context {
 public:
  virtual ~Context() = default;

  virtual const Registries& registries() const = 0;
  // Outbounds and endpoints by tag; complete once the instance is created
  // (look members up in Start(kStart), not in the constructor).
  virtual OutboundManager& outbounds() = 0;
  virtual Router& router() = 0;
  // The instance's URL-test history store.
  virtual URLTestHistory& urltest_history() = 0;
  // Name resolution for dials: the instance's DNS router.
  virtual Resolver& resolver() = 0;
  // The cache file ("experimental"."cache_file"), for select groups to keep
  // their choice (CacheFile::LoadSelected / StoreSelected); null when the
  // document has none. Open from Start(kInitialize) until the instance
  // closes, after every component.
  virtual cache::CacheFile* cache_file() { return nullptr; }
  // ECH configs from DNS HTTPS records, for TLS outbounds that ask for ECH
  // without configs: the instance's DNS router. Null until the router is
  // made (after the outbounds), so ask at dial time.
  virtual utls::ech::ConfigSource* ech_source() { return nullptr; }
  virtual const std::shared_ptr<LogFactory>& log_factory() = 0;
  // A worker's executor, round-robin over the workers; for work not tied to
  // a connection (health checks, URL tests). Valid from Start(kInitialize)
  // until the instance closes.
  virtual Executor NextExecutor() = 0;
  // Every worker's executor (listeners bind once per worker). Valid from
  // Start(kInitialize) until the instance closes.
  virtual std::span<const Executor> Workers() = 0;
  // An executor for blocking calls (process lookup), off the workers.
  virtual Executor BlockingExecutor() = 0;
  // An executor for a burst of short-lived connections (a group test over
  // every member), off the workers, whose memory goes once the burst and
  // whatever it left holding the executor are gone (BurstWorker). Work
  // given to it once the instance closed never runs.
  virtual Executor BurstExecutor() { return NextExecutor(); }
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_CONTEXT_H_
