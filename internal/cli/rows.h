#ifndef OSTREL_INTERNAL_CLI_ROWS_H_
#define OSTREL_INTERNAL_CLI_ROWS_H_

// The rows of the command table, before registration binds handlers: those
// registered beside their handlers and the table's own schema row.

#include <string_view>
#include <vector>

#include "internal/cli/cli.h"

namespace ostrel::cli {

// The 143 rows of the front end in table order: the schema row and those
// registered with RegisterRows.
std::vector<Command> Rows();
// The six webdav rows, appended after them.
std::vector<Command> WebDAVCommands();

// The rows a handler file holds beside its handlers, registered with them
// (cli::Register) before `Main` first builds the table. A row
// registered again replaces the first.
void RegisterRows(std::vector<Command> rows);

// The defaults a build flavour ("" or "preview") gives: the API address of
// `daemon run` and the helper label.
std::string_view APIAddrFor(std::string_view flavour);
std::string_view HelperLabelFor(std::string_view flavour);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_ROWS_H_
