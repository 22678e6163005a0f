#include "internal/proxycore/ruleset/binary.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <deque>
#include <string>

#include <fmt/format.h>

#include "internal/failure/try.h"
#include "internal/proxycore/ruleset/iprange.h"
#include "internal/proxycore/ruleset/source.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ruleset {

namespace {

using failure::Result;
using failure::Status;

constexpr std::uint8_t kMagic[3] = {'S', 'R', 'S'};
constexpr char kPrefix = 0x0D;  // suffix matched as plain text (".x.com": names below x.com)
constexpr char kRoot = 0x0A;    // suffix matched as a name and every name below it
constexpr std::size_t kMaxPayload = std::size_t{256} << 20;
constexpr int kMaxDepth = 32;

enum Item : std::uint8_t {
  kQueryType = 0,
  kNetwork = 1,
  kDomain = 2,
  kDomainKeyword = 3,
  kDomainRegex = 4,
  kSourceIPCIDR = 5,
  kIPCIDR = 6,
  kSourcePort = 7,
  kSourcePortRange = 8,
  kPort = 9,
  kPortRange = 10,
  kProcessName = 11,
  kProcessPath = 12,
  kPackageName = 13,
  kWifiSSID = 14,
  kWifiBSSID = 15,
  kAdGuard = 16,
  kProcessPathRegex = 17,
  kNetworkType = 18,
  kNetworkIsExpensive = 19,
  kNetworkIsConstrained = 20,
  kFinal = 0xFF,
};

// The length of the code point at s[i]: a whole UTF-8 sequence, or 1 for a
// byte that starts none.
std::size_t RuneLength(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
  }
  if (i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

// Appends `s` reversed by code point; bytes that are no UTF-8 sequence count
// as one code point each.
void AppendReversed(std::string& out, std::string_view s) {
  const std::size_t at = out.size();
  out.resize(at + s.size());
  char* end = out.data() + out.size();
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      *--end = s[i++];
      continue;
    }
    const std::size_t n = RuneLength(s, i);
    end -= n;
    s.copy(end, n, i);
    i += n;
  }
}

// --- writing ---

