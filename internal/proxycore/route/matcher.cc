/*
 * Matches hosts against domain rules and addresses against prefix sets. Both are filled first,
 * then put in order by Finish, and only then queried. Domain names are collected as sortable keys
 * and turned into a compact trie, which a lookup walks from the rightmost label; keywords and
 * regular expressions are tried after it. Prefixes become inclusive integer ranges, merged so that
 * one binary search answers a query. IPv4-mapped IPv6 addresses share the IPv4 ranges.
 */
#include "internal/proxycore/route/matcher.h"

#include <algorithm>
#include <limits>

#include <re2/re2.h>

#include "internal/text/text.h"

namespace ostrel::proxycore::route {

// The result views either `in` or `*buf`, so both must outlive it. The buffer is written only when
// there is an upper-case letter: "Example.COM." becomes "example.com" in it, while "example.com."
// is just a shorter view of the input. One trailing dot is removed, not several.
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

// Pending names are kept as sort keys: the labels rightmost first, each
// ended by a 0 byte. Bytes 0 and 1 inside a label are written as 1 1 and
// 1 2, so the keys sort byte-wise as the label lists do label by label, and
// names sharing their first labels sit next to each other.
constexpr char kEnd = 0;
constexpr char kEscape = 1;

void AppendKeyLabel(std::string& out, std::string_view label) {
  for (char c : label) {
    if (c == kEnd || c == kEscape) {
      out.push_back(kEscape);
      out.push_back(static_cast<char>(c + 1));
    } else {
      out.push_back(text::AsciiLower(c));
    }
  }
  out.push_back(kEnd);
}

// Reverses the escaping of AppendKeyLabel for a label passed without its end byte. Labels without
// an escape, the usual ones, are copied whole.
void AppendUnescaped(std::string& out, std::string_view label) {
  if (label.find(kEscape) == std::string_view::npos) {
    out.append(label);
    return;
  }
  for (std::size_t i = 0; i < label.size(); ++i) {
    if (label[i] == kEscape && i + 1 < label.size()) {
      out.push_back(static_cast<char>(label[++i] - 1));
    } else {
      out.push_back(label[i]);
    }
  }
}

}  // namespace

// --- DomainTrie ---

DomainTrie::DomainTrie() = default;
DomainTrie::~DomainTrie() = default;
DomainTrie::DomainTrie(DomainTrie&&) noexcept = default;
DomainTrie& DomainTrie::operator=(DomainTrie&&) noexcept = default;

void DomainTrie::Reserve(std::size_t names, std::size_t bytes) {
  pending_.reserve(pending_.size() + names);
  // A key is its name's length plus one: the dots become end bytes, and
  // one more ends the last label.
  pending_text_.reserve(pending_text_.size() + bytes + names);
}

void DomainTrie::Add(std::string_view name, std::uint8_t flag) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  Pending p;
  p.off = pending_text_.size();
  p.flag = flag;
  if (!name.empty()) {
    for (;;) {
      std::size_t pos = name.rfind('.');
      if (pos == std::string_view::npos) {
        AppendKeyLabel(pending_text_, name);
        break;
      }
      AppendKeyLabel(pending_text_, name.substr(pos + 1));
      name = name.substr(0, pos);
    }
  }
  p.len = static_cast<std::uint32_t>(pending_text_.size() - p.off);
  pending_.push_back(p);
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

