#include "internal/proxycore/adapter/resolver.h"

#include <algorithm>

#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/errors.h"

namespace ostrel::proxycore::adapter {

failure::Result<DomainStrategy> ParseDomainStrategy(std::string_view text) {
  if (text.empty() || text == "as_is") return DomainStrategy::kAsIs;
  if (text == "prefer_ipv4") return DomainStrategy::kPreferIPv4;
  if (text == "prefer_ipv6") return DomainStrategy::kPreferIPv6;
  if (text == "ipv4_only") return DomainStrategy::kIPv4Only;
  if (text == "ipv6_only") return DomainStrategy::kIPv6Only;
  return failure::Fail("unknown domain strategy \"" + std::string(text) + "\"");
}

std::vector<netaddr::Addr> ApplyStrategy(std::vector<netaddr::Addr> addrs, DomainStrategy strategy) {
  switch (strategy) {
    case DomainStrategy::kAsIs:
      break;
    case DomainStrategy::kIPv4Only:
      std::erase_if(addrs, [](const netaddr::Addr& a) { return !a.Is4(); });
      break;
    case DomainStrategy::kIPv6Only:
      std::erase_if(addrs, [](const netaddr::Addr& a) { return !a.Is6(); });
      break;
    case DomainStrategy::kPreferIPv4:
      std::stable_partition(addrs.begin(), addrs.end(), [](const netaddr::Addr& a) { return a.Is4(); });
      break;
    case DomainStrategy::kPreferIPv6:
      std::stable_partition(addrs.begin(), addrs.end(), [](const netaddr::Addr& a) { return a.Is6(); });
      break;
  }
  return addrs;
}

namespace {

class SystemResolver final : public Resolver {
 public:
  Awaitable<failure::Result<std::vector<netaddr::Addr>>> Lookup(Executor executor, std::string host,
                                                                DomainStrategy strategy) override {
    if (auto ip = netaddr::Addr::Parse(host); ip) {
      auto out = ApplyStrategy({*ip}, strategy);
      if (out.empty()) co_return std::unexpected(CodedError(kErrDNS, "lookup " + host + ": no suitable address"));
      co_return out;
    }
    std::string name = host;
    if (!name.empty() && name.back() == '.') name.pop_back();
    asio::ip::tcp::resolver resolver(executor);
    auto [ec, results] = co_await resolver.async_resolve(name, "", kUseAwaitable);
    if (ec) {
      if (ec == asio::error::host_not_found || ec == asio::error::no_data ||
          ec == asio::error::host_not_found_try_again) {
        co_return std::unexpected(CodedError(kErrDNS, "lookup " + host + ": no such host"));
      }
      co_return std::unexpected(CodedError(Classify(ec).empty() ? kErrDNS : Classify(ec),
                                           "lookup " + host + ": " + ReasonText(ec)));
    }
    std::vector<netaddr::Addr> addrs;
    for (const auto& entry : results) {
      netaddr::Addr a = FromAsio(entry.endpoint().address());
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
    addrs = ApplyStrategy(std::move(addrs), strategy);
    if (addrs.empty()) co_return std::unexpected(CodedError(kErrDNS, "lookup " + host + ": no suitable address"));
    co_return addrs;
  }
};

}  // namespace

std::unique_ptr<Resolver> NewSystemResolver() { return std::make_unique<SystemResolver>(); }

}  // namespace ostrel::proxycore::adapter
