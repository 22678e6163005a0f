#ifndef OSTREL_INTERNAL_DAEMON_SECRETS_H_
#define OSTREL_INTERNAL_DAEMON_SECRETS_H_

// The replacer of known secrets: one pass over a text, whatever the number
// of secrets. A trie of every secret finds the longest one starting at a
// position; a bitmap of the secrets' first four bytes lets the pass skip,
// with one lookup, every position where none can start.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::daemon {

class SecretReplacer {
 public:
  // Empty texts are ignored.
  explicit SecretReplacer(const std::vector<std::string>& secrets);

  // The text with every known secret shown as "***": scanning from the
  // start, at each position the longest secret that matches there is
  // replaced and the scan goes on after it.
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

  std::int32_t Child(std::int32_t s, unsigned char c) const;
  // The length of the longest secret starting at text[i], 0 when none.
  std::size_t LongestAt(std::string_view text, std::size_t i) const;
  bool MayStart(std::string_view text, std::size_t i) const;

  std::vector<State> states_;
  std::vector<Edge> edges_;
  std::vector<std::uint64_t> starts_;  // bitmap over a hash of the first four bytes
  std::uint32_t shift_ = 0;
  std::size_t shortest_ = 0;
  std::size_t longest_ = 0;
};

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SECRETS_H_