// Builds the trie from the pending names alone and then frees them, so every name must be added
// before the one call: a second call would leave just an empty root.
void DomainTrie::Finish() {
  const std::string& text = pending_text_;
  auto key = [&](const Pending& p) { return std::string_view(text.data() + p.off, p.len); };
  std::sort(pending_.begin(), pending_.end(), [&](const Pending& a, const Pending& b) { return key(a) < key(b); });

  // Exact sizes: a key adds a node for every label past those it shares with
  // the key before it.
  std::size_t node_count = 1;
  std::size_t label_bytes = 0;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const std::string_view k = key(pending_[i]);
    std::size_t from = 0;
    if (i > 0) {
      const std::string_view prev = key(pending_[i - 1]);
      const std::size_t n = std::min(prev.size(), k.size());
      const std::size_t same =
          static_cast<std::size_t>(std::mismatch(k.begin(), k.begin() + n, prev.begin()).first - k.begin());
      // Steps back to the last whole label shared. After "exam.com", the key of "example.com" has
      // 8 bytes in common, but only the 4 of "com" and its end byte count, so "example" adds a
      // node.
      const std::size_t end = k.substr(0, same).rfind(kEnd);
      from = end == std::string_view::npos ? 0 : end + 1;
    }
    for (std::size_t at = from; at < k.size();) {
      const std::size_t end = k.find(kEnd, at);
      label_bytes += end - at;
      ++node_count;
      at = end + 1;
    }
  }

  nodes_.clear();
  labels_.clear();
  nodes_.reserve(node_count);
  labels_.reserve(label_bytes);
  nodes_.emplace_back();
  // Keys [b, e) share their first `used` bytes, whole labels that spell node `at`.
  struct Builder {
    DomainTrie& trie;
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::string_view Key(std::size_t i) const {
      const Pending& p = trie.pending_[i];
      return {trie.pending_text_.data() + p.off, p.len};
    }
    void Build(std::uint32_t at, std::size_t b, std::size_t e, std::size_t used) {
      // A key that ends here sorts before the longer ones it begins, so such keys are all at the
      // front. Duplicates merge by combining their flags.
      while (b < e && Key(b).size() == used) {
        trie.nodes_[at].flags |= trie.pending_[b].flag;
        ++b;
      }
      if (b == e) return;
      const std::size_t first_group = groups.size();
      for (std::size_t i = b; i < e;) {
        const std::string_view k = Key(i);
        // The length takes in the end byte, so "com" is not grouped with "common".
        const std::size_t len = k.find(kEnd, used) + 1 - used;
        std::size_t j = i + 1;
        while (j < e && Key(j).compare(used, len, k, used, len) == 0) ++j;
        groups.emplace_back(i, j);
        i = j;
      }
      const std::size_t group_count = groups.size() - first_group;
      auto first = static_cast<std::uint32_t>(trie.nodes_.size());
      trie.nodes_[at].first_child = first;
      trie.nodes_[at].child_count = static_cast<std::uint32_t>(group_count);
      // All children are appended before any of them is built further. That keeps siblings
      // adjacent and in key order, as FindChild's binary search needs.
      for (std::size_t g = first_group; g < groups.size(); ++g) {
        const std::string_view k = Key(groups[g].first);
        const std::string_view label = k.substr(used, k.find(kEnd, used) - used);
        Node n;
        n.label_off = static_cast<std::uint32_t>(trie.labels_.size());
        AppendUnescaped(trie.labels_, label);
        n.label_len = static_cast<std::uint32_t>(trie.labels_.size() - n.label_off);
        trie.nodes_.push_back(n);
      }
      for (std::size_t g = 0; g < group_count; ++g) {
        // The pair is copied because the nested call pushes onto the same vector and may
        // reallocate it.
        const auto [gb, ge] = groups[first_group + g];
        const std::size_t next = Key(gb).find(kEnd, used) + 1;
        Build(first + static_cast<std::uint32_t>(g), gb, ge, next);
      }
      // Groups serve as a stack shared by the whole recursion; each call removes what it pushed.
      groups.resize(first_group);
    }
  };
  Builder{*this, {}}.Build(0, 0, pending_.size(), 0);
  nodes_.shrink_to_fit();
  labels_.shrink_to_fit();
  pending_.clear();
  pending_.shrink_to_fit();
  pending_text_.clear();
  pending_text_.shrink_to_fit();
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

// Expects a host in lower case without a trailing dot, as NormalizeHost returns it, since labels
// are compared byte by byte. The walk stops at the first label without a node.
bool DomainTrie::Match(std::string_view host) const {
  if (host.empty() || nodes_.empty()) return false;
  const Node* n = nodes_.data();
  // The root carries these flags only for an empty suffix or a lone dot, which match every
  // non-empty host.
  if (n->flags & (kSuffix | kBelow)) return true;
  std::string_view rest = host;
  for (;;) {
    std::size_t pos = rest.rfind('.');
    bool more = pos != std::string_view::npos;
    n = FindChild(*n, more ? rest.substr(pos + 1) : rest);
    if (n == nullptr) return false;
    if (n->flags & kSuffix) return true;
    // The host is used up at this node, so a rule for names below it does not apply:
    // ".example.com" rejects example.com here, but accepts a.example.com on the next line.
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
// Lowered because Match searches the host as given, without folding case.
void DomainMatcher::AddKeyword(std::string_view keyword) { keywords_.push_back(text::AsciiLower(keyword)); }

// An expression that does not compile is reported to the caller and not added. Matching is
// unanchored, so an expression needs its own ^ and $ to cover the whole host.
failure::Status DomainMatcher::AddRegex(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(expr.data(), expr.size()), opts);
  if (!re->ok()) return failure::Fail(re->error(), failure::kInvalid);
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

// Sorts and merges overlapping or touching ranges in place: [1,3], [4,6], [8,9] become [1,6],
// [8,9]. The write position never passes the read position, so no unread range is overwritten.
template <class T>
void MergeRanges(std::vector<std::pair<T, T>>* ranges) {
  auto& r = *ranges;
  std::sort(r.begin(), r.end());
  std::size_t out = 0;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (out > 0) {
      auto& last = r[out - 1];
      // A range ending at the largest value is tested first, because adding one would wrap to
      // zero; whatever sorts after it is already covered.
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

// Needs the ranges sorted and disjoint, as MergeRanges leaves them. With [10,19] and [30,39], 25
// finds [30,39] as the next range and fails against the end of [10,19].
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

// The first byte is the most significant, so numeric order is address order and a prefix is one
// unbroken range.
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
    // The mask covers the host bits: a /24 gives 0xff, so the range runs from .0 to .255. A /32 is
    // handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t host = bits == 0 ? ~std::uint32_t{0} : (bits == 32 ? 0 : (~std::uint32_t{0} >> bits));
    v4_.emplace_back(v & ~host, (v & ~host) | host);
    return;
  }
  const std::uint8_t* b = a.data();
  // A mapped prefix of 96 bits or more lies wholly in the IPv4 part, so a /120 is stored as an
  // IPv4 /24, where Contains looks up mapped addresses.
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

// Has to follow the last Add and come before Contains, whose search relies on the merged order.
void PrefixSet::Finish() {
  MergeRanges(&v4_);
  MergeRanges(&v6_);
}

// An address that is neither IPv4 nor IPv6 is in no set.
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
