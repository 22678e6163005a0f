#ifndef OSTREL_INTERNAL_FAILURE_CODES_H_
#define OSTREL_INTERNAL_FAILURE_CODES_H_

// The codes of failure::Error::code and api::Error::code, one list for the
// engine, the service and the API: callers test a failure's kind with these
// (err.Is(failure::kTimeout)), never with a text of their own. Other headers
// may give a code a local name, always as an alias of one below.

#include <string_view>

namespace ostrel::failure {

// Codes an API answer carries; each has its HTTP status (api::HTTPStatus).
inline constexpr std::string_view kBadRequest = "bad_request";     // a request that does not decode
inline constexpr std::string_view kUnauthorized = "unauthorized";  // a missing or wrong token
inline constexpr std::string_view kNotFound = "not_found";         // a named thing does not exist
inline constexpr std::string_view kConflict = "conflict";          // changed since it was read
inline constexpr std::string_view kInvalid = "invalid";            // input that does not decode or check
inline constexpr std::string_view kInternal = "internal";          // a failure from below
inline constexpr std::string_view kUnsupported = "unsupported";    // understood, but not done here
inline constexpr std::string_view kUnavailable = "unavailable";    // down or busy; later may work

// How a connection, a download or a file operation failed.
inline constexpr std::string_view kTooLarge = "too_large";         // input over a size limit
inline constexpr std::string_view kTimeout = "timeout";            // a deadline passed
inline constexpr std::string_view kRefused = "refused";            // the peer refused the connection
inline constexpr std::string_view kDNS = "dns";                    // a name did not resolve (not a timeout)
inline constexpr std::string_view kUnreachable = "unreachable";    // no route to the network or host
inline constexpr std::string_view kClosed = "closed";              // reset, EOF, closed under us
inline constexpr std::string_view kCanceled = "canceled";          // we closed or stopped it
inline constexpr std::string_view kRejected = "rejected";          // a rule, a block outbound or a peer refused it
inline constexpr std::string_view kAddrInUse = "addr_in_use";      // the listen address is taken
inline constexpr std::string_view kProtocol = "protocol";          // a peer spoke badly
inline constexpr std::string_view kTLS = "tls";                    // a certificate was not accepted
inline constexpr std::string_view kHTTPStatus = "http_status";     // an HTTP peer answered a failing status
inline constexpr std::string_view kFetch = "fetch";                // a subscription download failed (reason in details)
inline constexpr std::string_view kLocalAddress = "local_address";  // a host resolves to this computer

// What the program's own parts answer.
inline constexpr std::string_view kCycle = "cycle";                             // groups and chains that loop
inline constexpr std::string_view kNoShareLink = "no_share_link";               // a node type without a share link
inline constexpr std::string_view kMissingCredentials = "missing_credentials";  // an export without secrets
inline constexpr std::string_view kNotRunning = "not_running";                  // the engine is not running
inline constexpr std::string_view kWorkerCall = "worker_call";                  // an engine call from its own worker
inline constexpr std::string_view kNoHelper = "no_helper";                      // the Ostrel Helper is not running
inline constexpr std::string_view kHelperUnreachable = "helper_unreachable";    // the helper's socket did not answer
inline constexpr std::string_view kNotSupported = "not_supported";              // the helper has no such route
inline constexpr std::string_view kUnknownAgent = "unknown_agent";              // an agent outside the table
inline constexpr std::string_view kWebPasswordNeeded = "web_password_needed";   // the web UI needs a password first
inline constexpr std::string_view kPrune = "prune";                             // old backups could not be removed

}  // namespace ostrel::failure

#endif  // OSTREL_INTERNAL_FAILURE_CODES_H_
