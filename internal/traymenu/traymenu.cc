/*
 * Turns one Input snapshot into the complete tray menu. Build fetches the words for the language,
 * then appends sections from top to bottom: core state, modes, line sources, switches, policy
 * groups, routes, copy command, open and quit. An optional section is pushed together with its
 * separator, so an absent one leaves no double line. Shape and Labels then split the result: Shape
 * serialises a copy with the leaf labels blanked, and Labels lists those texts in the same
 * depth-first order.
 */
#include "internal/traymenu/traymenu.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "internal/netaddr/addr.h"
#include "internal/traymenu/routes.h"
#include "internal/traymenu/texts.h"
#include "internal/tree/tree.h"

namespace ostrel::traymenu {
namespace {

using internal::Texts;

constexpr std::size_t kMaxGroups = 4;
constexpr std::size_t kMaxMembers = 30;
constexpr std::int64_t kKiB = 1024;
constexpr std::int64_t kMiB = 1024 * 1024;

// KB/s comes from an integer division that cuts off, so 3000 gives 2 KB/s and 1048575 gives 1023
// KB/s; from 1 MiB/s on, one decimal is shown.
std::string Rate(std::int64_t v) {
  if (v >= kMiB) return fmt::format("{:.1f} MB/s", static_cast<double>(v) / kMiB);
  if (v < kKiB) return fmt::format("{} B/s", v);
  return fmt::format("{} KB/s", v / kKiB);
}

Item Separator() { return Item{.kind = "separator"}; }

Item Button(std::string label, Action act) {
  return Item{.kind = "button", .label = std::move(label), .action = std::move(act)};
}

Item Choice(std::string kind, std::string label, bool checked, Action act) {
  return Item{.kind = std::move(kind), .label = std::move(label), .checked = checked, .action = std::move(act)};
}

// A member can itself be a group; null means that no group has this name. The pointer refers into
// st and is valid no longer than it.
const core::GroupState* FindGroup(const api::Status& st, std::string_view name) {
  for (const auto& g : st.groups) {
    if (g.name == name) return &g;
  }
  return nullptr;
}

// Builds the text after a member's name: first where a nested group leads, then the measured
// delay. A group with now "y" and selected "x", measured at 40 ms, gives " → y  ·  40 ms".
std::string MemberNote(const Input& in, const Texts& tx, const std::string& member) {
  std::string note;
  if (const auto* g = FindGroup(in.status, member)) {
    if (!g->now.empty() && g->now != member) {
      note = " → " + g->now;
    } else if (!g->selected.empty()) {
      note = " → " + g->selected;
    }
  }
  if (auto d = in.delays.find(member); d != in.delays.end()) {
    // An error wins over a time stored with it, and a time of 0 without an error adds nothing.
    if (!d->second.error.empty()) {
      note += fmt::format("  ·  {}", tx.timeout);
    } else if (d->second.ms > 0) {
      note += fmt::format("  ·  {} ms", d->second.ms);
    }
  }
  return note;
}

// The selected member goes into the submenu's own label, which Shape keeps, so a new selection
// changes the key.
Item GroupItem(const Input& in, const Texts& tx, const core::GroupState& g, bool first) {
  Item sub{.kind = "submenu", .label = g.name};
  if (!g.selected.empty()) sub.label += ": " + g.selected;
  const std::size_t shown = std::min(g.members.size(), kMaxMembers);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& m = g.members[i];
    sub.items.push_back(Choice("radio", m + MemberNote(in, tx, m), m == g.selected,
                               Action{.kind = "select", .group = g.name, .member = m}));
  }
  // Members past the cap get no radio entry, and the number in the button is the full total, not
  // the remainder. Only the first group shown opens "locations".
  if (g.members.size() > kMaxMembers) {
    sub.items.push_back(Button(fmt::format(fmt::runtime(tx.all_members), g.members.size()),
                               Action{.kind = "open", .page = first ? "locations" : "policies"}));
  }
  sub.items.push_back(Separator());
  Item test = Button(std::string(tx.test), Action{.kind = "test", .group = g.name});
  test.disabled = !in.status.running;
  sub.items.push_back(std::move(test));
  return sub;
}

// Shown only when there is a real choice: several named sources, or one
// named source beside unnamed (hand-added) nodes.
std::optional<Item> LinesFromItem(const api::Status& st, const Texts& tx) {
  const auto named = std::count_if(st.sources.begin(), st.sources.end(),
                                   [](const api::LineSource& s) { return !s.name.empty(); });
  if (named == 0 || (named == 1 && st.sources.size() == 1)) return std::nullopt;
  Item sub{.kind = "submenu"};
  // Stays in the label when lines_from is empty or matches no source; in the second case no radio
  // is checked either.
  std::string chosen(tx.all_sources);
  sub.items.push_back(
      Choice("radio", std::string(tx.all_sources), st.lines_from.empty(), Action{.kind = "lines-from"}));
  for (const auto& s : st.sources) {
    const std::string name = s.name.empty() ? std::string(tx.hand_added) : s.name;
    const bool checked = s.id == st.lines_from;
    if (checked) chosen = name;
    sub.items.push_back(Choice("radio", fmt::format("{} ({})", name, s.lines), checked,
                               Action{.kind = "lines-from", .source = s.id}));
  }
  sub.label = std::string(tx.source_prefix) + chosen;
  return sub;
}

// Sets disabled on every path, overwriting the caller's value. The missing and outdated notes tell
// what turning the mode on involves, so they are left out when tun is already on; an empty helper
// disables the entry whatever tun says.
std::string EnhancedLabel(const api::Status& st, const Texts& tx, bool& disabled) {
  std::string label(tx.enhanced);
  disabled = false;
  if (st.helper.empty()) {
    label += tx.no_helper;
    disabled = true;
  } else if (st.helper == "missing" && !st.tun) {
    label += tx.helper_missing;
  } else if (st.helper == "outdated" && !st.tun) {
    label += tx.helper_outdated;
  }
  return label;
}

// Clears leaf labels in place, which is why Shape hands it a copy. Submenu labels survive and so
// remain part of the key.
void ShapeOf(std::vector<Item>& items) {
  for (auto& it : items) {
    if (it.kind == "submenu") {
      ShapeOf(it.items);
    } else {
      it.label.clear();
    }
  }
}

// Writes only fields that differ from their default, so "on" is absent when false. A field added
// to Action must be added here too, or two menus whose clicks differ only in it would get the same
// key.
tree::Tree ActionTree(const Action& a) {
  tree::Tree o = tree::Tree::object();
  auto str = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto flag = [&o](const char* key, bool v) {
    if (v) o[key] = true;
  };
  str("kind", a.kind);
  flag("on", a.on);
  str("mode", a.mode);
  str("group", a.group);
  str("member", a.member);
  str("text", a.text);
  str("page", a.page);
  str("source", a.source);
  str("app", a.app);
  str("category", a.category);
  str("domain", a.domain);
  flag("exact", a.exact);
  str("list", a.list);
  str("via", a.via);
  return o;
}

tree::Tree ItemsTree(const std::vector<Item>& items) {
  tree::Tree list = tree::Tree::array();
  for (const auto& it : items) {
    tree::Tree o = tree::Tree::object();
    if (!it.id.empty()) o["id"] = it.id;
    o["kind"] = it.kind;
    if (!it.label.empty()) o["label"] = it.label;
    if (it.checked) o["checked"] = true;
    if (it.disabled) o["disabled"] = true;
    if (!it.action.Zero()) o["action"] = ActionTree(it.action);
    if (!it.items.empty()) o["items"] = ItemsTree(it.items);
    list.push_back(std::move(o));
  }
  return list;
}

// Must visit entries in the same order as ItemsTree: with equal keys, the label at a given index
// then belongs to the same entry in both menus.
void LabelsOf(const std::vector<Item>& items, std::vector<std::string>& out) {
  for (const auto& it : items) {
    if (it.kind == "submenu") {
      LabelsOf(it.items, out);
    } else if (it.kind != "separator") {
      out.push_back(it.label);
    }
  }
}

}  // namespace

