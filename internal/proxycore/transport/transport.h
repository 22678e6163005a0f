#ifndef OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_
#define OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_

// The common dial path of every server outbound, ServerDialer: TCP (or
// the detour) -> TLS -> transport; and the built-in transports ("ws",
// "httpupgrade", "http", "grpc"), each registered by a function of its own
// (instance/defaults.cc calls them).

#include <any>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/log.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/outbound.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::adapter {
class Context;
}

namespace ostrel::proxycore::transport {

// A "transport" object: decoded, or (from the two-argument
// DecodeServerOptions) kept as it is and decoded by ServerDialer::New.
struct Options {
  std::string type;
  std::any options;  // the type's own record; empty while undecoded
  tree::Tree object;  // the undecoded object
  std::string path;
};

// Decodes the "transport" object at `path` with the type's registry entry:
// unknown types fail with "<path>.type: unknown transport type \"x\"".
failure::Result<Options> Decode(const tree::Tree& object, std::string_view path,
                                const adapter::Registries& registries);

// The transport types.
void RegisterWebSocket(adapter::Registries& registries);    // "ws"
void RegisterHttpUpgrade(adapter::Registries& registries);  // "httpupgrade"
void RegisterHttp2(adapter::Registries& registries);        // "http"
void RegisterGrpc(adapter::Registries& registries);         // "grpc"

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

std::unique_ptr<adapter::Transport> NewWebSocket(WebSocketOptions options, const adapter::TransportPeer& peer);
std::unique_ptr<adapter::Transport> NewHttpUpgrade(HttpUpgradeOptions options, const adapter::TransportPeer& peer);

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
// Without `registries` the "transport" object is decoded by
// ServerDialer::New.
failure::Result<ServerOptions> DecodeServerOptions(const tree::Tree& object, std::string_view path,
                                                   const adapter::Registries* registries = nullptr);

// A server outbound's own fields R (decoded strictly, the server keys
// allowed); its ServerOptions into `server`.
template <class R>
failure::Result<R> DecodeServerOutbound(const tree::Tree& object, std::string_view path, ServerOptions& server) {
  auto own = adapter::DecodeStrict<R>(object, path, kServerKeys);
  if (!own) return std::unexpected(own.error());
  OSTREL_TRY_ASSIGN(auto decoded, DecodeServerOptions(object, path));
  server = std::move(decoded);
  return own;
}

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

  const adapter::Destination& server() const { return server_; }
  const adapter::TransportPeer& peer() const { return peer_; }
  // Puts `t` on top of TLS in place of the configured transport (the
  // shadowsocks plug-ins are transports of their own).
  void SetTransport(adapter::TransportPtr t) { transport_ = std::move(t); }
  std::vector<std::string> Dependencies() const;
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) { return dialer_->Start(stage, scope); }
  // The warnings of the check ("uTLS fingerprint ... is approximated").
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  ServerDialer() = default;
  adapter::Destination server_;
  adapter::TransportPeer peer_;
  adapter::DialOptions dial_options_;
  std::unique_ptr<adapter::Dialer> dialer_;
  std::shared_ptr<tls::Client> tls_;
  adapter::TransportPtr transport_;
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
// their "server" member; the outbound made as Out(tag, options, dialer),
// or Out(tag, options, dialer, log) where Out takes the log.
template <class Opt, class Out, class Decode>
void RegisterServerOutbound(adapter::Registries& registries, std::string type, Decode decode) {
  registries.outbound.Register<Opt>(
      std::move(type), std::move(decode),
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Opt& o) -> failure::Result<adapter::OutboundPtr> {
        OSTREL_TRY_ASSIGN(auto d, ServerDialer::New(ctx, o.server, log));
        if constexpr (std::is_constructible_v<Out, const std::string&, const Opt&, std::unique_ptr<ServerDialer>,
                                              adapter::Logger>) {
          return std::make_unique<Out>(tag, o, std::move(d), log);
        } else {
          return std::make_unique<Out>(tag, o, std::move(d));
        }
      });
}

}  // namespace ostrel::proxycore::transport

#endif  // OSTREL_INTERNAL_PROXYCORE_TRANSPORT_TRANSPORT_H_
