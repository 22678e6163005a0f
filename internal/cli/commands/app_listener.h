#ifndef OSTREL_INTERNAL_CLI_COMMANDS_APP_LISTENER_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_APP_LISTENER_H_

// `listener add` (registered by RegisterApp).

namespace ostrel::cli::commands {

void RegisterListenerAdd();

}  // namespace ostrel::cli::commands

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_APP_LISTENER_H_
