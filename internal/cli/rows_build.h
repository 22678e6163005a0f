#ifndef OSTREL_INTERNAL_CLI_ROWS_BUILD_H_
#define OSTREL_INTERNAL_CLI_ROWS_BUILD_H_

// What the rows beside the handlers share: flag constructors, the flag
// records several rows copy and the accepted-value lists.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.h"

namespace ostrel::cli::rows {

// One flag of each kind; `def` is the default in text form.
FlagSpec Text(std::string name, std::string usage, std::string def = {});
FlagSpec Switch(std::string name, std::string usage, std::string def = {});
FlagSpec Number(std::string name, std::string usage, std::string def = {});
FlagSpec Texts(std::string name, std::string usage);
FlagSpec OnOff(std::string name, std::string usage);

// The flag with Required set.
FlagSpec Need(FlagSpec f);
// The flag with its accepted values.
FlagSpec OneOf(FlagSpec f, std::span<const std::string_view> values);
FlagSpec OneOf(FlagSpec f, std::vector<std::string> values);

// Shared flag records, a fresh copy per call.
FlagSpec URLFileFlag();
FlagSpec ImportOverrideFlag();

// Accepted-value lists that no other package holds.
std::vector<std::string> LogLevels();

}  // namespace ostrel::cli::rows

#endif  // OSTREL_INTERNAL_CLI_ROWS_BUILD_H_
