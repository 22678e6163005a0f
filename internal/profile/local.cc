/*
 * Merges an imported profile into this computer's: proxies, groups and rules come from the import,
 * while the machine's own settings stay. ImportLocal clones the import, lays the local settings
 * over it, then compares seven of them and lets the keys in take bring in the import's value.
 * FitListeners then edits the merged profile in place so that listeners, sub-rule tables and
 * IN-NAME rules agree again. It has to run last, because its result depends on which listeners
 * were kept.
 */
#include "internal/profile/local.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/netaddr/url.h"
#include "internal/profile/choices.h"
#include "internal/profile/listeners.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

std::string Keys() {
  std::string out;
  for (std::string_view k : kImportLocalSettings) {
    if (!out.empty()) out += ", ";
    out += k;
  }
  return out;
}

std::string ShownServers(const std::vector<std::string>& servers) {
  std::string out;
  for (const std::string& s : servers) {
    if (!out.empty()) out += ", ";
    out += ShownURL(s);
  }
  return out;
}

std::string ListenerNames(const std::vector<Listener>& listeners) {
  if (listeners.empty()) return "-";
  std::string out;
  for (const Listener& l : listeners) {
    if (!out.empty()) out += ", ";
    out += l.name + " (" + l.listen + ")";
  }
  return out;
}

// Passwords are not compared: a listener that only changed one is the same.
bool SameListeners(const std::vector<Listener>& a, const std::vector<Listener>& b) {
  // Compared pair by pair, so the same listeners in another order count as a change.
  return std::ranges::equal(a, b, [](const Listener& x, const Listener& y) {
    return x.name == y.name && x.type == y.type && x.listen == y.listen && x.rules == y.rules &&
           x.policy == y.policy &&
           std::ranges::equal(x.users, y.users, [](const ListenerUser& u, const ListenerUser& v) {
             return u.username == v.username;
           });
  });
}

std::string Count(std::size_t n) { return std::to_string(n); }

// The names a profile's traffic can go to: its resolving proxies and its
// groups.
std::unordered_set<std::string> PolicyNamesOf(const Profile& p, bool builtins) {
  std::unordered_set<std::string> out;
  if (builtins) out = {"DIRECT", "REJECT"};
  for (const ProxyEntry& e : p.proxies) {
    if (auto n = e.Resolve()) out.insert(n->name);
  }
  for (const Group& g : p.groups) out.insert(g.name);
  return out;
}

// Cheap ASCII case-insensitive filter run before ParseRule. A hit proves nothing, since the word
// may sit in a value; the parsed rule decides.
bool MayNameListener(std::string_view line) {
  static constexpr std::string_view kWord = "in-name";
  return std::ranges::search(line, kWord, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b;
         }).begin() != line.end();
}

}  // namespace

std::string ShownURL(std::string_view text) {
  auto u = netaddr::ParseURLQuiet(text);
  // Text that does not parse as a URL with a host, such as "system", comes back untouched.
  if (!u || u->host.empty()) return std::string(text);
  u->user.reset();
  u->raw_query.clear();
  u->force_query = false;
  u->fragment.clear();
  u->raw_fragment.clear();
  return u->String();
}

failure::Status CheckLocalKeys(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    if (std::ranges::find(kImportLocalSettings, n) == kImportLocalSettings.end()) {
      return failure::Fail(Sprintf("unknown setting %q (use %s)", n, Keys()));
    }
  }
  return failure::Ok();
}

