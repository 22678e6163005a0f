#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_ROUTER_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_ROUTER_H_

// The DNS router of an instance: the document's "dns" section (servers by
// tag, rules, "final", "strategy", the cache and its switches, reverse
// mapping) over the DNS transports the instance built from "dns.servers".
//
// What the runtime does with it:
//   make it after the transports, before the start:
//     auto dns = dns::Router::Create(ctx, doc.dns, doc.route, lookup, rule_sets, cache_file, logger);
//   hand it out as the instance's Resolver (Context::resolver());
//   Start(stage) right after the DNS transports' Start of each stage;
//   route actions:
//     "hijack-dns"  co_await dns->ServePacket(*client, md, idle)  /  co_await dns->ServeStream(*client, md)
//     "resolve"     md.resolved = co_await dns->Lookup(exec, md.Host(), {server, strategy, ..., &md})
//   a connection to a fake address:  if (auto d = dns->FakeIPDomain(md.destination)) md.domain = *d;
//   names for addresses (reverse mapping on):  dns->ReverseLookup(addr);
//   the engine's DNS query:  co_await dns->Exchange(exec, query, {.no_reverse_mapping = true});
//   ECH configs for the TLS layer:  Context::ech_source() returns the router.
//
// Thread-safe: every call may come from any worker; each completes on the
// executor it was given.

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/component.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/cache/cache_file.h"
#include "internal/proxycore/dns/answer_cache.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/dns/rule.h"
#include "internal/proxycore/adapter/metadata.h"
#include "internal/proxycore/ruleset/manager.h"
#include "internal/proxycore/utls/ech_lookup.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::dns {

class FakeIPTransport;

// Options of one exchange.
struct ExchangeOptions {
  // Ask this server (a tag) and skip the rules.
  std::string server;
  // Neither read nor write the cache.
  bool disable_cache = false;
  // Do not answer from an expired cache entry.
  bool disable_optimistic_cache = false;
  // Do not record the answer's addresses for ReverseLookup.
  bool no_reverse_mapping = false;
  // Replaces "dns.strategy" (a rule's own strategy still wins).
  std::optional<adapter::DomainStrategy> strategy;
  // Rules pass over fake-IP servers (lookups for connections).
  bool skip_fakeip = false;
  // Who asks: inbound, source (for the rules); may be null.
  const adapter::Metadata* metadata = nullptr;
};

// Options of a name lookup ("resolve" actions, "domain_resolver").
struct LookupOptions {
  std::string server;  // "" = by the rules
  std::optional<adapter::DomainStrategy> strategy;
  bool disable_cache = false;
  bool disable_optimistic_cache = false;
  const adapter::Metadata* metadata = nullptr;
};

class Router final : public adapter::Resolver, public utls::ech::ConfigSource {
 public:
  // Finds the transport of a server tag (nullptr when there is none).
  using TransportLookup = std::function<adapter::DNSTransport*(std::string_view tag)>;

