#include "internal/proxycore/route/matcher.h"

#include <algorithm>
#include <functional>
#include <limits>

#include <re2/re2.h>

#include "internal/text/text.h"

namespace ostrel::proxycore::route {

std::string_view NormalizeHost(std::string_view in, std::string* buf) {
  std::string_view s = in;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  bool upper = std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!upper) return s;
  buf->assign(s);
  text::AsciiLowerInPlace(*buf);
  return *buf;
}

namespace {

// Labels of a name, rightmost first.
std::vector<std::string_view> ReversedLabels(std::string_view name) {
  std::vector<std::string_view> out;
  if (name.empty()) return out;
  std::string_view rest = name;
  for (;;) {
    std::size_t pos = rest.rfind('.');
    if (pos == std::string_view::npos) {
      out.push_back(rest);
      break;
    }
    out.push_back(rest.substr(pos + 1));
    rest = rest.substr(0, pos);
  }
  return out;
}

}  // namespace

// --- DomainTrie ---

DomainTrie::DomainTrie() = default;
DomainTrie::~DomainTrie() = default;
DomainTrie::DomainTrie(DomainTrie&&) noexcept = default;
DomainTrie& DomainTrie::operator=(DomainTrie&&) noexcept = default;

void DomainTrie::Add(std::string_view name, std::uint8_t flag) {
  std::string n = text::AsciiLower(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  pending_.emplace_back(std::move(n), flag);
  ++entries_;
}

void DomainTrie::AddExact(std::string_view name) { Add(name, kExact); }

void DomainTrie::AddSuffix(std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '.') {
    Add(suffix.substr(1), kBelow);
  } else {
    Add(suffix, kSuffix);
  }
}

void DomainTrie::Finish() {
  struct Entry {
    std::vector<std::string_view> labels;
    std::uint8_t flag;
  };
  std::vector<Entry> entries;
  entries.reserve(pending_.size());
  for (const auto& [name, flag] : pending_) entries.push_back({ReversedLabels(name), flag});
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.labels < b.labels; });

  nodes_.clear();
  labels_.clear();
  nodes_.emplace_back();
  // Entries [b, e) share their first `depth` labels, which spell node `at`.
  std::function<void(std::uint32_t, std::size_t, std::size_t, std::size_t)> build =
      [&](std::uint32_t at, std::size_t b, std::size_t e, std::size_t depth) {
        while (b < e && entries[b].labels.size() == depth) {
          nodes_[at].flags |= entries[b].flag;
          ++b;
        }
        if (b == e) return;
        std::vector<std::pair<std::size_t, std::size_t>> groups;
        for (std::size_t i = b; i < e;) {
          std::size_t j = i + 1;
          while (j < e && entries[j].labels[depth] == entries[i].labels[depth]) ++j;
          groups.emplace_back(i, j);
          i = j;
        }
        auto first = static_cast<std::uint32_t>(nodes_.size());
        nodes_[at].first_child = first;
        nodes_[at].child_count = static_cast<std::uint32_t>(groups.size());
        for (const auto& [gb, ge] : groups) {
          std::string_view label = entries[gb].labels[depth];
          Node n;
          n.label_off = static_cast<std::uint32_t>(labels_.size());
          n.label_len = static_cast<std::uint32_t>(label.size());
          labels_.append(label);
          nodes_.push_back(n);
        }
        for (std::size_t g = 0; g < groups.size(); ++g) {
          build(first + static_cast<std::uint32_t>(g), groups[g].first, groups[g].second, depth + 1);
        }
      };
  build(0, 0, entries.size(), 0);
  nodes_.shrink_to_fit();
  labels_.shrink_to_fit();
  pending_.clear();
  pending_.shrink_to_fit();
}

