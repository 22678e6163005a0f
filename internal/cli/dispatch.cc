/*
 * Turns one command line into one exit status. Dispatch parses the global flags, finds the row
 * with FindRow, parses that row's own flags into an Env, checks them, settles the data folder and
 * only then calls the handler. While the handler runs, a SignalWatcher turns SIGINT and SIGTERM
 * into a cancelled context. Results go to stdout and errors to stderr, as JSON when asked for or
 * when stdout is not a terminal.
 */
#include "internal/cli/dispatch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "internal/cli/output.h"
#include "internal/core/context.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/version/version.h"

namespace ostrel::cli {

// All rows are tried with two words before one word is tried, so a "node list" row wins over a
// plain "node" row. {"status", "word"} matches the verb-less "status" with used = 1, which leaves
// "word" for the flag parser. The result points into `table`, which must outlive it.
Found FindRow(const std::vector<Command>& table, const std::vector<std::string>& words) {
  // An empty second word would equal the empty verb of a verb-less row and be swallowed as part of
  // the match.
  if (words.size() >= 2 && !words[1].empty()) {
    const std::string pair = words[0] + " " + words[1];
    for (const auto& row : table) {
      if (row.noun == words[0] && row.verb == words[1]) return {&row, 2};
      if (std::find(row.aliases.begin(), row.aliases.end(), pair) != row.aliases.end()) return {&row, 2};
    }
  }
  if (!words.empty()) {
    for (const auto& row : table) {
      if (row.verb.empty() && row.noun == words[0]) return {&row, 1};
    }
  }
  return {};
}

// The prefix ends in a space so that "conn" does not take in an alias such as "connection list". A
// row is listed once however many aliases match, in table order, which is also the order of the
// verbs in the usage hint.
std::vector<const Command*> NounGroup(const std::vector<Command>& table, std::string_view noun) {
  const std::string prefix = std::string(noun) + " ";
  std::vector<const Command*> out;
  for (const auto& row : table) {
    if (row.verb.empty()) continue;
    bool in = row.noun == noun;
    for (const auto& a : row.aliases) in = in || a.starts_with(prefix);
    if (in) out.push_back(&row);
  }
  return out;
}

namespace {

// Cancels the context on the first SIGINT or SIGTERM and absorbs later
// ones; default handling comes back when it goes. The handler only writes
// a byte to a pipe; a thread of its own does the cancelling.
class SignalWatcher {
 public:
  explicit SignalWatcher(core::Context ctx) {
    // Without a pipe there is no thread and no handler: signals keep the handling they had, and
    // the destructor returns early.
    if (pipe2(fds_, O_CLOEXEC) != 0) return;
    // Set before the handlers are installed, so the first signal already has somewhere to write.
    // Bytes that arrive before the thread runs wait in the pipe.
    pipe_write = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    // Lets system calls that can be restarted go on after the handler instead of failing with
    // EINTR in the command's code.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    thread_ = std::thread([this, ctx = std::move(ctx)] {
      bool cancelled = false;
      for (;;) {
        char b;
        const ssize_t n = ::read(fds_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 'q') return;
        // Later signals are still read, which keeps the pipe drained, but do nothing more.
        if (!cancelled) {
          cancelled = true;
          ctx.Cancel();
        }
      }
    });
  }
  // Default handling returns first, then 'q' ends the thread, and the pipe is closed only after
  // the join, as the thread reads from it until then.
  ~SignalWatcher() {
    if (!thread_.joinable()) return;
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const char q = 'q';
    while (::write(fds_[1], &q, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    pipe_write = -1;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static void OnSignal(int) {
    // The handler may interrupt code between a failed call and its look at errno, so errno is put
    // back. write is async-signal-safe; cancelling the context from here might take locks.
    const int saved = errno;
    const char s = 's';
    if (pipe_write >= 0) (void)!::write(pipe_write, &s, 1);
    errno = saved;
  }

  // Static because a signal handler gets no object. It also means that only one watcher can be
  // active at a time.
  static inline volatile sig_atomic_t pipe_write = -1;
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

std::string Joined(const std::vector<std::string>& words) { return text::Join(words, " "); }

int Usage(int stderr_fd, bool json, std::string message, std::string suggestion) {
  return Fail(stderr_fd, json, BadRequest(std::move(message), std::move(suggestion)));
}

}  // namespace

int Dispatch(const std::vector<Command>& table, const DispatchOptions& options, const std::vector<std::string>& args,
             int stdin_fd, int stdout_fd, int stderr_fd) {
  // 1-3: global flags and the output mode.
  FlagSet global;
  global.Define("home", FlagKind::kString);
  global.Define("json", FlagKind::kBool);
  global.Define("help", FlagKind::kBool);
  global.Share("h", "help");
  global.Define("version", FlagKind::kBool);
  const bool terminal = IsTerminal(stdout_fd);
  auto rest = global.Parse(args);
  if (!rest) {
    // The failed parse leaves no dependable "json" cell, so the raw arguments are searched for the
    // switch, wherever it stands.
    const bool json = !terminal || std::any_of(args.begin(), args.end(),
                                               [](const std::string& a) { return a == "--json" || a == "-json"; });
    return Usage(stderr_fd, json, rest.error(),
                 "global flags are --home, --json and --help, before the command; run `ostrel --help`");
  }
  const bool json = global.cell("json").on || !terminal;

  // 4-6: version, general help, the help word.
  if (global.cell("version").on) {
    if (json) {
      WriteJSON(stdout_fd, Value::Json(tree::Tree{{"version", std::string(version::kVersion)}}));
    } else {
      WriteAll(stdout_fd, "ostrel " + std::string(version::kVersion) + "\n");
    }
    return 0;
  }
  const std::vector<std::string>& words = *rest;
  if (global.cell("help").on || words.empty()) {
    std::string out;
    PrintHelp(out, table, nullptr);
    WriteAll(stdout_fd, out);
    return 0;
  }
  if (words[0] == "help") {
    return HelpFor(table, stdout_fd, stderr_fd, json, std::vector<std::string>(words.begin() + 1, words.end()));
  }

  // 7-8: the row.
  const Found found = FindRow(table, words);
  if (found.row == nullptr) {
    const auto group = NounGroup(table, words[0]);
    if (group.empty()) {
      return Usage(stderr_fd, json, strfmt::Sprintf("unknown command %q", Joined(words)),
                   "run `ostrel --help` or `ostrel schema`");
    }
    // The global parser stops at the first word, so the flag in `node --help` arrives here as the
    // second word.
    if (words.size() == 2 && (words[1] == "--help" || words[1] == "-h")) {
      std::string out;
      PrintGroupHelp(out, words[0], group);
      WriteAll(stdout_fd, out);
      return 0;
    }
    std::vector<std::string> verbs;
    for (const Command* r : group) verbs.push_back(r->verb);
    std::string message = words.size() == 1 || words[1].starts_with("-")
                              ? strfmt::Sprintf("%q needs a verb", words[0])
                              : strfmt::Sprintf("unknown command %q", Joined(words));
    return Usage(stderr_fd, json, std::move(message),
                 strfmt::Sprintf("verbs: %s; run `ostrel %s --help`", text::Join(verbs, ", "), words[0]));
  }
  const Command& row = *found.row;
  const std::string name = row.Name();
  const std::string see_help = "run `ostrel " + name + " --help`";

  // 9-11: the command's flags.
  FlagSet flags;
  // Unlike the global flags, "help" and "h" get separate cells here, so both are tested below.
  for (const auto& f : row.flags) flags.Define(f.name, f.kind, f.default_value);
  if (row.dry_run) flags.Define("dry-run", FlagKind::kBool);
  flags.Define("help", FlagKind::kBool);
  flags.Define("h", FlagKind::kBool);
  auto positional = flags.Parse(
      OnOffArgs(row, std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(found.used), words.end())));
  if (!positional) return Usage(stderr_fd, json, positional.error(), see_help);
  // The data folder stays empty until the checks are over, so help and usage errors work where no
  // folder can be found.
  Env env("", stdin_fd, stdout_fd, json);
  flags.Fill(env);

  // 12-15: help, then the checks.
  if (env.Bool("help") || env.Bool("h")) {
    std::string out;
    PrintHelp(out, table, &row);
    WriteAll(stdout_fd, out);
    return 0;
  }
  if (!positional->empty()) {
    return Usage(stderr_fd, json, strfmt::Sprintf("unexpected argument %q", positional->front()),
                 "values go in long flags; " + see_help);
  }
  // Strings and lists count as missing when empty, even if given: "--id=" is refused, "--id ' '"
  // is not. "--to 0" passes because ints go by presence. Kinds without a case, such as switches,
  // are not enforced.
  for (const auto& f : row.flags) {
    if (!f.required) continue;
    bool missing = false;
    switch (f.kind) {
      case FlagKind::kString: missing = env.Str(f.name).empty(); break;
      case FlagKind::kStrings: missing = env.Strs(f.name).empty(); break;
      // An int has no empty value: it is missing when not given.
      case FlagKind::kInt: missing = !env.Has(f.name); break;
      default: break;
    }
    if (missing) return Usage(stderr_fd, json, "--" + f.name + " is required", see_help);
  }
  // Checks before splitting, so an error can be raised on the values as given; afterwards " a , b"
  // reaches the handler as "a" and "b".
  if (auto r = CheckEnums(row, env); !r) return Fail(stderr_fd, json, r.error());
  SplitEnumLists(row, env);

  // 16: the data folder.
  std::string home = global.cell("home").text;
  // The default is looked up only without --home. If that fails, "helper" commands go on with an
  // empty folder and the others stop here.
  if (home.empty()) {
    failure::Result<std::string> d =
        options.default_home ? options.default_home() : failure::Fail("no default data folder");
    if (d) {
      home = std::move(*d);
    } else if (row.noun != "helper") {
      return Fail(stderr_fd, json, api::Internal(d.error()));
    }
  }
  env.SetHome(std::move(home));

  // 17-19: run and print.
  api::Result<Value> result;
  {
    // The block ends the watcher before anything is printed, so Ctrl-C during output stops the
    // process in the default way.
    const core::Context ctx = core::Context().WithCancel();
    SignalWatcher watcher(ctx);
    if (row.run) {
      result = row.run(ctx, env);
    } else {
      result = std::unexpected(Unsupported(name));
    }
  }
  if (!result) return Fail(stderr_fd, json, result.error());
  if (!result->empty()) {
    // Even on a terminal, a row without a renderer prints JSON. The text is complete before the
    // first write, so a value that cannot be formatted leaves stdout empty.
    if (json || !row.human) {
      auto text = FormatJSON(*result);
      if (!text) return Fail(stderr_fd, json, text.error());
      WriteAll(stdout_fd, *text);
    } else {
      std::string out;
      row.human(out, *result);
      WriteAll(stdout_fd, out);
    }
  }

  // 20: the status.
  return row.dry_run && env.Bool("dry-run") ? 10 : 0;
}

}  // namespace ostrel::cli
