// What live TCP connections tell the smart group: the first byte received,
// a connection that gets nothing back, throughput bursts; and which member
// carries which client connection.

#include <algorithm>
#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/smart_group.h"
#include "internal/proxycore/route/sniff.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace asio = proxycore::asio;
using proxycore::Awaitable;

namespace {

using std::chrono::milliseconds;
// Turns the traffic of a dialled TCP connection into results for the group's scores. Smart::Wrap
// puts a SmartConnStream around the connection; its byte counts go to a SmartFeedback, which finds
// the first reply, a missing reply and the best burst rate, and reports them through callbacks
// into the group. SmartFeedback calls them after releasing its own mutex, because they take the
// group's mu_. Wrap also notes which member carries the client's source address until the
// connection ends.
constexpr auto kBurstGap = milliseconds(50);
constexpr auto kBurstSpan = milliseconds(500);
constexpr std::int64_t kBurstBytes = 262144;
constexpr auto kFirstByteMin = milliseconds(3000);
constexpr auto kFirstByteMax = milliseconds(8000);
// Once this many connections are noted, Remember drops further ones, and MemberFor finds nothing
// for them.
constexpr std::size_t kLiveMax = 65536;
constexpr std::size_t kFailDestsKept = 6;
constexpr int kDebugLines = 20;
constexpr auto kDebugWindow = std::chrono::seconds(10);

// Connections to these ports count as TLS from the dial on, so Wrap sets their first-byte limit
// without waiting to see a ClientHello.
bool TLSPort(std::uint16_t port) { return port == 443 || port == 8443 || port == 853; }

// The dialled connection, unchanged; its counters report to the feedback.
// `hello_limit`, when set, is the first-byte limit that applies if the
// first bytes written are a ClientHello naming a server (the protocol of a
// client sniffed only once it was answered, after the dial).
class SmartConnStream final : public adapter::WrapperStream {
 public:
  SmartConnStream(adapter::StreamPtr inner, std::shared_ptr<SmartFeedback> fb,
                  std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<std::atomic<bool>> alive,
                  std::chrono::milliseconds hello_limit)
      : WrapperStream(std::move(inner)),
        fb_(std::move(fb)),
        timer_(std::move(timer)),
        alive_(std::move(alive)),
        hello_limit_(hello_limit) {}
  // Looks at the first write only. The limit must be set before the bytes go on, since
  // SetFirstByte has no effect once a write has been counted.
  proxycore::Awaitable<proxycore::ErrorCode> WriteAll(asio::const_buffer data) override {
    if (hello_limit_.count() > 0) {
      const std::string_view first(static_cast<const char*>(data.data()), data.size());
      if (proxycore::route::SniffTLSServerName(first)) fb_->SetFirstByte(hello_limit_);
      hello_limit_ = milliseconds(0);
    }
    co_return co_await WrapperStream::WriteAll(data);
  }
  // Covers streams dropped without Close. After a Close the second Closed() does nothing.
  ~SmartConnStream() override {
    timer_->cancel();
    if (alive_->load()) fb_->Closed();
  }
  void CountRead(std::size_t n) override { fb_->Count(static_cast<std::int64_t>(n)); }
  void CountWrite(std::size_t n) override { fb_->CountWrite(static_cast<std::int64_t>(n)); }
  // Ends the feedback before the inner stream, so that a pending first-byte wait can't report a
  // connection closed from this side.
  void Close() override {
    if (alive_->load()) fb_->Closed();
    timer_->cancel();
    inner_->Close();
  }

 private:
  std::shared_ptr<SmartFeedback> fb_;
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<std::atomic<bool>> alive_;
  std::chrono::milliseconds hello_limit_;
};

}  // namespace

// Three times the expected latency, held between 3 and 8 seconds: 400 ms gives 3000, 1500 gives
// 4500 and 4000 gives 8000. An unknown latency of 0 gives 3000.
std::chrono::milliseconds SmartFirstByteTimeout(double ms) {
  auto t = milliseconds(static_cast<std::int64_t>(3 * std::max(ms, 0.0)));
  return std::clamp(t, milliseconds(kFirstByteMin), milliseconds(kFirstByteMax));
}