std::string Speed(const api::Traffic& t) { return "↓ " + Rate(t.down_bps) + "  ↑ " + Rate(t.up_bps); }

// A decimal is used only from 1 MiB up to 10 MiB. 10485759 is still in that range and rounds to
// 10.0M; one byte more gives 10M.
std::string Compact(std::int64_t v) {
  if (v >= 10 * kMiB) return fmt::format("{}M", v / kMiB);
  if (v >= kMiB) return fmt::format("{:.1f}M", static_cast<double>(v) / kMiB);
  if (v < kKiB) return fmt::format("{}", v);
  return fmt::format("{}K", v / kKiB);
}

std::string ProxyCommand(std::string_view listen) {
  auto hp = netaddr::SplitHostPort(listen);
  if (!hp || hp->port.empty()) return {};
  std::string host = hp->host;
  // An empty or wildcard host means listening on all interfaces and is no address for a client to
  // use, so loopback takes its place.
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  const std::string addr = netaddr::JoinHostPort(host, hp->port);
  return fmt::format("export https_proxy=http://{0} http_proxy=http://{0} all_proxy=socks5://{0}", addr);
}

std::string Model::Shape() const {
  std::vector<Item> copy = items;
  ShapeOf(copy);
  return tree::WriteJSON(ItemsTree(copy));
}

