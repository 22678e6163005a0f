/*
 * Normalises, checks and matches the names in the DNS settings, and reads and writes the values of
 * the hosts table. Checks and matching compare lower-case text byte for byte, so DNS::Normalize
 * has to run before CheckDNS, HostEntries and DNSPolicy::Matches. CheckDNS has HostEntries expand
 * the table and resolve its aliases, then looks at servers and policies; it gathers failures
 * instead of stopping at the first. SplitMatch reads the kind prefix that NormalizeDNSMatch
 * writes, so the two must agree on its spelling.
 */
#include "internal/profile/dns.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "internal/netaddr/url.h"
#include "internal/profile/text.h"
#include "internal/strfmt/format.h"

namespace ostrel::profile {
namespace {

using strfmt::Errorf;
using strfmt::Sprintf;

// Splits at every "." keeping empty labels.
std::vector<std::string_view> Labels(std::string_view s) {
  // The parts are views into `s`, which must outlive them. "a..b" gives "a", "" and "b", and an
  // empty text gives one empty label.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// True for names strictly below the domain: "a.example.com" is below "example.com", while
// "example.com" and "badexample.com" are not. The size test comes first because the index of the
// dot would wrap around for a host no longer than the domain.
bool EndsWithLabel(std::string_view host, std::string_view domain) {
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}


}  // namespace

std::string NormalizeHostName(std::string_view host) {
  std::string h = text::Lower(text::TrimSpace(host));
  // Trimming has to come first, or a space after the dot would hide it. A second trailing dot
  // stays, and ValidDomain then refuses the name.
  if (h.ends_with('.')) h.pop_back();
  return h;
}

std::string NormalizeDNSMatch(std::string_view match) {
  const std::string_view t = text::TrimSpace(match);
  const std::size_t colon = t.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view kind = t.substr(0, colon);
    const std::string_view rest = text::TrimSpace(t.substr(colon + 1));
    if (text::EqualFold(kind, "GEOSITE")) return "GEOSITE:" + text::Lower(rest);
    // Both spellings are written back as "RULE-SET:", the one SplitMatch knows. The name keeps its
    // case, since CheckDNS looks it up exactly among the profile's rule sets.
    if (text::EqualFold(kind, "RULE-SET") || text::EqualFold(kind, "RULESET")) {
      return "RULE-SET:" + std::string(rest);
    }
    if (text::EqualFold(kind, "WILDCARD")) {
      std::string p = text::Lower(rest);
      if (p.ends_with('.')) p.pop_back();
      return "WILDCARD:" + p;
    }
    // An unknown prefix is kept as written. SplitMatch then treats the whole text as a suffix, and
    // CheckDNS reports it because ValidDomain allows no colon.
    return std::string(t);
  }
  std::string lower = text::Lower(t);
  // These prefixes reduce to a plain suffix: "*.Example.com" becomes "example.com", which as a
  // policy covers that name and those below it. If another "*" follows, as in "*.lab.*.test", the
  // prefix is kept and the text becomes a wildcard below.
  for (std::string_view prefix : {std::string_view("+."), std::string_view("*."), std::string_view(".")}) {
    if (lower.starts_with(prefix)) {
      const std::string_view rest = std::string_view(lower).substr(prefix.size());
      if (rest.find('*') == std::string_view::npos) return std::string(rest);
    }
  }
  if (lower.ends_with('.')) lower.pop_back();
  if (lower.find('*') != std::string::npos) return "WILDCARD:" + lower;
  return lower;
}

bool ValidDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  if (s.front() == '.' || s.back() == '.') return false;
  if (s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool ValidWildcard(std::string_view pattern) {
  if (pattern.empty() || pattern.size() > 253) return false;
  if (pattern.find('*') == std::string_view::npos) return false;
  for (std::string_view label : Labels(pattern)) {
    // A "*" must be a label of its own: "*.corp.test" is valid, "a*.corp.test" is not.
    if (label == "*") continue;
    if (label.empty() || label.find('*') != std::string_view::npos || !ValidDomain(label)) return false;
  }
  return true;
}

bool WildcardMatch(std::string_view pattern, std::string_view host) {
  // Only the host is normalised; the pattern is compared as given and has to be lower case
  // already. The labels below are views into `h`, so it must stay a named variable.
  const std::string h = NormalizeHostName(host);
  const auto p_labels = Labels(pattern);
  const auto h_labels = Labels(h);
  // A "*" never spans a dot, so the label counts must agree: "*.corp.test" matches "a.corp.test"
  // but neither "corp.test" nor "b.a.corp.test".
  if (p_labels.size() != h_labels.size()) return false;
  for (std::size_t i = 0; i < p_labels.size(); ++i) {
    // Tested before the "*", which would otherwise accept the empty first label of ".corp.test".
    if (h_labels[i].empty()) return false;
    if (p_labels[i] == "*") continue;
    if (p_labels[i] != h_labels[i]) return false;
  }
  return true;
}

std::string WildcardRegex(std::string_view pattern) {
  std::string out = "^";
  bool first = true;
  for (std::string_view label : Labels(pattern)) {
    if (!first) out += "\\.";
    first = false;
    if (label == "*") {
      // One or more characters other than a dot, which is the same rule as WildcardMatch: exactly
      // one label, not empty.
      out += "[^.]+";
    } else {
      // Quoting keeps the characters of a label literal in the expression.
      out += RE2::QuoteMeta(label);
    }
  }
  out += "$";
  return out;
}

// The value is a view into `match`, so the result must not outlive the policy or a change to
// `match`. The spelling "RULESET" is not known here and counts as a suffix unless
// NormalizeDNSMatch has rewritten it.
DNSPolicy::Split DNSPolicy::SplitMatch() const {
  const std::string_view m = match;
  const std::size_t colon = m.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view kind = m.substr(0, colon);
    const std::string_view rest = m.substr(colon + 1);
    if (text::EqualFold(kind, "GEOSITE")) return {"geosite", rest};
    if (text::EqualFold(kind, "RULE-SET")) return {"rule-set", rest};
    if (text::EqualFold(kind, "WILDCARD")) return {"wildcard", rest};
  }
  return {"suffix", m};
}

// The host is normalised here but the match is not, so a policy that still holds upper-case
// letters matches nothing.
bool DNSPolicy::Matches(std::string_view host) const {
  const std::string h = NormalizeHostName(host);
  const Split s = SplitMatch();
  if (s.kind == "suffix") return h == s.value || EndsWithLabel(h, s.value);
  if (s.kind == "wildcard") return WildcardMatch(s.value, h);
  return false;
}

void DNS::Normalize() {
  if (!hosts.empty()) {
    // Map keys cannot be changed in place, so a new table is built and swapped in. "A.com" sorts
    // before "a.com" in byte order, so its values come first in the merged entry.
    std::map<std::string, HostValue> out;
    // Ascending key order: when keys collapse, the first key's values lead.
    for (const auto& [key, value] : hosts) {
      HostValue& dst = out[NormalizeHostName(key)];
      for (const std::string& v : value.values) {
        const std::string_view t = text::TrimSpace(v);
        // Blank values are dropped but their key stays, so HostEntries can report a key left
        // without values.
        if (!t.empty()) dst.values.emplace_back(t);
      }
    }
    hosts = std::move(out);
  }
  for (DNSPolicy& p : policy) {
    p.match = NormalizeDNSMatch(p.match);
    p.server = std::string(text::TrimSpace(p.server));
  }
}

std::string_view HostMatchText(HostMatch m) {
  switch (m) {
    case HostMatch::kExact:
      return "exact";
    case HostMatch::kSubdomains:
      return "subdomains";
    case HostMatch::kDomainAndSubdomains:
      return "domain+subdomains";
  }
  // Reached just for a value outside the enumeration.
  return "exact";
}

bool HostEntry::Matches(std::string_view host) const {
  const std::string h = NormalizeHostName(host);
  switch (match) {
    case HostMatch::kExact:
      return h == domain;
    case HostMatch::kSubdomains:
      return EndsWithLabel(h, domain);
    case HostMatch::kDomainAndSubdomains:
      // Leaves the switch for the test at the end, which takes the name itself as well as names
      // below it.
      break;
  }
  return h == domain || EndsWithLabel(h, domain);
}

std::vector<netaddr::Addr> HostEntry::IPv4() const {
  std::vector<netaddr::Addr> out;
  for (const auto& a : ips) {
    if (a.Is4()) out.push_back(a);
  }
  return out;
}

std::vector<netaddr::Addr> HostEntry::IPv6() const {
  std::vector<netaddr::Addr> out;
  for (const auto& a : ips) {
    // Whatever Is4 denies counts as IPv6, so each address lands in exactly one of the two lists,
    // in its original order.
    if (!a.Is4()) out.push_back(a);
  }
  return out;
}

// Works in three passes: it reads and checks the keys, sorts the entries, then follows the
// aliases. The sort must precede the aliases, which take the first entry that matches. A kept
// entry has either addresses or one alias, and the last pass relies on that.
ExpandedHosts HostEntries(const std::map<std::string, HostValue>& hosts) {
  ExpandedHosts out;
  for (const auto& [key, value] : hosts) {
    HostEntry e;
    e.key = key;
    std::string_view domain = key;
    if (domain.starts_with("*.")) {
      domain.remove_prefix(2);
      e.match = HostMatch::kSubdomains;
    } else if (domain.starts_with("+.")) {
      domain.remove_prefix(2);
      e.match = HostMatch::kDomainAndSubdomains;
    }
    e.domain.assign(domain);
    // A key that was not normalised fails here too, for instance "Example.com" with its capital
    // letter.
    if (!ValidDomain(e.domain)) {
      out.failures.push_back(Errorf("dns.hosts %q: want a domain, *.domain or +.domain", key));
      continue;
    }
    if (value.values.empty()) {
      out.failures.push_back(Errorf("dns.hosts %q: no address or domain", key));
      continue;
    }
    bool ok = true;
    for (const std::string& v : value.values) {
      // Addresses are tried first, because ValidDomain would take an IPv4 address for a name.
      if (auto a = netaddr::Addr::Parse(v)) {
        e.ips.push_back(*a);
        continue;
      }
      std::string name = NormalizeHostName(v);
      if (!ValidDomain(name)) {
        // An alias is accepted just as the sole value, so one address plus one name is a failure,
        // and so are two names.
        out.failures.push_back(Errorf("dns.hosts %q: %q is not an IP address or a domain", key, v));
      } else if (value.values.size() > 1) {
        out.failures.push_back(
            Errorf("dns.hosts %q: a name maps to IP addresses or to one domain, not both", key));
      } else if (name == e.domain) {
        out.failures.push_back(Errorf("dns.hosts %q: maps to itself", key));
      } else {
        e.alias = std::move(name);
        continue;
      }
      // The failing branches end up here; the first bad value drops the whole entry, so a key
      // gives one failure at most in this pass.
      ok = false;
      break;
    }
    if (ok) out.entries.push_back(std::move(e));
  }

  // Puts the narrowest match first: for "a.b.test" an exact key beats "*.b.test", which beats
  // "+.test". Keys are unique, so the last comparison makes the order the same on each run.
  std::sort(out.entries.begin(), out.entries.end(), [](const HostEntry& a, const HostEntry& b) {
    const bool a_exact = a.match == HostMatch::kExact;
    const bool b_exact = b.match == HostMatch::kExact;
    if (a_exact != b_exact) return a_exact;
    if (a.domain.size() != b.domain.size()) return a.domain.size() > b.domain.size();
    return a.key < b.key;
  });

  auto& entries = out.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Starts with the entry itself, because a pattern can match its own alias: "*.a.test" mapped
    // to "b.a.test" would otherwise go round for ever. Each further round adds a new index or
    // stops, so the chase ends.
    std::vector<std::size_t> visited{i};
    while (!entries[i].alias.empty()) {
      std::size_t j = 0;
      while (j < entries.size() && !entries[j].Matches(entries[i].alias)) ++j;
      // The table knows nothing of this name, so the entry keeps it as its alias for real DNS.
      if (j == entries.size()) break;
      if (std::find(visited.begin(), visited.end(), j) != visited.end()) {
        // The entry stays in the list with its alias, next to the failure.
        out.failures.push_back(Errorf("dns.hosts %q: aliases form a loop", entries[i].key));
        break;
      }
      visited.push_back(j);
      if (!entries[j].ips.empty()) {
        entries[i].ips = entries[j].ips;
        entries[i].alias.clear();
        break;
      }
      // The matched entry has no addresses, so it must have an alias, and the chase goes on from
      // there.
      entries[i].alias = entries[j].alias;
    }
  }
  return out;
}

