#ifndef OSTREL_INTERNAL_API_OBSERVE_H_
#define OSTREL_INTERNAL_API_OBSERVE_H_

// Observability: the request history, the connectivity diagnosis, the apps
// seen, the everyday-site check and the CPU profile.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "internal/api/nodes.h"
#include "internal/core/records.h"

namespace ostrel::api {

// One connection as clients see it: the engine's record at the top level,
// then what the service adds.
struct Request {
  core::Connection conn;
  std::string app;
  std::string via;  // "direct", "reject", "proxy" or empty
  bool active = false;
  std::string layer;
  std::int64_t count = 0;  // lines folded into this one (2 or more)

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("app", &Request::app),       tree::Omitempty("via", &Request::via),
      tree::Omitempty("active", &Request::active), tree::Omitempty("layer", &Request::layer),
      tree::Omitempty("count", &Request::count),
  };
  friend bool operator==(const Request&, const Request&) = default;
};

struct RequestList {
  std::vector<Request> requests;
  std::int64_t total = 0;  // lines after filtering and folding, before the limit

  static constexpr auto kFields =
      std::tuple{tree::Always("requests", &RequestList::requests), tree::Always("total", &RequestList::total)};
  friend bool operator==(const RequestList&, const RequestList&) = default;
};

// One probe of the diagnosis.
struct Probe {
  std::string target;
  std::int64_t samples = 0;
  std::int64_t lost = 0;
  std::int64_t avg_ms = 0;
  std::int64_t jitter_ms = 0;
  bool bad = false;
  // The local probe went through the engine's tunnel (enhanced mode) and
  // could not be bound to the physical interface, so it does not measure
  // this computer's network apart from the node.
  bool not_independent = false;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("target", &Probe::target),    tree::Always("samples", &Probe::samples),
      tree::Always("lost", &Probe::lost),           tree::Omitempty("avg_ms", &Probe::avg_ms),
      tree::Omitempty("jitter_ms", &Probe::jitter_ms), tree::Always("bad", &Probe::bad),
      tree::Omitempty("not_independent", &Probe::not_independent),
  };
  friend bool operator==(const Probe&, const Probe&) = default;
};

struct Diagnosis {
  std::string verdict;  // "offline", "blocked", "local", "line", "ok" or "off"
  Probe local;
  std::optional<Probe> line;
  std::string node;
  core::Instant checked_at;

  static constexpr auto kFields = std::tuple{
      tree::Always("verdict", &Diagnosis::verdict), tree::Always("local", &Diagnosis::local),
      tree::Omitempty("line", &Diagnosis::line),    tree::Omitempty("node", &Diagnosis::node),
      tree::Always("checked_at", &Diagnosis::checked_at),
  };
  friend bool operator==(const Diagnosis&, const Diagnosis&) = default;
};

// An app's live connections on one line.
struct AppRoutes {
  std::string via;
  std::int64_t count = 0;
  std::vector<std::string> hosts;  // at most 3, in the order first met

  static constexpr auto kFields = std::tuple{tree::Always("via", &AppRoutes::via),
                                             tree::Always("count", &AppRoutes::count),
                                             tree::Always("hosts", &AppRoutes::hosts)};
  friend bool operator==(const AppRoutes&, const AppRoutes&) = default;
};

struct AppInfo {
  std::string name;
  std::string path;
  std::string match;
  std::vector<std::string> matches;
  core::Instant last_seen;
  std::string last_host;
  std::string via;
  std::string rule;
  std::string route;
  std::vector<AppRoutes> routes;
  bool background = false;

  static constexpr auto kFields = std::tuple{
      tree::Always("name", &AppInfo::name),
      tree::Always("path", &AppInfo::path),
      tree::Always("match", &AppInfo::match),
      tree::Omitempty("matches", &AppInfo::matches),
      tree::Always("last_seen", &AppInfo::last_seen),
      tree::Omitempty("last_host", &AppInfo::last_host),
      tree::Omitempty("via", &AppInfo::via),
      tree::Omitempty("rule", &AppInfo::rule),
      tree::Always("route", &AppInfo::route),
      tree::Omitempty("routes", &AppInfo::routes),
      tree::Omitempty("background", &AppInfo::background),
  };
  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};

struct AppList {
  std::vector<AppInfo> apps;
  static constexpr auto kFields = std::tuple{tree::Always("apps", &AppList::apps)};
  friend bool operator==(const AppList&, const AppList&) = default;
};

struct Site {
  std::string id;
  std::string name;
  std::string url;
  static constexpr auto kFields =
      std::tuple{tree::Always("id", &Site::id), tree::Always("name", &Site::name), tree::Always("url", &Site::url)};
  friend bool operator==(const Site&, const Site&) = default;
};

// Body of "POST /v1/check"; no sites: the built-in table.
struct CheckRequest {
  std::vector<Site> sites;
  static constexpr auto kFields = std::tuple{tree::Omitempty("sites", &CheckRequest::sites)};
  friend bool operator==(const CheckRequest&, const CheckRequest&) = default;
};

struct SiteResult {
  std::string id;
  std::string name;
  std::string url;
  bool ok = false;
  std::int64_t ms = 0;
  std::int64_t status = 0;
  std::string error;
  std::string via;

  static constexpr auto kFields = std::tuple{
      tree::Always("id", &SiteResult::id),          tree::Always("name", &SiteResult::name),
      tree::Always("url", &SiteResult::url),        tree::Always("ok", &SiteResult::ok),
      tree::Omitempty("ms", &SiteResult::ms),       tree::Omitempty("status", &SiteResult::status),
      tree::Omitempty("error", &SiteResult::error), tree::Omitempty("via", &SiteResult::via),
  };
  friend bool operator==(const SiteResult&, const SiteResult&) = default;
};

// Answer of "GET /v1/diagnostics/profile": the CPU profile and the stacks of
// every thread taken right after it.
struct CPUReport {
  std::int64_t seconds = 0;
  std::string goroutines;  // the stack dump, plain text
  core::Bytes cpu;         // the profile as google-pprof reads it

  static constexpr auto kFields =
      std::tuple{tree::Always("seconds", &CPUReport::seconds), tree::Always("goroutines", &CPUReport::goroutines),
                 tree::Always("cpu", &CPUReport::cpu)};
  friend bool operator==(const CPUReport&, const CPUReport&) = default;
};

}  // namespace ostrel::api

namespace ostrel::tree {

template <>
struct TreeCodec<api::Request> : FlatCodec<api::Request, &api::Request::conn> {};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_API_OBSERVE_H_
