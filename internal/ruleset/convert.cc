/*
 * Turns a rule list in one of several formats into a rule set for the core. Convert tells the
 * format from the first bytes: a binary set or JSON source is passed through, anything else is
 * read as text, by lines or as the entries of a YAML payload list. There acc sorts the values into
 * lists by kind, drops repeated strings with one SeenSet and counts what it cannot use. The lists
 * become a Set, which goes to the CompileBinary hook if one is installed and to SourceJSON
 * otherwise. Until that copy the values are views, so the text behind them must stay in place.
 */
#include <malloc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "internal/failure/try.h"
#include "internal/netaddr/addr.h"
#include "internal/ruleset/ruleset.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::ruleset {

// One process-wide hook, empty until a caller assigns through the returned reference; Convert
// tests it and writes JSON source when it is empty. The function-local static is built on first
// use, so it can be set during static initialisation too. Only that construction is synchronised:
// assign before conversions run in parallel.
CompileBinaryFunc& CompileBinary() {
  static CompileBinaryFunc hook;
  return hook;
}

// The same kind of hook for binary sets; while it is empty, Convert passes them on without calling
// a check.
CheckBinaryFunc& CheckBinary() {
  static CheckBinaryFunc hook;
  return hook;
}

namespace {

// Above this size the conversion gives its memory back as it goes.
constexpr std::size_t kLeanSize = 1 << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Text lists are UTF-8 without NUL or other control bytes besides white
// space; a compressed or binary download has them early on.
bool IsText(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 && !IsSpace(static_cast<char>(b))) return false;
      if (b == 0x7F) return false;
      ++i;
      continue;
    }
    std::size_t width = 1;
    // A negative answer is a refusal. Otherwise width holds the bytes this character took, so the
    // index lands on the start of the next one.
    if (text::DecodeRune(s, i, width) < 0) return false;
    i += width;
  }
  return true;
}

// Bytes a host name (or a suffix of one) can hold: letters, digits, "-",
// "_", "." and, for names not yet in their ASCII form, any non-ASCII byte.
bool IsHostName(std::string_view s) {
  // True for an empty text as well, so a caller that may hold one tests for that itself.
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x80 || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '_' || b == '.';
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Each end is stripped on its own, without looking for a pair, so a lone quote or a repeated one
// goes too.
std::string_view TrimQuotes(std::string_view s) {
  auto quote = [](char c) { return c == '\'' || c == '"'; };
  while (!s.empty() && quote(s.front())) s.remove_prefix(1);
  while (!s.empty() && quote(s.back())) s.remove_suffix(1);
  return s;
}

// A quick test that rules out most domain names before the address parser
// (which builds a failure message for every refusal) is asked.
bool MayBeAddress(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
              c == ':' || c == '/';
    // One byte outside the set settles it: example.com fails at its x. A name of hex letters such
    // as cafe.be gets through and is left to the parser.
    if (!ok) return false;
  }
  return true;
}

// An address or range in prefix notation, host bits cleared; a bare address
// as /32 or /128 (an IPv4-mapped one as IPv4). Empty when refused.
std::string cidr(std::string_view value) {
  if (!MayBeAddress(value)) return {};
  if (value.find('/') != std::string_view::npos) {
    auto p = netaddr::Prefix::Parse(value);
    if (!p || !p->IsValid()) return {};
    return p->Masked().String();
  }
  auto a = netaddr::Addr::Parse(value);
  if (!a || !a->Zone().empty()) return {};
  return a->String() + (a->Is4() ? "/32" : "/128");
}

