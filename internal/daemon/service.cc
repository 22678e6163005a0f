#include "internal/daemon/service.h"
#include "internal/daemon/base/startup.h"

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/core/dual/dual.h"
#include "internal/daemon/base/scrub.h"
#include "internal/daemon/nodes/autopick.h"
#include "internal/daemon/api/token.h"
#include "internal/failure/try.h"
#include "internal/netaudit/netaudit.h"
#include "internal/proclog/proclog.h"
#include "internal/profile/network.h"
#include "internal/profile/starter.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/version/version.h"

namespace ostrel::daemon {

namespace fs = std::filesystem;

namespace {

// The switching engine seen through the service's capability interfaces.
class DualSwitch final : public Switcher, public HelperRunningReporter, public HelperVersionReporter {
 public:
  explicit DualSwitch(dual::Core* d) : d_(d) {}
  bool HelperReady(const core::Context& ctx) override { return d_->HelperReady(ctx); }
  bool Remoted() override { return d_->Remoted(); }
  failure::Status UseRemote(bool want) override { return d_->UseRemote(want); }
  bool HelperRunning() override { return d_->HelperRunning(); }
  std::string HelperVersion() override { return d_->HelperVersion(); }

 private:
  dual::Core* d_;
};

// One listen attempt on 127.0.0.1; the bound port or the system's reason.
failure::Result<int> ListenOnce(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure::Fail(std::strerror(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    std::string why = std::strerror(errno);
    ::close(fd);
    return failure::Fail(why);
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return static_cast<int>(ntohs(a.sin_port));
}

}  // namespace

// --- free functions ---

failure::Result<std::string> DefaultHome() {
  if (const char* h = std::getenv("OSTREL_HOME"); h != nullptr && *h != '\0') return std::string(h);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x == '/') {
    return (fs::path(x) / "ostrel").string();
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return failure::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return (fs::path(home) / ".config" / "ostrel").string();
}

std::string RevisionOf(std::string_view yaml) {
  auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(yaml));
  return proxycore::cipher::Hex(std::span<const std::uint8_t>(sum.data(), 6));
}

std::string Revision(const profile::Profile& p) {
  auto yaml = p.Marshal();
  return RevisionOf(yaml ? *yaml : std::string());
}

failure::Result<std::string> PrivateAddr() {
  auto port = ListenOnce(0);
  if (!port) {
    return failure::Fail(
        strfmt::Sprintf("daemon: cannot listen on 127.0.0.1: %v (is the loopback interface up?)", port.error().message));
  }
  return "127.0.0.1:" + std::to_string(*port);
}

std::string FreeListen(int first, int last) {
  for (int p = first; p <= last; ++p) {
    if (ListenOnce(p)) return "127.0.0.1:" + std::to_string(p);
  }
  return "127.0.0.1:" + std::to_string(first);
}

void ClearRestoredMarks(profile::Profile& p) {
  for (auto& e : p.proxies) {
    node::Node& n = e.node;
    if (!n.missing_credentials || n.missing_fields.empty()) continue;
    if (!n.Supplies(n.missing_fields)) continue;
    n.missing_credentials = false;
    n.missing_fields.clear();
  }
}

std::map<std::string, std::string> SelectOnly(const profile::Profile& p,
                                              const std::map<std::string, std::string>& selected) {
  return backup::SelectOnly(p, selected);
}

NetOverlay OverlayFor(const profile::Profile& p, bool known, const NetOverlay& current,
                      const netinfo::Snapshot& snap) {
  if (!known) return {};
  const profile::NetworkPolicy* pol = profile::PolicyFor(p, snap);
  if (pol == nullptr) return {};
  std::string def = tree::WriteJSON(tree::Encode(*pol, tree::Form::kJSON));
  if (current.policy == pol->name && current.def == def) return current;
  return NetOverlay{.policy = pol->name, .def = def, .mode = pol->mode, .sel = pol->select};
}

// --- construction ---

failure::Result<std::unique_ptr<Service>> Service::New(ServiceOptions opts) {
  if (!opts.core) return failure::Fail("daemon: no core");
  std::unique_ptr<Service> s(new Service());
  s->records_ = std::make_unique<records::Records>(*s);
  s->traffic_ = std::make_unique<traffic::Meter>(*s);
  s->nodes_ = std::make_unique<nodes::Slice>(*s);
  s->groups_ = std::make_unique<groups::Slice>(*s);
  subscriptions::Peers subs_peers{
      .countries = [svc = s.get()] { return svc->nodes_->Countries(); },
      .pick = [svc = s.get()](api::Change& change, const profile::Profile& before, std::string_view cause) {
        nodes::NotePick(change, svc->nodes_->AutoPick(before, cause));
      }};
  const auto sub_every = opts.sub_update_every > std::chrono::nanoseconds::zero() ? opts.sub_update_every
                                                                                  : std::chrono::seconds(60);
  s->subscriptions_ = std::make_unique<subscriptions::Slice>(*s, std::move(subs_peers), sub_every);
  s->imports_ = std::make_unique<imports::Slice>(
      *s, [nodes = s->nodes_.get()](api::Change& change, const profile::Profile& before, std::string_view cause) {
        nodes::NotePick(change, nodes->AutoPick(before, cause));
      },
      opts.migration ? std::move(opts.migration) : std::make_shared<const migration::Detector>(migration::System()));
  s->checks_ = std::make_unique<checks::Slice>(*s, opts.checks);
  // The peers reach slices made further down; none is called before New ends.
  network::Peers net_peers{
      .collect = [svc = s.get()](const core::Context& ctx, const std::vector<std::string>& targets) {
        if (svc->collect_network_) {
          if (auto t = svc->collect_network_(ctx, targets)) {
            if (auto r = tree::Decode<netaudit::Report>(*t)) return *r;
          }
        }
        return netaudit::Collect(ctx, targets);
      },
      .network_state = [svc = s.get()] { return svc->NetworkState(); },
      .in_force_locked =
          [svc = s.get()] {
            return network::InForce{.policy = svc->net_ov_.policy, .mode = svc->net_ov_.mode, .sel = svc->net_ov_.sel};
          },
      .is_root = [svc = s.get()] { return svc->is_root_(); },
      .sample_usage =
          [svc = s.get()](core::Instant t) {
            svc->usage_->SampleUsage(t);
            (void)svc->observe_->PollClosed();
          },
      .device_usage =
          [svc = s.get()](const std::string& from) {
            std::map<std::string, network::DeviceBytes> out;
            svc->usage_->UsageStore().ReadDays([&](const usage::Buckets& days) {
              for (auto b = days.lower_bound(from); b != days.end(); ++b) {
                for (const auto& [key, p] : b->second.devices) {
                  network::DeviceBytes& d = out[key];
                  d.up += p.up;
                  d.down += p.down;
                }
              }
            });
            return out;
          },
      .day_key_before = [](core::Instant t, int days) { return usage::DayKeyBefore(t, days); },
      .closed = [svc = s.get()] { return svc->observe_->History().Closed(); },
      .to_request = [](core::Connection c, bool active) { return observe::ToRequest(std::move(c), active); },
      .policy_for = [svc = s.get()](profile::Profile& p, std::string_view word)
          -> api::Result<std::pair<std::string, std::string>> {
        OSTREL_TRY_ASSIGN(rules::RoutePolicy rp, svc->rules_->PolicyFor(p, word));
        return std::pair{std::move(rp.policy), std::move(rp.added)};
      },
      .route_words = [svc = s.get()]() -> std::function<std::string(std::string_view)> {
        return [svc, is_node = svc->rules_->NodeLookup()](std::string_view policy) {
          return svc->rules_->RouteWordLocked(policy, is_node);
        };
      },
      .platform = opts.platform,
  };
  s->network_ = std::make_unique<network::Slice>(*s, std::move(net_peers));

  s->collect_network_ = std::move(opts.collect_network);
  s->home_ = std::move(opts.home);
  s->app_exe_ = std::move(opts.app_exe);
  s->install_helper_ = std::move(opts.install_helper);
  s->helper_wait_ = opts.helper_wait;
  s->helper_setup_ = std::move(opts.helper_setup);
  s->server_ = opts.server;
  s->update_ = std::make_unique<update::Slice>(
      *s, update::SliceOptions{.no_updates = std::move(opts.no_updates),
                               .install = std::move(opts.install_update),
                               .release_api = std::move(opts.update_api),
                               .hand_off = [raw = s.get()] { raw->HandOffToHelper(); }});
  s->core_ = std::move(opts.core);
  s->settings_ = std::make_unique<settings::Slice>(
      *s, settings::SliceOptions{.app_exe = s->app_exe_, .sys = std::move(opts.sys)});
  s->http_ = std::move(opts.http);
  s->secrets_ = std::move(opts.secrets);
  s->platform_ = std::move(opts.platform);
  s->net_read_ = std::move(opts.net_read);
  s->clock_ = std::move(opts.clock);
  if (auto* r = dynamic_cast<core::Reloader*>(s->core_.get())) r->SetDrainTime(opts.drain_time);
  s->is_root_ = opts.is_root ? std::move(opts.is_root) : [] { return ::geteuid() == 0; };

  if (auto* sw = dynamic_cast<Switcher*>(s->core_.get())) {
    s->switch_ = sw;
  } else if (auto* d = dynamic_cast<dual::Core*>(s->core_.get())) {
    s->switch_hold_ = std::make_shared<DualSwitch>(d);
    s->switch_ = s->switch_hold_.get();
  }

  // Controller addresses: a refused loopback fails construction, and the
  // second address is drawn a bounded number of times.
  OSTREL_TRY_ASSIGN(auto ctrl, PrivateAddr());
  s->ctrl_ = ctrl;
  s->secret_ = NewToken();
  for (int i = 0; i < 20 && s->ctrl_tun_.empty(); ++i) {
    OSTREL_TRY_ASSIGN(auto other, PrivateAddr());
    if (other != s->ctrl_) s->ctrl_tun_ = other;
  }
  if (s->ctrl_tun_.empty()) {
    return failure::Fail("daemon: cannot listen on 127.0.0.1: no second free port (is the loopback interface up?)");
  }

  // The location addresses: the options, else the environment, else the
  // public services.
  auto location_url = [](const std::string& given, const char* env, std::string_view fallback) {
    if (!given.empty()) return given;
    if (const char* e = std::getenv(env); e != nullptr && *e != '\0') return std::string(e);
    return std::string(fallback);
  };
  s->nodes_->SetLocationURLs(location_url(opts.trace_url, "OSTREL_TRACE_URL", kDefaultTraceURL),
                             location_url(opts.geoip_url, "OSTREL_GEOIP_URL", kDefaultGeoIPURL),
                             location_url(opts.cdn_trace_url, "OSTREL_CDN_TRACE_URL", kDefaultCDNTraceURL));
  s->geosite_base_ = location_url(opts.geosite_base_url, "OSTREL_GEOSITE_BASE_URL", compile::kGeoSiteBaseURL);
  s->geoip_base_ = location_url(opts.geoip_base_url, "OSTREL_GEOIP_BASE_URL", compile::kGeoIPBaseURL);
  rules::SliceOptions rules_opts{
      .asn_base = location_url(opts.asn_base_url, "OSTREL_ASN_BASE_URL", profile::kDefaultASNListBase)};
  if (opts.temp_every > std::chrono::nanoseconds::zero()) rules_opts.temp_every = opts.temp_every;
  s->rules_ = std::make_unique<rules::Slice>(*s, std::move(rules_opts));
  s->modules_ = std::make_unique<modules::Slice>(*s, *s->rules_, modules::SliceOptions{.loop_every = opts.module_every});
  s->rules_->SetModuleHooks({.layers = [m = s->modules_.get()](const profile::Profile& p) { return m->ModuleLayers(p); },
                             .decider = [m = s->modules_.get()] { return m->ModuleDecider(); }});
  s->backups_ = std::make_unique<backups::Slice>(*s, *s->modules_);

  fs::path home(s->home_);
  if (!s->home_.empty()) {
    s->nodes_->LoadRegions(home / "regions.json");
    s->groups_->LoadDelays(home / "delays.json");
    s->checks_->Load();
  }
  // Reads stats.db and speeds.json from the data folder.
  s->usage_ = std::make_unique<usage::Slice>(
      *s, usage::Peers{.device_names = [svc = s.get()]() -> failure::Result<std::map<std::string, std::string>> {
        return svc->network_->DeviceNames();
      }});

  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto real = fs::canonical(exe, ec);
    s->self_exe_ = ec ? exe.string() : real.string();
  }
  s->observe_ = std::make_unique<observe::Slice>(*s, s->ObservePeers());

