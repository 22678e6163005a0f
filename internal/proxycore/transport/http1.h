#ifndef OSTREL_INTERNAL_PROXYCORE_TRANSPORT_HTTP1_H_
#define OSTREL_INTERNAL_PROXYCORE_TRANSPORT_HTTP1_H_

// The HTTP/1.1 upgrade exchange shared by the WebSocket and HTTP-upgrade
// transports.

#include <map>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/stream.h"

namespace ostrel::proxycore::transport {

struct ResponseHead {
  int status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::uint8_t> rest;              // bytes after the head
};

// Reads one response head (at most 16 KiB). `what` names the exchange in
// failures ("websocket handshake with example.com").
Awaitable<failure::Result<ResponseHead>> ReadResponseHead(adapter::Stream& s, const std::string& what);

// "Host" header value for a server: the name, with ":port" unless it is
// the default port of the scheme.
std::string HostHeader(const std::string& host, std::uint16_t port, bool tls);

// Case-insensitive lookup in a header map as configured.
const std::string* FindHeader(const std::map<std::string, std::string>& headers, std::string_view name);

}  // namespace ostrel::proxycore::transport

#endif  // OSTREL_INTERNAL_PROXYCORE_TRANSPORT_HTTP1_H_
