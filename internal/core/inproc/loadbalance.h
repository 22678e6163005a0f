#ifndef OSTREL_INTERNAL_CORE_INPROC_LOADBALANCE_H_
#define OSTREL_INTERNAL_CORE_INPROC_LOADBALANCE_H_

// The load-balance group ("ostrel-load-balance"): spreads connections over
// its members in turn ("round-robin", also for an empty strategy) or so
// that each site sticks to one member ("consistent-hashing": rendezvous
// hashing of the registrable domain or the address). Members with a delay
// in the instance's URL-test history count as alive and are preferred; the
// periodic tests are the core's health checker. Takes no lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/group/healthcheck.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

struct LoadBalanceOptions {
  std::vector<std::string> outbounds;
  std::string strategy;                 // "round-robin", "consistent-hashing" or ""
  std::string url;                      // "" : the core's default test address
  std::chrono::nanoseconds interval{};  // 0: the health checker's default
};

// Reads "outbounds", "strategy", "url" and "interval"; any other key fails.
failure::Result<LoadBalanceOptions> DecodeLoadBalanceOptions(const tree::Tree& object, std::string_view path);

// The key a destination hashes by: the registrable domain of a host name
// (the name itself when it has none), else the address (IPv4-mapped as
// IPv4), else "". The port never counts.
std::string HashKey(const proxycore::adapter::Destination& dest);

// The index of the tag with the highest score for `key` (FNV-1a 64 over the
// key, a zero byte and the tag, then the splitmix64 finaliser); the earlier
// index on equal scores; -1 for no tags.
int Rendezvous(std::string_view key, std::span<const std::string_view> tags);

class LoadBalance final : public proxycore::adapter::OutboundBase, public proxycore::adapter::Group {
 public:
  using Network = proxycore::adapter::Network;

  // Fails with "missing tags", "duplicate tag: <tag>" or "strategy <s>:
  // want round-robin or consistent-hashing".
  static failure::Result<std::unique_ptr<LoadBalance>> New(proxycore::adapter::Context& ctx,
                                                           proxycore::adapter::Logger log, const std::string& tag,
                                                           const LoadBalanceOptions& options);

  failure::Status Start(proxycore::adapter::StartStage stage, proxycore::adapter::StartScope& scope) override;
  failure::Status Close() override;

  proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialStream(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;
  proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> ListenPacket(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;

  // --- Group ---
  std::vector<std::string> All() const override { return tags_; }
  // The member used last for the network, else the one a pick would give
  // now (without taking a turn of round robin).
  std::string Now(std::optional<Network> network) const override;
  // The health checker's test of every member, now.
  proxycore::Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() override;

  // The member used last for the network (UDP, else TCP), or a fresh pick
  // for an empty destination (which takes a turn of round robin).
  std::string Selected(std::optional<Network> network = std::nullopt);
  bool hashing() const { return hashing_; }

  // The member a connection to `dest` would go through (-1: none); takes
  // a turn of round robin.
  int Pick(Network network, const proxycore::adapter::Destination& dest);

 private:
  LoadBalance(proxycore::adapter::Context& ctx, proxycore::adapter::Logger log, std::string tag,
              const LoadBalanceOptions& options);
  int PickWith(Network network, const proxycore::adapter::Destination& dest, bool advance) const;
  // The members a pick chooses among: those with a history entry, else
  // every member that carries `network`.
  void ListFor(Network network, std::vector<int>& out) const;
  void Failed(int index, Network network, const failure::Error& error);

  proxycore::adapter::Context& ctx_;
  proxycore::adapter::Logger log_;
  std::vector<std::string> tags_;
  bool hashing_ = false;
  std::string link_;
  std::chrono::steady_clock::duration interval_{};
  std::vector<proxycore::adapter::Outbound*> members_;  // set at the start stage
  std::vector<bool> member_is_group_;                   // likewise
  bool has_group_member_ = false;
  std::uint64_t id_ = 0;  // unique for the life of the process
  std::unique_ptr<proxycore::group::HealthChecker> health_;
  mutable std::atomic<std::uint64_t> next_{0};
  std::atomic<int> last_tcp_{-1};
  std::atomic<int> last_udp_{-1};
};

void RegisterLoadBalance(proxycore::adapter::Registries& registries);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_LOADBALANCE_H_
