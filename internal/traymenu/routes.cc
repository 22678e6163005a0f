// The "Apps & Sites" submenu: applications, site categories, single sites
// and rule lists with a route of their own, each opening its choices of
// exit.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "internal/node/region.h"
#include "internal/traymenu/routes.h"

namespace ostrel::traymenu::internal {
namespace {

// Limits the submenu as a whole and, separately, the sorted list of sites and rule lists that
// RoutesItem builds.
constexpr std::size_t kMaxRows = 10;
constexpr std::size_t kMaxNodes = 30;
// Measured back from the time of the app list, in.apps_at, not from the clock; exactly ten minutes
// still counts as recent.
constexpr auto kRecent = std::chrono::minutes(10);

// One line of the submenu before it is turned into an Item. `kind` decides which choices
// ChoiceItems offers.
struct Row {
  std::string label;
  // The label with ASCII letters in lower case, used only for sorting.
  std::string key;
  std::string route;
  std::string kind;  // "app", "category", "ads", "site", "list"
  // The action without its choice: it names the app, category, site or list, and Radio copies it
  // and fills in `via`.
  Action act;
  // The page opened by the button that ChoiceItems adds when there are too many nodes.
  std::string page;
};

struct Country {
  std::string code;
  int lines = 0;
};

// What the rows have in common, worked out once by ChoicesOf. The three pointers borrow from the
// Input and Texts passed there, so both must outlive this object; Nick and Label use them without
// a null check.
struct Choices {
  std::vector<Country> countries;
  std::vector<std::string> nodes;
  const std::map<std::string, std::string>* nicknames = nullptr;
  const std::map<std::string, api::NodeDelay>* delays = nullptr;
  const Texts* tx = nullptr;

  std::string Nick(const std::string& name) const {
    // A nickname that is present but empty counts as none, so the node's own name is shown.
    auto it = nicknames->find(name);
    return it != nicknames->end() && !it->second.empty() ? it->second : name;
  }

