/*
 * Works out from the resolved profile alone which resolver answers a DNS query for a name, and
 * why. ExplainDNS normalizes the name, then tries its stages in a fixed order and returns at the
 * first that settles the query: hosts, dns.policy, local suffixes, DIRECT rules, the check for IP
 * rules, a fake IP, and last the default resolver. One result object is filled as the stages run,
 * so an alias or an uncertain entry noted early stays in a later stage's answer. remoteServer and
 * DirectAddress supply the two resolvers the stages choose between.
 */
#include <string>
#include <string_view>
#include <utility>

#include "internal/route/route.h"
#include "internal/strfmt/format.h"

namespace ostrel::route {
namespace {

using strfmt::Sprintf;

// The suffix under which the tailnet names its machines.
constexpr std::string_view kTailnetSuffix = "ts.net";
constexpr std::string_view kLocalSuffixes[] = {"lan", "local", "localdomain", "home.arpa", kTailnetSuffix};
constexpr std::string_view kDHCP = "the network's DNS server (DHCP)";

// Compares against fixed ASCII characters, so the result depends neither on the locale nor on
// whether char is signed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string Normalize(std::string_view name) {
  while (!name.empty() && IsSpace(name.front())) name.remove_prefix(1);
  while (!name.empty() && IsSpace(name.back())) name.remove_suffix(1);
  // Runs after the trimming, so " Host.LAN. " loses its dot too. A lone "." becomes empty, which
  // ExplainDNS rejects. Only one dot is removed.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool SystemOrLocal(std::string_view a) { return a == "system" || a == "local"; }

std::string DirectAddress(const profile::Profile& p) {
  // Only the first configured address counts; an empty list means "system".
  std::string a = p.dns.direct.empty() ? "system" : p.dns.direct.front();
  if (p.tun && SystemOrLocal(a)) return std::string(kDHCP);
  return a;
}

bool UnderSuffix(std::string_view name, std::string_view suffix) {
  // The dot check keeps the match on a label boundary: for "box.lan" and "lan" the index is 7 - 3
  // - 1 = 3, the dot, while "mylan" fails because index 1 holds "y".
  return name == suffix ||
         (name.size() > suffix.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.');
}

}  // namespace

// Falls back to the direct resolver when no remote one is configured or the mode is direct, so
// callers must read the server field and not assume "remote".
RemoteServer remoteServer(const profile::Resolved& resolved) {
  const profile::Profile& p = resolved.profile;
  if (!p.dns.remote.empty() && p.mode != "direct") {
    const std::string& a = p.dns.remote.front();
    // Must come before the plain case below, which would otherwise report "system" or "local" as
    // written even with tun on.
    if (p.tun && SystemOrLocal(a)) return {"remote", std::string(kDHCP), ""};
    if (SystemOrLocal(a)) return {"remote", a, ""};
    std::string via;
    if (p.mode == "rule") {
      via = "DIRECT";
      // Searches from the end, so the last MATCH rule decides; without one, via stays DIRECT.
      for (auto it = resolved.rules.rbegin(); it != resolved.rules.rend(); ++it) {
        if (it->type == "MATCH") {
          via = it->policy;
          break;
        }
      }
    } else {
      via = profile::GlobalPolicy(resolved);
    }
    // An empty via covers both DIRECT and REJECT, so the field holds a policy name only when the
    // query goes through some other policy.
    if (via == "DIRECT" || via == "REJECT") via.clear();
    return {"remote", a, std::move(via)};
  }
  return {"direct", DirectAddress(p), ""};
}

failure::Result<DNSExplanation> ExplainDNS(const profile::Resolved& resolved, std::string_view name_in,
                                           std::string_view type_in) {
  const std::string name = Normalize(name_in);
  if (name.empty()) return failure::Fail("name is required");
  // Tests the normalized name, so "10.0.0.1." is refused as an address as well.
  if (parseIP(name)) return failure::Fail(Sprintf("%q is an IP address, not a name", name));

  const profile::Profile& p = resolved.profile;
  DNSExplanation e;
  e.name = name;
  e.type = type_in.empty() ? "A" : Upper(type_in);
  const bool fake = p.UsesFakeIP();
  const bool address_query = e.type == "A" || e.type == "AAAA";

  // Captures e by reference and returns a copy of it. Match, address, via and reason_args must
  // therefore be set before the call; anything set afterwards would not reach the caller.
  auto decide = [&](std::string step, std::string server, std::string code, std::string reason) {
    e.step = std::move(step);
    e.server = std::move(server);
    e.reason_code = std::move(code);
    e.reason = std::move(reason);
    if (!e.alias.empty()) e.reason += Sprintf("; connections to it go to %s (dns.hosts)", e.alias);
    return e;
  };

  // Hosts.
  for (const profile::HostEntry& h : resolved.hosts) {
    // The first matching entry ends the search, whether it holds addresses or an alias.
    if (!h.Matches(name)) continue;
    if (h.alias.empty()) {
      e.step = "hosts";
      e.server = "hosts";
      e.match = h.key;
      // Other types leave the list empty, so an MX query for a mapped name ends as "hosts-empty"
      // and is not passed on to a resolver.
      if (e.type == "A" || e.type == "AAAA") {
        for (const auto& ip : e.type == "A" ? h.IPv4() : h.IPv6()) e.hosts.push_back(ip.String());
      }
      if (!e.hosts.empty()) {
        e.reason_code = "hosts";
        e.reason = "dns.hosts maps " + h.key;
        e.reason_args = {{"key", h.key}};
      } else {
        e.reason_code = "hosts-empty";
        e.reason = Sprintf("dns.hosts maps %s; it has no %s records, so the answer is empty", h.key, e.type);
        e.reason_args = {{"key", h.key}, {"type", e.type}};
      }
      return e;
    }
    // Kept even when the alias does not settle the query: decide then appends it to the reason.
    // The stages below go on with the original name, not with the alias.
    e.alias = h.alias;
    if (fake && address_query) {
      e.step = "alias";
      e.server = "fake-ip";
      e.match = h.key;
      e.fake_ip = true;
      e.reason_code = "alias";
      e.reason = Sprintf("dns.hosts maps %s to %s: the app gets a fake IP and connections go to %s", h.key, h.alias,
                         h.alias);
      e.reason_args = {{"key", h.key}, {"alias", h.alias}};
      return e;
    }
    break;
  }

  const RemoteServer remote = remoteServer(resolved);
  const std::string direct = DirectAddress(p);

  // Policies.
  for (const profile::DNSPolicy& pol : p.dns.policy) {
    const std::string_view kind = pol.SplitMatch().kind;
    if (kind == "geosite" || kind == "rule-set") {
      // Whether such a policy matches can't be told here, so it is recorded and the search goes
      // on; a later policy may still decide.
      e.uncertain.push_back("dns.policy " + pol.match + " (needs rule-set data)");
      continue;
    }
    if ((kind != "suffix" && kind != "wildcard") || !pol.Matches(name)) continue;
    e.match = pol.match;
    e.reason_args = {{"match", pol.match}};
    if (pol.server == "direct") {
      e.address = direct;
      return decide("policy", "direct", "policy", "dns.policy sends " + pol.match + " to its own server");
    }
    // The server may still come out as "direct": with no remote list, remoteServer has already
    // fallen back to the direct resolver.
    if (pol.server == "remote") {
      e.address = remote.address;
      e.via = remote.via;
      return decide("policy", remote.server, "policy", "dns.policy sends " + pol.match + " to its own server");
    }
    e.address = pol.server;
    return decide("policy", pol.server, "policy", "dns.policy sends " + pol.match + " to its own server");
  }

  // Local names.
  if (fake) {
    for (std::string_view suffix : kLocalSuffixes) {
      if (!UnderSuffix(name, suffix)) continue;
      // The leading dot marks the match as a suffix: "printer.lan" reports ".lan".
      e.match = "." + std::string(suffix);
      e.address = direct;
      e.reason_args = {{"suffix", e.match}};
      return decide("local", "direct", "local", "a local name keeps its real address");
    }
  }

  // Rules that send the name direct.
  if ((remote.server == "remote" || fake) && p.mode == "rule") {
    // Carries the host only, which is enough for the two domain rule types that reach match below.
    Request probe;
    probe.host = name;
    for (const profile::Rule& r : resolved.rules) {
      if (r.policy != "DIRECT") continue;
      if (r.type == "GEOSITE") {
        e.uncertain.push_back(r.line + " (needs rule-set data)");
        continue;
      }
      if (r.type != "DOMAIN" && r.type != "DOMAIN-SUFFIX") continue;
      if (match(r, probe).result != kMatch) continue;
      e.match = r.line;
      e.address = direct;
      e.reason_args = {{"rule", r.line}};
      return decide("direct", "direct", "direct-rule", "a rule sends it direct, so the direct resolver answers");
    }
  }

  // The real-address check, or a fake address.
  if (fake && address_query) {
    // The first IP-CIDR or GEOIP rule without no-resolve is enough, whatever its policy, since
    // reaching it calls for the real address.
    if (p.mode == "rule") {
      for (const profile::Rule& r : resolved.rules) {
        if ((r.type != "IP-CIDR" && r.type != "GEOIP") || r.no_resolve) continue;
        e.match = r.line;
        e.address = direct;
        e.reason_args = {{"rule", r.line}};
        return decide("ip-check", "direct", "ip-check",
                      "IP rules decide by the real address: the direct resolver is asked and its answer kept only "
                      "if an IP rule covers it; otherwise the app gets a fake IP");
      }
    }
    e.fake_ip = true;
    return decide("fake-ip", "fake-ip", "fake-ip",
                  "enhanced mode answers with a fake IP; the line resolves the name at its end");
  }

  // Queries that are not for an address, such as TXT, also end here when fake IPs are in use and
  // no earlier stage decided.
  e.address = remote.address;
  e.via = remote.via;
  e.reason_args = {{"server", remote.server}};
  return decide("final", remote.server, "final",
                "no hosts entry, dns.policy or rule decides, so the " + remote.server + " resolver answers");
}

}  // namespace ostrel::route
