// "block": refuses every connection.

#include <memory>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/outbound/register.h"

namespace ostrel::proxycore::outbound {
namespace {

using adapter::ConnContext;
using adapter::Destination;

class Block final : public adapter::OutboundBase {
 public:
  explicit Block(std::string tag) : OutboundBase("block", std::move(tag), adapter::Networks::Both()) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext&, const Destination&) override {
    co_return std::unexpected(adapter::CodedError(adapter::kErrRejected, "blocked by outbound " + tag_));
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext&, const Destination&) override {
    co_return std::unexpected(adapter::CodedError(adapter::kErrRejected, "blocked by outbound " + tag_));
  }
};

struct NoOptions {
  static constexpr auto kFields = std::tuple{};
};

}  // namespace

void RegisterBlock(adapter::Registries& r) {
  r.outbound.Register<NoOptions>(
      "block",
      [](const tree::Tree& object, std::string_view path) { return adapter::DecodeStrict<NoOptions>(object, path); },
      [](adapter::Context&, adapter::Router&, adapter::Logger, const std::string& tag,
         const NoOptions&) -> failure::Result<adapter::OutboundPtr> { return std::make_unique<Block>(tag); });
}

}  // namespace ostrel::proxycore::outbound