  profile::Profile prof;
  if (!s->home_.empty()) {
    OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(home, 0700));
    fs::path prof_path = home / "profile.yaml";
    // An empty file is no profile: most likely a write cut short. Taking
    // it as a blank profile would drop every setting without a word.
    if (auto text = safefile::ReadFile(prof_path);
        text && text->find_first_not_of(" \t\r\n") == std::string::npos) {
      return failure::Fail(
          strfmt::Sprintf("%s is empty; restore it from a backup, or remove it to start with the starter profile",
                          prof_path.string()),
          std::string(api::kInvalid));
    }
    auto loaded = profile::Load(prof_path);
    if (loaded) {
      prof = std::move(*loaded);
    } else if (loaded.error().Is(failure::kNotFound)) {
      prof = profile::StarterProfile(FreeListen(7890, 7899), FreeListen(7900, 7909));
      OSTREL_RETURN_IF_ERROR(prof.Save(prof_path));
    } else {
      return std::unexpected(loaded.error());
    }
    if (rules::MigrateAutoGroups(prof)) {
      OSTREL_RETURN_IF_ERROR(prof.Save(prof_path));
    }
  } else {
    prof = profile::StarterProfile(FreeListen(7890, 7899), FreeListen(7900, 7909));
    rules::MigrateAutoGroups(prof);
  }
  s->gateway_on_ = prof.gateway.has_value() && prof.gateway->enabled;
  s->rev_ = daemon::Revision(prof);
  s->prof_ = std::make_unique<profile::Profile>(std::move(prof));

