#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_BURST_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_BURST_H_

// A worker for bursts of short-lived work (a group test over every member):
// a thread running an io_context of its own, made when a burst asks for it.
// Every copy of its executor, wherever it is kept (a coroutine, a socket, a
// pooled connection), holds it; once the last copy is gone the thread ends
// and the context is destroyed, and with it what its reactor kept for
// reuse: a record per socket the burst had open at once, the timer queue,
// the thread's buffers, and the heap's free pages go back to the system.
// The long-lived workers keep none of the burst's memory.

#include <memory>
#include <mutex>
#include <vector>

#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

// Runs `io` on this thread until it stops, as every worker does: SIGPIPE
// kept pending (the write takes EPIPE instead), a handler that threw left
// behind.
void RunWorker(asio::io_context& io);

class BurstWorker {
 public:
  BurstWorker() = default;
  BurstWorker(const BurstWorker&) = delete;
  BurstWorker& operator=(const BurstWorker&) = delete;
  // Stops and frees what is left; as Stop then Shutdown.
  ~BurstWorker();

  // An executor of the burst context still held somewhere, or of a new one.
  // Thread-safe.
  Executor Get();
  // For a close: stops every context still held and joins its thread; the
  // handlers they hold are destroyed unrun by Shutdown. After it, Get makes
  // nothing new.
  void Stop();
  // Destroys the handlers left in the stopped contexts (they may post to
  // other contexts, as the instance's workers' do); call it beside theirs.
  void Shutdown();

 private:
  struct Run;
  struct Users;

  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Run>> runs_;  // under mu_
};

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_BURST_H_
