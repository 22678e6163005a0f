#include "internal/unlock/engine.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/failure/codes.h"
#include "internal/text/text.h"

namespace ostrel::unlock {

namespace {

using Clock = std::chrono::steady_clock;
using failure::Fail;

constexpr std::string_view kRateLimited = "rate_limited";
// How often a waiter looks at a context whose deadline may pass unnoticed.
constexpr auto kPoll = std::chrono::milliseconds(50);

failure::Error RateLimited() { return failure::Error{std::string(kRateLimited), "rate limited", {}}; }

// A counting semaphore whose waits end with a context.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}

  failure::Status Take(const core::Context& ctx) {
    // Registered before the lock: an ended context runs it at once.
    auto reg = ctx.OnCancel([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    while (free_ == 0) {
      if (ctx.Done()) return Fail(ctx.Err());
      cv_.wait_for(lock, kPoll);
    }
    if (ctx.Done()) return Fail(ctx.Err());
    --free_;
    return failure::Ok();
  }

  void Give() {
    std::lock_guard lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;  // under mu_
};

// Gives a slot back when it leaves scope.
class Held {
 public:
  explicit Held(Slots* s) : s_(s) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (s_) s_->Give();
  }

 private:
  Slots* s_;
};

// One service's pacing, shared by every line of the run.
struct Pace {
  explicit Pace(int per_target) : sem(per_target) {}
  Slots sem;
  std::mutex mu;
  core::Instant next;  // under mu: the earliest start of the next request
};

double DefaultRand() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// The answer header by name: its canonical form first, then as written.
std::string HeaderValue(const core::ProbeResponse& r, std::string_view name) {
  std::string canon(name);
  bool up = true;
  for (char& c : canon) {
    c = up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
           : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  if (auto it = r.header.find(canon); it != r.header.end()) return it->second;
  if (auto it = r.header.find(std::string(name)); it != r.header.end()) return it->second;
  return "";
}

bool Finds(const Pattern& p, std::string_view s) {
  return p.Empty() || re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *p.re);
}

// The region an answer carries, by the capture's source and expression.
std::string Capture(const core::ProbeResponse& r, std::string_view from, std::string_view name, const Pattern& p) {
  std::string source;
  if (from == "body") {
    source = r.body.data;
  } else if (from == "header") {
    source = HeaderValue(r, name);
  } else if (from == "location") {
    source = HeaderValue(r, "Location");
  } else {
    source = r.final_url;
  }
  if (p.Empty()) return "";
  const int groups = p.re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(groups) + 1);
  if (!p.re->Match(source, 0, source.size(), re2::RE2::UNANCHORED, found.data(), groups + 1)) return "";
  for (int g = 1; g <= groups; ++g) {
    if (!found[g].empty()) return NormRegion(std::string_view(found[g].data(), found[g].size()));
  }
  return "";
}

struct Verdict {
  std::string status;
  std::string region;
};

class RunState {
 public:
  RunState(const Engine& e, const core::Context& ctx)
      : e_(e), ctx_(ctx), global_(e.concurrency > 0 ? e.concurrency : 4) {}

  api::UnlockResult CheckOne(const Check& c) {
    const Target& t = *c.target;
    for (const Step& step : t.steps) {
      if (ctx_.Done()) return Failed(ctx_.Err());
      const Rule* hit = nullptr;
      std::string region;
      auto sent = Probe(c.line, t.id, step.request, [&](const core::ProbeResponse& r) -> failure::Status {
        for (const Rule& rule : step.rules) {
          if (ctx_.Done()) return Fail(ctx_.Err());
          if (Matches(rule, r)) {
            hit = &rule;
            if (rule.region) region = Capture(r, rule.region->from, rule.region->name, rule.region->re);
            return failure::Ok();
          }
        }
        return failure::Ok();
      });
      if (!sent) return Failed(sent.error());
      if (hit == nullptr) return {.status = "unknown"};
      if (hit->next) continue;
      if (hit->result == kRateLimited) {
        Limit(t.id);
        return Failed(RateLimited());
      }
      return Finish(c, {hit->result, region});
    }
    return {.status = "unknown"};
  }