const DomainTrie::Node* DomainTrie::FindChild(const Node& parent, std::string_view label) const {
  const Node* lo = nodes_.data() + parent.first_child;
  const Node* hi = lo + parent.child_count;
  while (lo < hi) {
    const Node* mid = lo + (hi - lo) / 2;
    int c = Label(*mid).compare(label);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

bool DomainTrie::Match(std::string_view host) const {
  if (host.empty() || nodes_.empty()) return false;
  const Node* n = nodes_.data();
  if (n->flags & (kSuffix | kBelow)) return true;
  std::string_view rest = host;
  for (;;) {
    std::size_t pos = rest.rfind('.');
    bool more = pos != std::string_view::npos;
    n = FindChild(*n, more ? rest.substr(pos + 1) : rest);
    if (n == nullptr) return false;
    if (n->flags & kSuffix) return true;
    if (!more) return (n->flags & kExact) != 0;
    if (n->flags & kBelow) return true;
    rest = rest.substr(0, pos);
  }
}

// --- DomainMatcher ---

DomainMatcher::DomainMatcher() = default;
DomainMatcher::~DomainMatcher() = default;
DomainMatcher::DomainMatcher(DomainMatcher&&) noexcept = default;
DomainMatcher& DomainMatcher::operator=(DomainMatcher&&) noexcept = default;

void DomainMatcher::AddExact(std::string_view name) { trie_.AddExact(name); }
void DomainMatcher::AddSuffix(std::string_view suffix) { trie_.AddSuffix(suffix); }
void DomainMatcher::AddKeyword(std::string_view keyword) { keywords_.push_back(text::AsciiLower(keyword)); }

failure::Status DomainMatcher::AddRegex(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) return failure::Fail(re->error(), "invalid");
  regexes_.push_back(std::move(re));
  return failure::Ok();
}

void DomainMatcher::Finish() { trie_.Finish(); }

bool DomainMatcher::Match(std::string_view host) const {
  if (host.empty()) return false;
  if (trie_.Match(host)) return true;
  for (const auto& k : keywords_) {
    if (host.find(k) != std::string_view::npos) return true;
  }
  for (const auto& re : regexes_) {
    if (RE2::PartialMatch(re2::StringPiece(host.data(), host.size()), *re)) return true;
  }
  return false;
}

// --- PrefixSet ---

namespace {

template <class T>
void MergeRanges(std::vector<std::pair<T, T>>* ranges) {
  auto& r = *ranges;
  std::sort(r.begin(), r.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (out > 0) {
      auto& last = r[out - 1];
      if (last.second == std::numeric_limits<T>::max() || r[i].first <= last.second + 1) {
        last.second = std::max(last.second, r[i].second);
        continue;
      }
    }
    r[out++] = r[i];
  }
  r.resize(out);
  r.shrink_to_fit();
}

template <class T>
bool InRanges(const std::vector<std::pair<T, T>>& r, T x) {
  // First range starting after x; the one before it is the only candidate.
  auto it = std::upper_bound(r.begin(), r.end(), x,
                             [](T v, const std::pair<T, T>& p) { return v < p.first; });
  if (it == r.begin()) return false;
  --it;
  return x <= it->second;
}

bool IsMapped(const std::uint8_t* b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xff && b[11] == 0xff;
}

std::uint32_t Load32(const std::uint8_t* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

void PrefixSet::Add(const netaddr::Prefix& p) {
  if (!p.IsValid()) return;
  const netaddr::Addr& a = p.addr();
  int bits = p.Bits();
  if (a.Is4()) {
    std::uint32_t v = Load32(a.data());
    std::uint32_t host = bits == 0 ? ~std::uint32_t{0} : (bits == 32 ? 0 : (~std::uint32_t{0} >> bits));
    v4_.emplace_back(v & ~host, (v & ~host) | host);
    return;
  }
  const std::uint8_t* b = a.data();
  if (IsMapped(b) && bits >= 96) {
    std::uint32_t v = Load32(b + 12);
    int b4 = bits - 96;
    std::uint32_t host = b4 == 0 ? ~std::uint32_t{0} : (b4 == 32 ? 0 : (~std::uint32_t{0} >> b4));
    v4_.emplace_back(v & ~host, (v & ~host) | host);
    return;
  }
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  U128 all = ~U128{0};
  U128 host = bits == 0 ? all : (bits == 128 ? 0 : (all >> bits));
  v6_.emplace_back(v & ~host, (v & ~host) | host);
}

void PrefixSet::Finish() {
  MergeRanges(&v4_);
  MergeRanges(&v6_);
}

bool PrefixSet::Contains(const netaddr::Addr& a) const {
  if (a.Is4()) return InRanges(v4_, Load32(a.data()));
  if (!a.Is6()) return false;
  const std::uint8_t* b = a.data();
  if (IsMapped(b)) return InRanges(v4_, Load32(b + 12));
  U128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | b[i];
  return InRanges(v6_, v);
}

}  // namespace ostrel::proxycore::route
