// `listener add`: an extra local proxy port with its own rules or policy.

#include "internal/cli/commands/app_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/output.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::cli::commands {

namespace {

// The first line of `fd`, the secret a user gave.
api::Result<std::string> FirstLine(int fd, std::string_view name) {
  auto line = ReadFirstLine(fd);
  if (!line) return std::unexpected(api::NewError(api::kInternal, strfmt::Sprintf("read %s: %s", name, line.error().message)));
  return *std::move(line);
}

// The password of --password (only "-": the first line of stdin) or of
// --password-file (the file's first line). A password typed on the command
// line would be visible to every local user, so a literal is refused.
api::Result<std::string> Password(Env& env) {
  const std::string& dash = env.Str("password");
  const std::string& file = env.Str("password-file");
  if (!dash.empty() && dash != "-") {
    return std::unexpected(BadRequest("--password takes only - (the first line of standard input)",
                                      "pass --password - and write it on standard input, or --password-file FILE"));
  }
  if (!dash.empty() && !file.empty()) {
    return std::unexpected(BadRequest("both --password and --password-file given", "pass one of them"));
  }
  if (!dash.empty()) return FirstLine(env.stdin_fd(), "stdin");
  if (file.empty()) return std::string();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("open %s: %s", file, std::strerror(errno)),
                                         "--password-file names a file holding the password"));
  }
  auto line = FirstLine(fd, file);
  ::close(fd);
  return line;
}

api::Result<Value> AddListener(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto password, Password(env));
  const std::string& user = env.Str("user");
  if (user.empty() != password.empty()) return std::unexpected(BadRequest("pass both --user and --password"));

  api::ListenerSet req;
  req.listener.name = env.Str("name");
  req.listener.type = env.Str("type");
  req.listener.listen = env.Str("listen");
  req.listener.rules = env.Str("rules");
  req.listener.policy = env.Str("policy");
  if (!user.empty()) req.listener.users.push_back({user, std::move(password)});
  req.dry_run = DryRun(env);
  return Do<api::Change>(ctx, env, api::routes::kPostListenersSet, req);
}

}  // namespace

void RegisterListenerAdd() { Register("listener add", AddListener); }

}  // namespace ostrel::cli::commands