  if (!s->home_.empty()) {
    fs::path state_path = home / "state.json";
    auto text = safefile::ReadFile(state_path);
    if (text) {
      if (auto decoded = DecodeState(*text, s->st_); !decoded) {
        // Keep the unreadable file for the user instead of overwriting it.
        // An earlier bad file stays too: the first free of
        // state.json.bad, state.json.bad.1, ...
        fs::path bad = home / "state.json.bad";
        for (int i = 1; fs::exists(bad, ec) && i < 1000; ++i) bad = home / ("state.json.bad." + std::to_string(i));
        fs::rename(state_path, bad, ec);
        proclog::Printf("ostreld: state.json does not parse (%v); moved to %s", decoded.error().message,
                        bad.string());
      }
    }
  }
  s->st_.selected = SelectOnly(*s->prof_, s->st_.selected);
  s->records_->LoadNotificationSettings(
      s->st_.notifications.empty() ? std::nullopt : std::optional<std::map<std::string, bool>>(s->st_.notifications));

  {
    std::lock_guard lock(s->mu_);
    for (const auto& sub : s->prof_->subscriptions) s->LoadSub(sub.name);
    s->ApplyLogLevelLocked();
    s->UpdateSecretsLocked();
  }

  if (auto* src = dynamic_cast<core::LogSource*>(s->core_.get())) {
    records::LogRing* ring = &s->records_->LogRingRef();
    const records::LogState* state = &s->records_->LogStateRef();
    src->SetLogSink([ring, state](const core::LogLine& line) { records::CoreLogSink(*ring, *state, line); });
  }
  return s;
}

