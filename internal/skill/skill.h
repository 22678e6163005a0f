#ifndef OSTREL_INTERNAL_SKILL_SKILL_H_
#define OSTREL_INTERNAL_SKILL_SKILL_H_

// The agent guide (SKILL.md, compiled in) and its installer into the skill
// folders of the coding agents under the user's home.

#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::skill {

// The guide, byte for byte as installed.
std::string_view Guide();

struct Installed {
  std::string agent;
  std::string path;    // <home>/<skill folder>/ostrel/SKILL.md
  std::string status;  // "installed", "updated" or "unchanged"
};

// The code of the failure for a name outside the agent table.
inline constexpr std::string_view kUnknownAgent = failure::kUnknownAgent;

// Writes the guide for each agent in order (none or "all": the agents
// whose folder is in `home`, else claude). With `dry_run` nothing is
// written. Stops at the first unknown agent or write failure; the agents
// before it have been written.
failure::Result<std::vector<Installed>> Install(const std::string& home, const std::vector<std::string>& agents,
                                                bool dry_run);

}  // namespace ostrel::skill

#endif  // OSTREL_INTERNAL_SKILL_SKILL_H_
