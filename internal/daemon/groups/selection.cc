// Group states, selection by hand, latency tests, smart-group probes and
// the latency cache's readers.

#include "internal/daemon/groups/selection.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <set>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/groups/groups.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon::groups {

namespace {

// Carries out what the groups routes ask for. Operations that depend on the profile resolve it
// under the kernel lock; Test and ProbeGroup copy out what they need and drop the lock before they
// call the engine, while Select holds it through the switch so that the engine and the remembered
// choice change together. Test is also the writer of the delay cache that RecentDelays reads for
// Delays and DelaysQuery.
bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

api::Error NoGroup(std::string_view name, std::string suggestion) {
  return api::NewError(api::kNotFound, strfmt::Sprintf("no group %q", name), std::move(suggestion));
}

// The longest max_age that still fits the clock's nanoseconds.
constexpr std::int64_t kMostAgeSeconds = std::int64_t{200} * 365 * 24 * 3600;

}  // namespace

void SortDelays(std::vector<core::Delay>& results) {
  // Two failures compare as equivalent both ways, which a valid ordering needs and which lets the
  // stable sort leave them as given. The ms of a failed entry is never looked at.
  std::stable_sort(results.begin(), results.end(), [](const core::Delay& a, const core::Delay& b) {
    if (a.error.empty() != b.error.empty()) return a.error.empty();
    if (!a.error.empty()) return false;
    return a.ms < b.ms;
  });
}

std::optional<std::string> ProbeDestination(std::string_view dest) {
  auto hp = netaddr::SplitHostPort(text::TrimSpace(dest));
  if (!hp || hp->host.empty()) return std::nullopt;
  auto port = netaddr::ParsePort(hp->port);
  if (!port || *port == 0) return std::nullopt;
  // Joins the port text as it was written; the parsed number serves as a check alone. "
  // example.com:443 " becomes "example.com:443".
  return netaddr::JoinHostPort(hp->host, hp->port);
}

// --- group states ---

api::Result<std::vector<core::GroupState>> Slice::Groups() {
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  const bool running = engine->Running();
  // The engine is asked before the kernel lock is taken, so a slow answer holds up nobody else. A
  // stopped engine is not asked: an empty success takes its place, and `running` tells GroupsFrom
  // which of the two it got.
  auto states = running ? engine->Groups() : failure::Result<std::vector<core::GroupState>>(std::in_place);
  failure::Result<std::vector<core::GroupState>> out;
  {
    auto lock = kernel_.Lock();
    out = kernel_.GroupsFrom(running, std::move(states));
  }
  if (!out) return std::unexpected(api::NewError(api::kInvalid, out.error().message));
  return std::move(*out);
}

// --- selection by hand ---

api::Result<api::Change> Slice::Select(const api::SelectRequest& req) {
  const std::string& group = req.group;
  const std::string& member = req.member;
  auto lock = kernel_.Lock();
  auto r = kernel_.Resolve(kernel_.ProfileLocked());
  if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
  const profile::ResolvedGroup* g = r->Group(group);
  if (g == nullptr) {
    return std::unexpected(
        Reason(NoGroup(group, "`ostrel group list` shows groups"), "group.not_found", "name", group));
  }
  if (g->type != "select") {
    return std::unexpected(api::NewError(api::kInvalid, strfmt::Sprintf("group %q is %s", group, g->type),
                                         "url-test groups pick automatically"));
  }
  if (!Contains(g->members, member)) {
    return std::unexpected(api::NewError(api::kNotFound,
                                         strfmt::Sprintf("group %q has no member %q", group, member),
                                         "members: " + text::Join(g->members, ", ")));
  }
  // What the group has now: the network policy's choice, else the one
  // remembered.
  std::string previous;
  const std::map<std::string, std::string>& remembered = kernel_.StateLocked().selected;
  // A policy choice hides the remembered one: with dead forced and tp remembered, picking dead
  // reports no change. With neither, `previous` stays empty, so a first choice counts as a change
  // even if the engine already uses that member.
  if (auto forced = kernel_.OverlaySelectionLocked(group)) {
    previous = std::move(*forced);
  } else if (auto it = remembered.find(group); it != remembered.end()) {
    previous = it->second;
  }
  const Summary sum = Sum("group.selected", "%s -> %s", "group", group, "member", member);
  api::Change c;
  c.revision = kernel_.RevisionLocked();
  c.changed = member != previous;
  PutSummary(c, sum);
  // Comes after the checks and before the first side effect, so a dry run meets the same refusals
  // of group and member as a real one.
  if (req.dry_run) {
    c.dry_run = true;
    return c;
  }

  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  if (engine->Running()) {
    // Closed just before the switch so that the count is exact: the
    // engine's selector cuts its old member's connections as it switches,
    // and one it cut first would go uncounted.
    const int moved = CloseThrough(*engine, group, member);
    // A failed switch returns before ChooseLocked, so that choice is not remembered.
    if (auto s = engine->Select(group, member); !s) {
      return std::unexpected(api::NewError(api::kInternal, s.error().message));
    }
    kernel_.Record("select", "%s → %s (chosen by hand); moved %d open connections", group, member, moved);
  }
  // The writer puts state.json on disk without the lock, sharing one write
  // among selections that come together; the answer leaves once it is there.
  const std::uint64_t seq = kernel_.ChooseLocked(group, member);
  lock.unlock();
  kernel_.AwaitStateWritten(seq);
  c.applied = true;
  return c;
}