class Writer {
 public:
  void U8(std::uint8_t b) { out_.push_back(b); }
  void UVarint(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v | 0x80));
      v >>= 7;
    }
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U16(std::uint16_t v) {
    out_.push_back(static_cast<std::uint8_t>(v >> 8));
    out_.push_back(static_cast<std::uint8_t>(v));
  }
  void U64(std::uint64_t v) {
    for (int i = 7; i >= 0; --i) out_.push_back(static_cast<std::uint8_t>(v >> (i * 8)));
  }
  void Raw(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void String(std::string_view s) {
    UVarint(s.size());
    Raw(s);
  }
  void Strings(std::uint8_t item, const std::vector<std::string>& v) {
    if (v.empty()) return;
    U8(item);
    UVarint(v.size());
    for (const auto& s : v) String(s);
  }
  void U16s(std::uint8_t item, const std::vector<std::uint16_t>& v) {
    if (v.empty()) return;
    U8(item);
    UVarint(v.size());
    for (auto x : v) U16(x);
  }
  void U64s(const std::vector<std::uint64_t>& v) {
    UVarint(v.size());
    for (auto x : v) U64(x);
  }
  // Room for `n` more bytes.
  void Reserve(std::size_t n) { out_.reserve(out_.size() + n); }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

void SetBit(std::vector<std::uint64_t>& words, std::size_t i) { words[i / 64] |= std::uint64_t{1} << (i % 64); }

// The numbers of the keys in byte-wise order; with `distinct`, only the
// first of equal keys. Domain keys share long heads ("moc.elpmaxe."), so the
// keys are ordered 8 bytes at a time as integers: each pass sorts a run of
// keys equal so far by their next 8 bytes, and only the keys still equal
// after them go on to the next pass.
std::vector<std::uint32_t> SortedOrder(const std::vector<std::string_view>& keys, bool distinct) {
  struct Entry {
    std::uint64_t chunk;  // bytes depth .. depth + 8, big-endian, zero-padded
    std::uint32_t rest;   // bytes past depth, capped at 9 (9: the key goes on)
    std::uint32_t key;
  };
  struct Run {
    std::size_t begin, end, depth;
  };
  constexpr std::uint32_t kRepeat = 10;  // rest of a key that repeats the one before
  auto load = [&](Entry& e, std::size_t depth) {
    const std::string_view k = keys[e.key];
    const std::size_t left = k.size() - depth;  // depth <= k.size() holds
    std::uint64_t v = 0;
    if (left >= 8) {
      std::memcpy(&v, k.data() + depth, 8);
      if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    } else {
      for (std::size_t i = 0; i < left; ++i) v |= std::uint64_t{static_cast<unsigned char>(k[depth + i])} << (56 - 8 * i);
    }
    e.chunk = v;
    e.rest = static_cast<std::uint32_t>(std::min<std::size_t>(left, 9));
  };
  auto less = [](const Entry& a, const Entry& b) { return a.chunk != b.chunk ? a.chunk < b.chunk : a.rest < b.rest; };
  auto same = [](const Entry& a, const Entry& b) { return a.chunk == b.chunk && a.rest == b.rest; };

  // Key counts stay far below 2^32: every key is held in memory.
  std::vector<Entry> order(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) order[i].key = static_cast<std::uint32_t>(i);
  std::vector<Run> runs;
  if (keys.size() > 1) runs.push_back({0, keys.size(), 0});
  while (!runs.empty()) {
    const Run run = runs.back();
    runs.pop_back();
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(run.begin);
    const auto last = order.begin() + static_cast<std::ptrdiff_t>(run.end);
    // Past the first pass the keys are met out of their order in memory:
    // their views and bytes are fetched some entries ahead.
    for (auto it = first; it != last; ++it) {
      if (last - it > 16) __builtin_prefetch(&keys[it[16].key]);
      if (last - it > 8) __builtin_prefetch(keys[it[8].key].data() + run.depth);
      load(*it, run.depth);
    }
    // Often all the keys of a run share the chunk.
    if (!std::is_sorted(first, last, less)) std::sort(first, last, less);
    for (auto it = first; it != last;) {
      auto next = it + 1;
      while (next != last && same(*next, *it)) ++next;
      if (next - it > 1) {
        if (it->rest == 9) {
          // Equal through the chunk and both go on: told apart later.
          runs.push_back({static_cast<std::size_t>(it - order.begin()), static_cast<std::size_t>(next - order.begin()), run.depth + 8});
        } else if (distinct) {
          // Ended in the chunk: the same key.
          for (auto r = it + 1; r != next; ++r) r->rest = kRepeat;
        }
      }
      it = next;
    }
  }
  std::vector<std::uint32_t> out;
  out.reserve(order.size());
  for (const Entry& e : order) {
    if (e.rest != kRepeat) out.push_back(e.key);
  }
  return out;
}

// Sorts the keys byte-wise and drops repeats.
void SortDistinctKeys(std::vector<std::string_view>& keys) {
  std::vector<std::string_view> sorted;
  const std::vector<std::uint32_t> order = SortedOrder(keys, true);
  sorted.reserve(order.size());
  for (std::uint32_t i : order) sorted.push_back(keys[i]);
  keys = std::move(sorted);
}

// Sorts the texts byte-wise; with `distinct`, drops repeats.
void SortTexts(std::vector<std::string>& texts, bool distinct) {
  std::vector<std::uint32_t> order;
  {
    const std::vector<std::string_view> views(texts.begin(), texts.end());
    order = SortedOrder(views, distinct);
  }
  std::vector<std::string> sorted;
  sorted.reserve(order.size());
  for (std::uint32_t i : order) sorted.push_back(std::move(texts[i]));
  texts = std::move(sorted);
}

// The succinct trie of sorted, distinct keys: nodes numbered breadth first,
// per node one 0 bit for each child and a closing 1 bit, the children's
// labels in the order of their 0 bits, and a leaf bit for each node that ends
// a key.
//
// A node at depth d is a d-byte prefix. Key i starts a new node at each depth
// past the `shared` bytes it has in common with key i - 1, so at depth d it
// starts a node when shared < d and a child of the open node when
// shared <= d < length. Taking the keys in order, depth after depth, meets the
// nodes in breadth-first order, each followed by the keys that start its
// children; a key is looked at only at the depths shared..length.
void WriteTrie(Writer& w, const std::vector<std::string_view>& keys) {
  // Key counts and lengths stay far below 2^32: every key is held in memory.
  std::vector<std::uint32_t> shared(keys.size(), 0);
  std::size_t nodes = 1;
  std::size_t max_length = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) {
      const std::string_view a = keys[i - 1];
      const std::string_view b = keys[i];
      const std::size_t n = std::min(a.size(), b.size());
      shared[i] = static_cast<std::uint32_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
    }
    nodes += keys[i].size() - shared[i];
    max_length = std::max(max_length, keys[i].size());
  }

  // The keys to look at per depth, in order: visits[starts[d] .. starts[d + 1]).
  std::vector<std::size_t> starts(max_length + 2, 0);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t d = shared[i]; d <= keys[i].size(); ++d) ++starts[d + 1];
  }
  for (std::size_t d = 1; d < starts.size(); ++d) starts[d] += starts[d - 1];
  std::vector<std::uint32_t> visits(starts.back());
  {
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      for (std::size_t d = shared[i]; d <= keys[i].size(); ++d) visits[next[d]++] = static_cast<std::uint32_t>(i);
    }
  }

  std::vector<std::uint64_t> bitmap((2 * nodes - 1 + 63) / 64, 0);
  std::vector<std::uint64_t> leaves((nodes + 63) / 64, 0);
  std::string labels;
  labels.reserve(nodes - 1);
  std::size_t bit = 0;
  std::size_t id = 0;
  for (std::size_t depth = 0; depth <= max_length; ++depth) {
    bool open = false;
    for (std::size_t v = starts[depth]; v < starts[depth + 1]; ++v) {
      const std::uint32_t i = visits[v];
      const std::string_view key = keys[i];
      if (i == 0 || shared[i] < depth) {  // the next node of this depth
        if (open) SetBit(bitmap, bit++);  // closes the node before
        open = true;
        if (key.size() == depth) SetBit(leaves, id);
        ++id;
      }
      if (key.size() > depth) {  // a child of the open node
        labels.push_back(key[depth]);
        ++bit;
      }
    }
    SetBit(bitmap, bit++);  // closes the depth's last node
  }
  // The leaf words end with the last that holds a leaf.
  while (!leaves.empty() && leaves.back() == 0) leaves.pop_back();

  w.Reserve(1 + 3 * 10 + 8 * (leaves.size() + bitmap.size()) + labels.size());
  w.U8(0);
  w.U64s(leaves);
  w.U64s(bitmap);
  w.UVarint(labels.size());
  w.Raw(labels);
}

