#include "internal/daemon/nodes/regions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/daemon/nodes/nodes.h"
#include "internal/safefile/safefile.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::nodes {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kLocateSlots = 6;
constexpr auto kLocateEach = 10s;    // all attempts for one node
constexpr auto kLocateBudget = 120s;  // a background pass
constexpr std::string_view kNoLocation = "no location in answer";

// A JSON string member, "" when absent or null; none when another type.
std::optional<std::string> StringMember(const tree::Tree& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// --- the cache ---

void RegionCache::Load(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  path_ = path;
  m_.clear();
  countries_.reset();
  dirty_ = false;
  written_.reset();
  if (path.empty()) return;
  auto text = safefile::ReadFile(path);
  if (!text) return;
  auto doc = tree::ReadJSON(*text);
  if (!doc || !doc->is_object()) return;
  api::RegionMap m;
  if (tree::DecodeInto(*doc, m)) m_ = std::move(m);
}

api::RegionMap RegionCache::Get() const {
  std::lock_guard lock(mu_);
  return m_;
}

std::optional<Region> RegionCache::Find(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

bool RegionCache::Fresh(const std::string& name, core::Instant at) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(name);
  if (it == m_.end() || it->second.country.empty()) return false;
  // A time ahead of `at` (the clock was set back) is not trusted.
  const auto checked = it->second.checked_at.at;
  return checked <= at.at && at.at - checked < kRegionFresh;
}

bool RegionCache::DueInBackground(const std::string& name, core::Instant at) const {
  if (Fresh(name, at)) return false;
  std::lock_guard lock(mu_);
  auto it = retry_.find(name);
  // A time ahead of the back-off's end by more than the most it can be
  // means the clock went back: try.
  return it == retry_.end() || it->second.after.at <= at.at || it->second.after.at - at.at > kLocateRetryMost;
}

std::shared_ptr<const CountryMap> RegionCache::Countries() const {
  std::lock_guard lock(mu_);
  if (!countries_) {
    auto fresh = std::make_shared<CountryMap>();
    for (const auto& [name, r] : m_) {
      if (!r.country.empty()) fresh->emplace_hint(fresh->end(), name, r.country);
    }
    countries_ = std::move(fresh);
  }
  return countries_;
}

void RegionCache::Store(const std::string& name, Region r) {
  m_[name] = std::move(r);
  countries_.reset();
  dirty_ = true;
}

void RegionCache::Put(const std::string& name, Region r) {
  std::lock_guard lock(mu_);
  Store(name, std::move(r));
  WriteLocked();
}

void RegionCache::NoteAttempt(const std::string& name, const Region& r, core::Instant now) {
  if (r.error.empty() || !r.country.empty()) {
    retry_.erase(name);
    return;
  }
  Retry& retry = retry_[name];
  retry.failures = std::min(retry.failures + 1, 16);
  std::chrono::nanoseconds wait = kLocateRetryFirst * (1 << (retry.failures - 1));
  retry.after = core::Instant(now.at + std::min<std::chrono::nanoseconds>(wait, kLocateRetryMost));
}

void RegionCache::Put(const std::string& name, Region r, core::Instant now) {
  std::lock_guard lock(mu_);
  NoteAttempt(name, r, now);
  Store(name, std::move(r));
  // Worker threads may bring times a little out of order; only a clock set
  // back by a whole interval or more counts as due.
  if (written_ && now.at - written_->at < kRegionWriteEvery && written_->at - now.at < kRegionWriteEvery) return;
  written_ = now;
  WriteLocked();
}

void RegionCache::Flush() {
  std::lock_guard lock(mu_);
  if (dirty_) WriteLocked();
}

void RegionCache::WriteLocked() {
  if (path_.empty()) {
    dirty_ = false;
    return;
  }
  // Written through "<path>.tmp" and renamed: a torn file would read as an
  // empty cache, and every country group would then reject.
  if (!safefile::MakeDirs(path_.parent_path(), 0700)) return;
  if (safefile::WriteFile(path_, EncodeRegions(m_), {.mode = 0600})) dirty_ = false;
}

std::string EncodeRegions(const api::RegionMap& m) {
  return tree::WriteJSON(tree::Encode(m, tree::Form::kJSON), 2) + "\n";
}

// --- answers ---

Region ParseProbe(std::string_view body) {
  body = text::TrimSpace(body);
  Region out;
  if (!body.starts_with('{')) {
    TraceAnswer t = ParseTrace(body);
    out.country = std::move(t.country);
    out.ip = std::move(t.ip);
    return out;
  }
  auto doc = tree::ReadJSON(body);
  if (!doc || !doc->is_object()) return out;
  auto ip = StringMember(*doc, "ip");
  auto city = StringMember(*doc, "city");
  auto area = StringMember(*doc, "region");
  auto country = StringMember(*doc, "country");
  auto code = StringMember(*doc, "country_code");
  auto org = StringMember(*doc, "org");
  auto organization = StringMember(*doc, "organization");
  if (!ip || !city || !area || !country || !code || !org || !organization) return out;
  out.ip = std::move(*ip);
  out.city = std::move(*city);
  out.area = std::move(*area);
  // A two-letter "country" wins; a country's long name is not a code.
  out.country = text::Upper(country->size() == 2 ? *country : *code);
  out.org = org->empty() ? std::move(*organization) : std::move(*org);
  return out;
}

TraceAnswer ParseTrace(std::string_view body) {
  TraceAnswer out;
  for (std::string_view line : text::SplitLines(body)) {
    line = text::TrimSpace(line);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    if (key == "ip") {
      out.ip = std::string(value);
    } else if (key == "loc") {
      out.country = text::Upper(value);
    }
  }
  return out;
}

// --- the slice's operations ---

void Slice::SetLocationURLs(std::string trace, std::string geoip, std::string cdn_trace) {
  std::lock_guard lock(trace_mu_);
  trace_url_ = std::move(trace);
  geoip_url_ = std::move(geoip);
  cdn_trace_url_ = std::move(cdn_trace);
}

void Slice::SetTraceURL(std::string url) {
  std::lock_guard lock(trace_mu_);
  trace_url_ = std::move(url);
}

std::array<std::string, 3> Slice::LocationURLs() {
  std::lock_guard lock(trace_mu_);
  return {trace_url_, geoip_url_, cdn_trace_url_};
}

api::Result<api::RegionMap> Slice::Regions() { return regions_.Get(); }

api::Result<api::RegionMap> Slice::LocateNodes(const core::Context& ctx, const std::vector<std::string>& names,
                                               bool force) {
  return LocatePass(ctx, names, force, false);
}

api::Result<api::RegionMap> Slice::LocatePass(const core::Context& ctx, const std::vector<std::string>& names,
                                              bool force, bool background) {
  const std::shared_ptr<core::Core> engine = kernel_.Engine();
  auto* fetcher = dynamic_cast<core::Fetcher*>(engine.get());
  if (fetcher == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core cannot fetch through a node"));
  }
  if (!engine->Running()) {
    return std::unexpected(api::NewError(api::kUnavailable, "Ostrel is off", "turn Ostrel on first"));
  }

  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    auto lock = kernel_.Lock();
    auto resolved = kernel_.Resolve(kernel_.ProfileLocked());
    if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
    for (const auto& n : resolved->nodes) wanted.push_back(n.name);
  }

  const api::RegionMap before = regions_.Get();
  const core::Instant started = kernel_.Now();
  std::vector<std::string> todo;
  std::set<std::string> seen;
  for (auto& name : wanted) {
    if (!seen.insert(name).second) continue;
    const bool due = background ? regions_.DueInBackground(name, started) : !regions_.Fresh(name, started);
    if (force || due) todo.push_back(std::move(name));
  }
  // Each pass through the user's lines is on record.
  if (background && !todo.empty()) {
    kernel_.Record("locate", "locating %d node(s) in the background through their own lines", todo.size());
  }

  // Six slots: each worker takes the next name as it frees its slot.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < todo.size(); i = next++) {
      // A pass that was called off stores nothing more; one that ran out of
      // time records its remaining nodes as timed out.
      if (ctx.Cancelled()) return;
      LocateOne(ctx, *fetcher, todo[i]);
    }
  };
  {
    std::vector<std::jthread> slots;
    const std::size_t n = std::min(kLocateSlots, todo.size());
    for (std::size_t i = 1; i < n; ++i) slots.emplace_back(work);
    if (n > 0) work();
  }

  // What the last timed rewrite left out.
  regions_.Flush();
  api::RegionMap after = regions_.Get();
  ReloadIfCountriesMoved(before, after);
  return after;
}

