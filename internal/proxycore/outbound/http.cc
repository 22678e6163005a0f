// "http": tunnels each connection through an HTTP proxy with CONNECT, with
// Basic proxy authentication when "username" is set. TCP only.
//
// Keys: "username", "password", plus the server keys ("server",
// "server_port", the dial keys, "tls", "transport").

#include <cstring>
#include <memory>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/transport/http1.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::outbound {
namespace {

using adapter::ConnContext;
using adapter::Destination;
using adapter::StreamPtr;

struct HttpOptions {
  transport::ServerOptions server;
  std::string username;
  std::string password;
};

struct HttpFields {
  std::string username;
  std::string password;
  static constexpr auto kFields = std::tuple{tree::Omitempty("username", &HttpFields::username),
                                             tree::Omitempty("password", &HttpFields::password)};
};

failure::Result<HttpOptions> DecodeHttp(const tree::Tree& o, std::string_view path,
    const adapter::Registries* registries) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<HttpFields>(o, path, transport::kServerKeys));
  HttpOptions out;
  OSTREL_TRY_ASSIGN(out.server, transport::DecodeServerOptions(o, path, registries));
  out.username = std::move(f.username);
  out.password = std::move(f.password);
  if (out.username.find(':') != std::string::npos) {
    // Basic authentication splits "user:password" at the first colon.
    return failure::Fail(adapter::KeyPath(path, "username") + ": must not contain \":\"");
  }
  return out;
}

class Http final : public transport::ServerOutbound {
 public:
  Http(std::string tag, const HttpOptions& o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("http", std::move(tag), adapter::Networks::TCPOnly(), std::move(d)),
        limit_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(o.server.dial.connect_timeout)),
        what_("http proxy " + dialer_->server().String()) {
    if (!o.username.empty()) {
      auth_header_ = "Proxy-Authorization: Basic " + b64::Encode(o.username + ":" + o.password) + "\r\n";
    }
  }

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await WithTimeout(Connect(std::move(*s), dest), limit_);
    if (!r) co_return std::unexpected(adapter::TimeoutError(what_ + ": CONNECT " + dest.String()));
    co_return std::move(*r);
  }

 private:
  Awaitable<failure::Result<StreamPtr>> Connect(StreamPtr s, Destination dest) {
    std::string target = dest.String();
    std::string what = what_ + ": CONNECT " + target;
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + auth_header_ + "\r\n";
    if (ErrorCode ec = co_await s->WriteAll(asio::buffer(req))) co_return std::unexpected(wire::ToFailure(what, ec));
    auto head = co_await transport::ReadResponseHead(*s, what);
    if (!head) co_return std::unexpected(head.error());
    if (head->status < 200 || head->status > 299) {
      std::string_view code = head->status == 401 || head->status == 403 || head->status == 407 ? adapter::kErrRejected
                              : head->status == 502 || head->status == 503 || head->status == 504
                                  ? adapter::kErrUnreachable
                                  : adapter::kErrProtocol;
      std::string text = what + ": " + std::to_string(head->status);
      if (!head->reason.empty()) text += " " + head->reason;
      co_return std::unexpected(adapter::CodedError(code, std::move(text)));
    }
    if (head->rest.empty()) co_return std::move(s);
    // Bytes of the tunnel that came with the answer.
    std::vector<std::byte> prefix(head->rest.size());
    std::memcpy(prefix.data(), head->rest.data(), prefix.size());
    co_return std::make_unique<adapter::PrefixedStream>(std::move(s), std::move(prefix));
  }

  std::chrono::steady_clock::duration limit_;
  std::string what_;
  std::string auth_header_;
};

}  // namespace

void RegisterHttp(adapter::Registries& registries) {
  transport::RegisterServerOutbound<HttpOptions, Http>(registries, "http", DecodeHttp);
}

}  // namespace ostrel::proxycore::outbound
