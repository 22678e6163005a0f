#ifndef OSTREL_INTERNAL_CORE_INPROC_SMART_DEST_H_
#define OSTREL_INTERNAL_CORE_INPROC_SMART_DEST_H_

// The smart group's destinations: the key of a connection (a registrable
// domain, a host name, or an address block), the record kept per key, the
// table of the most recently used 2,048 records, and a member's score at
// one destination. No lock of its own: the group's mutex is held.

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/core/inproc/smart_score.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/metadata.h"

namespace ostrel::core::inproc {

// Letters, digits, "-" and "_" in dot-separated labels of 1 to 63 bytes, no
// label starting or ending with "-", at most 253 bytes (one trailing "."
// allowed).
bool IsDomainName(std::string_view s);

// Whether the text holds four fields in a row (split at "." and "-") that
// read as the numbers of an IPv4 address.
bool SmartEmbedsIP(std::string_view text);

// The destination key of a connection; "" when it has none.
std::string SmartDestKey(const proxycore::adapter::Metadata* metadata, const proxycore::adapter::Destination& dest);

struct SmartDest {
  std::string key;
  std::map<int, SmartHistory> hist;  // member -> results at this destination
  int cur = -1;
  SmartTime switched;
  SmartTime used;
  proxycore::adapter::Destination addr;  // of the last TCP dial
  std::string host;                      // the name to probe with; may be empty
  std::map<int, SmartHistory> probe;     // member -> probe results
  std::vector<SmartTime> probes;         // when it was probed lately
  int next = 0;                          // the next challenger to try

  bool HasResults() const;
  bool Probed() const;
  // The member's history here, made (16 results) when missing.
  SmartHistory& HistOf(int member);
  SmartHistory& ProbeOf(int member);
};

using SmartDestPtr = std::shared_ptr<SmartDest>;

// Records by key, most recently used first. A record stays alive while a
// connection's plan holds it, also after it left the table.
class SmartDests {
 public:
  explicit SmartDests(std::size_t max = 2048) : max_(max) {}
  // The record for the key (made when missing), now the most recently used.
  const SmartDestPtr& Get(const std::string& key);
  // Without making or reordering; null when missing.
  SmartDestPtr Find(std::string_view key) const;
  std::size_t Len() const { return order_.size(); }
  // Most recently used first.
  const std::list<SmartDestPtr>& Order() const { return order_; }

 private:
  std::size_t max_;
  std::list<SmartDestPtr> order_;
  std::unordered_map<std::string, std::list<SmartDestPtr>::iterator> by_key_;
};

// A member's score at a destination, from its group-wide score and its
// history there (null: none).
SmartScore SmartDestScore(const SmartScore& group, const SmartHistory* dest, SmartTime now);
// Each member's score at a destination with these histories.
std::vector<SmartScore> SmartDestScores(std::vector<SmartScore> group, const std::map<int, SmartHistory>& hist,
                                        SmartTime now);

}  // namespace ostrel::core::inproc

#endif  // OSTREL_INTERNAL_CORE_INPROC_SMART_DEST_H_
