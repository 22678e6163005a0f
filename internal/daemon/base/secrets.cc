#include "internal/daemon/base/secrets.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <tuple>

namespace ostrel::daemon {

namespace {

constexpr std::size_t kGram = 4;
constexpr std::string_view kMask = "***";
// Probes at most this many positions apart: past that, the bits set and
// the starts tried per hit grow faster than the scanning shrinks.
constexpr std::size_t kMaxStride = 8;

std::uint32_t Word(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

void SecretReplacer::Grams::Size(std::size_t entries, std::size_t bits_per_entry, std::uint32_t multiplier) {
  multiplier_ = multiplier;
  const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(entries * bits_per_entry + 1, 1u << 26));
  const std::uint32_t bits = std::clamp<std::uint32_t>(std::bit_ceil(want), 1u << 16, 1u << 26);
  shift_ = 32 - static_cast<std::uint32_t>(std::countr_zero(bits));
  words_.assign(bits / 64, 0);
}

void SecretReplacer::Grams::Add(std::uint32_t gram) {
  const std::uint32_t h = (gram * multiplier_) >> shift_;
  words_[h >> 6] |= std::uint64_t{1} << (h & 63);
}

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
    for (const auto& [c, to] : kids[s]) edges_.push_back(Edge{c, to});
  }
  states_ = std::move(states);
  root_.fill(-1);
  for (const auto& [c, to] : kids[0]) root_[c] = to;
  if (shortest_ < kGram) return;

  stride_ = std::min(shortest_ - kGram + 1, kMaxStride);
  // About 64 bits per start and 32 per probed group keep false hits rare.
  starts_.Size(count, 64, 0x85EBCA77u);
  grams_.Size(count * stride_, 32, 0x9E3779B1u);
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    starts_.Add(Word(s.data()));
    for (std::size_t o = 0; o < stride_; ++o) grams_.Add(Word(s.data() + o));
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

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsLetterOrDigit(char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }

}  // namespace

std::size_t SecretReplacer::LongestAt(std::string_view text, std::size_t i) const {
  if (i >= text.size()) return 0;
  std::int32_t s = root_[static_cast<unsigned char>(text[i])];
  if (s < 0) return 0;
  // A secret of letters alone may be an ordinary word: it counts only where
  // no letter or digit touches it.
  const bool joined_before = i > 0 && IsLetterOrDigit(text[i - 1]);
  bool letters = IsLetter(text[i]);
  auto whole = [&](std::size_t end) {
    return !letters || !(joined_before || (end < text.size() && IsLetterOrDigit(text[end])));
  };
  std::size_t best = states_[s].terminal && whole(i + 1) ? 1 : 0;
  for (std::size_t j = i + 1; j < text.size(); ++j) {
    s = Child(s, static_cast<unsigned char>(text[j]));
    if (s < 0) break;
    letters = letters && IsLetter(text[j]);
    if (states_[s].terminal && whole(j + 1)) best = j + 1 - i;
  }
  return best;
}

std::pair<std::size_t, std::size_t> SecretReplacer::Next(std::string_view text, std::size_t from) const {
  const std::size_t n = text.size();
  if (stride_ == 0) {
    for (std::size_t p = from; p + shortest_ <= n; ++p) {
      if (const std::size_t len = LongestAt(text, p)) return {p, len};
    }
    return {std::string_view::npos, 0};
  }
  const char* data = text.data();
  // A secret starting at p has its group at offset j - p < stride_ seen by
  // the one probe j in [p, p + stride_); that group ends inside the secret,
  // so probes stop where four bytes no longer fit.
  for (std::size_t j = from; j + kGram <= n; j += stride_) {
    if (!grams_.Has(Word(data + j))) [[likely]] continue;
    for (std::size_t p = j == from ? j : j + 1 - stride_; p <= j; ++p) {
      if (p + shortest_ > n) break;
      if (!starts_.Has(Word(data + p))) continue;
      if (const std::size_t len = LongestAt(text, p)) return {p, len};
    }
  }
  return {std::string_view::npos, 0};
}

bool SecretReplacer::ReplaceIn(std::string& text) const {
  if (shortest_ == 0) return false;
  auto [at, len] = Next(text, 0);
  if (at == std::string_view::npos) return false;
  if (shortest_ < kMask.size()) {
    // A replacement may be longer than the secret: build a new text.
    const std::string_view in(text);
    std::string out;
    out.reserve(in.size() + kMask.size());
    std::size_t done = 0;
    for (; at != std::string_view::npos; std::tie(at, len) = Next(in, done)) {
      out.append(in.substr(done, at - done));
      out += kMask;
      done = at + len;
    }
    out.append(in.substr(done));
    text = std::move(out);
    return true;
  }
  // Every replacement is at most as long as its secret, so the text is
  // rewritten in place: what is written never passes what is yet to scan.
  char* data = text.data();
  std::size_t put = 0;
  std::size_t done = 0;
  for (; at != std::string_view::npos; std::tie(at, len) = Next(text, done)) {
    std::memmove(data + put, data + done, at - done);
    put += at - done;
    std::memcpy(data + put, kMask.data(), kMask.size());
    put += kMask.size();
    done = at + len;
  }
  std::memmove(data + put, data + done, text.size() - done);
  text.resize(put + text.size() - done);
  return true;
}

std::string SecretReplacer::Replace(std::string_view text) const {
  std::string out(text);
  ReplaceIn(out);
  return out;
}

}  // namespace ostrel::daemon
