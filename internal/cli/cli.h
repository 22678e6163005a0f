#ifndef OSTREL_INTERNAL_CLI_CLI_H_
#define OSTREL_INTERNAL_CLI_CLI_H_

// The `ostrel` front end: one command per process. `Main` finds the row of
// the command table, parses its flags, runs its handler and prints the
// value as JSON (stdout not a terminal, or --json) or through the row's
// text renderer.
//
//   cli::NewCore = [] { return std::make_shared<inproc::Core>(); };
//   commands::RegisterAll();
//   return cli::Main(args, 0, 1, 2);

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/client/client.h"
#include "internal/core/context.h"
#include "internal/core/core.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::cli {

// How a flag's value is parsed and kept; written "string", "bool", "int",
// "strings" and "on-off".
enum class FlagKind { kString, kBool, kInt, kStrings, kOnOff };
std::string_view KindName(FlagKind k);

struct FlagSpec {
  std::string name;  // without dashes
  FlagKind kind = FlagKind::kString;
  std::string usage;
  bool required = false;
  std::string default_value;
  std::vector<std::string> enum_values;
};

// What a handler hands back: nothing, a JSON value, or JSON text kept as
// the service sent it (printed re-indented with sorted keys).
class Value {
 public:
  Value() = default;
  static Value Json(tree::Tree t);
  static Value Raw(std::string text);
  template <class T>
  static Value Of(const T& v) {
    if constexpr (std::is_same_v<T, tree::Tree>) {
      return Json(v);
    } else {
      return Json(tree::Encode(v, tree::Form::kJSON));
    }
  }

  bool empty() const { return kind_ == Kind::kNone; }
  bool raw() const { return kind_ == Kind::kRaw; }
  const tree::Tree& json() const { return json_; }
  const std::string& text() const { return text_; }

  // The JSON form read into a record (how renderers get their type).
  template <class T>
  failure::Result<T> As() const {
    return tree::Decode<T>(json_);
  }

 private:
  enum class Kind { kNone, kJson, kRaw };
  Kind kind_ = Kind::kNone;
  tree::Tree json_;
  std::string text_;
};

class Env;
using RunFunc = std::function<api::Result<Value>(const core::Context&, Env&)>;
// Appends the value's text layout to `out`.
using HumanFunc = std::function<void(std::string& out, const Value&)>;

struct Command {
  std::string noun;
  std::string verb;
  std::string summary;
  std::vector<FlagSpec> flags;
  bool dry_run = false;
  std::string example;
  std::vector<std::string> examples;
  RunFunc run;
  HumanFunc human;  // empty: JSON in text mode too
  bool local = false;
  std::vector<std::string> aliases;

  std::string Name() const;
  std::vector<std::string> AllExamples() const;
};

// One run's environment. The accessors take only names the row declares
// (plus "dry-run", "help", "h") with the accessor of the flag's kind; any
// other use is a programming error and aborts.
class Env {
 public:
  Env(std::string home, int stdin_fd, int stdout_fd, bool json);

  const std::string& home() const { return home_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  bool json() const { return json_; }

  bool Has(std::string_view name) const;
  const std::string& Str(std::string_view name) const;
  bool Bool(std::string_view name) const;
  std::int64_t Int(std::string_view name) const;
  const std::vector<std::string>& Strs(std::string_view name) const;

  // The service client of Home, made on first success and kept.
  api::Result<client::Client*> Client();

  // Filled by the dispatcher (and by tests of handlers).
  struct Cell {
    FlagKind kind = FlagKind::kString;
    std::string text;  // string, on-off
    bool on = false;   // bool
    std::int64_t number = 0;
    std::vector<std::string> list;
  };
  void Define(std::string name, Cell cell);
  void MarkGiven(std::string name);
  void SetJSON(bool json) { json_ = json; }
  void SetHome(std::string home) { home_ = std::move(home); }

 private:
  const Cell& CellOf(std::string_view name, FlagKind want, bool also_on_off) const;

  std::string home_;
  int stdin_fd_;
  int stdout_fd_;
  bool json_;
  std::map<std::string, Cell, std::less<>> cells_;
  std::set<std::string, std::less<>> given_;
  std::optional<client::Client> client_;
};

// `Bool("dry-run")`, for rows that have a dry run.
bool DryRun(const Env& env);

// The engine factory of `daemon run` and `helper run`; the entry sets it.
inline std::function<std::shared_ptr<core::Core>()> NewCore;

// The handler and renderer of a command by name ("node list"), registered
// by the handler packages before `Main` first builds the table. A renderer
// given here replaces the one the row names; rows nobody registers answer
// "unsupported".
void Register(std::string name, RunFunc run, HumanFunc human = nullptr);

// The command table: built once, on first use, after registration.
const std::vector<Command>& Table();

// The dispatcher; returns the exit status.
int Main(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd);

}  // namespace ostrel::cli

#endif  // OSTREL_INTERNAL_CLI_CLI_H_
