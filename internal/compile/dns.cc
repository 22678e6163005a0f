// The DNS section, the fake-IP filter and the route-rule builders that
// follow DNS decisions (aliases, policy resolution, tailnet direct).

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "internal/compile/build.h"
#include "internal/compile/compiler.h"
#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/profile/network.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

using tree::Tree;

namespace {

// Listed in DNS() among the suffixes sent to dns-direct ahead of the fake-IP rules, so names under
// it get real addresses.
constexpr std::string_view kTailnetSuffix = "ts.net";

bool IsIP(std::string_view host) { return netaddr::Addr::Parse(host).has_value(); }

// True for an empty string too. DNSServer counts on that: "host:" loses its colon and is left with
// no port.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Folds ASCII letters and leaves other bytes alone, so the result doesn't depend on the locale and
// UTF-8 text survives.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Callers put "action", "server", "invert" and the like on the returned outer object, while match
// keys stay in the objects under "rules".
Tree Logical(std::string_view mode, Tree rules) {
  return Tree{{"type", "logical"}, {"mode", mode}, {"rules", std::move(rules)}};
}

bool IsLocal(const Tree& server) { return server.value("type", "") == "local"; }

}  // namespace

// --- Shared builders ---

Tree NameMatch(const std::vector<const profile::HostEntry*>& entries) {
  Tree domain = Tree::array();
  Tree suffix = Tree::array();
  for (const auto* e : entries) {
    switch (e->match) {
      case profile::HostMatch::kExact:
        domain.push_back(e->domain);
        break;
      case profile::HostMatch::kSubdomains:
        // The leading dot leaves the domain itself out: "lab.lan" held for subdomains becomes
        // ".lab.lan", while kDomainAndSubdomains passes "lab.lan" as it is.
        suffix.push_back("." + e->domain);
        break;
      case profile::HostMatch::kDomainAndSubdomains:
        suffix.push_back(e->domain);
        break;
    }
  }
  Tree o = Tree::object();
  if (!domain.empty()) o["domain"] = std::move(domain);
  if (!suffix.empty()) o["domain_suffix"] = std::move(suffix);
  return o;
}

namespace {

// The entries before `e` in the table that hold names `e` matches and
// answer them otherwise. The sort puts exact names and longer domains
// first, so an entry before `e` overlaps it just when `e` matches its domain.
std::vector<const profile::HostEntry*> OthersBefore(const std::vector<profile::HostEntry>& hosts,
                                                    const profile::HostEntry& e) {
  std::vector<const profile::HostEntry*> out;
  for (const auto& h : hosts) {
    // The scan stops by address, not by value, so `e` must be an element of `hosts`. A copy would
    // not be recognised, and entries after the original would be compared as well.
    if (&h == &e) break;
    // An address entry yields to earlier aliases but not to earlier address entries. An alias
    // entry yields to earlier entries with another target and, as their alias is empty, to address
    // entries. Two aliases with the same target don't exclude each other.
    const bool other = e.alias.empty() ? !h.alias.empty() : h.alias != e.alias;
    if (other && e.Matches(h.domain)) out.push_back(&h);
  }
  return out;
}

// `match` without the names of `others`.
Tree Without(Tree match, const std::vector<const profile::HostEntry*>& others) {
  // With nothing to exclude, the match comes back flat. Otherwise it is wrapped: suffix "corp.lan"
  // without the exact name "a.corp.lan" becomes an "and" of the suffix and an inverted domain
  // match on "a.corp.lan".
  if (others.empty()) return match;
  Tree except = NameMatch(others);
  except["invert"] = true;
  return Logical("and", Tree::array({std::move(match), std::move(except)}));
}

// One condition taking what any of `parts` takes.
Tree AnyOf(std::vector<Tree> parts) {
  // A single part is returned unwrapped, so the result may be a flat match or a logical object,
  // and callers that add match keys must tell the two apart. An empty list would give an "or"
  // without rules; AliasGroups can't pass one, since a group is made together with its first
  // entry.
  if (parts.size() == 1) return std::move(parts.front());
  Tree rules = Tree::array();
  for (auto& p : parts) rules.push_back(std::move(p));
  return Logical("or", std::move(rules));
}

}  // namespace

