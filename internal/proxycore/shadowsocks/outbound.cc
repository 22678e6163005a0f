/*
 * Registers the "shadowsocks" outbound and implements its client side. Decode checks the
 * configuration and derives the keys once; the factory then builds a dialer to the server, with a
 * plug-in transport if one is named, and hands it to Outbound. For each connection Outbound dials
 * the server and wraps the result in the Shadowsocks stream or packet layer. Decode has to come
 * first, because the later steps dereference the keys without a check.
 */
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/shadowsocks/internal.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/proxycore/shadowsocks/shadowsocks.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::shadowsocks {

using adapter::Destination;
using cipher::Bytes;

using adapter::ConnContext;
using adapter::KeyPath;

namespace {

struct Options {
  transport::ServerOptions server;
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  bool udp_over_tcp = false;
  // Shared and immutable, so copies of the options and the connections made from them use one key
  // set.
  std::shared_ptr<const Keys> keys;
};

// "udp_over_tcp": true, or {"enabled": true, "version": 2}.
struct UotFields {
  bool enabled = false;
  std::int64_t version = 2;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("enabled", &UotFields::enabled), tree::Omitempty("version", &UotFields::version)};
};

struct Fields {
  std::string method;
  std::string password;
  std::string plugin;
  std::string plugin_opts;
  // Kept as a raw tree because the key takes either a boolean or an object; Decode sorts out
  // which.
  tree::Tree udp_over_tcp;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("method", &Fields::method), tree::Omitempty("password", &Fields::password),
                 tree::Omitempty("plugin", &Fields::plugin), tree::Omitempty("plugin_opts", &Fields::plugin_opts),
                 tree::Omitempty("udp_over_tcp", &Fields::udp_over_tcp)};
};

failure::Error UnknownPlugin(std::string_view path, const std::string& name) {
  return failure::Error{{}, KeyPath(path, "plugin") + ": shadowsocks plug-in \"" + name + "\" is not supported", {}};
}

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path,
    const adapter::Registries* registries) {
  // Two decoders read the same object: this one takes the Shadowsocks keys and is told of the
  // server keys, which DecodeServerOptions reads next.
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(object, path, transport::kServerKeys));
  Options o;
  OSTREL_TRY_ASSIGN(o.server, transport::DecodeServerOptions(object, path, registries));
  o.method = std::move(f.method);
  o.password = std::move(f.password);
  o.plugin = std::move(f.plugin);
  o.plugin_opts = std::move(f.plugin_opts);
  if (f.udp_over_tcp.is_object()) {
    UotFields uot;
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(f.udp_over_tcp, uot, {}, KeyPath(path, "udp_over_tcp")));
    // The version counts only when the feature is on: {"enabled": false, "version": 1} passes,
    // {"enabled": true, "version": 1} fails, and {"enabled": true} uses the default 2.
    if (uot.enabled && uot.version != 2) {
      return failure::Fail(KeyPath(path, "udp_over_tcp") + ": only version 2 is supported");
    }
    o.udp_over_tcp = uot.enabled;
  } else
    OSTREL_RETURN_IF_ERROR(tree::DecodeInto(f.udp_over_tcp, o.udp_over_tcp, {}, KeyPath(path, "udp_over_tcp")));
  const Method* m = FindMethod(o.method);
  if (m == nullptr) {
    return failure::Fail(KeyPath(path, "method") + ": unknown shadowsocks method \"" + o.method + "\"");
  }
  auto keys = MakeKeys(*m, o.password);
  if (!keys) return std::unexpected(keys.error().Wrap(std::string(path)));
  if (m->stream()) {
    // A trial run with a zero iv, thrown away at once: a cipher missing from OpenSSL then fails
    // while the configuration is read, not on the first connection. No data is encrypted with it.
    const Bytes iv(m->iv_size, 0);
    if (!detail::StreamCrypter(*keys, iv.data(), true).ok()) {
      return failure::Fail(KeyPath(path, "method") + ": \"" + o.method + "\" is not available in this OpenSSL");
    }
  }
  o.keys = std::make_shared<const Keys>(std::move(*keys));
  // Without registries the plug-in goes unchecked here. The decoded plug-in options are dropped,
  // as this step only validates them; the factory looks up the plug-in and decodes again.
  if (!o.plugin.empty() && registries != nullptr) {
    const auto* plugin = registries->ss_plugin.Find(o.plugin);
    if (plugin == nullptr) return std::unexpected(UnknownPlugin(path, o.plugin));
    OSTREL_RETURN_IF_ERROR(plugin->decode(tree::Tree(o.plugin_opts), KeyPath(path, "plugin_opts"), *registries));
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
    // The dialer has connected to the server, not to `dest`; the destination is handed to the
    // client stream.
    co_return NewClientStream(std::move(*s), o_.keys, dest);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    // This comes before the refusals below because it needs just a stream, so UDP over TCP also
    // works with stream methods and with plug-ins.
    if (o_.udp_over_tcp) {
      auto s = co_await dialer_->DialStream(ctx);
      if (!s) co_return std::unexpected(s.error());
      // The stream is opened to the magic address with port 0 in place of a real target; the
      // actual destination goes to the packet layer on top.
      auto ss = NewClientStream(std::move(*s), o_.keys, Destination::FromHost(kUotMagicAddress, 0));
      co_return NewUotPacketConn(std::move(ss), dest);
    }
    // The plain method is let through here, so "none" can still use native UDP as long as no
    // plug-in is set.
    if (o_.keys->method.stream() && !o_.keys->method.plain) {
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
        OSTREL_TRY_ASSIGN(auto d, transport::ServerDialer::New(ctx, o.server, log));
        // Tested before stream() so that "none" gets its own warning and not the one about stream
        // methods.
        if (o.keys->method.plain) {
          log.Warn("shadowsocks: method \"none\" sends the traffic unencrypted; use it only inside TLS or a tunnel");
        } else if (o.keys->method.stream()) {
          log.Warn("shadowsocks: method \"{}\" is a stream method without integrity protection, which is insecure "
                   "(anyone on the path can alter the traffic); use an AEAD method such as aes-256-gcm",
                   o.method);
        }
        if (!o.plugin.empty()) {
          // Looked up again because Decode may have run without registries. The configuration path
          // is not at hand here, so errors name the bare key.
          const auto* plugin = ctx.registries().ss_plugin.Find(o.plugin);
          if (plugin == nullptr) return std::unexpected(UnknownPlugin("", o.plugin));
          OSTREL_TRY_ASSIGN(auto options, plugin->decode(tree::Tree(o.plugin_opts), "plugin_opts", ctx.registries()));
          // The plug-in needs the dialer's peer, so the dialer is built first; its transport is
          // set before the dialer moves into Outbound, so no connection is dialed without the
          // plug-in.
          OSTREL_TRY_ASSIGN(auto t, plugin->create(d->peer(), options.value));
          d->SetTransport(std::move(t));
        }
        return std::make_unique<Outbound>(tag, o, std::move(d));
      });
}

}  // namespace ostrel::proxycore::shadowsocks
