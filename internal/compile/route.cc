// The route section: preamble rules, the three modes and the rule table.

#include <re2/re2.h>

#include <string_view>
#include <utility>

#include "internal/compile/build.h"
#include "internal/compile/compiler.h"
#include "internal/failure/try.h"
#include "internal/netinfo/subnet.h"

namespace ostrel::compile {

using namespace std::string_view_literals;

using build::Add;
using build::Arr;
using build::Obj;
using tree::Tree;

namespace {

// Builds the core's route object from a resolved profile: an ordered rule list, a final outbound
// and a few options. Convert turns one profile rule, recursively for AND, OR and NOT, into a bare
// condition; Route then adds the action and outbound. Rules are emitted in a fixed order:
// preamble, resolve steps for mapped names, then those of the direct, global or rule mode. While
// running, both record side results in members, such as rule sets, warnings, and the origin or
// table of a rule by its index, so positions in the list must not shift once recorded.
bool IsIPType(std::string_view type) { return type == "IP-CIDR" || type == "GEOIP" || type == "IP-ASN"; }

// Stands in for a condition that cannot be met on this platform. The rule keeps its place in the
// list, and a NOT around it still inverts it into a match.
Tree Never() { return build::ObjWithSpare(2, "domain", kNeverDomain); }

// A single port becomes a number under `single`, a span becomes a "low:high" string under `range`:
// 443 gives 443, 8000-9000 gives "8000:9000".
Tree PortMatch(const profile::PortRange& r, std::string_view single, std::string_view range) {
  if (r.low == r.high) return build::ObjWithSpare(2, single, static_cast<int>(r.low));
  return build::ObjWithSpare(2, range, std::to_string(r.low) + ":" + std::to_string(r.high));
}

}  // namespace

// One visited address condition without no_resolve is enough, so a logical rule counts as soon as
// one part needs the address. SRC-IP-CIDR is left out because the source address is known without
// DNS.
bool NeedsResolve(const profile::Rule& rule) {
  bool needs = false;
  rule.Walk([&](const profile::Rule& r) { needs = needs || (IsIPType(r.type) && !r.no_resolve); });
  return needs;
}

// Unlike NeedsResolve this ignores no_resolve and counts RULE-SET too. Route passes the answer to
// its `direct` lambda, where it picks between two ways of emitting tailnet rules.
bool AddressSensitiveDirect(const profile::Rule& rule) {
  if (rule.policy != "DIRECT"sv) return false;
  bool sensitive = false;
  rule.Walk([&](const profile::Rule& r) { sensitive = sensitive || IsIPType(r.type) || r.type == "RULE-SET"sv; });
  return sensitive;
}

// Returns the condition only, with no action or outbound. `process` is set to true when a process
// or package condition is emitted and is not reset here, so the caller can collect it over many
// rules. A failure in a nested condition fails the whole rule.
failure::Result<Tree> Compiler::Convert(const profile::Rule& rule, bool& process) {
  const std::string_view t = rule.type;
  const std::string& v = rule.value;
  // The spare 2 matches the two members Route adds, action and outbound. SUBNET and logical
  // conditions use 3, since they can also gain an invert.
  if (t == "DOMAIN") return build::ObjWithSpare(2, "domain", v);
  if (t == "DOMAIN-SUFFIX") return build::ObjWithSpare(2, "domain_suffix", v);
  if (t == "DOMAIN-KEYWORD") return build::ObjWithSpare(2, "domain_keyword", v);
  if (t == "DOMAIN-REGEX") return build::ObjWithSpare(2, "domain_regex", v);
  if (t == "IP-CIDR") return build::ObjWithSpare(2, "ip_cidr", v);
  if (t == "SRC-IP-CIDR") return build::ObjWithSpare(2, "source_ip_cidr", v);
  if (t == "GEOIP") {
    // Private ranges are a built-in condition of the core, so these two values do not go through
    // GeoIP and request no rule set.
    if (v == "private" || v == "lan") return build::ObjWithSpare(2, "ip_is_private", true);
    return build::ObjWithSpare(2, "rule_set", GeoIP(v));
  }
  if (t == "GEOSITE") return build::ObjWithSpare(2, "rule_set", GeoSite(v));
  if (t == "IP-ASN") {
    std::string tag = "asn-" + v;
    // The set is registered once per tag; later rules only refer to it. Two IP-ASN rules for 64500
    // share one "asn-64500" entry.
    if (!rule_set_tags_.contains(tag)) {
      rule_set_tags_.insert(tag);
      auto it = options_.local_rule_sets.find(std::string(kLocalASNPrefix) + v);
      LocalRuleSet local = it != options_.local_rule_sets.end() ? it->second : LocalRuleSet{};
      rule_sets_.push_back(Obj("type", "local", "tag", tag, "format", local.format, "path", local.path));
    }
    return build::ObjWithSpare(2, "rule_set", tag);
  }
  if (t == "RULE-SET") return build::ObjWithSpare(2, "rule_set", UserRuleSet(v));
  if (t == "PROCESS-NAME" || t == "PROCESS-PATH") {
    if (options_.platform == "android") {
      // The whole value has to match the package pattern. Anything else, including each
      // PROCESS-PATH, falls through to the warning and a condition that cannot match.
      if (t == "PROCESS-NAME" && re2::RE2::FullMatch(v, profile::PackagePattern())) {
        process = true;
        return build::ObjWithSpare(2, "package_name", v);
      }
      WarnOnce("process-android",
               "On Android, PROCESS-NAME rules match an app's package name (like org.telegram.messenger); other "
               "PROCESS-NAME and PROCESS-PATH rules never match");
      return Never();
    }
    if (options_.platform == "ios") {
      WarnOnce("process",
               "PROCESS-NAME and PROCESS-PATH rules never match on phones: the system does not say which program "
               "a connection belongs to");
      // `process` stays untouched here, so such rules do not switch on find_process.
      return Never();
    }
    process = true;
    return build::ObjWithSpare(2, t == "PROCESS-NAME" ? "process_name" : "process_path", v);
  }
  if (t == "DST-PORT" || t == "SRC-PORT") {
    auto r = profile::ParsePortRange(v);
    if (!r) return failure::Fail(strfmt::Sprintf("rule %q: no proxy core mapping", rule.line));
    return t == "DST-PORT" ? PortMatch(*r, "port", "port_range") : PortMatch(*r, "source_port", "source_port_range");
  }
  if (t == "PROTOCOL") {
    // The transport names map to the network field; the rest are protocol names, with https
    // spelled "tls" and others, such as quic, passed through.
    if (v == "tcp" || v == "udp") return build::ObjWithSpare(2, "network", v);
    if (v == "https") return build::ObjWithSpare(2, "protocol", "tls");
    return build::ObjWithSpare(2, "protocol", v);
  }
  if (t == "NETWORK") return build::ObjWithSpare(2, "network", v);
  if (t == "IN-USER") return build::ObjWithSpare(2, "auth_user", v);
  if (t == "IN-NAME" || t == "IN-PORT" || t == "IN-TYPE") return InboundMatcher(rule);
  if (t == "SUBNET") {
    auto [res, reason] = netinfo::EvalSubnet(v, options_.snapshot ? &*options_.snapshot : nullptr);
    // An unknown network is handled like a mismatch, plus a warning. Under a NOT, that mismatch
    // turns into a match.
    if (res == netinfo::Result::kUnknown) {
      Warn("SUBNET %s: current network is unknown; temporarily treated as no-match (%s)", v, reason);
    }
    // The subnet is judged now, at compile time, so the result is a constant: a condition listing
    // tcp, udp and icmp for a match, the same one inverted for no match.
    Tree o = build::ObjWithSpare(3, "network", Arr("tcp", "udp", "icmp"));
    if (res != netinfo::Result::kMatch) Add(o, "invert", true);
    return o;
  }
  if (t == "AND" || t == "OR") {
    Tree rules(Tree::value_t::array);
    for (const auto& c : rule.conditions) {
      auto sub = Convert(c, process);
      if (!sub) return sub;
      rules.push_back(std::move(*sub));
    }
    return build::ObjWithSpare(3, "type", "logical", "mode", t == "AND" ? "and" : "or", "rules", std::move(rules));
  }
  // A NOT with any other number of conditions falls through to the failure at the end.
  if (t == "NOT" && rule.conditions.size() == 1) {
    auto sub = Convert(rule.conditions.front(), process);
    if (!sub) return sub;
    // The flag is flipped rather than set, because the inner condition may already carry one:
    // NOT(NOT(x)) goes from true back to false, and an unmatched SUBNET loses its inversion.
    const bool inverted = sub->contains("invert") && (*sub)["invert"].is_boolean() && (*sub)["invert"].get<bool>();
    (*sub)["invert"] = !inverted;
    return sub;
  }
  return failure::Fail(strfmt::Sprintf("rule %q: no proxy core mapping", rule.line));
}

failure::Result<Tree> Compiler::Route() {
  const profile::Profile& p = profile_;
  const bool gateway = p.gateway && p.gateway->enabled;
  Tree rules = Tree::array();
  rules.get_ref<Tree::array_t&>().reserve(resolved_.rules.size() + 16);
  Tree route = Tree::object();

  // Sniffing comes first because the protocol conditions after it, starting with the dns one,
  // depend on what it detects.
  rules.push_back(Tree{{"action", "sniff"}});
  rules.push_back(Tree{{"protocol", "dns"}, {"action", "hijack-dns"}});
  if ((p.tun && !options_.dns_listen.empty()) || gateway) {
    rules.push_back(Tree{{"inbound", "dns-in"}, {"action", "hijack-dns"}});
  }
  // Placed ahead of the mode's rules, so excluded devices go out directly even when the global
  // policy is REJECT.
  if (gateway && !p.gateway->exclude_mac.empty()) {
    Tree macs = Tree::array();
    for (const auto& m : p.gateway->exclude_mac) macs.push_back(m);
    rules.push_back(Tree{{"source_mac_address", std::move(macs)}, {"action", "route"}, {"outbound", "DIRECT"}});
  }
  // Only an explicit false counts; an unset ipv6 adds nothing. The second condition is inverted,
  // so private IPv6 destinations still pass.
  if (p.ipv6.has_value() && !*p.ipv6 && !mobile()) {
    rules.push_back(
        Tree{{"type", "logical"},
             {"mode", "and"},
             {"rules", Tree::array({Tree{{"ip_version", 6}}, Tree{{"ip_is_private", true}, {"invert", true}}})},
             {"action", "reject"}});
  }
  route["auto_detect_interface"] = true;
  route["default_domain_resolver"] = Tree{{"server", "dns-direct"}};
  if (gateway) route["find_neighbor"] = true;
  if (p.tun && p.tun_preserve_tailscale && !mobile()) {
    rules.push_back(Tree{{"inbound", "tun-in"},
                         {"process_name", Tree::array({"tailscaled", "tailscaled.exe", "Tailscale", "Tailscale.exe",
                                                       "io.tailscale.ipn.macsys.network-extension", "IPNExtension"})},
                         {"action", "route"},
                         {"outbound", "DIRECT"}});
    Warn(
        "Tailscale bypass: tailnet ranges and known Tailscale process names bypass enhanced-mode proxy rules; "
        "exit-node coexistence is not supported");
  }
  // Tun turns process lookup on except on iOS. Without tun, rule mode can still turn it on through
  // Convert's `process` flag.
  bool find_process = p.tun && options_.platform != "ios";

  {
    // Names mapped to fixed addresses get a resolve step before the mode's rules. The pointers
    // refer into resolved_.hosts, so that list must stay unchanged until HeldNames is done.
    std::vector<const profile::HostEntry*> fixed;
    for (const auto& h : resolved_.hosts) {
      if (!h.ips.empty()) fixed.push_back(&h);
    }
    for (Tree& r : HeldNames(resolved_.hosts, fixed)) {
      r["action"] = "resolve";
      rules.push_back(std::move(r));
    }
  }

  const std::optional<Tree> names = PolicyNames();
  alias_groups_ = AliasGroups(resolved_.hosts);
  const auto& groups = alias_groups_;
  if (groups.size() > 10) {
    Warn(
        "dns.hosts: %d alias targets; every routing rule gets one copy per target, so the core has %d times as "
        "many rules (map names to addresses, or fewer targets, to keep it small)",
        groups.size(), groups.size() + 1);
  }
  // Points into `names`, which has to outlive the lambdas below; null means there are no policy
  // names.
  const Tree* P = names ? &*names : nullptr;

  // Keeps rule_origins_ aligned with the rule list by index. With 3 rules present and origin 0, it
  // grows to 4 entries, the gap filled with -1 and the last set to 0. It must run before the push,
  // while rules.size() is still the new rule's index.
  auto append = [&](Tree rule, std::optional<int> origin = std::nullopt) {
    if (origin && *origin >= 0) {
      rule_origins_.resize(rules.size() + 1, -1);
      rule_origins_.back() = *origin;
    }
    rules.push_back(std::move(rule));
  };
  const Tree direct_action = Obj("action", "route", "outbound", "DIRECT");

  // The rules that send a condition (or everything) out directly.
  auto direct = [&](const Tree* c, std::optional<int> origin, bool sensitive) {
    if (tailnet_direct_tag_.empty()) {
      if (auto r = PolicyResolve(P, c)) append(std::move(*r));
    }
    for (auto& r : WithAliases(groups, c, direct_action)) append(std::move(r), origin);
    if (!tailnet_direct_tag_.empty()) {
      if (sensitive) {
        for (auto& r : DeferredDirectRules(P, c)) append(std::move(r), origin);
      } else {
        for (auto& r : TailnetDirectResolves(P, c)) append(std::move(r));
      }
      if (auto r = TailnetDirectRule(c)) append(std::move(*r), origin);
    }
    if (c) {
      Tree r = *c;
      build::Reserve(r, r.size() + 2);
      r["action"] = "route";
      r["outbound"] = "DIRECT";
      append(std::move(r), origin);
    }
  };

  std::string final_tag;
  if (p.mode == "direct") {
    direct(nullptr, std::nullopt, false);
    final_tag = "DIRECT";
  } else if (p.mode == "global") {
    const std::string g = profile::GlobalPolicy(resolved_);
    const Tree priv = {{"ip_is_private", true}};
    // These copies are narrowed to private addresses and must precede the private-address rules
    // below, which would otherwise catch the same connections.
    if (options_.platform == "darwin" && !tailnet_direct_tag_.empty()) {
      for (auto& r : WithAliases(groups, &priv, direct_action)) append(std::move(r));
    }
    if (auto r = TailnetDirectRule(&priv)) append(std::move(*r));
    append(Tree{{"ip_is_private", true}, {"action", "route"}, {"outbound", "DIRECT"}});
    if (g == "DIRECT") {
      direct(nullptr, std::nullopt, false);
    } else if (g == "REJECT") {
      append(Tree{{"action", "reject"}});
    } else {
      for (auto& r : WithAliases(groups, nullptr, Tree{{"action", "route"}, {"outbound", g}})) append(std::move(r));
    }
    // REJECT is an action and not an outbound. The unconditional reject above already takes
    // everything, so DIRECT only fills the field.
    final_tag = g == "REJECT" ? std::string("DIRECT") : g;
  } else {
    rule_origins_.clear();
    rule_origins_.reserve(resolved_.rules.size() + 16);
    rule_tables_.clear();
    std::string final_policy = "DIRECT";
    bool resolved_once = false;
    bool process = false;
    const bool fake_ip = p.UsesFakeIP();
    for (const RuleEntry& e : Entries()) {
      const profile::Rule& r = *e.rule;
      // Only remembered here and emitted after the loop, so its place among the entries does not
      // matter; a later MATCH overwrites an earlier one.
      if (r.type == "MATCH"sv) {
        final_policy = r.policy;
        continue;
      }
      if (!HasASNData(r)) continue;
      OSTREL_TRY_ASSIGN(auto c, Convert(r, process));
      // One unconditional resolve step serves every later address rule, so it goes in just before
      // the first that needs it. It is pushed without an origin and before `first` is taken, so it
      // belongs to no profile rule or table.
      if (NeedsResolve(r) && !resolved_once && !fake_ip) {
        rules.push_back(Tree{{"action", "resolve"}});
        resolved_once = true;
      }
      const std::optional<int> origin = e.table.empty() ? std::optional<int>(e.origin) : std::nullopt;
      const std::size_t first = rules.size();
      if (r.policy == "DIRECT"sv) {
        direct(&c, origin, AddressSensitiveDirect(r));
      } else {
        // A rejected connection needs no override address, so REJECT rules get no alias copies.
        if (!groups.empty() && r.policy != "REJECT"sv) {
          const Tree copy = c;
          for (auto& a : WithAliases(groups, &copy, Obj("action", "route", "outbound", r.policy))) {
            append(std::move(a), origin);
          }
        }
        if (r.policy == "REJECT"sv) {
          c["action"] = "reject";
        } else {
          c["action"] = "route";
          c["outbound"] = r.policy;
        }
        append(std::move(c), origin);
      }
      // One entry can emit several rules, helpers included, so the whole index range from `first`
      // on gets the table's name. Such rules carry no origin.
      if (!e.table.empty()) {
        for (std::size_t i = first; i < rules.size(); ++i) rule_tables_[i] = e.table;
      }
    }
    if (final_policy == "DIRECT") {
      direct(nullptr, std::nullopt, false);
    } else if (final_policy != "REJECT") {
      for (auto& a : WithAliases(groups, nullptr, Tree{{"action", "route"}, {"outbound", final_policy}})) {
        append(std::move(a));
      }
    }
    if (final_policy == "REJECT") {
      append(Tree{{"action", "reject"}});
      final_policy = "DIRECT";
    }
    final_tag = final_policy;
    find_process = find_process || process;
  }

  Tree out(Tree::value_t::object);
  build::Reserve(out, 8);  // rules, final, the options, rule_set
  out["rules"] = std::move(rules);
  out["final"] = final_tag;
  for (auto it = route.begin(); it != route.end(); ++it) out[it.key()] = it.value();
  if (find_process) out["find_process"] = true;
  return out;
}

}  // namespace ostrel::compile
