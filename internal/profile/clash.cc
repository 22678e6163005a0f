// The Clash configuration import: proxies, providers, groups, dialer
// proxies, rule sets, sub-rule tables and rules.

#include "internal/profile/clash.h"

#include <re2/re2.h>

#include <chrono>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/node/clash.h"
#include "internal/profile/resolve.h"
#include "internal/profile/starter.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {

namespace {

using strfmt::Sprintf;

// An integer, or a float truncated toward zero; anything else is 0.
std::int64_t WholeNumber(const tree::Tree& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // The bounds lie just inside the 64-bit range, since casting a double beyond it is undefined.
    // The negated form also turns NaN into 0.
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

// 300 gives "300s"; zero or a negative number gives an empty text, the same as a missing interval.
std::string Seconds(std::int64_t n) { return n > 0 ? Sprintf("%ds", n) : std::string(); }

// Points into the tree itself, so the result lasts only as long as the object stays unchanged.
// Null covers a non-mapping, a missing key and a value that is not a text.
const std::string* Text(const tree::Tree& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// A subscription's interval: whole hours, minutes and seconds ("24h0m0s").
std::string IntervalText(std::int64_t seconds) {
  return duration::Format(std::chrono::seconds(seconds));
}

// One import's working sets.
class ClashImport {
 public:
  // `keep_rules`: the rule lines as read go to the result too.
  ClashImport(node::ClashConfig& c, bool keep_rules) : c_(c), keep_rules_(keep_rules) {}

  // The order is part of the logic: each step checks names against sets that earlier steps filled.
  // Group names are collected before groups are converted, dialers need the finished groups for
  // the loop check, rule sets and listener names must be known before any rule is filtered, and
  // the final rule looks at what is left of rules and groups.
  Imported Run() {
    Start();
    Mode();
    Proxies();
    ProxyProviders();
    GroupNames();
    Groups();
    Dialers();
    RuleProviders();
    Listeners();
    SubRules();
    // Filter accepts a jump to any table the configuration has, yet SubRules may have left that
    // table out. Those jumps are removed here, once the set of tables is settled.
    DropMissingTables(out_.profile, out_.warnings);
    Rules();
    ListenerReferences();
    for (auto& w : ImportClashDNS(out_.profile, c_)) out_.warnings.push_back(std::move(w));
    FinalRule();
    return std::move(out_);
  }

 private:
  void Warn(std::string item, std::string reason) { out_.warnings.push_back({std::move(item), std::move(reason)}); }

  // A part of the read document, freed once converted: the document and the
  // profile made of it are never both held whole.
  template <class T>
  static void Release(std::vector<T>& part) {
    // clear() would keep the capacity; swapping with an empty temporary gives the memory back at
    // the end of the statement.
    std::vector<T>().swap(part);
  }

  void Start() {
    Profile& p = out_.profile;
    // Whatever is not cleared below, such as the listen address, stays as the starter profile has
    // it.
    p = StarterProfile();
    p.mode.clear();
    p.test_url.clear();
    p.dns = DNS{};
    p.groups.clear();
    p.rules.clear();
    // The two built-in policies count as known from the start, so rules and groups can name them
    // and a proxy called DIRECT is refused as a duplicate.
    known_ = {"DIRECT", "REJECT"};
  }

  void Mode() {
    const std::string mode = text::Lower(c_.mode);
    // "Global" is taken as "global"; any other word leaves the mode empty, which FromClash later
    // fills from the starter profile.
    if (mode == "rule" || mode == "direct" || mode == "global") out_.profile.mode = mode;
  }

  void Proxies() {
    out_.profile.proxies.reserve(c_.proxies.size());
    for (const node::ClashProxy& entry : c_.proxies) {
      auto n = node::FromClash(entry);
      if (!n) {
        Warn("proxy " + ClashText(entry, "name"), n.error().message);
        continue;
      }
      // The first proxy with a name wins. Inserting and testing in one step means a refused entry
      // leaves no trace in the sets below.
      if (!known_.insert(n->name).second) {
        Warn("proxy " + n->name, "duplicate name");
        continue;
      }
      if (const std::string* dialer = Text(entry, "dialer-proxy"); dialer != nullptr && !dialer->empty()) {
        // Only noted for now: the dialer may be a proxy further down or a group, and neither is
        // known yet.
        dialers_.emplace(n->name, *dialer);
      }
      proxy_names_.insert(n->name);
      out_.profile.proxies.push_back(ProxyEntry{{}, std::move(*n)});
    }
    Release(c_.proxies);
  }

  // Providers that a subscription can stand for: http ones with a url.
  void ProxyProviders() {
    if (!c_.proxy_providers.is_object()) return;
    for (const auto& [name, provider] : c_.proxy_providers.items()) {
      const std::string item = "proxy-provider " + name;
      const std::string* url = Text(provider, "url");
      if (!provider.is_object() || url == nullptr || url->empty() || ClashText(provider, "type") != "http") {
        Warn(item, "only http providers with a url are imported; add this one as a subscription");
        continue;
      }
      // At this point known_ holds the built-in policies and the proxies; group names join it in
      // the next step, so a provider may share a group's name.
      if (name.empty() || known_.contains(name)) {
        Warn(item, "a subscription needs a name of its own, not a proxy's");
        continue;
      }
      const std::int64_t every = WholeNumber(provider, "interval");
      // An interval of 86400 becomes "24h0m0s", which is also the value used when the provider
      // gives none or a number below 1.
      out_.profile.subscriptions.push_back(
          Subscription{.name = name, .url = *url, .interval = every > 0 ? IntervalText(every) : "24h0m0s"});
      providers_.insert(name);
    }
  }

  // Registers every group name before any group is converted, so a group can list one that stands
  // further down. A name registered here stays valid even if Groups drops its entry as a
  // duplicate, since the proxy or earlier group of that name remains.
  void GroupNames() {
    for (const tree::Tree& entry : c_.proxy_groups) {
      if (const std::string* name = Text(entry, "name"); name != nullptr && !name->empty()) known_.insert(*name);
    }
  }

  void Groups() {
    out_.profile.groups.reserve(c_.proxy_groups.size());
    // known_ cannot reveal doubled groups because it already holds all their names, so the ones
    // met so far are tracked apart.
    std::set<std::string, std::less<>> seen;
    for (const tree::Tree& entry : c_.proxy_groups) {
      ConvertedGroup cg = ClashGroup(entry, &providers_);
      Group& g = cg.group;
      // A missing name reads as "<nil>" here, which is not empty; the check below therefore also
      // asks Text whether a name exists.
      const std::string item = "group " + g.name;
      // One bad group never costs the rest: a nameless or doubled one is
      // left out rather than failing the profile's check.
      if (Text(entry, "name") == nullptr || g.name.empty()) {
        Warn(item, "a group needs a name");
        continue;
      }
      // The proxy test comes first, so a name that belongs to a proxy never enters seen.
      if (proxy_names_.contains(g.name) || !seen.insert(g.name).second) {
        Warn(item, "duplicate name");
        continue;
      }
      for (auto& w : cg.warnings) out_.warnings.push_back(std::move(w));
      const auto it = entry.find("proxies");
      const std::vector<std::string> members = it == entry.end() ? std::vector<std::string>{} : StringList(*it);
      for (const std::string& m : members) {
        std::string folded = CanonicalPolicy(m);
        if (known_.contains(folded)) {
          g.proxies.push_back(std::move(folded));
        } else {
          Warn(item, Sprintf("member %q dropped (not imported)", folded));
        }
      }
      // A group that listed no members to begin with gets no such warning, and neither does one
      // that still draws on a provider. The group is kept either way, as rules may name it.
      if (!members.empty() && g.proxies.empty() && g.use.empty()) {
        Warn(item, "no member was imported; it rejects traffic until you add some");
      }
      out_.profile.groups.push_back(std::move(g));
    }
    Release(c_.proxy_groups);
  }

  // Every accepted link goes into the profile at once, so the loop check for the next proxy sees
  // it. With a through b and b through a, the link of a is kept and that of b is dropped. The
  // map's sorted order decides which one wins, not the order in the document.
  void Dialers() {
    for (const auto& [proxy, text] : dialers_) {
      const std::string folded = CanonicalPolicy(text);
      if (!known_.contains(folded) || folded == "DIRECT" || folded == "REJECT") {
        Warn("proxy " + proxy, Sprintf("dialer-proxy %q dropped (not imported)", text));
      } else if (folded == proxy) {
        Warn("proxy " + proxy, Sprintf("dialer-proxy %q is the proxy itself; dropped", text));
      } else if (ChainClosesLoop(out_.profile, proxy, folded)) {
        // A chain back to its start would stop the whole profile's resolve.
        Warn("proxy " + proxy, Sprintf("dialer-proxy %q leads back to the proxy itself; dropped", text));
      } else {
        out_.profile.via[proxy] = folded;
      }
    }
  }

  void RuleProviders() {
    for (const auto& [name, provider] : c_.rule_providers) {
      ConvertedRuleSet rs = ClashRuleSet(name, provider);
      // ClashRuleSet fills exactly one of its two fields, so without a warning the rule set is
      // there to read.
      if (rs.warning) {
        out_.warnings.push_back(std::move(*rs.warning));
      } else {
        rule_sets_.insert(rs.rule_set->name);
        out_.profile.rule_sets.push_back(std::move(*rs.rule_set));
      }
    }
  }

  void Listeners() {
    const tree::Tree& lan = c_.allow_lan;
    // A quoted "true" counts like the boolean; every other value, a missing one included, leaves
    // the LAN closed.
    const bool allow_lan = (lan.is_boolean() && lan.get<bool>()) || (lan.is_string() && lan.get<std::string>() == "true");
    ConvertedListeners cl = ClashListeners(c_.listeners, allow_lan);
    for (auto& w : cl.warnings) out_.warnings.push_back(std::move(w));
    // Held back from the profile until ListenerReferences: IN-NAME rules need the names now, but
    // the sub-rule tables that listeners point to are not converted yet.
    listeners_ = std::move(cl.listeners);
    for (const Listener& l : listeners_) listener_names_.insert(l.name);
  }

  // Keeps the line, or drops it with one warning under `prefix` + the line.
  std::optional<Rule> Filter(const std::string& prefix, const std::string& line) {
    auto r = ParseRule(line);
    if (!r) {
      Warn(prefix + line, r.error().message);
      return std::nullopt;
    }
    // A SUB-RULE line names a table instead of a policy. It is only compared with the
    // configuration's tables, since it may name one not converted yet; DropMissingTables and Rules
    // do the later check against the profile.
    if (r->type == "SUB-RULE") {
      if (!c_.sub_rules.contains(r->sub)) {
        Warn(prefix + line, Sprintf("sub-rule %q not in the config", r->sub));
        return std::nullopt;
      }
    } else if (!known_.contains(r->policy)) {
      Warn(prefix + line, Sprintf("policy %q not imported", r->policy));
      return std::nullopt;
    }
    // Both pointers aim at values inside the parsed rule, so they are used before it is moved out.
    // A missing rule set is reported ahead of a missing listener, and the line gets one warning
    // even if it lacks both.
    const std::string* missing_set = nullptr;
    const std::string* missing_listener = nullptr;
    r->Walk([&](const Rule& c) {
      if (c.type == "RULE-SET" && missing_set == nullptr && !rule_sets_.contains(c.value)) missing_set = &c.value;
      if (c.type == "IN-NAME" && !listener_names_.contains(c.value)) missing_listener = &c.value;
    });
    if (missing_set != nullptr) {
      Warn(prefix + line, Sprintf("rule-provider %q not imported", *missing_set));
      return std::nullopt;
    }
    if (missing_listener != nullptr) {
      Warn(prefix + line, Sprintf("listener %q not imported", *missing_listener));
      return std::nullopt;
    }
    return std::move(*r);
  }

  // The configuration's tables are not released afterwards, because Filter still consults them
  // while the main rules are read.
  void SubRules() {
    for (const auto& [name, lines] : c_.sub_rules) {
      // known_ holds proxies, groups and the built-in policies by now, so a table cannot take any
      // of their names.
      if (!RE2::FullMatch(name, NamePattern()) || known_.contains(name)) {
        Warn("sub-rule " + name, "name must be letters, digits, - or _, and not a proxy or group's");
        continue;
      }
      std::vector<std::string> kept;
      kept.reserve(lines.size());
      const std::string prefix = "sub-rule " + name + ": ";
      for (const std::string& line : lines) {
        if (auto r = Filter(prefix, line)) kept.push_back(std::move(r->line));
      }
      // A table whose lines were all dropped is left out, and jumps to it go too. One that was
      // empty in the configuration is kept as an empty table.
      if (!lines.empty() && kept.empty()) continue;
      out_.profile.sub_rules[name] = std::move(kept);
    }
  }

  void Rules() {
    out_.profile.rules.reserve(c_.rules.size());
    if (keep_rules_) out_.rules.reserve(c_.rules.size());
    for (const std::string& line : c_.rules) {
      auto r = Filter("rule ", line);
      if (!r) continue;
      // Filter has only shown that the configuration has the table. The profile's tables are final
      // here, so a jump to one that was left out is caught now.
      if (r->type == "SUB-RULE" && !out_.profile.sub_rules.contains(r->sub)) {
        Warn("rule " + line, Sprintf("sub-rule %q not imported", r->sub));
        continue;
      }
      // Kept only as read from the very line the profile holds.
      if (keep_rules_ && r->line == line) {
        // The text is copied first because the next line moves the whole rule away. Lines that
        // differ from their parsed form go to the profile alone, so out_.rules can be shorter than
        // the profile's rules.
        out_.profile.rules.push_back(r->line);
        out_.rules.push_back(std::move(*r));
      } else {
        out_.profile.rules.push_back(std::move(r->line));
      }
    }
    Release(c_.rules);
  }

  void ListenerReferences() {
    for (Listener& l : listeners_) {
      // At most one of rules and policy is set, since ClashListeners clears the policy when both
      // are given. A reference that fails is cleared and the listener itself is kept.
      if (!l.rules.empty() && !out_.profile.sub_rules.contains(l.rules)) {
        Warn("listener " + l.name, Sprintf("sub-rule %q not imported: it uses the main rules", l.rules));
        l.rules.clear();
      } else if (!l.policy.empty() && !known_.contains(l.policy)) {
        Warn("listener " + l.name, Sprintf("proxy %q not imported: it uses the main rules", l.policy));
        l.policy.clear();
      }
      out_.profile.listeners.push_back(std::move(l));
    }
  }

  // Gives a profile without any rule one that catches all traffic. With groups "Main" and "Auto"
  // in that order it is "MATCH,Main"; without groups it is "MATCH,DIRECT".
  void FinalRule() {
    Profile& p = out_.profile;
    if (!p.rules.empty()) return;
    p.rules.push_back("MATCH," + (p.groups.empty() ? std::string("DIRECT") : p.groups.front().name));
  }

  // Borrowed from the caller and partly emptied on the way by Release, so an importer runs once
  // and its configuration is not whole afterwards.
  node::ClashConfig& c_;
  const bool keep_rules_;
  Imported out_;
  // Everything a rule, member, dialer or listener may point to: the built-in policies, imported
  // proxies and all group names. Providers are not in it.
  std::unordered_set<std::string> known_;
  // Proxies alone, so that Groups can tell a proxy's name from a group's own entry in known_.
  std::unordered_set<std::string> proxy_names_;
  // Providers that became subscriptions; ClashGroup checks each "use" against them.
  std::set<std::string, std::less<>> providers_;
  std::map<std::string, std::string> dialers_;  // proxy -> dialer as written, in byte order
  // Rule sets that were really imported; a rule that names another is dropped.
  std::unordered_set<std::string> rule_sets_;
  std::unordered_set<std::string> listener_names_;
  std::vector<Listener> listeners_;
};

}  // namespace

std::string ClashText(const tree::Tree& object, std::string_view key) {
  // A value that is not a mapping is treated like a missing key, so callers need not check the
  // entry first.
  if (!object.is_object()) return "<nil>";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_primitive()) return node::clash::Str(object, key);
  // Lists and mappings have no plain text form and come out as JSON.
  return tree::WriteJSON(*it);
}

std::vector<std::string> StringList(const tree::Tree& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  out.reserve(value.size());
  for (const tree::Tree& item : value) {
    if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      // ClashText looks a value up by key, so the item is wrapped in a mapping with one key to get
      // the same text forms: 8080 gives "8080" and null gives "<nil>".
      tree::Tree holder = {{"v", item}};
      out.push_back(ClashText(holder, "v"));
    }
  }
  return out;
}

