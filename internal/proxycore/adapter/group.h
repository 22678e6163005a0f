#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_GROUP_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_GROUP_H_

// Policy groups: outbounds that pass each connection to one of their
// members. A group is an Outbound that also implements Group (and a select
// group also SelectorGroup); find out with AsGroup()/AsSelector().
//
// The core's own group types ("selector", "urltest") live in
// internal/proxycore/group, with the URL test itself (one request to a URL
// through an outbound, timed); instance/defaults.cc registers them. The
// program's own group types implement the same interfaces.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/outbound.h"

namespace ostrel::proxycore::adapter {

class Group {
 public:
  virtual ~Group() = default;
  // Member tags, in configured order.
  virtual std::vector<std::string> All() const = 0;
  // The tag of the member the group would use now for `network`
  // (nullopt: unspecified network); "" when it has none.
  virtual std::string Now(std::optional<Network> network = std::nullopt) const = 0;
  // Tests every member now; member tag -> delay in milliseconds for the
  // members that answered. Runs on any executor.
  virtual Awaitable<failure::Result<std::map<std::string, std::uint16_t>>> URLTest() = 0;
};

class SelectorGroup : public Group {
 public:
  // Makes `tag` the selected member; false when it is not a member (the
  // selection stays). Thread-safe.
  virtual bool SelectOutbound(std::string_view tag) = 0;
};

Group* AsGroup(Outbound& o);
SelectorGroup* AsSelector(Outbound& o);

// The tag of the outbound that finally carries traffic for `o`: descends
// through groups (Group::Now) to an outbound that is no group, at most 32
// steps; "" when a group on the way has no member.
std::string RealTag(const OutboundManager& manager, Outbound& o,
                    std::optional<Network> network = std::nullopt);

// The URL-test history store of one instance: the last delay measured per
// outbound tag. Shared by every group of the instance. Thread-safe.
struct URLTestResult {
  std::chrono::system_clock::time_point time;
  std::uint16_t delay_ms = 0;
};

class URLTestHistory {
 public:
  std::optional<URLTestResult> Load(std::string_view tag) const;
  void Store(std::string_view tag, URLTestResult result);
  void Delete(std::string_view tag);
  // For each tag, whether it has an entry (out[i] for tags[i]), under one
  // lock; for groups that look at many members per connection.
  void Present(std::span<const std::string_view> tags, std::span<bool> out) const;
  // Counts every Store and Delete: a reader that saw the same version has
  // seen the same entries.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::uint64_t> version_{0};
  mutable std::mutex mu_;
  std::unordered_map<std::string, URLTestResult> results_;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_GROUP_H_