LocalMerge ImportLocal(const Profile& local, const Profile& imported, const std::vector<std::string>& take) {
  LocalMerge out;
  Profile& m = out.profile;
  // Fields not overwritten below, such as proxies, groups, rules and sub_rules, keep the import's
  // value.
  m = imported.Clone();
  const Profile mine = local.Clone();
  m.mode = mine.mode;
  m.global = mine.global;
  m.lines_from = mine.lines_from;
  m.listen = mine.listen;
  m.socks_listen = mine.socks_listen;
  m.http_listen = mine.http_listen;
  m.allow_lan = mine.allow_lan;
  // Router mode is this computer's like LAN access: an import never turns it off.
  m.gateway = mine.gateway;
  m.tun = mine.tun;
  m.tun_stack = mine.tun_stack;
  m.tun_mtu = mine.tun_mtu;
  m.tun_strict_route = mine.tun_strict_route;
  m.ipv6 = mine.ipv6;
  m.tun_preserve_tailscale = mine.tun_preserve_tailscale;
  m.fake_ip = mine.fake_ip;
  m.fake_ip_filter = mine.fake_ip_filter;
  m.test_url = mine.test_url;
  m.browser_listen = mine.browser_listen;
  m.nicknames = mine.nicknames;
  m.network_policies = mine.network_policies;
  m.dns = mine.dns;
  m.android = mine.android;
  m.overrides = mine.overrides;
  m.extra = mine.extra;
  m.listeners = mine.listeners;

  const auto named = [&](std::string_view key) { return std::ranges::find(take, key) != take.end(); };
  // Records a disagreement and answers whether the import's value should be copied. The conditions
  // below call it last, after &&, so it runs only when the values differ.
  auto report = [&](std::string_view key, std::string current, std::string theirs) {
    out.settings.push_back({std::string(key), std::move(current), std::move(theirs), named(key), {}});
    return named(key);
  };
  const Profile& in = imported;
  // An empty imported value means the import says nothing, so it is neither reported nor taken.
  // Each setting below starts with the same test.
  if (!in.mode.empty() && in.mode != mine.mode && report("mode", mine.mode, in.mode)) m.mode = in.mode;
  // An unset local address stands for the default, so an import that spells out the default is no
  // difference.
  const std::string effective = mine.test_url.empty() ? std::string(kDefaultTestURL) : mine.test_url;
  if (!in.test_url.empty() && in.test_url != effective &&
      report("test_url", ShownURL(mine.test_url), ShownURL(in.test_url))) {
    m.test_url = in.test_url;
  }
  if (!in.dns.direct.empty() && in.dns.direct != mine.dns.direct &&
      report("dns.direct", ShownServers(mine.dns.direct), ShownServers(in.dns.direct))) {
    m.dns.direct = in.dns.direct;
  }
  if (!in.dns.hosts.empty() && in.dns.hosts != mine.dns.hosts &&
      report("dns.hosts", Count(mine.dns.hosts.size()), Count(in.dns.hosts.size()))) {
    m.dns.hosts = in.dns.hosts;
  }
  if (!in.dns.policy.empty() && in.dns.policy != mine.dns.policy &&
      report("dns.policy", Count(mine.dns.policy.size()), Count(in.dns.policy.size()))) {
    m.dns.policy = in.dns.policy;
  }
  if (!in.fake_ip_filter.empty() && in.fake_ip_filter != mine.fake_ip_filter &&
      report("fake_ip_filter", Count(mine.fake_ip_filter.size()), Count(in.fake_ip_filter.size()))) {
    m.fake_ip_filter = in.fake_ip_filter;
  }
  std::vector<std::string> notes;
  if (!in.listeners.empty() && !SameListeners(in.listeners, mine.listeners) &&
      report("listeners", ListenerNames(mine.listeners), ListenerNames(in.listeners))) {
    m.listeners.clear();
    // Asked after the local listen fields went into m, so imported listeners are checked against
    // the ports this computer uses.
    std::map<std::uint16_t, std::string> ports = BuiltinPorts(m);
    for (const Listener& l : in.listeners) {
      auto addr = ListenerPort(l.listen);
      const std::uint16_t port = addr ? addr->port : 0;
      if (auto held = ports.find(port); held != ports.end()) {
        notes.push_back(Sprintf("listener %s left out: port %d is this computer's %s", l.name, port, held->second));
        continue;
      }
      // Each accepted listener claims its port: of two imported listeners on one port the first
      // stays and the later is left out.
      ports.emplace(port, "listener " + l.name);
      m.listeners.push_back(l);
    }
  }
  // Runs even when no listeners were taken, since the import may lack a table or node that the
  // local ones use.
  for (std::string& n : FitListeners(m, mine)) notes.push_back(std::move(n));
  if (!notes.empty()) {
    auto it = std::ranges::find(out.settings, std::string("listeners"), &LocalSetting::key);
    // The repair can have something to say although no listener difference was reported; its notes
    // then need an entry of their own.
    if (it == out.settings.end()) {
      out.settings.push_back({"listeners", ListenerNames(mine.listeners), ListenerNames(in.listeners), false, {}});
      it = std::prev(out.settings.end());
    }
    it->notes = std::move(notes);
  }
  return out;
}

