#ifndef OSTREL_INTERNAL_PROXYCORE_ADAPTER_ERRORS_H_
#define OSTREL_INTERNAL_PROXYCORE_ADAPTER_ERRORS_H_

// Network failures as values, worded the way the rest of the program parses
// them: "<op> <network> <address>: <syscall>: <reason>", for example
//   "listen tcp 127.0.0.1:7890: bind: address already in use"
//   "dial tcp 127.0.0.1:1: connect: connection refused"
//   "lookup nowhere.invalid: no such host"
// The reason is the operating system's text with its first letter in lower
// case. failure::Error::code carries one classification word (below) so
// that trackers can tell kinds of failure apart without reading the text.

#include <string>
#include <string_view>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

// Classification words put into failure::Error::code.
inline constexpr std::string_view kErrTimeout = "timeout";          // a deadline passed
inline constexpr std::string_view kErrRefused = "refused";          // ECONNREFUSED
inline constexpr std::string_view kErrDNS = "dns";                  // name not resolved (not a timeout)
inline constexpr std::string_view kErrUnreachable = "unreachable";  // ENETUNREACH, EHOSTUNREACH
inline constexpr std::string_view kErrClosed = "closed";            // reset, EOF, closed under us
inline constexpr std::string_view kErrCanceled = "canceled";        // the connection was closed by us
inline constexpr std::string_view kErrRejected = "rejected";        // a rule or a block outbound refused it
inline constexpr std::string_view kErrAddrInUse = "addr_in_use";    // EADDRINUSE
inline constexpr std::string_view kErrProtocol = "protocol";        // a peer spoke badly
inline constexpr std::string_view kErrTLS = "tls";                  // a certificate was not accepted

// "a" -> "a", "Connection refused" -> "connection refused".
std::string ReasonText(const ErrorCode& ec);

// The classification word for an error code (empty when none applies).
std::string_view Classify(const ErrorCode& ec);

// "<op> <network> <address>: <syscall>: <reason>"; `syscall` may be empty
// ("<op> <network> <address>: <reason>"). code = Classify(ec).
failure::Error OpError(std::string_view op, std::string_view network, std::string_view address,
                       std::string_view syscall, const ErrorCode& ec);

// A failure with a classification word.
failure::Error CodedError(std::string_view code, std::string message);

// A timeout failure: "<what>: i/o timeout", code kErrTimeout.
failure::Error TimeoutError(std::string_view what);

}  // namespace ostrel::proxycore::adapter

#endif  // OSTREL_INTERNAL_PROXYCORE_ADAPTER_ERRORS_H_
