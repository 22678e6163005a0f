#ifndef OSTREL_INTERNAL_CLI_OUTPUT_H_
#define OSTREL_INTERNAL_CLI_OUTPUT_H_

// Output, errors and exit statuses of the front end.

#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/failure/error.h"

namespace ostrel::cli {

// The exit status of an error code (1 for codes not in the table).
int ExitCode(std::string_view code);

// True only for a character device (a terminal, also /dev/null).
bool IsTerminal(int fd);

// The value as one JSON document: two-space indent, no HTML escaping, a
// newline at the end. Raw JSON text is re-indented with keys sorted and
// numbers as written. Fails (code "internal") when raw text is not JSON.
api::Result<std::string> FormatJSON(const Value& v);
// Writes FormatJSON's text; writes nothing when it fails.
void WriteJSON(int fd, const Value& v);

// Prints the error (one JSON line in JSON mode, else "error: ", "  - "
// details and "hint: ") and answers its exit status.
int Fail(int fd, bool json, const api::Error& e);

// The text form of a change answer (any value with the keys of a change).
void HumanChange(std::string& out, const Value& v);

// The usage error of the dispatcher and of handlers: "bad_request".
api::Error BadRequest(std::string message, std::string suggestion = {});
// "%s is not available in this build yet" ("unsupported", exit 7).
api::Error Unsupported(std::string_view command);

// Writes all of `text` to the descriptor; errors are ignored.
void WriteAll(int fd, std::string_view text);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_OUTPUT_H_
