// "direct": connects from this host, or through its "detour".

#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/outbound/register.h"

namespace ostrel::proxycore::outbound {
namespace {

using adapter::ConnContext;
using adapter::Destination;

class Direct final : public adapter::OutboundBase {
 public:
  Direct(adapter::Context& ctx, std::string tag, adapter::DialOptions o)
      : OutboundBase("direct", std::move(tag), adapter::Networks::Both(),
                     o.detour.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.detour}),
        dialer_(adapter::NewDialer(ctx, std::move(o))) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    return dialer_->DialStream(ctx, dest);
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx,
                                                                  const Destination& dest) override {
    return dialer_->ListenPacket(ctx, dest);
  }
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    return dialer_->Start(stage, scope);
  }

 private:
  std::unique_ptr<adapter::Dialer> dialer_;
};

struct NoFields {
  static constexpr auto kFields = std::tuple{};
};

failure::Result<adapter::DialOptions> DecodeDirect(const tree::Tree& object, std::string_view path) {
  OSTREL_RETURN_IF_ERROR(adapter::DecodeStrict<NoFields>(object, path, adapter::kDialKeys));
  adapter::DialOptions o;
  OSTREL_RETURN_IF_ERROR(adapter::DecodeDialOptions(object, path, o));
  return o;
}

}  // namespace

void RegisterDirect(adapter::Registries& r) {
  r.outbound.Register<adapter::DialOptions>(
      "direct", DecodeDirect,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger, const std::string& tag,
         const adapter::DialOptions& o) -> failure::Result<adapter::OutboundPtr> {
        return std::make_unique<Direct>(ctx, tag, o);
      });
}

}  // namespace ostrel::proxycore::outbound
