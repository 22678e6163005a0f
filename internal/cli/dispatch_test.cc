/*
 * Runs whole command lines through Dispatch over a small table and compares the exit status,
 * stdout and stderr. The Fixture's handlers echo the flags and the folder they received, so the
 * output shows what the parsing and checking steps passed on. Most tests are tables of Case values
 * fed to Check, which builds a new Fixture each time and captures both streams; as a capture is
 * not a terminal, JSON is expected there. Terminal output, a malformed raw answer and signal
 * handling have tests of their own.
 */
#include "internal/cli/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "internal/cli/dispatch_testing.h"
#include "internal/tree/tree.h"
#include "internal/version/version.h"

namespace ostrel::cli {
namespace {

using testing::Capture;
using testing::SmallTable;

// The small table with handlers that answer what they were given.
struct Fixture {
  // The handlers capture `this`, so a Fixture must stay where it was built: a copy's handlers
  // would still count calls in the first one.
  std::vector<Command> table = SmallTable();
  int calls = 0;
  // Keys out of order on purpose: the expected output has "a" before "b", which shows that raw
  // answers are parsed and formatted again, not passed through.
  std::string raw = R"({"b":2,"a":1})";

  Fixture() {
    for (auto& row : table) {
      const std::string name = row.Name();
      // The name is captured by value because the loop's variable is gone when the handler runs.
      row.run = [this, name](const core::Context&, Env& env) -> api::Result<Value> {
        ++calls;
        if (name == "status") return Value::Json({{"brief", env.Bool("brief")}});
        if (name == "node list") return Value::Json({{"limit", env.Int("limit")}, {"q", env.Str("q")}});
        if (name == "conn list") return Value::Raw(raw);
        // This error is expected to end in exit status 3, which sets it apart from usage errors
        // (2) and internal ones (1).
        if (name == "conn close") return std::unexpected(api::NewError("not_found", "no connection \"x\""));
        if (name == "settings set") {
          tree::Tree out = {{"allow-lan", env.Str("allow-lan")}, {"dns", env.Strs("dns")}};
          // Written only when given, so a test can tell an empty list that was given from a flag
          // that was left out.
          if (env.Has("tag")) out["tag"] = env.Strs("tag");
          return Value::Json(std::move(out));
        }
        if (name == "override move") return Value::Json({{"to", env.Int("to")}});
        if (name == "helper status") return Value::Json({{"home", env.home()}});
        if (name == "schema") return SchemaRun(table, env);
        return Value();
      };
    }
    // "status" gets a renderer for people, while "node list" is left without one to test the
    // fall-back to JSON on a terminal.
    for (auto& row : table) {
      if (row.Name() == "status") {
        row.human = [](std::string& out, const Value& v) { out += "brief=" + v.json()["brief"].dump() + "\n"; };
      }
    }
  }
};

// With ok = false the lookup of the default folder fails, which shows whether a command line needs
// that lookup at all.
DispatchOptions Home(bool ok = true) {
  DispatchOptions o;
  o.default_home = [ok]() -> failure::Result<std::string> {
    if (ok) return std::string("/default/home");
    return failure::Fail("cannot find the user config dir");
  };
  return o;
}

// An empty message means that stderr must be empty, whatever the status: a dry run ends with 10
// and no error. An empty suggestion is not compared, so a case can leave it out.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;  // stdout exactly, or its first line when `out_prefix`
  std::string message = {};
  std::string suggestion = {};
  bool out_prefix = false;
};

std::string FirstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// Handler calls are counted per case, because the Fixture is new each time. home_ok is handed on
// to Home.
void Check(const Case& c, bool home_ok = true) {
  Fixture f;
  Capture out, err;
  const std::string where = ::testing::PrintToString(c.args);
  EXPECT_EQ(Dispatch(f.table, Home(home_ok), c.args, 0, out.fd(), err.fd()), c.status) << where;
  const std::string stdout_text = out.Text();
  // Help texts are compared by their first line only, so changes further down do not break these
  // cases.
  EXPECT_EQ(c.out_prefix ? FirstLine(stdout_text) : stdout_text, c.out) << where;
  const std::string stderr_text = err.Text();
  if (c.message.empty()) {
    EXPECT_EQ(stderr_text, "") << where;
    return;
  }
  // One JSON line on stderr, nothing else.
  ASSERT_FALSE(stderr_text.empty()) << where;
  // The first newline has to be the last character, which rules out both a second line and a
  // missing line end.
  EXPECT_EQ(stderr_text.find('\n'), stderr_text.size() - 1) << where;
  auto e = tree::ReadJSON(stderr_text);
  ASSERT_TRUE(e.has_value()) << where << ": " << stderr_text;
  if (c.status == 2) {
    EXPECT_EQ((*e)["error"], "bad_request") << where;
  }
  EXPECT_EQ((*e)["message"], c.message) << where;
  if (!c.suggestion.empty()) {
    EXPECT_EQ((*e)["suggestion"], c.suggestion) << where;
  }
  // A usage error never reaches a handler.
  if (c.status == 2) {
    EXPECT_EQ(f.calls, 0) << where;
  }
}

constexpr std::string_view kGlobal =
    "global flags are --home, --json and --help, before the command; run `ostrel --help`";

TEST(DispatchTest, WordsHelpAndVersion) {
  const std::string help = "ostrel — an agent-friendly proxy client (ostrel-core core)";
  const std::string version = "{\n  \"version\": \"" + std::string(version::kVersion) + "\"\n}\n";
  // --version wins over --help, and both win over the words after them, even unknown ones like
  // "bogus". Global flags count only before the command, so `node list --json` is refused as an
  // unknown flag of that command. A command's own help comes before its argument checks: `override
  // move -h stray` succeeds despite the stray word.
  const Case cases[] = {
      {{}, 0, help, {}, {}, true},
      {{"--help", "node", "list"}, 0, help, {}, {}, true},
      {{"-h", "bogus"}, 0, help, {}, {}, true},
      {{"--version", "node", "list"}, 0, version},
      {{"--version", "--help"}, 0, version},
      {{"help"}, 0, help, {}, {}, true},
      {{"help", "node"}, 0, "ostrel node — 2 commands", {}, {}, true},
      {{"help", "connection", "list"}, 0, "ostrel conn list — open connections", {}, {}, true},
      {{"help", "node", "list", "x"}, 2, "", "no help for \"node list x\"", "run `ostrel --help` for the commands"},
      {{"node", "--help"}, 0, "ostrel node — 2 commands", {}, {}, true},
      {{"connection", "-h"}, 0, "ostrel connection — 2 commands", {}, {}, true},
      {{"node", "remove", "--help"}, 0, "ostrel node remove — remove lines", {}, {}, true},
      {{"override", "move", "-h", "stray"}, 0, "ostrel override move — move an override", {}, {}, true},
      {{"--bogus"}, 2, "", "flag provided but not defined: -bogus", std::string(kGlobal)},
      {{"--home"}, 2, "", "flag needs an argument: -home", std::string(kGlobal)},
      {{"--json=maybe", "status"},
       2,
       "",
       "invalid boolean value \"maybe\" for -json: parse error",
       std::string(kGlobal)},
      {{"node", "list", "--json"}, 2, "", "flag provided but not defined: -json", "run `ostrel node list --help`"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DispatchTest, FindingTheRow) {
  // A flag right after a noun counts as a missing verb, while another word makes the whole line an
  // unknown command. "connection" exists only through aliases, yet its hint lists the verbs and
  // repeats the noun as typed. After "--" even "--x" is a plain argument, which commands refuse.
  const Case cases[] = {
      {{"node"}, 2, "", "\"node\" needs a verb", "verbs: list, remove; run `ostrel node --help`"},
      {{"node", "--q", "x"}, 2, "", "\"node\" needs a verb", "verbs: list, remove; run `ostrel node --help`"},
      {{"node", "bogus", "--x"},
       2,
       "",
       "unknown command \"node bogus --x\"",
       "verbs: list, remove; run `ostrel node --help`"},
      {{"connection"}, 2, "", "\"connection\" needs a verb", "verbs: list, close; run `ostrel connection --help`"},
      {{"bogus", "x"}, 2, "", "unknown command \"bogus x\"", "run `ostrel --help` or `ostrel schema`"},
      {{"status", "word"},
       2,
       "",
       "unexpected argument \"word\"",
       "values go in long flags; run `ostrel status --help`"},
      {{"status", "--brief", "--", "--x"}, 2, "", "unexpected argument \"--x\""},
      {{"status", "--brief"}, 0, "{\n  \"brief\": true\n}\n"},
      {{"--json", "status"}, 0, "{\n  \"brief\": false\n}\n"},
      {{"connection", "list"}, 0, "{\n  \"a\": 1,\n  \"b\": 2\n}\n"},
      {{"version"}, 0, ""},  // no value prints nothing
  };
  for (const auto& c : cases) Check(c);
}

TEST(DispatchTest, FlagChecks) {
  // Integers follow their prefix: "010" is octal and gives 8, "0x10" gives 16. On-off flags arrive
  // as the strings "true" and "false", and as "" when not given. A switch takes a following word
  // only if it is a boolean, so "maybe" is left over as a stray argument, and
  // `--no-allow-lan=true` is not rewritten at all.
  const Case cases[] = {
      {{"node", "remove"}, 2, "", "--name is required", "run `ostrel node remove --help`"},
      {{"conn", "close", "--id="}, 2, "", "--id is required", "run `ostrel conn close --help`"},
      {{"conn", "close", "--id", " "}, 3, "", "no connection \"x\""},  // spaces count as given
      {{"override", "move"}, 2, "", "--to is required", "run `ostrel override move --help`"},
      {{"override", "move", "--to", "0"}, 0, "{\n  \"to\": 0\n}\n"},
      {{"override", "move", "--to", "010"}, 0, "{\n  \"to\": 8\n}\n"},
      {{"override", "move", "--to=0x10"}, 0, "{\n  \"to\": 16\n}\n"},
      {{"override", "move", "--to", "ten"},
       2,
       "",
       "invalid value \"ten\" for flag -to: parse error",
       "run `ostrel override move --help`"},
      {{"node", "list"}, 0, "{\n  \"limit\": 20,\n  \"q\": \"\"\n}\n"},
      {{"settings", "set", "--accent", "pink"},
       2,
       "",
       "--accent \"pink\": want mist, sage",
       "--accent takes mist|sage"},
      {{"settings", "set", "--tag", "a,c"}, 2, "", "--tag \"c\": want a, b", "--tag takes a|b"},
      // The handler gets the pieces the check passed; a list without accepted
      // values keeps its commas.
      {{"settings", "set", "--tag", " a , b", "--tag", ",a,", "--dns", "x,y"},
       0,
       "{\n  \"allow-lan\": \"\",\n  \"dns\": [\n    \"x,y\"\n  ],\n  \"tag\": [\n    \"a\",\n    \"b\",\n    \"a\"\n  ]\n}\n"},
      {{"settings", "set", "--tag", ""}, 0, "{\n  \"allow-lan\": \"\",\n  \"dns\": [],\n  \"tag\": []\n}\n"},
      // A required on-off flag is not enforced.
      {{"settings", "set"}, 0, "{\n  \"allow-lan\": \"\",\n  \"dns\": []\n}\n"},
      {{"settings", "set", "--no-allow-lan", "--dns", "a,b", "--dns", "c"},
       0,
       "{\n  \"allow-lan\": \"false\",\n  \"dns\": [\n    \"a,b\",\n    \"c\"\n  ]\n}\n"},
      {{"settings", "set", "-allow-lan", "False"}, 0, "{\n  \"allow-lan\": \"false\",\n  \"dns\": []\n}\n"},
      {{"settings", "set", "--allow-lan"}, 0, "{\n  \"allow-lan\": \"true\",\n  \"dns\": []\n}\n"},
      {{"settings", "set", "--allow-lan", "maybe"}, 2, "", "unexpected argument \"maybe\""},
      {{"settings", "set", "--allow-lan="}, 2, "", "invalid boolean value \"\" for -allow-lan: want true or false"},
      {{"settings", "set", "--no-allow-lan=true"}, 2, "", "flag provided but not defined: -no-allow-lan"},
      {{"status", "--dry-run"}, 2, "", "flag provided but not defined: -dry-run"},
  };
  for (const auto& c : cases) Check(c);
}

TEST(DispatchTest, DryRunsAndFailures) {
  // Status 10 marks a dry run that succeeded; `--dry-run=false` counts as a normal run. A failing
  // handler keeps its own status, so the last case gives 3 and not 10.
  const Case cases[] = {
      {{"node", "remove", "--name", "a", "--dry-run"}, 10, ""},
      {{"node", "remove", "--name", "a", "--dry-run=false"}, 0, ""},
      {{"node", "remove", "--name", "a"}, 0, ""},
      {{"conn", "close", "--id", "x", "--dry-run"}, 3, "", "no connection \"x\""},
  };
  for (const auto& c : cases) Check(c);
}

// The handler itself succeeds here; the failure comes when Dispatch formats the value. The empty
// stdout shows that nothing is written before formatting has worked.
TEST(DispatchTest, RawAnswerThatIsNotJSONIsAnInternalError) {
  Fixture f;
  f.raw = "<html>oops</html>";
  Capture out, err;
  EXPECT_EQ(Dispatch(f.table, Home(), {"conn", "list"}, 0, out.fd(), err.fd()), 1);
  EXPECT_EQ(out.Text(), "");
  auto e = tree::ReadJSON(err.Text());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)["error"], "internal");
}

// The cases that pass false make the default lookup fail, so their success with --home proves that
// a given folder is used without it.
TEST(DispatchTest, DataFolder) {
  Check({{"helper", "status"}, 0, "{\n  \"home\": \"/default/home\"\n}\n"});
  Check({{"--home", "/given", "helper", "status"}, 0, "{\n  \"home\": \"/given\"\n}\n"}, false);
  // Without a default folder only the helper commands go on.
  Check({{"helper", "status"}, 0, "{\n  \"home\": \"\"\n}\n"}, false);
  // Status 1, not 2: a missing default folder is an internal failure, not a usage error.
  Check({{"status"}, 1, "", "cannot find the user config dir"}, false);
  Check({{"--home", "/given", "status"}, 0, "{\n  \"brief\": false\n}\n"}, false);
}

// Only stdout is a terminal here and stderr is a plain capture, so these cases also show that
// stdout decides the form of error messages.
TEST(DispatchTest, TerminalOutput) {
  struct TermCase {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // Errors read "error: ... hint: ..." on a terminal and become one JSON line with --json. In the
  // `--bogus -json` case the parser stops at the first flag, so the JSON form depends on
  // Dispatch's search of the raw arguments.
  const TermCase cases[] = {
      {{"status"}, 0, "brief=false\n", ""},
      {{"--json", "status"}, 0, "{\n  \"brief\": false\n}\n", ""},
      {{"node", "list", "--q", "<&>"}, 0, "{\n  \"limit\": 20,\n  \"q\": \"<&>\"\n}\n", ""},  // no renderer: JSON
      {{"node"}, 2, "", "error: \"node\" needs a verb\nhint: verbs: list, remove; run `ostrel node --help`\n"},
      {{"--bogus"}, 2, "", "error: flag provided but not defined: -bogus\nhint: " + std::string(kGlobal) + "\n"},
      {{"--bogus", "-json"},
       2,
       "",
       "{\"error\":\"bad_request\",\"message\":\"flag provided but not defined: -bogus\",\"suggestion\":\"" +
           std::string(kGlobal) + "\",\"retryable\":false}\n"},
      {{"--json", "node"},
       2,
       "",
       "{\"error\":\"bad_request\",\"message\":\"\\\"node\\\" needs a verb\",\"suggestion\":\"verbs: list, remove; "
       "run `ostrel node --help`\",\"retryable\":false}\n"},
  };
  for (const auto& c : cases) {
    // Handlers capture their Fixture, so each case builds its own, as Check does.
    Fixture f;
    testing::Terminal term;
    Capture err;
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(Dispatch(f.table, Home(), c.args, 0, term.fd(), err.fd()), c.status) << where;
    EXPECT_EQ(term.Text(), c.out) << where;
    EXPECT_EQ(err.Text(), c.err) << where;
  }
}

// Dispatch has to install its handlers before the command runs and put the defaults back
// afterwards; both halves are checked in this one process.
TEST(DispatchTest, SignalsCancelOnceThenRestoreDefaults) {
  // A row without a verb, so the single word "wait" finds it.
  std::vector<Command> table = {testing::Row("wait", "", "waits for an interrupt")};
  bool cancelled = false;
  table[0].run = [&](const core::Context& ctx, Env&) -> api::Result<Value> {
    raise(SIGINT);
    // The cancel happens on the watcher's thread, some time after raise returns, so the test
    // polls: 500 rounds of 10 ms, about 5 s at most.
    for (int i = 0; i < 500 && !ctx.Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancelled = ctx.Done();
    raise(SIGTERM);  // absorbed: the process goes on
    raise(SIGINT);
    // Gives the watcher time to read the two extra signals while the command still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return Value();
  };
  Capture out, err;
  EXPECT_EQ(Dispatch(table, Home(), {"wait"}, 0, out.fd(), err.fd()), 0);
  EXPECT_TRUE(cancelled);
  // A null new action makes sigaction report the current handling without changing it.
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

}  // namespace
}  // namespace ostrel::cli
