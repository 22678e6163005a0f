#include "internal/proxycore/utls/ech_lookup.h"

#include <algorithm>

#include "internal/proxycore/adapter/errors.h"
#include "internal/text/text.h"

namespace ostrel::proxycore::utls::ech {

ConfigCache::ConfigCache(std::function<ConfigSource*()> source, Clock clock)
    : source_(std::move(source)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

Awaitable<failure::Result<std::vector<std::uint8_t>>> ConfigCache::Get(Executor executor, std::string name) {
  name = text::AsciiLower(name);
  if (!name.empty() && name.back() == '.') name.pop_back();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto it = entries_.find(name); it != entries_.end()) {
      if (clock_() < it->second.until) co_return it->second.configs;
      entries_.erase(it);
    }
  }
  ConfigSource* source = source_ ? source_() : nullptr;
  if (source == nullptr) {
    co_return std::unexpected(adapter::CodedError(
        adapter::kErrDNS, "ech: no DNS router to look up the HTTPS record of " + name));
  }
  auto r = co_await source->FetchEchConfigs(std::move(executor), name);
  if (!r) {
    failure::Error e = r.error();
    e.message = "ech: HTTPS record of " + name + ": " + e.message;
    co_return std::unexpected(std::move(e));
  }
  auto ttl = std::clamp(r->ttl, kMinTTL, kMaxTTL);
  std::lock_guard<std::mutex> l(mu_);
  entries_[name] = Entry{r->configs, clock_() + ttl};
  co_return std::move(r->configs);
}

}  // namespace ostrel::proxycore::utls::ech
