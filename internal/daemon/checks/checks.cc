#include "internal/daemon/checks/checks.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "internal/daemon/base/scrub.h"
#include "internal/failure/try.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::checks {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLines = 100;

api::Error NoRetry(std::string_view code, std::string message, std::string suggestion = {}) {
  return api::NewError(code, std::move(message), std::move(suggestion), false);
}

}  // namespace

Slice::Slice(kernel::Kernel& kernel, SliceOptions opts) : kernel_(kernel), opts_(std::move(opts)) {
  auto builtin = unlock::Builtin();
  if (builtin) list_ = *builtin;
  raw_ = std::string(unlock::BuiltinText());
  cache_ = std::make_unique<unlock::Cache>("");
}

void Slice::Load() {
  const std::string home = kernel_.Home();
  cache_ = std::make_unique<unlock::Cache>(home.empty() ? fs::path() : fs::path(home) / "unlock.json");
  if (!cache_->Source() || home.empty()) return;
  auto bytes = safefile::ReadFile(fs::path(home) / "unlock-targets.yaml");
  auto list = bytes ? unlock::Parse(*bytes) : failure::Result<std::shared_ptr<const unlock::List>>(
                                                   std::unexpected(bytes.error()));
  if (!list) {
    // The built-in list stays; the forgotten source reaches the file with the next save.
    cache_->SetSource(std::nullopt);
    return;
  }
  std::lock_guard lock(mu_);
  list_ = *list;
  raw_ = std::move(*bytes);
}

std::string Slice::Shown(const std::string& url) const {
  return url == opts_.default_list_url ? url : MaskURL(url);
}

Slice::InUse Slice::ListInUse() {
  InUse out;
  {
    std::lock_guard lock(mu_);
    out.list = list_;
    out.raw = raw_;
  }
  if (auto src = cache_->Source()) {
    out.shown = {.source = Shown(src->url), .updated = src->updated};
  } else {
    out.shown.source = "builtin";
  }
  return out;
}

api::UnlockResults Slice::Results() { return cache_->Results(); }

api::Result<Slice::Lines> Slice::ChooseLines(const api::UnlockCheckRequest& req) {
  if (!req.nodes.empty() && !req.group.empty()) {
    return std::unexpected(
        NoRetry(api::kBadRequest, "both nodes and a group given", "pass nodes or a group, not both"));
  }
  failure::Result<profile::Resolved> resolved;
  {
    auto lock = kernel_.Lock();
    resolved = kernel_.Resolve(kernel_.ProfileLocked());
  }
  if (!resolved) return std::unexpected(NoRetry(api::kInvalid, resolved.error().message));
  Lines out;
  std::vector<std::string> all;
  for (const node::Node& n : resolved->nodes) {
    const auto via = resolved->chains.find(n.name);
    out.fingerprints[n.name] =
        unlock::Fingerprint(n.type, n.server, n.port, via == resolved->chains.end() ? "" : via->second);
    all.push_back(n.name);
  }
  if (!req.nodes.empty()) {
    std::set<std::string> seen;
    for (const auto& name : req.nodes) {
      if (!out.fingerprints.contains(name)) {
        return std::unexpected(NoRetry(api::kNotFound, strfmt::Sprintf("no line %q", name),
                                       "`ostrel node list` shows the lines"));
      }
      if (seen.insert(name).second) out.names.push_back(name);
    }
    return out;
  }
  if (req.group.empty()) {
    out.names = std::move(all);
    return out;
  }
  if (resolved->Group(req.group) == nullptr) {
    return std::unexpected(NoRetry(api::kNotFound, strfmt::Sprintf("no group %q", req.group),
                                   "`ostrel group list` shows the groups"));
  }
  // Depth first; a group met again is not walked again, so loops end.
  std::set<std::string> visited, added;
  std::function<void(const std::string&)> walk = [&](const std::string& name) {
    visited.insert(name);
    for (const auto& m : resolved->Group(name)->members) {
      if (out.fingerprints.contains(m)) {
        if (added.insert(m).second) out.names.push_back(m);
      } else if (const auto* g = resolved->Group(m); g != nullptr && !g->members.empty() && !visited.contains(m)) {
        walk(m);
      }
    }
  };
  walk(req.group);
  return out;
}

api::UnlockResults ResultsFor(const api::UnlockResults& all, const std::vector<std::string>& lines,
                              const std::vector<const unlock::Target*>& targets) {
  api::UnlockResults out;
  for (const auto& line : lines) {
    const auto l = all.find(line);
    if (l == all.end()) continue;
    for (const auto* t : targets) {
      if (auto r = l->second.find(t->id); r != l->second.end()) out[line][t->id] = r->second;
    }
  }
  return out;
}

api::Result<api::UnlockState> Slice::Unlock() {
  if (auto lines = ChooseLines({}); lines) {
    if (cache_->Sync(lines->fingerprints)) (void)cache_->Save();
  }
  const InUse in_use = ListInUse();
  api::UnlockState st;
  if (in_use.list) st.targets = in_use.list->Info();
  st.list = in_use.shown;
  st.results = cache_->Results();
  std::lock_guard lock(mu_);
  st.running = cancel_.has_value();
  st.last_check = last_check_;
  return st;
}

