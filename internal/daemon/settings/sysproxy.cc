#include <chrono>
#include <mutex>

#include "internal/daemon/settings/checks.h"
#include "internal/daemon/settings/settings.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/proclog/proclog.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::settings {

namespace {

constexpr auto kSystemProxyCacheFor = std::chrono::seconds(5);

class OSProxy final : public SystemProxy {
 public:
  failure::Status Enable(std::string_view host, int port) override { return sysproxy::Enable(host, port); }
  failure::Status Disable() override { return sysproxy::Disable(); }
  failure::Result<sysproxy::Status> Get() override { return sysproxy::Get(); }
};

class Unsupported final : public SystemProxy {
 public:
  failure::Status Enable(std::string_view, int) override {
    return std::unexpected(sysproxy::ErrSystemProxyUnsupported());
  }
  failure::Status Disable() override { return failure::Ok(); }
  failure::Result<sysproxy::Status> Get() override { return std::unexpected(sysproxy::ErrSystemProxyUnsupported()); }
};

bool IsLocalName(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

}  // namespace

std::shared_ptr<SystemProxy> OsProxy() { return std::make_shared<OSProxy>(); }
std::shared_ptr<SystemProxy> NoSystemProxy() { return std::make_shared<Unsupported>(); }

bool SameProxyServer(std::string_view server, std::string_view host, int port) {
  auto hp = netaddr::SplitHostPort(server);
  if (!hp) return false;
  if (hp->port != std::to_string(port)) return false;
  if (hp->host == host) return true;
  return IsLocalName(hp->host) && IsLocalName(host);
}

api::Error SysErr(const failure::Error& e) {
  if (sysproxy::IsUnsupported(e)) {
    api::Error out = api::NewError(api::kUnsupported, e.message,
                                 "set your apps or browser to use the local proxy address manually, or turn on "
                                 "enhanced mode");
    out.reason_code = kReasonSysproxyNA;
    return out;
  }
  return api::NewError(api::kInternal, "system proxy: " + e.message);
}

failure::Status Slice::EnableSystemProxyLocked() {
  struct Forget {
    Slice* s;
    ~Forget() { s->ForgetSystemProxy(); }
  } forget{this};
  OSTREL_TRY_ASSIGN(const auto hp, ListenerHostPort(kernel_.ProfileLocked().listen));
  OSTREL_RETURN_IF_ERROR(sys_->Enable(hp.first, hp.second));
  kernel_.StateLocked().system_proxy = true;
  return failure::Ok();
}

failure::Status Slice::DisableSystemProxy() {
  ForgetSystemProxy();
  return sys_->Disable();
}

std::optional<sysproxy::Status> Slice::SystemProxyStatus() {
  std::lock_guard lock(sp_mu_);
  const core::Instant now = kernel_.Now();
  if (sp_cache_ && now >= sp_read_at_ && now.at - sp_read_at_.at < kSystemProxyCacheFor) {
    return sp_cache_;
  }
  auto got = sys_->Get();
  if (!got) return std::nullopt;
  sp_cache_ = *got;
  sp_read_at_ = now;
  return sp_cache_;
}

void Slice::ForgetSystemProxy() {
  std::lock_guard lock(sp_mu_);
  sp_cache_.reset();
}

api::Result<api::Change> Slice::SetSystemProxy(bool enabled, bool dry_run) {
  auto lock = kernel_.Lock();
  State& st = kernel_.StateLocked();
  api::Change ch;
  ch.dry_run = dry_run;
  ch.revision = kernel_.RevisionLocked();
  ch.changed = enabled != st.system_proxy;
  if (enabled) {
    auto hp = ListenerHostPort(kernel_.ProfileLocked().listen);
    if (!hp) return std::unexpected(api::NewError(api::kInvalid, "listen address: " + hp.error().message));
    PutSummary(ch, Sum(kSysproxyOn, "addr", hp->first + ":" + std::to_string(hp->second)));
    if (!kernel_.Engine()->Running()) {
      ch.warnings.push_back("the core is not running; traffic will fail until `ostrel core start`");
    }
    if (dry_run) {
      // The check the real run meets first: a desktop whose proxy can be set.
      if (auto got = sys_->Get(); !got && sysproxy::IsUnsupported(got.error())) {
        return std::unexpected(SysErr(got.error()));
      }
      return ch;
    }
    if (auto s = EnableSystemProxyLocked(); !s) return std::unexpected(SysErr(s.error()));
  } else {
    PutSummary(ch, Sum(kSysproxyOff));
    if (dry_run) return ch;
    if (auto s = DisableSystemProxy(); !s) return std::unexpected(SysErr(s.error()));
    st.system_proxy = false;
  }
  ch.applied = true;
  kernel_.SaveState();
  return ch;
}

void Slice::RepairDeadProxyLocked() {
  if (kernel_.Engine()->Running()) return;
  auto hp = ListenerHostPort(kernel_.ProfileLocked().listen);
  if (!hp) return;
  auto got = sys_->Get();
  if (!got || !got->enabled) return;
  if (!SameProxyServer(got->server, hp->first, hp->second)) return;
  if (auto s = DisableSystemProxy(); !s) {
    proclog::Printf("ostreld: the system proxy points at %s, which is not serving, and could not be turned off: %v",
                    got->server, s.error().message);
    return;
  }
  kernel_.StateLocked().system_proxy = false;
  kernel_.SaveState();
  kernel_.Record("start",
         "the system proxy still pointed at Ostrel's port %s, which is not serving: turned it off so this computer "
         "stays online",
         got->server);
}

}  // namespace ostrel::daemon::settings