// A set of texts stored elsewhere: open addressing with linear probing over a
// power-of-two table, at most half full. A slot is 8 bytes (part of the hash
// and the text's number) so that a large table stays small in the cache.
class TextSet {
 public:
  explicit TextSet(std::size_t expected) {
    texts_.reserve(expected);
    Resize(expected);
  }

  static std::size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }
  // Starts loading the slot a text of this hash is looked for in.
  void Prefetch(std::size_t hash) const { __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]); }

  // Adds `s`, which must outlive the set; false when it is there already.
  bool Insert(std::string_view s) { return Insert(s, Hash(s)); }
  bool Insert(std::string_view s, std::size_t hash) {
    Slot& slot = Find(s, hash);
    if (slot.used()) return false;
    // Text counts stay far below 2^32: every text is held in memory.
    slot = {Tag(hash), static_cast<std::uint32_t>(texts_.size() + 1)};
    texts_.push_back(s);
    if (texts_.size() * 2 > slots_.size()) Resize(texts_.size());
    return true;
  }
  bool Contains(std::string_view s, std::size_t hash) const { return const_cast<TextSet*>(this)->Find(s, hash).used(); }

 private:
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t text = 0;  // texts_ index + 1; 0 in a free slot
    bool used() const { return text != 0; }
  };

  static std::uint32_t Tag(std::size_t hash) { return static_cast<std::uint32_t>(static_cast<std::uint64_t>(hash) >> 32); }

  Slot& Find(std::string_view s, std::size_t hash) {
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = Tag(hash);
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (!slot.used() || (slot.tag == tag && texts_[slot.text - 1] == s)) return slot;
    }
  }
  // Room for `n` texts at most half full.
  void Resize(std::size_t n) {
    std::size_t size = 16;
    while (size < 2 * n) size *= 2;
    if (size <= slots_.size()) size = slots_.size() * 2;
    slots_.assign(size, Slot{});
    const std::size_t mask = size - 1;
    for (std::size_t k = 0; k < texts_.size(); ++k) {
      const std::size_t hash = Hash(texts_[k]);
      std::size_t i = hash & mask;
      while (slots_[i].used()) i = (i + 1) & mask;
      slots_[i] = {Tag(hash), static_cast<std::uint32_t>(k + 1)};
    }
  }

  std::vector<std::string_view> texts_;
  std::vector<Slot> slots_;
};

// The hashes of a list's texts in order, each worked out some texts ahead
// with its slot prefetched: a large set is a cache miss per look-up.
class HashesAhead {
 public:
  HashesAhead(const TextSet& set, const std::vector<std::string>& list) : set_(set), list_(list) {
    for (std::size_t i = 0; i < kAhead && i < list_.size(); ++i) Start(i);
  }
  // The hash of the next text; call once per text, in order.
  std::size_t Next() {
    const std::size_t hash = ring_[next_ % kAhead];
    if (next_ + kAhead < list_.size()) Start(next_ + kAhead);
    ++next_;
    return hash;
  }

 private:
  static constexpr std::size_t kAhead = 16;
  void Start(std::size_t i) {
    ring_[i % kAhead] = TextSet::Hash(list_[i]);
    set_.Prefetch(ring_[i % kAhead]);
  }

  const TextSet& set_;
  const std::vector<std::string>& list_;
  std::size_t ring_[kAhead] = {};
  std::size_t next_ = 0;
};

// The keys of a domain matcher, reversed by code point and stored back to
// back.
struct DomainKeyList {
  std::string bytes;
  std::vector<std::size_t> ends;

