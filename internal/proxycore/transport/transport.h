#ifndef OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_
#define OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_

// Transports: what carries a proxy protocol's byte stream to its server
// above TCP and TLS ("ws", "httpupgrade"; the HTTP/2 and gRPC transports
// join the table in transport.cc), and ServerDialer, the common dial path
// of every server outbound: TCP (or the detour) -> TLS -> transport.

#include <any>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {
class Context;
}

namespace ostrel::proxycore::transport {

using adapter::Destination;

// Where a transport connects: what it needs to build its requests.
struct Peer {
  Destination server;       // the outbound's server
  std::string tls_name;     // the TLS server name, "" without TLS
  bool tls = false;
};

// One connection's transport layer.
class Transport {
 public:
  virtual ~Transport() = default;
  // Wraps the connection to the server. May return before the transport's
  // own handshake is done (WebSocket early data waits for the first write).
  virtual Awaitable<failure::Result<adapter::StreamPtr>> Dial(adapter::StreamPtr inner) = 0;
};

// A decoded "transport" object.
struct Options {
  std::string type;
  std::any options;  // the type's own record
};

// One transport type: its decoder and its constructor.
struct Entry {
  std::string_view type;
  failure::Result<std::any> (*decode)(const tree::Tree& object, std::string_view path);
  failure::Result<std::shared_ptr<Transport>> (*create)(const std::any& options, const Peer& peer);
  tls::Above above;  // what the transport speaks over TLS
};
// nullptr for an unknown type.
const Entry* Find(std::string_view type);

// Decodes the "transport" object at `path`: unknown types fail with
// "<path>.type: unknown transport type \"x\"".
failure::Result<Options> Decode(const tree::Tree& object, std::string_view path);

// --- WebSocket and HTTP upgrade ---

struct WebSocketOptions {
  std::string path = "/";
  std::map<std::string, std::string> headers;  // "Host" among them when set
  std::uint32_t max_early_data = 0;
  std::string early_data_header_name;          // "": early data goes into the path
};

struct HttpUpgradeOptions {
  std::string host;
  std::string path = "/";
  std::map<std::string, std::string> headers;
};

std::shared_ptr<Transport> NewWebSocket(WebSocketOptions options, const Peer& peer);
std::shared_ptr<Transport> NewHttpUpgrade(HttpUpgradeOptions options, const Peer& peer);

// --- the common dial path of server outbounds ---

// Keys every server outbound takes besides its protocol's own.
inline constexpr std::array<std::string_view, 8> kServerKeys = {
    "server", "server_port", "detour", "connect_timeout", "domain_strategy", "domain_resolver", "tls",
    "transport"};

struct ServerOptions {
  std::string server;
  std::uint16_t server_port = 0;
  adapter::DialOptions dial;
  std::optional<tls::ClientOptions> tls;  // set when "tls"."enabled" is on
  std::optional<Options> transport;
};

// Reads "server", "server_port", the dial keys, "tls" and "transport" of an
// outbound object. "server" and "server_port" are required.
failure::Result<ServerOptions> DecodeServerOptions(const tree::Tree& object, std::string_view path);

class ServerDialer {
 public:
  // Builds the TLS client and the transport; logs the fingerprint warning
  // once. Opens nothing.
  static failure::Result<std::unique_ptr<ServerDialer>> New(adapter::Context& ctx, const ServerOptions& options,
                                                            adapter::Logger log);

  // A stream to the server with TLS and the transport on it; every step
  // within the connect timeout.
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx);
  // A packet connection from which the server is reached (UDP protocols).
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext& ctx);

  const Destination& server() const { return server_; }
  const Peer& peer() const { return peer_; }
  // Puts `t` on top of TLS in place of the configured transport (the
  // shadowsocks plug-ins are transports of their own).
  void SetTransport(std::shared_ptr<Transport> t) { transport_ = std::move(t); }
  std::vector<std::string> Dependencies() const;
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) { return dialer_->Start(stage, scope); }
  // The warnings of the check ("uTLS fingerprint ... is approximated").
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  ServerDialer() = default;
  Destination server_;
  Peer peer_;
  adapter::DialOptions dial_options_;
  std::unique_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<tls::Client> tls_;
  std::shared_ptr<Transport> transport_;
  std::vector<std::string> warnings_;
};

// An outbound that reaches one server through a ServerDialer: its
// dependencies are the dialer's, and it starts with the dialer.
class ServerOutbound : public adapter::OutboundBase {
 public:
  ServerOutbound(std::string type, std::string tag, adapter::Networks networks, std::unique_ptr<ServerDialer> d)
      : OutboundBase(std::move(type), std::move(tag), networks, d->Dependencies()), dialer_(std::move(d)) {}

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    return dialer_->Start(stage, scope);
  }

 protected:
  std::unique_ptr<ServerDialer> dialer_;
};

// Registers outbound `type`: options decoded by `decode`, with the server in
// their "server" member; the outbound made as Out(tag, options, dialer).
template <class Opt, class Out, class Decode>
void RegisterServerOutbound(adapter::Registries& registries, std::string type, Decode decode) {
  registries.outbound.Register<Opt>(
      std::move(type), std::move(decode),
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Opt& o) -> failure::Result<adapter::OutboundPtr> {
        auto d = ServerDialer::New(ctx, o.server, log);
        if (!d) return std::unexpected(d.error());
        return std::make_unique<Out>(tag, o, std::move(*d));
      });
}

}  // namespace ostrel::proxycore::transport

#endif  // OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_
