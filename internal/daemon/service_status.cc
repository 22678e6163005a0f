// The status record and the operations on the profile as a whole.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/daemon/base/masked.h"
#include "internal/daemon/base/secrets.h"
#include "internal/daemon/service.h"
#include "internal/failure/try.h"
#include "internal/portowner/issue.h"
#include "internal/strfmt/format.h"
#include "internal/version/version.h"

namespace ostrel::daemon {

namespace {

// Replaces every secret inside the document's strings, keys included.
tree::Tree MaskStrings(const tree::Tree& t, const SecretReplacer& r) {
  if (t.is_string()) return r.Replace(t.get_ref<const std::string&>());
  if (t.is_array()) {
    tree::Tree out = tree::Tree::array();
    for (const auto& v : t) out.push_back(MaskStrings(v, r));
    return out;
  }
  if (t.is_object()) {
    tree::Tree out = tree::Tree::object();
    for (const auto& [k, v] : t.items()) out[r.Replace(k)] = MaskStrings(v, r);
    return out;
  }
  return t;
}

}  // namespace

// What the status shows of the state mu_ guards, as of one moment under
// it. The parts that hang on whether the engine runs are kept both ways,
// since that is read afresh with every status.
struct StatusBase {
  api::Status s;  // the engine, helper and system-proxy fields left empty
  std::optional<api::StartIssue> start_issue;  // shown while the engine does not run
  std::optional<std::vector<core::GroupState>> idle_groups;  // the groups while it does not run
  std::map<std::string, std::string> group_types;  // fallback and smart groups, named as the profile does
  std::optional<api::HelperSetup> helper_setup;  // shown when a helper state is known
  std::optional<api::RuleDataState> rule_data;  // while it runs
  std::chrono::steady_clock::time_point taken;
};

namespace {

// How long a published status part answers without a look under mu_. Every
// commit and state write publishes at once; this bounds how late the rarer
// changes that do not (a failed background reload's error) show.
constexpr std::chrono::milliseconds kStatusFresh{250};

}  // namespace

api::Status Service::Status() {
  return status_share_.Get([this] { return StatusNow(); });
}

std::shared_ptr<const StatusBase> Service::PublishStatusLocked() {
  if (!prof_) return nullptr;  // still being built
  const profile::Profile& p = *prof_;
  auto base = std::make_shared<StatusBase>();
  base->taken = std::chrono::steady_clock::now();
  api::Status& s = base->s;
  s.version = std::string(version::kVersion);
  s.mode = net_ov_.mode.empty() ? p.mode : net_ov_.mode;
  s.listen = p.listen;
  s.home = home_;
  s.revision = rev_;

  if (start_issue_) {
    const api::StartIssue& issue = *start_issue_;
    std::string now;
    if (issue.setting == "listen") now = p.listen;
    if (issue.setting == "browser_listen") now = p.browser_listen;
    if (issue.setting == "socks_listen") now = p.socks_listen;
    if (issue.setting == "http_listen") now = p.http_listen;
    if (issue.setting.empty() || now == issue.listen) base->start_issue = issue;
  }
  s.last_error = last_err_;
  if (!last_err_.empty()) {
    if (auto issue = portowner::PortIssue(last_err_, p)) {
      s.last_error_code = "core.port_busy";
      s.last_error_args = {{"addr", issue->listen}};
    }
  }

  if (auto r = ResolveGroups(p)) {
    s.nodes = static_cast<std::int64_t>(r->nodes.size());
    std::map<std::string, std::int64_t> count;
    for (const auto& [_, source] : r->sources) ++count[source];
    if (count["profile"] > 0) s.sources.push_back({"profile", "", count["profile"]});
    for (const auto& sub : p.subscriptions) {
      s.sources.push_back({"subscription:" + sub.name, sub.name, count["subscription:" + sub.name]});
    }
    for (const auto& src : s.sources) {
      if (src.id == p.lines_from) s.lines_from = p.lines_from;
    }
    base->idle_groups = IdleGroups(std::move(*r));
  }
  for (const auto& g : p.groups) {
    if (g.type == "fallback" || g.type == "smart") base->group_types[g.name] = g.type;
  }

  s.nicknames = p.nicknames;
  s.via = p.via;
  s.warnings = warnings_;
  if (!state_warning_.empty()) s.warnings.push_back(state_warning_);
  s.tun = p.tun;
  if (!install_helper_ && !helper_setup_.command.empty()) base->helper_setup = helper_setup_;
  s.network_policy = net_ov_.policy;
  s.features = api::Features{.network_audit = false, .platform = platform_, .auto_backup = !home_.empty(),
                             .unlock = true};
  s.accent = st_.accent.empty() ? std::string(settings::kDefaultAccent) : st_.accent;
  s.accent_chosen = !st_.accent.empty();
  base->rule_data = rules_->RuleDataState(true);

  std::lock_guard keep(status_mu_);
  status_base_ = base;
  return base;
}

api::Status Service::StatusNow() {
  // Engine, helper and desktop first, without the service lock: each may
  // take a while.
  const bool running = core_->Running();
  const std::string core_name = core_->Name();
  const std::string core_version = core_->Version();
  const std::string helper = HelperState();
  failure::Result<std::vector<core::GroupState>> engine_groups = std::vector<core::GroupState>{};
  if (running) engine_groups = core_->Groups();
  const std::optional<sysproxy::Status> sp = settings_->SystemProxyStatus();

  // A change holds mu_ across its build, save and reload: then the state
  // it or the one before it committed answers, without waiting. A part
  // published a moment ago answers as it is, so that readers do not take
  // mu_ from the changes between them.
  std::shared_ptr<const StatusBase> base;
  {
    std::lock_guard keep(status_mu_);
    base = status_base_;
  }
  if (!base || std::chrono::steady_clock::now() - base->taken > kStatusFresh) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (lock.owns_lock()) base = PublishStatusLocked();
  }
  if (!base) {
    std::lock_guard lock(mu_);
    base = PublishStatusLocked();
  }

