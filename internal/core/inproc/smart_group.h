#ifndef OSTREL_INTERNAL_CORE_INPROC_SMART_GROUP_H_
#define OSTREL_INTERNAL_CORE_INPROC_SMART_GROUP_H_

// The smart group itself. One group-wide member, chosen from health checks
// and live traffic; one member per destination, which moves when its member
// fails there or when probes find another clearly faster. TCP dials race up
// to four members when the first is slow; every TCP connection reports back
// (first byte, failures, throughput).
//
// Locks: `mu_` guards all of the group's state and is never held across a
// co_await; a connection's own lock is never held while `mu_` is taken; the
// debug-line limit's lock comes after `mu_`; the clock's lock is a leaf.
// Plans and the decision after a dial score the members outside `mu_`, on
// a per-thread copy of the histories taken under it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/smart_dest.h"
#include "internal/core/inproc/smart_score.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

// TCP dials with two or more candidates are raced; probe rounds and
// failure probes run.
inline constexpr bool kSmartRaceTCP = true;
inline constexpr bool kSmartBackgroundProbes = true;

struct SmartOptions {
  std::vector<std::string> outbounds;
  std::string url;
  std::chrono::nanoseconds interval{};  // 0 or less: 180 s
  std::chrono::nanoseconds timeout{};   // 0 or less: 5 s
};

// Reads "outbounds", "url", "interval", "timeout"; any other key fails.
failure::Result<SmartOptions> DecodeSmartOptions(const tree::Tree& object, std::string_view path);

// "host:port" of a connection's client side (an IPv4-mapped address as
// IPv4, IPv6 in brackets); "" for an invalid address or port 0.
std::string SmartSourceKey(const netaddr::Addr& addr, std::uint16_t port);

// A short text for a failed measurement ("timeout", "connection refused", ...).
std::string SmartProbeError(const failure::Error& e);

// The plan for one connection.
struct SmartPlan {
  int first = -1;
  int second = -1;
  std::vector<int> cands;  // at most 4
  std::vector<std::chrono::milliseconds> waits;
  std::vector<double> lats;  // ms from each candidate's score; 0 unknown
  SmartDestPtr dest;
  bool cold = false;
};

// How long a race waits for a candidate of latency `ms` (0: unknown)
// before starting the next: 1.5 times, within 50 to 300 ms.
std::chrono::milliseconds SmartWait(double ms);
// The first-byte limit for a planned latency: three times, within 3 to 8 s.
std::chrono::milliseconds SmartFirstByteTimeout(double ms);

// What one TCP connection tells the group: counters and the callbacks that
// report. Thread-safe; callbacks run outside its lock.
class SmartFeedback {
 public:
  struct Callbacks {
    std::function<void(double bps)> done;
    std::function<void(const std::string& reason)> fail;  // null: no destination
    std::function<void()> replied;
    std::function<void()> ended;
    // Starts the first-byte timer (calls FirstByteTimeout when it fires).
    std::function<void(std::chrono::milliseconds)> arm;
    std::function<void()> disarm;
  };
  SmartFeedback(Callbacks cb, std::chrono::milliseconds first_byte) : cb_(std::move(cb)), first_byte_(first_byte) {}

  // A read of `n` bytes at `now`; true when it brought the first bytes.
  bool CountAt(std::chrono::steady_clock::time_point now, std::int64_t n);
  void Count(std::int64_t n);
  void CountWrite(std::int64_t n);
  // Sets the first-byte limit while nothing is written yet: for a
  // connection its first bytes show to be TLS.
  void SetFirstByte(std::chrono::milliseconds limit);
  void FirstByteTimeout();
  // The close actions, once.
  void Closed();


 private:
  Callbacks cb_;
  std::chrono::milliseconds first_byte_;
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point start_{}, last_{};
  std::int64_t n_ = 0, read_ = 0, wrote_ = 0;
  double best_ = 0;
  bool armed_ = false, failed_ = false, closed_ = false;
};

class Smart final : public proxycore::adapter::OutboundBase, public proxycore::adapter::Group {
 public:
  using Network = proxycore::adapter::Network;
  using Destination = proxycore::adapter::Destination;
  using Clock = std::function<SmartTime()>;
  using TestFunc = std::function<proxycore::Awaitable<failure::Result<std::uint16_t>>(
      proxycore::adapter::Outbound& member, std::chrono::steady_clock::duration timeout)>;
  using MeasureFunc = std::function<proxycore::Awaitable<failure::Result<std::chrono::nanoseconds>>(
      int member, Destination addr, std::string host)>;

