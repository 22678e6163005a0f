#ifndef OSTREL_INTERNAL_ROUTE_MATCH_H_
#define OSTREL_INTERNAL_ROUTE_MATCH_H_

// The rule matcher's working form of a request, prepared once per walk.
// Not part of the package's interface.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/netaddr/addr.h"
#include "internal/profile/rule.h"
#include "internal/route/route.h"

namespace ostrel::route::internal {

struct Prepared {
  const Request* req = nullptr;
  std::string host;  // lower case, one trailing "." cut
  std::optional<netaddr::Addr> host_ip;
  std::vector<netaddr::Addr> ips;  // the request's IPs that read as addresses
  // The name's addresses from the profile's hosts: the engine has them
  // before any rule, as it has a literal destination.
  std::vector<netaddr::Addr> fixed;
  // Whether the engine looks the name up at all for address rules (not in
  // fake-IP or global mode), and whether the walk has passed the point
  // where it does, after which no-resolve rules see the addresses too.
  bool resolves = true;
  bool resolved = false;
  std::optional<netaddr::Addr> src_ip;
};

Prepared Prepare(const Request& req);

// The addresses a rule may test: the host when it is an address, else the
// hosts entry's, else none where the engine has not looked the name up,
// else the request's IPs.
std::span<const netaddr::Addr> candidateIPs(const Prepared& p, bool no_resolve);

// Whether the engine tests addresses of the name that the request does not
// give: a rule on them is unknown rather than no match.
bool Unresolved(const Prepared& p, bool no_resolve);

MatchResult Match(const profile::Rule& rule, const Prepared& p);
MatchResult logical(const profile::Rule& rule, const Prepared& p);

}  // namespace ostrel::route::internal

#endif  // OSTREL_INTERNAL_ROUTE_MATCH_H_