// `held` must point into `hosts`, because OthersBefore finds its stopping place by address.
// Suppose "a.corp.lan" is an alias and precedes "corp.lan" with subdomains, an address entry.
// Holding just the latter gives one narrowed condition: under corp.lan and not a.corp.lan.
std::vector<Tree> HeldNames(const std::vector<profile::HostEntry>& hosts,
                            const std::vector<const profile::HostEntry*>& held) {
  std::vector<const profile::HostEntry*> plain;
  std::vector<Tree> narrowed;
  for (const auto* e : held) {
    auto before = OthersBefore(hosts, *e);
    if (before.empty()) {
      plain.push_back(e);
    } else {
      narrowed.push_back(Without(NameMatch({e}), before));
    }
  }
  std::vector<Tree> out;
  if (!plain.empty()) out.push_back(NameMatch(plain));
  // Narrowed entries stay separate, since each has exclusions of its own that must not cut names
  // out of the other entries.
  for (auto& t : narrowed) out.push_back(std::move(t));
  return out;
}

// The groups keep pointers into `hosts`, so the vector must outlive them and must not be resized
// meanwhile.
std::vector<AliasGroup> AliasGroups(const std::vector<profile::HostEntry>& hosts) {
  std::vector<AliasGroup> groups;
  for (const auto& h : hosts) {
    if (h.alias.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const AliasGroup& g) { return g.target == h.alias; });
    if (it == groups.end()) {
      groups.push_back(AliasGroup{h.alias, {}});
      // push_back may have moved the storage, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->entries.push_back(&h);
  }
  // Done after the grouping, because a group's condition covers its entries together.
  for (auto& g : groups) g.names = AnyOf(HeldNames(hosts, g.entries));
  return groups;
}

std::vector<Tree> WithAliases(const std::vector<AliasGroup>& groups, const Tree* condition, const Tree& action) {
  std::vector<Tree> out;
  // Other actions, such as a reject, have no destination to replace, so they get no alias rules.
  if (action.value("action", "") != "route") return out;
  for (const auto& g : groups) {
    Tree r = g.names;
    if (condition) r = Logical("and", Tree::array({std::move(r), *condition}));
    // The action's keys go on the outermost object, beside the condition. "override_address" is
    // set after the loop, so the group's target replaces one the action may carry.
    for (auto it = action.begin(); it != action.end(); ++it) r[it.key()] = it.value();
    r["override_address"] = g.target;
    out.push_back(std::move(r));
  }
  return out;
}

// Null `names` means that no policy needs this, and gives no rule. Both conditions are copied, so
// the caller may use them again. No "server" is set here, unlike the dns-direct rule in
// TailnetDirectResolves.
std::optional<Tree> PolicyResolve(const Tree* names, const Tree* condition) {
  if (!names) return std::nullopt;
  Tree r = condition ? Logical("and", Tree::array({*names, *condition})) : *names;
  r["action"] = "resolve";
  return r;
}

std::vector<std::string> HostRecords(const std::vector<netaddr::Addr>& addrs, std::string_view type,
                                     std::string_view domain, profile::HostMatch match) {
  std::string owner = std::string(domain) + ".";
  if (match == profile::HostMatch::kSubdomains) owner = "*." + owner;
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(strfmt::Sprintf("%s %d IN %s %s", owner, 60, type, a.String()));
  return out;
}

