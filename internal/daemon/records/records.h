#ifndef OSTREL_INTERNAL_DAEMON_RECORDS_RECORDS_H_
#define OSTREL_INTERNAL_DAEMON_RECORDS_RECORDS_H_

// The records slice: the short list of events, the notifications made from
// the coded ones, the alert watch and the log ring with its redaction. The
// kernel records through it; the routes read through `Operations`.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"
#include "internal/daemon/kernel/kernel.h"
#include "internal/daemon/records/events.h"
#include "internal/daemon/records/logring.h"

namespace ostrel::daemon::records {

class AlertWatch;

// What the routes call.
class Operations {
 public:
  virtual ~Operations() = default;
  virtual std::vector<api::Event> Events(std::int64_t n) = 0;
  virtual api::Notifications Notifications(std::int64_t since) = 0;
  virtual api::Result<NoteStore::SetResult> SetNotifications(const std::map<std::string, bool>& settings,
                                                             bool dry_run) = 0;
  virtual LogRing& LogRingRef() = 0;
  // The log level in force, read without the main lock (the log route
  // calls it while a change may hold it).
  virtual std::string LogLevel() const = 0;
};

// The latest latency result of a node measured within the span, if any.
using LatencyLookup = std::function<std::optional<core::Delay>(std::string_view name, std::chrono::seconds within)>;

class Records final : public Operations {
 public:
  explicit Records(kernel::Kernel& kernel);
  ~Records() override;
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  std::vector<api::Event> Events(std::int64_t n) override;
  api::Notifications Notifications(std::int64_t since) override;
  // Takes the main lock to save the switches in state.json.
  api::Result<NoteStore::SetResult> SetNotifications(const std::map<std::string, bool>& settings,
                                                     bool dry_run) override;
  LogRing& LogRingRef() override { return *logs_; }
  std::string LogLevel() const override;

  // The event record the kernel hands on.
  api::Event RecordText(std::string_view kind, std::string text);
  api::Event EventCode(std::string_view kind, std::string_view code, const api::Args& args, std::string_view text);
  // The notification switches saved in state.json; none: every default.
  void LoadNotificationSettings(std::optional<std::map<std::string, bool>> saved);

  // Looks at the engine every 15 s until the context ends and records the
  // helper's and the url-test groups' alerts; `latency` is the latency cache.
  void WatchAlerts(const core::Context& ctx, LatencyLookup latency);

  // The ring's lines after `since`; limit 0: 200, at most the ring's size.
  LogQueryResult Logs(std::int64_t since, std::string_view level, std::string_view source, std::string_view q,
                      std::size_t limit) const;
  const LogState& LogStateRef() const { return log_state_; }
  LogState& LogStateRef() { return log_state_; }

 private:
  kernel::Kernel& kernel_;                // set once at construction
  std::unique_ptr<LogRing> logs_;         // set once at construction; the ring locks itself
  LogState log_state_;                    // locks itself
  EventLog events_;                       // locks itself
  NoteStore notes_;                       // locks itself
  std::unique_ptr<AlertWatch> alerts_;    // under the kernel's main lock
};

// The rows of the route table this slice answers: "GET /v1/events",
// "GET /v1/notifications", "PATCH /v1/notifications" and "GET /v1/logs".
std::vector<Route> Routes(Operations& ops);

// The query of "GET /v1/logs", checked.
api::Result<api::LogQuery> LogQueryOf(const Request& r);
// "GET /v1/logs": the list, or with "follow=true" a stream of lines.
httpserve::Handler LogsRoute(Operations& ops);

}  // namespace ostrel::daemon::records

#endif  // OSTREL_INTERNAL_DAEMON_RECORDS_RECORDS_H_
