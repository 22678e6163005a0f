#ifndef OSTREL_INTERNAL_DAEMON_BASE_ENGINE_H_
#define OSTREL_INTERNAL_DAEMON_BASE_ENGINE_H_

// Small calls on the engine and the ticker of the standing tasks, shared
// by the slices that close connections or run on a period.

#include <chrono>
#include <functional>
#include <string_view>

#include "internal/api/api.h"
#include "internal/core/context.h"
#include "internal/core/core.h"

namespace ostrel::daemon {

// Closes every live connection the filter accepts; the number of closes
// that succeeded (0 without the statistics capability or a running engine).
int CloseConns(core::Core& engine, const std::function<bool(const core::Connection&)>& filter);

// Closes, in one call to the engine, every live connection whose chain
// passes through `through` but not through `except`; how many it closed
// (0 without the statistics capability or a running engine, or when the
// engine fails).
int CloseThrough(core::Core& engine, std::string_view through, std::string_view except);

// "unavailable": the engine is not running.
api::Error CoreNotRunning();

// Waits for the next tick; false once the context has ended.
using Ticker = std::function<bool(const core::Context&)>;

// A ticker that fires every `interval` of the steady clock.
Ticker IntervalTicker(std::chrono::steady_clock::duration interval);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_ENGINE_H_
