// `listener add`: an extra local proxy port with its own rules or policy.

#include "internal/cli/commands/app_listener.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/network.h"
#include "internal/cli/call.h"
#include "internal/cli/cli.h"
#include "internal/cli/commands/format.h"
#include "internal/cli/output.h"
#include "internal/cli/rows.h"
#include "internal/cli/rows_build.h"
#include "internal/failure/try.h"
#include "internal/profile/choices.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::cli::commands {

namespace {

// The first line of `fd`, the secret a user gave.
api::Result<std::string> FirstLine(int fd, std::string_view name) {
  // Only the message of the read error is kept. It is wrapped with `name`, so the user sees which
  // source failed: "stdin", or the path given to --password-file.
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
  // This test comes before either source is touched, so a refused literal neither consumes stdin
  // nor opens a file. An empty --password counts as not given.
  if (!dash.empty() && dash != "-") {
    return std::unexpected(BadRequest("--password takes only - (the first line of standard input)",
                                      "pass --password - and write it on standard input, or --password-file FILE"));
  }
  if (!dash.empty() && !file.empty()) {
    return std::unexpected(BadRequest("both --password and --password-file given", "pass one of them"));
  }
  if (!dash.empty()) return FirstLine(env.stdin_fd(), "stdin");
  // Giving neither flag is not an error at this point: the empty string means "no password", and
  // AddListener decides whether that fits with --user.
  if (file.empty()) return std::string();
  // O_CLOEXEC keeps the descriptor of the password file from being inherited by a program this
  // process might exec.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(api::NewError(api::kNotFound, strfmt::Sprintf("open %s: %s", file, std::strerror(errno)),
                                         "--password-file names a file holding the password"));
  }
  // The result is held in a variable so that the descriptor is closed whether the read succeeded
  // or failed. Returning FirstLine directly would skip the close.
  auto line = FirstLine(fd, file);
  ::close(fd);
  return line;
}

// Builds one request from the flags and posts it. Everything about the password is settled first,
// so a bad combination or an unreadable file ends the command before any call to the service.
api::Result<Value> AddListener(const core::Context& ctx, Env& env) {
  OSTREL_TRY_ASSIGN(auto password, Password(env));
  const std::string& user = env.Str("user");
  // Comparing the two "empty" results is an exclusive or: both given or both missing passes, one
  // alone is refused. A password source whose first line is empty counts as missing, so --user me
  // with "\n" on stdin is refused too.
  if (user.empty() != password.empty()) return std::unexpected(BadRequest("pass both --user and --password"));

  api::ListenerSet req;
  req.listener.name = env.Str("name");
  req.listener.type = env.Str("type");
  req.listener.listen = env.Str("listen");
  req.listener.rules = env.Str("rules");
  req.listener.policy = env.Str("policy");
  // Without a user the list stays empty and the request carries no users. The password is moved
  // because this is its last use.
  if (!user.empty()) req.listener.users.push_back({user, std::move(password)});
  req.dry_run = DryRun(env);
  // The typed request is sent as it is unless --open was given. With --open it is first encoded to
  // a tree, because the key has to sit at the top level, beside "listener" and not inside it:
  // {"listener":{...},"open":true}.
  if (!env.Bool("open")) return Do<api::Change>(ctx, env, api::routes::kPostListenersSet, req);
  tree::Tree body = tree::Encode(req, tree::Form::kJSON);
  body["open"] = true;
  return Do<api::Change>(ctx, env, api::routes::kPostListenersSet, body);
}

api::Result<Value> ListListeners(const core::Context& ctx, Env& env) {
  // The query string is joined to the path by hand, so the call below passes method and path
  // separately instead of the route constant.
  const std::string path = std::string(api::routes::kGetListeners.path) + (env.Bool("secrets") ? "?secrets=true" : "");
  return Do<api::ListenerList>(ctx, env, api::routes::kGetListeners.method, path);
}

api::Result<Value> RemoveListener(const core::Context& ctx, Env& env) {
  api::ListenerRemove req{.name = env.Str("name"), .dry_run = DryRun(env)};
  return Do<api::Change>(ctx, env, api::routes::kPostListenersRemove, req);
}

