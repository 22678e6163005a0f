#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_SIGNAL_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_SIGNAL_H_

// A wake-up for the coroutines of one executor waiting on one condition.
// A wait is a list entry, not a timer: it costs the reactor nothing.
// Notify resumes every waiter with a turn of the executor; NotifyNow
// resumes them at once on this thread, for callers at a point where a
// waiter may run (in no call of the stack it could call back into).
// A cancelled waiter (its caller's cancellation slot) resumes too; the
// caller tells the two apart by its cancellation state. Not thread-safe:
// the executor's thread only.

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>

#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::quic {

class Signal;

// The signals of one execution context. At its shutdown the waits still
// pending are dropped unrun, as the context drops its own operations: a
// waiting coroutine often owns, through its frame, the signal it waits on.
class SignalService final : public asio::execution_context::service {
 public:
  using key_type = SignalService;
  static inline asio::execution_context::id id;
  explicit SignalService(asio::execution_context& ctx) : service(ctx) {}
  void Add(Signal* s) {
    std::lock_guard lock(mu_);
    signals_.insert(s);
  }
  void Remove(Signal* s) {
    std::lock_guard lock(mu_);
    signals_.erase(s);
  }

 private:
  void shutdown() override;

  std::mutex mu_;
  std::unordered_set<Signal*> signals_;
};

class Signal {
 public:
  explicit Signal(Executor ex)
      : ex_(std::move(ex)), service_(&asio::use_service<SignalService>(asio::query(ex_, asio::execution::context))) {
    service_->Add(this);
  }
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() {
    if (service_) service_->Remove(this);
    Wake(false);
  }

  Awaitable<void> Wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [this](auto handler) { Add(std::move(handler)); }, asio::use_awaitable);
  }
  void Notify() { Wake(false); }
  void NotifyNow() { Wake(true); }
  bool Waiting() const { return !waiters_.empty(); }

 private:
  // Shared with the cancellation handler, which may outlive the wait.
  struct Waiter {
    asio::any_completion_handler<void()> handler;
    asio::cancellation_slot slot;
    Signal* signal;
  };

  template <class Handler>
  void Add(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>(Waiter{std::move(handler), slot, this});
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type) {
        if (!w->handler) return;  // woken already
        auto& list = w->signal->waiters_;
        list.erase(std::find(list.begin(), list.end(), w));
        asio::post(w->signal->ex_, std::move(w->handler));
      });
    }
    waiters_.push_back(std::move(w));
  }

  void Wake(bool now) {
    if (waiters_.empty()) return;
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto& w : woken) {
      if (w->slot.is_connected()) w->slot.clear();
      auto h = std::move(w->handler);
      if (now) {
        asio::dispatch(ex_, std::move(h));
      } else {
        asio::post(ex_, std::move(h));
      }
    }
  }

  friend class SignalService;
  // The context is shutting down: its waits go unrun.
  std::vector<std::shared_ptr<Waiter>> Drop() {
    service_ = nullptr;
    for (auto& w : waiters_) {
      if (w->slot.is_connected()) w->slot.clear();
    }
    return std::move(waiters_);
  }

  Executor ex_;
  SignalService* service_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

inline void SignalService::shutdown() {
  // Dropping a wait may free other signals (they leave the set meanwhile).
  for (;;) {
    std::vector<std::shared_ptr<Signal::Waiter>> dropped;
    {
      std::lock_guard lock(mu_);
      if (signals_.empty()) return;
      Signal* s = *signals_.begin();
      signals_.erase(signals_.begin());
      dropped = s->Drop();
    }
  }
}

}  // namespace ostrel::proxycore::quic

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_SIGNAL_H_
