#ifndef OSTREL_INTERNAL_PROXYCORE_GROUP_BASE_H_
#define OSTREL_INTERNAL_PROXYCORE_GROUP_BASE_H_

// What the core's group types share: the member list, dials through a
// member, the set of connections handed out (to end those of a member no
// longer in use), the URL test of every member into the history store, and
// the option readers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::group {


// The connections a group handed out, with the member each went through.
// Thread-safe; every connection is ended on its own executor.
class ConnectionSet {
 public:
  ConnectionSet();
  ~ConnectionSet();

  // Wraps the connection (transparently) so that CloseExcept can end it.
  adapter::StreamPtr Track(std::string member, adapter::StreamPtr s);
  adapter::PacketConnPtr Track(std::string member, adapter::PacketConnPtr c);

  // Ends every tracked connection whose member is not `keep`: streams when
  // `network` is TCP, packet connections when UDP, both when nullopt.
  // Answers how many it ends.
  std::size_t CloseExcept(std::string_view keep, std::optional<adapter::Network> network);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A group outbound: members by tag (found at Start), dials through one.
class GroupBase : public adapter::OutboundBase {
 public:
  GroupBase(std::string type, adapter::Context& ctx, adapter::Logger log, std::string tag,
            std::vector<std::string> members, bool interrupt);

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override;

  const std::vector<std::string>& member_tags() const { return deps_; }

 protected:
  // What member `index` carries (both before Start).
  adapter::Networks MemberNetworks(int index) const;
  // Dials through member `index`, tracking the connection when old ones
  // are to be ended on a change.
  Awaitable<failure::Result<adapter::StreamPtr>> DialVia(int index, adapter::ConnContext& ctx,
                                                         const adapter::Destination& dest);
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenVia(int index, adapter::ConnContext& ctx,
                                                               const adapter::Destination& dest);
  // Ends the connections that did not go through `keep` (when the group
  // ends connections on a change).
  void InterruptExcept(int keep, std::optional<adapter::Network> network);

  // Tests every member with `tester` at once (group::TestMembers).
  Awaitable<std::map<std::string, std::uint16_t>> TestMembers(std::shared_ptr<URLTester> tester);

  // "" for -1.
  std::string TagOf(int index) const;
  int IndexOf(std::string_view tag) const;

  adapter::Context& ctx_;
  adapter::Logger log_;
  std::vector<adapter::Outbound*> members_;  // set at Start(kStart)
  bool interrupt_;
  ConnectionSet conns_;
};

// Among the members with a delay, the one with the lowest; `current`
// stays while its delay is within `tolerance` ms of that. -1 when no
// member has a delay.
int PickFastest(std::span<const std::optional<std::uint16_t>> delays, int current, std::uint16_t tolerance);

// Single-key readers for the program's own group types (internal/core),
// which do not decode records yet: `key` of `o` into `out` when present
// and not null, with the record decoder's wording. A duration of 0 keeps
// `out`; a negative one fails.
failure::Status ReadString(const tree::Tree& o, std::string_view path, std::string_view key, std::string& out);
failure::Status ReadBool(const tree::Tree& o, std::string_view path, std::string_view key, bool& out);
failure::Status ReadDuration(const tree::Tree& o, std::string_view path, std::string_view key,
                             std::chrono::nanoseconds& out);

// Checks the "outbounds" of a group's options: a non-empty list of tags
// (nullopt when absent); failures name the key path.
failure::Status CheckMembers(const std::optional<std::vector<std::string>>& members, std::string_view path);

}  // namespace ostrel::proxycore::group

#endif  // OSTREL_INTERNAL_PROXYCORE_GROUP_BASE_H_
