#ifndef OSTREL_INTERNAL_PROCLOG_PROCLOG_H_
#define OSTREL_INTERNAL_PROCLOG_PROCLOG_H_

// The process logger: lines "YYYY/MM/DD HH:MM:SS text" (local time) to
// standard error, or to whatever output replaces it. Safe from any thread:
// each line reaches the output whole, one line at a time.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/strfmt/format.h"

namespace ostrel::proclog {

// Receives the bytes of one finished line, its newline included.
using Output = std::function<void(std::string_view)>;

// Writes to standard error.
Output Stderr();

// The current output (standard error until replaced).
Output CurrentOutput();

// Replaces the output; an empty function restores standard error.
void SetOutput(Output out);

// Both outputs, in this order.
Output Tee(Output first, Output second);

// Replaces the clock that stamps lines (tests); empty restores the system clock.
void SetClock(std::function<std::chrono::system_clock::time_point()> now);

// Writes one line; a newline is added unless the text ends with one.
void Print(std::string_view text);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(strfmt::Sprintf(format, args...));
}

}  // namespace ostrel::proclog

#endif  // OSTREL_INTERNAL_PROCLOG_PROCLOG_H_
