#include <memory>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/vmess/vmess.h"
#include "internal/proxycore/wire/xudp.h"

namespace ostrel::proxycore::vmess {

using adapter::ConnContext;
using adapter::KeyPath;

namespace {

constexpr std::string_view kKeys[] = {"uuid", "security", "alter_id", "packet_encoding", "global_padding",
                                      "authenticated_length"};

struct Options {
  transport::ServerOptions server;
  std::shared_ptr<const ClientConfig> config;
  bool xudp = false;
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  if (auto s = adapter::CheckKeys(o, path, {std::span<const std::string_view>(kKeys),
                                            std::span<const std::string_view>(transport::kServerKeys)});
      !s) {
    return std::unexpected(s.error());
  }
  Options out;
  auto server = transport::DecodeServerOptions(o, path);
  if (!server) return std::unexpected(server.error());
  out.server = std::move(*server);
  auto cfg = std::make_shared<ClientConfig>();

  std::string uuid = o.value("uuid", std::string());
  if (o.contains("uuid") && !o["uuid"].is_string()) return failure::Fail(KeyPath(path, "uuid") + ": expected a string");
  auto id = ParseUuid(uuid);
  if (!id) return failure::Fail(KeyPath(path, "uuid") + ": " + id.error().message);
  cfg->uuid = *id;

  std::string sec = "auto";
  if (auto it = o.find("security"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return failure::Fail(KeyPath(path, "security") + ": expected a string");
    sec = it->get<std::string>();
  }
  if (sec == "auto" || sec.empty() || sec == "aes-128-gcm") {
    // "auto" picks AES-GCM: the hosts this runs on have AES instructions.
    cfg->security = Security::kAes128Gcm;
  } else if (sec == "chacha20-poly1305" || sec == "chacha20-ietf-poly1305") {
    cfg->security = Security::kChaCha20Poly1305;
  } else if (sec == "none") {
    cfg->security = Security::kNone;
  } else if (sec == "zero") {
    cfg->security = Security::kZero;
  } else {
    return failure::Fail(KeyPath(path, "security") + ": unknown vmess security \"" + sec + "\"");
  }

  if (auto it = o.find("alter_id"); it != o.end() && !it->is_null()) {
    if (!it->is_number_integer()) return failure::Fail(KeyPath(path, "alter_id") + ": expected an integer");
    if (it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 0xFFFF) {
      return failure::Fail(KeyPath(path, "alter_id") + ": expected 0 to 65535");
    }
    cfg->legacy = it->get<std::int64_t>() > 0;
  }
  for (auto [key, field] : {std::pair{"global_padding", &cfg->global_padding},
                            std::pair{"authenticated_length", &cfg->authenticated_length}}) {
    if (auto it = o.find(key); it != o.end() && !it->is_null()) {
      if (!it->is_boolean()) return failure::Fail(KeyPath(path, key) + ": expected a boolean");
      *field = it->get<bool>();
    }
  }
  if (auto it = o.find("packet_encoding"); it != o.end() && !it->is_null()) {
    std::string pe = it->is_string() ? it->get<std::string>() : "?";
    if (pe == "xudp") {
      out.xudp = true;
    } else if (!pe.empty()) {
      return failure::Fail(KeyPath(path, "packet_encoding") + ": unsupported packet encoding \"" + pe + "\"");
    }
  }
  out.config = std::move(cfg);
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("vmess", std::move(tag), adapter::Networks::Both(), std::move(d)),
        o_(std::move(o)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    co_return NewClientStream(std::move(*s), o_.config, dest, Command::kTcp);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    if (o_.xudp) {
      auto mux = NewClientStream(std::move(*s), o_.config, Destination::FromHost(wire::kMuxAddress, 0), Command::kMux);
      co_return wire::NewXudpPacketConn(std::move(mux), dest);
    }
    co_return wire::NewStreamPacketConn(NewClientStream(std::move(*s), o_.config, dest, Command::kUdp), dest);
  }

 private:
  Options o_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  registries.outbound.Register<Options>(
      "vmess", Decode,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Options& o) -> failure::Result<adapter::OutboundPtr> {
        auto d = transport::ServerDialer::New(ctx, o.server, log);
        if (!d) return std::unexpected(d.error());
        if (o.config->legacy) {
          log.Warn("vmess: alter_id above 0 uses the legacy header, whose MD5-based authentication is weaker than "
                   "the AEAD header's (a recorded request can be replayed for a while); use alter_id 0 where the "
                   "server allows");
        }
        return std::make_unique<Outbound>(tag, o, std::move(*d));
      });
}

}  // namespace ostrel::proxycore::vmess
