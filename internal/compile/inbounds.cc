// Inbounds, the listener and sub-rule tables, and the router-mode inbounds.

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "internal/compile/compiler.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/profile/listeners.h"
#include "internal/text/text.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

using tree::Tree;

namespace {

// Builds the inbound list of the core config and flattens listener rules and sub-rule tables into
// one ordered list of rule entries. Inbounds() checks the local ports against each other and adds
// the listeners, tun, gateway and browser inbounds as the profile asks; phones get a single tun
// instead. InboundMatcher turns IN-NAME, IN-PORT and IN-TYPE conditions into the tags of those
// inbounds. It depends on browser_inbound_, which Inbounds() sets, so Inbounds() has to run before
// such conditions are translated.
constexpr std::string_view kTunIPv4 = "172.19.0.1/30";
constexpr std::string_view kTunIPv6 = "fdfe:dcba:9876::1/126";
constexpr std::string_view kTailnetIPv4 = "100.64.0.0/10";
constexpr std::string_view kTailnetIPv6 = "fd7a:115c:a1e0::/48";

Tree TunAddress(bool no_ipv6) {
  Tree a = Tree::array({kTunIPv4});
  if (!no_ipv6) a.push_back(kTunIPv6);
  return a;
}

// Takes address literals only: a name such as "localhost" does not parse and gives false.
bool IsLoopbackLiteral(std::string_view host) {
  auto a = netaddr::Addr::Parse(host);
  return a && a->IsLoopback();
}

// Empty, or an unspecified address: every interface.
bool IsWildcard(std::string_view host) {
  if (host.empty()) return true;
  auto a = netaddr::Addr::Parse(host);
  return a && a->IsUnspecified();
}

int PortOf(std::string_view address) {
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) return -2;  // skipped
  int port = 0;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) port = 0;
  return port;
}

// Looks through the whole rule by way of Walk, so an IN-USER inside an AND is found too.
bool HasType(const profile::Rule& rule, std::string_view type) {
  bool found = false;
  rule.Walk([&](const profile::Rule& r) { found = found || r.type == type; });
  return found;
}

}  // namespace