Service::~Service() {
  // Background tasks (a location pass) use the service: end them first.
  StopBackground();
  StopStateWriter();
  if (auto* src = dynamic_cast<core::LogSource*>(core_.get())) src->SetLogSink({});
}

core::Instant Service::Now() const { return clock_ ? clock_() : core::Instant::Now(); }

std::string Service::CurrentRevision() {
  std::lock_guard lock(mu_);
  return rev_;
}

profile::Profile Service::CurrentProfile() {
  std::lock_guard lock(mu_);
  return prof_->Clone();
}

State Service::StateCopy() {
  std::lock_guard lock(mu_);
  return st_;
}

// --- state.json and subscription caches ---

void Service::NoteWriteFailure(std::string_view what, const failure::Status& s) {
  if (s) {
    state_warning_.clear();
    return;
  }
  std::string text = strfmt::Sprintf("%s: %v", what, s.error().message);
  if (text != state_warning_) proclog::Printf("ostreld: %s", text);
  state_warning_ = text;
}

void Service::SaveState() {
  if (!home_.empty()) NoteWriteFailure("save state", WriteStateSnapshot(StateSnapshotLocked()));
  PublishStatusLocked();
}

failure::Status Service::WriteStateLocked() {
  failure::Status s = failure::Ok();
  if (!home_.empty()) {
    s = WriteStateSnapshot(StateSnapshotLocked());
    NoteWriteFailure("save state", s);
  }
  PublishStatusLocked();
  return s;
}

