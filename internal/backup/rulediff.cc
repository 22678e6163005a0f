#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/backup/backup.h"

namespace ostrel::backup {
namespace internal {
namespace {

// Lines as numbers, equal exactly when the lines are: the diff compares
// integers, not texts.
using Lines = std::span<const int>;

// One row of longest-common-subsequence lengths of `a` against the first
// (forward) or last (backward) j lines of `b`, in one row of memory.
template <bool kForward>
std::vector<int> LcsRowIn(Lines a, Lines b) {
  std::vector<int> row(b.size() + 1, 0);
  const std::size_t na = a.size(), nb = b.size();
  int* r = row.data();
  for (std::size_t ii = 0; ii < na; ++ii) {
    const int line = kForward ? a[ii] : a[na - 1 - ii];
    int diag = 0;
    for (std::size_t j = 0; j < nb; ++j) {
      const int other = kForward ? b[j] : b[nb - 1 - j];
      const int old = r[j + 1];
      r[j + 1] = line == other ? diag + 1 : std::max(r[j], old);
      diag = old;
    }
  }
  return row;
}

// One row as LcsRowIn computes it, by the bit-parallel method of Allison and
// Dix with Hyyro's update: bit j of `v` is 0 where the row steps up at j + 1.
// Rows of long lists take a word per 64 lines instead of a step per line.
template <bool kForward>
std::vector<int> LcsRowBits(Lines a, Lines b) {
  const std::size_t na = a.size(), nb = b.size(), words = (nb + 63) / 64;
  // The positions of each line in b, in the order of the row.
  std::vector<std::pair<int, int>> at;
  at.reserve(nb);
  for (std::size_t j = 0; j < nb; ++j) at.emplace_back(kForward ? b[j] : b[nb - 1 - j], static_cast<int>(j));
  std::sort(at.begin(), at.end());
  std::vector<std::uint64_t> v(words, ~std::uint64_t{0}), match(words, 0);
  for (std::size_t ii = 0; ii < na; ++ii) {
    const int line = kForward ? a[ii] : a[na - 1 - ii];
    auto [lo, hi] = std::equal_range(at.begin(), at.end(), std::pair{line, -1},
                                     [](const auto& x, const auto& y) { return x.first < y.first; });
    if (lo == hi) continue;  // a line b lacks leaves the row as it is
    for (auto it = lo; it != hi; ++it) match[it->second / 64] |= std::uint64_t{1} << (it->second % 64);
    unsigned char carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t u = v[w] & match[w];
      std::uint64_t sum;
      unsigned char c1 = __builtin_add_overflow(v[w], u, &sum);
      unsigned char c2 = __builtin_add_overflow(sum, static_cast<std::uint64_t>(carry), &sum);
      carry = c1 | c2;
      v[w] = sum | (v[w] & ~match[w]);
    }
    for (auto it = lo; it != hi; ++it) match[it->second / 64] = 0;
  }
  std::vector<int> row(nb + 1, 0);
  for (std::size_t j = 0; j < nb; ++j) row[j + 1] = row[j] + !((v[j / 64] >> (j % 64)) & 1);
  return row;
}

std::vector<int> LcsRow(Lines a, Lines b, bool forward) {
  if (b.size() >= 64) return forward ? LcsRowBits<true>(a, b) : LcsRowBits<false>(a, b);
  return forward ? LcsRowIn<true>(a, b) : LcsRowIn<false>(a, b);
}

// Hirschberg's method: linear memory in the length of the new list.
// `old_text` and `new_text` give the lines back by position.
struct Texts {
  const std::vector<std::string>& old_text;
  const std::vector<std::string>& new_text;
};

void Diff(Lines a, Lines b, int off_a, int off_b, const Texts& t, std::vector<RuleChange>& out) {
  while (!a.empty() && !b.empty() && a.front() == b.front()) {
    a = a.subspan(1);
    b = b.subspan(1);
    ++off_a;
    ++off_b;
  }
  while (!a.empty() && !b.empty() && a.back() == b.back()) {
    a = a.first(a.size() - 1);
    b = b.first(b.size() - 1);
  }
  if (a.empty()) {
    for (std::size_t i = 0; i < b.size(); ++i) {
      out.push_back({true, off_b + static_cast<int>(i) + 1, t.new_text[off_b + i]});
    }
    return;
  }
  if (b.empty()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      out.push_back({false, off_a + static_cast<int>(i) + 1, t.old_text[off_a + i]});
    }
    return;
  }
  if (a.size() == 1) {
    std::size_t match = b.size();
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (b[i] == a[0]) {
        match = i;
        break;
      }
    }
    if (match == b.size()) out.push_back({false, off_a + 1, t.old_text[off_a]});
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != match) out.push_back({true, off_b + static_cast<int>(i) + 1, t.new_text[off_b + i]});
    }
    return;
  }
  const std::size_t mid = a.size() / 2;
  auto fwd = LcsRow(a.first(mid), b, true);
  auto bwd = LcsRow(a.subspan(mid), b, false);
  std::size_t cut = 0;
  int best = -1;
  for (std::size_t k = 0; k <= b.size(); ++k) {
    int score = fwd[k] + bwd[b.size() - k];
    if (score > best) {
      best = score;
      cut = k;
    }
  }
  Diff(a.first(mid), b.first(cut), off_a, off_b, t, out);
  Diff(a.subspan(mid), b.subspan(cut), off_a + static_cast<int>(mid), off_b + static_cast<int>(cut), t, out);
}

}  // namespace

std::vector<RuleChange> RuleDiff(const std::vector<std::string>& old_rules,
                                 const std::vector<std::string>& new_rules) {
  std::unordered_map<std::string_view, int> ids;
  auto number = [&](const std::vector<std::string>& lines) {
    std::vector<int> out;
    out.reserve(lines.size());
    for (const auto& l : lines) out.push_back(ids.emplace(l, static_cast<int>(ids.size())).first->second);
    return out;
  };
  const std::vector<int> a = number(old_rules), b = number(new_rules);
  std::vector<RuleChange> out;
  Diff(a, b, 0, 0, Texts{old_rules, new_rules}, out);
  return out;
}

}  // namespace internal

bool BulkRuleEdit(const std::vector<std::string>& old_rules, const std::vector<std::string>& new_rules) {
  int added = 0, removed = 0;
  for (const auto& c : internal::RuleDiff(old_rules, new_rules)) (c.added ? added : removed)++;
  return added > 1 || removed > 1;
}

}  // namespace ostrel::backup
