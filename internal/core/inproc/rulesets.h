#ifndef OSTREL_INTERNAL_CORE_INPROC_RULESETS_H_
#define OSTREL_INTERNAL_CORE_INPROC_RULESETS_H_

// The rule-set hooks of package ruleset, filled with the proxy core's
// binary rule-set writer and reader.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/ruleset/ruleset.h"

namespace ostrel::core::inproc {

// The core's binary form (version 2) of `set`: one default rule per entry.
failure::Result<std::string> CompileRuleSet(ruleset::Set set);

// Fails when the core cannot read `data` as a binary rule set.
failure::Status CheckRuleSet(std::string_view data);

// Sets ruleset::CompileBinary and ruleset::CheckBinary to the two above.
// The engine library does so itself before main (engine.cc), so every
// program that links the engine has them.
void InstallRuleSetHooks();

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_RULESETS_H_
