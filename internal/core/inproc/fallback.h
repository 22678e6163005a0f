#ifndef OSTREL_INTERNAL_CORE_INPROC_FALLBACK_H_
#define OSTREL_INTERNAL_CORE_INPROC_FALLBACK_H_

// The fallback group ("ostrel-fallback"): every connection goes through the
// first member, in configured order, that is up. A member goes down after a
// failed URL test or 3 connection failures in a row, and comes back after
// a passed test or one good connection; with every member down, the one
// that went down first is used. All members are tested every `interval`
// while the group is in use, and at once when a member goes down.
//
// One mutex guards the members' health; it is never held across a dial or
// a test.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/inproc/boxcontext.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

struct FallbackOptions {
  std::vector<std::string> outbounds;
  std::string url;                      // "" : the core's default test address
  std::chrono::nanoseconds interval{};  // 0 or less: 180 s
  std::chrono::nanoseconds timeout{};   // 0 or less: 5 s
};

// Reads "outbounds", "url", "interval" and "timeout"; any other key fails.
failure::Result<FallbackOptions> DecodeFallbackOptions(const tree::Tree& object, std::string_view path);

// "<text>" up to 120 bytes; a longer text is cut at the last character
// boundary at or before byte 120 and marked "…".
std::string CutReason(std::string_view text);

class Fallback final : public proxycore::adapter::OutboundBase, public proxycore::adapter::Group {
 public:
  using Clock = std::chrono::steady_clock;
  using Network = proxycore::adapter::Network;

  // Fails with "missing tags" or "duplicate tag: <tag>".
  static failure::Result<std::unique_ptr<Fallback>> New(proxycore::adapter::Context& ctx,
                                                        proxycore::adapter::Logger log, const std::string& tag,
                                                        const FallbackOptions& options);

  failure::Status Start(proxycore::adapter::StartStage stage, proxycore::adapter::StartScope& scope) override;

  proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialStream(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;
  proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> ListenPacket(
      proxycore::adapter::ConnContext& ctx, const proxycore::adapter::Destination& dest) override;

  // --- Group ---
  std::vector<std::string> All() const override { return tags_; }
  // Selected(network).
  std::string Now(std::optional<Network> network) const override { return Selected(network); }
  // Tests every member (at once when no test runs), then member tag ->
  // delay for the members with a stored delay.
  proxycore::Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() override;

  // The member the group would use now for `network` (TCP when unset);
  // "" when no member carries it.
  std::string Selected(std::optional<Network> network = std::nullopt) const;
  // Member tag -> reason, for each member that is down with a reason.
  std::map<std::string, std::string> Unhealthy() const;

  // --- for tests ---
  // The clock of `lastUsed`, the idle span and `downAt`; the group counts
  // as used at the new clock's present.
  void SetClock(std::function<Clock::time_point()> now);
  // Tests every member unless a test already runs.
  proxycore::Awaitable<void> Check();
  // What a tick of the loop does: whether it would test (the group was
  // used within the idle span).
  bool TickWantsTest() const;
  // Tests asked for by connections (failures, waking after idle) and not
  // yet taken by the loop: 0 or 1.
  int PendingWakes() const;
  // Rounds of tests begun.
  std::uint64_t Rounds() const;

 private:
  struct MemberHealth {
    bool tested = false;
    bool up = false;
    int failures = 0;
    std::string reason;
    Clock::time_point down_at{};
  };

  Fallback(proxycore::adapter::Context& ctx, proxycore::adapter::Logger log, std::string tag,
           const FallbackOptions& options);

  Clock::duration Idle() const;
  int PickLocked(Network network) const;
  // The member to dial for `network` (-1: none); marks the group used.
  int Use(Network network);
  void Result(int index, Network network, const failure::Status& outcome);
  proxycore::Awaitable<void> Loop(std::shared_ptr<LoopWake> wake);
  std::string RealTagOf(int index, std::optional<Network> network) const;

  proxycore::adapter::Context& ctx_;
  proxycore::adapter::Logger log_;
  std::vector<std::string> tags_;
  std::string link_;
  Clock::duration interval_;
  Clock::duration timeout_;
  std::vector<proxycore::adapter::Outbound*> members_;  // set at the start stage
  std::shared_ptr<proxycore::group::URLTester> tester_;
  std::shared_ptr<LoopWake> wake_;

  mutable std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::vector<MemberHealth> health_;
  Clock::time_point last_used_{};
  bool checking_ = false;
  std::uint64_t rounds_ = 0;
};

void RegisterFallback(proxycore::adapter::Registries& registries);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_FALLBACK_H_