std::string SmartSourceKey(const netaddr::Addr& addr, std::uint16_t port) {
  if (!addr.IsValid() || port == 0) return {};
  std::string host = Unmapped(addr).String();
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

// --- SmartFeedback ---

bool SmartFeedback::CountAt(std::chrono::steady_clock::time_point now, std::int64_t n) {
  // Returns whether these are the first bytes received, and measures bursts: reads less than 50 ms
  // apart. The read that opens a burst only starts its clock and its bytes aren't counted. With
  // 100000 bytes every 40 ms, the first rate comes at 520 ms: 13 counted reads, or 2500000 bytes
  // per second. The best rate is kept.
  bool first = false, disarm = false;
  {
    std::lock_guard lock(mu_);
    first = read_ == 0 && n > 0;
    if (first && armed_) {
      armed_ = false;
      disarm = true;
    }
    read_ += n;
    // The zero time point means no read yet. A pause of 50 ms or more starts a new burst, so idle
    // time doesn't lower the rate.
    if (start_ == std::chrono::steady_clock::time_point{} || now - last_ >= kBurstGap) {
      start_ = last_ = now;
      n_ = 0;
    } else {
      n_ += n;
      last_ = now;
      if (now - start_ >= kBurstSpan && n_ >= kBurstBytes) {
        double rate = static_cast<double>(n_) / std::chrono::duration<double>(now - start_).count();
        best_ = std::max(best_, rate);
      }
    }
  }
  if (disarm && cb_.disarm) cb_.disarm();
  return first;
}

void SmartFeedback::Count(std::int64_t n) {
  if (CountAt(std::chrono::steady_clock::now(), n) && cb_.replied) cb_.replied();
}

// The first write starts the wait for a reply, provided nothing has been read yet, a limit is set
// and failures are wanted. Later writes don't extend it.
void SmartFeedback::CountWrite(std::int64_t n) {
  if (n <= 0) return;
  bool arm = false;
  {
    std::lock_guard lock(mu_);
    if (wrote_ == 0 && read_ == 0 && cb_.fail && first_byte_.count() > 0 && !closed_) {
      armed_ = true;
      arm = true;
    }
    wrote_ += n;
  }
  if (arm && cb_.arm) cb_.arm(first_byte_);
}

void SmartFeedback::SetFirstByte(std::chrono::milliseconds limit) {
  std::lock_guard lock(mu_);
  // Too late after the first write: the timer would already be running with the old limit, or not
  // at all.
  if (wrote_ == 0) first_byte_ = limit;
}

// A reply may arrive just as the timer fires, hence the look at read_. `failed_` keeps Closed from
// reporting the same connection again. The connection itself stays open.
void SmartFeedback::FirstByteTimeout() {
  {
    std::lock_guard lock(mu_);
    armed_ = false;
    if (read_ > 0 || failed_) return;
    failed_ = true;
  }
  if (cb_.fail) cb_.fail("first-byte timeout");
}

// Reports once, however often it is called. A connection that sent bytes and got none back counts
// as failed, unless the timeout has said so already; one that sent nothing doesn't.
void SmartFeedback::Closed() {
  double best = 0;
  bool no_reply = false, disarm = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    disarm = std::exchange(armed_, false);
    best = best_;
    no_reply = cb_.fail && wrote_ > 0 && read_ == 0 && !failed_;
    if (no_reply) failed_ = true;
  }
  if (disarm && cb_.disarm) cb_.disarm();
  if (best > 0 && cb_.done) cb_.done(best);
  // cb_.fail needs no test here, as no_reply already includes it.
  if (no_reply) cb_.fail("no reply (closed with 0 bytes received)");
  if (cb_.ended) cb_.ended();
}

// --- the group's side ---

adapter::StreamPtr Smart::Wrap(adapter::ConnContext& ctx, adapter::StreamPtr conn, int i, const SmartPlan& plan,
                               const Destination& dest) {
  std::string key;
  if (ctx.metadata != nullptr) key = SmartSourceKey(ctx.metadata->source, ctx.metadata->source_port);
  Remember(key, i);
  SmartDestPtr d = plan.dest;
  auto timer = std::make_shared<asio::steady_timer>(conn->GetExecutor());
  // Filled in after the feedback exists, because the callbacks have to be made first. It is weak
  // because the feedback owns these callbacks: a strong pointer would make a cycle and neither
  // would be freed.
  auto holder = std::make_shared<std::weak_ptr<SmartFeedback>>();
  SmartFeedback::Callbacks cb;
  cb.done = [this, d, i](double bps) { RecordRate(d, i, bps); };
  cb.replied = [this, d, i] { Confirm(d, i); };
  cb.ended = [this, d, key] {
    Closed(d);
    Forget(key);
  };
  cb.arm = [timer, holder, alive = alive_](std::chrono::milliseconds after) {
    timer->expires_after(after);
    timer->async_wait([holder, alive](const proxycore::ErrorCode& ec) {
      // An error code means the wait was cancelled. Otherwise the group must still be alive, as
      // the report leads into it.
      if (ec || !alive->load()) return;
      if (auto fb = holder->lock()) fb->FirstByteTimeout();
    });
  };
  cb.disarm = [timer] { timer->cancel(); };
  std::chrono::milliseconds first_byte{0}, hello_limit{0};
  // Without a destination entry there is no fail callback and no limit, so silence isn't held
  // against the member.
  if (d) {
    cb.fail = [this, d, i](const std::string& reason) { ConnFailed(d, i, reason); };
    // The latency the plan expected of this member; it stays 0 if the member isn't among the
    // candidates, which gives the shortest limit.
    double lat = 0;
    for (std::size_t k = 0; k < plan.cands.size(); ++k) {
      if (plan.cands[k] == i) lat = plan.lats[k];
    }
    if (TLSPort(dest.port) || (ctx.metadata != nullptr && ctx.metadata->protocol == "tls")) {
      first_byte = SmartFirstByteTimeout(lat);
    } else {
      // Not known to be TLS yet: its first bytes may tell.
      hello_limit = SmartFirstByteTimeout(lat);
    }
  }
  auto fb = std::make_shared<SmartFeedback>(std::move(cb), first_byte);
  *holder = fb;
  return std::make_unique<SmartConnStream>(std::move(conn), std::move(fb), std::move(timer), alive_, hello_limit);
}

