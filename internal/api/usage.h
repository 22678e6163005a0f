#ifndef OSTREL_INTERNAL_API_USAGE_H_
#define OSTREL_INTERNAL_API_USAGE_H_

// Counted usage by day, month and range, and the download speeds of lines.

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "internal/api/list.h"
#include "internal/core/records.h"

namespace ostrel::api {

// One name's bytes in a day or month.
struct UsageItem {
  std::string name;
  std::int64_t up = 0;
  std::int64_t down = 0;

  static constexpr auto kFields = std::tuple{tree::Always("name", &UsageItem::name), tree::Always("up", &UsageItem::up),
                                             tree::Always("down", &UsageItem::down)};
  friend bool operator==(const UsageItem&, const UsageItem&) = default;
};

// A day ("YYYY-MM-DD") or a month ("YYYY-MM"); "up" and "down" sum the apps.
struct UsageDay {
  std::string date;
  std::int64_t up = 0;
  std::int64_t down = 0;
  List<UsageItem> apps;
  List<UsageItem> vias;
  List<UsageItem> devices;

  static constexpr auto kFields =
      std::tuple{tree::Always("date", &UsageDay::date), tree::Always("up", &UsageDay::up),
                 tree::Always("down", &UsageDay::down), tree::Always("apps", &UsageDay::apps),
                 tree::Always("vias", &UsageDay::vias),  tree::Always("devices", &UsageDay::devices)};
  friend bool operator==(const UsageDay&, const UsageDay&) = default;
};

// "GET /v1/stats": the days of the window and every month kept, oldest first.
struct Usage {
  List<UsageDay> days;
  List<UsageDay> months;

  static constexpr auto kFields =
      std::tuple{tree::Always("days", &Usage::days), tree::Always("months", &Usage::months)};
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct UsagePoint {
  std::int64_t up = 0;
  std::int64_t down = 0;

  static constexpr auto kFields =
      std::tuple{tree::Always("up", &UsagePoint::up), tree::Always("down", &UsagePoint::down)};
  friend bool operator==(const UsagePoint&, const UsagePoint&) = default;
};

struct UsageSeriesItem {
  std::string name;
  std::string label;  // a device's name
  std::int64_t up = 0;
  std::int64_t down = 0;
  List<UsagePoint> series;  // one per bucket
  bool other = false;

  static constexpr auto kFields =
      std::tuple{tree::Always("name", &UsageSeriesItem::name),    tree::Omitempty("label", &UsageSeriesItem::label),
                 tree::Always("up", &UsageSeriesItem::up),        tree::Always("down", &UsageSeriesItem::down),
                 tree::Always("series", &UsageSeriesItem::series), tree::Omitempty("other", &UsageSeriesItem::other)};
  friend bool operator==(const UsageSeriesItem&, const UsageSeriesItem&) = default;
};

// "GET /v1/stats/series": one range by app, line or device, for charts.
struct UsageSeries {
  std::string by;
  std::string range;
  List<std::string> buckets;
  List<UsagePoint> total;
  std::int64_t up = 0;
  std::int64_t down = 0;
  List<UsageSeriesItem> items;

  static constexpr auto kFields =
      std::tuple{tree::Always("by", &UsageSeries::by),       tree::Always("range", &UsageSeries::range),
                 tree::Always("buckets", &UsageSeries::buckets), tree::Always("total", &UsageSeries::total),
                 tree::Always("up", &UsageSeries::up),       tree::Always("down", &UsageSeries::down),
                 tree::Always("items", &UsageSeries::items)};
  friend bool operator==(const UsageSeries&, const UsageSeries&) = default;
};

// The latest download measurement of one line.
struct Speed {
  std::int64_t bps = 0;
  std::int64_t ms = 0;
  core::Instant checked_at;
  std::string error;  // the short failure word of the last attempt

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("bps", &Speed::bps), tree::Omitempty("ms", &Speed::ms),
                 tree::Always("checked_at", &Speed::checked_at), tree::Omitempty("error", &Speed::error)};
  friend bool operator==(const Speed&, const Speed&) = default;
};

// "GET /v1/speed" and "POST /v1/speed": the picks and the lines' results.
struct SpeedPick {
  std::map<std::string, std::string> groups;
  std::map<std::string, Speed> speeds;
  bool dry_run = false;

  static constexpr auto kFields =
      std::tuple{tree::Always("groups", &SpeedPick::groups), tree::Always("speeds", &SpeedPick::speeds),
                 tree::Omitempty("dry_run", &SpeedPick::dry_run)};
  friend bool operator==(const SpeedPick&, const SpeedPick&) = default;
};

struct SpeedRequest {
  bool dry_run = false;

  static constexpr auto kFields = std::tuple{tree::Omitempty("dry_run", &SpeedRequest::dry_run)};
  friend bool operator==(const SpeedRequest&, const SpeedRequest&) = default;
};

}  // namespace ostrel::api

#endif  // OSTREL_INTERNAL_API_USAGE_H_
