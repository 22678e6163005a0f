// "urltest": uses the member with the lowest URL-test delay, for TCP and
// for UDP each among the members that carry it. The members are tested
// when the instance has started and then every "interval" while the group
// is in use; after "idle_timeout" without a connection the tests pause
// until the next one. The member in use changes only when another is
// faster by more than "tolerance" ms. With "interrupt_exist_connections",
// a change ends the connections through other members.
//
// Keys: "outbounds", "url", "interval" (default 3m), "tolerance" (ms,
// default 50), "idle_timeout" (default 30m), "interrupt_exist_connections".

#include <atomic>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/group/base.h"
#include "internal/proxycore/group/healthcheck.h"
#include "internal/proxycore/group/register.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::group {

using adapter::Network;

namespace {

using Clock = std::chrono::steady_clock;

struct URLTestOptions {
  std::optional<std::vector<std::string>> outbounds;
  std::string url;
  adapter::DurationText interval;      // 0: 3m
  std::uint16_t tolerance = 50;
  adapter::DurationText idle_timeout;  // 0: 30m
  bool interrupt = false;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("outbounds", &URLTestOptions::outbounds), tree::Omitempty("url", &URLTestOptions::url),
      tree::Omitempty("interval", &URLTestOptions::interval), tree::Omitempty("tolerance", &URLTestOptions::tolerance),
      tree::Omitempty("idle_timeout", &URLTestOptions::idle_timeout),
      tree::Omitempty("interrupt_exist_connections", &URLTestOptions::interrupt)};
};

failure::Result<URLTestOptions> DecodeURLTest(const tree::Tree& o, std::string_view path) {
  auto out = adapter::DecodeStrict<URLTestOptions>(o, path);
  if (!out) return out;
  OSTREL_RETURN_IF_ERROR(CheckMembers(out->outbounds, path));
  if (!out->url.empty()) {
    // Checked now; the tester (and its TLS roots) is made at start.
    auto u = netaddr::ParseURL(out->url);
    if (!u) return failure::Fail(adapter::KeyPath(path, "url") + ": " + u.error().message);
    if (u->scheme != "http" && u->scheme != "https") {
      return failure::Fail(strfmt::Sprintf("%s: unsupported scheme %q (want http or https)",
                                           adapter::KeyPath(path, "url"), u->scheme));
    }
  }
  for (auto [key, d, fallback] : {std::tuple{"interval", &out->interval, std::chrono::nanoseconds(std::chrono::minutes(3))},
                                  std::tuple{"idle_timeout", &out->idle_timeout,
                                             std::chrono::nanoseconds(std::chrono::minutes(30))}}) {
    if (d->value.count() < 0) return failure::Fail(adapter::KeyPath(path, key) + ": negative duration");
    if (d->value.count() == 0) d->value = fallback;
  }
  if (out->idle_timeout.value < out->interval.value) {
    // Idle before the next test would come: the group could never keep
    // its delays fresh.
    return failure::Fail(strfmt::Sprintf("%s: %s is shorter than interval %s", adapter::KeyPath(path, "idle_timeout"),
                                         duration::Format(out->idle_timeout.value),
                                         duration::Format(out->interval.value)));
  }
  return out;
}

class URLTestGroup final : public GroupBase, public adapter::Group {
 public:
  URLTestGroup(adapter::Context& ctx, adapter::Logger log, std::string tag, const URLTestOptions& o)
      : GroupBase("urltest", ctx, std::move(log), std::move(tag), *o.outbounds, o.interrupt),
        url_(o.url.empty() ? std::string(kDefaultTestURL) : o.url),
        interval_(std::chrono::duration_cast<Clock::duration>(o.interval.value)),
        idle_timeout_(std::chrono::duration_cast<Clock::duration>(o.idle_timeout.value)),
        tolerance_(o.tolerance) {}

  adapter::Networks GetNetworks() const override {
    if (members_.empty()) return adapter::Networks::Both();
    adapter::Networks n{false, false};
    for (auto* m : members_) {
      n.tcp = n.tcp || m->GetNetworks().tcp;
      n.udp = n.udp || m->GetNetworks().udp;
    }
    return n;
  }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    OSTREL_RETURN_IF_ERROR(GroupBase::Start(stage, scope));
    if (stage == adapter::StartStage::kStart) {
      health_ = std::make_unique<HealthChecker>(ctx_, log_, members_, url_, interval_, idle_timeout_,
                                                [this] { Reselect(); });
      OSTREL_RETURN_IF_ERROR(health_->Prepare());
      Reselect();
    }
    if (stage == adapter::StartStage::kPostStart) health_->Start();
    return {};
  }

  failure::Status Close() override {
    if (health_) health_->Close();
    return {};
  }

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination& dest) override {
    if (health_) health_->Touch();
    return DialVia(tcp_.load(), ctx, dest);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext& ctx,
                                                                  const adapter::Destination& dest) override {
    if (health_) health_->Touch();
    return ListenVia(udp_.load(), ctx, dest);
  }

  // --- Group ---
  std::vector<std::string> All() const override { return member_tags(); }
  std::string Now(std::optional<Network> network) const override {
    if (network == Network::kUDP) return TagOf(udp_.load());
    return TagOf(tcp_.load());
  }
  Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() override {
    if (!health_) co_return failure::Fail(strfmt::Sprintf("group %q is not started", tag_));
    co_return co_await health_->TestNow();
  }

 private:
  // Picks the member for each network from the history store.
  void Reselect() {
    auto& history = ctx_.urltest_history();
    for (Network net : {Network::kTCP, Network::kUDP}) {
      std::vector<std::optional<std::uint16_t>> delays(members_.size());
      int first = -1;
      for (std::size_t i = 0; i < members_.size(); ++i) {
        if (!members_[i]->GetNetworks().Has(net)) continue;
        if (first < 0) first = static_cast<int>(i);
        if (auto h = history.Load(adapter::RealTag(ctx_.outbounds(), *members_[i], net))) delays[i] = h->delay_ms;
      }
      std::atomic<int>& cur = net == Network::kTCP ? tcp_ : udp_;
      int old = cur.load();
      int pick = PickFastest(delays, old, tolerance_);
      if (pick < 0) pick = old >= 0 ? old : first;
      if (pick == old || !cur.compare_exchange_strong(old, pick)) continue;
      if (old >= 0) {
        log_.Info("{}: {} -> {}", adapter::NetworkName(net), TagOf(old), TagOf(pick));
        InterruptExcept(pick, net);
      }
    }
  }

  std::string url_;
  Clock::duration interval_;
  Clock::duration idle_timeout_;
  std::uint16_t tolerance_;
  std::unique_ptr<HealthChecker> health_;  // made at Start(kStart)
  std::atomic<int> tcp_{-1};
  std::atomic<int> udp_{-1};
};

}  // namespace

void RegisterURLTest(adapter::Registries& registries) {
  registries.outbound.Register<URLTestOptions>(
      "urltest", DecodeURLTest,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const URLTestOptions& o) -> failure::Result<adapter::OutboundPtr> {
        return std::make_unique<URLTestGroup>(ctx, std::move(log), tag, o);
      });
}

}  // namespace ostrel::proxycore::group