std::vector<Tree> HostsDNSRules(const std::vector<profile::HostEntry>& hosts) {
  std::vector<const profile::HostEntry*> kept;
  for (const auto& h : hosts) {
    // Entries without addresses, such as plain aliases, have nothing to answer here, but they
    // still count in OthersBefore, which is given the whole table.
    if (!h.ips.empty()) kept.push_back(&h);
  }
  std::vector<Tree> out;
  if (kept.empty()) return out;
  // Each entry with the aliases before it that it must leave alone.
  std::vector<std::pair<profile::HostEntry, std::vector<const profile::HostEntry*>>> expanded;
  for (const auto* h : kept) {
    // Must be worked out on the entry in `hosts`. The copies made below have other addresses, and
    // OthersBefore would not find them.
    auto before = OthersBefore(hosts, *h);
    // The bare name and its subdomains need records with different owners, so one entry becomes
    // two. Both inherit the same exclusions.
    if (h->match == profile::HostMatch::kDomainAndSubdomains) {
      profile::HostEntry exact = *h;
      exact.match = profile::HostMatch::kExact;
      profile::HostEntry sub = *h;
      sub.match = profile::HostMatch::kSubdomains;
      expanded.emplace_back(std::move(exact), before);
      expanded.emplace_back(std::move(sub), std::move(before));
    } else {
      expanded.emplace_back(*h, std::move(before));
    }
  }
  for (const auto& [e, before] : expanded) {
    for (std::string_view type : {"A", "AAAA"}) {
      // The pointer into `expanded` holds because nothing is added to that vector any more.
      Tree m = NameMatch({&e});
      m["query_type"] = Tree::array({type});
      Tree r = Without(std::move(m), before);
      r["action"] = "predefined";
      auto records = HostRecords(type == "A" ? e.IPv4() : e.IPv6(), type, e.domain, e.match);
      if (!records.empty()) {
        Tree answer = Tree::array();
        for (auto& rec : records) answer.push_back(std::move(rec));
        r["answer"] = std::move(answer);
      }
      out.push_back(std::move(r));
    }
  }
  // These carry no "query_type", so they must follow the A and AAAA rules or they would take those
  // queries too. HeldNames keeps names that belong to an earlier alias out of them.
  for (Tree& rest : HeldNames(hosts, kept)) {
    rest["action"] = "predefined";
    out.push_back(std::move(rest));
  }
  return out;
}

void MatchDNSResponse(Tree& match) {
  // The logical object itself is left unmarked and the walk goes on into its rules, so nested
  // conditions of any depth are reached.
  if (match.value("type", "") != "logical") {
    match["match_response"] = true;
    return;
  }
  if (match.contains("rules")) {
    for (auto& r : match["rules"]) MatchDNSResponse(r);
  }
}

void ConfigureQuad100Caching(Tree& dns, Tree& route) {
  std::set<std::string, std::less<>> tags;
  if (dns.contains("servers")) {
    for (const auto& s : dns["servers"]) {
      if (s.value("type", "") == "ostrel-tailscale-dns") tags.insert(s.value("tag", ""));
    }
  }
  // Without a tailnet resolver both sections stay exactly as they were.
  if (tags.empty()) return;
  auto flag = [](Tree& o) {
    o["disable_cache"] = true;
    o["disable_optimistic_cache"] = true;
  };
  Tree rules = dns.contains("rules") ? dns["rules"] : Tree::array();
  for (auto& r : rules) {
    if (r.contains("server") && r["server"].is_string() && tags.contains(r["server"].get<std::string>())) flag(r);
  }
  const std::string final_tag = dns.value("final", "");
  if (tags.contains(final_tag)) {
    // Queries that no rule takes go to "final", which names a server but has no rule to hold the
    // flags. A last rule matching every name ("^" matches at the start of any string) sends them
    // to the same server with the flags set. It must stay last, or it would take queries meant for
    // other rules.
    Tree last = {{"domain_regex", "^"}, {"server", final_tag}};
    flag(last);
    rules.push_back(std::move(last));
  }
  if (!rules.empty()) {
    if (!dns.contains("rules")) build::Reserve(dns, dns.size() + 1);
    dns["rules"] = std::move(rules);
  }
  if (route.contains("rules")) {
    for (auto& r : route["rules"]) {
      // Resolve rules that name no server, such as those from PolicyResolve, are left alone.
      if (r.value("action", "") == "resolve" && r.contains("server") && r["server"].is_string() &&
          tags.contains(r["server"].get<std::string>())) {
        flag(r);
      }
    }
  }
  if (route.contains("default_domain_resolver")) flag(route["default_domain_resolver"]);
  for (auto& s : dns["servers"]) {
    if (s.contains("domain_resolver") && s["domain_resolver"].is_string()) {
      const std::string tag = s["domain_resolver"].get<std::string>();
      if (tags.contains(tag)) {
        // A resolver given as a plain string can't carry flags, so it is turned into an object
        // with the same server.
        Tree resolver = {{"server", tag}};
        flag(resolver);
        s["domain_resolver"] = std::move(resolver);
      }
    }
  }
}

// --- Servers ---

