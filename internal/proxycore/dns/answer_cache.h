#ifndef OSTREL_INTERNAL_PROXYCORE_DNS_ANSWER_CACHE_H_
#define OSTREL_INTERNAL_PROXYCORE_DNS_ANSWER_CACHE_H_

// Replies kept for their TTL, least recently used first out. Thread-safe:
// the keys are spread over shards, each with its own lock.
//
// Optimistic use: once a reply has expired it may still be answered for a
// while (with a short TTL) while a fresh one is fetched, as RFC 8767
// describes for stale data.

#include <array>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/proxycore/dns/message.h"

namespace ostrel::proxycore::dns {

class AnswerCache {
 public:
  using Clock = std::chrono::steady_clock;

  // TTL of a stale answer, and how long after expiry one may be given.
  static constexpr std::uint32_t kStaleTTL = 30;
  static constexpr std::chrono::seconds kStaleFor{24 * 3600};

  // About `capacity` entries (each shard takes a quarter more than its even
  // share); `never_expire`: entries stay fresh until pushed out.
  AnswerCache(std::size_t capacity, bool never_expire);

  struct Hit {
    Bytes reply;  // TTLs aged (or kStaleTTL when stale); the ID is the stored one
    bool stale = false;
  };
  // `allow_stale`: an expired entry within kStaleFor is returned as stale.
  std::optional<Hit> Get(std::string_view key, bool allow_stale, Clock::time_point now = Clock::now());
  void Put(std::string key, Bytes reply, std::uint32_t ttl, Clock::time_point now = Clock::now());
  void Clear();
  std::size_t size() const;

  // The key of a question asked of a server: its name, type and class, and
  // the server's tag.
  static std::string Key(const Question& q, std::string_view server);

 private:
  struct Entry {
    std::string key;
    Bytes reply;
    Clock::time_point stored;
    Clock::time_point expires;
  };
  struct Shard {
    mutable std::mutex mu;
    std::list<Entry> lru;  // most recent first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index;
  };
  static constexpr std::size_t kShards = 16;

  Shard& ShardOf(std::string_view key);

  std::size_t per_shard_;
  bool never_expire_;
  std::array<Shard, kShards> shards_;
};

}  // namespace ostrel::proxycore::dns

#endif  // OSTREL_INTERNAL_PROXYCORE_DNS_ANSWER_CACHE_H_
