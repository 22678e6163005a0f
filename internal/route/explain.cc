/*
 * Explains how a connection would be routed: which rule or mode decides, which policy that gives,
 * and which node and hops the policy leads to. Explain validates the request, lets inbound settle
 * the listener and port, and then either follows the mode or has walker try the rules in order,
 * going down into sub-rule tables. The walker writes straight into the explanation and shares one
 * prepared request, so a lookup triggered by one rule holds for the rules after it. Last, follow
 * turns the policy into a node and hops finds what that node is chained through.
 */
#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/try.h"
#include "internal/profile/listeners.h"
#include "internal/route/match.h"
#include "internal/route/route.h"
#include "internal/strfmt/format.h"

namespace ostrel::route {
namespace {

using strfmt::Sprintf;

constexpr std::size_t kMaxDepth = profile::kMaxSubRuleDepth;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether the rule, or a condition inside it, is an IP-ASN rule whose list
// the caller has not cached.
bool MissingASN(const profile::Rule& rule, const Request& req) {
  if (rule.conditions.empty()) return std::string_view(rule.type) == "IP-ASN" && !req.asn_prefixes.contains(rule.value);
  // One uncached list anywhere among the nested conditions is enough to mark the whole rule.
  bool missing = false;
  rule.Walk([&](const profile::Rule& r) {
    if (!missing && std::string_view(r.type) == "IP-ASN" && !req.asn_prefixes.contains(r.value)) missing = true;
  });
  return missing;
}

const std::vector<profile::Rule>& SubTable(const profile::Resolved& resolved, const std::string& name) {
  // The function returns a reference, so an unknown table name needs an empty vector that outlives
  // the call.
  static const std::vector<profile::Rule> kNone;
  auto it = resolved.sub_rules.find(name);
  return it == resolved.sub_rules.end() ? kNone : it->second;
}

// Whether the engine looks the name up before this rule: an address rule
// without no-resolve, here or in the sub-rule table it enters.
bool LooksUp(const profile::Resolved& resolved, const profile::Rule& rule, std::size_t depth = 0) {
  bool needs = false;
  rule.Walk([&](const profile::Rule& r) {
    const std::string_view t = r.type;
    needs = needs || ((t == "IP-CIDR" || t == "GEOIP" || t == "IP-ASN") && !r.no_resolve);
  });
  // The depth limit ends the recursion when sub-rule tables enter each other in a circle; at the
  // limit only the rule's own conditions count.
  if (needs || depth >= kMaxDepth || std::string_view(rule.type) != "SUB-RULE") return needs;
  for (const profile::Rule& r : SubTable(resolved, rule.sub)) {
    if (LooksUp(resolved, r, depth + 1)) return true;
  }
  return false;
}

// The addresses the profile's hosts give the name; none for an alias.
std::vector<netaddr::Addr> HostsAddresses(const profile::Resolved& resolved, std::string_view host) {
  // Lower case and no final dot, the same form of the name that ExplainDNS passes to Matches.
  std::string name = Lower(host);
  if (name.ends_with('.')) name.pop_back();
  for (const profile::HostEntry& h : resolved.hosts) {
    if (h.Matches(name)) return h.ips;
  }
  return {};
}

bool Private(const netaddr::Addr& a) { return a.IsPrivate() || a.IsLoopback() || a.IsLinkLocalUnicast(); }

// Holds references only, so it must not outlive the request, the prepared state and the
// explanation that Explain passes in.
struct walker {
  const profile::Resolved& resolved;
  const Request& request;
  internal::Prepared& prepared;
  Explanation& explanation;
  bool verbose;

