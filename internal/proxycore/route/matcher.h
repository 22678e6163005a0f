#ifndef OSTREL_INTERNAL_PROXYCORE_ROUTE_MATCHER_H_
#define OSTREL_INTERNAL_PROXYCORE_ROUTE_MATCHER_H_

// Lookup tables behind the rule conditions: a label trie for domain names
// and sorted range tables for address prefixes. Both are built once and then
// only read, so any number of threads may match at the same time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/netaddr/addr.h"

namespace re2 {
class RE2;
}

namespace ostrel::proxycore::route {

// Lower-cases ASCII letters and cuts one trailing ".". Returns `in` itself
// when nothing changes, else a view of `*buf`.
std::string_view NormalizeHost(std::string_view in, std::string* buf);

// Domain names matched label by label from the right.
class DomainTrie {
 public:
  DomainTrie();
  ~DomainTrie();
  DomainTrie(DomainTrie&&) noexcept;
  DomainTrie& operator=(DomainTrie&&) noexcept;

  // The name itself only.
  void AddExact(std::string_view name);
  // The name and every name below it; a leading "." means names below it only.
  // "example.com" takes "example.com" and "a.example.com", not "badexample.com".
  void AddSuffix(std::string_view suffix);
  // Room for `names` more names of `bytes` bytes in all.
  void Reserve(std::size_t names, std::size_t bytes);

  // Builds the lookup form; call once, after the last Add.
  void Finish();
  // `host` must be normalized (NormalizeHost). An empty host never matches.
  bool Match(std::string_view host) const;
  bool empty() const { return entries_ == 0; }
  std::size_t entries() const { return entries_; }

 private:
  enum Flag : std::uint8_t { kExact = 1, kSuffix = 2, kBelow = 4 };
  struct Node {
    std::uint32_t label_off = 0;
    std::uint32_t first_child = 0;
    std::uint32_t child_count = 0;
    std::uint32_t label_len = 0;
    std::uint8_t flags = 0;
  };
  // A name waiting for Finish: pending_text_[off, off + len).
  struct Pending {
    std::size_t off = 0;
    std::uint32_t len = 0;
    std::uint8_t flag = 0;
  };
  void Add(std::string_view name, std::uint8_t flag);
  const Node* FindChild(const Node& parent, std::string_view label) const;
  std::string_view Label(const Node& n) const { return {labels_.data() + n.label_off, n.label_len}; }

  std::string pending_text_;       // normalized names to add, back to back
  std::vector<Pending> pending_;
  std::vector<Node> nodes_;  // nodes_[0] is the root; children of a node are contiguous, sorted
  std::string labels_;
  std::size_t entries_ = 0;
};

// Destination-name conditions of one rule: exact names, suffixes, keywords
// and regular expressions, any of which may match.
class DomainMatcher {
 public:
  DomainMatcher();
  ~DomainMatcher();
  DomainMatcher(DomainMatcher&&) noexcept;
  DomainMatcher& operator=(DomainMatcher&&) noexcept;

  void AddExact(std::string_view name);
  void AddSuffix(std::string_view suffix);
  void AddKeyword(std::string_view keyword);
  // Room for `names` more exact names or suffixes of `bytes` bytes in all.
  void Reserve(std::size_t names, std::size_t bytes) { trie_.Reserve(names, bytes); }
  // Fails with RE2's message when the expression does not compile.
  failure::Status AddRegex(std::string_view expr);
  void Finish();

  bool empty() const { return trie_.empty() && keywords_.empty() && regexes_.empty(); }
  // `host` normalized; an empty host never matches.
  bool Match(std::string_view host) const;

 private:
  DomainTrie trie_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<re2::RE2>> regexes_;
};

// A set of address prefixes, IPv4 and IPv6 kept apart, as merged sorted ranges.
class PrefixSet {
 public:
  void Add(const netaddr::Prefix& p);
  void Finish();
  bool empty() const { return v4_.empty() && v6_.empty(); }
  // IPv4-mapped IPv6 addresses count as IPv4.
  bool Contains(const netaddr::Addr& a) const;
  std::size_t ranges() const { return v4_.size() + v6_.size(); }

 private:
  using U128 = unsigned __int128;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> v4_;  // [first, last]
  std::vector<std::pair<U128, U128>> v6_;
};

// An "and" or "or" of `rules`, each judged by `match`, inverted when
// `invert`; stops at the first rule that decides.
template <class Rules, class Match>
bool MatchLogical(const Rules& rules, bool and_mode, bool invert, Match match) {
  bool m = and_mode;
  for (const auto& r : rules) {
    if (match(*r) != and_mode) {
      m = !and_mode;
      break;
    }
  }
  return m != invert;
}

}  // namespace ostrel::proxycore::route

#endif  // OSTREL_INTERNAL_PROXYCORE_ROUTE_MATCHER_H_
