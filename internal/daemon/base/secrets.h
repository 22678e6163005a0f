#ifndef OSTREL_INTERNAL_DAEMON_BASE_SECRETS_H_
#define OSTREL_INTERNAL_DAEMON_BASE_SECRETS_H_

// The replacer of known secrets: one pass over a text, whatever the number
// of secrets. A trie of every secret finds the longest one starting at a
// position. When every secret has at least four bytes, the pass only looks
// at every k-th position (k the shortest length less three, at most
// eight): any secret that starts within the k positions before such a probe
// has its four bytes at the probe among the four-byte groups at the
// secrets' first k offsets, which a bitmap knows. A hit tries the k
// starts it covers, each first against a bitmap of the secrets' first
// four bytes, so the trie is walked only where a secret likely begins.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::daemon {

class SecretReplacer {
 public:
  // Empty texts are ignored.
  explicit SecretReplacer(const std::vector<std::string>& secrets);

  // The text with every known secret shown as "***": scanning from the
  // start, at each position the longest secret that matches there is
  // replaced and the scan goes on after it. A secret made of letters alone
  // matches only where no letter or digit stands right before or after it,
  // so that a password that is an ordinary word leaves longer words alone.
  std::string Replace(std::string_view text) const;
  // The same in place; false when nothing matched (the text is unchanged).
  bool ReplaceIn(std::string& text) const;

  std::size_t Longest() const { return longest_; }

 private:
  struct State {
    std::uint32_t first = 0;  // children in edges_[first, first + count), sorted by byte
    std::uint32_t count = 0;
    bool terminal = false;
  };
  struct Edge {
    unsigned char byte;
    std::int32_t to;
  };
  // A set of four-byte groups by one hash bit each: no false misses.
  class Grams {
   public:
    // `multiplier` (odd) tells the hash apart from other sets' so that
    // their false hits are not the same texts.
    void Size(std::size_t entries, std::size_t bits_per_entry, std::uint32_t multiplier);
    void Add(std::uint32_t gram);
    bool Has(std::uint32_t gram) const {
      const std::uint32_t h = (gram * multiplier_) >> shift_;
      return (words_[h >> 6] >> (h & 63)) & 1;
    }

   private:
    std::vector<std::uint64_t> words_;
    std::uint32_t multiplier_ = 1;
    std::uint32_t shift_ = 32;
  };

  std::int32_t Child(std::int32_t s, unsigned char c) const;
  // The length of the longest secret starting at text[i], 0 when none.
  std::size_t LongestAt(std::string_view text, std::size_t i) const;
  // The first position at or after `from` where a secret starts and the
  // length of the longest one there; {npos, 0} when none does.
  std::pair<std::size_t, std::size_t> Next(std::string_view text, std::size_t from) const;

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::array<std::int32_t, 256> root_;  // the root's children by byte, -1 for none
  Grams starts_;                       // every secret's first four bytes
  Grams grams_;                        // the four bytes at each of every secret's first stride_ offsets
  std::size_t stride_ = 0;             // 0: a secret is shorter than four bytes, every position is tried
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_BASE_SECRETS_H_
