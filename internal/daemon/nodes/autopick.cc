// The automatic pick: a main group still on DIRECT moves to the first lines
// a change brought.

#include "internal/daemon/nodes/autopick.h"

#include <string>
#include <utility>

#include "internal/daemon/nodes/nodes.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::nodes {

std::vector<std::string> Lines(const profile::ResolvedGroup& g) {
  std::vector<std::string> out;
  out.reserve(g.members.size());
  for (const std::string& m : g.members) {
    if (m != "DIRECT" && m != "REJECT") out.push_back(m);
  }
  return out;
}

void NotePick(api::Change& change, const std::optional<api::Selection>& pick) {
  if (!pick) return;
  change.selected = pick;
  change.summary += strfmt::Sprintf("; %s now uses %s", pick->group, pick->member);
}

std::optional<api::Selection> Slice::AutoPick(const profile::Profile& before, std::string_view cause) {
  // The checks that need no resolution come first: each ends it alike.
  const std::string main = kernel_.ProfileLocked().MainGroup();
  if (main.empty()) return std::nullopt;
  // A line chosen by hand stays.
  State& st = kernel_.StateLocked();
  if (auto it = st.selected.find(main); it != st.selected.end() && it->second != "DIRECT") return std::nullopt;

  // A group that had lines before the change keeps whatever it uses.
  auto old = kernel_.Resolve(before);
  if (!old) return std::nullopt;
  if (const std::string old_main = before.MainGroup(); !old_main.empty()) {
    if (const profile::ResolvedGroup* g = old->Group(old_main); g != nullptr && !Lines(*g).empty()) {
      return std::nullopt;
    }
  }

  auto now = kernel_.Resolve(kernel_.ProfileLocked());
  if (!now) return std::nullopt;
  const profile::ResolvedGroup* g = now->Group(main);
  if (g == nullptr) return std::nullopt;
  const std::vector<std::string> lines = Lines(*g);
  if (lines.empty()) return std::nullopt;

  std::string pick = lines.front();
  for (const std::string& l : lines) {
    if (const profile::ResolvedGroup* lg = now->Group(l); lg != nullptr && lg->type == "url-test") {
      pick = l;
      break;
    }
  }
  st.selected[main] = pick;
  kernel_.WantSelection(main, pick);
  kernel_.SaveState();
  if (const auto engine = kernel_.Engine(); engine->Running()) (void)engine->Select(main, pick);
  kernel_.Record("select", "%s → %s (picked automatically: %s; it was on DIRECT with no lines)", main, pick, cause);
  return api::Selection{.group = main, .member = pick};
}

}  // namespace ostrel::daemon::nodes
