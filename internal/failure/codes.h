#ifndef OSTREL_INTERNAL_FAILURE_CODES_H_
#define OSTREL_INTERNAL_FAILURE_CODES_H_

// The codes of Error::code, one list: callers test a failure's kind with
// these (err.Is(failure::kTimeout)), never with a text of their own.

#include <string_view>

namespace ostrel::failure {

inline constexpr std::string_view kInvalid = "invalid";            // input that does not decode or check
inline constexpr std::string_view kNotFound = "not_found";         // a named thing does not exist
inline constexpr std::string_view kUnsupported = "unsupported";    // understood, but not done here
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

}  // namespace ostrel::failure

#endif  // OSTREL_INTERNAL_FAILURE_CODES_H_
