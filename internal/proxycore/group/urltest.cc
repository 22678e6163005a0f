#include "internal/proxycore/group/urltest.h"

#include <algorithm>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/netaddr/url.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/proxycore/transport/http1.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::group {

failure::Result<std::shared_ptr<URLTester>> URLTester::New(std::string_view url) {
  OSTREL_TRY_ASSIGN(auto u, netaddr::ParseURL(url));
  bool https = u.scheme == "https";
  if (!https && u.scheme != "http") {
    return failure::Fail(strfmt::Sprintf("url test: unsupported scheme %q", u.scheme));
  }
  std::string host = u.Hostname();
  if (host.empty()) return failure::Fail(strfmt::Sprintf("url test: no host in %q", url));
  std::uint16_t port = https ? 443 : 80;
  if (!u.Port().empty()) {
    auto p = netaddr::ParsePort(u.Port());
    if (!p || *p == 0) return failure::Fail(strfmt::Sprintf("url test: bad port %q", u.Port()));
    port = *p;
  }
  std::shared_ptr<URLTester> t(new URLTester());
  t->dest_ = adapter::Destination::FromHost(host, port);
  std::string target = u.EscapedPath();
  if (target.empty()) target = "/";
  if (!u.raw_query.empty() || u.force_query) target += "?" + u.raw_query;
  t->request_ = "GET " + target + " HTTP/1.1\r\nHost: " + transport::HostHeader(host, port, https) +
                "\r\nAccept: */*\r\nConnection: close\r\n\r\n";
  t->display_ = u.scheme + "://" + u.host + target;
  if (https) {
    tls::ClientOptions o;
    o.enabled = true;
    o.server_name = host;
    o.alpn = {"http/1.1"};
    OSTREL_TRY_ASSIGN(auto c, tls::Client::New(o, host, tls::Above::kHttp1));
    t->tls_ = std::move(c);
  }
  return t;
}

Awaitable<failure::Status> URLTester::Exchange(adapter::Outbound& outbound) const {
  Executor ex = co_await asio::this_coro::executor;
  adapter::ConnContext cc{ex, nullptr, {outbound.Tag()}};
  auto conn = co_await outbound.DialStream(cc, dest_);
  if (!conn) co_return std::unexpected(conn.error());
  adapter::StreamPtr s = std::move(*conn);
  if (tls_) {
    auto t = co_await tls_->Handshake(std::move(s));
    if (!t) co_return std::unexpected(t.error());
    s = std::move(*t);
  }
  std::string what = "url test " + display_;
  if (ErrorCode ec = co_await s->WriteAll(asio::buffer(request_))) {
    s->Close();
    co_return std::unexpected(wire::ToFailure(what, ec));
  }
  auto head = co_await transport::ReadResponseHead(*s, what);
  s->Close();
  if (!head) co_return std::unexpected(head.error());
  co_return failure::Status{};
}

Awaitable<failure::Result<std::uint16_t>> URLTester::Test(adapter::Outbound& outbound,
                                                          std::chrono::steady_clock::duration timeout) const {
  auto start = std::chrono::steady_clock::now();
  auto r = co_await WithTimeout(Exchange(outbound), timeout);
  if (!r) co_return std::unexpected(adapter::TimeoutError("url test " + display_));
  if (!*r) co_return std::unexpected(r->error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  co_return static_cast<std::uint16_t>(std::clamp<long long>(ms, 0, 65535));
}

Awaitable<failure::Result<std::uint16_t>> URLTest(adapter::Outbound& outbound, std::string url,
                                                  std::chrono::steady_clock::duration timeout) {
  auto t = URLTester::New(url);
  if (!t) co_return std::unexpected(t.error());
  co_return co_await (*t)->Test(outbound, timeout);
}

}  // namespace ostrel::proxycore::group
