#ifndef OSTREL_INTERNAL_PROXYCORE_INSTANCE_INSTANCE_H_
#define OSTREL_INTERNAL_PROXYCORE_INSTANCE_INSTANCE_H_

// One running proxy core: everything a document describes.
//
//   auto regs = instance::DefaultRegistries();        // + own types
//   auto opts = instance::Parse(regs, json);          // decode, key-path errors
//   auto inst = instance::Instance::Create(regs, std::move(*opts));  // builds, opens nothing
//   inst->router().AppendTracker(tracker);            // before Start
//   inst->Start();                                    // stages; cleans up on failure
//   ...
//   inst->Close();                                    // every socket, thread, file
//
// DNS: the document's "dns" section becomes the instance's DNS router,
// which dials resolve names through, "hijack-dns" and "resolve" route
// actions use, and ExchangeDNS answers the engine's queries with. The
// cache file ("experimental"."cache_file") is opened first at the start
// and closed last.
//
// Threads: a pool of workers, one io_context each (half as many as cores
// by default); each listener is bound once per worker with SO_REUSEPORT, so a
// connection lives its whole life on one worker. Start, Close and the
// accessors are called from one controlling thread; the objects the
// accessors return are thread-safe as their headers say.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/cache/cache_file.h"
#include "internal/proxycore/dns/router.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/route/process.h"

namespace ostrel::proxycore::instance {

// The core's product name and version, as the engine reports them.
inline constexpr std::string_view kName = "ostrel-core";
std::string_view Version();

// A fresh set of registries with the core's own types: inbounds "mixed",
// "socks", "http", "tun", "direct"; outbounds "direct", "block" and those
// of internal/proxycore/outbound, internal/proxycore/protocols and
// internal/proxycore/group; the DNS server types of
// internal/proxycore/dns.
adapter::Registries DefaultRegistries();

struct InstanceOptions {
  int workers = 0;  // worker threads; 0: half the cores, rounded up
  // Attached before anything is built, so no line is missed.
  std::shared_ptr<adapter::LogWriter> log_writer;
  // Write log lines to standard error (or log.output) as well. Off for
  // instances made by the engine, which takes lines through log_writer.
  bool console_log = true;
  // Bytes all tunnels of the process may hold beyond their small buffers
  // (adapter::SetRelayBudget); each direction holds at most 256 KiB.
  std::size_t relay_budget = adapter::kDefaultRelayBudget;
  // For tests: stands in for the process lookup through /proc (it runs on
  // the blocking executor).
  route::ProcessLookup find_process;
};

class Instance {
 public:
  // Builds every component from the options; opens no socket, starts no
  // thread. Failures name the key path ("route.rules[2].outbound: outbound
  // \"x\" not found", "outbounds[1]: ...").
  static failure::Result<std::unique_ptr<Instance>> Create(const adapter::Registries& registries,
                                                           Options options, InstanceOptions io = {});
  ~Instance();  // Close()
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Starts the workers and every component, stage by stage. On failure
  // everything is closed again and the error names the component:
  //   "inbound/mixed[mixed-in]: listen tcp 127.0.0.1:7890: bind: address already in use"
  failure::Status Start();
  // Stops accepting, ends every connection, joins the workers, closes every
  // component. Idempotent; the first close failure is returned.
  failure::Status Close();
  bool running() const;

  // Whether this instance can stop accepting while its clients go on and
  // anything else takes its ports (every inbound hands its listeners on,
  // and none is a device that exists once, as a TUN inbound is); known
  // before Start.
  bool CanHandOver() const;
  // Whether StartReplacing(running) keeps `running`'s clients: every
  // inbound of both hands its listeners on, and each of `running`'s that
  // must be taken over (a TUN inbound) has its like here, with the same
  // options. Known before Start.
  bool CanReplace(const Instance& running) const;
  // Starts as Start does, but an inbound that listens where one of
  // `running` does accepts on that one's sockets (duplicates of them: the
  // port never closes), a TUN inbound takes the device, its address table
  // and its sessions over, and `running` then stops accepting. Its clients
  // go on there until they end or it closes. On failure `running` is left
  // as it was, accepting. Fails at once where CanReplace is false.
  failure::Status StartReplacing(Instance& running);
  // No more accepts, and the ports close; the clients taken in go on.
  void StopAccepting();
  // New connections are routed by `route` from now on, a "route" section
  // whose rule sets are those this instance has (the caller compares); the
  // connections routed already, the outbounds, DNS and listeners stay.
  // Fails, changing nothing, where Create would fail on it.
  failure::Status ReplaceRoute(const tree::Tree& route);
  // The "route" section it was built from: handed over once the instance
  // is closed (it reads it no more), a copy before.
  tree::Tree TakeRoute();
  // Client connections the inbounds took in whose stream is not destroyed
  // yet; none once closed.
  std::size_t open_clients() const;

  adapter::Router& router();
  adapter::OutboundManager& outbounds();
  adapter::URLTestHistory& urltest_history();
  const std::shared_ptr<adapter::LogFactory>& log_factory();
  adapter::Context& context();
  std::vector<adapter::Inbound*> inbounds();
  // The DNS router; made at Create.
  dns::Router& dns_router();
  // Null when the document has no enabled cache file.
  cache::CacheFile* cache_file();

  // One DNS message (wire form) through the DNS router, for callers outside
  // the instance (the engine's DNS query): runs on a worker and waits at
  // most `limit`. The engine passes {.no_reverse_mapping = true} so that its
  // answers name no later connection; disable_cache and
  // disable_optimistic_cache bypass the cache. Blocks the calling thread:
  // never call it from a worker. Failures: "instance is not running", the
  // router's error, "dns exchange: i/o timeout".
  failure::Result<std::vector<std::uint8_t>> ExchangeDNS(std::span<const std::uint8_t> query,
                                                         dns::ExchangeOptions options,
                                                         std::chrono::steady_clock::duration limit);

  // Makes the outbounds and endpoints of `options` (nothing else of it is
  // read) as Create makes the instance's own, with this instance as their
  // context, and closes them again: the failures Create and Close would give
  // for them. Their log lines at the options' level go to `log_writer` (may
  // be null). The instance need not be started; checks may run on many
  // threads at once, but not beside Start or Close.
  failure::Status CheckOutbounds(const Options& options, std::shared_ptr<adapter::LogWriter> log_writer);

  struct Impl;

 private:
  explicit Instance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Parses and creates an instance, then closes it: nothing is opened.
failure::Status Check(const adapter::Registries& registries, std::string_view json);

}  // namespace ostrel::proxycore::instance

#endif  // OSTREL_INTERNAL_PROXYCORE_INSTANCE_INSTANCE_H_