  // Adds rev(s) + tail, which is rev(marker + s) for the one-byte marker tail.
  void Add(std::string_view s, std::string_view tail) {
    AppendReversed(bytes, s);
    bytes.append(tail);
    ends.push_back(bytes.size());
  }
  // Sorts the keys and drops repeats. The keys are stored again in their
  // order, so that the trie is built walking forward through memory; the
  // views returned point into `bytes`.
  std::vector<std::string_view> Sort() {
    std::vector<std::string_view> keys;
    keys.reserve(ends.size());
    std::size_t start = 0;
    for (std::size_t end : ends) {
      keys.emplace_back(bytes.data() + start, end - start);
      start = end;
    }
    SortDistinctKeys(keys);
    std::size_t total = 0;
    for (std::string_view k : keys) total += k.size();
    std::string sorted;
    sorted.reserve(total);
    ends.clear();
    for (std::string_view k : keys) {
      sorted.append(k);
      ends.push_back(sorted.size());
    }
    bytes = std::move(sorted);
    start = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      keys[i] = std::string_view(bytes.data() + start, ends[i] - start);
      start = ends[i];
    }
    return keys;
  }
};

Status DomainKeys(const DefaultRule& r, int version, const std::string& path, DomainKeyList& out) {
  const std::string_view prefix(&kPrefix, 1);
  const std::string_view root(&kRoot, 1);
  const std::string dot_prefix = std::string(".") + kPrefix;
  auto empty = [&] { return failure::Fail(path + ": empty domain", failure::kInvalid); };

  std::size_t count = r.domain_suffix.size() + r.domain_suffix_text.size() + r.domain.size();
  std::size_t bytes = count;
  for (const auto* list : {&r.domain_suffix, &r.domain_suffix_text, &r.domain}) {
    for (const auto& s : *list) bytes += s.size();
  }
  if (version < 2) {
    count += r.domain_suffix.size();
    bytes *= 2;
  }
  out.bytes.reserve(bytes);
  out.ends.reserve(count);

  // The suffixes given so far (and, in version 1, the dotted twin of each
  // bare one): a text suffix or domain among them is left out, as the
  // suffix's key covers it. Repeats within one list are not looked for: they
  // make the same key again, which the sort drops.
  TextSet seen(r.domain_suffix.size() * (version < 2 ? 2 : 1) + r.domain_suffix_text.size());
  std::deque<std::string> twins;
  HashesAhead suffix_hashes(seen, r.domain_suffix);
  for (const auto& s : r.domain_suffix) {
    seen.Insert(s, suffix_hashes.Next());
    if (!s.empty() && s.front() == '.') {
      out.Add(s, prefix);
    } else if (version >= 2) {
      out.Add(s, root);
    } else {
      if (s.empty()) return empty();
      out.Add(s, {});
      out.Add(s, dot_prefix);  // the key of prefix + "." + s
      seen.Insert(twins.emplace_back("." + s));
    }
  }
  HashesAhead text_hashes(seen, r.domain_suffix_text);
  for (const auto& s : r.domain_suffix_text) {
    if (seen.Insert(s, text_hashes.Next())) out.Add(s, prefix);
  }
  HashesAhead domain_hashes(seen, r.domain);
  for (const auto& d : r.domain) {
    if (seen.Contains(d, domain_hashes.Next())) continue;
    if (d.empty()) return empty();
    out.Add(d, {});
  }
  return {};
}

void WriteIPSet(Writer& w, std::uint8_t item, const std::vector<std::string>& cidrs) {
  std::vector<IPRange> ranges;
  for (const auto& c : cidrs) {
    if (auto r = ParseIPRange(c)) ranges.push_back(*r);
  }
  ranges = NormalizeRanges(std::move(ranges));
  w.U8(item);
  w.U8(1);
  w.U64(ranges.size());
  for (const auto& r : ranges) {
    int n = r.v6 ? 16 : 4;
    for (U128 v : {r.from, r.to}) {
      w.UVarint(static_cast<std::uint64_t>(n));
      for (int i = n - 1; i >= 0; --i) w.U8(static_cast<std::uint8_t>(v >> (i * 8)));
    }
  }
}

bool UsesVersion3(const DefaultRule& r) {
  return !r.network_type.empty() || r.network_is_expensive || r.network_is_constrained;
}

template <class F>
bool AnyDefault(const std::vector<Rule>& rules, F f) {
  for (const auto& r : rules) {
    if (const auto* d = r.AsDefault()) {
      if (f(*d)) return true;
    } else if (AnyDefault(r.AsLogical()->rules, f)) {
      return true;
    }
  }
  return false;
}