Service::StateSnapshot Service::StateSnapshotLocked() {
  if (home_.empty()) return {};
  return StateSnapshot{.seq = ++state_seq_, .text = EncodeState(st_)};
}

failure::Status Service::WriteStateSnapshot(const StateSnapshot& snap) {
  if (home_.empty() || snap.seq == 0) return failure::Ok();
  failure::Status written;
  {
    std::lock_guard lock(state_file_mu_);
    if (snap.seq <= state_written_) return failure::Ok();
    state_written_ = snap.seq;
    written = safefile::WriteFile(fs::path(home_) / "state.json", snap.text);
  }
  state_written_cv_.notify_all();
  return written;
}

void Service::WriteStateSoon(StateSnapshot snap) {
  if (home_.empty() || snap.seq == 0) return;
  {
    std::lock_guard lock(state_queue_mu_);
    if (!state_writer_stop_) {
      // Snapshots can be handed out of order; only the newest is written.
      if (!state_queued_ || state_queued_->seq < snap.seq) state_queued_ = std::move(snap);
      if (!state_writer_.joinable()) state_writer_ = std::thread([this] { StateWriterLoop(); });
      state_queue_cv_.notify_one();
      return;
    }
  }
  // The writer has ended with the service: write here. The caller may hold
  // mu_, so the outcome is not noted.
  (void)WriteStateSnapshot(snap);
}

void Service::StateWriterLoop() {
  for (;;) {
    StateSnapshot snap;
    {
      std::unique_lock lock(state_queue_mu_);
      state_queue_cv_.wait(lock, [this] { return state_queued_.has_value() || state_writer_stop_; });
      if (!state_queued_) return;
      snap = std::move(*state_queued_);
      state_queued_.reset();
    }
    const failure::Status saved = WriteStateSnapshot(snap);
    std::lock_guard lock(mu_);
    // A later snapshot notes its own outcome.
    if (snap.seq == state_seq_) NoteWriteFailure("save state", saved);
  }
}

void Service::StopStateWriter() {
  std::thread writer;
  {
    std::lock_guard lock(state_queue_mu_);
    state_writer_stop_ = true;
    writer = std::move(state_writer_);
  }
  state_queue_cv_.notify_one();
  if (writer.joinable()) writer.join();
}

fs::path Service::SubPath(std::string_view name) const {
  return fs::path(home_) / "subscriptions" / (SafeName(name) + ".yaml");
}

SubCache& Service::LoadSub(std::string_view name) {
  if (auto it = subs_.find(name); it != subs_.end()) return *it->second;
  auto rec = std::make_unique<SubCache>();
  if (!home_.empty()) {
    if (auto text = safefile::ReadFile(SubPath(name))) {
      if (auto doc = tree::ReadYAML(*text); doc && doc->is_object()) (void)tree::DecodeInto(*doc, *rec);
    }
  }
  if (!rec->last_error.empty()) {
    for (const auto& sub : prof_->subscriptions) {
      if (sub.name != name || sub.url.empty()) continue;
      const std::string urls[] = {sub.url};
      rec->last_error = ScrubURLs(rec->last_error, urls);
    }
  }
  auto& out = *rec;
  subs_.emplace(std::string(name), std::move(rec));
  return out;
}

failure::Status Service::SaveSub(std::string_view name, SubCache cache) {
  auto it = subs_.find(name);
  if (it == subs_.end()) it = subs_.emplace(std::string(name), std::make_unique<SubCache>()).first;
  *it->second = std::move(cache);
  std::string yaml = tree::WriteYAML(tree::Encode(*it->second, tree::Form::kYAML));
  if (home_.empty()) return failure::Ok();
  if (auto made = safefile::MakeDirs(fs::path(home_) / "subscriptions", 0700); !made) return made;
  UpdateSecretsLocked();
  auto s = safefile::WriteFile(SubPath(name), yaml);
  NoteWriteFailure("save subscription cache", s);
  PublishStatusLocked();
  return s;
}