failure::Status CheckDNSServer(std::string_view server) {
  if (server == "system" || server == "local") return failure::Ok();
  if (server.empty()) return failure::Fail("empty DNS server");
  std::string t(server);
  if (t.find("://") == std::string::npos) t = "udp://" + t;
  auto u = netaddr::ParseURLQuiet(t);
  if (!u || u->Hostname().empty()) {
    return failure::Fail(Sprintf(
        "DNS server %q: want an address such as 1.1.1.1, tls://8.8.8.8, or https://1.1.1.1/dns-query",
        t));
  }
  static constexpr std::string_view kSchemes[] = {"udp", "tcp", "tls", "https", "quic", "h3"};
  if (std::find(std::begin(kSchemes), std::end(kSchemes), u->scheme) == std::end(kSchemes)) {
    return failure::Fail(
        Sprintf("DNS server %q: scheme %q, want udp, tcp, tls, https, quic or h3", t, u->scheme));
  }
  return failure::Ok();
}

DNSCheck CheckDNS(const DNS& dns, const std::set<std::string, std::less<>>& rule_sets) {
  DNSCheck out;
  ExpandedHosts hosts = HostEntries(dns.hosts);
  out.hosts = std::move(hosts.entries);
  out.failures = std::move(hosts.failures);
  for (const std::string& s : dns.remote) {
    if (auto st = CheckDNSServer(s); !st) out.failures.push_back(Errorf("dns.remote: %w", st.error()));
  }
  for (const std::string& s : dns.direct) {
    if (auto st = CheckDNSServer(s); !st) out.failures.push_back(Errorf("dns.direct: %w", st.error()));
  }
  for (std::size_t i = 0; i < dns.policy.size(); ++i) {
    const DNSPolicy& p = dns.policy[i];
    const DNSPolicy::Split m = p.SplitMatch();
    // The tests form a chain, so a policy gives at most one failure about its match. The empty
    // value comes first and also catches a bare "GEOSITE:"; other geosite names are not checked.
    if (m.value.empty()) {
      out.failures.push_back(Errorf("dns.policy[%d]: match is empty", i));
    } else if (m.kind == "suffix" && !ValidDomain(m.value)) {
      out.failures.push_back(Errorf(
          "dns.policy[%d]: match %q, want a domain suffix, RULE-SET:<name>, GEOSITE:<category> or "
          "WILDCARD:<pattern>",
          i, p.match));
    } else if (m.kind == "wildcard" && !ValidWildcard(m.value)) {
      out.failures.push_back(Errorf(
          "dns.policy[%d]: wildcard %q, want labels separated by dots, each * (one label) or a name, "
          "as in *.example.com",
          i, m.value));
    } else if (m.kind == "rule-set" && rule_sets.find(m.value) == rule_sets.end()) {
      out.failures.push_back(Errorf("dns.policy[%d]: unknown rule set %q", i, m.value));
    }
    // These two words refer to the server lists above; anything else must pass as an address, and
    // an empty server fails there.
    if (p.server != "direct" && p.server != "remote") {
      if (auto st = CheckDNSServer(p.server); !st) {
        out.failures.push_back(Errorf("dns.policy[%d]: %w", i, st.error()));
      }
    }
  }
  return out;
}

