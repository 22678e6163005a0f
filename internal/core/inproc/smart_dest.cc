/*
 * Sorts connections by where they go and scores the group's members for each such place.
 * SmartDestKey reduces a host name or address to a key, SmartDests finds or makes the shared
 * record for that key, and the per-member histories in the record let SmartDestScores adjust the
 * group-wide scores. Records sit in a list ordered by use with a map of iterators into it, and
 * both must change together.
 */
#include "internal/core/inproc/smart_dest.h"

#include <libpsl.h>

#include <charconv>

#include "internal/core/inproc/boxcontext.h"
#include "internal/core/inproc/logbridge.h"
#include "internal/netaddr/addr.h"
#include "internal/text/text.h"

namespace ostrel::core::inproc {

namespace {

constexpr int kV4Block = 24;
constexpr int kV6Block = 48;
constexpr auto kDestFailureFresh = std::chrono::minutes(5);

// The newest list on the system (Debian's publicsuffix), else libpsl's own.
const psl_ctx_t* PublicSuffixes() {
  static const psl_ctx_t* ctx = psl_latest(nullptr);
  return ctx != nullptr ? ctx : psl_builtin();
}

bool AddressField(std::string_view f) {
  // The length limit also keeps from_chars from overflowing. Leading zeros pass, so "007" counts,
  // while "256" and "1a" do not.
  if (f.empty() || f.size() > 3) return false;
  int v = 0;
  auto [p, ec] = std::from_chars(f.data(), f.data() + f.size(), v);
  return ec == std::errc() && p == f.data() + f.size() && v >= 0 && v <= 255;
}

}  // namespace

bool IsDomainName(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  std::size_t label = 0;
  // Starting as if after a dot makes a leading "." or "-" fail the same checks as one inside the
  // name.
  char prev = '.';
  for (char c : s) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '.') {
      if (prev == '.' || prev == '-') return false;
      label = 0;
    } else if (c == '-') {
      if (prev == '.') return false;
      ++label;
    } else if (alnum) {
      ++label;
    } else {
      return false;
    }
    if (label > 63) return false;
    prev = c;
  }
  return prev != '-';
}

// In "ip-10-0-0-1." the field "ip" resets the run, 10, 0 and 0 raise it to 3, and 1 completes the
// four. Empty fields neither count nor reset.
bool SmartEmbedsIP(std::string_view text) {
  int run = 0;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t j = text.find_first_of(".-", i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view f = text.substr(i, j - i);
    i = j + 1;
    if (f.empty()) continue;
    if (!AddressField(f)) {
      run = 0;
      continue;
    }
    if (run == 3) return true;
    ++run;
  }
  return false;
}

std::string SmartDestKey(const proxycore::adapter::Metadata* m, const proxycore::adapter::Destination& dest) {
  std::string host;
  if (m != nullptr && !m->Host().empty()) {
    host = m->Host();
  } else if (dest.IsDomain() && IsDomainName(dest.domain)) {
    host = dest.domain;
  }
  if (!host.empty()) {
    host = text::AsciiLower(host);
    if (host.back() == '.') host.pop_back();
    const char* reg = psl_registrable_domain(PublicSuffixes(), host.c_str());
    // Null when the host has no registrable part, for example when it is a public suffix itself;
    // the whole host is then the key.
    if (reg == nullptr) return host;
    std::string_view domain(reg);
    if (WildcardDNSDomains().contains(domain)) return host;
    std::string_view front(host);
    if (front.ends_with(domain)) front.remove_suffix(domain.size());
    if (SmartEmbedsIP(front)) return host;
    return std::string(domain);
  }
  if (dest.ip.IsValid()) {
    netaddr::Addr a = Unmapped(dest.ip);
    return netaddr::Prefix(a, a.Is4() ? kV4Block : kV6Block).Masked().String();
  }
  return {};
}

bool SmartDest::HasResults() const {
  for (const auto& [i, h] : hist) {
    if (!h.results.empty()) return true;
  }
  return false;
}

bool SmartDest::Probed() const {
  for (const auto& [i, h] : probe) {
    if (!h.results.empty()) return true;
  }
  return false;
}

SmartHistory& SmartDest::HistOf(int member) {
  auto [it, made] = hist.try_emplace(member);
  // The limit is set only on creation; later calls return the same history untouched.
  if (made) it->second.limit = kSmartDestResults;
  return it->second;
}

SmartHistory& SmartDest::ProbeOf(int member) {
  auto [it, made] = probe.try_emplace(member);
  if (made) it->second.limit = kSmartProbeResults;
  return it->second;
}

const SmartDestPtr& SmartDests::Get(const std::string& key) {
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    // splice moves the node without invalidating iterators, so the one in by_key_ stays good.
    order_.splice(order_.begin(), order_, it->second);
    return order_.front();
  }
  auto d = std::make_shared<SmartDest>();
  d->key = key;
  order_.push_front(std::move(d));
  by_key_.emplace(key, order_.begin());
  while (order_.size() > max_) {
    // The map entry goes first because its key is read from the record that pop_back releases.
    by_key_.erase(order_.back()->key);
    order_.pop_back();
  }
  return order_.front();
}

SmartDestPtr SmartDests::Find(std::string_view key) const {
  auto it = by_key_.find(std::string(key));
  return it == by_key_.end() ? nullptr : *it->second;
}

SmartScore SmartDestScore(const SmartScore& g, const SmartHistory* d, SmartTime now) {
  if (d == nullptr || d->results.empty()) return g;
  SmartScore s = d->Score(now);
  // Tested before Few(), so even a single failure less than five minutes old marks the member down
  // here.
  if (d->failures >= 1 && now - d->results.back().at < kDestFailureFresh) {
    s.down = true;
    s.down_code = "failures";
    s.why = "connection failed for this destination";
  } else if (s.Few()) {
    s = g;
  }
  // A member down for the whole group is down at each destination, and the group's reason replaces
  // the local one.
  if (g.down) {
    s.down = true;
    s.down_code = g.down_code;
    s.why = g.why;
  }
  return s;
}

std::vector<SmartScore> SmartDestScores(std::vector<SmartScore> scores, const std::map<int, SmartHistory>& hist,
                                        SmartTime now) {
  for (const auto& [i, h] : hist) {
    // Histories may name members beyond the current scores; those are skipped.
    if (i >= 0 && static_cast<std::size_t>(i) < scores.size()) {
      scores[static_cast<std::size_t>(i)] = SmartDestScore(scores[static_cast<std::size_t>(i)], &h, now);
    }
  }
  return scores;
}

}  // namespace ostrel::core::inproc