void Service::DropSubLocked(std::string_view name) {
  if (auto it = subs_.find(name); it != subs_.end()) subs_.erase(it);
  if (home_.empty()) return;
  std::error_code ec;
  fs::remove(SubPath(name), ec);
}

void Service::UpdateSecretsLocked() {
  std::vector<node::Node> cached;
  for (const auto& [_, c] : subs_) cached.insert(cached.end(), c->nodes.begin(), c->nodes.end());
  records::LogSecretSources from;
  from.profile = prof_.get();
  from.cached_nodes = cached;
  from.controller_secret = secret_;
  from.extra = extra_secrets_;
  records::UpdateLogSecrets(records_->LogStateRef(), from);
}

void Service::AddLogSecret(std::string secret) {
  std::lock_guard lock(mu_);
  extra_secrets_.push_back(std::move(secret));
  UpdateSecretsLocked();
}

std::string Service::LogLevelLocked() const {
  auto known = [](std::string_view w) {
    for (auto l : core::LogLevels()) {
      if (l == w) return true;
    }
    return false;
  };
  if (const char* env = std::getenv("OSTREL_CORE_LOG"); env != nullptr && known(env)) return env;
  if (known(st_.log_level)) return st_.log_level;
  return "info";
}

void Service::ApplyLogLevelLocked() {
  std::string level = LogLevelLocked();
  records_->LogStateRef().SetRank(records::LevelRank(level));
  if (auto* l = dynamic_cast<core::LogLeveler*>(core_.get())) l->SetLogLevel(level);
}

// --- records ---

api::Event Service::RecordText(std::string_view kind, std::string text) {
  return records_->RecordText(kind, std::move(text));
}

api::Event Service::EventCode(std::string_view kind, std::string_view code, const api::Args& args,
                              std::string_view text) {
  return records_->EventCode(kind, code, args, text);
}

void Service::WatchAlerts(const core::Context& ctx) {
  records_->WatchAlerts(ctx, [this](std::string_view n, std::chrono::seconds within) {
    auto recent = groups_->RecentDelays(within);
    auto it = recent.find(std::string(n));
    if (it == recent.end()) return std::optional<core::Delay>();
    return std::optional<core::Delay>(core::Delay{
        .name = it->first, .ms = it->second.ms, .error = it->second.error, .error_code = it->second.error_code});
  });
}

// --- network ---

std::pair<netinfo::Snapshot, bool> Service::Network() {
  std::lock_guard lock(net_mu_);
  return {net_snap_, net_known_};
}

std::map<std::string, api::NodeDelay> Service::RecentDelays() const {
  return groups_->RecentDelays(groups::kRecentDelays);
}

void Service::LocateInBackground() { nodes_->LocateInBackground(); }

// --- for the groups slice ---

api::Result<api::TestResult> Service::Test(const core::Context& ctx, const api::TestRequest& req) {
  return groups_->Test(ctx, req);
}

std::optional<std::string> Service::OverlaySelectionLocked(std::string_view group) const {
  if (auto it = net_ov_.sel.find(std::string(group)); it != net_ov_.sel.end()) return it->second;
  return std::nullopt;
}

std::uint64_t Service::ChooseLocked(const std::string& group, const std::string& member) {
  if (net_ov_.sel.contains(group)) {
    auto sel = net_ov_.sel;
    sel.erase(group);
    net_ov_.sel = std::move(sel);
  }
  // A later start of the engine from the last build keeps this choice too.
  if (auto it = want_sel_.find(group); it != want_sel_.end()) it->second = member;
  st_.selected[group] = member;
  StateSnapshot snap = StateSnapshotLocked();
  const std::uint64_t seq = snap.seq;
  WriteStateSoon(std::move(snap));
  PublishStatusLocked();
  return seq;
}

void Service::AwaitStateWritten(std::uint64_t seq) {
  if (home_.empty() || seq == 0) return;
  std::unique_lock lock(state_file_mu_);
  // The write runs under state_file_mu_, so a seen number is on disk. The
  // bound only guards against a writer that ended without the snapshot.
  state_written_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return state_written_ >= seq; });
}

}  // namespace ostrel::daemon
