#ifndef OSTREL_INTERNAL_PROXYCORE_INSTANCE_DISPATCH_H_
#define OSTREL_INTERNAL_PROXYCORE_INSTANCE_DISPATCH_H_

// The instance's connection router (adapter::Router): rules, actions,
// trackers, dial, handshake reports, relay. "hijack-dns" connections are
// answered by the DNS router (they pass no tracker: no outbound carries
// them); "resolve" actions look names up through it, and a connection to
// a fake-IP address is routed by the name behind it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/dns/router.h"
#include "internal/proxycore/route/process.h"
#include "internal/proxycore/route/rules.h"

namespace ostrel::proxycore::instance {

class Dispatcher final : public adapter::Router {
 public:
  // `rules` may be null (no route section: everything goes to the default
  // outbound).
  Dispatcher(adapter::Context& ctx, std::unique_ptr<route::RuleList> rules, bool find_process,
             adapter::Logger logger);

  // The DNS router, made after the dispatcher (its transports take the
  // dispatcher); set before the start.
  void SetDNS(dns::Router* dns) { dns_ = dns; }
  // Stands in for route::FindProcess; set before the start.
  void SetProcessLookup(route::ProcessLookup lookup) { lookup_ = std::move(lookup); }

  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) override;
  std::vector<std::string> RuleTexts() const override {
    auto r = routes_.load();
    return r->list ? r->list->RuleTexts() : std::vector<std::string>();
  }
  // From now on new connections are routed by `rules` (null: everything to
  // the default outbound); those routed before keep their decision.
  void SwapRules(std::unique_ptr<route::RuleList> rules);

  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata md) override;
  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr client, adapter::Metadata md,
                                                      asio::const_buffer peeked) override;
  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                              std::chrono::steady_clock::duration idle) override;

  // The "final" outbound tag as the document names it ("" = default).
  std::string FinalTag() const {
    auto r = routes_.load();
    return r->list ? r->list->Final() : std::string();
  }

 private:
  // The rules, swapped whole; a connection keeps the ones it started with
  // until it is decided.
  struct Routes {
    std::unique_ptr<route::RuleList> list;
    bool NeedsProcess() const { return list && list->NeedsProcess(); }
  };
  static std::shared_ptr<const Routes> MakeRoutes(std::unique_ptr<route::RuleList> rules);
  struct Decision;
  // `sniff_after_dial`: a sniff of the stream is not carried out but left
  // in the decision, for after the dial.
  Awaitable<failure::Result<Decision>> Decide(const Routes& routes, adapter::Metadata& md, adapter::Stream* client,
                                              asio::const_buffer peeked, std::vector<std::byte>& sniffed,
                                              bool sniff_after_dial);
  // Whether `d`, decided for `asked` with its sniff left for after the
  // dial, is the decision for every protocol that sniff could find.
  Awaitable<bool> SniffCannotChange(const Routes& routes, const adapter::Metadata& asked, const Decision& d);
  // A "sniff" action: the protocol and name from the first bytes (`peeked`,
  // or read from `client` into `sniffed`).
  Awaitable<void> Sniff(adapter::Metadata& md, const route::Action& a, adapter::Stream* client,
                        asio::const_buffer peeked, std::vector<std::byte>& sniffed);
  // The protocol and name in `view` as the action's sniffers find them.
  static void SniffBytes(adapter::Metadata& md, const route::Action& a, std::string_view view);
  // A "resolve" action: the host's addresses into md.resolved.
  Awaitable<void> Resolve(adapter::Metadata& md, const route::Action& a);
  Awaitable<void> ReadForSniff(adapter::Stream& client, const adapter::Metadata& md,
                               std::vector<std::byte>& sniffed);
  Awaitable<void> LookupProcess(adapter::Metadata& md, const adapter::Destination& local);
  // `serve_dns`: a "hijack-dns" decision is served here (Connected then
  // holds nothing); otherwise it is refused.
  Awaitable<failure::Result<Connected>> Connect(adapter::StreamPtr client, adapter::Metadata& md,
                                                asio::const_buffer peeked, bool serve_dns);

  adapter::Context& ctx_;
  std::atomic<std::shared_ptr<const Routes>> routes_;
  bool find_process_;
  route::ProcessLookup lookup_;  // empty: route::FindProcess
  adapter::Logger log_;
  dns::Router* dns_ = nullptr;
  std::vector<std::shared_ptr<adapter::ConnectionTracker>> trackers_;
};

}  // namespace ostrel::proxycore::instance

#endif  // OSTREL_INTERNAL_PROXYCORE_INSTANCE_DISPATCH_H_
