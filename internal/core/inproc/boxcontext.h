#ifndef OSTREL_INTERNAL_CORE_INPROC_BOXCONTEXT_H_
#define OSTREL_INTERNAL_CORE_INPROC_BOXCONTEXT_H_

// The registries every check and start of the engine decodes with: the
// core's default types plus the program's own ("ostrel-load-balance",
// "ostrel-fallback", "ostrel-smart", "ostrel-tailscale-direct" after the
// core's outbound types; "ostrel-tailscale-dns" after its DNS transports;
// "local" replaced only for a platform that answers local DNS). Fresh for
// every call, so one check never sees another's registrations.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio.hpp>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/group.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

// A platform that can name the current network's DNS servers.
class LocalDNS {
 public:
  virtual ~LocalDNS() = default;
  // Whether it can; read every time the registries are made.
  virtual bool AnswersLocalDNS() = 0;
  // The servers (address, port) in order of preference; empty while not
  // known yet. Called from any thread.
  virtual std::vector<std::pair<netaddr::Addr, std::uint16_t>> LocalDNSServers() = 0;
};

class TailnetBindings;

// What a platform offers the engine's own types; every part may be null.
// Both programs run without one.
struct Platform {
  LocalDNS* local_dns = nullptr;
  TailnetBindings* tailnet = nullptr;
};

// The platform's parts must outlive every instance made with the result.
proxycore::adapter::Registries BoxContext(const Platform* platform = nullptr);

// --- shared by the own types ---

// Whether a dial failure only says that the connection was ended or the
// dial cancelled by us: no fault of the member.
bool OnlyClosedOrCanceled(const failure::Error& e);

// "outbounds" of an own group's options: a list of tags, possibly empty
// (the group's constructor refuses that); failures name the key path.
failure::Status ReadMemberTags(const tree::Tree& object, std::string_view path, std::vector<std::string>& out);
// "missing tags" for none, "duplicate tag: <tag>" for the first repeat.
failure::Status CheckMemberTags(const std::vector<std::string>& tags);

// The wake-up of a group's test loop: at most one pending request (a
// second is dropped), and the loop's timer, which lives in the loop's own
// frame (the instance destroys suspended frames with its workers). Shared
// by the group, the loop and the clean-up; thread-safe.
class LoopWake : public std::enable_shared_from_this<LoopWake> {
 public:
  // The loop's first step: its timer, until Unbind. False once stopped.
  bool Bind(boost::asio::steady_timer& timer);
  void Unbind();
  // Asks for a test now: ends the loop's wait.
  void Poke();
  // Ends the loop at its next step.
  void Stop();
  bool stopped() const;
  // Takes the pending request, if any.
  bool TakePending();
  bool pending() const;

 private:
  void CancelLocked();

  mutable std::mutex mu_;
  boost::asio::any_io_executor executor_;
  boost::asio::steady_timer* timer_ = nullptr;
  bool pending_ = false;
  bool stopped_ = false;
};

// The URL-test answer of a group: the last delay of each of its first
// `started` members (those found at the start stage), read from the history
// under the member's real tag (`real_tag(i)`, empty: none yet).
template <class RealTag>
std::map<std::string, std::uint16_t> MemberDelays(const std::vector<std::string>& tags, std::size_t started,
                                                  RealTag real_tag,
                                                  const proxycore::adapter::URLTestHistory& history) {
  std::map<std::string, std::uint16_t> out;
  for (std::size_t i = 0; i < started && i < tags.size(); ++i) {
    std::string key = real_tag(static_cast<int>(i));
    if (key.empty()) continue;
    if (auto h = history.Load(key)) out[tags[i]] = h->delay_ms;
  }
  return out;
}

// An IPv4-mapped IPv6 address as IPv4; any other address unchanged.
netaddr::Addr Unmapped(const netaddr::Addr& a);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_BOXCONTEXT_H_
