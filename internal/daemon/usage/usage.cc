/*
 * Feeds the usage history from the running core, answers queries on it, and moves groups whose
 * pick is "speed" to the line that downloads fastest. TrackUsage samples and saves on a timer into
 * store_, which the queries read. A mark from MarkSpeedDirty or a timer wakes PickBySpeedLoop,
 * which runs the same pick as PickBySpeed. pick_mu_ is held for a whole pick, which can take
 * minutes, while speed_mu_ guards the remembered speeds, picks and flags for short moments. The
 * kernel's lock is released before latency tests and downloads begin.
 */
#include "internal/daemon/usage/usage.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/base/summary.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::usage {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kLatencyTimeout{4};
// Limits downloads to the quickest lines by latency. With two endpoints of at most 8 seconds each,
// four lines can take 64 seconds per group.
constexpr std::size_t kDownloadsPerGroup = 4;
constexpr std::int64_t kDownloadBytes = 1048576;
constexpr std::chrono::seconds kDownloadLimit{8};
constexpr std::chrono::seconds kSpeedTick{60};
constexpr std::chrono::seconds kKickWait{2};
constexpr std::chrono::hours kRepickAge{1};
constexpr std::chrono::seconds kBackgroundBudget{180};
// Searched for inside error texts when results are stored, so it has to match the wording of the
// error it stands for.
constexpr std::string_view kNotRunning = "core is not running";

// Public speed-test servers: a sized download over HTTPS, a fixed file over HTTP.
const std::vector<std::string>& DefaultEndpoints() {
  static const std::vector<std::string> urls = {"https://speed.cloudflare.com/__down?bytes=1048576",
                                                "http://cachefly.cachefly.net/1mb.test"};
  return urls;
}

api::Error BadRequest(std::string message, std::string suggestion) {
  return api::NewError(api::kBadRequest, std::move(message), std::move(suggestion));
}

// A decimal whole number, or none.
std::optional<std::int64_t> Whole(std::string_view s) {
  // At most 18 characters keep v below 10^18, so v * 10 plus a digit cannot overflow 64 bits. A
  // sign counts towards the 18, and a sign alone is no number.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -v : v;
}

}  // namespace

// Text that does not parse or has another shape gives an empty map, so a damaged file costs only
// the remembered speeds.
std::map<std::string, api::Speed> ReadSpeeds(std::string_view text) {
  auto t = tree::ReadJSON(text);
  if (!t) return {};
  auto m = tree::Decode<std::map<std::string, api::Speed>>(*t);
  return m ? std::move(*m) : std::map<std::string, api::Speed>{};
}

std::string WriteSpeeds(const std::map<std::string, api::Speed>& speeds) {
  return tree::WriteJSON(tree::Encode(speeds, tree::Form::kJSON), 2) + "\n";
}

Slice::Slice(kernel::Kernel& kernel, Peers peers) : kernel_(kernel), peers_(std::move(peers)) {
  const std::string home = kernel_.Home();
  store_.Load(home.empty() ? std::string() : (fs::path(home) / "stats.db").string());
  endpoints_ = DefaultEndpoints();
  // Replaces the default list instead of adding to it; a variable set to nothing counts as unset.
  if (const char* env = std::getenv("OSTREL_SPEED_ENDPOINTS"); env != nullptr && *env != '\0') {
    endpoints_ = text::SplitList(env);
  }
  // Without a home speed_path_ stays empty, and SaveSpeedsLocked then writes nothing.
  if (!home.empty()) {
    speed_path_ = (fs::path(home) / "speeds.json").string();
    std::ifstream in(speed_path_, std::ios::binary);
    if (in) {
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      speeds_ = ReadSpeeds(text);
    }
  }
}

Slice::~Slice() = default;

// --- usage ---

failure::Result<std::vector<core::Connection>> Slice::PollClosed() {
  if (peers_.poll_closed) return peers_.poll_closed();
  auto* history = dynamic_cast<core::History*>(kernel_.Engine().get());
  // A core without history counts as an empty poll, not a failed one, which would leave the
  // sampler waiting for records.
  if (history == nullptr) return std::vector<core::Connection>{};
  // Held from the read to the cursor update, since two polls starting at one cursor would ask for
  // the same records twice. On an error the cursor stays, so the next poll asks again from there.
  std::lock_guard lock(poll_mu_);
  OSTREL_TRY_ASSIGN(core::ClosedPage page, history->ClosedConnections(cursor_));
  cursor_ = page.next;
  return std::move(page.connections);
}

