#ifndef OSTREL_INTERNAL_PROXYCORE_TUN_REASSEMBLY_H_
#define OSTREL_INTERNAL_PROXYCORE_TUN_REASSEMBLY_H_

// IP fragments from the TUN device put back together: IPv4 fragments, and
// IPv6 ones whose fragment header follows the fixed header. The bytes held
// are bounded per source and in all; a datagram whose pieces do not all
// come within the time-out is dropped, and so is the oldest one of a source
// (or of all) when a new one would go over a bound. Time comes from the
// clock given.
//
// Not thread-safe: the packet loop owns it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ostrel::proxycore::tun {

class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t per_source = 256 * 1024;
    std::size_t total = 4 * 1024 * 1024;
    std::size_t datagrams = 1024;  // waiting at once
    Clock::duration timeout = std::chrono::seconds(30);
  };

  explicit Reassembler(Limits limits, std::function<Clock::time_point()> now = Clock::now)
      : limits_(limits), now_(std::move(now)) {}

  // Whether `packet` is a fragment (this class's to take).
  static bool IsFragment(std::span<const std::uint8_t> packet);

  // Takes one fragment. Returns the whole datagram, as one IP packet
  // without fragmentation, once its last piece came; nullopt until then
  // and for a fragment that is malformed, overlaps another, or would make
  // a datagram longer than IP allows.
  std::optional<std::vector<std::uint8_t>> Add(std::span<const std::uint8_t> packet);

  // Drops the datagrams past the time-out.
  void Expire();

  std::size_t held() const { return held_; }
  std::size_t pending() const { return parts_.size(); }

 private:
  struct Pending {
    std::string source;
    Clock::time_point first;
    std::vector<std::uint8_t> header;  // the first fragment's, without fragmentation
    std::map<std::size_t, std::vector<std::uint8_t>> pieces;  // by offset
    std::size_t total = 0;  // known once the last piece came; 0 before
    std::size_t bytes = 0;
  };
  void Drop(std::map<std::string, Pending>::iterator it);
  // The oldest datagram other than `keep` (of `source` when given).
  void DropOldestBut(const std::string& keep, const std::string* source);

  Limits limits_;
  std::function<Clock::time_point()> now_;
  std::map<std::string, Pending> parts_;  // by source, destination, protocol and id
  std::map<std::string, std::size_t> by_source_;
  std::size_t held_ = 0;
  Clock::time_point expired_at_{};
};

}  // namespace ostrel::proxycore::tun

#endif  // OSTREL_INTERNAL_PROXYCORE_TUN_REASSEMBLY_H_