  api::Status s = base->s;
  s.core = core_name;
  s.core_version = core_version;
  s.running = running;
  if (sp) s.system_proxy = api::SystemProxy{sp->enabled, sp->server, sp->services};
  if (!running) s.start_issue = base->start_issue;
  if (running && engine_groups) {
    for (auto& g : *engine_groups) {
      if (auto it = base->group_types.find(g.name); it != base->group_types.end()) g.type = it->second;
    }
    s.groups = std::move(*engine_groups);
  } else if (!running && base->idle_groups) {
    s.groups = *base->idle_groups;
  }
  s.helper = helper;
  s.helper_stale = s.tun && running && helper == "outdated";
  if (!helper.empty() && base->helper_setup) s.helper_setup = *base->helper_setup;
  if (running && base->rule_data) {
    s.rule_data = base->rule_data;
    s.rule_data->downloading = rules_->Downloading();
  }
  return s;
}

api::Profile Service::GetProfile(bool reveal) {
  std::lock_guard lock(mu_);
  api::Profile out;
  auto yaml = (reveal ? *prof_ : MaskedProfile(*prof_)).Marshal();
  out.yaml = yaml ? *yaml : std::string();
  out.revision = rev_;
  out.secrets_hidden = !reveal;
  return out;
}

api::Result<profile::Profile> Service::ParseWithSecrets(std::string_view yaml) {
  auto parsed = profile::Parse(yaml);
  if (!parsed) return std::unexpected(api::NewError(api::kInvalid, parsed.error().message));
  OSTREL_TRY_ASSIGN(auto merged, MergeSecrets(*parsed, *prof_));
  OSTREL_RETURN_IF_ERROR(KeepSecrets(*parsed, *prof_, merged.names, merged.patch_keys,
                                     [this](const profile::Profile& p) { return Resolve(p); }));
  return std::move(*parsed);
}

api::Result<api::Change> Service::PutProfile(const api::Profile& req) {
  std::lock_guard lock(mu_);
  if (!req.revision.empty() && req.revision != rev_) {
    api::Error e =
        api::NewError(api::kConflict, fmt::format("profile changed: revision is {}, you sent {}", rev_, req.revision),
                      "fetch the profile again and reapply your edit");
    return std::unexpected(Reason(std::move(e), "profile.conflict"));
  }
  OSTREL_TRY_ASSIGN(auto p, ParseWithSecrets(req.yaml));
  return ApplyConfig(std::move(p), req.dry_run, Sum("profile.replaced", "profile replaced"),
                     "before profile replacement");
}

api::Result<api::Change> Service::CheckProfile(std::string_view yaml) {
  std::lock_guard lock(mu_);
  profile::Profile p;
  if (yaml.empty()) {
    p = prof_->Clone();
  } else {
    OSTREL_TRY_ASSIGN(auto parsed, ParseWithSecrets(yaml));
    p = std::move(parsed);
  }
  OSTREL_TRY_ASSIGN(auto built, Build(p));
  api::Change c;
  c.dry_run = true;
  c.revision = daemon::Revision(p);
  c.warnings = built.result.warnings;
  c.changed = c.revision != rev_;
  PutSummary(c, Sum("profile.valid", "profile is valid"));
  return c;
}

api::Result<std::string> Service::Compiled(bool reveal) {
  std::lock_guard lock(mu_);
  OSTREL_TRY_ASSIGN(auto built, Build(*prof_));
  if (reveal) return built.json;
  // Secrets of the resolved nodes (subscription and override nodes
  // included), listener passwords and the controller secret.
  std::vector<std::string> listener_secrets = extra_secrets_;
  for (const auto& l : prof_->listeners) {
    for (const auto& u : l.users) listener_secrets.push_back(u.password);
  }
  records::LogSecretSources from;
  from.profile = prof_.get();
  from.cached_nodes = built.resolved.nodes;
  from.controller_secret = secret_;
  from.extra = listener_secrets;
  SecretReplacer r(KnownSecrets(from));
  return tree::WriteJSON(MaskStrings(built.result.config, r), 2);
}

void Service::SetAppShow(std::function<void(const std::vector<std::string>&)> show) {
  std::lock_guard lock(mu_);
  app_show_ = std::move(show);
}

bool Service::ShowApp(const std::vector<std::string>& args) {
  std::function<void(const std::vector<std::string>&)> show;
  {
    std::lock_guard lock(mu_);
    show = app_show_;
  }
  if (!show) return false;
  show(args);
  return true;
}

}  // namespace ostrel::daemon
