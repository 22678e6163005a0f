#ifndef OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_LOOKUP_H_
#define OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_LOOKUP_H_

// ECH configs from DNS, for an outbound that asks for ECH without giving
// them: the "ech" parameter of the name's HTTPS record. The source (the
// instance's DNS router) is handed in; a cache per name keeps what it
// found, or that it found nothing, for the record's TTL.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/async.h"

namespace ostrel::proxycore::utls::ech {

// What a name publishes: its ECHConfigList (empty when it has no HTTPS
// record or none with "ech") and how long that answer may be kept.
struct Published {
  std::vector<std::uint8_t> configs;
  std::chrono::seconds ttl{0};
};

class ConfigSource {
 public:
  virtual ~ConfigSource() = default;
  // Asks the HTTPS record of `name`. A failed query (a timeout, SERVFAIL)
  // is a failure, not an empty answer.
  virtual Awaitable<failure::Result<Published>> FetchEchConfigs(Executor executor, std::string name) = 0;
};

// Per-name cache over a source. Thread-safe; shared by the connections of
// one outbound.
class ConfigCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `source` is asked for the source at each miss (the DNS router is made
  // after the outbounds); it may return null: then lookups fail. `clock`
  // defaults to steady_clock.
  explicit ConfigCache(std::function<ConfigSource*()> source, Clock clock = {});

  // The configs `name` publishes (empty: none), from the cache while the
  // last answer's TTL lasts.
  Awaitable<failure::Result<std::vector<std::uint8_t>>> Get(Executor executor, std::string name);

  // Answers are kept at least this long, so a TTL of 0 does not make every
  // dial a query, and at most a day.
  static constexpr std::chrono::seconds kMinTTL{10};
  static constexpr std::chrono::seconds kMaxTTL{86400};

 private:
  struct Entry {
    std::vector<std::uint8_t> configs;
    std::chrono::steady_clock::time_point until;
  };
  std::function<ConfigSource*()> source_;
  Clock clock_;
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ostrel::proxycore::utls::ech

#endif  // OSTREL_INTERNAL_PROXYCORE_UTLS_ECH_LOOKUP_H_
