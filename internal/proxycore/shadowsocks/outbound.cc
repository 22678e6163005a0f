#include <memory>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/shadowsocks/internal.h"
#include "internal/proxycore/shadowsocks/plugin.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::shadowsocks {

using adapter::ConnContext;
using adapter::KeyPath;

namespace {

constexpr std::string_view kKeys[] = {"method", "password", "plugin", "plugin_opts", "udp_over_tcp"};

struct Options {
  transport::ServerOptions server;
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  bool udp_over_tcp = false;
  std::shared_ptr<const Keys> keys;
};

failure::Status GetString(const tree::Tree& o, std::string_view path, std::string_view key, std::string& out) {
  auto it = o.find(std::string(key));
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return failure::Fail(KeyPath(path, key) + ": expected a string");
  out = it->get<std::string>();
  return {};
}

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path) {
  if (auto s = adapter::CheckKeys(object, path, {std::span<const std::string_view>(kKeys),
                                                 std::span<const std::string_view>(transport::kServerKeys)});
      !s) {
    return std::unexpected(s.error());
  }
  Options o;
  auto server = transport::DecodeServerOptions(object, path);
  if (!server) return std::unexpected(server.error());
  o.server = std::move(*server);
  for (auto s : {GetString(object, path, "method", o.method), GetString(object, path, "password", o.password),
                 GetString(object, path, "plugin", o.plugin), GetString(object, path, "plugin_opts", o.plugin_opts)}) {
    if (!s) return std::unexpected(s.error());
  }
  if (auto it = object.find("udp_over_tcp"); it != object.end() && !it->is_null()) {
    // true, or an object {"enabled": true, "version": 2}.
    if (it->is_boolean()) {
      o.udp_over_tcp = it->get<bool>();
    } else if (it->is_object() && it->value("enabled", false)) {
      if (it->value("version", 2) != 2) return failure::Fail(KeyPath(path, "udp_over_tcp") + ": only version 2 is supported");
      o.udp_over_tcp = true;
    } else if (!it->is_object()) {
      return failure::Fail(KeyPath(path, "udp_over_tcp") + ": expected a boolean");
    }
  }
  const Method* m = FindMethod(o.method);
  if (m == nullptr) {
    return failure::Fail(KeyPath(path, "method") + ": unknown shadowsocks method \"" + o.method + "\"");
  }
  auto keys = MakeKeys(*m, o.password);
  if (!keys) return std::unexpected(keys.error().Wrap(std::string(path)));
  if (m->stream()) {
    const Bytes iv(m->iv_size, 0);
    if (!detail::StreamCrypter(*keys, iv.data(), true).ok()) {
      return failure::Fail(KeyPath(path, "method") + ": \"" + o.method + "\" is not available in this OpenSSL");
    }
  }
  o.keys = std::make_shared<const Keys>(std::move(*keys));
  if (!o.plugin.empty() && FindPlugin(o.plugin) == nullptr) {
    return failure::Fail(KeyPath(path, "plugin") + ": shadowsocks plug-in \"" + o.plugin + "\" is not supported");
  }
  if (o.plugin.empty() && !o.plugin_opts.empty()) {
    return failure::Fail(KeyPath(path, "plugin_opts") + ": options without a plug-in");
  }
  return o;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("shadowsocks", std::move(tag), adapter::Networks::Both(), std::move(d)),
        o_(std::move(o)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    co_return NewClientStream(std::move(*s), o_.keys, dest);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    if (o_.udp_over_tcp) {
      auto s = co_await dialer_->DialStream(ctx);
      if (!s) co_return std::unexpected(s.error());
      auto ss = NewClientStream(std::move(*s), o_.keys, Destination::FromHost(kUotMagicAddress, 0));
      co_return NewUotPacketConn(std::move(ss), dest);
    }
    if (o_.keys->method.stream()) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrRejected, "shadowsocks stream method \"" + o_.method + "\" does not carry UDP in this core"));
    }
    if (!o_.plugin.empty()) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrRejected, "shadowsocks outbound with plug-in \"" + o_.plugin + "\" does not carry UDP"));
    }
    auto p = co_await dialer_->ListenPacket(ctx);
    if (!p) co_return std::unexpected(p.error());
    co_return NewClientPacketConn(std::move(*p), o_.keys, dialer_->server());
  }

 private:
  Options o_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  registries.outbound.Register<Options>(
      "shadowsocks", Decode,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Options& o) -> failure::Result<adapter::OutboundPtr> {
        auto d = transport::ServerDialer::New(ctx, o.server, log);
        if (!d) return std::unexpected(d.error());
        if (o.keys->method.stream()) {
          log.Warn("shadowsocks: method \"{}\" is a stream method without integrity protection, which is insecure "
                   "(anyone on the path can alter the traffic); use an AEAD method such as aes-256-gcm",
                   o.method);
        }
        if (!o.plugin.empty()) {
          auto t = FindPlugin(o.plugin)->create(o.plugin_opts, (*d)->peer());
          if (!t) return std::unexpected(t.error());
          (*d)->SetTransport(std::move(*t));
        }
        return std::make_unique<Outbound>(tag, o, std::move(*d));
      });
}

}  // namespace ostrel::proxycore::shadowsocks
