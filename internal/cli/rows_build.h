#ifndef OSTREL_INTERNAL_CLI_ROWS_BUILD_H_
#define OSTREL_INTERNAL_CLI_ROWS_BUILD_H_

// What the rows share, here and beside the handlers: flag constructors,
// the flag records several rows copy, the accepted-value lists and the
// per-group builders of this package's rows.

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

// Moves the rows of `from` to the end of `to`.
void Append(std::vector<Command>& to, std::vector<Command> from);

// The rows of each help group that no handler file holds, in the order
// their section lists them.
std::vector<Command> ShowRows();
std::vector<Command> RoutingRows();
std::vector<Command> SwitchRows();
std::vector<Command> AgentRows();

}  // namespace ostrel::cli::rows

#endif  // OSTREL_INTERNAL_CLI_ROWS_BUILD_H_
