#ifndef OSTREL_INTERNAL_CORE_PROBE_H_
#define OSTREL_INTERNAL_CORE_PROBE_H_

// Probes: one checked HTTPS request through one outbound, to see how a
// public web service answers through that line. A probe is a GET or HEAD
// to a public host name on port 443, with headers from ProbeHeaders(), a
// bounded body, at most 5 redirects under the same rules, and 10 seconds.
// Every failure message here begins with "probe: ".

#include <span>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/core/httpclient.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"

namespace ostrel::core {

// "User-Agent", "Accept", "Accept-Language", "Referer".
std::span<const std::string_view> ProbeHeaders();
// The 14 host suffixes a probe host may not have ("localhost", ..., "example").
std::span<const std::string_view> PrivateSuffixes();

inline constexpr std::int64_t kProbeBodyDefault = 65536;
inline constexpr std::int64_t kProbeBodyMax = 1048576;
inline constexpr int kProbeMaxRedirects = 5;
inline constexpr std::chrono::seconds kProbeTimeout{10};

// Method, body cap, then the URL.
failure::Status ValidateProbe(const ProbeRequest& request);
// One URL (also every redirect target).
failure::Status ValidateProbeURL(std::string_view url);

// Performs the probe: every connection is opened with `dial` (through the
// chosen outbound) and secured by `tls` (empty: the default of
// HTTPClientOptions). Transport failures are answered unchanged.
proxycore::Awaitable<failure::Result<ProbeResponse>> HTTPProbe(Context ctx, DialFunc dial, TLSFactory tls,
                                                               ProbeRequest request);

// --- local targets ---

// Loopback, unspecified, link-local, private (RFC 1918, fc00::/7), shared
// (100.64.0.0/10) or multicast; an IPv4-mapped IPv6 address as its IPv4.
bool IsLocalAddress(const netaddr::Addr& addr);

// "<prefix>: <host> resolves to a local address" ("probe: www.a.com ...").
failure::Error LocalAddressError(std::string_view prefix, std::string_view host);

// A dial function that refuses local targets: an IP literal address is
// checked before dialing, and a name by the remote address of the
// connection `dial` made, before any byte is sent. For dials that reach
// the destination directly; through a proxy the proxy decides. The
// failure is LocalAddressError(prefix, host).
DialFunc RefuseLocalTargets(DialFunc dial, std::string prefix);

}  // namespace ostrel::core

#endif  // OSTREL_INTERNAL_CORE_PROBE_H_
