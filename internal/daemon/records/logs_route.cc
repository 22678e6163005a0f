#include "internal/daemon/records/records.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>


namespace ostrel::daemon::records {

namespace {

constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "error"};

api::Error Refuse(std::string_view suggestion, std::string_view format, const std::string& value) {
  return Errorf(api::kBadRequest, suggestion, format, value);
}

}  // namespace

api::Result<api::LogQuery> LogQueryOf(const Request& r) {
  Query q(r.query);
  api::LogQuery out;
  out.level = q.Get("level");
  out.source = q.Get("source");
  out.q = q.Get("q");
  if (std::string since = q.Get("since"); !since.empty()) {
    auto v = WholeInt(since);
    if (!v || *v < 0) return std::unexpected(Refuse("since is the next value of an earlier answer", "since %q", since));
    out.since = *v;
  }
  if (std::string limit = q.Get("limit"); !limit.empty()) {
    auto v = WholeInt(limit);
    if (!v || *v < 0) return std::unexpected(Refuse("limit is a whole number", "limit %q", limit));
    out.limit = *v;
  }
  if (!out.level.empty() && std::ranges::find(kLevels, out.level) == std::end(kLevels)) {
    return std::unexpected(Refuse("level is trace, debug, info, warn, error", "level %q", out.level));
  }
  if (!out.source.empty() && out.source != "core" && out.source != "ostrel") {
    return std::unexpected(Refuse("source is core or ostrel", "source %q", out.source));
  }
  return out;
}

httpserve::Handler LogsRoute(Operations& ops) {
  Operations* s = &ops;
  return [s](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    auto query = LogQueryOf(r);
    if (!query) {
      WriteError(w, query.error());
      return;
    }
    if (Query(r.query).Get("follow") != "true") {
      WriteJSON(w, 200, Logs(s->LogRingRef(), *query, s->LogLevel()));
      return;
    }
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.SetHeader("Cache-Control", "no-store");
    // Written from the server's I/O thread as lines come; no handler
    // thread waits for them.
    auto wake = std::make_shared<httpserve::Wakeup>();
    auto [ring_wake, end] = s->LogRingRef().Subscribe([wake] { wake->Wake(); });
    LogRing* ring = &s->LogRingRef();
    auto more = [ring, q = *query, since = query->since](std::string& out) mutable {
      auto r = ring->Query(since, q.level, q.source, q.q, LogRing::kMaxLines);
      for (const auto& line : r.lines) {
        out.append(tree::EncodeJSON(line));
        out.push_back('\n');
      }
      since = r.next;
      return true;
    };
    if (!w.Stream(wake, std::move(more), end)) {
      end();
      WriteError(w, Errorf(api::kUnavailable, "close a log stream first", "too many log streams"));
    }
  };
}

}  // namespace ostrel::daemon::records