Status WriteRule(Writer& w, const Rule& rule, int version, const std::string& path, int depth) {
  if (depth > kMaxDepth) return failure::Fail(path + ": logical rules nest too deep", failure::kInvalid);
  if (const LogicalRule* l = rule.AsLogical()) {
    w.U8(1);
    w.U8(l->mode_and ? 0 : 1);
    w.UVarint(l->rules.size());
    for (std::size_t i = 0; i < l->rules.size(); ++i) {
      if (auto s = WriteRule(w, l->rules[i], version, fmt::format("{}.rules[{}]", path, i), depth + 1); !s) return s;
    }
    w.U8(l->invert ? 1 : 0);
    return {};
  }
  const DefaultRule& r = *rule.AsDefault();
  if (version < 3 && UsesVersion3(r)) {
    return failure::Fail(path + ": network_type and network_is_* need rule-set version 3", failure::kInvalid);
  }
  if (version < 2 && !r.adguard_keys.empty()) {
    return failure::Fail(path + ": ad-block rules need rule-set version 2", failure::kInvalid);
  }
  w.U8(0);
  w.U16s(kQueryType, r.query_type);
  w.Strings(kNetwork, r.network);
  if (r.HasDomainItem()) {
    DomainKeyList keys;
    if (auto s = DomainKeys(r, version, path, keys); !s) return s;
    w.U8(kDomain);
    WriteTrie(w, keys.Sort());
  }
  w.Strings(kDomainKeyword, r.domain_keyword);
  w.Strings(kDomainRegex, r.domain_regex);
  if (!r.source_ip_cidr.empty()) WriteIPSet(w, kSourceIPCIDR, r.source_ip_cidr);
  if (!r.ip_cidr.empty()) WriteIPSet(w, kIPCIDR, r.ip_cidr);
  w.U16s(kSourcePort, r.source_port);
  w.Strings(kSourcePortRange, r.source_port_range);
  w.U16s(kPort, r.port);
  w.Strings(kPortRange, r.port_range);
  w.Strings(kProcessName, r.process_name);
  w.Strings(kProcessPath, r.process_path);
  w.Strings(kProcessPathRegex, r.process_path_regex);
  w.Strings(kPackageName, r.package_name);
  if (!r.network_type.empty()) {
    w.U8(kNetworkType);
    w.UVarint(r.network_type.size());
    for (auto t : r.network_type) w.U8(t);
  }
  if (r.network_is_expensive) w.U8(kNetworkIsExpensive);
  if (r.network_is_constrained) w.U8(kNetworkIsConstrained);
  w.Strings(kWifiSSID, r.wifi_ssid);
  w.Strings(kWifiBSSID, r.wifi_bssid);
  if (!r.adguard_keys.empty()) {
    std::vector<std::string_view> keys(r.adguard_keys.begin(), r.adguard_keys.end());
    SortDistinctKeys(keys);
    w.U8(kAdGuard);
    WriteTrie(w, keys);
  }
  w.U8(kFinal);
  w.U8(r.invert ? 1 : 0);
  return {};
}

// --- reading ---

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

  std::size_t left() const { return in_.size() - pos_; }

  Status Need(std::size_t n) const {
    if (left() < n) return failure::Fail("rule set: unexpected end of data", failure::kInvalid);
    return {};
  }
  Result<std::uint8_t> U8() {
    OSTREL_RETURN_IF_ERROR(Need(1));
    return in_[pos_++];
  }
  Result<std::uint64_t> UVarint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      auto b = U8();
      if (!b) return b;
      v |= std::uint64_t{static_cast<std::uint8_t>(*b & 0x7f)} << shift;
      if ((*b & 0x80) == 0) return v;
    }
    return failure::Fail("rule set: bad varint", failure::kInvalid);
  }
  // A count of items each at least `min_size` bytes long.
  Result<std::size_t> Count(std::size_t min_size) {
    OSTREL_TRY_ASSIGN(auto n, UVarint());
    if (n > left() / std::max<std::size_t>(min_size, 1))
      return failure::Fail("rule set: count too large", failure::kInvalid);
    return static_cast<std::size_t>(n);
  }
  Result<std::uint16_t> U16() {
    OSTREL_RETURN_IF_ERROR(Need(2));
    std::uint16_t v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  Result<std::uint64_t> U64() {
    OSTREL_RETURN_IF_ERROR(Need(8));
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_ + i];
    pos_ += 8;
    return v;
  }
  Result<std::string> Bytes(std::size_t n) {
    OSTREL_RETURN_IF_ERROR(Need(n));
    std::string out(reinterpret_cast<const char*>(in_.data() + pos_), n);
    pos_ += n;
    return out;
  }
  Result<std::string> String() {
    OSTREL_TRY_ASSIGN(auto n, UVarint());
    if (n > left()) return failure::Fail("rule set: string too long", failure::kInvalid);
    return Bytes(static_cast<std::size_t>(n));
  }
  Status Strings(std::vector<std::string>& out) {
    OSTREL_TRY_ASSIGN(auto n, Count(1));
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      OSTREL_TRY_ASSIGN(auto s, String());
      out.push_back(std::move(s));
    }
    return {};
  }
  Status U16s(std::vector<std::uint16_t>& out) {
    OSTREL_TRY_ASSIGN(auto n, Count(2));
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      OSTREL_TRY_ASSIGN(auto v, U16());
      out.push_back(v);
    }
    return {};
  }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