  // Fails with "missing tags" or "duplicate tag: <tag>".
  static failure::Result<std::unique_ptr<Smart>> New(proxycore::adapter::Context& ctx,
                                                     proxycore::adapter::Logger log, const std::string& tag,
                                                     const SmartOptions& options);
  ~Smart() override;

  failure::Status Start(proxycore::adapter::StartStage stage, proxycore::adapter::StartScope& scope) override;
  proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> DialStream(
      proxycore::adapter::ConnContext& ctx, const Destination& dest) override;
  proxycore::Awaitable<failure::Result<proxycore::adapter::PacketConnPtr>> ListenPacket(
      proxycore::adapter::ConnContext& ctx, const Destination& dest) override;

  // --- Group ---
  std::vector<std::string> All() const override { return tags_; }
  std::string Now(std::optional<Network> network) const override { return Selected(network); }
  // A full round (or none when one runs), then member -> stored delay.
  proxycore::Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() override;

  // The member tag the group would use now for `network` (TCP when unset);
  // "" for none.
  std::string Selected(std::optional<Network> network = std::nullopt) const;
  struct ScoreView {
    std::map<std::string, MemberScore> scores;
    std::optional<GroupSwitch> last;
  };
  ScoreView Scores() const;
  // Destination moves within the last hour.
  std::int64_t SiteMoves() const;
  // The member carrying the connection from `source_key`, if known.
  std::optional<std::string> MemberFor(std::string_view source_key) const;
  // Which member carries `dest`, why, each member's score there, and
  // (unless a dry run) each member timed to it. Changes nothing.
  proxycore::Awaitable<GroupProbe> Diagnose(Destination dest, bool dry_run);

  // --- replaceable parts and steps, for tests ---
  void SetClock(Clock now);
  void SetRandom(std::function<double()> rnd);
  void SetURLTest(TestFunc test);
  void SetMeasure(MeasureFunc measure);
  // One health-check round; `all` checks every member.
  proxycore::Awaitable<void> Check(bool all);
  proxycore::Awaitable<void> ProbeRound();
  // The members a round would check now (advances the round-robin cursor).
  std::vector<int> CheckSet(bool all);
  // What the loop's interval tick would do: check (the group is not idle).
  bool TickWantsCheck() const;
  // A wake signal is pending (0 or 1).
  int PendingWakes() const;
  int Current() const;
  // The destination record of a key, or null (without reordering).
  SmartDestPtr FindDest(std::string_view key) const;
  // Each member's score at the key (the group's where the key is unknown).
  std::vector<SmartScore> DestScores(std::string_view key) const;
  // The plan the next connection with `key` would get (this creates the
  // destination as a connection does).
  SmartPlan PlanFor(const std::string& key, Network network);
  // Feeds an outcome as a dial or connection would.
  void ResultOf(const SmartDestPtr& d, int member, Network network, std::chrono::nanoseconds took,
                const failure::Status& outcome);
  void ConnFailed(const SmartDestPtr& d, int member, const std::string& reason);
  void Confirm(const SmartDestPtr& d, int member);

  SmartTime NowTime() const;

  // One race's dial outcomes (smart_dial.cc).
  struct Race;

 private:
  Smart(proxycore::adapter::Context& ctx, proxycore::adapter::Logger log, std::string tag,
        const SmartOptions& options);

  std::chrono::nanoseconds IdleLimit() const;
  proxycore::Awaitable<void> Loop(std::shared_ptr<LoopWake> state);
  void Wake();
  bool Stopped() const;
  // The loop was started and not stopped yet.
  bool Running() const;
  std::string RealTagOf(int index) const;

  std::vector<int> CheckSetLocked(SmartTime now, bool all);
  std::vector<SmartScore> ScoresLocked(SmartTime now) const;
  void DecideLocked(SmartTime now, bool urgent);
  void SetLocked(int index, int reason, const std::string& text, SmartTime now);
  int PickLocked(Network network) const;
  bool Carries(int index, Network network) const;

  // What scoring reads of the group histories, copied per thread; only the
  // members changed since the thread's last copy are copied again.
  struct HistCopy {
    std::uint64_t group = 0;  // `serial_` of the group copied
    std::vector<SmartHistory> hist;
    std::vector<std::uint64_t> version;
    std::vector<SmartScore> Scores(SmartTime now) const;
  };
  const HistCopy& CopyHistLocked() const;
  // A member's group history, to change it.
  SmartHistory& HistLocked(int i);