api::Result<api::UnlockCheck> Slice::CheckUnlock(const core::Context&, const api::UnlockCheckRequest& req) {
  std::shared_ptr<core::Core> engine = kernel_.Engine();
  auto* prober = dynamic_cast<core::Prober*>(engine.get());
  if (prober == nullptr) return std::unexpected(NoRetry(api::kUnsupported, "this core cannot check services"));
  if (!engine->Running()) return std::unexpected(NoRetry(api::kUnavailable, "Ostrel is off", "turn Ostrel on first"));

  const InUse in_use = ListInUse();
  if (!in_use.list) return std::unexpected(NoRetry(api::kInternal, "no service-check list is in use"));
  std::vector<const unlock::Target*> targets;
  if (req.targets.empty()) {
    for (const auto& t : in_use.list->targets) targets.push_back(&t);
  }
  for (const auto& id : req.targets) {
    const unlock::Target* t = in_use.list->Target(id);
    if (t == nullptr) {
      return std::unexpected(NoRetry(api::kNotFound, strfmt::Sprintf("no service %q", id),
                                     "`ostrel unlock list` shows the services"));
    }
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
  }
  OSTREL_TRY_ASSIGN(Lines lines, ChooseLines(req));
  if (lines.names.size() > kMaxLines) {
    return std::unexpected(NoRetry(
        api::kInvalid,
        strfmt::Sprintf("%d lines is more than one check covers (%d)", static_cast<std::int64_t>(lines.names.size()),
                        static_cast<std::int64_t>(kMaxLines)),
        strfmt::Sprintf("check at most %d at a time: pick --node or a --group", static_cast<std::int64_t>(kMaxLines))));
  }
  if (!req.dry_run && running_.exchange(true)) {
    return std::unexpected(api::NewError(api::kUnavailable, "a service check is already running",
                                         "wait for it to finish (or `ostrel unlock cancel`), then try again", true));
  }
  const bool dropped = cache_->Sync(lines.fingerprints);
  if (req.dry_run && dropped) (void)cache_->Save();

  api::UnlockCheck answer;
  std::vector<unlock::Check> checks;
  const core::Instant now = kernel_.Now();
  for (const auto& line : lines.names) {
    for (const auto* t : targets) {
      if (unlock::Due(cache_->Get(line, t->id), now, req.force)) {
        checks.push_back({line, t});
      } else {
        answer.skipped[line].push_back(t->id);
      }
    }
  }
  answer.checked = req.dry_run ? 0 : static_cast<std::int64_t>(checks.size());
  answer.results = ResultsFor(cache_->Results(), lines.names, targets);
  if (req.dry_run) {
    answer.dry_run = true;
    for (const auto& c : checks) answer.pending[c.line].push_back(c.target->id);
    return answer;
  }
  StartRun(std::move(checks), std::move(lines), std::move(targets), answer, in_use.list);
  std::lock_guard lock(mu_);
  answer.job = std::to_string(jobs_);
  answer.running = true;
  return answer;
}

void Slice::StartRun(std::vector<unlock::Check> checks, Lines lines, std::vector<const unlock::Target*> targets,
                     api::UnlockCheck answer, std::shared_ptr<const unlock::List> list) {
  unlock::Engine engine = opts_.engine;
  std::shared_ptr<core::Core> core = kernel_.Engine();
  engine.prober = std::shared_ptr<core::Prober>(core, dynamic_cast<core::Prober*>(core.get()));
  const auto limit = opts_.limit.count() > 0 ? opts_.limit : std::chrono::nanoseconds(std::chrono::minutes(10));
  const core::Context run = core::Context().WithTimeout(std::chrono::duration_cast<core::Context::Clock::duration>(limit));
  {
    std::lock_guard lock(mu_);
    cancel_ = run;
    answer.job = std::to_string(++jobs_);
  }
  kernel_.GoBackground(run, [this, run, engine = std::move(engine), checks = std::move(checks),
                             lines = std::move(lines), targets = std::move(targets), answer = std::move(answer),
                             list = std::move(list)](const core::Context& ctx) mutable {
    answer.rate_limited = engine.Run(ctx, checks, [&](const unlock::Check& c, const api::UnlockResult& r) {
      // An interrupted check never replaces an older result.
      if (r.error == "canceled" || ctx.Done()) return;
      api::UnlockResult kept = r;
      kept.checked_at = kernel_.Now();
      cache_->Put(c.line, c.target->id, std::move(kept));
    });
    cache_->Sync(lines.fingerprints);
    (void)cache_->Save();
    answer.results = ResultsFor(cache_->Results(), lines.names, targets);
    answer.canceled = ctx.Done();
    {
      std::lock_guard lock(mu_);
      cancel_.reset();
      last_check_ = answer;
    }
    run.Cancel();  // frees the time limit
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    idle_.notify_all();
  });
}

api::Result<api::UnlockCancel> Slice::CancelUnlock() {
  std::lock_guard lock(mu_);
  if (!cancel_) return api::UnlockCancel{.canceled = false};
  cancel_->Cancel();
  return api::UnlockCancel{.canceled = true};
}

void Slice::StopRun() {
  std::lock_guard lock(mu_);
  if (cancel_) cancel_->Cancel();
}

void Slice::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !cancel_.has_value() && !running_; });
}

}  // namespace ostrel::daemon::checks
