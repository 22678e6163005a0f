/*
 * Turns command rows into the finished command table. Register stores handlers and renderers in
 * one process-wide map, and BuildTable copies them into the rows of the same name, then adds the
 * --if-exists flag and the examples. Registration has to come first, since a built table does not
 * look at the map again. Registering a name twice keeps the later entry.
 */
#include <algorithm>
#include <map>

#include "internal/cli/cli.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/output.h"

namespace ostrel::cli {

std::map<std::string, Registration>& Registry() {
  static std::map<std::string, Registration> registry;
  return registry;
}

void Register(std::string name, RunFunc run, HumanFunc human) {
  Registry()[std::move(name)] = Registration{std::move(run), std::move(human)};
}

FlagSpec IfExistsFlag() {
  return FlagSpec{
      "if-exists", FlagKind::kBool, "nothing to remove is not an error: exit 0 with changed false", false, {}, {}};
}

const std::vector<std::string>& IfExistsCommands() {
  static const std::vector<std::string> kCommands = {"rule remove", "group remove",  "node remove",
                                                     "sub remove",  "module remove", "rulelist remove"};
  return kCommands;
}

RunFunc IfExistsWrapper(RunFunc wrapped, bool dry_run) {
  return [wrapped = std::move(wrapped), dry_run](const core::Context& ctx, Env& env) -> api::Result<Value> {
    auto r = wrapped(ctx, env);
    // Only a not_found error with the flag given becomes a success; other errors and real results
    // pass through untouched.
    if (r || r.error().code != api::kNotFound || !env.Bool("if-exists")) return r;
    api::Change c;
    c.dry_run = dry_run && DryRun(env);
    c.summary = "nothing to remove: " + r.error().message;
    return Value::Of(c);
  };
}

void AddIfExists(std::vector<Command>& rows) {
  const auto& names = IfExistsCommands();
  for (auto& row : rows) {
    if (std::find(names.begin(), names.end(), row.Name()) == names.end()) continue;
    row.flags.push_back(IfExistsFlag());
    row.run = IfExistsWrapper(std::move(row.run), row.dry_run);
  }
}

void AddExamples(std::vector<Command>& rows,
                 const std::map<std::string, std::vector<std::string>, std::less<>>& table) {
  for (auto& row : rows) {
    auto it = table.find(row.Name());
    if (it != table.end()) row.examples.insert(row.examples.end(), it->second.begin(), it->second.end());
  }
}

std::vector<Command> BuildTable(std::vector<Command> rows, const std::map<std::string, Registration>& registered,
                                const std::vector<Command>* finished) {
  for (auto& row : rows) {
    const std::string name = row.Name();
    if (auto it = registered.find(name); it != registered.end()) {
      if (it->second.run) row.run = it->second.run;
      if (it->second.human) row.human = it->second.human;
    } else if (name == "schema" && finished != nullptr) {
      // Keeps only the pointer and reads it when schema runs, so the table may still be unfinished
      // now but has to outlive this handler.
      row.run = [finished](const core::Context&, Env& env) { return SchemaRun(*finished, env); };
    }
    if (!row.run) {
      row.run = [name](const core::Context&, Env&) -> api::Result<Value> { return std::unexpected(Unsupported(name)); };
    }
  }
  // Comes after the binding, because the wrapper encloses the handler the row has at this moment;
  // a handler bound later would replace the wrapper.
  AddIfExists(rows);
  AddExamples(rows, ExampleTable());
  return rows;
}

}  // namespace ostrel::cli
