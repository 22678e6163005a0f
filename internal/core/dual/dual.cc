/*
 * Presents two engines, a local one and an optional remote helper, as one: most calls go to
 * whichever is current, while configuration checks and the version stay with the local one.
 * UseRemote moves between them, stopping the engine it leaves; the caller then calls Start to run
 * the other. Optional capabilities are looked up on the engine at each call, with a fallback or an
 * error where one is absent. A background thread pulls the helper's log lines into the same sink
 * the local engine writes to. mu_ guards the switch and log settings, deliver_mu_ is held while
 * pulled lines are delivered, and task_mu_ guards the thread handle.
 */
#include "internal/core/dual/dual.h"

#include <utility>

#include "internal/failure/try.h"

namespace ostrel::dual {

namespace {

using failure::Fail;

// The port an engine given up held is not free yet.
bool Busy(const failure::Error& e) {
  // Two wordings of one failure, the second being that of Windows. Start retries on these texts
  // alone; any other error is returned at once.
  return e.message.find("address already in use") != std::string::npos ||
         e.message.find("Only one usage of each socket address") != std::string::npos;
}

// The helper could not be reached at all (no answer, not an error it sent).
bool Unreachable(const failure::Error& e) {
  // A ping or stop that ran out of time or was cancelled counts as no answer too, beside the
  // helper's own unreachable code.
  return e.Is(kUnreachable) || e.Is(core::kCanceled) || e.Is(core::kDeadlineExceeded);
}

}  // namespace

failure::Error ErrNoHelper() { return failure::Error{std::string(kNoHelper), "the Ostrel Helper is not running", {}}; }

// Start and PollLogs wait through these two functions rather than calling the system directly, so
// another Clock can replace both time and sleeping.
Clock Clock::Real() {
  return Clock{[] { return std::chrono::system_clock::now(); },
               [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

Core::Core(std::shared_ptr<core::Core> local, std::shared_ptr<Remote> remote, Clock clock)
    : local_(std::move(local)), remote_(std::move(remote)), clock_(std::move(clock)) {}

Core::~Core() {
  {
    // Clearing the sink is the poller's signal to end. The lock has to be released before the join
    // below, because PollLogs takes mu_ to see the signal; the join can last for the rest of a
    // sleep or pull.
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }
  std::lock_guard task(task_mu_);
  if (poller_.joinable()) poller_.join();
}

// Hands out a shared pointer and releases mu_ before the engine is called, so a slow call does not
// hold up a switch. A call already under way stays on the engine it began with. Callers that cast
// the result keep it in a variable, since the raw pointer from dynamic_cast owns nothing.
std::shared_ptr<core::Core> Core::Current() {
  std::lock_guard lock(mu_);
  if (remote_current_ && remote_) return remote_;
  return local_;
}

// --- switching and helper state ---

failure::Status Core::UseRemote(bool want) {
  // Held for the whole move, so Current() waits and sees the engine from before or after it. Code
  // called from here must not go back through Current(), which locks mu_ as well; that is why
  // local_ and remote_ are used directly.
  std::lock_guard lock(mu_);
  if (want == remote_current_) return failure::Ok();
  if (want) {
    if (!remote_) return Fail(ErrNoHelper());
    // Asked before the local engine is touched: with no answer, the local core goes on running and
    // the switch stays where it was.
    if (!remote_->Ping(core::Context().WithTimeout(kPingLimit))) return Fail(ErrNoHelper());
    // Built aside and stored in moved_ only once the old engine has stopped, so a failed move
    // leaves the earlier report in place.
    core::ReloadOutcome moved{.reloaded = true};
    if (auto* r = dynamic_cast<core::Reloader*>(local_.get()); r != nullptr && local_->Running()) {
      // An error here returns with remote_current_ still false. An engine without Reloader gets a
      // plain Stop below, and kept stays 0.
      OSTREL_TRY_ASSIGN(auto kept, r->StopKeepingConnections());
      moved.kept = kept;
    } else if (local_->Running()) {
      if (auto s = local_->Stop(); !s) return s;
    }
    moved_ = moved;
  } else if (remote_) {
    core::ReloadOutcome moved{.reloaded = true, .restarted = true};
    // Counted before Stop, since afterwards there is nothing left to count. A failed count is
    // reported as 0 and does not prevent the move.
    if (auto* n = dynamic_cast<core::ConnCounter*>(remote_.get()); n != nullptr && remote_->Running()) {
      moved.closed = static_cast<int>(n->ConnectionCount().value_or(0));
    }
    // A helper that cannot be reached runs nothing for us any more; only an
    // error it answered keeps the switch on the helper.
    if (auto s = remote_->Stop(); !s && !Unreachable(s.error())) return s;
    moved_ = moved;
  }
  // Reached only when the old engine stopped or the helper was unreachable. The time stored in
  // switched_ starts the retry window in Start and marks the oldest helper log line PollLogs
  // passes on at its first pull.
  remote_current_ = want;
  started_since_move_ = false;
  switched_ = clock_.now();
  return failure::Ok();
}

bool Core::Remoted() {
  std::lock_guard lock(mu_);
  return remote_current_;
}

// Without a remote engine this is false and nothing is pinged.
bool Core::HelperReady(const core::Context& ctx) { return remote_ && remote_->Ping(ctx).has_value(); }

bool Core::HelperRunning() { return remote_ && remote_->Running(); }

std::string Core::HelperVersion() {
  auto* v = dynamic_cast<VersionReporter*>(remote_.get());
  return v ? v->OstrelVersion() : std::string();
}

failure::Result<std::string> Core::NetworkState() {
  auto* n = dynamic_cast<NetworkReporter*>(remote_.get());
  if (!n) return Fail("helper has no network change report");
  return n->NetworkState();
}

// --- Core ---

failure::Status Core::Check(std::string_view config) { return local_->Check(config); }

failure::Result<std::vector<core::GroupState>> Core::Groups() { return Current()->Groups(); }

std::string Core::Name() { return Current()->Name(); }

bool Core::Running() { return Current()->Running(); }

failure::Status Core::Select(std::string_view group, std::string_view member) {
  return Current()->Select(group, member);
}

failure::Status Core::Start(std::string_view config) {
  {
    // A move is reported by the first start after it only.
    std::lock_guard lock(mu_);
    // The exchange returns the old flag. After a move it is false, so the first start keeps
    // moved_; the second finds true and clears it. If a move kept 3 connections, LastReload can
    // report 3 after the first start, but not after the second.
    if (std::exchange(started_since_move_, true)) moved_ = {};
  }
  auto s = Current()->Start(config);
  std::chrono::system_clock::time_point until;
  {
    std::lock_guard lock(mu_);
    // The window runs from the last switch, not from this call: a start made long after a move
    // gets a single attempt, even when the port is busy.
    until = switched_ + kRetryWindow;
  }
  while (!s && Busy(s.error()) && clock_.now() < until) {
    clock_.sleep(kRetryEvery);
    // Current() is asked again each time, so a switch made during the sleep sends the next attempt
    // to the new engine.
    s = Current()->Start(config);
  }
  return s;
}

failure::Status Core::Stop() { return Current()->Stop(); }

core::ReloadOutcome Core::LastReload() {
  auto current = Current();
  // A reload the engine itself reports comes first; the outcome of the move is the answer when it
  // reports none or has no Reloader.
  if (auto* r = dynamic_cast<core::Reloader*>(current.get())) {
    core::ReloadOutcome o = r->LastReload();
    if (o.reloaded) return o;
  }
  std::lock_guard lock(mu_);
  return moved_;
}

void Core::SetDrainTime(std::chrono::nanoseconds limit) {
  // Both engines get the limit, whichever is current, so it is already set when a move comes. A
  // missing remote is a null pointer, for which dynamic_cast gives null, and is skipped.
  for (core::Core* e : {static_cast<core::Core*>(local_.get()), static_cast<core::Core*>(remote_.get())}) {
    if (auto* r = dynamic_cast<core::Reloader*>(e)) r->SetDrainTime(limit);
  }
}

failure::Result<int> Core::StopKeepingConnections() {
  auto current = Current();
  if (auto* r = dynamic_cast<core::Reloader*>(current.get())) return r->StopKeepingConnections();
  // An engine that cannot keep connections is stopped outright, hence 0 kept.
  OSTREL_RETURN_IF_ERROR(current->Stop());
  return 0;
}

failure::Result<std::vector<core::Delay>> Core::Test(const core::Context& ctx, const std::vector<std::string>& names,
                                                     std::string_view url, std::chrono::nanoseconds timeout) {
  return Current()->Test(ctx, names, url, timeout);
}

std::string Core::Version() { return local_->Version(); }

// --- capabilities ---

failure::Result<std::vector<std::string>> Core::CheckRules(std::string_view config) {
  if (auto* rc = dynamic_cast<core::RuleChecker*>(local_.get())) return rc->CheckRules(config);
  // Without rule support the document is still checked; success then gives an empty list, which
  // does not mean that the document has no rules.
  OSTREL_RETURN_IF_ERROR(local_->Check(config));
  return std::vector<std::string>{};
}

failure::Result<std::vector<std::string>> Core::CheckRulesOf(const tree::Tree& doc, std::string_view config) {
  if (auto* rc = dynamic_cast<core::RuleChecker*>(local_.get())) return rc->CheckRulesOf(doc, config);
  OSTREL_RETURN_IF_ERROR(local_->Check(config));
  return std::vector<std::string>{};
}

failure::Result<std::vector<std::string>> Core::CheckRulesTaking(tree::Tree doc, std::string_view config) {
  if (auto* rc = dynamic_cast<core::RuleChecker*>(local_.get())) return rc->CheckRulesTaking(std::move(doc), config);
  OSTREL_RETURN_IF_ERROR(local_->Check(config));
  return std::vector<std::string>{};
}

bool Core::ChecksTheTreeAlone() const {
  const auto* rc = dynamic_cast<const core::RuleChecker*>(local_.get());
  return rc != nullptr && rc->ChecksTheTreeAlone();
}

// The check runs locally, so only a local start can take what it kept.
void Core::KeepChecked(bool on) {
  if (auto* rc = dynamic_cast<core::RuleChecker*>(local_.get())) rc->KeepChecked(on);
}

void Core::SetLogSink(core::LogSink sink) {
  if (auto* src = dynamic_cast<core::LogSource*>(local_.get())) src->SetLogSink(sink);
  // Null when there is no remote or it offers no logs; no thread is started then.
  auto puller = std::dynamic_pointer_cast<LogPuller>(remote_);
  bool start = false;
  {
    std::lock_guard lock(mu_);
    sink_ = sink;
    // The new generation makes PollLogs discard a pull begun for the previous sink.
    ++sink_gen_;
    // polling_ is set here under mu_ and cleared by the thread under mu_ as it ends, so at most
    // one poller is active however often the sink changes.
    if (puller && sink_ && !polling_) {
      polling_ = true;
      start = true;
    }
  }
  // Waits out a delivery to the sink just replaced.
  { std::lock_guard wait(deliver_mu_); }
  if (!start) return;
  std::lock_guard task(task_mu_);
  // Assigning to a std::thread that is still joinable terminates the program, so the old handle
  // must be joined first.
  if (poller_.joinable()) poller_.join();  // a task that has ended
  poller_ = std::thread([this, puller] { PollLogs(puller); });
}

void Core::SetLogLevel(std::string_view level) {
  // The local engine takes the level at once; the helper receives the stored copy as an argument
  // of the next pull.
  if (auto* lv = dynamic_cast<core::LogLeveler*>(local_.get())) lv->SetLogLevel(level);
  std::lock_guard lock(mu_);
  log_level_ = std::string(level);
}

void Core::PollLogs(std::shared_ptr<LogPuller> puller) {
  std::string boot;  // empty until the first successful pull
  std::int64_t cursor = 0;
  for (;;) {
    clock_.sleep(kPullEvery);
    core::LogSink sink;
    std::uint64_t gen = 0;
    std::string level;
    std::chrono::system_clock::time_point switched;
    {
      std::lock_guard lock(mu_);
      if (!sink_) {
        polling_ = false;
        return;
      }
      // The thread idles while the local engine is current, keeping boot and cursor for a later
      // return to the helper.
      if (!remote_current_) continue;
      sink = sink_;
      gen = sink_gen_;
      level = log_level_;
      switched = switched_;
    }
    // Pulled without mu_, so a slow helper blocks no other call. On failure the cursor stays put
    // and the next round asks for the same lines.
    auto got = puller->Logs(core::Context().WithTimeout(kPullLimit), cursor, level);
    if (!got) continue;
    if (!boot.empty() && got->boot != boot) {
      // The helper restarted: its new ring from the first line.
      got = puller->Logs(core::Context().WithTimeout(kPullLimit), 0, level);
      if (!got) continue;
    }
    const core::Instant since(switched);
    {
      // deliver_mu_ is taken before mu_, so no code may wait for deliver_mu_ while holding mu_;
      // SetLogSink releases mu_ first for this reason. The generation is compared inside both, so
      // a sink replaced by then gets no more lines.
      std::lock_guard deliver(deliver_mu_);
      {
        std::lock_guard lock(mu_);
        if (gen != sink_gen_) continue;  // replaced during the pull
      }
      for (const auto& line : got->lines) {
        // On the first pull, lines from before the switch are dropped. Later pulls rely on the
        // cursor: after one that returned next = 55, the following pull passes 55.
        if (boot.empty() && line.time < since) continue;
        sink(static_cast<const core::LogLine&>(line));
      }
    }
    // Advanced after delivery only; a pull discarded for a replaced sink is fetched again for the
    // new one.
    cursor = got->next;
    boot = got->boot;
  }
}

failure::Result<std::int64_t> Core::ConnectionCount() {
  auto e = Current();
  // A direct count is preferred, as it avoids building a record for each connection just to take
  // the size of the list.
  if (auto* cc = dynamic_cast<core::ConnCounter*>(e.get())) return cc->ConnectionCount();
  auto* st = dynamic_cast<core::Stats*>(e.get());
  if (!st) return Fail(core::ErrNotRunning());
  OSTREL_TRY_ASSIGN(auto list, st->Connections());
  return static_cast<std::int64_t>(list.size());
}

core::URLTestState Core::URLTestAlive(std::string_view tag) {
  auto e = Current();
  auto* h = dynamic_cast<core::URLTestHistory*>(e.get());
  // The default has known = false, the same answer as when no core runs.
  return h ? h->URLTestAlive(tag) : core::URLTestState{};
}

failure::Result<core::ClosedPage> Core::ClosedConnections(std::uint64_t since) {
  auto e = Current();
  auto* h = dynamic_cast<core::History*>(e.get());
  if (!h) return Fail(core::ErrNotRunning());
  return h->ClosedConnections(since);
}

failure::Result<std::string> Core::Fetch(const core::Context& ctx, std::string_view outbound, std::string_view url) {
  auto e = Current();
  auto* f = dynamic_cast<core::Fetcher*>(e.get());
  if (!f) return Fail("this core cannot fetch");
  return f->Fetch(ctx, outbound, url);
}

core::DownloadResult Core::Download(const core::Context& ctx, std::string_view outbound, std::string_view url,
                                    std::int64_t max) {
  auto e = Current();
  auto* d = dynamic_cast<core::Downloader*>(e.get());
  if (!d) {
    core::DownloadResult r;
    // This call has no Result to fail with, so the error travels inside the record, with bytes and
    // took left at 0.
    r.error = failure::Error{{}, "this core cannot measure downloads", {}};
    return r;
  }
  return d->Download(ctx, outbound, url, max);
}

failure::Result<core::DNSResponse> Core::QueryDNS(const core::Context& ctx, std::string_view name,
                                                  std::string_view qtype) {
  auto e = Current();
  auto* d = dynamic_cast<core::DNSResolver*>(e.get());
  if (!d) return Fail("this core cannot answer DNS queries");
  return d->QueryDNS(ctx, name, qtype);
}

failure::Result<core::GroupProbe> Core::ProbeGroup(const core::Context& ctx, std::string_view group,
                                                   std::string_view dest, bool dry_run) {
  auto e = Current();
  auto* p = dynamic_cast<core::GroupProber*>(e.get());
  if (!p) return Fail("this core cannot probe groups");
  return p->ProbeGroup(ctx, group, dest, dry_run);
}

failure::Result<core::ProbeResponse> Core::Probe(const core::Context& ctx, std::string_view outbound,
                                                 const core::ProbeRequest& request) {
  auto e = Current();
  auto* p = dynamic_cast<core::Prober*>(e.get());
  if (!p) return Fail("this core cannot check services");
  return p->Probe(ctx, outbound, request);
}

failure::Status Core::CloseConnection(std::string_view id) {
  auto e = Current();
  auto* st = dynamic_cast<core::Stats*>(e.get());
  if (!st) return Fail(core::ErrNotRunning());
  return st->CloseConnection(id);
}

failure::Result<int> Core::CloseThrough(std::string_view through, std::string_view except) {
  auto e = Current();
  auto* st = dynamic_cast<core::Stats*>(e.get());
  if (!st) return Fail(core::ErrNotRunning());
  // Passed on whole so that an engine's own override is used; otherwise the default in Stats lists
  // and closes one by one. With through "a" and except "b", a chain of a and b stays open, and a
  // chain with a alone is closed.
  return st->CloseThrough(through, except);
}

failure::Result<std::vector<core::Connection>> Core::Connections() {
  auto e = Current();
  auto* st = dynamic_cast<core::Stats*>(e.get());
  if (!st) return Fail(core::ErrNotRunning());
  return st->Connections();
}

failure::Result<core::Traffic> Core::Totals() {
  auto e = Current();
  auto* st = dynamic_cast<core::Stats*>(e.get());
  if (!st) return Fail(core::ErrNotRunning());
  return st->Totals();
}

}  // namespace ostrel::dual