  bool IsLimited(const std::string& id) {
    std::lock_guard lock(mu_);
    return limited_.contains(id);
  }

 private:
  static bool Matches(const Rule& rule, const core::ProbeResponse& r) {
    if (!rule.status.empty() && std::find(rule.status.begin(), rule.status.end(), r.status) == rule.status.end()) {
      return false;
    }
    if (rule.complete && r.truncated) return false;
    if (!Finds(rule.body, r.body.data)) return false;
    if (!Finds(rule.location, HeaderValue(r, "Location"))) return false;
    if (!Finds(rule.final_url, r.final_url)) return false;
    if (rule.header && !Finds(rule.header->re, HeaderValue(r, rule.header->name))) return false;
    return true;
  }

  api::UnlockResult Finish(const Check& c, Verdict v) {
    const Target& t = *c.target;
    if (v.status == "available" || v.status == "partial") {
      for (const Lookup& l : t.region) {
        if (!v.region.empty()) break;
        if (ctx_.Done()) return Failed(ctx_.Err());
        auto sent = Probe(c.line, t.id, l.request, [&](const core::ProbeResponse& r) -> failure::Status {
          v.region = Capture(r, l.from, l.name, l.re);
          return failure::Ok();
        });
        if (ctx_.Done()) return Failed(ctx_.Err());
        if (!sent && sent.error().Is(kRateLimited)) break;
      }
      if (!t.supported_regions.empty() || !t.blocked_regions.empty()) {
        if (v.region.empty()) return {.status = "unknown"};
        const auto in = [&](const std::vector<std::string>& list) {
          return std::find(list.begin(), list.end(), v.region) != list.end();
        };
        if (!t.supported_regions.empty() && !in(t.supported_regions)) v.status = "blocked";
        if (!t.blocked_regions.empty() && in(t.blocked_regions)) v.status = "blocked";
      }
    }
    return {.status = v.status, .region = v.region};
  }

  api::UnlockResult Failed(const failure::Error& e) const {
    std::string why = "failed";
    if (e.Is(kRateLimited)) {
      why = "rate_limited";
    } else if (ctx_.Done()) {
      why = "canceled";
    } else if (e.Is(failure::kTimeout) || e.Is(core::kDeadlineExceeded)) {
      why = "timeout";
    }
    return {.status = "error", .error = why};
  }

  void Limit(const std::string& id) {
    std::lock_guard lock(mu_);
    limited_.insert(id);
  }

  Pace& PaceOf(const std::string& id) {
    std::lock_guard lock(mu_);
    auto& p = targets_[id];
    if (!p) p = std::make_unique<Pace>(e_.per_target > 0 ? e_.per_target : 2);
    return *p;
  }

  core::Instant Now() const { return e_.now ? e_.now() : core::Instant::Now(); }

  failure::Status Sleep(std::chrono::nanoseconds d) const {
    return e_.sleep ? e_.sleep(ctx_, d) : SleepContext(ctx_, d);
  }

  // Waits for the service's gap, then takes a global slot (kept on success).
  failure::Status Slot(Pace& p) {
    for (;;) {
      std::chrono::nanoseconds wait;
      {
        std::lock_guard lock(p.mu);
        wait = p.next.at - Now().at;
      }
      if (wait.count() > 0) {
        if (auto s = Sleep(wait); !s) return s;
      }
      if (auto s = global_.Take(ctx_); !s) return s;
      {
        std::lock_guard lock(p.mu);
        const core::Instant now = Now();
        if (now >= p.next) {
          p.next.at = now.at + e_.Gap();
          return failure::Ok();
        }
      }
      global_.Give();
    }
  }

