/*
 * Answers requests for the daemon's log, either as one JSON list or as an open stream with one
 * JSON object a line. The query is checked before anything else, so a bad parameter gets a plain
 * error and no stream. A stream subscribes to the log ring, and each wake-up pulls the lines added
 * since the last pull.
 */
#include "internal/daemon/records/records.h"
#include "internal/strfmt/format.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace ostrel::daemon::records {

namespace {

constexpr std::string_view kLevels[] = {"trace", "debug", "info", "warn", "error"};

}  // namespace

// Checks run in the order since, limit, level, source and stop at the first refusal, so
// since=x&level=x reports only since. Empty values pass and stay at their defaults.
api::Result<api::LogQuery> LogQueryOf(const Request& r) {
  Query q(r.query);
  api::LogQuery out;
  out.level = q.Get("level");
  out.source = q.Get("source");
  out.q = q.Get("q");
  if (std::string since = q.Get("since"); !since.empty()) {
    auto v = WholeInt(since);
    if (!v || *v < 0)
      return std::unexpected(api::NewError(api::kBadRequest, fmt::format("since {}", strfmt::Quote(since)),
                                           "since is the next value of an earlier answer"));
    out.since = *v;
  }
  if (std::string limit = q.Get("limit"); !limit.empty()) {
    auto v = WholeInt(limit);
    if (!v || *v < 0)
      return std::unexpected(
          api::NewError(api::kBadRequest, fmt::format("limit {}", strfmt::Quote(limit)), "limit is a whole number"));
    out.limit = *v;
  }
  // The match is exact, so "warn" passes and "WARN" is refused.
  if (!out.level.empty() && std::ranges::find(kLevels, out.level) == std::end(kLevels)) {
    return std::unexpected(api::NewError(api::kBadRequest, fmt::format("level {}", strfmt::Quote(out.level)),
                                         "level is trace, debug, info, warn, error"));
  }
  if (!out.source.empty() && out.source != "core" && out.source != "ostrel") {
    return std::unexpected(api::NewError(api::kBadRequest, fmt::format("source {}", strfmt::Quote(out.source)),
                                         "source is core or ostrel"));
  }
  return out;
}

httpserve::Handler LogsRoute(Operations& ops) {
  // The handler outlives this call and keeps only a pointer, so ops must outlive the handler and
  // its streams.
  Operations* s = &ops;
  return [s](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    auto query = LogQueryOf(r);
    if (!query) {
      WriteError(w, query.error());
      return;
    }
    // Only the exact word follows: follow=1 and follow=TRUE get the list.
    if (Query(r.query).Get("follow") != "true") {
      WriteJSON(w, 200, Logs(s->LogRingRef(), *query, s->LogLevel()));
      return;
    }
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.SetHeader("Cache-Control", "no-store");
    // Written from the server's I/O thread as lines come; no handler
    // thread waits for them.
    auto wake = std::make_shared<httpserve::Wakeup>();
    // Subscribing comes before the first pull, so a line added in between still causes a wake-up.
    auto [ring_wake, end] = s->LogRingRef().Subscribe([wake] { wake->Wake(); });
    LogRing* ring = &s->LogRingRef();
    // The closure keeps its own copy of the filters and its own position. The request's limit is
    // not used here; a batch is bounded by kMaxLines.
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
      // The stream was not taken on, so the subscription has to be ended here.
      end();
      WriteError(w, api::NewError(api::kUnavailable, "too many log streams", "close a log stream first", true));
    }
  };
}

}  // namespace ostrel::daemon::records