std::vector<std::string> FitListeners(Profile& merged, const Profile& local) {
  std::vector<std::string> notes;
  // Copies a local sub-rule table and the tables its SUB-RULE lines lead to: if "work" points at
  // "inner", both are copied. A table already in the merge under that name wins. Each table is
  // stored before its lines are followed, so tables that refer to each other end the recursion at
  // the first check.
  std::function<void(const std::string&)> keep = [&](const std::string& table) {
    if (merged.sub_rules.contains(table)) return;
    auto it = local.sub_rules.find(table);
    if (it == local.sub_rules.end()) return;
    merged.sub_rules[table] = it->second;
    notes.push_back(Sprintf("sub-rule table %s kept from this computer", table));
    for (const std::string& line : it->second) {
      auto r = ParseRule(line);
      if (r && r->type == "SUB-RULE") keep(r->sub);
    }
  };
  // Resolving every proxy is the costly part; only listener policies need it.
  std::optional<std::unordered_set<std::string>> mine, theirs;
  for (Listener& l : merged.listeners) {
    if (!l.rules.empty()) {
      keep(l.rules);
      if (!merged.sub_rules.contains(l.rules)) {
        notes.push_back(Sprintf("listener %s: sub-rule table %s is gone; it uses the main rules", l.name, l.rules));
        l.rules.clear();
      }
      continue;
    }
    if (l.policy.empty()) continue;
    if (!mine) mine = PolicyNamesOf(local, false);
    if (!theirs) theirs = PolicyNamesOf(merged, true);
    // Cleared only if the name was a local proxy or group and the merge lacks it. DIRECT and
    // REJECT count as present, and a name neither side knows stays.
    if (mine->contains(l.policy) && !theirs->contains(l.policy)) {
      notes.push_back(
          Sprintf("listener %s: %s is not in the imported config; it uses the main rules", l.name, l.policy));
      l.policy.clear();
    }
  }

  std::set<std::string, std::less<>> listeners;
  for (const Listener& l : merged.listeners) listeners.insert(l.name);
  auto drop = [&](const std::string& label, std::vector<std::string>& lines) {
    std::erase_if(lines, [&](const std::string& line) {
      if (!MayNameListener(line)) return false;
      auto r = ParseRule(line);
      if (!r) return false;
      const std::string* missing = nullptr;
      // Walk also reaches nested conditions: AND,((IN-NAME,gone),(NETWORK,tcp)),DIRECT is dropped
      // whole for its inner part. missing points into r, so the note must be built while r is
      // alive.
      r->Walk([&](const Rule& c) {
        if (c.type == "IN-NAME" && !listeners.contains(c.value)) missing = &c.value;
      });
      if (missing == nullptr) return false;
      notes.push_back(Sprintf("%s rule %s dropped: no listener %s", label, line, *missing));
      return true;
    });
  };
  drop("main", merged.rules);
  // Tables copied by keep are in the map by now, so their lines are checked too.
  for (auto& [name, lines] : merged.sub_rules) drop("sub-rule table " + name, lines);
  return notes;
}

}  // namespace ostrel::profile
