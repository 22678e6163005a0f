#include "internal/proxycore/transport/transport.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/h2transport/h2transport.h"

namespace ostrel::proxycore::transport {

using adapter::KeyPath;

namespace {

// Header values: a text, or a list of which the first entry is sent (a
// list is one header per entry in HTTP).
using HeaderFields = std::map<std::string, adapter::TextList>;

failure::Status TakeHeaders(const HeaderFields& in, std::string_view path, std::map<std::string, std::string>& out) {
  for (const auto& [k, v] : in) {
    const std::string at = KeyPath(KeyPath(path, "headers"), k);
    if (v.items.empty()) return failure::Fail(at + ": no value");
    out[k] = v.items.front();
  }
  for (const auto& [k, v] : out) {
    auto bad = [](char c) { return c == '\r' || c == '\n'; };
    if (std::any_of(k.begin(), k.end(), bad) || std::any_of(v.begin(), v.end(), bad) || k.empty()) {
      return failure::Fail(KeyPath(KeyPath(path, "headers"), k) + ": line breaks are not allowed in a header");
    }
  }
  return {};
}

// Bytes a request line or a Host header cannot carry as they are (white
// space, controls, non-ASCII and the few URL-unsafe signs) become %XX; a
// "%" stays, so a path given already encoded is sent unchanged.
void PercentEncode(std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto unsafe = [](unsigned char b) {
    return b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}#").find(static_cast<char>(b)) != std::string_view::npos;
  };
  if (std::none_of(s.begin(), s.end(), [&](char c) { return unsafe(static_cast<unsigned char>(c)); })) return;
  std::string out;
  out.reserve(s.size() + 16);
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (unsafe(b)) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  s = std::move(out);
}

// Line breaks would end the request line; everything else is encoded.
failure::Status CheckPath(std::string_view path, std::string& p) {
  if (p.find_first_of("\r\n") != std::string::npos) {
    return failure::Fail(KeyPath(path, "path") + ": line breaks are not allowed in a request path");
  }
  PercentEncode(p);
  return {};
}

void EncodeHost(std::map<std::string, std::string>& headers) {
  for (auto& [k, v] : headers) {
    if (k.size() == 4 && std::equal(k.begin(), k.end(), "host", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      PercentEncode(v);
    }
  }
}

struct WsFields {
  std::string path = "/";
  std::uint32_t max_early_data = 0;
  std::string early_data_header_name;
  HeaderFields headers;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("path", &WsFields::path), tree::Omitempty("max_early_data", &WsFields::max_early_data),
      tree::Omitempty("early_data_header_name", &WsFields::early_data_header_name),
      tree::Omitempty("headers", &WsFields::headers)};
};

failure::Result<WebSocketOptions> DecodeWs(const tree::Tree& o, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<WsFields>(o, path));
  WebSocketOptions w;
  w.path = std::move(f.path);
  w.max_early_data = f.max_early_data;
  w.early_data_header_name = std::move(f.early_data_header_name);
  OSTREL_RETURN_IF_ERROR(CheckPath(path, w.path));
  OSTREL_RETURN_IF_ERROR(TakeHeaders(f.headers, path, w.headers));
  EncodeHost(w.headers);
  if (w.early_data_header_name.find_first_of("\r\n:") != std::string::npos) {
    return failure::Fail(KeyPath(path, "early_data_header_name") + ": not a header name");
  }
  return w;
}

struct HttpUpgradeFields {
  std::string host;
  std::string path = "/";
  HeaderFields headers;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("host", &HttpUpgradeFields::host), tree::Omitempty("path", &HttpUpgradeFields::path),
                 tree::Omitempty("headers", &HttpUpgradeFields::headers)};
};

failure::Result<HttpUpgradeOptions> DecodeHttpUpgrade(const tree::Tree& o, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<HttpUpgradeFields>(o, path));
  HttpUpgradeOptions h;
  h.host = std::move(f.host);
  h.path = std::move(f.path);
  OSTREL_RETURN_IF_ERROR(CheckPath(path, h.path));
  if (h.host.find_first_of("\r\n") != std::string::npos) {
    return failure::Fail(KeyPath(path, "host") + ": line breaks are not allowed");
  }
  PercentEncode(h.host);
  OSTREL_RETURN_IF_ERROR(TakeHeaders(f.headers, path, h.headers));
  EncodeHost(h.headers);
  return h;
}

