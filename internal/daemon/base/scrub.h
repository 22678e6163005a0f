#ifndef OSTREL_INTERNAL_DAEMON_BASE_SCRUB_H_
#define OSTREL_INTERNAL_DAEMON_BASE_SCRUB_H_

// Keeping personal tokens of addresses out of texts the service shows,
// stores or logs: subscription, rule-list and DNS-server addresses often
// carry one in the query, a long path segment, the user information or
// (DNS services) the first host label.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/url.h"

namespace ostrel::daemon {

// The cut mark "…" (U+2026).
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Scheme, "://", host (with its port) and "/…"; "…" alone when the address
// does not parse or has no host.
std::string MaskURL(std::string_view address);
// The same for an address already parsed.
std::string MaskURL(const netaddr::URL& address);

// The text with every http(s) address (PlainURLPattern) replaced by `map` of it.
std::string MapURLs(std::string_view text, std::string (*map)(std::string_view));

// The parts of an address that may be secret, the whole address first.
std::vector<std::string> URLSecretParts(std::string_view address);

// URLSecretParts only for an address that looks as if it carries a token
// (a query, user information or a path segment over 11 bytes).
std::vector<std::string> TokenURLParts(std::string_view address);

// The text with every http(s) address shortened by MaskURL and every secret
// part of the given addresses replaced by "…", longest first.
std::string ScrubURLs(std::string_view text, std::span<const std::string> addresses);

// The text of a download error for people, cleaned for that address: an
// HTTP client's "Get \"<address>\": <cause>" is reduced to its cause.
std::string SubError(const failure::Error& error, std::string_view address);

// The account-id label of an encrypted DNS server (h3, tls, quic, https),
// zero or one of them.
std::vector<std::string> DNSAccountID(std::string_view server);

// A DNS server address safe to show: an account id becomes "***", and any
// path, query or user information "/…".
std::string MaskDNSServer(std::string_view server);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_SCRUB_H_