// Never fails: whatever does not fit is replaced by the nearest setting or left out, with a
// warning. Members are left to the caller, which knows the names they may use.
ConvertedGroup ClashGroup(const tree::Tree& entry, const std::set<std::string, std::less<>>* providers) {
  ConvertedGroup out;
  Group& g = out.group;
  g.name = ClashText(entry, "name");
  const std::string type = ClashText(entry, "type");
  const std::string item = "group " + g.name;
  auto warn = [&](std::string reason) { out.warnings.push_back({item, std::move(reason)}); };
  if (type == "select" || type == "url-test" || type == "fallback") {
    g.type = type;
  } else if (type == "smart") {
    g.type = "smart";
    for (std::string_view option :
         {"uselightgbm", "collectdata", "strategy", "policy-priority", "sample-rate", "prefer-asn"}) {
      if (entry.contains(option)) {
        warn(Sprintf("smart option %s is not imported; Ostrel scores members by recent connections and health checks",
                     option));
      }
    }
  } else if (type == "load-balance") {
    g.type = "load-balance";
    const std::string* strategy = Text(entry, "strategy");
    // No strategy and an unknown one end differently: the first means consistent-hashing without a
    // warning, the second becomes round-robin with one.
    if (strategy == nullptr || strategy->empty() || *strategy == "consistent-hashing") {
      g.strategy = "consistent-hashing";
    } else if (*strategy == "round-robin") {
      g.strategy = "round-robin";
    } else if (*strategy == "sticky-sessions") {
      g.strategy = "consistent-hashing";
      warn("sticky-sessions imported as consistent-hashing (by site, not by source and site)");
    } else {
      g.strategy = "round-robin";
      warn(Sprintf("strategy %q imported as round-robin", *strategy));
    }
  } else {
    g.type = "select";
    warn(Sprintf("type %q imported as select", type));
  }
  if (const std::string* url = Text(entry, "url")) g.url = *url;
  g.interval = Seconds(WholeNumber(entry, "interval"));
  // These tests use the converted type, so an unknown type imported as select has its tolerance
  // read as well.
  if (g.type != "load-balance" && g.type != "smart") g.tolerance = WholeNumber(entry, "tolerance");
  if (g.type == "fallback" || g.type == "smart") g.timeout = WholeNumber(entry, "timeout");
  if (const std::string* filter = Text(entry, "filter"); filter != nullptr && !filter->empty()) g.filter = *filter;
  if (auto use = entry.find("use"); use != entry.end()) {
    // A null set means the caller imports no providers, so one warning stands for the whole list.
    // With a set, each name is judged alone and the group keeps those that are in it.
    if (providers == nullptr) {
      warn("proxy-providers (use) are not imported; add them as subscriptions");
    } else {
      for (const std::string& name : StringList(*use)) {
        if (providers->contains(name)) {
          g.use.push_back(name);
        } else {
          warn(Sprintf("proxy-provider %q not imported; add it as a subscription", name));
        }
      }
    }
  }
  return out;
}

