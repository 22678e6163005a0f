#include "internal/proxycore/dns/answer_cache.h"

#include <functional>

namespace ostrel::proxycore::dns {

AnswerCache::AnswerCache(std::size_t capacity, bool never_expire)
    // A quarter more per shard than an even split: names do not spread evenly.
    : per_shard_(std::max<std::size_t>(4, (capacity + capacity / 4 + kShards - 1) / kShards)),
      never_expire_(never_expire) {}

AnswerCache::Shard& AnswerCache::ShardOf(std::string_view key) {
  return shards_[std::hash<std::string_view>{}(key) % kShards];
}

std::string AnswerCache::Key(const Question& q, std::string_view server) {
  std::string k;
  k.reserve(q.name.size() + 6 + server.size());
  k.append(q.name);
  k.push_back('\0');
  k.push_back(static_cast<char>(q.type >> 8));
  k.push_back(static_cast<char>(q.type));
  k.push_back(static_cast<char>(q.klass >> 8));
  k.push_back(static_cast<char>(q.klass));
  k.append(server);
  return k;
}

std::optional<AnswerCache::Hit> AnswerCache::Get(std::string_view key, bool allow_stale, Clock::time_point now) {
  Shard& s = ShardOf(key);
  Hit hit;
  Clock::time_point stored;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    auto it = s.index.find(key);
    if (it == s.index.end()) return std::nullopt;
    Entry& e = *it->second;
    if (!never_expire_ && now >= e.expires) {
      if (!allow_stale || now - e.expires >= kStaleFor) {
        if (now - e.expires >= kStaleFor) {
          s.lru.erase(it->second);
          s.index.erase(it);
        }
        return std::nullopt;
      }
      hit.stale = true;
    }
    s.lru.splice(s.lru.begin(), s.lru, it->second);
    hit.reply = e.reply;
    stored = e.stored;
  }
  if (hit.stale) {
    RewriteTTL(hit.reply, kStaleTTL);
  } else if (!never_expire_) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - stored).count();
    if (elapsed > 0) AgeTTL(hit.reply, static_cast<std::uint32_t>(elapsed), 1);
  }
  return hit;
}

void AnswerCache::Put(std::string key, Bytes reply, std::uint32_t ttl, Clock::time_point now) {
  Shard& s = ShardOf(key);
  std::lock_guard<std::mutex> lock(s.mu);
  if (auto it = s.index.find(key); it != s.index.end()) {
    s.lru.erase(it->second);
    s.index.erase(it);
  }
  s.lru.push_front(Entry{std::move(key), std::move(reply), now, now + std::chrono::seconds(ttl)});
  s.index.emplace(s.lru.front().key, s.lru.begin());
  while (s.lru.size() > per_shard_) {
    s.index.erase(s.lru.back().key);
    s.lru.pop_back();
  }
}

void AnswerCache::Clear() {
  for (auto& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    s.index.clear();
    s.lru.clear();
  }
}

std::size_t AnswerCache::size() const {
  std::size_t n = 0;
  for (const auto& s : shards_) {
    std::lock_guard<std::mutex> lock(s.mu);
    n += s.lru.size();
  }
  return n;
}

}  // namespace ostrel::proxycore::dns
