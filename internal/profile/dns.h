#ifndef OSTREL_INTERNAL_PROFILE_DNS_H_
#define OSTREL_INTERNAL_PROFILE_DNS_H_

// The profile's "dns" section: servers, the hosts table and per-domain
// server policies, with their normalisation, checks and matching.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/tree/record.h"

namespace ostrel::profile {

// The values of one hosts key: IP addresses, or one domain. YAML: a scalar
// reads as one value, null as none; one value is written as a plain scalar,
// any other count as a sequence. JSON: a string or a list of strings, always
// written as a list.
struct HostValue {
  std::vector<std::string> values;

  friend bool operator==(const HostValue&, const HostValue&) = default;
};

// Reads a hosts value from JSON: "hosts value: want a string or a list of
// strings" for anything else.
failure::Result<HostValue> HostValueFromJSON(const tree::Tree& t);

struct DNSPolicy {
  std::string match;   // normalised by NormalizeDNSMatch
  std::string server;  // "direct", "remote" or a server address

  static constexpr auto kFields = std::tuple{
      tree::Always("match", &DNSPolicy::match),
      tree::Always("server", &DNSPolicy::server),
  };

  struct Split {
    std::string_view kind;   // "suffix", "geosite", "rule-set" or "wildcard"
    std::string_view value;  // a view into `match`
  };
  // The kind of the match and its value after the "KIND:" prefix.
  Split SplitMatch() const;
  // Whether the host falls under the policy ("geosite" and "rule-set"
  // matches live in the proxy core and never match here).
  bool Matches(std::string_view host) const;

  friend bool operator==(const DNSPolicy&, const DNSPolicy&) = default;
};

struct DNS {
  std::vector<std::string> remote;
  std::vector<std::string> direct;
  std::map<std::string, HostValue> hosts;
  std::vector<DNSPolicy> policy;

  static constexpr auto kFields = std::tuple{
      tree::Omitempty("remote", &DNS::remote),
      tree::Omitempty("direct", &DNS::direct),
      tree::Omitempty("hosts", &DNS::hosts),
      tree::Omitempty("policy", &DNS::policy),
  };

  // Normalises host keys and values and policy matches and servers, in
  // place. Keys that normalise to one name are merged: their values follow
  // each other in ascending byte order of the keys as written.
  void Normalize();

  friend bool operator==(const DNS&, const DNS&) = default;
};

enum class HostMatch {
  kExact,                // "exact": the name only
  kSubdomains,           // "subdomains": "*.name", names below it
  kDomainAndSubdomains,  // "domain+subdomains": "+.name", the name and below
};
std::string_view HostMatchText(HostMatch m);

// One expanded hosts entry.
struct HostEntry {
  std::string key;     // as written
  std::string domain;  // the key without "*." or "+."
  HostMatch match = HostMatch::kExact;
  std::vector<netaddr::Addr> ips;
  std::string alias;  // a domain left to real DNS, or empty

  bool Matches(std::string_view host) const;
  std::vector<netaddr::Addr> IPv4() const;
  std::vector<netaddr::Addr> IPv6() const;

  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

struct ExpandedHosts {
  std::vector<HostEntry> entries;  // exact first, longer domains first, then by key
  std::vector<failure::Error> failures;
};

// Expands the hosts table, following aliases. Keys are visited in ascending
// byte order.
ExpandedHosts HostEntries(const std::map<std::string, HostValue>& hosts);

// The canonical form of a DNS policy match.
std::string NormalizeDNSMatch(std::string_view match);

// Trimmed, lower case, one trailing "." removed.
std::string NormalizeHostName(std::string_view host);

// 1 to 253 bytes of a-z, 0-9, "-", "_" and ".", no leading, trailing or
// doubled ".".
bool ValidDomain(std::string_view s);

// A wildcard pattern (without "WILDCARD:"): labels "*" or valid labels, at
// least one "*".
bool ValidWildcard(std::string_view pattern);

// "*" stands for exactly one non-empty label.
bool WildcardMatch(std::string_view pattern, std::string_view host);

// '*.corp.test' -> '^[^.]+\.corp\.test$'.
std::string WildcardRegex(std::string_view pattern);

// Checks one server address ("system", "local", "host[:port]" or a URL of
// udp, tcp, tls, https, quic or h3).
failure::Status CheckDNSServer(std::string_view server);

struct DNSCheck {
  std::vector<HostEntry> hosts;
  std::vector<failure::Error> failures;
};

// Every problem of the section, given the profile's rule-set names.
DNSCheck CheckDNS(const DNS& dns, const std::set<std::string, std::less<>>& rule_sets);

}  // namespace ostrel::profile

namespace ostrel::tree {

template <>
struct TreeCodec<profile::HostValue> {
  static Tree Encode(const profile::HostValue& v, Form form);
  static failure::Status Decode(const Tree& t, profile::HostValue& out, const DecodeOptions& opts,
                                std::string_view path);
  static bool Empty(const profile::HostValue& v) { return v.values.empty(); }
};

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_PROFILE_DNS_H_
