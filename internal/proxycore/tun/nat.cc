#include "internal/proxycore/tun/nat.h"

namespace ostrel::proxycore::tun {

TcpNat::TcpNat(std::uint16_t first, std::uint16_t last, Clock now)
    : first_(first), last_(last < first ? first : last), now_(std::move(now)), entries_(last_ - first_ + 1u) {}

std::string FlowKey(const Flow& f) {
  std::string k;
  k.reserve(36);
  const auto s = f.src.As16(), d = f.dst.As16();
  k.append(reinterpret_cast<const char*>(s.data()), s.size());
  k.append(reinterpret_cast<const char*>(d.data()), d.size());
  k.push_back(static_cast<char>(f.sport >> 8));
  k.push_back(static_cast<char>(f.sport));
  k.push_back(static_cast<char>(f.dport >> 8));
  k.push_back(static_cast<char>(f.dport));
  return k;
}

void TcpNat::Drop(Entry& e) {
  by_flow_.erase(e.key);
  e = Entry{};
}

std::optional<std::uint16_t> TcpNat::Outgoing(const Flow& flow, bool open) {
  std::string key = FlowKey(flow);
  std::lock_guard l(mu_);
  if (auto it = by_flow_.find(key); it != by_flow_.end()) return it->second;
  if (!open) return std::nullopt;
  const auto now = now_();
  const std::uint32_t n = static_cast<std::uint32_t>(entries_.size());
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t slot = (next_ + i) % n;
    Entry& e = entries_[slot];
    if (e.used && (e.accepted || e.until > now)) continue;
    if (e.used) Drop(e);
    next_ = (slot + 1) % n;
    e.used = true;
    e.flow = flow;
    e.key = key;
    e.until = now + kUnacceptedLife;
    const auto port = static_cast<std::uint16_t>(first_ + slot);
    by_flow_.emplace(std::move(key), port);
    return port;
  }
  return std::nullopt;
}

std::optional<Flow> TcpNat::Reply(std::uint16_t port) {
  if (port < first_ || port > last_) return std::nullopt;
  std::lock_guard l(mu_);
  const Entry& e = entries_[port - first_];
  if (!e.used) return std::nullopt;
  return e.flow;
}

std::optional<Flow> TcpNat::Accept(std::uint16_t port) {
  if (port < first_ || port > last_) return std::nullopt;
  std::lock_guard l(mu_);
  Entry& e = entries_[port - first_];
  if (!e.used) return std::nullopt;
  e.accepted = true;
  return e.flow;
}

void TcpNat::Release(std::uint16_t port) {
  if (port < first_ || port > last_) return;
  std::lock_guard l(mu_);
  Entry& e = entries_[port - first_];
  if (!e.used) return;
  e.accepted = false;
  e.until = now_() + kLinger;
}

void TcpNat::Expire() {
  const auto now = now_();
  std::lock_guard l(mu_);
  for (Entry& e : entries_) {
    if (e.used && !e.accepted && e.until <= now) Drop(e);
  }
}

std::size_t TcpNat::size() const {
  std::lock_guard l(mu_);
  return by_flow_.size();
}

}  // namespace ostrel::proxycore::tun