  std::string Label(const std::string& word) const {
    if (word == "off") return std::string(tx->by_default);
    if (word == "auto") return std::string(tx->fastest);
    if (word == "proxy" || word == "follow") return std::string(tx->home_choice);
    if (word == "reject") return std::string(tx->block);
    if (word == "custom") return std::string(tx->custom);
    if (word == "direct") return std::string(tx->route_direct);
    if (word.starts_with("node:")) return Nick(word.substr(5));
    // Two characters are tried as a country code. Without a flag the word is shown as it stands,
    // as is any other unknown word.
    if (word.size() == 2) {
      if (std::string flag = node::Flag(word); !flag.empty()) return flag + " " + word;
    }
    return word;
  }
};

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

Choices ChoicesOf(const Input& in, const Texts& tx) {
  Choices c{.nicknames = &in.status.nicknames, .delays = &in.delays, .tx = &tx};
  // The first "select" group whose name does not start with "App: " supplies the nodes. If there
  // is none, both lists stay empty and the menu offers only the fixed choices.
  const core::GroupState* main = nullptr;
  for (const auto& g : in.status.groups) {
    if (g.type == "select" && !g.name.starts_with("App: ")) {
      main = &g;
      break;
    }
  }
  if (main == nullptr) return c;
  std::map<std::string, int> counts;
  for (const auto& m : main->members) {
    if (m == "DIRECT" || m == "REJECT") continue;
    // A member that is itself the name of a group is no single node, so it is left out of the list
    // and of the country counts.
    if (std::any_of(in.status.groups.begin(), in.status.groups.end(), [&](const auto& g) { return g.name == m; })) {
      continue;
    }
    c.nodes.push_back(m);
    if (auto r = in.regions.find(m); r != in.regions.end() && !r->second.country.empty()) {
      // Upper-cased first, so that "de" and "DE" are counted as one country.
      ++counts[Upper(r->second.country)];
    }
  }
  for (const auto& [code, n] : counts) c.countries.push_back({code, n});
  // The map hands out codes in alphabetical order and the stable sort keeps that order for ties:
  // DE 5, FR 3, US 3.
  std::stable_sort(c.countries.begin(), c.countries.end(),
                   [](const Country& a, const Country& b) { return a.lines > b.lines; });
  return c;
}

// Builds one choice for a row. `home` marks the main choice, which is ticked for both "follow" and
// "proxy" because the two words mean the same entry here.
Item Radio(const Row& row, std::string label, const std::string& value, bool home = false) {
  Action a = row.act;
  a.via = value;
  const bool checked = row.route == value || (home && (row.route == "follow" || row.route == "proxy"));
  return Item{.kind = "radio", .label = std::move(label), .checked = checked, .action = std::move(a)};
}

std::vector<Item> ChoiceItems(const Row& row, const Choices& c, const Texts& tx) {
  std::vector<Item> out;
  // Ads can only be allowed or blocked, so no countries or nodes are offered.
  if (row.kind == "ads") {
    out.push_back(Radio(row, std::string(tx.allow), "off"));
    out.push_back(Radio(row, std::string(tx.block), "reject"));
    return out;
  }
  if (row.kind == "category" || row.kind == "list") out.push_back(Radio(row, std::string(tx.by_default), "off"));
  // Apps send "follow" for this choice and the other kinds send "proxy".
  out.push_back(Radio(row, std::string(tx.home_choice), row.kind == "app" ? "follow" : "proxy", true));
  Item fastest = Radio(row, std::string(tx.fastest), "auto");
  // Stays visible but greyed out while no node has a known country.
  fastest.disabled = c.countries.empty();
  out.push_back(std::move(fastest));
  if (!c.countries.empty()) {
    out.push_back(Item{.kind = "separator"});
    out.push_back(Item{.kind = "label", .label = std::string(tx.always_from), .disabled = true});
    for (const auto& k : c.countries) {
      std::string flag = node::Flag(k.code);
      out.push_back(Radio(row, fmt::format("{} ({})", flag.empty() ? k.code : flag + " " + k.code, k.lines), k.code));
    }
  }
  if (!c.nodes.empty()) {
    out.push_back(Item{.kind = "separator"});
    out.push_back(Item{.kind = "label", .label = std::string(tx.always_line), .disabled = true});
    for (std::size_t i = 0; i < std::min(c.nodes.size(), kMaxNodes); ++i) {
      const std::string& n = c.nodes[i];
      std::string label = c.Nick(n);
      // A delay is shown only when the last test gave no error and a time above zero.
      if (auto d = c.delays->find(n); d != c.delays->end() && d->second.error.empty() && d->second.ms > 0) {
        label += fmt::format("  ·  {} ms", d->second.ms);
      }
      // The value carries the real name, not the nickname, so that it matches the stored route and
      // Choices::Label can strip the "node:" again.
      out.push_back(Radio(row, std::move(label), "node:" + n));
    }
    // The button gives the total number of nodes, not just those left out: 45 nodes show 30
    // entries and a button with 45.
    if (c.nodes.size() > kMaxNodes) {
      out.push_back(Item{.kind = "button",
                         .label = fmt::format(fmt::runtime(tx.all_members), c.nodes.size()),
                         .action = Action{.kind = "open", .page = row.page}});
    }
  }
  out.push_back(Item{.kind = "separator"});
  out.push_back(Radio(row, std::string(tx.route_direct), "direct"));
  if (row.kind != "app") out.push_back(Radio(row, std::string(tx.block), "reject"));
  return out;
}

}  // namespace


std::optional<Item> RoutesItem(const Input& in, const Texts& tx) {
  std::vector<Row> recent, other, cats, bounded;
  // Counts each row that qualifies, including those `keep` drops, so that the last button can tell
  // how many are not shown.
  std::size_t candidates = 0;
  for (const auto& a : in.apps) {
    if (a.route.empty() || a.route == "follow") continue;
    Row r{.label = a.name, .key = Lower(a.name), .route = a.route, .kind = "app",
          .act = Action{.kind = "route-app", .app = a.name}, .page = "apps"};
    // If either time is unset the app is not recent and goes to the second group.
    const bool fresh = !in.apps_at.IsZero() && !a.last_seen.IsZero() && in.apps_at.at - a.last_seen.at <= kRecent;
    (fresh ? recent : other).push_back(std::move(r));
    ++candidates;
  }
  auto by_name = [](const Row& a, const Row& b) { return a.key < b.key; };
  std::stable_sort(recent.begin(), recent.end(), by_name);
  std::stable_sort(other.begin(), other.end(), by_name);
  if (in.sites) {
    for (const auto& c : in.sites->categories) {
      if (c.route.empty() || c.route == "off") continue;
      std::string label(CategoryName(in.language, c.id));
      // A category without a translated name is shown by its id.
      if (label.empty()) label = c.id;
      cats.push_back(Row{.label = label, .key = Lower(label), .route = c.route, .kind = c.id == "ads" ? "ads" : "category",
                         .act = Action{.kind = "route-site", .category = c.id}, .page = "sites"});
      ++candidates;
    }
    // Dropping rows here loses nothing visible: the menu shows at most kMaxRows in all, so a site
    // or list beyond the first ten of its own group can never appear. It also keeps a long site
    // list from being copied and sorted whole.
    auto keep = [&](Row r) {
      // Sorted by key, at most kMaxRows; a row goes after its equals.
      auto at = std::upper_bound(bounded.begin(), bounded.end(), r, by_name);
      if (static_cast<std::size_t>(at - bounded.begin()) >= kMaxRows) return;
      if (bounded.size() >= kMaxRows) bounded.pop_back();
      bounded.insert(at, std::move(r));
    };
    // Unlike the apps, categories and lists, sites are not filtered by route.
    for (const auto& s : in.sites->sites) {
      ++candidates;
      keep(Row{.label = s.domain, .key = Lower(s.domain), .route = s.route, .kind = "site",
               .act = Action{.kind = "route-site", .domain = s.domain, .exact = s.exact}, .page = "sites"});
    }
    for (const auto& l : in.sites->lists) {
      if (l.route.empty() || l.route == "off") continue;
      ++candidates;
      keep(Row{.label = l.name, .key = Lower(l.name), .route = l.route, .kind = "list",
               .act = Action{.kind = "route-site", .list = l.name}, .page = "sites"});
    }
  }
  std::vector<Row> rows;
  // The order of the groups is the order of the menu: recent apps, other apps, categories, then
  // sites and lists mixed by name. When space runs out, the later groups give way first.
  for (auto* part : {&recent, &other, &cats, &bounded}) {
    for (auto& r : *part) rows.push_back(std::move(r));
  }
  // Without a route of its own anywhere, there is no submenu at all.
  if (rows.empty()) return std::nullopt;

  const Choices choices = ChoicesOf(in, tx);
  Item sub{.kind = "submenu", .label = std::string(tx.apps_and_sites)};
  const std::size_t shown = std::min(rows.size(), kMaxRows);
  for (std::size_t i = 0; i < shown; ++i) {
    const Row& r = rows[i];
    sub.items.push_back(Item{.kind = "submenu", .label = r.label + ": " + choices.Label(r.route),
                             .items = ChoiceItems(r, choices, tx)});
  }
  // With 3 apps, 2 categories and 12 sites there are 17 candidates; `rows` holds 15, ten are
  // shown, and the button counts 7.
  if (candidates > shown) {
    // Apps come first and are never dropped by `keep`, so any that did not fit are still in `rows`
    // after the shown part. If there are some, the button opens the apps page, otherwise the sites
    // page.
    const bool apps_left = std::any_of(rows.begin() + static_cast<std::ptrdiff_t>(shown), rows.end(),
                                       [](const Row& r) { return r.kind == "app"; });
    sub.items.push_back(Item{.kind = "separator"});
    sub.items.push_back(Item{.kind = "button",
                             .label = fmt::format(fmt::runtime(tx.more_rows), candidates - shown),
                             .action = Action{.kind = "open", .page = apps_left ? "apps" : "sites"}});
  }
  return sub;
}

}  // namespace ostrel::traymenu::internal