// The keys of a succinct trie, in the trie's order, back to back in `out`.
Status ReadTrie(Reader& r, DomainKeyList& out) {
  auto bad = [](std::string_view what) { return failure::Fail("rule set: bad domain matcher: " + std::string(what), failure::kInvalid); };
  OSTREL_RETURN_IF_ERROR(r.U8());
  OSTREL_TRY_ASSIGN(auto n_leaves, r.Count(8));
  std::vector<std::uint64_t> leaves(n_leaves);
  std::size_t leaf_count = 0;
  for (auto& x : leaves) {
    OSTREL_TRY_ASSIGN(auto v, r.U64());
    x = v;
    leaf_count += static_cast<std::size_t>(std::popcount(x));
  }
  OSTREL_TRY_ASSIGN(auto n_bitmap, r.Count(8));
  std::vector<std::uint64_t> bitmap(n_bitmap);
  for (auto& x : bitmap) {
    OSTREL_TRY_ASSIGN(auto v, r.U64());
    x = v;
  }
  OSTREL_TRY_ASSIGN(auto n_labels, r.Count(1));
  OSTREL_TRY_ASSIGN(auto labels, r.Bytes(n_labels));
  std::size_t nodes = n_labels + 1;
  if (n_labels == 0) return bad("empty");
  // Position of each node's closing 1 bit. The payload limit keeps bit
  // positions below 2^32.
  std::vector<std::uint32_t> ends;
  ends.reserve(nodes);
  for (std::size_t w = 0; w < bitmap.size() && ends.size() < nodes; ++w) {
    for (std::uint64_t word = bitmap[w]; word != 0 && ends.size() < nodes; word &= word - 1) {
      ends.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
  }
  if (ends.size() < nodes) return bad("bitmap too short");
  auto is_leaf = [&](std::size_t k) { return k / 64 < leaves.size() && ((leaves[k / 64] >> (k % 64)) & 1); };

  out.bytes.clear();
  out.ends.clear();
  out.ends.reserve(std::min(leaf_count, nodes));
  struct Frame {
    std::size_t node;
    std::size_t depth;
  };
  std::vector<Frame> stack{{0, 0}};
  std::string path;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (f.node != 0) {
      path.resize(f.depth - 1);
      // The edge into node c is bit p of its parent's block with c = p - k + 1,
      // and its label is labels[c - 1].
      path.push_back(labels[f.node - 1]);
    }
    // The root as a leaf is an empty key, which no writer can put in a
    // trie again (a trie without labels is refused): it is left out.
    if (f.node != 0 && is_leaf(f.node)) {
      out.bytes.append(path);
      out.ends.push_back(out.bytes.size());
    }
    std::size_t start = f.node == 0 ? 0 : ends[f.node - 1] + 1;
    std::size_t end = ends[f.node];
    for (std::size_t p = end; p > start; --p) {
      std::size_t child = (p - 1) - f.node + 1;
      if (child <= f.node || child >= nodes) return bad("child out of order");
      stack.push_back({child, f.depth + 1});
    }
  }
  return {};
}

// `k` reversed back by code point, without its last `cut` bytes.
std::string Unreversed(std::string_view k, std::size_t cut) {
  std::string s;
  s.reserve(k.size() - cut);
  AppendReversed(s, k.substr(0, k.size() - cut));
  return s;
}

void SplitDomainKeys(const DomainKeyList& keys, DefaultRule& out) {
  // A key's marker is its last byte: a marker byte is ASCII, so it is a code
  // point of its own and comes first once the key is reversed.
  std::vector<std::string> domains;
  std::vector<std::string> dotted;
  domains.reserve(keys.ends.size());
  std::size_t start = 0;
  for (std::size_t end : keys.ends) {
    const std::string_view k(keys.bytes.data() + start, end - start);
    start = end;
    if (!k.empty() && k.back() == kPrefix) {
      std::string rest = Unreversed(k, 1);
      if (!rest.empty() && rest.front() == '.') {
        dotted.push_back(std::move(rest));
      } else {
        out.domain_suffix_text.push_back(std::move(rest));
      }
    } else if (!k.empty() && k.back() == kRoot) {
      out.domain_suffix.push_back(Unreversed(k, 1));
    } else {
      domains.push_back(Unreversed(k, 0));
    }
  }
  SortTexts(domains, true);
  // A dotted suffix with its bare name among the domains is the version-1
  // form of one suffix.
  std::vector<bool> taken(domains.size(), false);
  bool any_taken = false;
  for (auto& d : dotted) {
    const std::string_view bare = std::string_view(d).substr(1);
    auto it = std::lower_bound(domains.begin(), domains.end(), bare);
    const auto at = static_cast<std::size_t>(it - domains.begin());
    if (it != domains.end() && *it == bare && !taken[at]) {
      taken[at] = true;
      any_taken = true;
      out.domain_suffix.push_back(std::move(*it));
    } else {
      out.domain_suffix.push_back(std::move(d));
    }
  }
  if (!any_taken) {
    out.domain = std::move(domains);
  } else {
    out.domain.reserve(domains.size());
    for (std::size_t i = 0; i < domains.size(); ++i) {
      if (!taken[i]) out.domain.push_back(std::move(domains[i]));
    }
  }
  SortTexts(out.domain_suffix, false);
  SortTexts(out.domain_suffix_text, false);
}