failure::Result<Tree> DNSServer(std::string_view tag, std::string_view address) {
  if (address == "system" || address == "local") return Tree{{"type", "local"}, {"tag", tag}};
  std::string text(address);
  if (text.find("://") == std::string::npos) text = "udp://" + text;
  auto u = netaddr::ParseURLQuiet(text);
  if (!u) return std::unexpected(strfmt::Errorf("dns server %q: %w", text, u.error()));
  static constexpr std::string_view kSchemes[] = {"udp", "tcp", "tls", "https", "quic", "h3"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), u->scheme) == std::end(kSchemes)) {
    return failure::Fail(
        strfmt::Sprintf("dns server %q: scheme %q, want udp, tcp, tls, https, quic or h3", text, u->scheme));
  }
  std::string host = u->host;
  std::string port;
  // The text after the last colon is a port just when it is all digits. "[::1]:853" gives port
  // 853, while "[::1]" gives none, because its tail "1]" ends in a bracket.
  if (auto colon = host.rfind(':'); colon != std::string::npos && AllDigits(host.substr(colon + 1))) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }
  // The brackets go after the port is split off, since they are what marks the end of an IPv6
  // address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Tree s = {{"type", u->scheme}, {"tag", tag}, {"server", host}};
  if (!port.empty()) {
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // The text is all digits by now, so what fails here is a number too large for 64 bits.
    if (ec != std::errc() || p != port.data() + port.size()) {
      return std::unexpected(strfmt::Errorf("dns server %q: %w", text, strfmt::Errorf("invalid port %q", port)));
    }
    s["server_port"] = n;
  }
  // A path on the other schemes is dropped, and "/dns-query" is not written out.
  if ((u->scheme == "https" || u->scheme == "h3") && !u->path.empty() && u->path != "/dns-query") {
    s["path"] = u->path;
  }
  // A server given by name must itself be looked up, and dns-direct does that. DNS() removes the
  // key again from dns-direct, which would otherwise refer to itself.
  if (!IsIP(host)) s["domain_resolver"] = "dns-direct";
  return s;
}

failure::Result<Tree> Compiler::CompilerDNSServer(std::string_view tag, std::string_view address) const {
  auto s = DNSServer(tag, address);
  if (!s) return s;
  if (options_.platform == "darwin" && profile_.tun_preserve_tailscale && s->value("server", "") == "100.100.100.100") {
    const std::string type = s->value("type", "");
    if (type == "udp" || type == "tcp") {
      (*s)["network"] = type;
      (*s)["type"] = "ostrel-tailscale-dns";
    }
  }
  return s;
}

// Turns a policy's server into a tag, appending the server to `servers` on first use. `tags` maps
// the text as written to its tag, so two policies with the same text share one server.
failure::Result<std::string> Compiler::PolicyServer(const std::string& server, Tree& servers,
                                                    std::map<std::string, std::string>& tags,
                                                    const std::string& final_tag) {
  if (server == "direct") return std::string("dns-direct");
  // This can be dns-direct as well, when the profile has no remote server or runs in direct mode.
  if (server == "remote") return final_tag;
  if (auto it = tags.find(server); it != tags.end()) return it->second;
  // Numbered by the servers made so far, not by policy: if policies 0 and 1 share a server and
  // policy 2 has another, the tags are dns-policy-1 and dns-policy-2.
  std::string tag = strfmt::Sprintf("%s%d", "dns-policy-", tags.size() + 1);
  auto s = CompilerDNSServer(tag, server);
  if (!s) return std::unexpected(std::move(s.error()));
  if (profile_.tun && IsLocal(*s) && !mobile()) *s = Tree{{"type", "dhcp"}, {"tag", tag}};
  tags.emplace(server, tag);
  servers.push_back(std::move(*s));
  return tag;
}

// More than a lookup: GeoSite and UserRuleSet register the rule set they name. DNS rules and
// PolicyNames may both ask for the same policy, as each set is registered once.
Tree Compiler::PolicyMatch(const profile::DNSPolicy& policy) {
  auto split = policy.SplitMatch();
  if (split.kind == "geosite") return Tree{{"rule_set", GeoSite(Lower(split.value))}};
  if (split.kind == "rule-set") return Tree{{"rule_set", UserRuleSet(split.value)}};
  if (split.kind == "wildcard") return Tree{{"domain_regex", profile::WildcardRegex(split.value)}};
  return Tree{{"domain_suffix", split.value}};
}

