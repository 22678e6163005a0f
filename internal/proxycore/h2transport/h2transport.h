#ifndef OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_H2TRANSPORT_H_
#define OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_H2TRANSPORT_H_

// The HTTP/2 transports of proxy outbounds: "http" and "grpc". Each wraps a
// connection to the server (plain TCP or TLS) in one HTTP/2 stream that
// carries the protocol's bytes both ways:
//
//   "http"  a long-lived PUT request; the request body carries the bytes
//           upward, the response body downward.
//   "grpc"  a POST to "/<service_name>/Tun" with content-type
//           application/grpc; every write is one gRPC message whose
//           protobuf payload holds the bytes in field 1 ("Hunk").
//
// An outbound decodes its "transport" object once (DecodeOptions, with the
// key path of the object) and, for every connection, stacks the transport
// on the connection it dialed:
//
//   auto conn = co_await dialer.DialStream(ctx, server);      // TCP
//   conn = co_await tls_layer(std::move(*conn));               // when "tls" is on
//   auto s = co_await h2transport::DialTransport(opts, std::move(*conn),
//                                                {server_name, port, tls_on});
//   // *s carries the outbound's protocol (vmess, vless, trojan)
//
// With TLS, the TLS layer must offer the ALPN protocol kALPN ("h2") when the
// outbound's "tls.alpn" is empty; a server that chooses another protocol is
// refused at once.
//
// Each dial opens its own HTTP/2 connection with one stream; the returned
// stream belongs to the connection's executor. Failures of the server (a
// status other than 200, a gRPC status other than 0, a reset stream) show
// on the stream's first read as an error code of ErrorCategory().

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::h2transport {

inline constexpr std::string_view kALPN = "h2";

struct Options {
  std::string type;                // "http" or "grpc"
  std::vector<std::string> hosts;  // http: candidate :authority values, one picked per dial
  std::string path;                // http: request path, "/" when empty
  std::vector<std::pair<std::string, std::string>> headers;  // http: extra request headers
  std::string service_name;        // grpc
};

// Where the transport runs: the name the connection was made to (the TLS
// server name, or the server's host) and whether TLS is below.
// (A constructor, not an aggregate: g++ 12 destroys a braced aggregate
// temporary twice when it is an argument inside a co_await expression.)
struct Peer {
  Peer() = default;
  Peer(std::string h, std::uint16_t p, bool t) : host(std::move(h)), port(p), tls(t) {}
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
};

// True for the transport types of this package.
bool Serves(std::string_view type);

// Reads a transport object of type "http" or "grpc". Keys:
//   http: "type", "host" (a text or a list of texts), "path", "headers" (text to text)
//   grpc: "type", "service_name"
// Failures name the key path under `path` ("outbounds[1].transport.path: ...").
failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path);

// Opens the HTTP/2 stream over `conn` and returns it at once (the request
// goes out with the first bytes; the response is checked on the first read).
Awaitable<failure::Result<adapter::StreamPtr>> DialTransport(const Options& options, adapter::StreamPtr conn,
                                                             const Peer& peer);

// DecodeOptions (path "transport") and then DialTransport.
Awaitable<failure::Result<adapter::StreamPtr>> DialTransport(const tree::Tree& transport_options,
                                                             adapter::StreamPtr conn, const Peer& peer);

// The failures a transport stream reports through ErrorCode (category
// ErrorCategory()). A bad response status reads "unexpected HTTP status
// 404", a gRPC status "gRPC status 14".
enum class Errc {
  kReset = 1,       // the server reset the stream
  kProtocol,        // the server broke HTTP/2 or the gRPC framing
  kClosed,          // the connection ended before the stream did
  kBadContentType,  // grpc: the response was no application/grpc
};
const boost::system::error_category& ErrorCategory();
ErrorCode MakeError(Errc e);
ErrorCode HTTPStatusError(int status);

}  // namespace ostrel::proxycore::h2transport

#endif  // OSTREL_INTERNAL_PROXYCORE_H2TRANSPORT_H2TRANSPORT_H_
