// The "ssh" outbound: options and registration; the session is in
// session.cc.

#include <array>
#include <memory>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/ssh/session.h"
#include "internal/proxycore/ssh/ssh.h"
#include "internal/proxycore/transport/transport.h"

namespace ostrel::proxycore::ssh {
namespace {

using adapter::KeyPath;

constexpr std::array<std::string_view, 7> kKeys = {"user",           "password",         "private_key",
                                                   "private_key_path", "private_key_passphrase", "host_key",
                                                   "host_key_algorithms"};
// The server keys without "tls" and "transport": SSH brings its own.
constexpr std::array<std::string_view, 6> kServerKeys = {"server",          "server_port",    "detour",
                                                         "connect_timeout", "domain_strategy", "domain_resolver"};

failure::Status GetText(const tree::Tree& o, std::string_view path, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return failure::Fail(KeyPath(path, key) + ": expected a string");
  out = it->get<std::string>();
  return {};
}

// A list of texts; a single text counts as a list of one.
failure::Status GetTexts(const tree::Tree& o, std::string_view path, std::string_view key,
                         std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  std::string at = KeyPath(path, key);
  if (it->is_string()) {
    out.push_back(it->get<std::string>());
    return {};
  }
  if (!it->is_array()) return failure::Fail(at + ": expected a list of strings");
  for (std::size_t i = 0; i < it->size(); ++i) {
    if (!(*it)[i].is_string()) return failure::Fail(KeyPath(at, i) + ": expected a string");
    out.push_back((*it)[i].get<std::string>());
  }
  return {};
}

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
  if (auto s = adapter::CheckKeys(object, path, {kKeys, kServerKeys}); !s) return std::unexpected(s.error());
  auto server = transport::DecodeServerOptions(object, path);
  if (!server) return std::unexpected(server.error());
  Options o;
  o.server = server->server;
  o.server_port = server->server_port;
  o.dial = server->dial;
  for (auto [key, field] : {std::pair{"user", &o.user}, std::pair{"password", &o.password},
                            std::pair{"private_key", &o.private_key}, std::pair{"private_key_path", &o.private_key_path},
                            std::pair{"private_key_passphrase", &o.private_key_passphrase}}) {
    if (auto s = GetText(object, path, key, *field); !s) return std::unexpected(s.error());
  }
  if (auto s = GetTexts(object, path, "host_key", o.host_key); !s) return std::unexpected(s.error());
  if (auto s = GetTexts(object, path, "host_key_algorithms", o.host_key_algorithms); !s) {
    return std::unexpected(s.error());
  }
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