failure::Result<Tree> Compiler::Inbounds() {
  if (mobile()) return MobileInbounds();
  const profile::Profile& p = profile_;
  Tree list = Tree::array();

  OSTREL_TRY_ASSIGN(auto main, SplitListen(p.listen));
  // Without allow_lan an empty host means loopback: the core would open the
  // password-less port to the whole LAN.
  // The core listens on addresses only; "localhost", which the settings
  // accept, is the IPv4 loopback.
  const bool local_name = text::EqualFold(main.host, "localhost");
  // With allow_lan on, the configured host is ignored and every interface is used, even if listen
  // names 127.0.0.1. With it off, a host other than empty or localhost is kept as written.
  const std::string mixed_host = p.allow_lan                       ? std::string("::")
                                 : main.host.empty() || local_name ? std::string("127.0.0.1")
                                                                   : main.host;
  list.push_back(Tree{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", mixed_host}, {"listen_port", main.port}});
  std::map<int, std::string> ports = {{main.port, "listen"}};

  struct Extra {
    std::string_view setting, type, tag;
    // A reference into the profile, which outlives the loop; a temporary string must not be bound
    // here.
    const std::string& address;
  };
  for (const Extra& e : {Extra{"socks_listen", "socks", "socks-in", p.socks_listen},
                         Extra{"http_listen", "http", "http-in", p.http_listen}}) {
    if (e.address.empty()) continue;
    auto a = SplitListen(e.address);
    if (!a) return std::unexpected(strfmt::Errorf("%s: %w", e.setting, a.error()));
    if (auto held = ports.find(a->port); held != ports.end()) {
      return failure::Fail(strfmt::Sprintf("%s %s collides with %s", e.setting, e.address, held->second));
    }
    ports.emplace(a->port, std::string(e.setting));
    std::string host = "::";
    if (!p.allow_lan) {
      host = a->host.empty() ? std::string("127.0.0.1") : a->host;
      // Stricter than the main listener: "localhost" is turned down here because it is not an
      // address literal.
      if (!IsLoopbackLiteral(host)) {
        return failure::Fail(strfmt::Sprintf(
            "%s %s: with allow_lan off it must be a loopback address such as 127.0.0.1", e.setting, e.address));
      }
    }
    list.push_back(Tree{{"type", e.type}, {"tag", e.tag}, {"listen", host}, {"listen_port", a->port}});
  }

  Tree users = Tree::array();
  std::set<std::string, std::less<>> seen_users;
  for (const profile::Rule* r : AllRules()) {
    r->Walk([&](const profile::Rule& c) {
      // A value used by several rules gives one user, in the order of first appearance. Rules in
      // sub-rule tables count as well, since AllRules includes them.
      if (c.type == "IN-USER"sv && seen_users.insert(c.value).second) {
        users.push_back(Tree{{"username", c.value}, {"password", c.value}});
      }
    });
  }

  OSTREL_TRY_ASSIGN(auto listeners, ListenerInbounds());
  for (auto& l : listeners) list.push_back(std::move(l));

  if (p.tun) {
    Tree tun = {{"type", "tun"},
                {"tag", "tun-in"},
                {"address", TunAddress(options_.no_ipv6)},
                {"auto_route", true},
                {"strict_route", p.tun_strict_route.value_or(true)},
                {"stack", p.tun_stack.empty() ? std::string("mixed") : p.tun_stack}};
    if (p.tun_mtu != 0) tun["mtu"] = p.tun_mtu;
    if (p.tun_preserve_tailscale) tun["route_exclude_address"] = Tree::array({kTailnetIPv4, kTailnetIPv6});
    list.push_back(std::move(tun));
    if (p.tun_strict_route.has_value() && !*p.tun_strict_route) {
      Warn("strict routing is off: some traffic, DNS included, can go around enhanced mode");
    }
  }

  if (p.gateway && p.gateway->enabled) {
    OSTREL_TRY_ASSIGN(auto gw, GatewayInbounds());
    for (auto& i : gw) list.push_back(std::move(i));
  }

  // The options' DNS address is read only when tun is on; otherwise even a malformed one passes
  // unnoticed.
  if (p.tun && !options_.dns_listen.empty()) {
    OSTREL_TRY_ASSIGN(auto a, SplitListen(options_.dns_listen));
    list.push_back(
        Tree{{"type", "direct"}, {"tag", "dns-in"}, {"listen", a.host}, {"listen_port", a.port}, {"network", "udp"}});
  }

  // Without an IN-USER rule there is no browser port, and browser_listen is not even parsed.
  if (!users.empty()) {
    OSTREL_TRY_ASSIGN(auto b, SplitListen(p.browser_listen));
    // A wildcard host on either side takes the port on every address, so a
    // shared port number clashes as well.
    if (b.port == main.port &&
        (b.host == mixed_host || IsWildcard(b.host) || IsWildcard(mixed_host) || mixed_host == "::")) {
      return failure::Fail(strfmt::Sprintf("browser_listen %s collides with listen", p.browser_listen));
    }
    // A clash with the main port was settled just above, so its entry is passed over here. Any
    // other holder of the same number is a collision, whatever its host.
    if (auto held = ports.find(b.port); held != ports.end() && held->second != "listen") {
      return failure::Fail(strfmt::Sprintf("browser_listen %s collides with %s", p.browser_listen, held->second));
    }
    list.push_back(Tree{{"type", "mixed"},
                        {"tag", "browser-in"},
                        {"listen", b.host},
                        {"listen_port", b.port},
                        {"users", std::move(users)}});
    // Lets InboundsWith count browser-in among the local ports; it must stay unset when the
    // inbound was not added.
    browser_inbound_ = true;
  }
  return list;
}

// Phones get just the tun, whether or not the profile turns tun on. Settings that have no effect
// there give a warning instead of an error.
Tree Compiler::MobileInbounds() {
  const profile::Profile& p = profile_;
  Tree tun = {{"type", "tun"},
              {"tag", "tun-in"},
              {"address", TunAddress(options_.no_ipv6)},
              {"auto_route", true},
              {"stack", "mixed"}};
  if (p.tun_preserve_tailscale) tun["route_exclude_address"] = Tree::array({kTailnetIPv4, kTailnetIPv6});
  if (options_.platform == "android" && p.android && !p.android->apps.empty()) {
    Tree apps = Tree::array();
    for (const auto& a : p.android->apps) apps.push_back(a);
    // A per_app value other than "exclude" or "include" writes no package list, so the app list is
    // then left out altogether.
    if (p.android->per_app == "exclude") {
      tun["exclude_package"] = std::move(apps);
    } else if (p.android->per_app == "include") {
      tun["include_package"] = std::move(apps);
    }
  }
  const auto all = AllRules();
  if (std::any_of(all.begin(), all.end(), [](const profile::Rule* r) { return HasType(*r, "IN-USER"); })) {
    Warn("IN-USER rules never match on phones: there is no browser proxy port");
  }
  if (!p.listeners.empty()) {
    Warn(
        "listeners are not opened on phones: their ports, rules and policies apply on computers only "
        "(IN-NAME and IN-PORT rules never match)");
  }
  return Tree::array({std::move(tun)});
}

// An empty host opens the listener on every interface, whatever allow_lan says. The first bad
// address ends the function, so the listener warnings are added only when all addresses parse.
failure::Result<Tree> Compiler::ListenerInbounds() {
  Tree list = Tree::array();
  for (const profile::Listener& l : profile_.listeners) {
    auto a = profile::ListenerPort(l.listen);
    if (!a) return std::unexpected(strfmt::Errorf("listener %s: %w", l.name, a.error()));
    Tree in = {{"type", l.type},
               {"tag", "listener:" + l.name},
               {"listen", a->host.empty() ? std::string("::") : a->host},
               {"listen_port", a->port}};
    if (!l.users.empty()) {
      Tree users = Tree::array();
      for (const auto& u : l.users) users.push_back(Tree{{"username", u.username}, {"password", u.password}});
      in["users"] = std::move(users);
    }
    list.push_back(std::move(in));
  }
  for (auto& w : profile::ListenerWarnings(profile_)) result_.warnings.push_back(std::move(w));
  return list;
}

// Returns the tags of the desktop inbounds whose type and port pass the test, always in the same
// order. Empty addresses and those PortOf cannot split are skipped.
std::vector<std::string> Compiler::InboundsWith(const std::function<bool(std::string_view, int)>& test) const {
  std::vector<std::string> tags;
  auto consider = [&](std::string tag, std::string_view type, std::string_view address) {
    if (address.empty()) return;
    const int port = PortOf(address);
    if (port == -2) return;
    if (test(type, port)) tags.push_back(std::move(tag));
  };
  const profile::Profile& p = profile_;
  consider("mixed-in", "mixed", p.listen);
  consider("socks-in", "socks", p.socks_listen);
  consider("http-in", "http", p.http_listen);
  if (browser_inbound_) consider("browser-in", "mixed", p.browser_listen);
  for (const auto& l : p.listeners) consider("listener:" + l.name, l.type, l.listen);
  // The tun has no port, so it is offered as -1, a number that no range of real ports contains.
  if (p.tun && test("tun", -1)) tags.emplace_back("tun-in");
  return tags;
}

// IN-NAME is turned into a tag without checking that such a listener exists. The other two types
// are matched against the inbounds that are really configured.
Tree Compiler::InboundMatcher(const profile::Rule& rule) {
  std::vector<std::string> tags;
  const bool phone = mobile();
  if (rule.type == "IN-NAME"sv) {
    if (!phone) tags.push_back("listener:" + rule.value);
  } else if (rule.type == "IN-PORT"sv) {
    if (auto range = profile::ParsePortRange(rule.value); range && !phone) {
      const int low = range->low, high = range->high;
      tags = InboundsWith([&](std::string_view, int port) { return port >= low && port <= high; });
    }
  } else if (rule.type == "IN-TYPE"sv) {
    if (phone) {
      // The tun is the only inbound on a phone, so every other type matches nothing there.
      if (rule.value == "tun") tags.emplace_back("tun-in");
    } else {
      tags = InboundsWith([&](std::string_view type, int) { return type == rule.value; });
    }
  }
  if (!tags.empty()) {
    Tree list = Tree::array();
    for (auto& t : tags) list.push_back(std::move(t));
    return Tree{{"inbound", std::move(list)}};
  }
  if (!phone) {
    // The key is made of type and value, so two IN-TYPE,tun rules give one warning.
    WarnOnce("in-" + rule.type + rule.value, "%s,%s: no local port matches; the rule never matches", rule.type,
             rule.value);
  }
  // A condition that cannot be met keeps the rule in its place, so the rules after it keep their
  // positions.
  return Tree{{"domain", kNeverDomain}};
}

// Listener entries come first and thus take precedence over the main rules. They carry origin -1,
// while an entry from the main list carries its index there. The list is built once and then
// reused, so later changes to the rules would not show.
const std::vector<RuleEntry>& Compiler::Entries() {
  if (rule_entries_) return *rule_entries_;
  std::vector<RuleEntry> entries;
  if (!mobile()) {
    for (const profile::Listener& l : profile_.listeners) {
      profile::Rule c;
      c.type = "IN-NAME";
      c.value = l.name;
      c.line = "IN-NAME," + l.name;
      // A rule table wins over a policy when a listener has both; with neither, the listener adds
      // no entry and its traffic meets the main rules.
      if (!l.rules.empty()) {
        ExpandTable(entries, {c}, l.rules, -1);
      } else if (!l.policy.empty()) {
        c.policy = l.policy;
        c.line += "," + l.policy;
        // The entry points into made_rules_, so that container must not move its elements when it
        // grows.
        entries.push_back(RuleEntry{&made_rules_.emplace_back(std::move(c)), -1, {}});
      }
    }
  }
  const auto& rules = resolved_.rules;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const profile::Rule& r = rules[i];
    if (r.type == "SUB-RULE"sv) {
      ExpandTable(entries, r.conditions, r.sub, static_cast<int>(i));
    } else {
      entries.push_back(RuleEntry{&r, static_cast<int>(i), {}});
    }
  }
  rule_entries_ = std::move(entries);
  return *rule_entries_;
}

// Appends the rules of a table, each joined by AND with the conditions that led to it. For a
// SUB-RULE on corp.test into a table with a SUB-RULE on udp, a rule for deep.test becomes
// corp.test AND udp AND deep.test. An unknown table adds nothing.
void Compiler::ExpandTable(std::vector<RuleEntry>& entries, const std::vector<profile::Rule>& prefix,
                           const std::string& table, int origin) {
  auto it = resolved_.sub_rules.find(table);
  if (it == resolved_.sub_rules.end()) return;
  for (const profile::Rule& r : it->second) {
    if (r.type == "SUB-RULE"sv) {
      std::vector<profile::Rule> inner = prefix;
      inner.insert(inner.end(), r.conditions.begin(), r.conditions.end());
      ExpandTable(entries, inner, r.sub, origin);
      continue;
    }
    if (prefix.empty()) {
      // Nothing to join, so the entry points at the rule inside resolved_, which must stay
      // unchanged while the entries are in use.
      entries.push_back(RuleEntry{&r, origin, table});
      continue;
    }
    profile::Rule both;
    both.type = "AND";
    both.conditions = prefix;
    // MATCH holds for everything, so it adds no condition and the prefix alone decides.
    if (r.type != "MATCH"sv) {
      profile::Rule cond = r;
      // Policy and line belong to the AND as a whole; the copied rule serves only as a condition.
      cond.policy.clear();
      both.conditions.push_back(std::move(cond));
    }
    both.policy = r.policy;
    both.no_resolve = r.no_resolve;
    both.line = r.line;
    entries.push_back(RuleEntry{&made_rules_.emplace_back(std::move(both)), origin, table});
  }
}

// Main rules first, then every table, including tables that no rule refers to. SUB-RULE entries
// are listed as they stand and not followed, so no rule appears twice.
std::vector<const profile::Rule*> Compiler::AllRules() const {
  std::vector<const profile::Rule*> out;
  for (const auto& r : resolved_.rules) out.push_back(&r);
  // The map's order is ascending byte order of the table names.
  for (const auto& [name, rules] : resolved_.sub_rules) {
    for (const auto& r : rules) out.push_back(&r);
  }
  return out;
}

// Puts the rules of a table where its SUB-RULE stood, without the conditions of that SUB-RULE. A
// table referred to twice appears twice, and one used only by a listener does not appear.
std::vector<const profile::Rule*> Compiler::DNSRules() const {
  std::vector<const profile::Rule*> out;
  std::function<void(const std::vector<profile::Rule>&)> add = [&](const std::vector<profile::Rule>& rules) {
    for (const auto& r : rules) {
      if (r.type != "SUB-RULE"sv) {
        out.push_back(&r);
        continue;
      }
      if (auto it = resolved_.sub_rules.find(r.sub); it != resolved_.sub_rules.end()) add(it->second);
    }
  };
  add(resolved_.rules);
  return out;
}

failure::Result<Tree> Compiler::GatewayInbounds() const {
  const profile::Gateway& gw = *profile_.gateway;
  Tree interfaces = Tree::array();
  if (gw.interfaces.empty()) {
    interfaces.push_back("br-lan");
  } else {
    for (const auto& i : gw.interfaces) interfaces.push_back(i);
  }
  Tree tun = {{"type", "tun"},      {"tag", "tun-in"},       {"address", TunAddress(options_.no_ipv6)},
              {"auto_route", true}, {"auto_redirect", true}, {"include_interface", std::move(interfaces)},
              {"stack", "system"}};
  auto a = SplitListen(gw.dns_listen.empty() ? std::string_view("127.0.0.1:1053") : std::string_view(gw.dns_listen));
  if (!a) return std::unexpected(strfmt::Errorf("gateway dns_listen: %w", a.error()));
  Tree dns = {{"type", "direct"}, {"tag", "dns-in"}, {"listen", a->host}, {"listen_port", a->port}};
  return Tree::array({std::move(tun), std::move(dns)});
}

}  // namespace ostrel::compile
