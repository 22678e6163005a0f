#ifndef OSTREL_INTERNAL_CLI_COMMANDS_SETTINGS_TIME_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_SETTINGS_TIME_H_

// Times as the renderers show them: in the local time zone, 24-hour clock.

#include <string>

#include "internal/core/records.h"

namespace ostrel::cli::commands {

// The instant in local time through a strftime format ("%H:%M:%S").
std::string LocalClock(const core::Instant& t, const char* format);

// "15:04:05.000": hours, minutes, seconds and milliseconds.
std::string LocalClockMillis(const core::Instant& t);

}  // namespace ostrel::cli::commands

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_SETTINGS_TIME_H_