// HTTP/2 ("http") and gRPC ("grpc") streams.
class H2 final : public adapter::Transport {
 public:
  H2(h2transport::Options o, const adapter::TransportPeer& p)
      : options_(std::move(o)),
        peer_(p.tls && !p.tls_name.empty() ? p.tls_name : p.server.Host(), p.server.port, p.tls) {}
  Awaitable<failure::Result<adapter::StreamPtr>> Dial(adapter::StreamPtr inner) override {
    return h2transport::DialTransport(options_, std::move(inner), peer_);
  }
  std::string_view Alpn() const override { return "h2"; }

 private:
  h2transport::Options options_;
  h2transport::Peer peer_;
};

void RegisterH2(adapter::Registries& r, std::string type) {
  r.transport.Register<h2transport::Options>(
      std::move(type), h2transport::DecodeOptions,
      [](const adapter::TransportPeer& peer,
         const h2transport::Options& o) -> failure::Result<std::unique_ptr<adapter::Transport>> {
        return std::make_unique<H2>(o, peer);
      });
}

}  // namespace

void RegisterWebSocket(adapter::Registries& r) {
  r.transport.Register<WebSocketOptions>(
      "ws", DecodeWs,
      [](const adapter::TransportPeer& peer, const WebSocketOptions& o) -> failure::Result<std::unique_ptr<adapter::Transport>> {
        return NewWebSocket(o, peer);
      });
}

void RegisterHttpUpgrade(adapter::Registries& r) {
  r.transport.Register<HttpUpgradeOptions>(
      "httpupgrade", DecodeHttpUpgrade,
      [](const adapter::TransportPeer& peer,
         const HttpUpgradeOptions& o) -> failure::Result<std::unique_ptr<adapter::Transport>> {
        return NewHttpUpgrade(o, peer);
      });
}

void RegisterHttp2(adapter::Registries& r) { RegisterH2(r, "http"); }
void RegisterGrpc(adapter::Registries& r) { RegisterH2(r, "grpc"); }

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path, const adapter::Registries& registries) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  auto it = object.find("type");
  if (it == object.end() || !it->is_string()) return failure::Fail(KeyPath(path, "type") + ": missing transport type");
  std::string type = it->get<std::string>();
  const auto* e = registries.transport.Find(type);
  if (e == nullptr) return failure::Fail(KeyPath(path, "type") + ": unknown transport type \"" + type + "\"");
  OSTREL_TRY_ASSIGN(auto o, e->decode(object, path, registries));
  return Options{type, std::move(o.value)};
}

namespace {

// The server keys besides the dial keys (adapter::DecodeDialOptions).
struct ServerFields {
  std::string server;
  std::int64_t server_port = 0;
  tree::Tree domain_resolver;
  tree::Tree tls;
  tree::Tree transport;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("server", &ServerFields::server), tree::Omitempty("server_port", &ServerFields::server_port),
      tree::Omitempty("domain_resolver", &ServerFields::domain_resolver),
      tree::Omitempty("tls", &ServerFields::tls), tree::Omitempty("transport", &ServerFields::transport)};
};

}  // namespace

failure::Result<ServerOptions> DecodeServerOptions(const tree::Tree& object, std::string_view path,
                                                   const adapter::Registries* registries) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  ServerFields f;
  OSTREL_RETURN_IF_ERROR(tree::DecodeInto(object, f, {}, path));
  ServerOptions out;
  if (f.server.empty()) return failure::Fail(KeyPath(path, "server") + ": missing server address");
  out.server = std::move(f.server);
  if (f.server_port < 1 || f.server_port > 65535) {
    return failure::Fail(KeyPath(path, "server_port") + ": expected a port from 1 to 65535");
  }
  out.server_port = static_cast<std::uint16_t>(f.server_port);
  OSTREL_RETURN_IF_ERROR(adapter::DecodeDialOptions(object, path, out.dial));
  if (!f.domain_resolver.is_null() && !f.domain_resolver.is_string() && !f.domain_resolver.is_object()) {
    return failure::Fail(KeyPath(path, "domain_resolver") + ": expected a server tag or an object");
  }
  if (!f.tls.is_null()) {
    OSTREL_TRY_ASSIGN(auto t, tls::DecodeClientOptions(f.tls, KeyPath(path, "tls")));
    if (t.enabled) out.tls = std::move(t);
  }
  if (!f.transport.is_null()) {
    const std::string at = KeyPath(path, "transport");
    if (registries == nullptr) {
      out.transport = Options{{}, {}, std::move(f.transport), at};
    } else {
      OSTREL_TRY_ASSIGN(auto t, Decode(f.transport, at, *registries));
      out.transport = std::move(t);
    }
  }
  return out;
}


