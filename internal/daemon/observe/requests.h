#ifndef OSTREL_INTERNAL_DAEMON_OBSERVE_REQUESTS_H_
#define OSTREL_INTERNAL_DAEMON_OBSERVE_REQUESTS_H_

// The request history: the last 1000 closed connections the engine reported,
// joined with its live ones into the API's records, filtered, searched and
// folded. Public for the benchmarks.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/api/api.h"
#include "internal/api/observe.h"
#include "internal/core/records.h"
#include "internal/daemon/base/http.h"

namespace ostrel::daemon::observe {

inline constexpr std::size_t kClosedKept = 1000;

// A rule's text -> the layer that added it; empty when none.
using LayerOf = std::function<std::string(std::string_view rule)>;

class RequestLog {
 public:
  // Adds the connections not seen yet and answers them, in batch order.
  std::vector<core::Connection> Add(std::vector<core::Connection> batch, const LayerOf& layer_of = {});
  // The closed connections, oldest first.
  std::vector<core::Connection> Closed() const;
  std::string Layer(std::string_view id) const;
  std::uint64_t Cursor() const;
  void SetCursor(std::uint64_t c);

 private:
  mutable std::mutex mu_;                       // guards every field below
  std::uint64_t cursor_ = 0;                    // the engine's history cursor after the last poll
  std::vector<core::Connection> items_;         // oldest first, at most kClosedKept
  std::unordered_set<std::string> seen_;        // exactly the ids in items_
  std::unordered_map<std::string, std::string> layers_;  // id -> non-empty layer name
};

struct QueryTerm {
  std::string text;  // lower case
  bool negated = false;
  friend bool operator==(const QueryTerm&, const QueryTerm&) = default;
};

struct RequestFilter {
  std::string app;
  std::string host;
  std::string via;
  std::string state;
  std::vector<QueryTerm> terms;
  bool collapse = false;
  std::int64_t limit = 200;

  bool Match(const api::Request& r) const;
};

// The engine's failure codes; any other becomes "conn.failed".
bool KnownFailureCode(std::string_view code);
// The API record of one connection; "layer" and "count" stay empty.
api::Request ToRequest(core::Connection c, bool active);
std::vector<QueryTerm> ParseQuery(std::string_view q);
bool MatchQuery(const std::vector<QueryTerm>& terms, const api::Request& r);
std::string RepeatKey(const api::Request& r);
std::vector<api::Request> CollapseRequests(std::vector<api::Request> lines);
api::Result<RequestFilter> ParseRequestFilter(const Query& q);
// The list answered: live records first, then closed ones, one line per id,
// a closed record replacing a live line only when it passes the filter too.
api::RequestList ListRequests(std::vector<api::Request> live, std::vector<api::Request> closed,
                              const RequestFilter& f);

}  // namespace ostrel::daemon::observe

#endif  // OSTREL_INTERNAL_DAEMON_OBSERVE_REQUESTS_H_
