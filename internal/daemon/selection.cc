// Group states, selection by hand, latency tests, smart-group probes and
// the latency cache's readers.

#include "internal/daemon/selection.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "internal/daemon/base/engine.h"
#include "internal/daemon/service.h"
#include "internal/netaddr/addr.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::daemon {

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

api::Error NoGroup(std::string_view name, std::string suggestion) {
  return api::NewError(api::kNotFound, strfmt::Sprintf("no group %q", name), std::move(suggestion));
}

// The longest max_age that still fits the clock's nanoseconds.
constexpr std::int64_t kMostAgeSeconds = std::int64_t{200} * 365 * 24 * 3600;

}  // namespace

// Puts successful tests first, fastest first, and failed ones behind them. Two failures compare as
// equal, so the stable sort leaves them in the order they came: 80 ms, error A, 20 ms, error B
// becomes 20 ms, 80 ms, error A, error B.
void SortDelays(std::vector<core::Delay>& results) {
  std::stable_sort(results.begin(), results.end(), [](const core::Delay& a, const core::Delay& b) {
    if (a.error.empty() != b.error.empty()) return a.error.empty();
    if (!a.error.empty()) return false;
    return a.ms < b.ms;
  });
}

// Accepts host:port with blanks around it and joins the two parts again, so the result carries no
// outer blanks. A missing host, a port that does not parse and port 0 all give nullopt, which
// ProbeGroup turns into a bad request.
std::optional<std::string> ProbeDestination(std::string_view dest) {
  auto hp = netaddr::SplitHostPort(text::TrimSpace(dest));
  if (!hp || hp->host.empty()) return std::nullopt;
  auto port = netaddr::ParsePort(hp->port);
  if (!port || *port == 0) return std::nullopt;
  return netaddr::JoinHostPort(hp->host, hp->port);
}

// --- group states ---

failure::Result<std::vector<core::GroupState>> Service::GroupsLocked() {
  // Takes no lock itself, while Groups() runs GroupsFrom under mu_; a caller has to hold mu_
  // already.
  const bool running = core_->Running();
  return GroupsFrom(running, running ? core_->Groups() : std::vector<core::GroupState>{});
}

api::Result<std::vector<core::GroupState>> Service::Groups() {
  // Read once and passed on, so that the choice to ask the core and the later GroupsFrom call
  // agree even if the core starts or stops in between.
  const bool running = core_->Running();
  // The core is asked before mu_ is taken, so other users of the lock do not wait for its answer.
  // A stopped core counts as an empty list, not as an error; a failed call travels on into
  // GroupsFrom.
  auto states = running ? core_->Groups() : failure::Result<std::vector<core::GroupState>>(std::in_place);
  failure::Result<std::vector<core::GroupState>> out;
  {
    std::lock_guard lock(mu_);
    out = GroupsFrom(running, std::move(states));
  }
  if (!out) return std::unexpected(api::NewError(api::kInvalid, out.error().message));
  return std::move(*out);
}

// --- selection by hand ---

api::Result<api::Change> Service::Select(const api::SelectRequest& req) {
  const std::string& group = req.group;
  const std::string& member = req.member;
  // Held to the end, so the profile checked, the switch in the core and the stored choice belong
  // together. All refusals for a wrong group or member come before the first change.
  std::lock_guard lock(mu_);
  auto r = Resolve(*prof_);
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
  // The entry in net_ov_.sel takes precedence over the one in st_.selected. With neither, previous
  // stays empty, and picking a member counts as a change.
  std::string previous;
  if (auto it = net_ov_.sel.find(group); it != net_ov_.sel.end()) {
    previous = it->second;
  } else if (auto it = st_.selected.find(group); it != st_.selected.end()) {
    previous = it->second;
  }
  const Summary sum = Sum("group.selected", "%s -> %s", "group", group, "member", member);
  api::Change c;
  c.revision = rev_;
  c.changed = member != previous;
  PutSummary(c, sum);
  // A dry run leaves here with the summary and the changed flag filled in, before the core or any
  // stored state is touched.
  if (req.dry_run) {
    c.dry_run = true;
    return c;
  }

  if (core_->Running()) {
    // Closed just before the switch so that the count is exact: the
    // engine's selector cuts its old member's connections as it switches,
    // and one it cut first would go uncounted.
    const int moved = CloseThrough(*core_, group, member);
    // When the core refuses, the method returns before st_.selected is written, so the stored
    // choice does not get ahead of the core.
    if (auto s = core_->Select(group, member); !s) {
      return std::unexpected(api::NewError(api::kInternal, s.error().message));
    }
    Record("select", "%s → %s (chosen by hand); moved %d open connections", group, member, moved);
  }
  // The overlay entry has to go, because the lookup above prefers it and would go on reporting the
  // old member instead of the one stored below.
  if (net_ov_.sel.contains(group)) {
    auto sel = net_ov_.sel;
    sel.erase(group);
    net_ov_.sel = std::move(sel);
  }
  // A later start of the engine from the last build keeps this choice too.
  if (auto it = want_sel_.find(group); it != want_sel_.end()) it->second = member;
  st_.selected[group] = member;
  // The answer does not wait for the synced write of state.json: the state
  // writer puts it on disk right after, and never behind a later save.
  WriteStateSoon(StateSnapshotLocked());
  PublishStatusLocked();
  c.applied = true;
  return c;
}

