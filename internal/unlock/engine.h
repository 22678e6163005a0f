#ifndef OSTREL_INTERNAL_UNLOCK_ENGINE_H_
#define OSTREL_INTERNAL_UNLOCK_ENGINE_H_

// The check engine: runs a batch of (line, service) checks through the
// engine's prober, reading the answers with the list's rules. It keeps the
// load on every outside service low: few requests at once, at most a few
// per service, a random gap between two starts to the same service, a time
// limit per request, and nothing more to a service once it answered 429.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/api/unlock.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/unlock/list.h"

namespace ostrel::unlock {

// One unit of work: one service through one line (an outbound's name).
struct Check {
  std::string line;
  const unlock::Target* target = nullptr;  // owned by a list that outlives the run
};

// Settings of one run; zero values take the defaults.
struct Engine {
  std::shared_ptr<core::Prober> prober;  // required
  int concurrency = 0;                   // requests in flight in the run (4)
  int per_target = 0;                    // requests in flight to one service (2)
  // The gap between two starts to one service is drawn from [min_gap, max_gap);
  // both zero: 300 ms to 800 ms.
  std::chrono::nanoseconds min_gap{0};
  std::chrono::nanoseconds max_gap{0};
  std::chrono::nanoseconds timeout{0};  // one request (10 s)
  std::function<core::Instant()> now;   // the wall clock
  // Waits, failing with the context's failure when it ends first.
  std::function<failure::Status(const core::Context&, std::chrono::nanoseconds)> sleep;
  std::function<double()> rand;  // [0, 1)

  using Callback = std::function<void(const Check&, const api::UnlockResult&)>;

  // Runs every check at once, bounded by the slots; calls `done` exactly
  // once per check from that check's own thread (so concurrently) and
  // returns after every call has returned. The answer names the services
  // that rate-limited, each once, in the order of their first check.
  std::vector<std::string> Run(const core::Context& ctx, const std::vector<Check>& checks,
                               const Callback& done) const;

  // The gap before the next start to one service.
  std::chrono::nanoseconds Gap() const;
};

// Waits `d`, or until `ctx` ends (then its failure).
failure::Status SleepContext(const core::Context& ctx, std::chrono::nanoseconds d);

}  // namespace ostrel::unlock

#endif  // OSTREL_INTERNAL_UNLOCK_ENGINE_H_
