#ifndef OSTREL_INTERNAL_CLI_DISPATCH_H_
#define OSTREL_INTERNAL_CLI_DISPATCH_H_

// The front end's parts over a given command table, so that tests can run
// them on small tables of their own. `Main` is Dispatch over Table().

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/failure/error.h"

namespace ostrel::cli {

// --- Flags ---

// A flag parser: long flags with one or two dashes, the value after "=" or
// as the next argument (switches only after "="), reading up to "--", a
// lone "-" or the first word. Errors are the parser's messages.
class FlagSet {
 public:
  // One flag and its value cell, holding its default.
  void Define(const std::string& name, FlagKind kind, const std::string& default_value = {});
  // Another name for the cell of `name` ("h" for "help").
  void Share(const std::string& other, const std::string& name);

  // The positional remainder, or the message of the first error.
  std::expected<std::vector<std::string>, std::string> Parse(const std::vector<std::string>& args);

  // The cell of a defined name (a shared name gives its target's cell).
  const Env::Cell& cell(const std::string& name) const;
  // The names given, as written ("h" and "help" apart).
  const std::set<std::string>& given() const { return given_; }
  // Every cell into the environment, and the given names.
  void Fill(Env& env) const;

 private:
  std::map<std::string, Env::Cell> cells_;
  std::map<std::string, std::string> shared_;  // name -> cell name
  std::set<std::string> given_;
};

// An integer as a flag reads it: decimal, 0x hex, 0o / leading-0 octal,
// 0b binary, an optional sign and "_" between digits. Errors: "parse
// error", "value out of range".
std::expected<std::int64_t, std::string> ParseFlagInt(std::string_view s);
// The boolean words "1 t T TRUE true True" and "0 f F FALSE false False".
std::expected<bool, std::string> ParseFlagBool(std::string_view s);

// "--no-X", "--X false" and friends of the row's on-off flags rewritten
// into "--X=false" forms the parser reads.
std::vector<std::string> OnOffArgs(const Command& row, std::vector<std::string> args);
// Values of enum-restricted flags that were given, checked in row order.
api::Result<void> CheckEnums(const Command& row, const Env& env);
// The values of every given list flag with accepted values, replaced by
// the pieces CheckEnums checked: split at commas, trimmed, empty ones
// dropped. Handlers and the service then see "wifi,ethernet" as two values.
void SplitEnumLists(const Command& row, Env& env);

// --- Finding rows ---

struct Found {
  const Command* row = nullptr;
  std::size_t used = 0;  // words the match took
};
// By noun and verb or alias (two or more words), else a verb-less row of
// the first word.
Found FindRow(const std::vector<Command>& table, const std::vector<std::string>& words);
// Rows with a verb whose noun is `noun` or with an alias "noun ...".
std::vector<const Command*> NounGroup(const std::vector<Command>& table, std::string_view noun);

// --- Help and schema ---

// The general help when `row` is null, else the command's help.
void PrintHelp(std::string& out, const std::vector<Command>& table, const Command* row);
void PrintGroupHelp(std::string& out, std::string_view noun, const std::vector<const Command*>& rows);
// The help word with the words after it; returns the exit status.
int HelpFor(const std::vector<Command>& table, int stdout_fd, int stderr_fd, bool json,
            const std::vector<std::string>& words);
// The schema document of the selection the env's --command, --noun and
// --brief ask for.
api::Result<Value> SchemaRun(const std::vector<Command>& table, const Env& env);
// The schema row. Its handler is bound by BuildTable over the finished
// table, so the row is the table's own and always in it.
Command SchemaRow();
// One row as schema writes it.
tree::Tree CommandJSON(const Command& row);

// --- Table build ---

struct Registration {
  RunFunc run;
  HumanFunc human;
};

// What Register has collected, by command name.
std::map<std::string, Registration>& Registry();

// The examples table by command name.
const std::map<std::string, std::vector<std::string>, std::less<>>& ExampleTable();

// The if-exists flag record and the commands that get it, in order.
FlagSpec IfExistsFlag();
const std::vector<std::string>& IfExistsCommands();
// `wrapped` with "not_found" turned into an unchanged change result when
// --if-exists is on. `dry_run`: the row has --dry-run.
RunFunc IfExistsWrapper(RunFunc wrapped, bool dry_run);
void AddIfExists(std::vector<Command>& rows);
void AddExamples(std::vector<Command>& rows, const std::map<std::string, std::vector<std::string>, std::less<>>& table);

// Binds registered handlers and renderers, gives rows without a handler
// the "unsupported" answer, then applies the if-exists and examples steps.
// `schema` gets SchemaRun over `*finished` unless registered otherwise.
std::vector<Command> BuildTable(std::vector<Command> rows, const std::map<std::string, Registration>& registered,
                                const std::vector<Command>* finished);

// --- Dispatch ---

struct DispatchOptions {
  // The data folder when --home is not given.
  std::function<failure::Result<std::string>()> default_home;
};

int Dispatch(const std::vector<Command>& table, const DispatchOptions& options, const std::vector<std::string>& args,
             int stdin_fd, int stdout_fd, int stderr_fd);

// The general help's core name and the program version.
std::string_view CoreName();

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_DISPATCH_H_
