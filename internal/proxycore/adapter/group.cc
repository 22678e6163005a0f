#include "internal/proxycore/adapter/group.h"

namespace ostrel::proxycore::adapter {

Group* AsGroup(Outbound& o) { return dynamic_cast<Group*>(&o); }
SelectorGroup* AsSelector(Outbound& o) { return dynamic_cast<SelectorGroup*>(&o); }

std::string RealTag(const OutboundManager& manager, Outbound& o, std::optional<Network> network) {
  Outbound* cur = &o;
  for (int i = 0; i < 32; ++i) {
    Group* g = AsGroup(*cur);
    if (g == nullptr) return cur->Tag();
    std::string next = g->Now(network);
    if (next.empty()) return {};
    Outbound* n = manager.Find(next);
    if (n == nullptr) return next;
    cur = n;
  }
  return cur->Tag();
}

std::optional<URLTestResult> URLTestHistory::Load(std::string_view tag) const {
  std::lock_guard lock(mu_);
  auto it = results_.find(std::string(tag));
  if (it == results_.end()) return std::nullopt;
  return it->second;
}

void URLTestHistory::Store(std::string_view tag, URLTestResult result) {
  std::lock_guard lock(mu_);
  results_[std::string(tag)] = result;
  version_.fetch_add(1, std::memory_order_acq_rel);
}

void URLTestHistory::Present(std::span<const std::string_view> tags, std::span<bool> out) const {
  std::lock_guard lock(mu_);
  std::string key;
  for (std::size_t i = 0; i < tags.size() && i < out.size(); ++i) {
    key.assign(tags[i]);
    out[i] = !tags[i].empty() && results_.contains(key);
  }
}

void URLTestHistory::Delete(std::string_view tag) {
  std::lock_guard lock(mu_);
  results_.erase(std::string(tag));
  version_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace ostrel::proxycore::adapter
