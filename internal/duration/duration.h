#ifndef OSTREL_INTERNAL_DURATION_DURATION_H_
#define OSTREL_INTERNAL_DURATION_DURATION_H_

// Duration text: decimal numbers, each with a unit "ns", "us" (or "µs"),
// "ms", "s", "m", "h", optionally signed: "300ms", "1h30m", "1.5h", "0".

#include <chrono>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::duration {

using Duration = std::chrono::nanoseconds;

// Failures: "time: invalid duration \"x\"", "time: missing unit in duration
// \"10\"", "time: unknown unit \"d\" in duration \"1d\"".
failure::Result<Duration> Parse(std::string_view text);

// "1h30m0s", "300ms", "1.5s", "0s".
std::string Format(Duration d);

}  // namespace ostrel::duration

#endif  // OSTREL_INTERNAL_DURATION_DURATION_H_