// The checks run in order and the first that applies gives the only warning. A provider that is
// not a mapping has no url and ends at the first one.
ConvertedRuleSet ClashRuleSet(std::string_view name, const tree::Tree& provider) {
  ConvertedRuleSet out;
  const std::string item = "rule-provider " + std::string(name);
  const std::string* url = Text(provider, "url");
  if (url == nullptr || url->empty() || ClashText(provider, "type") != "http") {
    out.warning = ImportWarning{item, "only http providers with a url are imported"};
  } else if (ClashText(provider, "format") == "mrs") {
    out.warning = ImportWarning{item, "mrs lists are not supported; use its yaml or text version"};
  } else if (name.find_first_of(",/\\") != std::string_view::npos) {
    // Rule lines separate their fields by commas, so a comma in the name would break a RULE-SET
    // line that uses it.
    out.warning = ImportWarning{item, "a name cannot hold a comma or slash"};
  } else {
    out.rule_set = RuleSet{.name = std::string(name),
                           .url = *url,
                           .format = "list",
                           .interval = Seconds(WholeNumber(provider, "interval"))};
  }
  return out;
}

// Builds a graph in which each name leads to what it goes through: groups to their members,
// proxies to their dialers. The proposed link is added to this copy only, so the profile stays as
// it is. If group G lists a, sending a through G gives a, G, a and the answer is true.
bool ChainClosesLoop(const Profile& p, const std::string& proxy, const std::string& via) {
  std::map<std::string, std::vector<std::string>> graph;
  for (const Group& g : p.groups) graph[g.name] = g.proxies;
  for (const auto& [from, to] : p.via) graph[from].push_back(to);
  graph[proxy].push_back(via);
  return !FindCycle({proxy}, graph);
}