// A reply ends the member's run of failures. hist_ is read directly, and HistLocked used only when
// there is something to clear, so ordinary replies don't force other threads to copy the history
// again.
void Smart::Confirm(const SmartDestPtr& d, int i) {
  std::lock_guard lock(mu_);
  SmartTime now = NowTime();
  if (hist_[static_cast<std::size_t>(i)].failures > 0) {
    SmartHistory& h = HistLocked(i);
    h.failures = 0;
    h.fail_dests.clear();
    if (cur_ >= 0) DecideLocked(now, false);
  }
  if (d) {
    d->HistOf(i).failures = 0;
    d->used = now;
  }
}

// The lock ends before the probe is spawned. The probe runs detached and only while the group's
// loop does.
void Smart::ConnFailed(const SmartDestPtr& d, int i, const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    FailLocked(d, i, NowTime(), reason);
  }
  if (kSmartBackgroundProbes && Running()) asio::co_spawn(ctx_.NextExecutor(), ProbeNow(d, i), asio::detached);
}

// `failures` counts different destinations, so one dead site can't bring a member down alone:
// three failures for a.example count 1, and one for b.example makes it 2. `d` must not be null.
void Smart::FailLocked(const SmartDestPtr& d, int i, SmartTime now, const std::string& reason) {
  SmartHistory& h = HistLocked(i);
  if (std::find(h.fail_dests.begin(), h.fail_dests.end(), d->key) == h.fail_dests.end()) {
    h.fail_dests.push_back(d->key);
    // Forgets the oldest key beyond six but leaves the count as it is; a forgotten destination
    // counts again if it fails again.
    if (h.fail_dests.size() > kFailDestsKept) h.fail_dests.erase(h.fail_dests.begin());
    ++h.failures;
  }
  // The result itself goes to this destination's history; the group-wide one only gets the failure
  // count.
  d->HistOf(i).Record(SmartResult{now, false, 0, false, false});
  Debugf("failure through %s for %s: %s", tags_[static_cast<std::size_t>(i)], d->key, reason);
  // With no member chosen yet, the first choice is left to Check.
  if (cur_ >= 0) DecideLocked(now, false);
}

void Smart::Closed(const SmartDestPtr& d) {
  if (!d) return;
  std::lock_guard lock(mu_);
  SmartTime now = NowTime();
  // Moves the time of last use forward only, so the end of a long connection counts as use.
  if (d->used < now) d->used = now;
}

void Smart::Remember(const std::string& key, int i) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  if (live_.size() >= kLiveMax) return;
  live_[key] = i;
}

void Smart::Forget(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(mu_);
  live_.erase(key);
}

// `source_key` must have the form SmartSourceKey gives. Finds nothing once the connection has
// ended.
std::optional<std::string> Smart::MemberFor(std::string_view source_key) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(std::string(source_key));
  if (it == live_.end() || it->second < 0 || static_cast<std::size_t>(it->second) >= tags_.size()) return std::nullopt;
  return tags_[static_cast<std::size_t>(it->second)];
}

// Writes at most 20 lines per 10 seconds. Of 50 lines in one window 30 are dropped, and the first
// line of a later window is preceded by a note of those 30. The counters have their own mutex,
// released before anything is written.
void Smart::DebugLine(std::string line) {
  std::string prefix = "smart[" + Tag() + "]: ";
  int noted = 0;
  {
    std::lock_guard lock(log_limit_.mu);
    SmartTime now = NowTime();
    if (now - log_limit_.start >= kDebugWindow) {
      noted = log_limit_.skipped;
      log_limit_.start = now;
      log_limit_.n = 0;
      log_limit_.skipped = 0;
    }
    if (log_limit_.n >= kDebugLines) {
      ++log_limit_.skipped;
      return;
    }
    ++log_limit_.n;
  }
  if (noted > 0) log_.Debug("{}{} debug lines skipped", prefix, noted);
  log_.Debug("{}{}", prefix, line);
}

}  // namespace ostrel::core::inproc
