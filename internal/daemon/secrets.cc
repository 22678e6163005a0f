/*
 * Builds a trie and a hash bitmap from the secrets once, then masks matches in a text with a
 * single left-to-right scan. The constructor grows the trie in temporary maps and flattens it into
 * states_ and edges_, where the children of one state lie side by side. At each position ReplaceIn
 * asks MayStart for a cheap no, and only otherwise has LongestAt walk the trie through Child. The
 * scanning methods are const and only read these tables.
 */
#include "internal/daemon/secrets.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace ostrel::daemon {

namespace {

constexpr std::size_t kPrefix = 4;

// Reads four bytes in the machine's own byte order; memcpy allows any alignment. The pointer must
// have four bytes behind it, which both callers check first.
std::uint32_t Word(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

std::uint32_t Hash(std::uint32_t w, std::uint32_t shift) { return (w * 2654435761u) >> shift; }

}  // namespace

SecretReplacer::SecretReplacer(const std::vector<std::string>& secrets) {
  std::vector<std::map<unsigned char, std::int32_t>> kids(1);
  std::vector<State> states(1);
  std::size_t count = 0;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    ++count;
    longest_ = std::max(longest_, s.size());
    shortest_ = shortest_ == 0 ? s.size() : std::min(shortest_, s.size());
    std::int32_t at = 0;
    for (unsigned char c : s) {
      auto it = kids[at].find(c);
      if (it == kids[at].end()) {
        const auto next = static_cast<std::int32_t>(states.size());
        // Linked before kids grows, since growth may move the maps; at is an index, so it stays
        // usable.
        kids[at].emplace(c, next);
        kids.emplace_back();
        states.emplace_back();
        at = next;
      } else {
        at = it->second;
      }
    }
    states[at].terminal = true;
  }
  for (std::size_t s = 0; s < states.size(); ++s) {
    states[s].first = static_cast<std::uint32_t>(edges_.size());
    states[s].count = static_cast<std::uint32_t>(kids[s].size());
    // The map yields its bytes in ascending order, which the binary search in Child relies on.
    for (const auto& [c, to] : kids[s]) edges_.push_back(Edge{c, to});
  }
  states_ = std::move(states);
  // About 64 bits per secret keeps false hits rare; at least 2^16 bits.
  const std::uint32_t bits = std::clamp<std::uint32_t>(std::bit_ceil(static_cast<std::uint32_t>(count * 64 + 1)),
                                                       1u << 16, 1u << 26);
  // Hash keeps the top bits of its product: 2000 secrets give 128001, rounded up to 2^17, so
  // shift_ is 15 and a hash stays below 131072.
  shift_ = 32 - static_cast<std::uint32_t>(std::countr_zero(bits));
  starts_.assign(bits / 64, 0);
  for (const auto& s : secrets) {
    if (s.size() < kPrefix) continue;
    const std::uint32_t h = Hash(Word(s.data()), shift_);
    starts_[h >> 6] |= std::uint64_t{1} << (h & 63);
  }
}

std::int32_t SecretReplacer::Child(std::int32_t s, unsigned char c) const {
  const State& st = states_[s];
  const Edge* begin = edges_.data() + st.first;
  const Edge* end = begin + st.count;
  if (st.count <= 8) {
    for (const Edge* e = begin; e != end; ++e) {
      if (e->byte == c) return e->to;
    }
    return -1;
  }
  const Edge* e = std::lower_bound(begin, end, c, [](const Edge& x, unsigned char b) { return x.byte < b; });
  return e != end && e->byte == c ? e->to : -1;
}

bool SecretReplacer::MayStart(std::string_view text, std::size_t i) const {
  if (shortest_ < kPrefix) return true;  // the bitmap only knows four-byte starts
  // Here every secret has at least four bytes, so a shorter tail cannot hold one.
  if (text.size() - i < kPrefix) return false;
  const std::uint32_t h = Hash(Word(text.data() + i), shift_);
  return (starts_[h >> 6] >> (h & 63)) & 1;
}

std::size_t SecretReplacer::LongestAt(std::string_view text, std::size_t i) const {
  std::size_t best = 0;
  std::int32_t s = 0;
  for (std::size_t j = i; j < text.size(); ++j) {
    s = Child(s, static_cast<unsigned char>(text[j]));
    if (s < 0) break;
    // Notes this end and walks on for a longer one: with "ab" and "abcd" as secrets, the text
    // "abcx" stops at x and yields 2.
    if (states_[s].terminal) best = j + 1 - i;
  }
  return best;
}

bool SecretReplacer::ReplaceIn(std::string& text) const {
  if (shortest_ == 0) return false;
  std::string out;
  std::size_t done = 0;
  bool any = false;
  const std::string_view in(text);
  for (std::size_t i = 0; i + shortest_ <= in.size();) {
    std::size_t len = 0;
    if (MayStart(in, i)) len = LongestAt(in, i);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!any) {
      out.reserve(in.size());
      any = true;
    }
    // Copies the plain stretch between the previous match and this one; it is empty when two
    // secrets stand back to back.
    out.append(in.substr(done, i - done));
    out += "***";
    i += len;
    done = i;
  }
  if (!any) return false;
  out.append(in.substr(done));
  text = std::move(out);
  return true;
}

std::string SecretReplacer::Replace(std::string_view text) const {
  std::string out(text);
  ReplaceIn(out);
  return out;
}

}  // namespace ostrel::daemon
