// The "ssh" outbound: options and registration; the session is in
// session.cc.

#include <array>
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/ssh/session.h"
#include "internal/proxycore/ssh/ssh.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::ssh {
namespace {

using adapter::KeyPath;

// The server keys without "tls" and "transport": SSH brings its own.
constexpr std::array<std::string_view, 6> kServerKeys = {"server",          "server_port",    "detour",
                                                         "connect_timeout", "domain_strategy", "domain_resolver"};

struct Fields {
  std::string user;
  std::string password;
  std::string private_key;
  std::string private_key_path;
  std::string private_key_passphrase;
  adapter::TextList host_key;
  adapter::TextList host_key_algorithms;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("user", &Fields::user), tree::Omitempty("password", &Fields::password),
                 tree::Omitempty("private_key", &Fields::private_key),
                 tree::Omitempty("private_key_path", &Fields::private_key_path),
                 tree::Omitempty("private_key_passphrase", &Fields::private_key_passphrase),
                 tree::Omitempty("host_key", &Fields::host_key),
                 tree::Omitempty("host_key_algorithms", &Fields::host_key_algorithms)};
};

class Outbound final : public adapter::OutboundBase {
 public:
  Outbound(adapter::Context& ctx, std::string tag, const Options& o, adapter::Logger log)
      : OutboundBase("ssh", std::move(tag), adapter::Networks::TCPOnly(),
                     o.dial.detour.empty() ? std::vector<std::string>{} : std::vector<std::string>{o.dial.detour}),
        session_(o, adapter::NewDialer(ctx, o.dial), std::move(log)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination& dest) override {
    return session_.Dial(ctx, dest);
  }
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    return session_.Start(stage, scope);
  }
  failure::Status Close() override {
    session_.Close();
    return {};
  }

 private:
  Session session_;
};

}  // namespace

failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(object, path, kServerKeys));
  OSTREL_TRY_ASSIGN(auto server, transport::DecodeServerOptions(object, path));
  Options o;
  o.server = server.server;
  o.server_port = server.server_port;
  o.dial = server.dial;
  o.user = std::move(f.user);
  o.password = std::move(f.password);
  o.private_key = std::move(f.private_key);
  o.private_key_path = std::move(f.private_key_path);
  o.private_key_passphrase = std::move(f.private_key_passphrase);
  o.host_key = std::move(f.host_key.items);
  o.host_key_algorithms = std::move(f.host_key_algorithms.items);
  for (std::size_t i = 0; i < o.host_key.size(); ++i) {
    if (!IsPublicKey(o.host_key[i])) {
      return failure::Fail(KeyPath(KeyPath(path, "host_key"), i) + ": not an SSH public key");
    }
  }
  if (!o.private_key.empty() && !o.private_key_path.empty()) {
    return failure::Fail(KeyPath(path, "private_key_path") + ": private_key is given already");
  }
  return o;
}

void RegisterOutbound(adapter::Registries& registries) {
  registries.outbound.Register<Options>(
      "ssh", DecodeOptions,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const Options& o) -> failure::Result<adapter::OutboundPtr> {
        return std::make_unique<Outbound>(ctx, tag, o, std::move(log));
      });
}

}  // namespace ostrel::proxycore::ssh