// The rules keep the profile's order and are returned rather than placed, because DNS() puts hosts
// and alias rules before them. The servers, however, are appended at once. An error names the
// policy by its index, as in "dns.policy[2]: ...".
failure::Result<std::vector<Tree>> Compiler::PolicyDNSRules(Tree& servers, const std::string& final_tag) {
  std::vector<Tree> out;
  std::map<std::string, std::string> tags;
  const auto& policies = profile_.dns.policy;
  for (std::size_t i = 0; i < policies.size(); ++i) {
    auto tag = PolicyServer(policies[i].server, servers, tags, final_tag);
    if (!tag) return std::unexpected(strfmt::Errorf("dns.policy[%d]: %w", i, tag.error()));
    Tree r = PolicyMatch(policies[i]);
    r["server"] = *tag;
    out.push_back(std::move(r));
  }
  return out;
}

// A node whose ECH configuration comes from the HTTPS record of a name,
// asked of a server of its own: that server, once per address, and a rule
// sending the name to it.
std::vector<Tree> Compiler::ECHResolverRules(Tree& servers) {
  std::vector<Tree> out;
  std::map<std::string, std::string> tags;  // resolver address to its tag
  std::set<std::pair<std::string, std::string>> routed;
  for (const auto& n : resolved_.nodes) {
    // A node with an ECH configuration written in the profile needs no lookup.
    if (!n.tls || !n.tls->ech || !n.tls->ech->enabled || !n.tls->ech->config.empty()) continue;
    const node::ECH& e = *n.tls->ech;
    if (e.query_server_name.empty() || e.resolver.empty()) continue;
    auto it = tags.find(e.resolver);
    if (it == tags.end()) {
      const std::string tag = strfmt::Sprintf("dns-ech-%d", tags.size() + 1);
      auto server = CompilerDNSServer(tag, e.resolver);
      // A bad resolver costs a warning, not the compilation. It isn't entered in `tags`, so its
      // number goes to the next good one, and another node using it warns again.
      if (!server) {
        Warn("node %q: ECH resolver: %s; the name is asked of the other DNS servers", n.name, server.error().message);
        continue;
      }
      servers.push_back(std::move(*server));
      it = tags.emplace(e.resolver, tag).first;
    }
    // Nodes that share both name and server need one rule between them.
    if (!routed.emplace(e.query_server_name, it->second).second) continue;
    out.push_back(Tree{{"domain", Tree::array({e.query_server_name})}, {"server", it->second}});
  }
  return out;
}

std::optional<Tree> Compiler::PolicyNames() {
  std::vector<Tree> matches;
  for (const auto& p : profile_.dns.policy) {
    if (p.server != "direct") matches.push_back(PolicyMatch(p));
  }
  // No value lets callers pass null names to the rule builders, which then leave out the policy
  // rule.
  if (matches.empty()) return std::nullopt;
  if (matches.size() == 1) return std::move(matches.front());
  Tree rules = Tree::array();
  for (auto& m : matches) rules.push_back(std::move(m));
  return Logical("or", std::move(rules));
}

// --- Fake IP ---

std::vector<Tree> Compiler::FakeIPFilterRules() {
  Tree domain = Tree::array();
  Tree suffix = Tree::array();
  Tree regex = Tree::array();
  std::vector<std::string> tags;
  std::vector<std::string> set_names;
  for (const auto& entry : profile_.fake_ip_filter) {
    auto f = profile::ParseFakeIPFilter(entry);
    if (!f.valid) continue;
    if (f.kind == "exact") {
      domain.push_back(f.value);
    } else if (f.kind == "suffix") {
      suffix.push_back(f.value);
    } else if (f.kind == "sub") {
      suffix.push_back("." + f.value);
    } else if (f.kind == "one") {
      // Matches exactly one label before the value: for "example.com" it takes "a.example.com" but
      // neither "example.com" nor "a.b.example.com". The value is quoted so that its dots match
      // dots.
      regex.push_back("^[^.]+\\." + re2::RE2::QuoteMeta(f.value) + "$");
    } else if (f.kind == "geosite") {
      tags.push_back(GeoSite(f.value));
    } else if (f.kind == "rule-set") {
      tags.push_back(UserRuleSet(f.value));
      set_names.push_back(f.value);
    }
  }
  // Removes adjacent repeats and keeps the profile's order.
  auto collapse = [](std::vector<std::string>& v) { v.erase(std::unique(v.begin(), v.end()), v.end()); };
  if (!set_names.empty()) {
    collapse(set_names);
    std::string joined;
    for (const auto& n : set_names) {
      if (!joined.empty()) joined += ", ";
      joined += n;
    }
    Warn("fake_ip_filter: only the domain entries of rule set %s apply; IP-CIDR entries can't match a DNS query",
         joined);
  }
  std::vector<Tree> out;
  if (!domain.empty() || !suffix.empty() || !regex.empty()) {
    Tree r = Tree::object();
    if (!domain.empty()) r["domain"] = std::move(domain);
    if (!suffix.empty()) r["domain_suffix"] = std::move(suffix);
    if (!regex.empty()) r["domain_regex"] = std::move(regex);
    r["server"] = "dns-direct";
    out.push_back(std::move(r));
  }
  if (!tags.empty()) {
    collapse(tags);
    Tree list = Tree::array();
    for (auto& t : tags) list.push_back(std::move(t));
    out.push_back(Tree{{"rule_set", std::move(list)}, {"server", "dns-direct"}});
  }
  return out;
}