// --- latency tests ---

api::Result<api::TestResult> Service::Test(const core::Context& ctx, const api::TestRequest& req) {
  // Combines the sources of names: explicit names come first, then the members of the group. Names
  // {A} with a group of B and C test A, B, C; a name found in both is listed twice. With neither
  // given, all nodes of the profile are tested.
  std::vector<std::string> names = req.names;
  std::string url;
  std::set<std::string> known{"DIRECT", "REJECT"};
  std::optional<std::vector<std::string>> members;  // of req.group, when it is a group
  {
    std::lock_guard lock(mu_);
    auto r = Resolve(*prof_);
    if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    url = r->profile.test_url;
    for (const auto& n : r->nodes) known.insert(n.name);
    for (const auto& g : r->groups) known.insert(g.name);
    if (!req.group.empty()) {
      // Copied, because g points into r, which ends with this block. The optional stays empty for
      // an unknown group, and that is reported only after the check for a running core.
      if (const profile::ResolvedGroup* g = r->Group(req.group)) members = g->members;
    }
    if (names.empty() && req.group.empty()) {
      for (const auto& n : r->nodes) names.push_back(n.name);
    }
  }
  if (!core_->Running()) return std::unexpected(CoreNotRunning());
  if (!req.group.empty()) {
    if (!members) return std::unexpected(NoGroup(req.group, ""));
    names.insert(names.end(), members->begin(), members->end());
  }
  if (!req.url.empty()) url = req.url;
  // Zero or a negative timeout selects the default. The cap guards the conversion to nanoseconds,
  // which multiplies by 1,000,000: anything above 9,223,372,036,854 ms would overflow 64 bits.
  const std::chrono::nanoseconds limit =
      req.timeout_ms > 0 ? std::chrono::nanoseconds(std::chrono::milliseconds(std::min<std::int64_t>(
                               req.timeout_ms, std::numeric_limits<std::int64_t>::max() / 1'000'000)))
                         : std::chrono::nanoseconds(kDefaultTestTimeout);

  auto results = core_->Test(ctx, names, url, limit);
  if (!results) return std::unexpected(api::NewError(api::kUnavailable, results.error().message, "", true));
  for (auto& d : *results) d.error_code = d.error.empty() ? std::string() : DelayReason(d.error);
  SortDelays(*results);
  // known was collected under the lock, before the tests ran, so it reflects the profile as it was
  // when the request came in.
  delays_.Record(*results, Now(), &known);
  return api::TestResult{.url = std::move(url), .results = std::move(*results)};
}

// --- smart-group probes ---

api::Result<core::GroupProbe> Service::ProbeGroup(const core::Context& ctx, const api::GroupProbeRequest& req) {
  // Only the type is needed after the lookup, so it is copied out and mu_ is released before the
  // probe, which goes over the core and may take a while.
  std::string type;
  {
    std::lock_guard lock(mu_);
    auto r = Resolve(*prof_);
    if (!r) return std::unexpected(api::NewError(api::kInvalid, r.error().message));
    const profile::ResolvedGroup* g = r->Group(req.group);
    if (g == nullptr) return std::unexpected(NoGroup(req.group, "ostrel group list"));
    type = g->type;
  }
  if (type != "smart") {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("group %q is %s, not smart", req.group, type),
                                         "pick a smart (Auto) group: ostrel group list"));
  }
  auto dest = ProbeDestination(req.dest);
  if (!dest) {
    return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("dest %q: want host:port", req.dest),
                                         "--dest example.com:443"));
  }
  if (!core_->Running()) return std::unexpected(CoreNotRunning());
  // Probing groups is an extra interface that a core may or may not implement; the cast gives null
  // for one that does not, and the caller gets "unsupported".
  auto* prober = dynamic_cast<core::GroupProber*>(core_.get());
  if (prober == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core cannot probe groups"));
  }
  auto probe = prober->ProbeGroup(ctx, req.group, *dest, req.dry_run);
  if (!probe) return std::unexpected(api::NewError(api::kUnavailable, probe.error().message, "", true));
  return std::move(*probe);
}

// --- latency cache readers ---

api::Delays Service::Delays() { return api::Delays{.delays = delays_.Within(Now(), kRecentDelays)}; }

api::Result<api::Delays> Service::DelaysQuery(const Query& query) {
  const std::string raw = query.Get("max_age");
  std::chrono::nanoseconds age = kRecentDelays;
  if (!raw.empty()) {
    auto v = WholeInt(raw);
    if (!v || *v < 0) {
      return std::unexpected(api::NewError(api::kBadRequest, strfmt::Sprintf("bad max_age %q", raw),
                                           "max_age is a number of seconds; 0 for all"));
    }
    // Capped before the conversion to nanoseconds: 200 years are 6,307,200,000 s, or about 6.3e18
    // ns, below the 64-bit limit of about 9.2e18. Larger requests are shortened, not refused.
    age = std::chrono::seconds(std::min(*v, kMostAgeSeconds));
  }
  return api::Delays{.delays = delays_.Within(Now(), age)};
}

}  // namespace ostrel::daemon
