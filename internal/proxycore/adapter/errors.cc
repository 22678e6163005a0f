#include "internal/proxycore/adapter/errors.h"

#include <cctype>
#include <cerrno>

namespace ostrel::proxycore::adapter {

std::string ReasonText(const ErrorCode& ec) {
  if (ec == asio::error::eof) return "EOF";
  if (ec == asio::error::timed_out) return "i/o timeout";
  if (ec == asio::error::operation_aborted) return "operation was canceled";
  std::string m = ec.message();
  if (!m.empty() && m.size() > 1 && std::isupper(static_cast<unsigned char>(m[0])) &&
      !std::isupper(static_cast<unsigned char>(m[1]))) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

std::string_view Classify(const ErrorCode& ec) {
  if (!ec) return {};
  if (ec == asio::error::timed_out) return kErrTimeout;
  if (ec == asio::error::connection_refused) return kErrRefused;
  if (ec == asio::error::network_unreachable || ec == asio::error::host_unreachable) return kErrUnreachable;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data) {
    return kErrDNS;
  }
  if (ec == asio::error::operation_aborted) return kErrCanceled;
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted || ec == asio::error::bad_descriptor) {
    return kErrClosed;
  }
  if (ec == asio::error::address_in_use) return kErrAddrInUse;
  return {};
}

failure::Error OpError(std::string_view op, std::string_view network, std::string_view address,
                       std::string_view syscall, const ErrorCode& ec) {
  std::string m;
  m.reserve(64);
  m.append(op).append(" ").append(network).append(" ").append(address).append(": ");
  if (!syscall.empty()) m.append(syscall).append(": ");
  m.append(ReasonText(ec));
  return failure::Error{std::string(Classify(ec)), std::move(m), {}};
}

failure::Error CodedError(std::string_view code, std::string message) {
  return failure::Error{std::string(code), std::move(message), {}};
}

failure::Error TimeoutError(std::string_view what) {
  return failure::Error{std::string(kErrTimeout), std::string(what) + ": i/o timeout", {}};
}

}  // namespace ostrel::proxycore::adapter