std::optional<Tree> Compiler::DNSIPMatch(const profile::Rule& rule) const {
  // A no-resolve rule doesn't ask for a name's address, so the DNS answer has no bearing on it.
  if (rule.no_resolve) return std::nullopt;
  const std::string_view t = rule.type;
  if (t == "IP-CIDR") return Tree{{"ip_cidr", rule.value}};
  if (t == "GEOIP") {
    const std::string v = Lower(rule.value);
    // Private ranges have a match of their own and need no rule set.
    if (v == "private" || v == "lan") return Tree{{"ip_is_private", true}};
    // Being const, this method names the tag without registering the set; GeoIP is what does that.
    return Tree{{"rule_set", "geoip-" + rule.value}};
  }
  if (t == "IP-ASN") {
    if (HasLocalASN(rule.value)) return Tree{{"rule_set", "asn-" + rule.value}};
    return std::nullopt;
  }
  if (t == "AND" || t == "OR" || t == "NOT") {
    bool missing = false;
    // One ASN condition without local data, at any depth, drops the whole rule. Leaving out just
    // that part would test something else than the rule says.
    rule.Walk([&](const profile::Rule& r) { missing = missing || (r.type == "IP-ASN"sv && !HasLocalASN(r.value)); });
    if (missing) return std::nullopt;
    Tree kept = Tree::array();
    for (const auto& c : rule.conditions) {
      if (auto m = DNSIPMatch(c)) kept.push_back(std::move(*m));
    }
    if (kept.empty()) return std::nullopt;
    return Logical("or", std::move(kept));
  }
  return std::nullopt;
}

// --- Tailnet direct ---

std::optional<Tree> Compiler::TailnetDirectRule(const Tree* condition) const {
  // An empty tag means there is no outbound for this, hence no rule.
  if (tailnet_direct_tag_.empty()) return std::nullopt;
  Tree r = {{"ip_cidr", Tree::array({"100.64.0.0/10", "fd7a:115c:a1e0::/48"})},
            {"network", Tree::array({"tcp", "udp"})}};
  if (!alias_groups_.empty()) {
    std::vector<const profile::HostEntry*> all;
    for (const auto& g : alias_groups_) all.insert(all.end(), g.entries.begin(), g.entries.end());
    // Alias names are to go to their target, so they are excluded even when their address lies in
    // the tailnet ranges. The groups' entries are narrowed together against the same hosts table
    // that they point into.
    Tree names = AnyOf(HeldNames(resolved_.hosts, all));
    names["invert"] = true;
    r = Logical("and", Tree::array({std::move(names), std::move(r)}));
  }
  // The caller's condition is wrapped outside the alias exclusion, and the action keys go on last
  // so that they sit on the outermost object.
  if (condition) r = Logical("and", Tree::array({*condition, std::move(r)}));
  r["action"] = "route";
  r["outbound"] = tailnet_direct_tag_;
  return r;
}