failure::Result<std::unique_ptr<ServerDialer>> ServerDialer::New(adapter::Context& ctx, const ServerOptions& o,
                                                                 adapter::Logger log) {
  std::unique_ptr<ServerDialer> d(new ServerDialer());
  d->server_ = adapter::Destination::FromHost(o.server, o.server_port);
  d->dial_options_ = o.dial;
  d->dialer_ = adapter::NewDialer(ctx, o.dial);
  adapter::TransportPeer peer{d->server_, {}, false};
  if (o.tls) {
    peer.tls = true;
    peer.tls_name = o.tls->server_name.empty() ? o.server : o.tls->server_name;
  }
  d->peer_ = peer;
  if (o.transport) {
    std::optional<Options> late;
    const Options* t_options = &*o.transport;
    if (!o.transport->options.has_value()) {
      OSTREL_TRY_ASSIGN(auto decoded, Decode(o.transport->object, o.transport->path, ctx.registries()));
      t_options = &late.emplace(std::move(decoded));
    }
    const auto* entry = ctx.registries().transport.Find(t_options->type);
    if (entry == nullptr) return failure::Fail("unknown transport type \"" + t_options->type + "\"");
    OSTREL_TRY_ASSIGN(auto t, entry->create(peer, t_options->options));
    d->transport_ = std::move(t);
  }
  if (o.tls) {
    const std::string_view alpn = d->transport_ ? d->transport_->Alpn() : std::string_view();
    const tls::Above above = alpn == "h2" ? tls::Above::kHttp2 : alpn.empty() ? tls::Above::kRawStream : tls::Above::kHttp1;
    OSTREL_TRY_ASSIGN(auto c, tls::Client::New(*o.tls, o.server, above, [&ctx] { return ctx.ech_source(); }));
    d->tls_ = std::move(c);
    if (auto w = tls::FingerprintWarning(*o.tls)) {
      log.Warn("{}", *w);
      d->warnings_.push_back(*w);
    }
  }
  return d;
}

std::vector<std::string> ServerDialer::Dependencies() const {
  if (dial_options_.detour.empty()) return {};
  return {dial_options_.detour};
}

Awaitable<failure::Result<adapter::StreamPtr>> ServerDialer::DialStream(adapter::ConnContext& ctx) {
  auto conn = co_await dialer_->DialStream(ctx, server_);
  if (!conn) co_return conn;
  adapter::StreamPtr s = std::move(*conn);
  auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(dial_options_.connect_timeout);
  if (tls_) {
    // On a timeout the cancelled handshake has closed and freed the stream.
    auto r = co_await WithTimeout(tls_->Handshake(std::move(s)), limit);
    if (!r) co_return std::unexpected(adapter::TimeoutError("tls handshake with " + server_.String()));
    if (!*r) co_return std::unexpected(r->error());
    s = std::move(**r);
  }
  if (transport_) {
    auto r = co_await WithTimeout(transport_->Dial(std::move(s)), limit);
    if (!r) co_return std::unexpected(adapter::TimeoutError("transport handshake with " + server_.String()));
    if (!*r) co_return std::unexpected(r->error());
    s = std::move(**r);
  }
  co_return s;
}

Awaitable<failure::Result<adapter::PacketConnPtr>> ServerDialer::ListenPacket(adapter::ConnContext& ctx) {
  co_return co_await dialer_->ListenPacket(ctx, server_);
}

}  // namespace ostrel::proxycore::transport
