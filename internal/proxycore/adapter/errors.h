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

#include "internal/failure/codes.h"
#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::adapter {

// The codes of the engine's failures (failure/codes.h has what each means).
inline constexpr std::string_view kErrTimeout = failure::kTimeout;
inline constexpr std::string_view kErrRefused = failure::kRefused;
inline constexpr std::string_view kErrDNS = failure::kDNS;
inline constexpr std::string_view kErrUnreachable = failure::kUnreachable;
inline constexpr std::string_view kErrClosed = failure::kClosed;
inline constexpr std::string_view kErrCanceled = failure::kCanceled;
inline constexpr std::string_view kErrRejected = failure::kRejected;
inline constexpr std::string_view kErrAddrInUse = failure::kAddrInUse;
inline constexpr std::string_view kErrProtocol = failure::kProtocol;
inline constexpr std::string_view kErrTLS = failure::kTLS;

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
