#include "internal/proxycore/dns/fakeip.h"

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

namespace {

using U128 = unsigned __int128;

U128 Value(const netaddr::Addr& a) {
  U128 v = 0;
  for (int i = 0; i < a.BitLen() / 8; ++i) v = (v << 8) | a.data()[i];
  return v;
}

// "198.18.0.5" -> the value, when it reads as an address of the right family.
std::optional<U128> ParseValue(const std::string& text, bool v6) {
  auto a = netaddr::Addr::Parse(text);
  if (!a || a->Is6() != v6) return std::nullopt;
  return Value(*a);
}

}  // namespace

FakeIPTransport::FakeIPTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions options)
    : Transport(ctx, std::move(logger), std::move(options)) {
  for (auto [pool, text, v6] : {std::tuple{&v4_, &options_.inet4_range, false}, {&v6_, &options_.inet6_range, true}}) {
    if (text->empty()) continue;
    auto p = netaddr::Prefix::Parse(*text);
    if (!p) continue;  // checked when the options were read
    netaddr::Prefix m = p->Masked();
    int width = m.addr().BitLen();
    int host_bits = width - m.Bits();
    U128 base = Value(m.addr());
    U128 size_mask = host_bits >= 128 ? ~U128{0} : ((U128{1} << host_bits) - 1);
    pool->enabled = true;
    pool->v6 = v6;
    pool->range = m.String();
    // The network address is never handed out, nor an IPv4 broadcast address.
    pool->first = base + 1;
    pool->last = v6 ? (base | size_mask) : (base | size_mask) - 1;
    pool->next = pool->first;
  }
}

netaddr::Addr FakeIPTransport::ToAddr(const Pool& p, U128 v) {
  if (!p.v6) {
    return netaddr::Addr::V4({static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                              static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xff);
    v >>= 8;
  }
  return netaddr::Addr::V6(b);
}

std::optional<U128> FakeIPTransport::ToValue(const Pool& p, const netaddr::Addr& a) {
  if (!p.enabled || a.Is6() != p.v6 || !a.IsValid()) return std::nullopt;
  U128 v = Value(a);
  if (v < p.first || v > p.last) return std::nullopt;
  return v;
}

failure::Status FakeIPTransport::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  if (auto s = Transport::Start(stage, scope); !s) return s;
  if (stage == adapter::StartStage::kStart && store_ != nullptr && store_->IsOpen()) return LoadStore();
  return {};
}

failure::Status FakeIPTransport::LoadStore() {
  OSTREL_TRY_ASSIGN(auto entries, store_->LoadFakeIP());
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries) {
    for (Pool* p : {&v4_, &v6_}) {
      auto v = ToValue(*p, e.addr);
      if (!v || e.domain.empty()) continue;
      if (auto old = p->by_name.find(e.domain); old != p->by_name.end()) p->by_addr.erase(old->second);
      p->by_addr[*v] = e.domain;
      p->by_name[e.domain] = *v;
      ++n;
    }
  }
  for (Pool* p : {&v4_, &v6_}) {
    if (!p->enabled) continue;
    if (auto next = store_->LoadFakeIPMeta("next:" + p->range)) {
      if (auto v = ParseValue(*next, p->v6); v && *v >= p->first && *v <= p->last) p->next = *v;
    }
  }
  log_.Info("restored {} fake-IP mappings", n);
  return {};
}

std::optional<netaddr::Addr> FakeIPTransport::Address(const std::string& name, bool v6) {
  std::unique_lock<std::mutex> lock(mu_);
  Pool& p = v6 ? v6_ : v4_;
  if (!p.enabled) return std::nullopt;
  if (auto it = p.by_name.find(name); it != p.by_name.end()) return ToAddr(p, it->second);
  U128 v = p.next;
  p.next = v >= p.last ? p.first : v + 1;
  // Past the end of the range the oldest names give their addresses back.
  if (auto old = p.by_addr.find(v); old != p.by_addr.end()) {
    p.by_name.erase(old->second);
    p.by_addr.erase(old);
  }
  p.by_addr[v] = name;
  p.by_name[name] = v;
  netaddr::Addr addr = ToAddr(p, v);
  std::string next = ToAddr(p, p.next).String();
  std::string cursor_key = "next:" + p.range;
  lock.unlock();
  if (store_ != nullptr && store_->IsOpen()) {
    if (auto s = store_->StoreFakeIP(addr, name, cursor_key, next); !s) {
      log_.Warn("fake IP {} for {}: not stored: {}", addr.String(), name, s.error().message);
    }
  }
  return addr;
}

std::optional<std::string> FakeIPTransport::Lookup(const netaddr::Addr& addr) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const Pool* p : {&v4_, &v6_}) {
    auto v = ToValue(*p, addr);
    if (!v) continue;
    auto it = p->by_addr.find(*v);
    if (it != p->by_addr.end()) return it->second;
  }
  return std::nullopt;
}

bool FakeIPTransport::Contains(const netaddr::Addr& addr) const {
  return ToValue(v4_, addr).has_value() || ToValue(v6_, addr).has_value();
}

Awaitable<failure::Result<Bytes>> FakeIPTransport::Exchange(Executor, std::span<const std::uint8_t> query) {
  auto q = ParseQuestion(query);
  if (!q) co_return std::unexpected(q.error());
  if (q->klass != kClassIN || (q->type != kTypeA && q->type != kTypeAAAA) || q->name.empty()) {
    co_return Reply(query, kNoError);
  }
  auto addr = Address(q->name, q->type == kTypeAAAA);
  if (!addr) co_return Reply(query, kNoError);
  co_return AddressReply(query, {*addr}, kTTL);
}

}  // namespace ostrel::proxycore::dns