  failure::Status Probe(const std::string& line, const std::string& id, const Request& req,
                        const std::function<failure::Status(const core::ProbeResponse&)>& read) {
    if (IsLimited(id)) return Fail(RateLimited());
    Pace& p = PaceOf(id);
    if (auto s = p.sem.Take(ctx_); !s) return s;
    Held service(&p.sem);
    if (auto s = Slot(p); !s) return s;
    Held global(&global_);
    if (ctx_.Done()) return Fail(ctx_.Err());
    if (IsLimited(id)) return Fail(RateLimited());

    core::ProbeRequest pr{.method = req.method,
                          .url = req.url,
                          .header = DefaultHeaders(),
                          .follow_redirects = req.follow_redirects,
                          .max_body = req.max_body};
    for (const auto& [k, v] : req.header) pr.header[k] = v;
    const auto limit = e_.timeout.count() > 0 ? e_.timeout : std::chrono::nanoseconds(std::chrono::seconds(10));
    const core::Context within = ctx_.WithTimeout(std::chrono::duration_cast<Clock::duration>(limit));
    auto answer = e_.prober->Probe(within, line, pr);
    if (!answer) {
      if (within.Done() && !ctx_.Done()) {
        return Fail(failure::Error{std::string(core::kDeadlineExceeded), "context deadline exceeded", {}});
      }
      return Fail(answer.error());
    }
    if (answer->status == 429) {
      Limit(id);
      return Fail(RateLimited());
    }
    // The reader's own failure is the check's.
    return read(*answer);
  }

  const Engine& e_;
  core::Context ctx_;
  Slots global_;
  std::mutex mu_;                                        // guards the two tables
  std::map<std::string, std::unique_ptr<Pace>> targets_;  // under mu_
  std::set<std::string> limited_;                         // under mu_
};

}  // namespace

failure::Status SleepContext(const core::Context& ctx, std::chrono::nanoseconds d) {
  std::mutex mu;
  std::condition_variable cv;
  auto reg = ctx.OnCancel([&] {
    std::lock_guard l(mu);
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
  while (Clock::now() < until) {
    if (ctx.Done()) return Fail(ctx.Err());
    cv.wait_until(lock, std::min(until, Clock::now() + kPoll));
  }
  if (ctx.Done()) return Fail(ctx.Err());
  return failure::Ok();
}

std::chrono::nanoseconds Engine::Gap() const {
  using std::chrono::milliseconds;
  std::chrono::nanoseconds lo = min_gap, hi = max_gap;
  if (lo.count() == 0 && hi.count() == 0) {
    lo = milliseconds(300);
    hi = milliseconds(800);
  }
  if (lo >= hi) return lo;
  const double r = rand ? rand() : DefaultRand();
  return lo + std::chrono::nanoseconds(static_cast<std::int64_t>(r * static_cast<double>((hi - lo).count())));
}

std::vector<std::string> Engine::Run(const core::Context& ctx, const std::vector<Check>& checks,
                                     const Callback& done) const {
  if (checks.empty()) return {};
  RunState run(*this, ctx);
  // Every check is under way at once, up to a bound on threads; the slots,
  // not the threads, bound the load on the services.
  constexpr std::size_t kThreads = 128;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < checks.size(); i = next++) {
      api::UnlockResult r = run.CheckOne(checks[i]);
      const core::Instant at = now ? now() : core::Instant::Now();
      r.checked_at = at;
      done(checks[i], r);
    }
  };
  std::vector<std::thread> threads;
  const std::size_t n = std::min(kThreads, checks.size());
  threads.reserve(n);
  for (std::size_t i = 0; i < n; ++i) threads.emplace_back(work);
  for (auto& t : threads) t.join();

  std::vector<std::string> out;
  for (const Check& c : checks) {
    const std::string& id = c.target->id;
    if (run.IsLimited(id) && std::find(out.begin(), out.end(), id) != out.end()) continue;
    if (run.IsLimited(id)) out.push_back(id);
  }
  return out;
}

}  // namespace ostrel::unlock
