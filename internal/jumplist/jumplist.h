#ifndef OSTREL_INTERNAL_JUMPLIST_JUMPLIST_H_
#define OSTREL_INTERNAL_JUMPLIST_JUMPLIST_H_

// The one "--jump=" argument a launcher may start the desktop program with:
// "--jump=open", "--jump=quit" or "--jump=mode:rule|global|direct".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/traymenu/traymenu.h"

namespace ostrel::jumplist {

struct Action {
  std::string kind;  // "open", "quit" or "mode"
  std::string mode;  // kind "mode" only
  friend bool operator==(const Action&, const Action&) = default;
};

// The arguments after the program path; a jump only when they are exactly
// one valid jump argument.
std::optional<Action> Parse(const std::vector<std::string>& args);

// The tray action that does the same.
traymenu::Action ToTray(const Action& a);

}  // namespace ostrel::jumplist

#endif  // OSTREL_INTERNAL_JUMPLIST_JUMPLIST_H_