Status ReadIPSet(Reader& r, std::vector<std::string>& out) {
  OSTREL_TRY_ASSIGN(auto ver, r.U8());
  if (ver != 1)
    return failure::Fail(strfmt::Sprintf("rule set: unknown address set version %d", ver), failure::kInvalid);
  OSTREL_TRY_ASSIGN(auto count, r.U64());
  if (count > r.left() / 10) return failure::Fail("rule set: address set too large", failure::kInvalid);
  out.clear();
  for (std::uint64_t i = 0; i < count; ++i) {
    IPRange range;
    for (int side = 0; side < 2; ++side) {
      OSTREL_TRY_ASSIGN(auto n, r.UVarint());
      if (n != 4 && n != 16) return failure::Fail("rule set: bad address length", failure::kInvalid);
      bool v6 = n == 16;
      if (side == 1 && v6 != range.v6) return failure::Fail("rule set: address range mixes families", failure::kInvalid);
      OSTREL_TRY_ASSIGN(auto b, r.Bytes(static_cast<std::size_t>(n)));
      U128 v = 0;
      for (char c : b) v = (v << 8) | static_cast<std::uint8_t>(c);
      range.v6 = v6;
      (side == 0 ? range.from : range.to) = v;
    }
    if (range.to < range.from) return failure::Fail("rule set: address range ends before it starts", failure::kInvalid);
    auto prefixes = RangeToPrefixes(range);
    out.insert(out.end(), prefixes.begin(), prefixes.end());
  }
  return {};
}

Result<Rule> ReadRule(Reader& r, int depth);

Result<Rule> ReadDefault(Reader& r) {
  DefaultRule d;
  for (;;) {
    OSTREL_TRY_ASSIGN(auto item, r.U8());
    Status s;
    switch (item) {
      case kQueryType: s = r.U16s(d.query_type); break;
      case kNetwork: s = r.Strings(d.network); break;
      case kDomain: {
        DomainKeyList keys;
        OSTREL_RETURN_IF_ERROR(ReadTrie(r, keys));
        d.domain.clear();
        d.domain_suffix.clear();
        d.domain_suffix_text.clear();
        SplitDomainKeys(keys, d);
        break;
      }
      case kDomainKeyword: s = r.Strings(d.domain_keyword); break;
      case kDomainRegex: s = r.Strings(d.domain_regex); break;
      case kSourceIPCIDR: s = ReadIPSet(r, d.source_ip_cidr); break;
      case kIPCIDR: s = ReadIPSet(r, d.ip_cidr); break;
      case kSourcePort: s = r.U16s(d.source_port); break;
      case kSourcePortRange: s = r.Strings(d.source_port_range); break;
      case kPort: s = r.U16s(d.port); break;
      case kPortRange: s = r.Strings(d.port_range); break;
      case kProcessName: s = r.Strings(d.process_name); break;
      case kProcessPath: s = r.Strings(d.process_path); break;
      case kPackageName: s = r.Strings(d.package_name); break;
      case kWifiSSID: s = r.Strings(d.wifi_ssid); break;
      case kWifiBSSID: s = r.Strings(d.wifi_bssid); break;
      case kAdGuard: {
        DomainKeyList keys;
        OSTREL_RETURN_IF_ERROR(ReadTrie(r, keys));
        d.adguard_keys.clear();
        d.adguard_keys.reserve(keys.ends.size());
        std::size_t start = 0;
        for (std::size_t end : keys.ends) {
          d.adguard_keys.emplace_back(keys.bytes.data() + start, end - start);
          start = end;
        }
        break;
      }
      case kProcessPathRegex: s = r.Strings(d.process_path_regex); break;
      case kNetworkType: {
        OSTREL_TRY_ASSIGN(auto n, r.Count(1));
        d.network_type.clear();
        for (std::size_t i = 0; i < n; ++i) {
          OSTREL_TRY_ASSIGN(auto t, r.U8());
          d.network_type.push_back(t);
        }
        break;
      }
      case kNetworkIsExpensive: d.network_is_expensive = true; break;
      case kNetworkIsConstrained: d.network_is_constrained = true; break;
      case kFinal: {
        OSTREL_TRY_ASSIGN(auto inv, r.U8());
        d.invert = inv != 0;
        return Rule(std::move(d));
      }
      default:
        return failure::Fail(strfmt::Sprintf("rule set: unknown rule item %d", item), failure::kInvalid);
    }
    if (!s) return std::unexpected(s.error());
  }
}