bool ParseNumber(std::string_view s, int& out) {
  // Nine digits at most keep the value well inside a 32-bit int. A minus sign gets through, so
  // callers check the range as well.
  if (s.empty() || s.size() > 9) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// A set of (list, text) pairs: open addressing with linear probing over
// views into text that outlives the set. One table for all lists, sized
// once from the number of lines, so a large list costs one allocation.
class SeenSet {
 public:
  void reserve(std::size_t n) {
    // The capacity is a power of two, which the index masks need, and at least twice n, so that n
    // inserts into an empty set cause no further rehash: 100 lines give 256 slots.
    std::size_t cap = 16;
    while (cap < n * 2) cap <<= 1;
    if (cap > slots_.size()) rehash(cap);
  }

  // False when the pair is present already.
  bool insert(int list, std::string_view v) {
    // Keeps at least half the slots free, so the probe loops here and in contains always reach a
    // free one. An empty table meets this condition too and gets its first 16 slots.
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    const std::uint64_t h = hash(list, v);
    // The lowest bit is forced on because tag 0 means a free slot. The tag comes from the upper
    // half of the hash and the index from the low bits, so entries that collide on a slot usually
    // differ in tag and need no text comparison.
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    std::size_t i = h & (slots_.size() - 1);
    while (true) {
      Slot& s = slots_[i];
      if (s.tag == 0) {
        // Stores the pointer, not the text: the bytes behind v must stay where they are until
        // clear.
        s = Slot{v.data(), static_cast<std::uint32_t>(v.size()), tag, list};
        ++size_;
        return true;
      }
      if (s.tag == tag && s.list == list && s.len == v.size() && std::string_view(s.data, s.len) == v) return false;
      i = (i + 1) & (slots_.size() - 1);
    }
  }

  bool contains(int list, std::string_view v) const {
    // Without slots the mask below would wrap round to all ones and the index would run past the
    // end.
    if (slots_.empty()) return false;
    const std::uint64_t h = hash(list, v);
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32) | 1u;
    std::size_t i = h & (slots_.size() - 1);
    while (slots_[i].tag != 0) {
      const Slot& s = slots_[i];
      if (s.tag == tag && s.list == list && s.len == v.size() && std::string_view(s.data, s.len) == v) return true;
      i = (i + 1) & (slots_.size() - 1);
    }
    return false;
  }

  void clear() {
    // Swapping with an empty vector gives the memory back; vector::clear would keep it.
    std::vector<Slot>().swap(slots_);
    size_ = 0;
  }

 private:
  struct Slot {
    const char* data = nullptr;
    std::uint32_t len = 0;
    std::uint32_t tag = 0;  // 0: free
    int list = 0;
  };

  // The list number goes into the start value, so the same text hashes differently in two lists.
  static std::uint64_t hash(int list, std::string_view v) {
    // FNV-1a, then a final mix so that the low bits spread.
    std::uint64_t h = 1469598103934665603ull ^ static_cast<std::uint64_t>(list);
    for (unsigned char c : v) h = (h ^ c) * 1099511628211ull;
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 32;
    return h;
  }

  // cap has to be a power of two. The old entries are known to differ from one another, so each
  // goes to the first free slot without a comparison.
  void rehash(std::size_t cap) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(cap, Slot{});
    for (const Slot& s : old) {
      if (s.tag == 0) continue;
      std::size_t i = hash(s.list, std::string_view(s.data, s.len)) & (cap - 1);
      while (slots_[i].tag != 0) i = (i + 1) & (cap - 1);
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

// Lists being filled while one text list is read. Values are views into the
// input, the Clash entries or `owned`, all of which outlive the accumulator.
struct acc {
  // kStringLists is the count, not a list: it sizes the array below and has to stay last.
  enum ListId { kDomain, kSuffix, kKeyword, kRegex, kCIDR, kProcess, kProcessPath, kStringLists };

  std::vector<std::string_view> lists[kStringLists];
  // Single ports and port ranges bypass the set of seen values, so repeats of them are kept and
  // counted.
  std::vector<std::uint16_t> ports;
  std::vector<std::string_view> port_ranges;
  std::int64_t skipped = 0;
  // Keeps each string list free of repeats; the list is part of the key,
  // so the same value may stand in two lists.
  SeenSet seen;
  // A deque, since appending leaves earlier strings where they are. A growing vector would move
  // them and break views into short strings, whose bytes sit inside the string object.
  std::deque<std::string> owned;

  void add(ListId id, std::string_view v) {
    if (seen.insert(id, v)) lists[id].push_back(v);
  }
  void addOwned(ListId id, std::string v) {
    // Asked first so that a repeat leaves no unused string in owned. The insert then uses the
    // stored copy, because the set keeps the pointer and v is gone after the return.
    if (seen.contains(id, v)) return;
    std::string_view stored = owned.emplace_back(std::move(v));
    seen.insert(id, stored);
    lists[id].push_back(stored);
  }

  bool empty() const {
    for (const auto& l : lists) {
      if (!l.empty()) return false;
    }
    return ports.empty() && port_ranges.empty();
  }

  std::int64_t total() const {
    std::int64_t n = 0;
    for (const auto& l : lists) n += static_cast<std::int64_t>(l.size());
    return n + static_cast<std::int64_t>(ports.size() + port_ranges.size());
  }

  void dropSeen() { seen.clear(); }

  // One line without a comma.
  void bare(std::string_view line) {
    if (std::string c = cidr(line); !c.empty()) {
      addOwned(kCIDR, std::move(c));
      return;
    }
    std::string_view suffix;
    bool is_suffix = false;
    // +.example.com, *.example.com and .example.com all give the suffix example.com.
    if (line.starts_with("+.") || line.starts_with("*.")) {
      suffix = line.substr(2);
      is_suffix = true;
    } else if (line.starts_with(".")) {
      suffix = line.substr(1);
      is_suffix = true;
    }
    if (is_suffix) {
      // An empty suffix would match every name.
      if (suffix.empty() || !IsHostName(suffix)) {
        ++skipped;
      } else {
        add(kSuffix, suffix);
      }
      return;
    }
    if (IsHostName(line)) {
      add(kDomain, line);
      return;
    }
    ++skipped;
  }

  // One line with a comma: TYPE,VALUE[,...].
  void classical(std::string_view line) {
    // take sends only lines that hold a comma, so this position is valid.
    std::size_t c1 = line.find(',');
    std::string type(Trim(line.substr(0, c1)));
    for (char& ch : type) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    std::string_view rest = line.substr(c1 + 1);
    std::string_view value = Trim(rest.substr(0, rest.find(',')));
    if (value.empty()) {
      ++skipped;
      return;
    }
    if (type == "DOMAIN") {
      if (!IsHostName(value)) {
        ++skipped;
        return;
      }
      add(kDomain, value);
    } else if (type == "DOMAIN-SUFFIX" || type == "HOST-SUFFIX") {
      if (value.starts_with('.')) value.remove_prefix(1);
      if (value.empty() || !IsHostName(value)) {
        ++skipped;
        return;
      }
      add(kSuffix, value);
    } else if (type == "DOMAIN-KEYWORD" || type == "HOST-KEYWORD") {
      add(kKeyword, value);
    } else if (type == "DOMAIN-REGEX") {
      add(kRegex, value);
    } else if (type == "DOMAIN-WILDCARD") {
      // substr throws when its start lies past the end, and this runs before the test for the
      // leading *. so min guards a one-byte value. *.example.com becomes the suffix example.com; a
      // wildcard elsewhere is skipped.
      std::string_view rest_name = value.substr(std::min<std::size_t>(2, value.size()));
      if (value.starts_with("*.") && !rest_name.empty() && IsHostName(rest_name)) {
        add(kSuffix, rest_name);
      } else {
        ++skipped;
      }
    } else if (type == "IP-CIDR" || type == "IP-CIDR6" || type == "IP6-CIDR") {
      if (std::string c = cidr(value); !c.empty()) {
        addOwned(kCIDR, std::move(c));
      } else {
        ++skipped;
      }
    } else if (type == "DST-PORT" || type == "DEST-PORT") {
      port(value);
    } else if (type == "PROCESS-NAME") {
      add(kProcess, value);
    } else if (type == "PROCESS-PATH") {
      add(kProcessPath, value);
    } else {
      ++skipped;
    }
  }

  void port(std::string_view value) {
    // Both 1000-2000 and 1000:2000 are read, and both are stored as 1000:2000.
    std::size_t sep = value.find('-');
    if (sep == std::string_view::npos) sep = value.find(':');
    if (sep != std::string_view::npos) {
      int a = 0;
      int b = 0;
      // A range that does not hold, such as 2000-1000, falls through to the single-port reading,
      // which refuses it as well, and is counted as skipped.
      if (ParseNumber(value.substr(0, sep), a) && ParseNumber(value.substr(sep + 1), b) && a >= 1 && b >= a &&
          b < 65536) {
        owned.push_back(std::to_string(a) + ":" + std::to_string(b));
        port_ranges.push_back(owned.back());
        return;
      }
    }
    int p = 0;
    if (ParseNumber(value, p) && p >= 1 && p <= 65535) {
      ports.push_back(static_cast<std::uint16_t>(p));
      return;
    }
    ++skipped;
  }

  // One line of a text list; answers whether it was a classical line.
  bool take(std::string_view line, bool clash) {
    // Also takes off the carriage return that a CRLF list leaves at the end of a line.
    line = Trim(line);
    if (line.starts_with('#')) return false;
    if (clash) {
      // In a payload entry a remark may follow the value: a.com # note becomes a.com.
      if (auto h = line.find('#'); h != std::string_view::npos) line = Trim(line.substr(0, h));
    }
    if (line.starts_with("//") || line.starts_with(';')) return false;
    line = TrimQuotes(line);
    // Blank lines and comments have returned by here without being counted, so skipped stands for
    // lines with content that gave no rule.
    if (line.empty()) return false;
    if (line.find(',') != std::string_view::npos) {
      classical(line);
      // The comma alone decides the answer, even when classical skipped the line.
      return true;
    }
    bare(line);
    return false;
  }

  static std::vector<std::string> strings(std::vector<std::string_view>& views, bool lean) {
    std::vector<std::string> out;
    out.reserve(views.size());
    for (std::string_view v : views) out.emplace_back(v);
    // The strings are copies by now, so this list of views can go before the next one is copied.
    if (lean) std::vector<std::string_view>().swap(views);
    return out;
  }

  // The set, rules in a fixed order, each only when not empty.
  Set set(bool lean) {
    // Names and addresses share one rule; process names, process paths, ports and port ranges get
    // one each, so there are at most five. With lean the view lists are emptied on the way, so ask
    // total and empty before calling this.
    Set out;
    if (!lists[kDomain].empty() || !lists[kSuffix].empty() || !lists[kKeyword].empty() ||
        !lists[kRegex].empty() || !lists[kCIDR].empty()) {
      SetRule r;
      r.domain = strings(lists[kDomain], lean);
      r.domain_suffix = strings(lists[kSuffix], lean);
      r.domain_keyword = strings(lists[kKeyword], lean);
      r.domain_regex = strings(lists[kRegex], lean);
      r.ip_cidr = strings(lists[kCIDR], lean);
      out.push_back(std::move(r));
    }
    if (!lists[kProcess].empty()) {
      SetRule r;
      r.process_name = strings(lists[kProcess], lean);
      out.push_back(std::move(r));
    }
    if (!lists[kProcessPath].empty()) {
      SetRule r;
      r.process_path = strings(lists[kProcessPath], lean);
      out.push_back(std::move(r));
    }
    if (!ports.empty()) {
      SetRule r;
      r.port = ports;
      out.push_back(std::move(r));
    }
    if (!port_ranges.empty()) {
      SetRule r;
      r.port_range = strings(port_ranges, lean);
      out.push_back(std::move(r));
    }
    return out;
  }
};

// The entries of a Clash rule provider: the document's "payload" list when
// the text reads as YAML and that key holds a list of scalars. Anything else,
// a text that does not read as YAML included, is no provider: a stray
// "payload:" in a comment must not cost a list its lines.
bool clashPayload(std::string_view text, std::vector<std::string>& out) {
  // A cheap search that spares a text without the key the cost of building a YAML tree.
  if (text.find("payload:") == std::string_view::npos) return false;
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (!doc.IsMap()) return false;
    YAML::Node payload = doc["payload"];
    if (!payload.IsSequence()) return false;
    // Filled apart from out, so a refusal halfway leaves the caller's list as it was and the text
    // can still be read by lines.
    std::vector<std::string> entries;
    entries.reserve(payload.size());
    for (const auto& item : payload) {
      if (item.IsNull()) {
        // A null entry becomes an empty line, which take drops without counting.
        entries.emplace_back();
      } else if (item.IsScalar()) {
        entries.push_back(item.Scalar());
      } else {
        return false;
      }
    }
    out = std::move(entries);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void AppendString(std::string& out, std::string_view s) {
  bool plain = true;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Text with one of these bytes goes to the tree writer, which does the escaping; the rest
    // needs just the quotes. example.com is copied directly, a pattern with a backslash is not.
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  out += tree::WriteJSON(tree::Tree(std::string(s)));
}

void AppendList(std::string& out, bool& first, std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  // first belongs to the whole object, not to this list. An empty list has returned without
  // touching it, so commas stand only between lists that were written.
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out.append(key);
  out += "\":[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendString(out, values[i]);
  }
  out.push_back(']');
}

// Reads the core's JSON source far enough to tell that it is one.
failure::Result<std::int64_t> SourceRules(std::string_view text) {
  auto doc = tree::ReadJSON(text);
  if (!doc) return failure::Fail(strfmt::Errorf("JSON list: %w", doc.error()));
  if (!doc->is_object()) {
    return failure::Fail(strfmt::Sprintf("JSON list: json: cannot read %s as a rule-set object", tree::KindName(*doc)));
  }
  std::int64_t version = 0;
  // Points into doc, so it must not be used after doc is gone.
  const tree::Tree* rules = nullptr;
  for (const auto& [key, value] : doc->items()) {
    if (key == "version") {
      if (value.is_null()) {
        version = 0;
      } else if (value.is_number_integer()) {
        version = value.get<std::int64_t>();
      } else {
        return failure::Fail(strfmt::Sprintf("JSON list: json: version: cannot read %s as an integer",
                                             tree::KindName(value)));
      }
    } else if (key == "rules") {
      if (!value.is_null() && !value.is_array()) {
        return failure::Fail(
            strfmt::Sprintf("JSON list: json: rules: cannot read %s as a list", tree::KindName(value)));
      }
      rules = &value;
    }
  }
  // Version 0 covers a missing key, a null and a written 0. An empty rules list passes and answers
  // 0.
  if (version == 0 || rules == nullptr || rules->is_null()) {
    return failure::Fail(
        strfmt::Sprintf("JSON list is not a %s rule set (no version and rules)", kCoreName));
  }
  // Counts rule objects, not the values inside them, unlike the total for a text list.
  return static_cast<std::int64_t>(rules->size());
}

}  // namespace

// Writes straight into one buffer, with keys in alphabetical order. A set with one rule for the
// domain a.com gives {"rules":[{"domain":["a.com"]}],"version":2}.
std::string SourceJSON(const Set& set) {
  std::size_t estimate = 32;
  for (const SetRule& r : set) {
    for (const auto* l : {&r.domain, &r.domain_suffix, &r.domain_keyword, &r.domain_regex, &r.ip_cidr,
                          &r.process_name, &r.process_path, &r.port_range}) {
      // Three more bytes for two quotes and a comma; a port below takes up to five digits and a
      // comma. Too low an estimate costs a regrowth, not correctness.
      for (const auto& v : *l) estimate += v.size() + 3;
    }
    estimate += r.port.size() * 6 + 160;
  }
  std::string out;
  out.reserve(estimate);
  out += "{\"rules\":[";
  for (std::size_t i = 0; i < set.size(); ++i) {
    const SetRule& r = set[i];
    if (i > 0) out.push_back(',');
    out.push_back('{');
    bool first = true;
    AppendList(out, first, "domain", r.domain);
    AppendList(out, first, "domain_keyword", r.domain_keyword);
    AppendList(out, first, "domain_regex", r.domain_regex);
    AppendList(out, first, "domain_suffix", r.domain_suffix);
    AppendList(out, first, "ip_cidr", r.ip_cidr);
    if (!r.port.empty()) {
      if (!first) out.push_back(',');
      first = false;
      out += "\"port\":[";
      for (std::size_t j = 0; j < r.port.size(); ++j) {
        if (j > 0) out.push_back(',');
        out += std::to_string(r.port[j]);
      }
      out.push_back(']');
    }
    AppendList(out, first, "port_range", r.port_range);
    AppendList(out, first, "process_name", r.process_name);
    AppendList(out, first, "process_path", r.process_path);
    out.push_back('}');
  }
  out += "],\"version\":2}";
  return out;
}

failure::Result<List> Convert(std::string_view data) {
  const bool lean = data.size() > kLeanSize;
  // Declared ahead of the lists and strings below, so its destructor runs after theirs on every
  // return, when malloc_trim can hand their memory back to the system.
  struct GiveBack {
    bool on;
    ~GiveBack() {
      if (on) malloc_trim(0);
    }
  } give_back{lean};

  std::string_view text = data;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = Trim(text);
  if (text.empty()) return failure::Fail("the list is empty");

  if (text.starts_with("SRS")) {
    if (CheckBinary()) {
      if (auto st = CheckBinary()(data); !st) {
        return failure::Fail(strfmt::Sprintf("not a readable %s rule set: %w", kCoreName, st.error()));
      }
    }
    // Uses data, not text: trimming could cut bytes of a binary set that merely look like white
    // space. The rules are not counted here, hence -1.
    return List{std::string(kFormatBinary), std::string(data), std::string(kKindCoreBinary), -1, 0};
  }
  if (text.starts_with("{")) {
    OSTREL_TRY_ASSIGN(auto n, SourceRules(text));
    return List{std::string(kFormatSource), std::string(text), std::string(kKindCore), n, 0};
  }

  if (!IsText(text)) return failure::Fail("rule list: not a text list (binary data)");
  std::vector<std::string> payload;
  const bool clash = clashPayload(text, payload);
  acc a;
  // A line or entry adds at most one pair, so the table does not have to grow while reading. The
  // last line has no newline, hence the + 1.
  a.seen.reserve(clash ? payload.size() : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // Joined with |=, which calls take every time; a short-circuiting || would stop reading lines
  // after the first classical one.
  bool classical_lines = false;
  if (clash) {
    for (const std::string& entry : payload) classical_lines |= a.take(entry, true);
  } else {
    std::size_t start = 0;
    // For the text a, newline, b the lines start at 0 and 2; the next start is 4, past the size of
    // 3, and ends the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      classical_lines |= a.take(text.substr(start, end - start), false);
      start = end + 1;
    }
  }
  std::string kind(clash ? kKindClash : kKindSurge);
  if (!clash && !classical_lines) kind = kKindDomains;

  // One usable value is enough to succeed; unusable lines then show up only in the skipped count.
  if (a.empty()) {
    return failure::Fail(strfmt::Sprintf("no rules Ostrel understands in the list (%d skipped)", a.skipped));
  }
  // Counted before set, which empties the lists when lean.
  const std::int64_t total = a.total();
  const std::int64_t skipped = a.skipped;
  // Frees the table of seen values before the strings are copied, which keeps the peak memory
  // lower.
  a.dropSeen();
  Set set = a.set(lean);
  if (lean) {
    // The set holds its own copies now, so the stored strings and the payload can go before the
    // compile step needs memory.
    a = acc();
    std::vector<std::string>().swap(payload);
  }

  List out;
  out.kind = std::move(kind);
  out.rules = total;
  out.skipped = skipped;
  if (CompileBinary()) {
    // The hook takes the set over; if it fails, that failure is what Convert returns.
    OSTREL_TRY_ASSIGN(auto bytes, CompileBinary()(std::move(set)));
    out.format = kFormatBinary;
    out.data = std::move(bytes);
  } else {
    out.format = kFormatSource;
    out.data = SourceJSON(set);
  }
  return out;
}

}  // namespace ostrel::ruleset
