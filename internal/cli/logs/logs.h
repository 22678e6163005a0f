#ifndef OSTREL_INTERNAL_CLI_LOGS_LOGS_H_
#define OSTREL_INTERNAL_CLI_LOGS_LOGS_H_

// `log list` and `log tail`.

namespace ostrel::cli::logs {

// Registers their rows, handlers and renderers.
void Register();

}  // namespace ostrel::cli::logs

#endif  // OSTREL_INTERNAL_CLI_LOGS_LOGS_H_
