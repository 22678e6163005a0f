#ifndef OSTREL_INTERNAL_API_TRAFFIC_H_
#define OSTREL_INTERNAL_API_TRAFFIC_H_

// Live rates and connections.

#include <cstdint>
#include <string>
#include <tuple>

#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

// One second of the rate history, in bytes per second.
struct TrafficPoint {
  std::int64_t up = 0;
  std::int64_t down = 0;

  static constexpr auto kFields = std::tuple{tree::Always("up", &TrafficPoint::up),
                                             tree::Always("down", &TrafficPoint::down)};
  friend bool operator==(const TrafficPoint&, const TrafficPoint&) = default;
};

// "GET /v1/traffic": the current rates, the totals since the engine
// started, the open connections and the rates of the last minute.
struct Traffic {
  bool running = false;
  std::int64_t up_bps = 0;
  std::int64_t down_bps = 0;
  std::int64_t up_total = 0;
  std::int64_t down_total = 0;
  std::int64_t connections = 0;
  List<TrafficPoint> history;  // oldest first

  static constexpr auto kFields = std::tuple{
      tree::Always("running", &Traffic::running),         tree::Always("up_bps", &Traffic::up_bps),
      tree::Always("down_bps", &Traffic::down_bps),       tree::Always("up_total", &Traffic::up_total),
      tree::Always("down_total", &Traffic::down_total),   tree::Always("connections", &Traffic::connections),
      tree::Always("history", &Traffic::history),
  };
  friend bool operator==(const Traffic&, const Traffic&) = default;
};

// "GET /v1/connections": the engine's open connections, newest first.
struct ConnectionList {
  List<core::Connection> connections;

  static constexpr auto kFields = std::tuple{tree::Always("connections", &ConnectionList::connections)};
  friend bool operator==(const ConnectionList&, const ConnectionList&) = default;
};

// "POST /v1/connections/close": one connection by id, or all.
struct CloseRequest {
  std::string id;
  bool all = false;
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("id", &CloseRequest::id),
                                             tree::Omitempty("all", &CloseRequest::all),
                                             tree::Omitempty("dry_run", &CloseRequest::dry_run)};
  friend bool operator==(const CloseRequest&, const CloseRequest&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_TRAFFIC_H_
