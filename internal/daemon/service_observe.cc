// What the observe slice reads of the service beside the kernel: the
// records slice's events, notifications and log, the rules slice's
// explanations and route words, the main listener and the web password.

#include "internal/daemon/records/logring.h"
#include "internal/daemon/service.h"
#include "internal/daemon/web/web.h"

namespace ostrel::daemon {

observe::Peers Service::ObservePeers() {
  observe::Peers p;
  p.events = [this](std::int64_t n) { return records_->Events(n); };
  p.notifications = [this] {
    auto recent = records_->Notifications(0).recent;
    return std::vector<api::Notification>(recent.begin(), recent.end());
  };
  p.logs = [this](std::size_t n) { return records_->LogRingRef().Query(0, "info", "", "", n).lines; };
  p.redact = [this](std::string_view text) {
    auto [replacer, longest] = records_->LogStateRef().Secrets();
    return records::RedactLog(text, replacer.get());
  };
  p.log_level = [this] { return records_->LogLevel(); };
  p.mask_url = [](std::string_view url) { return records::MaskLogURL(url); };
  p.explain = [this](const core::Context& ctx, const std::string& host) -> std::string {
    api::ExplainRequest req;
    req.host = host;
    auto e = rules_->Explain(ctx, req);
    return e ? e->node : std::string();
  };
  p.listen = [this] {
    std::lock_guard lock(mu_);
    return settings::ListenerHostPort(prof_->listen);
  };
  p.web_password = [this] { return !home_.empty() && web::ReadWebPassword(home_).has_value(); };
  p.route_words = [this]() -> std::function<std::string(std::string_view)> {
    return [this, is_node = rules_->NodeLookup()](std::string_view policy) {
      return rules_->RouteWordLocked(policy, is_node);
    };
  };
  p.platform = platform_;
  p.self = self_exe_;
  return p;
}

}  // namespace ostrel::daemon
