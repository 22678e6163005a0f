#ifndef OSTREL_INTERNAL_HELPER_FILTERED_H_
#define OSTREL_INTERNAL_HELPER_FILTERED_H_

// The engine the root helper serves: every configuration passes the policy
// and the input copies before it reaches the wrapped engine; configuration
// changes are serialised, and the copies of the running configuration live
// until it is replaced or stopped. Everything else is forwarded unlocked.
// Private to the helper package and its tests.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/core.h"
#include "internal/core/dual/dual.h"
#include "internal/core/remote/handler.h"
#include "internal/helper/helper.h"
#include "internal/helper/inputs.h"

namespace ostrel::helper {

class Filtered final : public core::Core,
                       public core::LogSource,
                       public core::LogLeveler,
                       public core::Stats,
                       public core::History,
                       public core::Fetcher,
                       public core::Downloader,
                       public core::DNSResolver,
                       public core::GroupProber,
                       public core::Prober,
                       public dual::NetworkReporter,
                       public remote::ConfigContextCore {
 public:
  using Prepare = std::function<failure::Result<PreparedConfig>(const core::Context&, std::string_view config)>;

  explicit Filtered(const ServeOptions& o);
  // Replaces the prepare step (tests).
  void SetPrepare(Prepare p) { prepare_ = std::move(p); }

  failure::Status Check(std::string_view config) override;
  failure::Status CheckContext(const core::Context& ctx, std::string_view config) override;
  failure::Status Start(std::string_view config) override;
  failure::Status StartContext(const core::Context& ctx, std::string_view config) override;
  failure::Status Stop() override;

  failure::Result<std::vector<core::GroupState>> Groups() override { return core_->Groups(); }
  std::string Name() override { return core_->Name(); }
  bool Running() override { return core_->Running(); }
  failure::Status Select(std::string_view g, std::string_view m) override { return core_->Select(g, m); }
  failure::Result<std::vector<core::Delay>> Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                 std::string_view url, std::chrono::nanoseconds timeout) override {
    return core_->Test(ctx, names, url, timeout);
  }
  std::string Version() override { return core_->Version(); }

  void SetLogSink(core::LogSink sink) override;
  void SetLogLevel(std::string_view level) override;
  failure::Status CloseConnection(std::string_view id) override;
  failure::Result<std::vector<core::Connection>> Connections() override;
  failure::Result<core::Traffic> Totals() override;
  failure::Result<core::ClosedPage> ClosedConnections(std::uint64_t since) override;
  failure::Result<std::string> Fetch(const core::Context& ctx, std::string_view outbound,
                                     std::string_view url) override;
  core::DownloadResult Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                std::int64_t max) override;
  failure::Result<core::DNSResponse> QueryDNS(const core::Context& ctx, std::string_view name,
                                              std::string_view qtype) override;
  failure::Result<core::GroupProbe> ProbeGroup(const core::Context& ctx, std::string_view group,
                                               std::string_view dest, bool dry_run) override;
  failure::Result<core::ProbeResponse> Probe(const core::Context& ctx, std::string_view outbound,
                                             const core::ProbeRequest& request) override;
  failure::Result<std::string> NetworkState() override;

  // How many copy releases the running configuration holds (tests).
  std::size_t held_inputs();

 private:
  template <class Cap>
  Cap* As() {
    return dynamic_cast<Cap*>(core_.get());
  }
  // Steps 1 to 5 of a check; the prepared configuration on success.
  failure::Result<PreparedConfig> Vet(const core::Context& ctx, std::string_view config);
  failure::Status ReleaseInputsLocked();

  const std::shared_ptr<core::Core> core_;
  const ServeOptions opts_;
  Prepare prepare_;
  std::mutex mu_;  // configuration changes; guards inputs_
  std::vector<std::function<failure::Status()>> inputs_;
};

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_FILTERED_H_
