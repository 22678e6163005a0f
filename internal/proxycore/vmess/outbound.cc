#include <memory>
#include <optional>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/vmess/vmess.h"
#include "internal/proxycore/wire/xudp.h"

namespace ostrel::proxycore::vmess {

using adapter::Destination;

using adapter::ConnContext;
using adapter::KeyPath;

namespace {

struct Options {
  transport::ServerOptions server;
  std::shared_ptr<const ClientConfig> config;
  bool xudp = false;
};

struct Fields {
  std::string uuid;
  std::string security = "auto";
  std::uint16_t alter_id = 0;
  std::string packet_encoding;
  std::optional<bool> global_padding;
  std::optional<bool> authenticated_length;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("uuid", &Fields::uuid), tree::Omitempty("security", &Fields::security),
      tree::Omitempty("alter_id", &Fields::alter_id), tree::Omitempty("packet_encoding", &Fields::packet_encoding),
      tree::Omitempty("global_padding", &Fields::global_padding),
      tree::Omitempty("authenticated_length", &Fields::authenticated_length)};
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path,
    const adapter::Registries* registries) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(o, path, transport::kServerKeys));
  Options out;
  OSTREL_TRY_ASSIGN(out.server, transport::DecodeServerOptions(o, path, registries));
  auto cfg = std::make_shared<ClientConfig>();

  auto id = ParseUuid(f.uuid);
  if (!id) return failure::Fail(KeyPath(path, "uuid") + ": " + id.error().message);
  cfg->uuid = *id;

  const std::string& sec = f.security;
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
  cfg->legacy = f.alter_id > 0;
  if (f.global_padding) cfg->global_padding = *f.global_padding;
  if (f.authenticated_length) cfg->authenticated_length = *f.authenticated_length;
  if (f.packet_encoding == "xudp") {
    out.xudp = true;
  } else if (!f.packet_encoding.empty()) {
    return failure::Fail(KeyPath(path, "packet_encoding") + ": unsupported packet encoding \"" + f.packet_encoding +
                         "\"");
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
        OSTREL_TRY_ASSIGN(auto d, transport::ServerDialer::New(ctx, o.server, log));
        if (o.config->legacy) {
          log.Warn("vmess: alter_id above 0 uses the legacy header, whose MD5-based authentication is weaker than "
                   "the AEAD header's (a recorded request can be replayed for a while); use alter_id 0 where the "
                   "server allows");
        }
        return std::make_unique<Outbound>(tag, o, std::move(d));
      });
}

}  // namespace ostrel::proxycore::vmess
