// "v2ray-plugin": WebSocket, optionally over TLS.

#include <charconv>

#include "internal/proxycore/ssplugin/mux.h"
#include "internal/proxycore/ssplugin/ssplugin.h"

#include "internal/failure/try.h"
#include "internal/tree/record.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ssplugin {
namespace {

using adapter::StreamPtr;

constexpr std::string_view kDefaultHost = "cloudfront.com";

// certRaw: a PEM certificate, or the base64 body of one.
std::string CertificatePEM(const std::string& raw) {
  if (raw.find("-----BEGIN") != std::string::npos) return raw;
  std::string body;
  for (char c : raw) {
    if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
  return pem + "-----END CERTIFICATE-----\n";
}

class V2rayPlugin final : public adapter::Transport {
 public:
  V2rayPlugin(std::shared_ptr<tls::Client> tls, std::shared_ptr<adapter::Transport> ws, adapter::Destination server)
      : tls_(std::move(tls)), ws_(std::move(ws)), server_(std::move(server)) {}

  Awaitable<failure::Result<StreamPtr>> Dial(StreamPtr inner) override {
    if (tls_) {
      auto s = co_await tls_->Handshake(std::move(inner));
      if (!s) co_return std::unexpected(s.error());
      inner = std::move(*s);
    }
    auto ws = co_await ws_->Dial(std::move(inner));
    if (!ws) co_return ws;
    co_return NewMuxStream(std::move(*ws), server_);
  }

 private:
  std::shared_ptr<tls::Client> tls_;
  std::shared_ptr<adapter::Transport> ws_;
  adapter::Destination server_;  // the sub-connection's target, as the plug-in's client names it
};

}  // namespace

failure::Result<std::unique_ptr<adapter::Transport>> NewV2rayPlugin(std::string_view options,
                                                                      const adapter::TransportPeer& peer) {
  OSTREL_TRY_ASSIGN(auto opts, ParseOptions(options));
  bool tls_on = false;
  std::string host(kDefaultHost), path = "/", cert;
  for (const auto& [k, v] : opts) {
    if (k == "tls") {
      tls_on = true;
    } else if (k == "mode") {
      if (v != "websocket") {
        return failure::Fail(strfmt::Sprintf("plugin_opts: v2ray-plugin mode %q is not supported (websocket is)", v));
      }
    } else if (k == "host") {
      host = v;
    } else if (k == "path") {
      path = v;
    } else if (k == "certRaw") {
      cert = v;
    } else if (k == "mux") {
      int n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      if (ec != std::errc() || p != v.data() + v.size()) {
        return failure::Fail(strfmt::Sprintf("plugin_opts: v2ray-plugin mux %q is not a number", v));
      }
    } else {
      return failure::Fail(strfmt::Sprintf("plugin_opts: v2ray-plugin has no option %q", k));
    }
  }
  if (host.empty()) host = std::string(kDefaultHost);
  if (host.find_first_of("\r\n") != std::string::npos || path.find_first_of("\r\n ") != std::string::npos) {
    return failure::Fail("plugin_opts: v2ray-plugin host and path must not hold spaces or line breaks");
  }
  if (path.empty() || path.front() != '/') path = "/" + path;
  if (!cert.empty() && !tls_on) return failure::Fail("plugin_opts: v2ray-plugin certRaw needs tls");

  adapter::TransportPeer ws_peer = peer;
  std::shared_ptr<tls::Client> tls;
  if (tls_on) {
    tls::ClientOptions o;
    o.enabled = true;
    o.server_name = host;
    o.alpn = {"http/1.1"};
    if (!cert.empty()) o.certificate = CertificatePEM(cert);
    auto c = tls::Client::New(o, peer.server.Host(), tls::Above::kHttp1);
    if (!c) return std::unexpected(c.error().Wrap("plugin_opts: v2ray-plugin"));
    tls = std::move(*c);
    ws_peer.tls = true;
    ws_peer.tls_name = host;
  }
  transport::WebSocketOptions ws;
  ws.path = path;
  ws.headers["Host"] = host;
  return std::make_unique<V2rayPlugin>(std::move(tls), transport::NewWebSocket(std::move(ws), ws_peer), peer.server);
}

void RegisterPlugins(adapter::Registries& registries) {
  // The option text is checked when the plug-in is made, with the peer.
  auto text = [](const tree::Tree& object, std::string_view path) -> failure::Result<std::string> {
    std::string options;
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, options, {}, path));
    return options;
  };
  registries.ss_plugin.Register<std::string>(
      "obfs-local", text, [](const adapter::TransportPeer& peer, const std::string& options) {
        return NewObfsLocal(options, peer);
      });
  registries.ss_plugin.Register<std::string>(
      "v2ray-plugin", text, [](const adapter::TransportPeer& peer, const std::string& options) {
        return NewV2rayPlugin(options, peer);
      });
}

}  // namespace ostrel::proxycore::ssplugin
