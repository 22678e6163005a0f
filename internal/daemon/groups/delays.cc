/*
 * Sorts latency-test errors into classes by their text, and keeps the latest result per name in a
 * map mirrored to a JSON file. Load replaces the map and sets the path later saves go to, so it
 * must come before a Record that should reach the disk. Record merges, forgets, trims and saves
 * under one hold of the mutex, and Within copies entries out under the same mutex. The helpers
 * ending in Locked take no lock and rely on their caller holding it.
 */
#include "internal/daemon/groups/delays.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "internal/safefile/safefile.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::groups {

namespace {

// delays.json: "version" is written as 1 and ignored when read.
struct DelayFile {
  std::int64_t version = 1;
  std::map<std::string, api::NodeDelay> delays;

  static constexpr auto kFields = std::tuple{
      tree::Always("version", &DelayFile::version),
      tree::Always("delays", &DelayFile::delays),
  };
};

struct ReasonWords {
  // The words must be lower-case, because DelayReason lowers the error text before it searches.
  std::string_view code;
  std::vector<std::string_view> words;
};

// Tried in order: a timed-out handshake is a timeout, not a TLS failure.
const std::vector<ReasonWords>& Reasons() {
  static const std::vector<ReasonWords> kReasons{
      {"delay.dns", {"no such host", "lookup ", "server misbehaving"}},
      {"delay.timeout", {"deadline exceeded", "timeout", "timed out"}},
      {"delay.refused", {"connection refused", "actively refused"}},
      {"delay.tls", {"tls:", "x509", "certificate", "handshake"}},
      {"delay.closed", {"eof", "connection reset", "broken pipe", "forcibly closed", "closed"}},
  };
  return kReasons;
}

}  // namespace

std::string DelayReason(std::string_view error) {
  const std::string lower = text::Lower(error);
  for (const auto& r : Reasons()) {
    for (std::string_view w : r.words) {
      if (lower.find(w) != std::string::npos) return std::string(r.code);
    }
  }
  return "delay.failed";
}

void DelayCache::Load(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  // Set before the file is read, so after a missing or damaged file the next Record still knows
  // where to save.
  path_ = path;
  last_.clear();
  if (path.empty()) return;
  auto text = safefile::ReadFile(path);
  if (!text) return;
  auto doc = tree::ReadJSON(*text);
  if (!doc || !doc->is_object()) return;
  auto it = doc->find("delays");
  if (it == doc->end() || !it->is_object()) return;
  // One damaged entry costs only that entry.
  for (const auto& [name, entry] : it->items()) {
    api::NodeDelay d;
    if (tree::DecodeInto(entry, d)) last_[name] = std::move(d);
  }
  TrimLocked();
}

void DelayCache::Record(const std::vector<core::Delay>& results, core::Instant at,
                        const std::set<std::string>* known) {
  std::lock_guard lock(mu_);
  for (const auto& r : results) {
    last_[r.name] = api::NodeDelay{.ms = r.ms, .error = r.error, .error_code = r.error_code, .at = at};
  }
  if (known != nullptr) {
    std::set<std::string> batch;
    for (const auto& r : results) batch.insert(r.name);
    // An entry is dropped only when both sets lack it, so a name tested just now survives even if
    // `known` does not list it.
    std::erase_if(last_, [&](const auto& kv) { return !known->contains(kv.first) && !batch.contains(kv.first); });
  }
  TrimLocked();
  SaveLocked();
}

std::map<std::string, api::NodeDelay> DelayCache::Within(core::Instant now, std::chrono::nanoseconds max_age) const {
  std::lock_guard lock(mu_);
  if (max_age.count() <= 0) return last_;
  std::map<std::string, api::NodeDelay> out;
  for (const auto& [name, d] : last_) {
    // The limit is inclusive: with `now` at 1000 s and a limit of 600 s, a stamp of 400 s stays.
    if (now.at - d.at.at <= max_age) out.emplace(name, d);
  }
  return out;
}

void DelayCache::TrimLocked() {
  if (last_.size() <= kDelayCacheMax) return;
  std::vector<std::pair<core::Instant, std::string_view>> order;
  order.reserve(last_.size());
  for (const auto& [name, d] : last_) order.emplace_back(d.at, name);
  // Newest first; equal times by name.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second < b.second;
  });
  // Copies, because the views in `order` point into keys of last_ that the erase destroys.
  std::vector<std::string> drop;
  // With 2001 entries only index 2000 is dropped, the oldest one.
  for (std::size_t i = kDelayCacheMax; i < order.size(); ++i) drop.emplace_back(order[i].second);
  for (const auto& name : drop) last_.erase(name);
}

void DelayCache::SaveLocked() const {
  if (path_.empty()) return;
  DelayFile file{.version = 1, .delays = last_};
  // Best effort: a failed write leaves the previous file in place.
  (void)safefile::WriteFile(path_, tree::EncodeJSON(file), safefile::WriteOptions{.mode = 0600});
}

}  // namespace ostrel::daemon::groups