failure::Result<HostValue> HostValueFromJSON(const tree::Tree& t) {
  HostValue v;
  if (t.is_string()) {
    v.values.push_back(t.get<std::string>());
    return v;
  }
  if (t.is_array()) {
    for (const auto& item : t) {
      if (!item.is_string()) break;
      v.values.push_back(item.get<std::string>());
    }
    // A shorter count means the loop stopped at an item that is no string: ["a", 1] has collected
    // 1 of 2. An empty list passes and gives no values.
    if (v.values.size() == t.size()) return v;
  }
  return failure::Fail("hosts value: want a string or a list of strings");
}

}  // namespace ostrel::profile

namespace ostrel::tree {
namespace {

// The text of a YAML scalar as the reader typed it.
std::string ScalarText(const Tree& t) {
  if (t.is_string()) return t.get<std::string>();
  if (t.is_boolean()) return t.get<bool>() ? "true" : "false";
  if (t.is_number_float()) return internal::FloatText(t.get<double>());
  // Numbers without a fraction end up here, so 10 becomes "10". A null would turn into the text
  // "null", so Decode handles it before calling.
  return t.dump();
}

}  // namespace

Tree TreeCodec<profile::HostValue>::Encode(const profile::HostValue& v, Form form) {
  // Decode reads such a scalar back as a list of one, so the short form loses nothing.
  if (form == Form::kYAML && v.values.size() == 1) return Tree(v.values.front());
  Tree out = Tree::array();
  for (const std::string& s : v.values) out.push_back(s);
  return out;
}

failure::Status TreeCodec<profile::HostValue>::Decode(const Tree& t, profile::HostValue& out,
                                                      const DecodeOptions&, std::string_view path) {
  // Clears values left from an earlier use, so a null leaves the list empty.
  out.values.clear();
  // Must precede the next test, as a null counts as a primitive too.
  if (t.is_null()) return failure::Ok();
  if (t.is_primitive()) {
    out.values.push_back(ScalarText(t));
    return failure::Ok();
  }
  if (!t.is_array()) return failure::Fail(CannotRead(path, t, "a list of strings"));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Tree& item = t[i];
    // A null is fine as the whole value but not as an item. The failure names the place by index,
    // as in "[1]" for the second item, and `out` then still holds the items read before it.
    if (!item.is_primitive() || item.is_null()) {
      return failure::Fail(
          CannotRead(std::string(path) + "[" + std::to_string(i) + "]", item, "a string"));
    }
    out.values.push_back(ScalarText(item));
  }
  return failure::Ok();
}

}  // namespace ostrel::tree
