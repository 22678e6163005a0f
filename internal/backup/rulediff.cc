#include <span>

#include "internal/backup/backup.h"

namespace ostrel::backup {
namespace internal {
namespace {

using Lines = std::span<const std::string>;

// One row of longest-common-subsequence lengths of `a` against the first
// (forward) or last (backward) j lines of `b`, in one row of memory.
std::vector<int> LcsRow(Lines a, Lines b, bool forward) {
  std::vector<int> row(b.size() + 1, 0);
  const std::size_t na = a.size(), nb = b.size();
  for (std::size_t ii = 0; ii < na; ++ii) {
    const std::string& line = forward ? a[ii] : a[na - 1 - ii];
    int diag = 0;
    for (std::size_t j = 0; j < nb; ++j) {
      const std::string& other = forward ? b[j] : b[nb - 1 - j];
      int old = row[j + 1];
      row[j + 1] = line == other ? diag + 1 : std::max(row[j], row[j + 1]);
      diag = old;
    }
  }
  return row;
}

// Hirschberg's method: linear memory in the length of the new list.
void Diff(Lines a, Lines b, int off_a, int off_b, std::vector<RuleChange>& out) {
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
    for (std::size_t i = 0; i < b.size(); ++i) out.push_back({true, off_b + static_cast<int>(i) + 1, b[i]});
    return;
  }
  if (b.empty()) {
    for (std::size_t i = 0; i < a.size(); ++i) out.push_back({false, off_a + static_cast<int>(i) + 1, a[i]});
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
    if (match == b.size()) out.push_back({false, off_a + 1, a[0]});
    for (std::size_t i = 0; i < b.size(); ++i) {
      if (i != match) out.push_back({true, off_b + static_cast<int>(i) + 1, b[i]});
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
  Diff(a.first(mid), b.first(cut), off_a, off_b, out);
  Diff(a.subspan(mid), b.subspan(cut), off_a + static_cast<int>(mid), off_b + static_cast<int>(cut), out);
}

}  // namespace

std::vector<RuleChange> RuleDiff(const std::vector<std::string>& old_rules,
                                 const std::vector<std::string>& new_rules) {
  std::vector<RuleChange> out;
  Diff(old_rules, new_rules, 0, 0, out);
  return out;
}

}  // namespace internal

bool BulkRuleEdit(const std::vector<std::string>& old_rules, const std::vector<std::string>& new_rules) {
  int added = 0, removed = 0;
  for (const auto& c : internal::RuleDiff(old_rules, new_rules)) (c.added ? added : removed)++;
  return added > 1 || removed > 1;
}

}  // namespace ostrel::backup
