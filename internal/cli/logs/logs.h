#ifndef OSTREL_INTERNAL_CLI_LOGS_LOGS_H_
#define OSTREL_INTERNAL_CLI_LOGS_LOGS_H_

// `log list` and `log tail`.

namespace ostrel::cli::logs {

// Registers their handlers and renderers with cli::Register.
void Register();

}  // namespace ostrel::cli::logs

#endif  // OSTREL_INTERNAL_CLI_LOGS_LOGS_H_
