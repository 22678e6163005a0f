// The automatic pick: a main group still on DIRECT moves to the first lines
// a change brought.

#include "internal/daemon/nodes/autopick.h"

#include <algorithm>
#include <set>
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
  auto old = kernel_.ResolveGroups(before);
  if (!old) return std::nullopt;
  if (const std::string old_main = before.MainGroup(); !old_main.empty()) {
    if (const profile::ResolvedGroup* g = old->Group(old_main); g != nullptr && !Lines(*g).empty()) {
      return std::nullopt;
    }
  }

  auto now = kernel_.ResolveGroups(kernel_.ProfileLocked());
  if (!now) return std::nullopt;
  const profile::ResolvedGroup* g = now->Group(main);
  if (g == nullptr) return std::nullopt;
  const std::vector<std::string> lines = Lines(*g);
  if (lines.empty()) return std::nullopt;

  std::string pick = lines.front();
  bool tested = false;  // a url-test group tests its own members
  for (const std::string& l : lines) {
    if (const profile::ResolvedGroup* lg = now->Group(l); lg != nullptr && lg->type == "url-test") {
      pick = l;
      tested = true;
      break;
    }
  }
  // Saving the state publishes the status, which resolves the profile
  // again: a large one would be held twice.
  *now = profile::Resolved{};
  st.selected[main] = pick;
  kernel_.WantSelection(main, pick);
  kernel_.SaveState();
  const auto engine = kernel_.Engine();
  if (engine->Running()) (void)engine->Select(main, pick);
  kernel_.Record("select", "%s → %s (picked automatically: %s; it was on DIRECT with no lines)", main, pick, cause);
  if (!tested && lines.size() > 1 && engine->Running()) RecheckPick(main, pick, lines);
  return api::Selection{.group = main, .member = pick};
}

void Slice::RecheckPick(const std::string& group, const std::string& pick, std::vector<std::string> lines) {
  // The first lines only: a long list need not be tested all at once.
  constexpr std::size_t kCandidates = 64;
  if (lines.size() > kCandidates) lines.resize(kCandidates);
  kernel_.GoBackground(core::Context(), [this, group, pick, lines = std::move(lines)](const core::Context& ctx) {
    auto tested = kernel_.Test(ctx, api::TestRequest{.names = lines});
    if (!tested) return;
    std::set<std::string> answered;
    for (const core::Delay& d : tested->results) {
      if (d.error.empty()) answered.insert(d.name);
    }
    if (answered.empty() || answered.contains(pick)) return;
    const auto better = std::ranges::find_if(lines, [&](const std::string& l) { return answered.contains(l); });
    auto lock = kernel_.Lock();
    State& st = kernel_.StateLocked();
    if (auto it = st.selected.find(group); it == st.selected.end() || it->second != pick) return;
    st.selected[group] = *better;
    kernel_.WantSelection(group, *better);
    kernel_.SaveState();
    if (const auto engine = kernel_.Engine(); engine->Running()) (void)engine->Select(group, *better);
    kernel_.Record("select", "%s → %s (picked automatically: %s failed its first test)", group, *better, pick);
  });
}

}  // namespace ostrel::daemon::nodes
