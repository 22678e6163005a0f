#ifndef OSTREL_INTERNAL_CLI_COMMANDS_STATUS_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_STATUS_H_

// The status layout, shared by `status` and `helper update`.

#include <string>

#include "internal/api/api.h"
#include "internal/cli/cli.h"

namespace ostrel::cli::commands {

void HumanStatus(std::string& out, const api::Status& status);
// The renderer form: the value read as a status.
void HumanStatus(std::string& out, const Value& v);

}  // namespace ostrel::cli::commands

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_STATUS_H_
