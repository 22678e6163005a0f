#ifndef OSTREL_INTERNAL_PROFILE_SURGE_H_
#define OSTREL_INTERNAL_PROFILE_SURGE_H_

// Surge configurations read into a fresh profile: proxies with their
// underlying-proxy chains, groups (a policy-path becomes a subscription),
// rules with their remote rule lists, hosts and the General DNS servers.
// Every line the profile cannot take is left out with one ImportWarning.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/profile/clash.h"
#include "internal/profile/dns.h"

namespace ostrel::profile {

// Failures: the line parser's ("line %d: invalid section", "line %d:
// expected name = value"), "not a Surge configuration" and "Surge
// configuration has no supported proxies or groups". Mode and test address
// stay empty unless the configuration sets them.
failure::Result<Imported> SurgeForImport(std::string_view data);

// SurgeForImport with mode "rule" and, when none was set, the starter
// profile's test address; the DNS servers stay as imported.
failure::Result<Imported> FromSurge(std::string_view data);

// An http or https URL (any letter case) with a host.
bool SurgeHTTP(std::string_view text);

// One line of a Surge Host section: a per-domain DNS server
// ("server:<address>") or a host mapping, or what is wrong with it.
struct SurgeHost {
  enum class Kind { kServer, kMapping, kBadValue, kBadServer, kBadMapping };
  Kind kind = Kind::kBadValue;
  DNSPolicy policy;   // kServer
  std::string name;   // kMapping: the normalised host name
  HostValue values;   // kMapping
};
SurgeHost ReadSurgeHost(std::string_view key, std::string_view value);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_SURGE_H_
