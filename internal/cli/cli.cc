/*
 * Implements the values, command names and per-run environment that handlers work with. The flag
 * cells are filled through Define and MarkGiven before a handler runs; the handler then reads them
 * through accessors that check name and kind in CellOf. A mismatch there ends the process, because
 * it is a mistake in the code and not in the user's input.
 */
#include "internal/cli/cli.h"

#include <cstdio>
#include <cstdlib>

#include "internal/failure/try.h"

namespace ostrel::cli {

std::string_view KindName(FlagKind k) {
  switch (k) {
    case FlagKind::kString: return "string";
    case FlagKind::kBool: return "bool";
    case FlagKind::kInt: return "int";
    case FlagKind::kStrings: return "strings";
    case FlagKind::kOnOff: return "on-off";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new kind is not handled.
  return "string";
}

Value Value::Json(tree::Tree t) {
  Value v;
  v.kind_ = Kind::kJson;
  v.json_ = std::move(t);
  return v;
}

// The text is not parsed and json_ stays at its default, so json() and As() have nothing of it to
// show; check raw() first.
Value Value::Raw(std::string text) {
  Value v;
  v.kind_ = Kind::kRaw;
  v.text_ = std::move(text);
  return v;
}

// For example "node list", or the noun alone when there is no verb. Handlers are registered under
// this same form.
std::string Command::Name() const { return verb.empty() ? noun : noun + " " + verb; }

std::vector<std::string> Command::AllExamples() const {
  std::vector<std::string> out;
  if (!example.empty()) out.push_back(example);
  out.insert(out.end(), examples.begin(), examples.end());
  return out;
}

Env::Env(std::string home, int stdin_fd, int stdout_fd, bool json)
    : home_(std::move(home)), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd), json_(json) {}

namespace {

// Never returns, which lets CellOf use the iterator after its check. The lengths are passed
// because a string_view need not end in NUL.
[[noreturn]] void Misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "ostrel: programming error: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

}  // namespace

// also_on_off lets Str read on-off flags, whose value is kept in `text` as well. The reference
// points into the map and stays valid while other flags are added.
const Env::Cell& Env::CellOf(std::string_view name, FlagKind want, bool also_on_off) const {
  auto it = cells_.find(name);
  if (it == cells_.end()) Misuse("flag the command does not define:", name);
  const FlagKind k = it->second.kind;
  if (k != want && !(also_on_off && k == FlagKind::kOnOff)) Misuse("flag read with the wrong accessor:", name);
  return it->second;
}

// Tells whether the flag was marked as given, not whether it has a value. Unlike the accessors, it
// answers false for an unknown name instead of aborting.
bool Env::Has(std::string_view name) const { return given_.contains(name); }

const std::string& Env::Str(std::string_view name) const { return CellOf(name, FlagKind::kString, true).text; }

bool Env::Bool(std::string_view name) const { return CellOf(name, FlagKind::kBool, false).on; }

std::int64_t Env::Int(std::string_view name) const { return CellOf(name, FlagKind::kInt, false).number; }

const std::vector<std::string>& Env::Strs(std::string_view name) const {
  return CellOf(name, FlagKind::kStrings, false).list;
}

api::Result<client::Client*> Env::Client() {
  if (!client_) {
    // A failure returns from here before emplace, so client_ stays empty and the next call tries
    // again. The pointer handed out below lives only as long as this Env.
    OSTREL_TRY_ASSIGN(auto c, client::Client::New(home_));
    client_.emplace(std::move(c));
  }
  return &*client_;
}

// Defining a name again replaces its cell, but does not touch whether the flag counts as given.
void Env::Define(std::string name, Cell cell) { cells_.insert_or_assign(std::move(name), std::move(cell)); }

void Env::MarkGiven(std::string name) { given_.insert(std::move(name)); }

bool DryRun(const Env& env) { return env.Bool("dry-run"); }

}  // namespace ostrel::cli
