#ifndef OSTREL_INTERNAL_CORE_REMOTE_HANDLER_H_
#define OSTREL_INTERNAL_CORE_REMOTE_HANDLER_H_

// Handler: the server side of the helper protocol. It turns any engine
// (core::Core with whatever capabilities it has) into the answers of the
// nineteen POST routes, and keeps the engine's log lines in a ring that
// the "/logs" route serves.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/core/logring.h"
#include "internal/core/remote/server.h"
#include "internal/failure/error.h"

namespace ostrel::remote {

// Optional on a served engine: check and start with the request's own
// context (which ends when the client goes away); preferred over Check and
// Start.
class ConfigContextCore {
 public:
  virtual ~ConfigContextCore() = default;
  virtual failure::Status CheckContext(const core::Context& ctx, std::string_view config) = 0;
  virtual failure::Status StartContext(const core::Context& ctx, std::string_view config) = 0;
};

// The handler's log ring: 2,000 lines, 1 MiB of text.
inline constexpr std::int64_t kRingLines = 2000;
inline constexpr std::int64_t kRingBytes = 1 << 20;

class Handler {
 public:
  // Makes the ring, hands it to the engine as its log sink and sets the
  // engine's level to "info" (each when the engine can take it).
  // `ostrel_version` is the serving program's own version.
  Handler(std::shared_ptr<core::Core> engine, std::string ostrel_version);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // One request: 200 with JSON and a newline, 500 with an error record,
  // 404 for an unknown path, 405 for another method than POST.
  Response Serve(const Request& request, const core::Context& ctx);
  // Serve as the server's callback; the handler must outlive the server.
  Server::Serve AsServe();

  // The route paths, in the order they are registered.
  static const std::vector<std::string_view>& Routes();

  core::LogRing& ring() { return *ring_; }

 private:
  using Route = std::function<failure::Result<std::string>(const Request&, const core::Context&)>;
  Route Find(std::string_view path) const;
  failure::Result<std::string> Logs(const Request& request);

  const std::shared_ptr<core::Core> engine_;
  const std::string ostrel_version_;
  const std::shared_ptr<core::LogRing> ring_;
  std::atomic<int> applied_;  // the rank of the level last applied
  std::vector<std::pair<std::string_view, Route>> routes_;
};

}  // namespace ostrel::remote

#endif  // OSTREL_INTERNAL_CORE_REMOTE_HANDLER_H_
