#ifndef OSTREL_INTERNAL_DAEMON_NETWORK_NETWATCH_H_
#define OSTREL_INTERNAL_DAEMON_NETWORK_NETWATCH_H_

// What the service's network watch reads cheaply: the interface key, its
// debounce, and the kernel's link, address and route notices, which wake
// the watch at once instead of at its next tick.

#include <chrono>
#include <memory>
#include <string>

#include "internal/core/context.h"
#include "internal/core/records.h"

namespace ostrel::daemon::network {

// "name=address/len" of every address of every interface that is up and
// not loopback, sorted and joined with ","; "" when the list cannot be read.
std::string LocalKey();

// The watch's debounce. A new key must be seen on two ticks before the
// network is read; a key that keeps changing is never read until it
// settles. A wall-clock gap of over 15 s (a suspend) reads at once, and an
// unchanged key is read again once a minute.
class NetWatch {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  NetWatch(std::string key, Mono mono, core::Instant wall)
      : current_(std::move(key)), last_refresh_(mono), last_tick_(wall) {}

  // One tick; true when the network is to be read now.
  bool Step(const std::string& key, Mono mono, core::Instant wall);
  // A kernel notice: the key has moved already, so a changed key (or a
  // route change) is read at once without waiting for a second tick.
  bool Notice(const std::string& key, bool route_changed, Mono mono);

  const std::string& Current() const { return current_; }
  const std::string& Pending() const { return pending_; }

 private:
  void Refreshed(const std::string& key, Mono mono);

  std::string current_;
  std::string pending_;
  Mono last_refresh_;
  core::Instant last_tick_;
};

// A netlink subscription to link, address and default-route changes.
class Notices {
 public:
  // What one wait saw.
  enum class Seen { kNothing, kAddress, kRoute, kStopped };

  // Subscribes; nullptr when netlink cannot be opened (the watch then
  // relies on its ticks).
  static std::unique_ptr<Notices> Open();
  virtual ~Notices() = default;
  // Waits up to `limit` or until `ctx` ends. After the first notice it
  // keeps reading for `settle` so that a burst is one answer; kRoute when
  // any route changed in the burst.
  virtual Seen Wait(const core::Context& ctx, std::chrono::milliseconds limit, std::chrono::milliseconds settle) = 0;
};

}  // namespace ostrel::daemon::network

#endif  // OSTREL_INTERNAL_DAEMON_NETWORK_NETWATCH_H_
