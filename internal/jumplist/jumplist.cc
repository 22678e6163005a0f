/*
 * Accepts exactly one "--jump=" argument, compared letter for letter, and turns it into an action
 * that can then be handed on as a tray menu action.
 */
#include "internal/jumplist/jumplist.h"

namespace ostrel::jumplist {

std::optional<Action> Parse(const std::vector<std::string>& args) {
  constexpr std::string_view kPrefix = "--jump=";
  if (args.size() != 1 || !args[0].starts_with(kPrefix)) return std::nullopt;
  const std::string_view v = std::string_view(args[0]).substr(kPrefix.size());
  if (v == "open" || v == "quit") return Action{.kind = std::string(v)};
  if (v.starts_with("mode:")) {
    // Skips the five characters of "mode:"; an empty or unknown mode falls through to no action.
    const std::string_view mode = v.substr(5);
    if (mode == "rule" || mode == "global" || mode == "direct") return Action{.kind = "mode", .mode = std::string(mode)};
  }
  return std::nullopt;
}

traymenu::Action ToTray(const Action& a) {
  if (a.kind == "mode") return traymenu::Action{.kind = "mode", .mode = a.mode};
  return traymenu::Action{.kind = a.kind};
}

}  // namespace ostrel::jumplist
