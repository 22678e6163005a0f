/*
 * Turns a host:port string into a connected TCP stream on the caller's executor; a bad address, a
 * bad port or a failed lookup ends the dial before any connect.
 */
#include "internal/core/dial.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/resolver.h"

namespace ostrel::core {

namespace {

namespace adapter = proxycore::adapter;

proxycore::Awaitable<failure::Result<adapter::StreamPtr>> DialTCP(std::string address,
                                                                  std::chrono::nanoseconds timeout) {
  // Built on the first dial and shared by later ones; C++ runs this initialisation once even when
  // several threads dial together.
  static const std::shared_ptr<adapter::Resolver> resolver = adapter::NewSystemResolver();
  auto hp = netaddr::SplitHostPort(address);
  if (!hp) co_return std::unexpected(hp.error());
  auto port = netaddr::ParsePort(hp->port);
  if (!port) co_return std::unexpected(port.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto addrs = co_await resolver->Lookup(ex, hp->host, adapter::DomainStrategy::kAsIs);
  if (!addrs) co_return std::unexpected(addrs.error());
  co_return co_await adapter::ConnectTCP(ex, *addrs, *port, timeout);
}

}  // namespace

DialFunc DirectDial(std::chrono::nanoseconds timeout) {
  // Address and timeout move into DialTCP's frame by value, so the awaitable refers to neither the
  // lambda nor its arguments.
  return [timeout](const Context&, std::string, std::string address) { return DialTCP(std::move(address), timeout); };
}

}  // namespace ostrel::core
