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
  std::optional<netaddr::Addr> src_ip;
};

Prepared Prepare(const Request& req);

// The addresses a rule may test: the host when it is an address, else none
// with no-resolve, else the request's IPs.
std::span<const netaddr::Addr> candidateIPs(const Prepared& p, bool no_resolve);

MatchResult Match(const profile::Rule& rule, const Prepared& p);
MatchResult logical(const profile::Rule& rule, const Prepared& p);

}  // namespace ostrel::route::internal

#endif  // OSTREL_INTERNAL_ROUTE_MATCH_H_