void Slice::LocateOne(const core::Context& ctx, core::Fetcher& fetcher, const std::string& name) {
  const core::Context limit = ctx.WithTimeout(kLocateEach);
  const std::array<std::string, 3> urls = LocationURLs();
  std::string last;
  std::optional<Region> found;
  for (const std::string& url : urls) {
    auto body = fetcher.Fetch(limit, name, url);
    if (!body) {
      last = ShortError(body.error());
      continue;
    }
    Region r = ParseProbe(*body);
    if (r.country.empty()) {
      last = kNoLocation;
      continue;
    }
    found = std::move(r);
    break;
  }
  if (ctx.Cancelled()) return;

  Region entry;
  if (found) {
    entry = std::move(*found);
    entry.checked_at = kernel_.Now();
    entry.error.clear();
  } else if (auto old = regions_.Find(name); old && !old->country.empty()) {
    // A node that was located keeps its place; only the failure is new.
    entry = std::move(*old);
    entry.error = last;
  } else {
    entry.checked_at = kernel_.Now();
    entry.error = last;
  }
  regions_.Put(name, std::move(entry), kernel_.Now());
}

void Slice::ReloadIfCountriesMoved(const api::RegionMap& before, const api::RegionMap& after) {
  const bool moved = std::ranges::any_of(after, [&](const auto& kv) {
    if (kv.second.country.empty()) return false;
    auto it = before.find(kv.first);
    return it == before.end() || it->second.country != kv.second.country;
  });
  if (!moved) return;

  auto lock = kernel_.Lock();
  if (!kernel_.Engine()->Running()) return;
  const profile::Profile& p = kernel_.ProfileLocked();
  if (std::ranges::none_of(p.groups, [](const profile::Group& g) { return !g.country.empty(); })) return;
  // The same profile again: it resolves with the new countries, keeps its
  // revision (so no recovery point) and reloads the engine.
  auto applied = kernel_.ApplyConfig(p.Clone(), false, Sum("nodes.located", "node locations changed"), "");
  if (!applied) kernel_.NoteErrorLocked(applied.error().message);
}

void Slice::LocateInBackground() {
  kernel_.GoBackground(core::Context(), [this](const core::Context& ctx) {
    (void)LocatePass(ctx.WithTimeout(kLocateBudget), {}, false, true);
  });
}

}  // namespace ostrel::daemon::nodes
