#ifndef OSTREL_INTERNAL_PROXYCORE_ANYTLS_ANYTLS_H_
#define OSTREL_INTERNAL_PROXYCORE_ANYTLS_ANYTLS_H_

// The "anytls" outbound: sessions over TLS, each opened with
// SHA-256(password) and padding, carrying many streams as frames
// [cmd u8][stream id u32][length u16][data]. A stream starts with SYN and
// the target as a SOCKS address. The first writes of a session are cut
// and padded by the padding scheme. Idle sessions are reused (newest
// first) and closed once idle longer than "idle_session_timeout", keeping
// the newest "min_idle_session".
//
// Outbound keys: "password", "idle_session_check_interval",
// "idle_session_timeout", "min_idle_session", "tls" (required), plus the
// server keys.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::anytls {

enum class Cmd : std::uint8_t {
  kWaste = 0,
  kSyn = 1,
  kPsh = 2,
  kFin = 3,
  kSettings = 4,
  kAlert = 5,
  kUpdatePaddingScheme = 6,
  kSynAck = 7,
  kHeartRequest = 8,
  kHeartResponse = 9,
  kServerSettings = 10,
};

inline constexpr std::size_t kFrameHeader = 7;

void AppendFrame(wire::Bytes& out, Cmd cmd, std::uint32_t stream, std::span<const std::uint8_t> data = {});

// A frame read from the front of some bytes; `data` points into them.
struct Frame {
  Cmd cmd;
  std::uint32_t stream;
  std::span<const std::uint8_t> data;
  std::size_t size() const { return kFrameHeader + data.size(); }
};
// The size of the frame at the front of `in`; nullopt until its header is in.
std::optional<std::size_t> FrameSize(std::span<const std::uint8_t> in);
// The frame at the front of `in`; nullopt until all of it is in.
std::optional<Frame> ParseFrame(std::span<const std::uint8_t> in);

// The padding scheme: "stop=N" and, per packet number below N, a list of
// size ranges "min-max" and check marks "c".
class PaddingScheme {
 public:
  struct Step {
    bool check = false;  // "c"
    std::uint32_t min = 0, max = 0;
  };
  static const char kDefault[];

  // Fails naming the line that cannot be read.
  static failure::Result<PaddingScheme> Parse(std::string_view text);

  std::uint32_t stop() const { return stop_; }
  // The steps of packet `n` (empty: sent as it is).
  const std::vector<Step>& Steps(std::uint32_t n) const;
  // Lower-case hex MD5 of the text, as the Settings frame reports it.
  const std::string& md5() const { return md5_; }

  // Cuts `data`, the frames of packet `n`, into the TLS writes to make:
  // each step's size taken from `data`, or filled up with a Waste frame
  // once data runs out; a check mark ends the packet when nothing is left;
  // what remains after the steps goes as it is.
  std::vector<wire::Bytes> Shape(std::uint32_t n, wire::Bytes data, const std::function<std::uint32_t(Step)>& pick) const;

 private:
  std::uint32_t stop_ = 0;
  std::vector<std::vector<Step>> packets_;
  std::string md5_;
};

// Idle sessions of one outbound: taken newest first, expired by age while
// the newest `min_idle` stay. The clock is the caller's.
template <class S>
class IdlePool {
 public:
  using Clock = std::chrono::steady_clock;

  void Put(std::shared_ptr<S> s, std::uint64_t seq, Clock::time_point now) {
    std::lock_guard lock(mu_);
    idle_.push_back({std::move(s), seq, now});
  }
  // The idle session with the highest sequence number for which `fits`
  // holds, taken out of the pool; nullptr when none.
  template <class F>
  std::shared_ptr<S> Take(F fits) {
    std::lock_guard lock(mu_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (fits(*it->session) && (best == idle_.end() || it->seq > best->seq)) best = it;
    }
    if (best == idle_.end()) return nullptr;
    auto s = std::move(best->session);
    idle_.erase(best);
    return s;
  }
  // Removes `s` (closed while idle).
  void Remove(const S* s) {
    std::lock_guard lock(mu_);
    std::erase_if(idle_, [&](const Entry& e) { return e.session.get() == s; });
  }
  // Takes out and returns the sessions idle longer than `timeout`, except
  // the `min_idle` newest.
  std::vector<std::shared_ptr<S>> Expire(Clock::time_point now, Clock::duration timeout, std::size_t min_idle) {
    std::lock_guard lock(mu_);
    std::sort(idle_.begin(), idle_.end(), [](const Entry& a, const Entry& b) { return a.seq > b.seq; });
    std::vector<std::shared_ptr<S>> out;
    for (std::size_t i = min_idle; i < idle_.size();) {
      if (now - idle_[i].since > timeout) {
        out.push_back(std::move(idle_[i].session));
        idle_.erase(idle_.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    return out;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  struct Entry {
    std::shared_ptr<S> session;
    std::uint64_t seq;
    Clock::time_point since;
  };
  mutable std::mutex mu_;
  std::vector<Entry> idle_;
};

void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::anytls

#endif  // OSTREL_INTERNAL_PROXYCORE_ANYTLS_ANYTLS_H_
