/*
 * Builds the flag records that the command rows are made of. Each constructor passes its kind to
 * Make, while Need and OneOf take a finished flag by value, change one field and return it, so
 * calls nest: Need(Text(...)) gives a required text flag and leaves a caller's own copy alone.
 */
#include <string>
#include <utility>
#include <vector>

#include "internal/cli/rows_build.h"
#include "internal/profile/choices.h"

namespace ostrel::cli::rows {

namespace {

FlagSpec Make(std::string name, FlagKind kind, std::string usage, std::string def) {
  FlagSpec f;
  f.name = std::move(name);
  f.kind = kind;
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

}  // namespace

FlagSpec Text(std::string name, std::string usage, std::string def) {
  return Make(std::move(name), FlagKind::kString, std::move(usage), std::move(def));
}

FlagSpec Switch(std::string name, std::string usage, std::string def) {
  return Make(std::move(name), FlagKind::kBool, std::move(usage), std::move(def));
}

FlagSpec Number(std::string name, std::string usage, std::string def) {
  return Make(std::move(name), FlagKind::kInt, std::move(usage), std::move(def));
}

FlagSpec Texts(std::string name, std::string usage) {
  return Make(std::move(name), FlagKind::kStrings, std::move(usage), {});
}

// Takes no default: unset has to stay apart from on and off, since the `set` commands then keep
// the old value (--keep 30 alone leaves --enabled as it was).
FlagSpec OnOff(std::string name, std::string usage) {
  return Make(std::move(name), FlagKind::kOnOff, std::move(usage), {});
}

FlagSpec Need(FlagSpec f) {
  f.required = true;
  return f;
}

// Copies the views into strings, so the list need not outlive the call.
FlagSpec OneOf(FlagSpec f, std::span<const std::string_view> values) {
  f.enum_values.assign(values.begin(), values.end());
  return f;
}

FlagSpec OneOf(FlagSpec f, std::vector<std::string> values) {
  f.enum_values = std::move(values);
  return f;
}

FlagSpec URLFileFlag() {
  return Text("url-file",
              "read the address from this file's first line instead (- for stdin): keeps a token out of the command "
              "line");
}

std::vector<std::string> LogLevels() { return {"trace", "debug", "info", "warn", "error"}; }

FlagSpec ImportOverrideFlag() {
  // One shared list keeps --override alike in the three import commands; the names in the usage
  // text have to be changed along with it.
  return OneOf(Texts("override",
                     "take this setting from the config instead of keeping this computer's: mode, test_url, "
                     "dns.direct, dns.hosts, dns.policy, fake_ip_filter or listeners (repeatable or comma-separated; "
                     "listed in the result's settings)"),
               profile::kImportLocalSettings);
}

}  // namespace ostrel::cli::rows
