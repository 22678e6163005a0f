#include "internal/proxycore/transport/transport.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/h2transport/h2transport.h"

namespace ostrel::proxycore::transport {

using adapter::KeyPath;

namespace {

failure::Status GetString(const tree::Tree& o, std::string_view path, std::string_view key, std::string& out) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return failure::Fail(KeyPath(path, key) + ": expected a string");
  out = it->get<std::string>();
  return {};
}

failure::Status GetHeaders(const tree::Tree& o, std::string_view path, std::map<std::string, std::string>& out) {
  auto it = o.find("headers");
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) return failure::Fail(KeyPath(path, "headers") + ": expected an object");
  for (const auto& [k, v] : it->items()) {
    // A list value is one header per entry in HTTP; the first one is sent.
    if (v.is_array() && !v.empty() && v[0].is_string()) {
      out[k] = v[0].get<std::string>();
    } else if (v.is_string()) {
      out[k] = v.get<std::string>();
    } else {
      return failure::Fail(KeyPath(KeyPath(path, "headers"), k) + ": expected a string");
    }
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

failure::Result<std::any> DecodeWs(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"path", "max_early_data", "early_data_header_name", "headers"};
  if (auto s = adapter::CheckKeys(o, path, {std::span<const std::string_view>(kKeys)}); !s) return std::unexpected(s.error());
  WebSocketOptions w;
  if (auto s = GetString(o, path, "path", w.path); !s) return std::unexpected(s.error());
  if (auto s = CheckPath(path, w.path); !s) return std::unexpected(s.error());
  if (auto s = GetString(o, path, "early_data_header_name", w.early_data_header_name); !s) return std::unexpected(s.error());
  if (auto it = o.find("max_early_data"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xFFFFFFFF) {
      return failure::Fail(KeyPath(path, "max_early_data") + ": expected a byte count");
    }
    w.max_early_data = static_cast<std::uint32_t>(it->get<std::int64_t>());
  }
  if (auto s = GetHeaders(o, path, w.headers); !s) return std::unexpected(s.error());
  EncodeHost(w.headers);
  if (w.early_data_header_name.find_first_of("\r\n:") != std::string::npos) {
    return failure::Fail(KeyPath(path, "early_data_header_name") + ": not a header name");
  }
  return w;
}

failure::Result<std::any> DecodeHttpUpgrade(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"host", "path", "headers"};
  if (auto s = adapter::CheckKeys(o, path, {std::span<const std::string_view>(kKeys)}); !s) return std::unexpected(s.error());
  HttpUpgradeOptions h;
  if (auto s = GetString(o, path, "host", h.host); !s) return std::unexpected(s.error());
  if (auto s = GetString(o, path, "path", h.path); !s) return std::unexpected(s.error());
  if (auto s = CheckPath(path, h.path); !s) return std::unexpected(s.error());
  if (h.host.find_first_of("\r\n") != std::string::npos) return failure::Fail(KeyPath(path, "host") + ": line breaks are not allowed");
  PercentEncode(h.host);
  if (auto s = GetHeaders(o, path, h.headers); !s) return std::unexpected(s.error());
  EncodeHost(h.headers);
  return h;
}

failure::Result<std::shared_ptr<Transport>> CreateWs(const std::any& o, const Peer& peer) {
  return NewWebSocket(std::any_cast<const WebSocketOptions&>(o), peer);
}
failure::Result<std::shared_ptr<Transport>> CreateHttpUpgrade(const std::any& o, const Peer& peer) {
  return NewHttpUpgrade(std::any_cast<const HttpUpgradeOptions&>(o), peer);
}

// HTTP/2 ("http") and gRPC ("grpc") streams.
class H2 final : public Transport {
 public:
  H2(h2transport::Options o, const Peer& p)
      : options_(std::move(o)),
        peer_(p.tls && !p.tls_name.empty() ? p.tls_name : p.server.Host(), p.server.port, p.tls) {}
  Awaitable<failure::Result<adapter::StreamPtr>> Dial(adapter::StreamPtr inner) override {
    return h2transport::DialTransport(options_, std::move(inner), peer_);
  }

 private:
  h2transport::Options options_;
  h2transport::Peer peer_;
};