std::vector<Tree> Compiler::TailnetDirectResolves(const Tree* names, const Tree* condition) const {
  // Inverting a match on all IPv4 and IPv6 addresses leaves destinations that have no address yet,
  // which are the ones to resolve.
  Tree n = {{"ip_cidr", Tree::array({"0.0.0.0/0", "::/0"})}, {"invert", true}};
  if (condition) n = Logical("and", Tree::array({*condition, std::move(n)}));
  std::vector<Tree> out;
  // Policy names come first, so that their own rule resolves them. The rule after it would match
  // them too and send them to dns-direct.
  if (auto r = PolicyResolve(names, &n)) out.push_back(std::move(*r));
  Tree last = Logical("and", Tree::array({n, Tree{{"network", Tree::array({"tcp", "udp"})}}}));
  last["action"] = "resolve";
  last["server"] = "dns-direct";
  out.push_back(std::move(last));
  return out;
}

std::vector<Tree> Compiler::DeferredDirectRules(const Tree* names, const Tree* condition) const {
  // Together these describe a connection over TCP or UDP whose destination is still a name: no
  // address in either family, and a domain of at least one character.
  const Tree tail = Tree::array({condition ? *condition : Tree::object(),
                                 Tree{{"ip_cidr", Tree::array({"0.0.0.0/0", "::/0"})}, {"invert", true}},
                                 Tree{{"domain_regex", ".+"}}, Tree{{"network", Tree::array({"tcp", "udp"})}}});
  std::vector<Tree> out;
  // The rule for policy names must precede the general one, whose conditions are a subset of its
  // own and would take the same connections.
  if (names) {
    Tree rules = Tree::array({*names});
    for (const auto& t : tail) rules.push_back(t);
    Tree r = Logical("and", std::move(rules));
    r["action"] = "route";
    r["outbound"] = tailnet_policy_tag_;
    out.push_back(std::move(r));
  }
  Tree r = Logical("and", tail);
  r["action"] = "route";
  r["outbound"] = tailnet_resolve_tag_;
  out.push_back(std::move(r));
  return out;
}

// --- The section ---

