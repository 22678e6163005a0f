// web password, and the password reader that server install shares.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/daemon/web/web.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli {

namespace {

// Reads errno while building the message, so call it straight after the failing call, before
// anything else can overwrite errno.
api::Error ReadError(std::string_view what) {
  return api::Internal(failure::Error{{}, std::string(what) + ": " + std::strerror(errno), {}});
}

// The first line of `fd` without its line ending.
api::Result<std::string> ReadLine(int fd) {
  auto line = ReadFirstLine(fd);
  if (!line) return std::unexpected(api::Internal(failure::Error{{}, "read password: " + line.error().message, {}}));
  return *std::move(line);
}

// Asks on standard error and reads one line from the terminal without echo.
api::Result<std::string> Ask(int fd, std::string_view prompt) {
  // Descriptor 2 keeps the prompt out of standard output.
  WriteAll(2, prompt);
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return std::unexpected(ReadError("terminal"));
  // Starting from a copy keeps the other terminal settings as they are; `saved` stays untouched
  // for the restore after the read.
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH drops input that was typed but not yet read, so keys pressed before echo went off do
  // not become part of the password.
  if (::tcsetattr(fd, TCSAFLUSH, &quiet) != 0) return std::unexpected(ReadError("terminal"));
  // The result is held, not returned at once, so that echo also comes back after a failed read.
  auto line = ReadLine(fd);
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  // The Enter key was not echoed either; without this the next output would continue on the
  // prompt's line.
  WriteAll(2, "\n");
  return line;
}

}  // namespace

// Only descriptor 0 counts. A terminal on another descriptor is read like a pipe: one line, no
// prompt.
bool StdinTerminal(int fd) { return fd == 0 && ::isatty(fd) == 1; }

api::Result<std::string> ReadNewPassword(int fd) {
  if (StdinTerminal(fd)) {
    auto first = Ask(fd, "New web password: ");
    if (!first) return first;
    auto again = Ask(fd, "Again: ");
    if (!again) return again;
    // A mismatch ends the command; there is no loop that asks again.
    if (*first != *again) return std::unexpected(BadRequest("the two passwords differ", "run the command again"));
    return first;
  }
  auto line = ReadLine(fd);
  if (!line) return line;
  if (line->empty()) {
    return std::unexpected(BadRequest(
        "no password given", "type it when asked, or pipe it: printf '%s\\n' \"$PW\" | ostrel web password"));
  }
  return line;
}

void HumanWebPassword(std::string& out, const Value& v) {
  const auto& j = v.json();
  const std::string file = j.value("file", std::string());
  if (j.value("password_set", false)) {
    out += strfmt::Sprintf("web password set (%s); sessions signed in with the old one end\n", file);
  } else {
    out += strfmt::Sprintf("web password removed (%s); nobody can sign in to the web UI\n", file);
  }
}

api::Result<Value> WebPassword(const core::Context&, Env& env) {
  const std::string file = (std::filesystem::path(env.home()) / daemon::web::kWebPasswordFile).string();
  const bool dry = DryRun(env);
  WebPasswordInfo info;
  info.file = file;
  info.dry_run = dry;
  // Handled before ReadNewPassword, so removing a password asks for nothing and leaves standard
  // input unread.
  if (env.Bool("clear")) {
    if (!dry) {
      OSTREL_RETURN_IF_ERROR(daemon::web::SetWebPassword(env.home(), ""));
    }
    return Value::Of(info);
  }
  OSTREL_TRY_ASSIGN(auto password, ReadNewPassword(env.stdin_fd()));
  // A dry run answers as the real change would, the length rule included.
  OSTREL_RETURN_IF_ERROR(daemon::web::CheckWebPassword(password));
  // Set for a dry run too, so its answer matches that of a real change; only the write below is
  // skipped.
  info.password_set = true;
  if (!dry) {
    OSTREL_RETURN_IF_ERROR(daemon::web::SetWebPassword(env.home(), password));
  }
  return Value::Of(info);
}

namespace {

using rows::Switch;

std::vector<Command> WebPasswordRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "web",
      .verb = "password",
      .summary = "set the password of the LAN web UI (daemon run --web-addr); asks for it, or reads one line from "
                 "stdin",
      .flags = {Switch("clear", "remove the password: nobody can sign in")},
      .dry_run = true,
      .example = "ostrel web password",
      .local = true,
  });
  return r;
}

}  // namespace

// The row's noun and verb, joined by a space, spell the name the handler is registered under;
// change them together.
void RegisterWebPassword() {
  RegisterRows(WebPasswordRows());
  Register("web password", WebPassword, HumanWebPassword);
}

}  // namespace ostrel::cli