void DropMissingTables(Profile& p, std::vector<ImportWarning>& warnings) {
  for (bool removed = true; removed;) {
    removed = false;
    for (auto& [table, lines] : p.sub_rules) {
      std::erase_if(lines, [&](const std::string& line) {
        // Lines that do not parse and rules of other types are left alone; only jumps to absent
        // tables are dealt with here.
        auto r = ParseRule(line);
        if (!r || r->type != "SUB-RULE" || p.sub_rules.contains(r->sub)) return false;
        warnings.push_back({"sub-rule " + table + ": " + line, Sprintf("sub-rule %q not imported", r->sub)});
        removed = true;
        return true;
      });
    }
  }
}

namespace {

failure::Result<Imported> Import(std::string_view data, bool keep_rules) {
  OSTREL_TRY_ASSIGN(auto c, node::ParseClash(data));
  // Providers do not count as content: a configuration with only proxy-providers and rules fails
  // here.
  if (c.proxies.empty() && c.proxy_groups.empty()) {
    return failure::Fail("clash config has no proxies or proxy-groups");
  }
  // The importer works on the local c by reference, and its result is moved out before c goes
  // away.
  return ClashImport(c, keep_rules).Run();
}

}  // namespace

failure::Result<Imported> ClashForImport(std::string_view data) { return Import(data, false); }

failure::Result<Imported> FromClash(std::string_view data) {
  auto r = Import(data, true);
  if (!r) return r;
  const Profile starter = StarterProfile();
  if (r->profile.mode.empty()) r->profile.mode = starter.mode;
  // Start emptied the test address and the DNS settings, and the import has since filled only DNS
  // hosts and policies. These assignments therefore overwrite nothing that came from the
  // configuration.
  r->profile.test_url = starter.test_url;
  r->profile.dns.remote = starter.dns.remote;
  r->profile.dns.direct = starter.dns.direct;
  return r;
}

}  // namespace ostrel::profile