Result<Rule> ReadRule(Reader& r, int depth) {
  if (depth > kMaxDepth) return failure::Fail("rule set: logical rules nest too deep", failure::kInvalid);
  OSTREL_TRY_ASSIGN(auto type, r.U8());
  if (type == 0) return ReadDefault(r);
  if (type != 1) return failure::Fail(strfmt::Sprintf("rule set: unknown rule type %d", type), failure::kInvalid);
  auto l = std::make_unique<LogicalRule>();
  OSTREL_TRY_ASSIGN(auto mode, r.U8());
  if (mode > 1) return failure::Fail(strfmt::Sprintf("rule set: unknown logical mode %d", mode), failure::kInvalid);
  l->mode_and = mode == 0;
  OSTREL_TRY_ASSIGN(auto n, r.Count(2));
  for (std::size_t i = 0; i < n; ++i) {
    auto sub = ReadRule(r, depth + 1);
    if (!sub) return sub;
    l->rules.push_back(std::move(*sub));
  }
  OSTREL_TRY_ASSIGN(auto inv, r.U8());
  l->invert = inv != 0;
  return Rule(std::move(l));
}

// `head` followed by the zlib stream of `payload`.
Result<Bytes> Deflate(Bytes head, const Bytes& payload) {
  const std::size_t at = head.size();
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  head.resize(at + size);
  int rc = compress2(head.data() + at, &size, payload.data(), static_cast<uLong>(payload.size()), Z_BEST_COMPRESSION);
  if (rc != Z_OK) return failure::Fail(strfmt::Sprintf("rule set: zlib: compress failed (%d)", rc));
  head.resize(at + size);
  head.shrink_to_fit();
  return head;
}

Result<Bytes> Inflate(std::span<const std::uint8_t> in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return failure::Fail("rule set: zlib: init failed");
  Bytes out;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  std::uint8_t buf[64 * 1024];
  while (rc != Z_STREAM_END) {
    zs.next_out = buf;
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      std::string why = zs.msg != nullptr ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected end of data" : "bad data");
      inflateEnd(&zs);
      return failure::Fail("rule set: zlib: " + why, failure::kInvalid);
    }
    out.insert(out.end(), buf, buf + (sizeof(buf) - zs.avail_out));
    if (out.size() > kMaxPayload) {
      inflateEnd(&zs);
      return failure::Fail("rule set: content too large", failure::kInvalid);
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      return failure::Fail("rule set: zlib: unexpected end of data", failure::kInvalid);
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Result<Bytes> EncodePayload(const RuleSet& set, int version) {
  if (version < 1 || version > kMaxVersion) {
    return failure::Fail(strfmt::Sprintf("rule set: cannot write version %d", version), failure::kInvalid);
  }
  Writer w;
  w.UVarint(set.rules.size());
  for (std::size_t i = 0; i < set.rules.size(); ++i) {
    OSTREL_RETURN_IF_ERROR(WriteRule(w, set.rules[i], version, fmt::format("rules[{}]", i), 0));
  }
  return w.Take();
}

Result<RuleSet> DecodePayload(std::span<const std::uint8_t> payload, int version) {
  Reader r(payload);
  RuleSet set;
  set.version = version;
  OSTREL_TRY_ASSIGN(auto n, r.Count(3));
  set.rules.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    OSTREL_TRY_ASSIGN(auto rule, ReadRule(r, 0));
    set.rules.push_back(std::move(rule));
  }
  return set;
}

Result<Bytes> WriteBinary(const RuleSet& set, int version) {
  auto payload = EncodePayload(set, version);
  if (!payload) return payload;
  Bytes head(kMagic, kMagic + 3);
  head.push_back(static_cast<std::uint8_t>(version));
  return Deflate(std::move(head), *payload);
}

Result<RuleSet> ReadBinary(std::span<const std::uint8_t> data) {
  // A byte-order mark or white space in front (a file saved by a text tool)
  // does not hide the header.
  if (data.size() >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) data = data.subspan(3);
  while (!data.empty() && (data[0] == ' ' || data[0] == '\t' || data[0] == '\r' || data[0] == '\n')) {
    data = data.subspan(1);
  }
  if (data.size() < 4 || !std::equal(kMagic, kMagic + 3, data.begin())) {
    return failure::Fail("rule set: not a binary rule set (no SRS header)", failure::kInvalid);
  }
  int version = data[3];
  if (version > kMaxVersion) return failure::Fail(strfmt::Sprintf("rule set: unsupported version %d", version), failure::kInvalid);
  OSTREL_TRY_ASSIGN(auto payload, Inflate(data.subspan(4)));
  return DecodePayload(payload, version);
}

int CompileVersion(const RuleSet& set) {
  int v = set.version;
  if (v == 3 && !AnyDefault(set.rules, UsesVersion3)) v = 2;
  return v;
}

Result<Bytes> CompileBinary(std::string_view source_json) {
  OSTREL_TRY_ASSIGN(auto set, ParseSourceText(source_json));
  return WriteBinary(set, CompileVersion(set));
}

Status CheckBinary(std::span<const std::uint8_t> data) {
  OSTREL_RETURN_IF_ERROR(ReadBinary(data));
  return {};
}

}  // namespace ostrel::proxycore::ruleset
