#include "internal/daemon/regions.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "internal/daemon/service.h"
#include "internal/safefile/safefile.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {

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

void RegionCache::Put(const std::string& name, Region r, core::Instant now) {
  std::lock_guard lock(mu_);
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

// --- the service's operations ---

void Service::SetTraceURL(std::string url) {
  std::lock_guard lock(trace_mu_);
  trace_url_ = std::move(url);
}

std::string Service::TraceURL() {
  std::lock_guard lock(trace_mu_);
  return trace_url_;
}

api::Result<api::RegionMap> Service::Regions() { return regions_.Get(); }

api::Result<api::RegionMap> Service::LocateNodes(const core::Context& ctx, const std::vector<std::string>& names,
                                                 bool force) {
  auto* fetcher = dynamic_cast<core::Fetcher*>(core_.get());
  if (fetcher == nullptr) {
    return std::unexpected(api::NewError(api::kUnsupported, "this core cannot fetch through a node"));
  }
  if (!core_->Running()) {
    return std::unexpected(api::NewError(api::kUnavailable, "Ostrel is off", "turn Ostrel on first"));
  }

  std::vector<std::string> wanted = names;
  if (wanted.empty()) {
    std::lock_guard lock(mu_);
    auto resolved = Resolve(*prof_);
    if (!resolved) return std::unexpected(api::NewError(api::kInvalid, resolved.error().message));
    for (const auto& n : resolved->nodes) wanted.push_back(n.name);
  }

  const api::RegionMap before = regions_.Get();
  const core::Instant started = Now();
  std::vector<std::string> todo;
  std::set<std::string> seen;
  for (auto& name : wanted) {
    if (!seen.insert(name).second) continue;
    if (force || !regions_.Fresh(name, started)) todo.push_back(std::move(name));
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

void Service::LocateOne(const core::Context& ctx, core::Fetcher& fetcher, const std::string& name) {
  const core::Context limit = ctx.WithTimeout(kLocateEach);
  const std::string urls[] = {TraceURL(), geoip_url_, cdn_trace_url_};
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
    entry.checked_at = Now();
    entry.error.clear();
  } else if (auto old = regions_.Find(name); old && !old->country.empty()) {
    // A node that was located keeps its place; only the failure is new.
    entry = std::move(*old);
    entry.error = last;
  } else {
    entry.checked_at = Now();
    entry.error = last;
  }
  regions_.Put(name, std::move(entry), Now());
}

void Service::ReloadIfCountriesMoved(const api::RegionMap& before, const api::RegionMap& after) {
  const bool moved = std::ranges::any_of(after, [&](const auto& kv) {
    if (kv.second.country.empty()) return false;
    auto it = before.find(kv.first);
    return it == before.end() || it->second.country != kv.second.country;
  });
  if (!moved) return;

  std::lock_guard lock(mu_);
  if (!core_->Running()) return;
  if (std::ranges::none_of(prof_->groups, [](const profile::Group& g) { return !g.country.empty(); })) return;
  // The same profile again: it resolves with the new countries, keeps its
  // revision (so no recovery point) and reloads the engine.
  auto applied = ApplyConfig(prof_->Clone(), false, Sum("nodes.located", "node locations changed"), "");
  if (!applied) {
    last_err_ = applied.error().message;
    PublishStatusLocked();
  }
}

void Service::LocateInBackground() {
  GoBackground(core::Context(), [this](const core::Context& ctx) {
    (void)LocateNodes(ctx.WithTimeout(kLocateBudget), {}, false);
  });
}

}  // namespace ostrel::daemon
