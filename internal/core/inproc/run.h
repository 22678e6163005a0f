#ifndef OSTREL_INTERNAL_CORE_INPROC_RUN_H_
#define OSTREL_INTERNAL_CORE_INPROC_RUN_H_

// The engine's running instance, and how its calls reach the instance's
// workers. Internal to the engine's sources.

#include <exception>
#include <future>
#include <memory>
#include <shared_mutex>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/inproc/engine.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/stat/stat.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {

struct Core::Run {
  std::unique_ptr<proxycore::instance::Instance> inst;
  // The core's tracker of this instance (checked after the close in the
  // test build).
  std::shared_ptr<proxycore::stat::Tracker> tracker;
  // Held shared while a call looks at the instance or hands work to its
  // workers, exclusively while the instance closes: nothing is spawned on
  // a worker that is going away.
  mutable std::shared_mutex gate;
  bool closed = false;  // under gate
  // The tracker is this run's alone (a reload shares it with the next).
  bool sole = true;
  // The document it runs.
  tree::Tree doc;

  ~Run();
  failure::Status Close();

  // Whether the calling thread is one of the instance's workers (under gate).
  bool OnWorker() const;
};

// "ostrel-core: an engine call from a core worker would wait for itself".
inline failure::Error WorkerCallError() {
  return failure::Error{std::string(kCodeWorkerCall),
                        "ostrel-core: an engine call from a core worker would wait for itself", {}};
}

// Runs `op` on one of the run's workers within `ctx` and waits for it.
// Fails with ErrNotRunning when the instance closed first (or under it),
// and with code kCodeWorkerCall when called from one of its workers.
template <class T>
failure::Result<T> RunOnWorker(const Core::Run& run, const Context& ctx,
                               proxycore::Awaitable<failure::Result<T>> op) {
  std::future<failure::Result<T>> done;
  {
    std::shared_lock lock(run.gate);
    if (run.closed) return std::unexpected(ErrNotRunning());
    if (run.OnWorker()) {
      return std::unexpected(WorkerCallError());
    }
    auto promise = std::make_shared<std::promise<failure::Result<T>>>();
    done = promise->get_future();
    // Only the handler holds the promise: when the instance closes and
    // destroys the coroutine, the wait below ends with a broken promise.
    asio::co_spawn(run.inst->context().NextExecutor(), RunWithin(ctx, std::move(op)),
                   [promise = std::move(promise)](std::exception_ptr e, failure::Result<T> r) {
                     if (e) {
                       promise->set_value(failure::Fail("ostrel-core: unexpected failure"));
                     } else {
                       promise->set_value(std::move(r));
                     }
                   });
  }
  try {
    return done.get();
  } catch (const std::future_error&) {
    return std::unexpected(ErrNotRunning());
  }
}

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_RUN_H_