  // Returns true once a rule has decided, and false when the table ran out and the caller must go
  // on. An empty name means the main rules. The origin is the index of the main rule through which
  // a sub-rule table was entered, or -1 if there is none.
  bool table(const std::string& name, const std::vector<profile::Rule>& rules, std::int64_t origin,
             std::size_t depth) {
    if (verbose && depth == 0) explanation.steps.reserve(explanation.steps.size() + rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const profile::Rule& rule = rules[i];
      // Has to happen before Match, so that this rule already sees the name as resolved. The flag
      // is never cleared during the walk, so it also holds in nested tables.
      if (!prepared.resolved && prepared.resolves && LooksUp(resolved, rule)) prepared.resolved = true;
      MatchResult m = internal::Match(rule, prepared);
      // Overrides whatever Match found, even a match, because the result can't be relied on
      // without the list.
      if (MissingASN(rule, request)) {
        m.result = kUnknown;
        m.note = "containing rule skipped until IP-ASN data is cached; run ostrel rulelist update";
      }
      const auto index = static_cast<std::int64_t>(i);
      if (m.result == kNoMatch) {
        if (verbose) explanation.steps.push_back(Step{index, name, rule.line, std::string(kNoMatch), std::move(m.note)});
        continue;
      }
      if (m.result == kUnknown) {
        // A verbose walk copies its unknown steps out once it ends.
        auto& to = verbose ? explanation.steps : explanation.uncertain;
        // An unknown rule does not stop the walk, so the final decision may come from a rule
        // further down; the recorded step shows which earlier rule might have decided instead.
        to.push_back(Step{index, name, rule.line, std::string(kUnknown), std::move(m.note)});
        continue;
      }
      if (depth < kMaxDepth && std::string_view(rule.type) == "SUB-RULE") {
        if (verbose) {
          explanation.steps.push_back(
              Step{index, name, rule.line, std::string(kMatch), "entering sub-rule table " + rule.sub});
        }
        // Keeps the index of the main rule through deeper tables: if main rule 4 enters table A
        // and A enters B, the origin is 4 in both, and a match in B reports 4 as rule_index and
        // its place in B as sub_index.
        const std::int64_t sub_origin = name.empty() ? index : origin;
        if (table(rule.sub, SubTable(resolved, rule.sub), sub_origin, depth + 1)) return true;
        if (verbose) {
          explanation.steps.push_back(
              Step{index, name, rule.line, std::string(kNoMatch),
                   Sprintf("no rule of sub-rule table %s matched and it has no MATCH: back to the next rule",
                           rule.sub)});
        }
        // A sub-rule table without a match does not end the walk; the next rule of this table is
        // tried.
        continue;
      }
      if (verbose) explanation.steps.push_back(Step{index, name, rule.line, std::string(kMatch), std::move(m.note)});
      explanation.rule = rule.line;
      explanation.policy = rule.policy;
      std::int64_t reported = index;
      if (!name.empty()) {
        explanation.sub_rule = name;
        explanation.sub_index = index;
        reported = origin;
      }
      // In a table entered directly from a listener the origin is -1, so rule_index is left
      // untouched.
      if (reported >= 0) explanation.rule_index = reported;
      return true;
    }
    return false;
  }
};

// Settles the listener, the local port and the inbound type.
failure::Status inbound(const profile::Resolved& resolved, Request& req) {
  // Zero passes the check and stands for no port given.
  if (req.in_port < 0 || req.in_port > 65535) return failure::Fail("in_port must be between 1 and 65535");
  const profile::Profile& p = resolved.profile;
  auto port_of = [](std::string_view listen) -> std::int64_t {
    auto a = profile::ListenerPort(listen);
    // An address that can't be parsed gives 0, which the search below can't confuse with a
    // requested port, as it runs only for a nonzero one.
    return a ? a->port : 0;
  };
  if (!req.listener.empty()) {
    const profile::Listener* l = profile::FindListener(p, req.listener);
    if (l == nullptr) return failure::Fail(Sprintf("unknown listener %q", req.listener));
    const std::int64_t port = port_of(l->listen);
    // The named listener decides the port; a port given as well must agree with it, so a
    // contradictory request fails.
    if (req.in_port != 0 && req.in_port != port) {
      return failure::Fail(Sprintf("listener %s listens on port %d, not %d", l->name, port, req.in_port));
    }
    req.in_port = port;
    req.in_type = l->type;
    return failure::Ok();
  }
  if (req.in_port != 0) {
    // The first listener on the port also sets the listener name, and with it the policy or rules
    // that Explain applies later.
    for (const profile::Listener& l : p.listeners) {
      if (port_of(l.listen) == req.in_port) {
        req.listener = l.name;
        req.in_type = l.type;
        return failure::Ok();
      }
    }
  }
  // The profile's own addresses come after the listeners, so a listener on the same port wins.
  const std::pair<const std::string*, std::string_view> own[] = {
      {&p.listen, "mixed"}, {&p.socks_listen, "socks"}, {&p.http_listen, "http"}, {&p.browser_listen, "mixed"}};
  for (const auto& [listen, type] : own) {
    if (listen->empty()) continue;
    auto a = profile::ListenerPort(*listen);
    if (!a) continue;
    // Without a port the profile's main listen address is assumed. The pointers are compared, not
    // the strings, because another entry could hold the same text.
    if (req.in_port == 0 && listen == &p.listen) req.in_port = a->port;
    if (a->port == req.in_port) {
      req.in_type = std::string(type);
      return failure::Ok();
    }
  }
  // A port that nothing listens on is no error; the listener and type keep the values of the
  // request.
  return failure::Ok();
}

}  // namespace

std::pair<std::vector<std::string>, std::string> follow(const profile::Resolved& resolved, std::string_view policy,
                                                        const Selected& selected) {
  // The chain begins with the policy itself: for a group Proxy with members HK1 and JP1 and no
  // selection it becomes Proxy, HK1, and the end is HK1.
  std::vector<std::string> chain{std::string(policy)};
  std::string current(policy);
  std::set<std::string, std::less<>> passed;
  while (const profile::ResolvedGroup* g = resolved.Group(current)) {
    // Stops at a group already passed. With A selecting B and B selecting A, the chain is A, B, A
    // and the end is A.
    if (!passed.insert(current).second) break;
    std::string next = selected ? selected(g->name) : std::string();
    if (next.empty()) {
      if (g->members.empty()) break;
      next = g->members.front();
    }
    // The copy into the chain must come before the move below, which leaves next unspecified.
    chain.push_back(next);
    current = std::move(next);
  }
  return {std::move(chain), std::move(current)};
}

std::vector<std::string> hops(const profile::Resolved& resolved, std::string_view node, const Selected& selected) {
  std::vector<std::string> out;
  // Starts with the node itself, so a chain that leads back to it ends the loop.
  std::set<std::string, std::less<>> seen{std::string(node)};
  std::string current(node);
  while (true) {
    auto it = resolved.chains.find(current);
    if (it == resolved.chains.end() || it->second.empty()) break;
    std::string end = follow(resolved, it->second, selected).second;
    if (!seen.insert(end).second) break;
    // Each hop goes to the front, as the search runs backwards from the node: if C is chained
    // through B and B through A, the result is A, B. The node is not part of it.
    out.insert(out.begin(), end);
    current = std::move(end);
  }
  return out;
}

failure::Result<Explanation> Explain(const profile::Resolved& resolved, const Selected& selected, bool verbose,
                                     Request req) {
  if (req.host.empty()) return failure::Fail("host is required");
  // The request is passed by value, so lowering the case here and the changes made by inbound stay
  // out of the caller's copy.
  req.network = Lower(req.network);
  req.protocol = Lower(req.protocol);
  if (req.src_port < 0 || req.src_port > 65535) return failure::Fail("source port must be between 1 and 65535");
  if (!req.protocol.empty() && req.protocol != "http" && req.protocol != "https" && req.protocol != "tls" &&
      req.protocol != "quic") {
    return failure::Fail("protocol must be HTTP, HTTPS, TLS or QUIC");
  }
  // Only fills a missing network; it relies on the protocol being in lower case already.
  if (req.network.empty()) req.network = req.protocol == "quic" ? "udp" : "tcp";
  if (req.network != "tcp" && req.network != "udp") return failure::Fail("network must be tcp or udp");
  // Must run before the listener is copied into the explanation and before Prepare reads the
  // request, as it may fill in the listener, port and type.
  OSTREL_RETURN_IF_ERROR(inbound(resolved, req));

  const profile::Profile& p = resolved.profile;
  Explanation e;
  e.mode = p.mode;
  e.listener = req.listener;
  e.policy = "DIRECT";

  // The engine resolves names of the profile's hosts before any rule, and
  // other names only for the address rules of rule mode without fake IPs.
  internal::Prepared prepared = internal::Prepare(req);
  // A host that is itself an address needs no entry from the profile's hosts.
  if (!prepared.host_ip) prepared.fixed = HostsAddresses(resolved, prepared.host);
  prepared.resolves = p.mode == "rule" && !p.UsesFakeIP();

  // Only an explicit false refuses the address; an unset ipv6 lets it through, and so do the
  // private, loopback and link-local ranges.
  if (p.ipv6.has_value() && !*p.ipv6 && prepared.host_ip && prepared.host_ip->Is6() && !Private(*prepared.host_ip)) {
    // The engine refuses these before any rule, in every mode.
    e.policy = "REJECT";
    e.note = "ipv6 is off: IPv6 addresses outside the private ranges are refused";
  } else if (p.mode == "direct" || p.mode == "global") {
    if (p.mode == "global") e.policy = profile::GlobalPolicy(resolved);
    const auto addrs = internal::candidateIPs(prepared, true);
    // One private address among the candidates is enough to send the connection direct.
    if (p.mode == "global" && std::any_of(addrs.begin(), addrs.end(), Private)) {
      e.policy = "DIRECT";
      e.note = "in global mode private and loopback addresses go direct";
    }
    if (!req.listener.empty()) {
      e.note = Sprintf("in %s mode every connection follows the mode; listener %s's rules or policy apply in rule "
                       "mode only",
                       p.mode, req.listener);
    }
  } else {
    walker w{resolved, req, prepared, e, verbose};
    const profile::Listener* l = req.listener.empty() ? nullptr : profile::FindListener(p, req.listener);
    bool main_rules = true;
    // A listener's policy comes before its rules, and neither the listener's table nor the main
    // rules are then walked.
    if (l != nullptr && !l->policy.empty()) {
      e.policy = l->policy;
      e.note = Sprintf("listener %s sends every connection to %s", l->name, l->policy);
      main_rules = false;
    } else if (l != nullptr && !l->rules.empty()) {
      if (w.table(l->rules, SubTable(resolved, l->rules), -1, 0)) {
        main_rules = false;
      } else {
        // The steps and uncertain entries of the listener's table stay in the explanation, ahead
        // of those the main rules add.
        e.fell_back = true;
        e.note = Sprintf("no rule of listener %s's sub-rule table %s matched and it has no MATCH: fell back to the "
                         "main rules",
                         l->name, l->rules);
      }
    }
    // The result can be ignored: if no rule matches, the policy keeps the DIRECT set at the start.
    if (main_rules) w.table("", resolved.rules, -1, 0);
    if (verbose) {
      const auto unknown = [](const Step& s) { return s.result == kUnknown; };
      e.uncertain.reserve(static_cast<std::size_t>(std::count_if(e.steps.begin(), e.steps.end(), unknown)));
      std::copy_if(e.steps.begin(), e.steps.end(), std::back_inserter(e.uncertain), unknown);
    }
  }

  // Runs for each outcome, including REJECT and the modes without rules. The node must be stored
  // before hops is called, which starts from it.
  auto [chain, node] = follow(resolved, e.policy, selected);
  e.chain = std::move(chain);
  e.node = std::move(node);
  e.via = hops(resolved, e.node, selected);
  return e;
}

}  // namespace ostrel::route