void Slice::SampleUsage(core::Instant t) {
  sampler_.Sample(
      t,
      [&] {
        Sampler::Input in;
        const std::shared_ptr<core::Core> core = kernel_.Engine();
        in.running = core->Running();
        // live stays none when the core is off, has no Stats or fails to list; an empty list would
        // say that its connections are gone.
        if (auto* stats = dynamic_cast<core::Stats*>(core.get()); stats != nullptr && in.running) {
          if (auto live = stats->Connections()) in.live = std::move(*live);
        }
        // Polled after the listing, so a connection that closes in between is in both and only its
        // growth counts. In the other order it could be in neither.
        in.closed = PollClosed();
        in.own = LocalAddresses();
        in.gateway_on = kernel_.GatewayOn();
        return in;
      },
      store_);
}

// The result is dropped because a failed write keeps its changes in the store for the next Save.
void Slice::SaveUsage() { (void)store_.Save(kernel_.Now()); }

void Slice::TrackUsage(const core::Context& ctx) {
  Ticker tick = IntervalTicker(kSampleEvery);
  auto next_save = std::chrono::steady_clock::now() + kSaveEvery;
  while (tick(ctx)) {
    SampleUsage(kernel_.Now());
    if (std::chrono::steady_clock::now() >= next_save) {
      // Counted from now and not from the time that was missed, so a long pause leads to one save,
      // not a burst.
      next_save = std::chrono::steady_clock::now() + kSaveEvery;
      SaveUsage();
    }
  }
  SaveUsage();
}

// Counts the bytes since the last tick before the final save. A core that has already stopped is
// no longer listed.
void Slice::Shutdown() {
  SampleUsage(kernel_.Now());
  SaveUsage();
}

api::Result<api::Usage> Slice::Usage(const Query& query) {
  int days = 30;
  if (const std::string v = query.Get("days"); !v.empty()) {
    auto n = Whole(v);
    if (!n || *n < 1) return std::unexpected(BadRequest(strfmt::Sprintf("bad days %q", v), "pass a number of days, 1 to 90"));
    // A number above kKeepDays is lowered, not refused. The minimum is taken in 64 bits before the
    // cast, so 5000000000 becomes kKeepDays instead of wrapping.
    days = static_cast<int>(std::min<std::int64_t>(*n, kKeepDays));
  }
  return store_.Report(kernel_.Now(), days);
}

api::Result<api::UsageSeries> Slice::UsageSeries(const Query& query) {
  std::string by = query.Get("by");
  if (by.empty()) by = "app";
  if (by != "app" && by != "line" && by != "device") {
    return std::unexpected(BadRequest(strfmt::Sprintf("unknown dimension %q", by), "by is app, line or device"));
  }
  std::string range = query.Get("range");
  if (range.empty()) range = "7d";
  if (range != "today" && range != "7d" && range != "30d") {
    return std::unexpected(BadRequest(strfmt::Sprintf("unknown range %q", range), "range is today, 7d or 30d"));
  }
  int top = 10;
  if (const std::string v = query.Get("top"); !v.empty()) {
    auto n = Whole(v);
    if (!n || *n < 1 || *n > 50) return std::unexpected(BadRequest(strfmt::Sprintf("bad top %q", v), "top is 1 to 50"));
    top = static_cast<int>(*n);
  }
  const core::Instant now = kernel_.Now();
  std::map<std::string, std::string> labels;
  if (by == "device" && peers_.device_names) {
    if (auto names = peers_.device_names()) labels = std::move(*names);
  }
  // The device list samples for itself; the others take a fresh sample here.
  if (by != "device" || !peers_.device_names) SampleUsage(now);
  return store_.Series(now, by, range, top, labels, by == "device" ? LocalAddresses() : AddrSet{});
}

// --- speed ---

void Slice::SetSpeedEndpoints(std::vector<std::string> urls) {
  std::lock_guard lock(speed_mu_);
  endpoints_ = std::move(urls);
}