std::vector<std::string> Model::Labels() const {
  std::vector<std::string> out;
  LabelsOf(items, out);
  return out;
}

Model Build(const Input& in) {
  const api::Status& st = in.status;
  const Texts tx = internal::TextsFor(in.language, in.name);
  Model m;
  auto& out = m.items;

  if (st.helper_stale) {
    out.push_back(Button(std::string(tx.update_helper), Action{.kind = "helper"}));
    out.push_back(Separator());
  }
  if (st.running) {
    out.push_back(Item{.kind = "label", .label = tx.core_on + st.listen, .disabled = true});
    out.push_back(Item{.id = "speed", .kind = "label", .label = Speed(in.traffic), .disabled = true});
    // The on field holds the state the click asks for, not the present one; the switches further
    // down follow the same rule.
    out.push_back(Button(tx.stop, Action{.kind = "toggle-core", .on = false}));
  } else {
    out.push_back(Item{.kind = "label", .label = tx.core_off, .disabled = true});
    out.push_back(Button(tx.start, Action{.kind = "toggle-core", .on = true}));
  }
  out.push_back(Separator());

  const std::pair<std::string_view, std::string_view> modes[] = {
      {"rule", tx.rule}, {"global", tx.global}, {"direct", tx.direct}};
  for (const auto& [mode, text] : modes) {
    const bool checked = st.mode == mode;
    std::string label(text);
    if (checked && !st.network_policy.empty()) {
      label += fmt::format(fmt::runtime(tx.network_policy), st.network_policy);
    }
    out.push_back(Choice("radio", std::move(label), checked, Action{.kind = "mode", .mode = std::string(mode)}));
  }

  if (auto lines = LinesFromItem(st, tx)) {
    out.push_back(Separator());
    out.push_back(std::move(*lines));
  }
  out.push_back(Separator());

  const bool sys_on = st.system_proxy && st.system_proxy->enabled;
  out.push_back(
      Choice("check", std::string(tx.system_proxy), sys_on, Action{.kind = "system-proxy", .on = !sys_on}));
  bool tun_disabled = false;
  Item tun = Choice("check", EnhancedLabel(st, tx, tun_disabled), st.tun, Action{.kind = "tun", .on = !st.tun});
  tun.disabled = tun_disabled;
  out.push_back(std::move(tun));

  // Pointers into st.groups, valid because the input is not changed during the call. Filtering
  // comes first, so the cap, the first position and the count of hidden groups refer to select
  // groups only, without those named "App: ".
  std::vector<const core::GroupState*> selects;
  for (const auto& g : st.groups) {
    if (g.type == "select" && !g.name.starts_with("App: ")) selects.push_back(&g);
  }
  if (!selects.empty()) {
    out.push_back(Separator());
    for (std::size_t i = 0; i < std::min(selects.size(), kMaxGroups); ++i) {
      out.push_back(GroupItem(in, tx, *selects[i], i == 0));
    }
    if (selects.size() > kMaxGroups) {
      out.push_back(Button(fmt::format(fmt::runtime(tx.more_groups), selects.size() - kMaxGroups),
                           Action{.kind = "open", .page = "policies"}));
    }
  }

  if (auto routes = internal::RoutesItem(in, tx)) {
    out.push_back(Separator());
    out.push_back(std::move(*routes));
  }

  out.push_back(Separator());
  Item copy = Button(std::string(tx.copy_command), Action{.kind = "copy", .text = ProxyCommand(st.listen)});
  copy.disabled = st.listen.empty();
  out.push_back(std::move(copy));

  out.push_back(Separator());
  out.push_back(Button(tx.open, Action{.kind = "open"}));
  out.push_back(Button(tx.quit, Action{.kind = "quit"}));

  if (st.running) {
    // Without show_speed or a running core the title stays empty.
    if (in.show_speed) m.title = "↓" + Compact(in.traffic.down_bps) + " ↑" + Compact(in.traffic.up_bps);
    m.tooltip = in.name + " · " + Speed(in.traffic);
  } else {
    m.tooltip = tx.core_off;
  }
  return m;
}

}  // namespace ostrel::traymenu