  // `dns` and `route` are the document's sections (either may be null);
  // `sets` gives the rule sets ("rule_set" conditions), `cache_file` keeps
  // fake-IP mappings when "store_fakeip" is on (both may be null). Failures
  // name the key path ("dns.rules[2].server: unknown DNS server \"x\"").
  // Opens nothing.
  static failure::Result<std::unique_ptr<Router>> Create(adapter::Context& ctx, const tree::Tree& dns,
                                                         const tree::Tree& route, TransportLookup transports,
                                                         const ruleset::Manager* sets, cache::CacheFile* cache_file,
                                                         adapter::Logger logger);
  ~Router() override;

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope);
  failure::Status Close();

  // Answers one query (wire form). The reply carries the query's ID.
  // Failures: "dns: malformed message", or the server's failure wrapped in
  // "dns server \"<tag>\"".
  Awaitable<failure::Result<Bytes>> Exchange(Executor executor, Wire query, ExchangeOptions options);
  // With the default options. (Not a default argument: g++ 12 destroys a
  // coroutine's defaulted by-value argument twice.)
  Awaitable<failure::Result<Bytes>> Exchange(Executor executor, Wire query) {
    return Exchange(std::move(executor), query, ExchangeOptions{});
  }

  // adapter::Resolver: for dials. Asks "route.default_domain_resolver"
  // when the document names one, else the rules; fake-IP servers are
  // passed over.
  Awaitable<failure::Result<std::vector<netaddr::Addr>>> Lookup(Executor executor, std::string host,
                                                                adapter::DomainStrategy strategy) override;
  Awaitable<failure::Result<std::vector<netaddr::Addr>>> Lookup(Executor executor, std::string host,
                                                                LookupOptions options);

  // Serves DNS on a client's packet connection until `idle` passes without
  // a query (and no answer pending) or the connection fails; queries are
  // answered concurrently. An idle session is ended by closing `client`.
  Awaitable<void> ServePacket(adapter::PacketConn& client, adapter::Metadata md, std::chrono::steady_clock::duration idle);
  // Serves DNS over a stream (two-byte length before each message) until it
  // ends, fails or stays idle for kStreamIdle.
  Awaitable<void> ServeStream(adapter::Stream& client, adapter::Metadata md);
  static constexpr std::chrono::seconds kStreamIdle{30};

  // utls::ech::ConfigSource: the HTTPS record of `name` by the rules
  // (fake-IP servers passed over), read for its "ech" parameter (svcb.h).
  // Alias-form records are followed up to kMaxAliasHops.
  Awaitable<failure::Result<utls::ech::Published>> FetchEchConfigs(Executor executor, std::string name) override;
  static constexpr int kMaxAliasHops = 4;

  // The name a fake-IP server gave this address, if any.
  std::optional<std::string> FakeIPDomain(const netaddr::Addr& addr) const;
  // The name whose answer last held this address (with "reverse_mapping").
  std::optional<std::string> ReverseLookup(const netaddr::Addr& addr) const;

  // Forgets every cached answer.
  void ClearCache();

 private:
  struct Server {
    std::string tag;
    adapter::DNSTransport* transport = nullptr;
    FakeIPTransport* fakeip = nullptr;
  };
  // What a rule (or the caller) sets for one server exchange.
  struct Step {
    const Server* server = nullptr;
    std::optional<std::uint32_t> rewrite_ttl;
    bool disable_cache = false;
    bool disable_optimistic_cache = false;
    std::optional<adapter::DomainStrategy> strategy;
  };

  Router() = default;
  const Server* FindServer(std::string_view tag) const;
  Awaitable<failure::Result<Bytes>> Ask(Executor ex, const Question& q, Bytes query, Step step,
                                        const ExchangeOptions& o);
  Awaitable<void> Refresh(Executor ex, Question q, Bytes query, Step step, std::string key);
  void RecordReverse(const Question& q, Wire reply);

  adapter::Context* ctx_ = nullptr;
  adapter::Logger log_;
  std::vector<Server> servers_;
  std::vector<Rule> rules_;
  const Server* final_ = nullptr;
  std::optional<adapter::DomainStrategy> strategy_;
  std::unique_ptr<AnswerCache> cache_;
  LookupOptions default_resolver_;
  bool has_default_resolver_ = false;
  cache::CacheFile* cache_file_ = nullptr;
  bool store_fakeip_ = false;
  std::unique_ptr<adapter::DNSTransport> own_local_;  // when the document names no server

  // Reverse mapping: address -> name, least recently set first out.
  bool reverse_ = false;
  mutable std::mutex reverse_mu_;
  std::list<std::pair<netaddr::Addr, std::string>> reverse_lru_;
  std::unordered_map<std::string, std::list<std::pair<netaddr::Addr, std::string>>::iterator> reverse_index_;
  std::size_t reverse_capacity_ = 0;

  // Keys being refreshed in the background.
  std::mutex refresh_mu_;
  std::unordered_map<std::string, bool> refreshing_;
};

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_ROUTER_H_