// The caller holds speed_mu_. Errors collected in ec are not looked at; a file that cannot be
// opened ends the save, and speeds_ stays in memory.
void Slice::SaveSpeedsLocked() {
  if (speed_path_.empty()) return;
  std::error_code ec;
  fs::create_directories(fs::path(speed_path_).parent_path(), ec);
  fs::permissions(fs::path(speed_path_).parent_path(), fs::perms::owner_all, fs::perm_options::replace, ec);
  // Written in place: a torn file only costs the last results.
  std::ofstream out(speed_path_, std::ios::binary | std::ios::trunc);
  if (!out) return;
  out << WriteSpeeds(speeds_);
  out.close();
  fs::permissions(speed_path_, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
}

api::SpeedPick Slice::Speeds() {
  std::lock_guard lock(speed_mu_);
  return api::SpeedPick{.groups = groups_, .speeds = speeds_};
}

// Tries the endpoints in order and returns the first rate it gets. The list is copied first,
// because holding speed_mu_ during downloads would block Speeds and BestKnown for seconds.
api::Speed Slice::MeasureSpeed(const core::Context& ctx, core::Downloader& d, const std::string& line) {
  api::Speed s{.checked_at = kernel_.Now()};
  std::vector<std::string> urls;
  {
    std::lock_guard lock(speed_mu_);
    urls = endpoints_;
  }
  std::optional<failure::Error> last_error;
  for (const auto& url : urls) {
    const core::Context limited = ctx.WithTimeout(kDownloadLimit);
    core::DownloadResult r = d.Download(limited, line, url, kDownloadBytes);
    last_error = r.error;
    if (!r.error && r.bytes > 0 && r.took.count() > 0) {
      // Bytes per second: 1048576 bytes in 2 s give 524288, logged as 512 KB/s. The check for a
      // time above zero keeps the division defined.
      s.bps = static_cast<std::int64_t>(static_cast<double>(r.bytes) / std::chrono::duration<double>(r.took).count());
      return s;
    }
  }
  if (last_error) s.error = ShortError(*last_error);
  return s;
}

void Slice::MoveGroup(const std::string& group, const std::string& member, const std::string& reason) {
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  // The core goes first: if it refuses the member, the saved selection stays as it was.
  if (auto st = core->Select(group, member); !st) {
    kernel_.Record("select", "%s → %s failed: %v", group, member, st.error().message);
    return;
  }
  std::string before;
  {
    auto lock = kernel_.Lock();
    State& st = kernel_.StateLocked();
    if (auto it = st.selected.find(group); it != st.selected.end()) before = it->second;
    st.selected[group] = member;
    kernel_.SaveState();
  }
  // The group was already saved on this member, so its open connections are left alone.
  if (before == member) return;
  const int moved = CloseThrough(*core, group, member);
  kernel_.Record("select", "%s → %s (%s); moved %d open connections", group, member, reason, moved);
}

api::Result<api::SpeedPick> Slice::PickBySpeed(const core::Context& ctx, bool dry_run) {
  // PickBySpeedLoop already holds this lock when it picks and calls the locked form directly.
  std::lock_guard one_pick(pick_mu_);
  return PickBySpeedLocked(ctx, dry_run);
}

// The caller holds pick_mu_. Each speed group goes through a latency test, then downloads over its
// quickest lines, then a move. A group without candidates or answers is skipped, and as groups_ is
// replaced at the end, it is then absent from the stored picks.
api::Result<api::SpeedPick> Slice::PickBySpeedLocked(const core::Context& ctx, bool dry_run) {
  const std::shared_ptr<core::Core> core = kernel_.Engine();
  auto* downloader = dynamic_cast<core::Downloader*>(core.get());
  if (downloader == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core cannot measure download speed"));
  }
  if (!core->Running()) return std::unexpected(api::NewError(api::kUnavailable, "Ostrel is off", "turn Ostrel on first"));
  std::vector<profile::ResolvedGroup> groups;
  std::string test_url;
  {
    auto lock = kernel_.Lock();
    auto r = kernel_.Resolve(kernel_.ProfileLocked());
    if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    for (auto& g : r->groups) {
      if (g.pick == "speed") groups.push_back(std::move(g));
    }
    test_url = r->profile.test_url;
  }
  // Shared by the groups of one run, so a line that sits in two groups is measured once.
  std::map<std::string, api::Speed> fresh;
  std::map<std::string, std::string> picks;
  for (const auto& g : groups) {
    std::vector<std::string> cands;
    for (const auto& m : g.members) {
      if (m != "DIRECT" && m != "REJECT") cands.push_back(m);
    }
    if (cands.empty()) continue;
    auto tested = core->Test(ctx, cands, test_url, kLatencyTimeout);
    if (!tested) {
      kernel_.Record("speed", "%s: latency test failed: %v", g.name, tested.error().message);
      continue;
    }
    std::vector<core::Delay> answered;
    for (const auto& d : *tested) {
      if (d.error.empty() && d.ms > 0) answered.push_back(d);
    }
    if (answered.empty()) {
      kernel_.Record("speed", "%s: none of %d lines answered; staying put", g.name, static_cast<int>(cands.size()));
      continue;
    }
    std::stable_sort(answered.begin(), answered.end(),
                     [](const core::Delay& a, const core::Delay& b) { return a.ms < b.ms; });
    if (!dry_run) {
      std::string saved;
      {
        auto lock = kernel_.Lock();
        const State& st = kernel_.StateLocked();
        if (auto it = st.selected.find(g.name); it != st.selected.end()) saved = it->second;
      }
      // If the saved line gave no answer, or none is saved, the group moves to the quickest one
      // now and does not wait for the downloads.
      if (std::none_of(answered.begin(), answered.end(), [&](const core::Delay& d) { return d.name == saved; })) {
        MoveGroup(g.name, answered.front().name,
                  strfmt::Sprintf("current line did not answer; quickest answer %d ms", answered.front().ms));
      }
    }
    const int n_answered = static_cast<int>(answered.size());
    if (answered.size() > kDownloadsPerGroup) answered.resize(kDownloadsPerGroup);
    std::vector<std::string> described;
    // Points into answered, so the vector must not be resized after this. It stays on the quickest
    // line if no download gives a rate above zero.
    const core::Delay* fastest = &answered.front();
    std::int64_t best_bps = 0;
    for (const auto& d : answered) {
      auto it = fresh.find(d.name);
      if (it == fresh.end()) {
        api::Speed s = MeasureSpeed(ctx, *downloader, d.name);
        s.ms = d.ms;
        it = fresh.emplace(d.name, std::move(s)).first;
      }
      const api::Speed& s = it->second;
      described.push_back(s.error.empty() ? strfmt::Sprintf("%s %d KB/s", d.name, s.bps / 1024)
                                          : strfmt::Sprintf("%s failed (%s)", d.name, s.error));
      // Quickest first, so an equal rate keeps the quicker line.
      if (s.error.empty() && s.bps > best_bps) {
        best_bps = s.bps;
        fastest = &d;
      }
    }
    // Downloads fail once the core stops, so these figures say nothing about the lines. Groups
    // handled earlier in the run stay moved, but no speeds are stored.
    if (!core->Running()) {
      kernel_.Record("speed", "%s: the core stopped or switched during the check; results discarded", g.name);
      return Speeds();
    }
    kernel_.Record("speed", "%s: %d of %d lines answered; downloads: %s", g.name,
n_answered, static_cast<int>(cands.size()), text::Join(described, ", "));
    picks[g.name] = fastest->name;
    if (!dry_run) MoveGroup(g.name, fastest->name, strfmt::Sprintf("fastest download, %d KB/s", best_bps / 1024));
  }
  if (dry_run) {
    // A preview stores nothing: speeds.json and the picks stay as they were.
    return api::SpeedPick{.groups = std::move(picks), .speeds = std::move(fresh), .dry_run = true};
  }
  std::lock_guard lock(speed_mu_);
  for (auto& [line, s] : fresh) {
    // A failure because the core was off keeps the line's earlier speed; another failure replaces
    // it.
    if (s.error.find(kNotRunning) == std::string::npos) speeds_[line] = std::move(s);
  }
  SaveSpeedsLocked();
  groups_ = std::move(picks);
  last_pick_ = kernel_.Now();
  dirty_ = false;  // what asked for a re-pick has just been measured
  return api::SpeedPick{.groups = groups_, .speeds = speeds_};
}

// Chooses without measuring: the best stored rate, with ties going to the earlier member, or else
// the first member with a known country. Empty means there is nothing to go by.
std::string Slice::BestKnown(const std::vector<std::string>& members) {
  {
    std::lock_guard lock(speed_mu_);
    std::string best;
    std::int64_t best_bps = 0;
    for (const auto& m : members) {
      auto it = speeds_.find(m);
      if (it != speeds_.end() && it->second.error.empty() && it->second.bps > best_bps) {
        best_bps = it->second.bps;
        best = m;
      }
    }
    if (!best.empty()) return best;
  }
  const std::shared_ptr<const kernel::CountryMap> countries = kernel_.Countries();
  if (countries) {
    for (const auto& m : members) {
      if (auto it = countries->find(m); it != countries->end() && !it->second.empty()) return m;
    }
  }
  return {};
}

std::map<std::string, std::string> Slice::StartSelections(const profile::Resolved& r,
                                                          std::map<std::string, std::string> sel,
                                                          std::vector<std::string>* notes) {
  for (const auto& g : r.groups) {
    if (g.pick != "speed") continue;
    auto it = sel.find(g.name);
    const std::string saved = it == sel.end() ? std::string() : it->second;
    // A saved line that is still a member is kept, even if a faster one is known.
    if (std::find(g.members.begin(), g.members.end(), saved) != g.members.end() && it != sel.end()) continue;
    const std::string best = BestKnown(g.members);
    if (best.empty()) continue;
    sel[g.name] = best;
    if (notes != nullptr) {
      notes->push_back(strfmt::Sprintf("%s starts on %s (best known; its saved line %q is gone)", g.name, best, saved));
    }
  }
  return sel;
}

void Slice::MarkSpeedDirty() {
  std::lock_guard lock(speed_mu_);
  // dirty_ says that a pick is owed, kick_ that the loop should wake. The loop clears kick_ on
  // waking but leaves dirty_ set while the core is off.
  dirty_ = true;
  kick_ = true;
  kicked_.notify_all();
}

void Slice::PickBySpeedLoop(const core::Context& ctx) {
  // The condition variable does not notice a cancelled context by itself. Taking speed_mu_ keeps
  // the notice from falling between the loop's check and its sleep, where it would be lost.
  auto reg = ctx.OnCancel([this] {
    std::lock_guard lock(speed_mu_);
    kicked_.notify_all();
  });
  auto next_tick = std::chrono::steady_clock::now() + kSpeedTick;
  while (!ctx.Done()) {
    {
      std::unique_lock lock(speed_mu_);
      const bool by_kick = kicked_.wait_until(lock, next_tick, [&] { return kick_ || ctx.Done(); });
      if (ctx.Done()) return;
      if (by_kick) {
        // Cleared before the wait, so a change during it sets kick_ again. With changes at 0 s and
        // 1 s one pick starts at 2 s; after it the loop wakes once more, finds dirty_ cleared and
        // does nothing.
        kick_ = false;
        // Changes in quick succession make one pick.
        kicked_.wait_for(lock, kKickWait, [&] { return ctx.Done(); });
        if (ctx.Done()) return;
      } else {
        next_tick = std::chrono::steady_clock::now() + kSpeedTick;
      }
    }
    // dirty_ is still set here, so an owed pick runs on a later tick once the core is on.
    if (!kernel_.Engine()->Running()) continue;
    // Whether a pick is due is decided under the pick lock: a pick asked by
    // hand that ran meanwhile has cleared the mark and stands for this one.
    std::lock_guard turn(pick_mu_);
    bool due = false;
    {
      std::lock_guard lock(speed_mu_);
      // A zero last_pick_ means that no pick has finished yet. A failed pick does not move the
      // time, so one that was due by age is tried again at the next tick.
      due = dirty_ || last_pick_.IsZero() || kernel_.Now().at - last_pick_.at > kRepickAge;
      dirty_ = false;
    }
    if (!due) continue;
    bool any = false;
    {
      auto lock = kernel_.Lock();
      for (const auto& g : kernel_.ProfileLocked().groups) any = any || g.pick == "speed";
    }
    if (!any) {
      std::lock_guard lock(speed_mu_);
      // Stamping the time spares further looks at the profile until the hour is over or a new mark
      // is set.
      last_pick_ = kernel_.Now();
      continue;
    }
    (void)PickBySpeedLocked(ctx.WithTimeout(kBackgroundBudget), false);
  }
}

}  // namespace ostrel::daemon::usage
