#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_FAKEIP_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_FAKEIP_H_

// The "fakeip" DNS server: every name asked for gets an address of its own
// from "inet4_range" (A) or "inet6_range" (AAAA), the same one each time;
// connections to such an address are then routed by the name. Other query
// types, and AAAA without an IPv6 range, get an empty answer.
//
// Addresses are handed out in order and, once a range is used up, taken
// back from the oldest names. With the cache file's "store_fakeip" every
// mapping is written as it is made and read back at start.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/cache/cache_file.h"
#include "internal/proxycore/dns/transport.h"

namespace ostrel::proxycore::dns {

class FakeIPTransport final : public Transport {
 public:
  // TTL of fake answers (a rule's "rewrite_ttl" may change it).
  static constexpr std::uint32_t kTTL = 1;

  FakeIPTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions options);

  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override;
  Awaitable<failure::Result<Bytes>> Exchange(Executor executor, std::span<const std::uint8_t> query) override;

  // The store to keep mappings in (null: none). Set before the start.
  void SetStore(cache::CacheFile* store) { store_ = store; }

  // The name behind a fake address, if it is one of ours.
  std::optional<std::string> Lookup(const netaddr::Addr& addr) const;
  bool Contains(const netaddr::Addr& addr) const;
  // The address of `name` (lower case, no trailing dot), allocated when new.
  std::optional<netaddr::Addr> Address(const std::string& name, bool v6);

 private:
  struct Pool {
    bool enabled = false;
    bool v6 = false;
    unsigned __int128 first = 0;  // first and last address handed out
    unsigned __int128 last = 0;
    unsigned __int128 next = 0;
    std::string range;  // the range text, names the cursor in the store
    std::unordered_map<std::string, unsigned __int128> by_name;
    std::map<unsigned __int128, std::string> by_addr;
  };

  failure::Status LoadStore();
  static netaddr::Addr ToAddr(const Pool& p, unsigned __int128 v);
  static std::optional<unsigned __int128> ToValue(const Pool& p, const netaddr::Addr& a);

  mutable std::mutex mu_;
  Pool v4_, v6_;
  cache::CacheFile* store_ = nullptr;
};

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_FAKEIP_H_