  // `addr` and `host` (TCP) are stored in the destination entry.
  SmartPlan Plan(const std::string& key, Network network, const Destination* addr, const std::string* host);
  // The steps after scoring: `ds` are the members' scores at `d`.
  SmartPlan PlanDestLocked(SmartDestPtr d, std::vector<SmartScore> ds, SmartTime now, Network network);
  std::pair<std::vector<int>, bool> CandidatesLocked(const std::vector<SmartScore>& scores, int cur,
                                                     Network network) const;
  SmartPlan PlanOf(std::vector<int> cands, const std::vector<SmartScore>& scores, SmartDestPtr dest,
                   bool cold) const;
  proxycore::Awaitable<failure::Result<proxycore::adapter::StreamPtr>> RaceDial(
      proxycore::adapter::ConnContext& ctx, const Destination& dest, const SmartPlan& plan);
  void Won(int i, const SmartPlan& plan);
  void RecordRate(const SmartDestPtr& d, int i, double bps);
  proxycore::adapter::StreamPtr Wrap(proxycore::adapter::ConnContext& ctx, proxycore::adapter::StreamPtr conn,
                                     int i, const SmartPlan& plan, const Destination& dest);

  void FailLocked(const SmartDestPtr& d, int i, SmartTime now, const std::string& reason);
  void Closed(const SmartDestPtr& d);
  void Remember(const std::string& key, int i);
  void Forget(const std::string& key);
  template <class... A>
  void Debugf(std::string_view format, const A&... args);
  void DebugLine(std::string line);

  std::vector<std::pair<SmartDestPtr, std::pair<int, int>>> ProbeJobsLocked(SmartTime now);
  proxycore::Awaitable<void> RunProbe(SmartDestPtr d, Destination addr, std::string host, int cur, int challenger);
  void MoveDestLocked(const SmartDestPtr& d, int member, SmartTime now, const std::string& reason);
  proxycore::Awaitable<void> ProbeNow(SmartDestPtr d, int member);
  std::int64_t SiteMovesLocked(SmartTime now);
  proxycore::Awaitable<failure::Result<std::chrono::nanoseconds>> MeasureHandshake(int member, Destination addr,
                                                                                   std::string host);
  std::vector<SmartScore> DestScoresLocked(std::string_view key, SmartTime now) const;
  std::pair<std::string, std::string> PickForLocked(std::string_view key, const std::vector<SmartScore>& scores,
                                                    SmartTime now) const;

  proxycore::adapter::Context& ctx_;
  proxycore::adapter::Logger log_;
  const std::vector<std::string> tags_;
  const std::string link_;
  const std::chrono::nanoseconds interval_, timeout_;
  std::shared_ptr<proxycore::group::URLTester> tester_;
  std::vector<proxycore::adapter::Outbound*> members_;  // set at the start stage
  proxycore::adapter::URLTestHistory* history_ = nullptr;
  std::shared_ptr<LoopWake> loop_;
  std::atomic<bool> started_{false};
  // Cleared when the group goes: connections that end later report nothing.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);

  mutable std::mutex clock_mu_;
  Clock now_;

  mutable std::mutex mu_;
  std::vector<SmartHistory> hist_;
  std::vector<std::uint64_t> hist_version_;  // per member, raised by HistLocked
  const std::uint64_t serial_;               // tells the groups' copies apart
  int cur_ = -1;
  SmartTime switched_{};
  std::optional<GroupSwitch> last_;
  SmartTime last_used_{};
  bool checking_ = false;
  SmartDests dests_{2048};
  std::function<double()> rnd_;
  std::size_t check_next_ = 0;
  bool probing_ = false;
  int failure_probes_ = 0;
  std::vector<SmartTime> site_moves_;
  TestFunc url_test_;
  MeasureFunc measure_;
  std::unordered_map<std::string, int> live_;

  struct LogLimit {
    std::mutex mu;
    SmartTime start{};
    int n = 0;
    int skipped = 0;
  } log_limit_;
};

template <class... A>
void Smart::Debugf(std::string_view format, const A&... args) {
  if (!log_.Enabled(proxycore::adapter::Level::kDebug)) return;
  DebugLine(strfmt::Sprintf(format, args...));
}

// The group behind an outbound, or null.
Smart* AsSmart(proxycore::adapter::Outbound& o);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_SMART_GROUP_H_