// --- latency tests ---

api::Result<api::TestResult> Slice::Test(const core::Context& ctx, const api::TestRequest& req) {
  std::vector<std::string> names = req.names;
  std::string url;
  // Names whose cache entries Record may keep. DIRECT and REJECT are added by hand because they
  // need not appear among the profile's nodes or groups.
  std::set<std::string> known{"DIRECT", "REJECT"};
  std::optional<std::vector<std::string>> members;  // of req.group, when it is a group
  {
    auto lock = kernel_.Lock();
    auto r = kernel_.Resolve(kernel_.ProfileLocked());
    if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    url = r->profile.test_url;
    for (const auto& n : r->nodes) known.insert(n.name);
    for (const auto& g : r->groups) known.insert(g.name);
    if (!req.group.empty()) {
      if (const profile::ResolvedGroup* g = r->Group(req.group)) members = g->members;
    }
    // Every node is tested just when the request gives neither names nor a group. Given both, the
    // members are appended to the names without removing duplicates.
    if (names.empty() && req.group.empty()) {
      for (const auto& n : r->nodes) names.push_back(n.name);
    }
  }
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  if (!engine->Running()) return std::unexpected(CoreNotRunning());
  if (!req.group.empty()) {
    if (!members) return std::unexpected(NoGroup(req.group, ""));
    names.insert(names.end(), members->begin(), members->end());
  }
  if (!req.url.empty()) url = req.url;
  // Clamped before the conversion: milliseconds are multiplied by 1,000,000, so a count above
  // 9,223,372,036,854 would overflow 64 bits. Zero or a negative value takes the default.
  const std::chrono::nanoseconds limit =
      req.timeout_ms > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(std::min<std::int64_t>(
                               req.timeout_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000)))
                         : std::chrono::nanoseconds(kDefaultTestTimeout);

  auto results = engine->Test(ctx, names, url, limit);
  if (!results) return std::unexpected(api::NewError(api::kUnavailable, results.error().message, "", true));
  // Set before Record and before the move into the answer, so both carry the same code.
  for (auto& d : *results) d.error_code = d.error.empty() ? std::string() : DelayReason(d.error);
  SortDelays(*results);
  delays_.Record(*results, kernel_.Now(), &known);
  return api::TestResult{.url = std::move(url), .results = std::move(*results)};
}

// --- smart-group probes ---

api::Result<core::GroupProbe> Slice::ProbeGroup(const core::Context& ctx, const api::GroupProbeRequest& req) {
  std::string type;
  {
    auto lock = kernel_.Lock();
    auto r = kernel_.Resolve(kernel_.ProfileLocked());
    if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    const profile::ResolvedGroup* g = r->Group(req.group);
    if (g == nullptr) return std::unexpected(NoGroup(req.group, "ostrel group list"));
    type = g->type;
  }
  if (type != "smart") {
    return std::unexpected(api::NewError(api::kInvalid, strfmt::Sprintf("group %q is %s, not smart", req.group, type),
                                         "pick a smart (Auto) group: ostrel group list"));
  }
  // Checked before the engine, so a malformed destination gets its own error even while the core
  // is stopped.
  auto dest = ProbeDestination(req.dest);
  if (!dest) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("dest %q: want host:port", req.dest),
                                         "--dest example.com:443"));
  }
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  if (!engine->Running()) return std::unexpected(CoreNotRunning());
  // Probing is an optional interface that an engine may lack. The pointer borrows from `engine`,
  // which must stay in scope until the probe returns.
  auto* prober = dynamic_cast<core::GroupProber*>(engine.get());
  if (prober == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core cannot probe groups"));
  }
  auto probe = prober->ProbeGroup(ctx, req.group, *dest, req.dry_run);
  if (!probe) return std::unexpected(api::NewError(api::kUnavailable, probe.error().message, "", true));
  return std::move(*probe);
}

// --- latency cache readers ---

api::Delays Slice::Delays() const { return api::Delays{.delays = RecentDelays(kRecentDelays)}; }

std::map<std::string, api::NodeDelay> Slice::RecentDelays(std::chrono::nanoseconds within) const {
  return delays_.Within(kernel_.Now(), within);
}

api::Result<api::Delays> Slice::DelaysQuery(const Query& query) {
  const std::string raw = query.Get("max_age");
  std::chrono::nanoseconds age = kRecentDelays;
  if (!raw.empty()) {
    auto v = WholeInt(raw);
    if (!v || *v < 0) {
      return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("bad max_age %q", raw),
                                           "max_age is a number of seconds; 0 for all"));
    }
    // The cap is 6,307,200,000 s (200 years of 365 days); signed 64-bit nanoseconds reach about
    // 292 years. An empty `raw` skips this and keeps the window that Delays uses.
    age = std::chrono::seconds(std::min(*v, kMostAgeSeconds));
  }
  return api::Delays{.delays = RecentDelays(age)};
}

}  // namespace ostrel::daemon::groups
