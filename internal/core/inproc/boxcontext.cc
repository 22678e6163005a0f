/*
 * Puts together the type registries the engine decodes with, and implements the helpers its groups
 * share: reading and checking member tags, unmapping addresses and waking a test loop. In the
 * wake-up object one mutex guards the flags, the executor and the timer pointer. Poke and Stop set
 * their flag before they post a cancel to the timer's executor, so a loop woken by it finds the
 * reason in the flags.
 */
#include "internal/core/inproc/boxcontext.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/core/inproc/fallback.h"
#include "internal/core/inproc/loadbalance.h"
#include "internal/core/inproc/localdns.h"
#include "internal/core/inproc/smart.h"
#include "internal/core/inproc/tailnet.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/instance/instance.h"

namespace ostrel::core::inproc {

proxycore::adapter::Registries BoxContext(const Platform* platform) {
  proxycore::adapter::Registries r = proxycore::instance::DefaultRegistries();
  RegisterLoadBalance(r);
  RegisterFallback(r);
  RegisterSmart(r);
  // Registration goes ahead with null bindings too, so the tailnet types are known without a
  // platform.
  TailnetBindings* tailnet = platform != nullptr ? platform->tailnet : nullptr;
  RegisterTailnet(r, tailnet);
  RegisterTailnetDNS(r, tailnet);
  if (platform != nullptr && platform->local_dns != nullptr && platform->local_dns->AnswersLocalDNS()) {
    RegisterLocalDNS(r, *platform->local_dns);
  }
  return r;
}

failure::Status ReadMemberTags(const tree::Tree& o, std::string_view path, std::vector<std::string>& out) {
  auto it = o.find("outbounds");
  if (it == o.end() || it->is_null()) return {};
  std::string p = proxycore::adapter::KeyPath(path, "outbounds");
  if (!it->is_array()) return failure::Fail(p + ": expected a list of outbound tags");
  for (std::size_t i = 0; i < it->size(); ++i) {
    // Tags before a bad element stay in `out`: for ["a", 5], "a" is appended and the failure names
    // index 1.
    if (!(*it)[i].is_string()) return failure::Fail(proxycore::adapter::KeyPath(p, i) + ": expected an outbound tag");
    out.push_back((*it)[i].get<std::string>());
  }
  return {};
}

failure::Status CheckMemberTags(const std::vector<std::string>& tags) {
  if (tags.empty()) return failure::Fail("missing tags");
  // Groups of thousands of members are common: a set, not a pairwise scan.
  std::unordered_set<std::string_view> seen;
  seen.reserve(tags.size());
  for (const std::string& tag : tags) {
    if (!seen.insert(tag).second) return failure::Fail("duplicate tag: " + tag);
  }
  return {};
}

bool LoopWake::Bind(boost::asio::steady_timer& timer) {
  std::lock_guard lock(mu_);
  // A Stop before Bind finds no timer to cancel and leaves just the flag; refusing here keeps the
  // loop from starting a wait that Stop can no longer end.
  if (stopped_) return false;
  executor_ = timer.get_executor();
  timer_ = &timer;
  return true;
}

void LoopWake::Unbind() {
  std::lock_guard lock(mu_);
  timer_ = nullptr;
}

void LoopWake::CancelLocked() {
  if (timer_ == nullptr) return;
  // The timer belongs to the loop's executor; cancel it there.
  boost::asio::post(executor_, [self = shared_from_this()] {
    // This runs later, so the pointer is read again under the lock: Unbind may have cleared it
    // meanwhile. A post never runs its handler inline, which would lock mu_ twice.
    std::lock_guard l(self->mu_);
    if (self->timer_ != nullptr) self->timer_->cancel();
  });
}

void LoopWake::Poke() {
  std::lock_guard lock(mu_);
  if (pending_) return;
  pending_ = true;
  CancelLocked();
}

void LoopWake::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  CancelLocked();
}

bool LoopWake::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool LoopWake::TakePending() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

bool LoopWake::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

bool OnlyClosedOrCanceled(const failure::Error& e) { return e.code == proxycore::adapter::kErrCanceled; }

netaddr::Addr Unmapped(const netaddr::Addr& a) {
  if (!a.Is6()) return a;
  const std::uint8_t* b = a.data();
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return a;
  }
  // ::1 gets through the loop, its first ten bytes being zero, but is returned unchanged here.
  if (b[10] != 0xff || b[11] != 0xff) return a;
  return netaddr::Addr::V4({b[12], b[13], b[14], b[15]});
}

}  // namespace ostrel::core::inproc
