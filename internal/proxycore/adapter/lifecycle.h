#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_LIFECYCLE_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_LIFECYCLE_H_

// Start stages and the start scope.
//
// An instance is created without opening anything (so a check can build
// one), then started stage by stage: every component's Start(stage, scope)
// runs for kInitialize, then for kStart, kPostStart and kStarted. Within a
// stage the order is: services and certificate providers, DNS transports,
// outbounds and endpoints (dependencies first), the router, inbounds.
// Inbounds open their listeners at kStart, when every outbound has had its
// kStart. A failure at any stage stops the start and the instance closes
// everything it made; Close() of a component must therefore work whether
// or not it was started, and more than once.
//
// Closing: the instance first has every inbound drain while the workers
// still run (Inbound::Drain: no more accepts, every client closed, a short
// wait for their coroutines to end), then stops its workers (no coroutine
// runs any more), then runs the scope's clean-ups and every component's Close(),
// then destroys the workers, which destroys every suspended coroutine with
// its sockets. So Close() must release every I/O object a component holds
// itself (acceptors, timers, sockets bound to a worker's executor) and
// must not wait for the workers.
//
// The start scope collects clean-up actions (a loop's cancel function, a
// health checker's close) that run, newest first, when the instance
// closes.

#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

namespace ostrel::proxycore::adapter {

enum class StartStage { kInitialize, kStart, kPostStart, kStarted };

class StartScope {
 public:
  StartScope() = default;
  StartScope(const StartScope&) = delete;
  StartScope& operator=(const StartScope&) = delete;
  ~StartScope() { Close(); }

  // Thread-safe. After Close() the action runs at once.
  void AddCloser(std::function<void()> closer);
  // Runs the actions, newest first, once.
  void Close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  bool closed_ = false;
  std::vector<std::function<void()>> closers_;
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_LIFECYCLE_H_
