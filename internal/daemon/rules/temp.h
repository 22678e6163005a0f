#ifndef OSTREL_INTERNAL_DAEMON_RULES_TEMP_H_
#define OSTREL_INTERNAL_DAEMON_RULES_TEMP_H_

// Private to the rules slice: other slices reach it through rules.h.
#ifndef OSTREL_DAEMON_SLICE_RULES
#error "internal/daemon/rules/temp.h is private to the rules slice; include rules/rules.h"
#endif

// Temporary rules: the small helpers around their end time.

#include <chrono>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::daemon::rules {

// A span: a duration text ("30m", "1h30m") or a whole number of days
// followed by "d" ("7d"). The parser's failure is answered as is.
failure::Result<std::chrono::nanoseconds> TempDuration(std::string_view text);

// The end of a temporary change made at `now` lasting `for_` or ending at
// `until` (RFC 3339), never both; from 1 minute to 7 days. Errors are
// "bad_request" with a suggestion.
api::Result<core::Instant> TempEnd(core::Instant now, std::string_view for_, std::string_view until);
inline api::Result<core::Instant> TempEnd(core::Instant now, const api::Temporary& t) {
  return TempEnd(now, t.for_, t.until);
}

// "Dec 7 09:05" in the computer's zone: the end time in summaries.
std::string UntilText(core::Instant t);

// 8 lowercase hex digits from the system's random source.
std::string NewLayerID();

// The text after the first colon of a subject; empty without one.
std::string SubjectValue(std::string_view subject);

// "%s cannot be temporary" (bad_request) for a subject that must be
// permanent, e.g. "the final MATCH rule", "a device rule".
api::Error TempSubjectErr(std::string_view what);

}  // namespace ostrel::daemon::rules

#endif  // OSTREL_INTERNAL_DAEMON_RULES_TEMP_H_