failure::Result<std::any> DecodeH2(const tree::Tree& o, std::string_view path) {
  auto r = h2transport::DecodeOptions(o, path);
  if (!r) return std::unexpected(r.error());
  return std::any(std::move(*r));
}

failure::Result<std::shared_ptr<Transport>> CreateH2(const std::any& o, const Peer& peer) {
  return std::make_shared<H2>(std::any_cast<const h2transport::Options&>(o), peer);
}

const Entry kEntries[] = {
    {"ws", DecodeWs, CreateWs, tls::Above::kHttp1},
    {"httpupgrade", DecodeHttpUpgrade, CreateHttpUpgrade, tls::Above::kHttp1},
    {"http", DecodeH2, CreateH2, tls::Above::kHttp2},
    {"grpc", DecodeH2, CreateH2, tls::Above::kHttp2},
};

}  // namespace

const Entry* Find(std::string_view type) {
  for (const auto& e : kEntries) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  auto it = object.find("type");
  if (it == object.end() || !it->is_string()) return failure::Fail(KeyPath(path, "type") + ": missing transport type");
  std::string type = it->get<std::string>();
  const Entry* e = Find(type);
  if (e == nullptr) return failure::Fail(KeyPath(path, "type") + ": unknown transport type \"" + type + "\"");
  auto o = e->decode(object, path);
  if (!o) return std::unexpected(o.error());
  return Options{type, std::move(*o)};
}

failure::Result<ServerOptions> DecodeServerOptions(const tree::Tree& object, std::string_view path) {
  if (!object.is_object()) return failure::Fail(std::string(path) + ": expected an object");
  ServerOptions out;
  auto server = object.find("server");
  if (server == object.end() || !server->is_string() || server->get<std::string>().empty()) {
    return failure::Fail(KeyPath(path, "server") + ": missing server address");
  }
  out.server = server->get<std::string>();
  auto port = object.find("server_port");
  if (port == object.end() || !port->is_number_integer() || port->get<std::int64_t>() < 1 ||
      port->get<std::int64_t>() > 65535) {
    return failure::Fail(KeyPath(path, "server_port") + ": expected a port from 1 to 65535");
  }
  out.server_port = static_cast<std::uint16_t>(port->get<std::int64_t>());
  if (auto s = adapter::DecodeDialOptions(object, path, out.dial); !s) return std::unexpected(s.error());
  if (auto it = object.find("domain_resolver"); it != object.end() && !it->is_null() && !it->is_string() &&
                                                 !it->is_object()) {
    return failure::Fail(KeyPath(path, "domain_resolver") + ": expected a server tag or an object");
  }
  if (auto it = object.find("tls"); it != object.end() && !it->is_null()) {
    auto t = tls::DecodeClientOptions(*it, KeyPath(path, "tls"));
    if (!t) return std::unexpected(t.error());
    if (t->enabled) out.tls = std::move(*t);
  }
  if (auto it = object.find("transport"); it != object.end() && !it->is_null()) {
    auto t = Decode(*it, KeyPath(path, "transport"));
    if (!t) return std::unexpected(t.error());
    out.transport = std::move(*t);
  }
  return out;
}

failure::Result<std::unique_ptr<ServerDialer>> ServerDialer::New(adapter::Context& ctx, const ServerOptions& o,
                                                                 adapter::Logger log) {
  std::unique_ptr<ServerDialer> d(new ServerDialer());
  d->server_ = Destination::FromHost(o.server, o.server_port);
  d->dial_options_ = o.dial;
  d->dialer_ = adapter::NewDialer(ctx, o.dial);
  tls::Above above = tls::Above::kRawStream;
  const Entry* entry = o.transport ? Find(o.transport->type) : nullptr;
  if (entry != nullptr) above = entry->above;
  Peer peer{d->server_, {}, false};
  if (o.tls) {
    auto c = tls::Client::New(*o.tls, o.server, above);
    if (!c) return std::unexpected(c.error());
    d->tls_ = std::move(*c);
    peer.tls = true;
    peer.tls_name = d->tls_->server_name();
    if (auto w = tls::FingerprintWarning(*o.tls)) {
      log.Warn("{}", *w);
      d->warnings_.push_back(*w);
    }
  }
  d->peer_ = peer;
  if (entry != nullptr) {
    auto t = entry->create(o.transport->options, peer);
    if (!t) return std::unexpected(t.error());
    d->transport_ = std::move(*t);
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
