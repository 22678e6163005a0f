#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_SVCB_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_SVCB_H_

// SVCB and HTTPS records (type 64 and 65, the same data): priority,
// target name and the service parameters, read from the record data; and
// the ECH configs an HTTPS answer publishes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/utls/ech_lookup.h"

namespace ostrel::proxycore::dns {

inline constexpr std::uint16_t kSvcMandatory = 0;
inline constexpr std::uint16_t kSvcAlpn = 1;
inline constexpr std::uint16_t kSvcNoDefaultAlpn = 2;
inline constexpr std::uint16_t kSvcPort = 3;
inline constexpr std::uint16_t kSvcIpv4Hint = 4;
inline constexpr std::uint16_t kSvcEch = 5;
inline constexpr std::uint16_t kSvcIpv6Hint = 6;

struct SvcParam {
  std::uint16_t key = 0;
  Bytes value;
};

struct Svcb {
  std::uint16_t priority = 0;  // 0: alias form
  std::string target;          // lower case, no trailing "."; "" for the root (".")
  std::vector<SvcParam> params;  // in key order

  const SvcParam* Find(std::uint16_t key) const;
};

// Reads one record's data. Fails (code "protocol", "svcb: ...") on a
// truncated or compressed target, keys out of order or repeated, key
// 65535, and malformed values of the keys defined here (mandatory, alpn,
// no-default-alpn, port, address hints, an empty ech); other keys are
// kept as they are.
failure::Result<Svcb> ParseSvcb(Wire rdata);

// The ECH configs of an HTTPS answer: the "ech" value of the service-form
// record of least priority that has one, kept for that record's TTL. A
// reply without one (NXDOMAIN, no HTTPS record, alias records only) gives
// an empty list kept for the reply's least TTL (its SOA's minimum).
// Records that do not read are skipped; a failure code (SERVFAIL,
// REFUSED...) or a reply whose question does not read fails.
failure::Result<utls::ech::Published> EchConfigsOf(Wire reply);

// The target of an answer that holds only alias-form HTTPS records (the
// first one's), where the service's records are to be asked; nullopt when
// it holds a service-form record, no alias, or an alias to the root.
std::optional<std::string> AliasOf(Wire reply);

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_SVCB_H_