void HumanListeners(std::string& out, const Value& v) {
  Render<api::ListenerList>(out, v, [&](const api::ListenerList& list) {
    if (list.listeners.empty()) out += "no listeners\n";
    for (const profile::Listener& l : list.listeners) {
      // A sub-rule table is shown in preference to a policy when a listener has both: rules
      // "office" with policy "HK" prints "sub-rules office". With neither, connections follow the
      // main rules.
      const std::string route = !l.rules.empty()    ? "sub-rules " + l.rules
                                : !l.policy.empty() ? "policy " + l.policy
                                                    : "main rules";
      const std::string users = l.users.empty() ? "" : strfmt::Sprintf("  %d user(s)", l.users.size());
      // The widths are minimums, not limits. A name longer than 16 characters is printed whole and
      // pushes the later columns to the right. `users` brings its own leading spaces, so a
      // listener without users ends right after its route.
      out += strfmt::Sprintf("%-16s %-6s %-22s %s%s\n", l.name, l.type, l.listen, route, users);
    }
    if (!list.sub_rules.empty()) out += "sub-rule tables: " + text::Join(list.sub_rules, ", ") + "\n";
    for (const std::string& w : list.warnings) out += "warning: " + w + "\n";
  });
}

// --- the rows of these commands ---

using rows::Need;
using rows::OneOf;
using rows::Switch;
using rows::Text;

// Declares flags, help text and examples; the handlers are attached later by name. The two
// changing commands name HumanChange here, while "list" gets its own printer at registration.
std::vector<Command> ListenerRows() {
  std::vector<Command> r;
  r.push_back({
      .noun = "listener",
      .verb = "list",
      .summary = "list listeners (extra local proxy ports with their own rules or policy); passwords hidden",
      .flags = {Switch("secrets", "include the users' passwords")},
  });
  // A password on the command line is visible to other local users: it
  // comes from stdin or a file only.
  r.push_back({
      .noun = "listener",
      .verb = "add",
      .summary = "add a listener, or replace the one with this name: a local port (mixed, socks or http) whose "
                 "connections use a sub-rule table (--rules), one policy (--policy) or, with neither, the main rules; "
                 "saves a recovery point first",
      .flags =
          {
              Need(Text("name", "listener name (letters, digits, - or _); IN-NAME rules use it")),
              OneOf(Text("type", "mixed (HTTP and SOCKS5), socks or http", "mixed"), profile::kListenerTypes),
              Need(Text("listen",
                        "address:port; 127.0.0.1:7920 for this computer, 0.0.0.0:7920 to let other devices use it")),
              Text("rules", "a sub-rule table (sub_rules in the profile); without a MATCH it falls back to the main "
                            "rules"),
              Text("policy", "send every connection to this node, group, DIRECT or REJECT"),
              Text("user", "ask for this username (with --password)"),
              Text("password", "the user's password: - reads it from the first line of stdin (never on the command "
                               "line)"),
              Text("password-file", "read the user's password from this file's first line"),
              Switch("open", "let every device that reaches the address use it without a password (needed for a "
                             "listener other devices can reach and that has no user)"),
          },
      .dry_run = true,
      .example = "ostrel listener add --name work --listen 127.0.0.1:7920 --rules work",
      .examples = {"printf '%s\\n' \"$PW\" | ostrel listener add --name game --type socks --listen 0.0.0.0:7921 "
                   "--policy Auto --user player --password - --dry-run"},
      .human = HumanChange,
  });
  r.push_back({
      .noun = "listener",
      .verb = "remove",
      .summary = "remove a listener; refused, listing them, while IN-NAME rules still name it",
      .flags = {Need(Text("name", "listener name"))},
      .dry_run = true,
      .human = HumanChange,
  });
  return r;
}

}  // namespace

// Each string passed to Register is a row's noun and verb joined by a space. Renaming a command
// therefore means changing both the row and the matching line here.
void RegisterListenerAdd() {
  RegisterRows(ListenerRows());
  Register("listener add", AddListener);
  Register("listener list", ListListeners, HumanListeners);
  Register("listener remove", RemoveListener);
}

}  // namespace ostrel::cli::commands