failure::Result<Tree> Compiler::DNS() {
  const profile::Profile& p = profile_;
  const bool gateway = p.gateway && p.gateway->enabled;
  const bool capture = p.tun || gateway;
  const bool fake_ip = p.UsesFakeIP();
  // IPv6 counts as off when the profile says so explicitly; an unset value leaves it on, and
  // mobile ignores the setting here.
  const bool ipv6_off = p.ipv6.has_value() && !*p.ipv6 && !mobile();
  const std::string final_tag = (p.dns.remote.empty() || p.mode == "direct") ? "dns-direct" : "dns-remote";
  Tree servers = Tree::array();

  if (p.dns.direct.size() > 1) Warn("dns.direct: only the first server is used for now");
  auto direct = CompilerDNSServer("dns-direct", p.dns.direct.empty() ? std::string("system") : p.dns.direct.front());
  if (!direct) return direct;
  // dns-direct is what resolves the names of other servers, so it can't depend on itself.
  direct->erase("domain_resolver");
  if (capture && IsLocal(*direct) && !mobile()) *direct = Tree{{"type", "dhcp"}, {"tag", "dns-direct"}};
  servers.push_back(std::move(*direct));

  if (final_tag == "dns-remote") {
    if (p.dns.remote.size() > 1) Warn("dns.remote: only the first server is used for now");
    auto remote = CompilerDNSServer("dns-remote", p.dns.remote.front());
    if (!remote) return remote;
    if (capture && IsLocal(*remote) && !mobile()) *remote = Tree{{"type", "dhcp"}, {"tag", "dns-remote"}};
    const std::string type = remote->value("type", "");
    if (type != "local" && type != "ostrel-tailscale-dns") {
      std::string policy;
      if (p.mode == "rule") {
        // Remote queries leave by the same policy as traffic that no other rule takes, which is
        // that of the first MATCH rule, or DIRECT when there is none.
        policy = "DIRECT";
        for (const auto& r : resolved_.rules) {
          if (r.type == "MATCH"sv) {
            policy = r.policy;
            break;
          }
        }
      } else {
        policy = profile::GlobalPolicy(resolved_);
      }
      // DIRECT and REJECT are not set as a detour. With REJECT that keeps name lookups working
      // although unmatched traffic is refused.
      if (policy != "DIRECT" && policy != "REJECT") (*remote)["detour"] = policy;
    }
    servers.push_back(std::move(*remote));
  }

  if (fake_ip) {
    Tree fake = {{"type", "fakeip"}, {"tag", "dns-fake"}, {"inet4_range", "198.18.0.0/15"}};
    if (!options_.no_ipv6 && !ipv6_off) fake["inet6_range"] = "fc00::/18";
    servers.push_back(std::move(fake));
  }

  // Policy and ECH servers are added before any rule is assembled, because their rules need the
  // tags. The rules themselves wait for their place below.
  OSTREL_TRY_ASSIGN(auto policy_rules, PolicyDNSRules(servers, final_tag));

  std::vector<Tree> ech_rules = ECHResolverRules(servers);

  // The order of these blocks is the order of precedence: hosts answers, ECH names, aliases,
  // policies, then the local and filter names, and the broad fake-IP rule at the end.
  Tree rules = Tree::array();
  for (auto& r : HostsDNSRules(resolved_.hosts)) rules.push_back(std::move(r));
  for (auto& r : ech_rules) rules.push_back(std::move(r));
  if (fake_ip) {
    // Alias names get fake addresses ahead of the policies and the filter, so a connection to one
    // can be traced back to its name and the alias route rules can match it.
    for (const auto& g : AliasGroups(resolved_.hosts)) {
      Tree r = g.names;
      Tree types = Tree::array({"A", "AAAA"});
      if (r.contains("type")) {  // a logical condition takes no match keys of its own
        Tree q = Tree::object();
        q["query_type"] = std::move(types);
        r = Logical("and", Tree::array({std::move(r), std::move(q)}));
      } else {
        r["query_type"] = std::move(types);
      }
      r["server"] = "dns-fake";
      r["rewrite_ttl"] = 30;
      rules.push_back(std::move(r));
    }
  }
  for (auto& r : policy_rules) rules.push_back(std::move(r));
  if (fake_ip) {
    // Placed after the policies, so a policy for a name under "lan", say, still wins over this.
    rules.push_back(Tree{{"domain_suffix", Tree::array({"lan", "local", "localdomain", "home.arpa", kTailnetSuffix})},
                         {"server", "dns-direct"}});
    for (auto& r : FakeIPFilterRules()) rules.push_back(std::move(r));
  }
  // Names that route DIRECT are asked of dns-direct. With neither a remote server nor fake IP this
  // would change nothing, since dns-direct is then the final server.
  if ((final_tag == "dns-remote" || fake_ip) && p.mode == "rule") {
    for (const profile::Rule* r : DNSRules()) {
      if (r->policy != "DIRECT"sv) continue;
      if (r->type == "GEOSITE"sv) {
        rules.push_back(Tree{{"rule_set", GeoSite(r->value)}, {"server", "dns-direct"}});
      } else if (r->type == "DOMAIN-SUFFIX"sv) {
        rules.push_back(Tree{{"domain_suffix", r->value}, {"server", "dns-direct"}});
      } else if (r->type == "DOMAIN"sv) {
        rules.push_back(Tree{{"domain", r->value}, {"server", "dns-direct"}});
      }
    }
  }
  if (fake_ip && p.mode == "rule") {
    std::vector<Tree> checks;
    for (const profile::Rule* r : DNSRules()) {
      auto m = DNSIPMatch(*r);
      if (!m) continue;
      MatchDNSResponse(*m);
      (*m)["action"] = "respond";
      checks.push_back(std::move(*m));
    }
    // Without checks the extra lookup is left out. "evaluate" must come before the checks, which
    // have no response to test otherwise.
    if (!checks.empty()) {
      rules.push_back(
          Tree{{"query_type", Tree::array({"A", "AAAA"})}, {"action", "evaluate"}, {"server", "dns-direct"}});
      for (auto& c : checks) rules.push_back(std::move(c));
    }
  }
  if (fake_ip) {
    // Takes every A and AAAA query still unanswered, so it must stay behind all exceptions. Other
    // record types pass on to the final server.
    rules.push_back(Tree{{"query_type", Tree::array({"A", "AAAA"})}, {"server", "dns-fake"}, {"rewrite_ttl", 30}});
  }

  Tree dns(Tree::value_t::object);
  // Room for the four keys set below; "rules" is left out when there are none.
  build::Reserve(dns, 4);
  dns["servers"] = std::move(servers);
  dns["final"] = final_tag;
  dns["strategy"] = ipv6_off ? "ipv4_only" : "prefer_ipv4";
  if (!rules.empty()) dns["rules"] = std::move(rules);
  return dns;
}

}  // namespace ostrel::compile
