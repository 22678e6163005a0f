#include "internal/tree/tree.h"

#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/yaml_map.h"

namespace ostrel::tree {
namespace {

using Object = Tree::object_t;
using Array = Tree::array_t;
using Entries = Object::Container;

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Nodes of a tree and the heap it takes, roughly: what one more copy costs.
struct TreeSize {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

std::size_t TextBytes(const std::string& s) {
  // Short texts live inside the string object.
  return sizeof(std::string) + (s.capacity() > 15 ? s.capacity() + 1 : 0);
}

void Measure(const Tree& t, TreeSize& size) {
  ++size.nodes;
  size.bytes += sizeof(Tree);
  if (t.is_object()) {
    const Object& obj = t.get_ref<const Object&>();
    size.bytes += sizeof(Object) + obj.size() * (sizeof(Object::value_type) - sizeof(Tree));
    for (const auto& kv : obj) {
      size.bytes += TextBytes(kv.first) - sizeof(std::string);
      Measure(kv.second, size);
    }
  } else if (t.is_array()) {
    size.bytes += sizeof(Array);
    for (const auto& v : t.get_ref<const Array&>()) Measure(v, size);
  } else if (t.is_string()) {
    size.bytes += TextBytes(t.get_ref<const std::string&>());
  }
}

// ---------------------------------------------------------------------------
// Building trees from parser events.

// Objects are filled through their underlying vector so that an insert does
// not search the keys; a key index takes over once an object grows large.
class ObjectFiller {
 public:
  explicit ObjectFiller(Object* obj) : obj_(obj) {}

  // The slot for `key`: the existing value when the key repeats (the later
  // value wins, the first position stays), else a new null entry.
  Tree* Slot(std::string&& key) {
    Entries& entries = *obj_;
    const std::size_t n = entries.size();
    if (n < kIndexFrom) {
      for (auto& kv : entries) {
        if (kv.first == key) {
          kv.second = nullptr;
          return &kv.second;
        }
      }
    } else {
      if (!index_) {
        index_ = std::make_unique<std::unordered_multimap<std::size_t, std::size_t>>();
        index_->reserve(n * 2);
        for (std::size_t i = 0; i < n; ++i) index_->emplace(Hash(entries[i].first), i);
      }
      const std::size_t h = Hash(key);
      auto [lo, hi] = index_->equal_range(h);
      for (auto it = lo; it != hi; ++it) {
        auto& kv = entries[it->second];
        if (kv.first == key) {
          kv.second = nullptr;
          return &kv.second;
        }
      }
      index_->emplace(h, n);
    }
    entries.emplace_back(std::move(key), nullptr);
    return &entries.back().second;
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  static std::size_t Hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

  Object* obj_;
  std::unique_ptr<std::unordered_multimap<std::size_t, std::size_t>> index_;
};

// A "<<" entry of a YAML mapping, applied when the mapping ends.
struct Merge {
  std::size_t position;  // number of entries before it
  Tree value;
};

// Merge keys: the entries of the merged mappings (a mapping or a list of
// mappings) join the mapping at the place of "<<", except keys the mapping
// states itself; among merged mappings the first one stating a key wins. A
// "<<" whose value is not a mapping stays an ordinary entry.
void ApplyMerges(Tree& object, std::vector<Merge>& merges) {
  if (merges.empty()) return;
  Entries& entries = object.get_ref<Object&>();
  std::unordered_set<std::string_view> stated;
  for (const auto& kv : entries) stated.insert(kv.first);
  Tree result = Tree::object();
  Entries& out = result.get_ref<Object&>();
  std::unordered_set<std::string> added;
  auto emit_merge = [&](Merge& m) {
    auto take = [&](const Tree& src) {
      for (const auto& kv : src.get_ref<const Object&>()) {
        if (stated.count(kv.first) || added.count(kv.first)) continue;
        added.insert(kv.first);
        out.emplace_back(kv.first, kv.second);
      }
    };
    bool mergeable = m.value.is_object();
    if (m.value.is_array()) {
      mergeable = true;
      for (const auto& v : m.value.get_ref<const Array&>()) mergeable = mergeable && v.is_object();
    }
    if (!mergeable) {
      if (!stated.count("<<") && !added.count("<<")) {
        added.insert("<<");
        out.emplace_back("<<", std::move(m.value));
      }
      return;
    }
    if (m.value.is_object()) {
      take(m.value);
    } else {
      for (const auto& v : m.value.get_ref<const Array&>()) take(v);
    }
  };
  out.reserve(entries.size() + 8);
  std::size_t mi = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    while (mi < merges.size() && merges[mi].position == i) emit_merge(merges[mi++]);
    out.emplace_back(entries[i].first, std::move(entries[i].second));
  }
  while (mi < merges.size()) emit_merge(merges[mi++]);
  object = std::move(result);
}

// Frames of the containers being filled.
class Builder {
 public:
  struct Frame {
    Tree* node;
    bool is_map;
    bool have_key = false;
    bool merge_key = false;  // the pending key is a plain "<<"
    std::string key;
    std::unique_ptr<ObjectFiller> filler;
    std::vector<Merge> merges;
  };

  Builder() { stack_.reserve(32); }

  bool ExpectingKey() const { return !stack_.empty() && stack_.back().is_map && !stack_.back().have_key; }
  std::size_t Depth() const { return stack_.size(); }

  void SetKey(std::string&& key, bool merge_key = false) {
    Frame& f = stack_.back();
    f.key = std::move(key);
    f.have_key = true;
    f.merge_key = merge_key;
  }

  // The place of the next value.
  Tree* Slot() {
    if (stack_.empty()) return &root_;
    Frame& f = stack_.back();
    if (!f.is_map) {
      auto& arr = f.node->get_ref<Array&>();
      arr.emplace_back();
      return &arr.back();
    }
    f.have_key = false;
    if (f.merge_key) {
      f.merge_key = false;
      f.merges.push_back(Merge{f.node->get_ref<Object&>().size(), Tree()});
      return &f.merges.back().value;
    }
    if (!f.filler) f.filler = std::make_unique<ObjectFiller>(&f.node->get_ref<Object&>());
    return f.filler->Slot(std::move(f.key));
  }

  void Open(Tree* node, bool is_map) {
    if (is_map) {
      *node = Tree::object();
    } else {
      *node = Tree::array();
    }
    stack_.push_back(Frame{node, is_map});
  }

  // Ends the innermost container and returns it.
  Tree* Close() {
    Frame& f = stack_.back();
    if (f.is_map) ApplyMerges(*f.node, f.merges);
    Tree* done = f.node;
    stack_.pop_back();
    return done;
  }

  Tree TakeRoot() { return std::move(root_); }

 private:
  Tree root_;
  std::vector<Frame> stack_;
};

// ---------------------------------------------------------------------------
// JSON reading.

// Deeper documents are refused: the writers and decoders recurse per level.
constexpr std::size_t kMaxDepth = 1000;

class JSONHandler {
 public:
  explicit JSONHandler(std::size_t size) : size_(size) {}

  bool null() { return Put(Tree()); }
  bool boolean(bool v) { return Put(Tree(v)); }
  bool number_integer(Tree::number_integer_t v) { return Put(Tree(v)); }
  bool number_unsigned(Tree::number_unsigned_t v) {
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Put(Tree(static_cast<std::int64_t>(v)));
    }
    return Put(Tree(v));
  }
  bool number_float(Tree::number_float_t v, const Tree::string_t&) { return Put(Tree(v)); }
  bool string(Tree::string_t& v) { return Put(Tree(std::move(v))); }
  bool binary(Tree::binary_t& v) { return Put(Tree::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(true); }
  bool key(Tree::string_t& k) {
    b_.SetKey(std::move(k));
    return true;
  }
  bool end_object() {
    b_.Close();
    return true;
  }
  bool start_array(std::size_t) { return Open(false); }
  bool end_array() {
    b_.Close();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: reason"
    if (auto c = what.find("column "); c != std::string_view::npos) {
      if (auto colon = what.find(": ", c); colon != std::string_view::npos) what.remove_prefix(colon + 2);
    } else if (auto b = what.find("] "); b != std::string_view::npos) {
      what.remove_prefix(b + 2);
    }
    // The parser counts the end of input as one more byte.
    error_ = "json: " + std::string(what) + " at offset " + std::to_string(std::min(position, size_));
    return false;
  }

  Tree TakeRoot() { return b_.TakeRoot(); }
  const std::string& error() const { return error_; }

 private:
  bool Put(Tree&& v) {
    *b_.Slot() = std::move(v);
    return true;
  }
  bool Open(bool is_map) {
    if (b_.Depth() >= kMaxDepth) {
      error_ = "json: nesting is deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    b_.Open(b_.Slot(), is_map);
    return true;
  }

  std::size_t size_;
  Builder b_;
  std::string error_;
};

// ---------------------------------------------------------------------------
// YAML scalars.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool MatchesCoreFloat(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0;
  while (i < n && IsDigit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && IsDigit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

std::optional<double> InfNaN(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (body.size() == s.size() && (body == ".nan" || body == ".NaN" || body == ".NAN")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return std::nullopt;
}

// A plain scalar that may be a number: an integer or float in its canonical
// form, otherwise text.
Tree ResolveNumber(std::string&& s) {
  if (auto special = InfNaN(s)) return Tree(*special);
  const char* first = s.data();
  const char* last = s.data() + s.size();
  const bool neg = s[0] == '-';
  const std::string_view digits = std::string_view(s).substr(neg ? 1 : 0);
  bool canonical_int = !digits.empty() && (digits == "0" || digits[0] != '0');
  for (char c : digits) canonical_int = canonical_int && IsDigit(c);
  if (canonical_int && !(neg && digits == "0")) {
    std::int64_t v;
    auto r = std::from_chars(first, last, v);
    if (r.ec == std::errc() && r.ptr == last) return Tree(v);
    if (!neg) {
      std::uint64_t u;
      auto ru = std::from_chars(first, last, u);
      if (ru.ec == std::errc() && ru.ptr == last) return Tree(u);
    }
    return Tree(std::move(s));
  }
  if (MatchesCoreFloat(s) && s[0] != '+') {
    double d;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc() && r.ptr == last && internal::FloatText(d) == s) return Tree(d);
  }
  return Tree(std::move(s));
}

Tree ResolvePlain(std::string&& s) {
  if (s.empty()) return Tree();
  switch (s[0]) {
    case '~':
      if (s.size() == 1) return Tree();
      break;
    case 'n':
    case 'N':
      if (s == "null" || s == "Null" || s == "NULL") return Tree();
      break;
    case 't':
    case 'T':
      if (s == "true" || s == "True" || s == "TRUE") return Tree(true);
      break;
    case 'f':
    case 'F':
      if (s == "false" || s == "False" || s == "FALSE") return Tree(false);
      break;
    case '-':
    case '+':
    case '.':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': return ResolveNumber(std::move(s));
    default: break;
  }
  return Tree(std::move(s));
}

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

Tree ResolveScalar(std::string_view tag, std::string value) {
  if (tag == "?") return ResolvePlain(std::move(value));
  if (tag.size() > kTagPrefix.size() && tag.compare(0, kTagPrefix.size(), kTagPrefix) == 0) {
    const std::string_view kind = std::string_view(tag).substr(kTagPrefix.size());
    if (kind == "null") return Tree();
    if (kind == "bool" || kind == "int" || kind == "float") {
      Tree t = ResolvePlain(std::string(value));
      if (!t.is_string() && !t.is_null()) return t;
    }
  }
  // Quoted, block and otherwise tagged scalars are text.
  return Tree(std::move(value));
}

// ---------------------------------------------------------------------------
// Long lists of one-line texts.

// A block list of one-line plain texts under a key at the start of a line,
// such as a configuration's "rules:" followed by "  - DOMAIN,a.com,Proxy"
// lines: most of a large document's bytes, and slow to scan through
// libyaml. Such a list is read here; libyaml reads the document with
// "key: []" on the key's line and the list's lines left empty (so every
// line keeps its number), and the items go into that empty list when the
// reader meets it at the key of a block mapping at the root.
struct Splice {
  std::size_t line = 0;    // of the key, from 0
  std::size_t column = 0;  // of the "[" written after it
  std::vector<std::string> items;
};

// Lists shorter than this are left to libyaml.
constexpr std::size_t kMinSplicedItems = 16;

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsPrintableAscii(char c) { return c >= 0x20 && c <= 0x7E; }

// "key:" alone on its line: letters, digits, '-' and '_', from a letter or digit.
bool IsListKeyLine(std::string_view line) {
  if (line.size() < 2 || line.back() != ':' || !IsAsciiAlnum(line.front())) return false;
  for (char c : line.substr(0, line.size() - 1)) {
    if (!IsAsciiAlnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// A plain text that reads as itself on one line in block context: from a
// letter or digit, printable ASCII, no ": ", " #", trailing ':' or space.
bool IsOneLinePlain(std::string_view s) {
  if (s.empty() || !IsAsciiAlnum(s.front()) || s.back() == ':' || s.back() == ' ') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (!IsPrintableAscii(c)) return false;
    if (c == ' ' && i + 1 < s.size() && s[i + 1] == '#') return false;
    if (c == ':' && i + 1 < s.size() && s[i + 1] == ' ') return false;
  }
  return true;
}

enum class ListLine { kItem, kBlank, kOther };

// One line under a list key: an item "- text" after `indent` spaces, a
// blank or comment line, or anything else.
ListLine ReadListLine(std::string_view line, std::size_t& indent, std::string_view& item) {
  std::size_t k = 0;
  while (k < line.size() && line[k] == ' ') ++k;
  if (k == line.size()) return ListLine::kBlank;
  if (line[k] == '#') {
    const bool printable = std::all_of(line.begin() + static_cast<std::ptrdiff_t>(k), line.end(), IsPrintableAscii);
    return printable ? ListLine::kBlank : ListLine::kOther;
  }
  if (line.size() < k + 2 || line[k] != '-' || line[k + 1] != ' ') return ListLine::kOther;
  item = line.substr(k + 2);
  if (!IsOneLinePlain(item)) return ListLine::kOther;
  indent = k;
  return ListLine::kItem;
}

// `text` with every such list taken out into `splices`; empty when none.
std::string WithoutLongLists(std::string_view text, std::vector<Splice>& splices) {
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t line_no = 0;
  auto line_at = [&](std::size_t pos, std::size_t& next) {
    const std::size_t eol = text.find('\n', pos);
    next = eol == std::string_view::npos ? text.size() : eol + 1;
    return text.substr(pos, (eol == std::string_view::npos ? text.size() : eol) - pos);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t next = 0;
    const std::string_view key = line_at(pos, next);
    if (!IsListKeyLine(key) || next == text.size()) {
      pos = next;
      ++line_no;
      continue;
    }
    // The lines under the key, up to a line that starts another key.
    Splice s;
    std::size_t lines = 0;
    std::size_t indent = std::string_view::npos;
    bool whole = true;
    std::size_t at = next;
    while (at < text.size()) {
      std::size_t after = 0;
      const std::string_view line = line_at(at, after);
      std::size_t k = 0;
      std::string_view item;
      const ListLine kind = ReadListLine(line, k, item);
      if (kind == ListLine::kOther) {
        whole = IsAsciiAlnum(line.front());
        break;
      }
      if (kind == ListLine::kItem) {
        if (indent != std::string_view::npos && k != indent) {
          whole = false;
          break;
        }
        indent = k;
        s.items.emplace_back(item);
      }
      ++lines;
      at = after;
    }
    if (!whole || s.items.size() < kMinSplicedItems) {
      pos = next;
      ++line_no;
      continue;
    }
    if (out.empty()) out.reserve(text.size());
    out.append(text.substr(copied, pos - copied));
    out.append(key).append(" []\n");
    // Only the line breaks of the list's lines stay; the last one may have none.
    const std::size_t breaks = lines - (text[at - 1] == '\n' ? 0 : 1);
    out.append(breaks, '\n');
    copied = at;
    s.line = line_no;
    s.column = key.size() + 1;
    splices.push_back(std::move(s));
    line_no += 1 + breaks;
    pos = at;
  }
  if (splices.empty()) return {};
  out.append(text.substr(copied));
  return out;
}

// ---------------------------------------------------------------------------
// YAML reading.

// Reads the first document from libyaml's events.
class YAMLReader {
 public:
  // `splices`: the lists WithoutLongLists took out of the document whose
  // remaining `text` this reads; `full_size` is the whole document's.
  explicit YAMLReader(std::string_view text, std::vector<Splice> splices = {},
                      std::size_t full_size = std::string_view::npos)
      : splices_(std::move(splices)),
        max_aliased_bytes_(kAliasedBytesFloor +
                           kAliasedBytesPerInputByte * (full_size == std::string_view::npos ? text.size() : full_size)) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      // libyaml asserts on a null input, which an empty string_view may have.
      static constexpr unsigned char kEmpty[1] = {0};
      yaml_parser_set_input_string(
          &parser_, text.data() != nullptr ? reinterpret_cast<const unsigned char*>(text.data()) : kEmpty,
          text.size());
    }
  }
  ~YAMLReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  YAMLReader(const YAMLReader&) = delete;
  YAMLReader& operator=(const YAMLReader&) = delete;

  failure::Result<Tree> Read() {
    if (!ok_) return failure::Fail("yaml: cannot start the parser");
    yaml_event_t event;
    for (;;) {
      if (!yaml_parser_parse(&parser_, &event)) return failure::Fail(ParserError());
      const bool done = event.type == YAML_DOCUMENT_END_EVENT || event.type == YAML_STREAM_END_EVENT;
      std::optional<failure::Error> err = Handle(event);
      yaml_event_delete(&event);
      if (err) return failure::Fail(std::move(*err));
      if (done) break;
    }
    return b_.TakeRoot();
  }

  // Whether every list taken out went back where it stood.
  bool Spliced() const { return spliced_ == splices_.size(); }

  // Every document of the stream, in order.
  failure::Result<std::vector<Tree>> ReadAll() {
    if (!ok_) return failure::Fail("yaml: cannot start the parser");
    std::vector<Tree> docs;
    yaml_event_t event;
    for (;;) {
      if (!yaml_parser_parse(&parser_, &event)) return failure::Fail(ParserError());
      const yaml_event_type_t type = event.type;
      std::optional<failure::Error> err = Handle(event);
      yaml_event_delete(&event);
      if (err) return failure::Fail(std::move(*err));
      if (type == YAML_DOCUMENT_END_EVENT) docs.push_back(b_.TakeRoot());
      if (type == YAML_STREAM_END_EVENT) break;
    }
    return docs;
  }

 private:
  static constexpr std::size_t kMaxAliasedNodes = 1000000;
  // Aliases copy their anchor's value: a few nodes can stand for gigabytes
  // when a long text is repeated through levels of aliases. The copies may
  // take this much memory in all.
  static constexpr std::size_t kAliasedBytesFloor = 16 << 20;
  static constexpr std::size_t kAliasedBytesPerInputByte = 2;

  struct Anchor {
    bool done = false;
    TreeSize size;
    Tree value;
  };

  static failure::Error At(const yaml_mark_t& mark, std::string_view message) {
    return failure::Error{
        {}, "yaml: line " + std::to_string(mark.line + 1) + ": " + std::string(message), {}};
  }

  failure::Error ParserError() const {
    const char* problem = parser_.problem ? parser_.problem : "unknown problem parsing YAML content";
    const yaml_mark_t& mark = parser_.problem_mark;
    return At(mark, problem);
  }

  static std::string_view AnchorName(const yaml_char_t* a) {
    return a ? std::string_view(reinterpret_cast<const char*>(a)) : std::string_view();
  }

  // Whether `e` is the key line of the next list taken out: a plain key at
  // the start of its line in a block mapping at the root.
  bool AtSplicedKey(const yaml_event_t& e, bool plain) const {
    if (next_splice_ >= splices_.size() || !plain || !root_block_map_ || b_.Depth() != 1) return false;
    const Splice& s = splices_[next_splice_];
    return e.start_mark.line == s.line && e.start_mark.column == 0 && e.data.scalar.anchor == nullptr;
  }

  // Whether `e` opens the empty list written after that key.
  bool AtSplicedList(const yaml_event_t& e) const {
    if (!key_before_splice_ || e.type != YAML_SEQUENCE_START_EVENT) return false;
    const Splice& s = splices_[next_splice_];
    const auto& seq = e.data.sequence_start;
    return seq.style == YAML_FLOW_SEQUENCE_STYLE && seq.anchor == nullptr && seq.tag == nullptr &&
           e.start_mark.line == s.line && e.start_mark.column == s.column;
  }

  std::optional<failure::Error> Handle(const yaml_event_t& e) {
    if (key_before_splice_) {
      if (AtSplicedList(e)) filling_ = true;
      key_before_splice_ = false;
    }
    switch (e.type) {
      case YAML_SCALAR_EVENT: {
        ++nodes_;
        const auto& sc = e.data.scalar;
        std::string value(reinterpret_cast<const char*>(sc.value), sc.length);
        const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE && sc.tag == nullptr;
        if (b_.ExpectingKey()) {
          key_before_splice_ = AtSplicedKey(e, plain);
          const bool merge = plain && value == "<<";
          if (sc.anchor) Remember(AnchorName(sc.anchor), Tree(value));
          b_.SetKey(std::move(value), merge);
          return std::nullopt;
        }
        Tree* slot = b_.Slot();
        if (plain) {
          *slot = ResolvePlain(std::move(value));
        } else if (sc.tag != nullptr) {
          *slot = ResolveScalar(reinterpret_cast<const char*>(sc.tag), std::move(value));
        } else {
          *slot = std::move(value);
        }
        if (sc.anchor) Remember(AnchorName(sc.anchor), *slot);
        return std::nullopt;
      }
      case YAML_ALIAS_EVENT: {
        const std::string_view name = AnchorName(e.data.alias.anchor);
        auto it = anchors_.find(std::string(name));
        if (it == anchors_.end())
          return At(e.start_mark, "unknown anchor '" + std::string(name) + "' referenced");
        const Anchor& a = it->second;
        if (!a.done) return At(e.start_mark, "anchor '" + std::string(name) + "' value contains itself");
        aliased_nodes_ += a.size.nodes;
        if (aliased_nodes_ > kMaxAliasedNodes + 4 * nodes_) {
          return At(e.start_mark, "document contains excessive aliasing");
        }
        aliased_bytes_ += a.size.bytes;
        if (aliased_bytes_ > max_aliased_bytes_) {
          return failure::Error{
              {}, "yaml: aliases expand beyond " + std::to_string(max_aliased_bytes_) + " bytes", {}};
        }
        if (b_.ExpectingKey()) {
          if (!a.value.is_string()) return At(e.start_mark, "mapping key is not a scalar");
          b_.SetKey(a.value.get<std::string>());
          return std::nullopt;
        }
        *b_.Slot() = a.value;
        return std::nullopt;
      }
      case YAML_SEQUENCE_START_EVENT: return Open(e, false, e.data.sequence_start.anchor);
      case YAML_MAPPING_START_EVENT: return Open(e, true, e.data.mapping_start.anchor);
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        const std::string anchor = std::move(open_anchors_.back());
        open_anchors_.pop_back();
        Tree* node = b_.Close();
        if (filling_ && e.type == YAML_SEQUENCE_END_EVENT) Fill(*node);
        if (!anchor.empty()) Remember(anchor, *node);
        return std::nullopt;
      }
      default: return std::nullopt;
    }
  }

  std::optional<failure::Error> Open(const yaml_event_t& e, bool is_map, const yaml_char_t* anchor) {
    if (b_.ExpectingKey()) return At(e.start_mark, "mapping key is not a scalar");
    if (b_.Depth() >= kMaxDepth) {
      return At(e.start_mark, "nesting is deeper than " + std::to_string(kMaxDepth) + " levels");
    }
    ++nodes_;
    if (b_.Depth() == 0) root_block_map_ = is_map && e.data.mapping_start.style == YAML_BLOCK_MAPPING_STYLE;
    const std::string_view name = AnchorName(anchor);
    if (!name.empty()) anchors_[std::string(name)].done = false;
    open_anchors_.emplace_back(name);
    b_.Open(b_.Slot(), is_map);
    return std::nullopt;
  }

  // The items of the list taken out, into the empty list that stands for it.
  void Fill(Tree& list) {
    filling_ = false;
    Splice& s = splices_[next_splice_++];
    Array& items = list.get_ref<Array&>();
    items.reserve(s.items.size());
    for (std::string& item : s.items) items.push_back(ResolvePlain(std::move(item)));
    nodes_ += s.items.size();
    std::vector<std::string>().swap(s.items);
    ++spliced_;
  }

  void Remember(std::string_view name, const Tree& value) {
    Anchor& a = anchors_[std::string(name)];
    a.value = value;
    a.size = TreeSize{};
    Measure(a.value, a.size);
    a.done = true;
  }

  bool ok_ = false;
  yaml_parser_t parser_;
  Builder b_;
  std::vector<Splice> splices_;
  std::size_t next_splice_ = 0;
  std::size_t spliced_ = 0;
  bool root_block_map_ = false;
  bool key_before_splice_ = false;
  bool filling_ = false;
  std::unordered_map<std::string, Anchor> anchors_;
  std::vector<std::string> open_anchors_;
  std::size_t nodes_ = 0;
  std::size_t aliased_nodes_ = 0;
  const std::size_t max_aliased_bytes_;
  std::size_t aliased_bytes_ = 0;
};

Tree ConvertNode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return ResolveScalar(node.Tag(), node.Scalar());
    case YAML::NodeType::Sequence: {
      Tree t = Tree::array();
      Array& arr = t.get_ref<Array&>();
      arr.reserve(node.size());
      for (const auto& item : node) arr.push_back(ConvertNode(item));
      return t;
    }
    case YAML::NodeType::Map: {
      Tree t = Tree::object();
      ObjectFiller filler(&t.get_ref<Object&>());
      std::vector<Merge> merges;
      for (const auto& kv : node) {
        const YAML::Node& k = kv.first;
        std::string key;
        if (k.IsScalar()) {
          key = k.Scalar();
          if (key == "<<" && k.Tag() == "?") {
            merges.push_back(Merge{t.size(), ConvertNode(kv.second)});
            continue;
          }
        } else if (!k.IsNull()) {
          key = WriteJSON(ConvertNode(k));
        }
        *filler.Slot(std::move(key)) = ConvertNode(kv.second);
      }
      ApplyMerges(t, merges);
      return t;
    }
    default: return Tree();
  }
}

// ---------------------------------------------------------------------------
// JSON writing.

class JSONWriter {
 public:
  JSONWriter(std::string& out, int indent) : out_(out), indent_(indent) {}

  void Write(const Tree& t, int level) {
    switch (t.type()) {
      case Tree::value_t::object: {
        const Object& obj = t.get_ref<const Object&>();
        if (obj.empty()) {
          out_ += "{}";
          return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& kv : obj) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(level + 1);
          AppendJSONString(out_, kv.first);
          out_ += indent_ >= 0 ? ": " : ":";
          Write(kv.second, level + 1);
        }
        NewLine(level);
        out_.push_back('}');
        return;
      }
      case Tree::value_t::array: {
        const Array& arr = t.get_ref<const Array&>();
        if (arr.empty()) {
          out_ += "[]";
          return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& v : arr) {
          if (!first) out_.push_back(',');
          first = false;
          NewLine(level + 1);
          Write(v, level + 1);
        }
        NewLine(level);
        out_.push_back(']');
        return;
      }
      case Tree::value_t::string: AppendJSONString(out_, t.get_ref<const std::string&>()); return;
      case Tree::value_t::boolean: out_ += t.get<bool>() ? "true" : "false"; return;
      case Tree::value_t::number_integer: AppendInt(out_, t.get<std::int64_t>()); return;
      case Tree::value_t::number_unsigned: AppendInt(out_, t.get<std::uint64_t>()); return;
      case Tree::value_t::number_float: internal::AppendJSONFloat(out_, t.get<double>()); return;
      default: out_ += "null"; return;
    }
  }

 private:
  void NewLine(int level) {
    if (indent_ < 0) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(level) * static_cast<std::size_t>(indent_), ' ');
  }

  std::string& out_;
  int indent_;
};

// ---------------------------------------------------------------------------
// YAML writing.

bool IsIndicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`': return true;
    default: return false;
  }
}

// Code points written only as escapes: outside YAML's printable set, the
// byte order mark and the line breaks of YAML 1.1.
bool NeedsEscape(long r) {
  if (r < 0x80) return (r < 0x20 && r != '\t') || r == 0x7F;
  if (r < 0xA0) return true;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF) return true;
  if (r >= 0xD800 && r <= 0xDFFF) return true;
  return r == 0xFFFE || r == 0xFFFF;
}

bool IsBoolOrNullWord(std::string_view s) {
  if (s.size() > 5) return false;
  for (std::string_view w : {"y", "yes", "n", "no", "on", "off", "true", "false", "null", "~"}) {
    if (text::AsciiEqualFold(s, w)) return true;
  }
  return false;
}

// Any number form of YAML 1.1 or 1.2: decimal, 0x/0o/0b, octal, floats with
// or without exponent, "_" separators, base 60, .inf and .nan.
bool LooksNumeric(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
  if (i >= n) return false;
  const std::string_view body = s.substr(i);
  if (text::AsciiEqualFold(body, ".inf") || text::AsciiEqualFold(body, ".nan")) return true;
  auto all_of = [&](std::size_t from, auto pred) {
    if (from >= n) return false;
    for (std::size_t k = from; k < n; ++k) {
      if (!pred(s[k])) return false;
    }
    return true;
  };
  if (body.size() > 2 && body[0] == '0') {
    const char p = body[1];
    if (p == 'x' || p == 'X') {
      return all_of(i + 2, [](char c) { return text::IsHexDigit(c) || c == '_'; });
    }
    if (p == 'o' || p == 'O') return all_of(i + 2, [](char c) { return (c >= '0' && c <= '7') || c == '_'; });
    if (p == 'b' || p == 'B') return all_of(i + 2, [](char c) { return c == '0' || c == '1' || c == '_'; });
  }
  std::size_t int_digits = 0;
  if (i < n && IsDigit(s[i])) {
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i, ++int_digits;
  }
  // Base 60: 1:30, 190:20:30.15
  if (int_digits > 0 && i < n && s[i] == ':') {
    while (i < n && s[i] == ':') {
      ++i;
      std::size_t d = 0;
      while (i < n && IsDigit(s[i]) && d < 2) ++i, ++d;
      if (d == 0 || (d == 2 && s[i - 2] > '5')) return false;
    }
    if (i < n && s[i] == '.') {
      ++i;
      while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i;
    }
    return i == n;
  }
  std::size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (IsDigit(s[i]) || s[i] == '_')) ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && IsDigit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == n;
}

bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return true;
  const char first = s.front();
  const char last = s.back();
  if (IsIndicator(first) || first == ' ' || first == '\t') return true;
  if (last == ' ' || last == '\t' || last == ':') return true;
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;  // tabs too: some readers refuse them in plain text
      if (c == ':' && i + 1 < n && (s[i + 1] == ' ' || s[i + 1] == '\t')) return true;
      if (c == '#' && i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) return true;
      ++i;
      continue;
    }
    std::size_t width;
    const long r = text::DecodeRune(s, i, width);
    if (r < 0 || NeedsEscape(r)) return true;
    i += width;
  }
  // "<<" is the merge key and "=" the value key of YAML 1.1.
  if (IsBoolOrNullWord(s) || s == "<<" || s == "=") return true;
  if ((IsDigit(first) || first == '+' || first == '.') && LooksNumeric(s)) return true;
  if (s.starts_with("...")) return true;  // a document end marker at the start of a line
  return false;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case 0x1B: out += "\\e"; break;
        default:
          out += "\\x";
          text::AppendHex(out, c, 2);
          break;
      }
      ++i;
      continue;
    }
    std::size_t width;
    const long r = text::DecodeRune(s, i, width);
    if (r < 0) {
      out += "\\ufffd";  // a byte that is not UTF-8 cannot be written as text
    } else if (r == 0x2028) {
      out += "\\L";
    } else if (r == 0x2029) {
      out += "\\P";
    } else if (r < 0xA0) {  // \x85 rather than \N, which some readers get wrong
      out += "\\x";
      text::AppendHex(out, static_cast<unsigned long>(r), 2);
    } else if (NeedsEscape(r)) {
      out += "\\u";
      text::AppendHex(out, static_cast<unsigned long>(r), 4);
    } else {
      out.append(s.data() + i, width);
    }
    i += width;
  }
  out.push_back('"');
}

void AppendYAMLText(std::string& out, std::string_view s) {
  if (NeedsQuotes(s)) {
    AppendDoubleQuoted(out, s);
  } else {
    out.append(s);
  }
}

bool IsBlock(const Tree& t) {
  return (t.is_object() && !t.get_ref<const Object&>().empty()) ||
         (t.is_array() && !t.get_ref<const Array&>().empty());
}

class YAMLWriter {
 public:
  static constexpr std::size_t kMaxImplicitKey = 1024;

  explicit YAMLWriter(std::string& out) : out_(out) {}

  void WriteDocument(const Tree& t) {
    if (IsBlock(t)) {
      Block(t, 0, false);
    } else {
      Inline(t);
      out_.push_back('\n');
    }
  }

  // One "key: value" entry of a mapping whose lines start at column `col`;
  // with `continued` the indentation is already written.
  void Entry(std::string_view key, const Tree& value, std::size_t col, bool continued) {
    Key(key, col, continued);
    if (IsBlock(value)) {
      out_.push_back('\n');
      Block(value, col + 4, false);
    } else {
      out_.push_back(' ');
      Inline(value);
      out_.push_back('\n');
    }
  }

  // The "key:" line of a non-empty value written after it.
  void Key(std::string_view key, std::size_t col, bool continued) {
    if (!continued) out_.append(col, ' ');
    const std::size_t key_start = out_.size();
    AppendYAMLText(out_, key);
    if (out_.size() - key_start > kMaxImplicitKey) {
      // Readers look for the ':' of an implicit key only this far: a
      // longer key is written in the explicit "? key" form.
      out_.insert(key_start, "? ");
      out_.push_back('\n');
      out_.append(col, ' ');
    }
    out_.push_back(':');
  }

  // One "- item" of a list whose lines start at column `col`.
  void Item(const Tree& item, std::size_t col, bool continued) {
    if (!continued) out_.append(col, ' ');
    out_ += "- ";
    if (IsBlock(item)) {
      Block(item, col + 2, true);
    } else {
      Inline(item);
      out_.push_back('\n');
    }
  }

 private:
  // A non-empty list or object whose lines start at column `col`; with
  // `continued` the first line's indentation is already written (after "- ").
  void Block(const Tree& t, std::size_t col, bool continued) {
    bool first = true;
    if (t.is_object()) {
      for (const auto& kv : t.get_ref<const Object&>()) {
        Entry(kv.first, kv.second, col, first && continued);
        first = false;
      }
      return;
    }
    for (const auto& item : t.get_ref<const Array&>()) {
      Item(item, col, first && continued);
      first = false;
    }
  }

  // A scalar, or an empty list or object.
  void Inline(const Tree& t) {
    switch (t.type()) {
      case Tree::value_t::object: out_ += "{}"; return;
      case Tree::value_t::array: out_ += "[]"; return;
      case Tree::value_t::string: AppendYAMLText(out_, t.get_ref<const std::string&>()); return;
      case Tree::value_t::boolean: out_ += t.get<bool>() ? "true" : "false"; return;
      case Tree::value_t::number_integer: AppendInt(out_, t.get<std::int64_t>()); return;
      case Tree::value_t::number_unsigned: AppendInt(out_, t.get<std::uint64_t>()); return;
      case Tree::value_t::number_float: out_ += internal::FloatText(t.get<double>()); return;
      default: out_ += "null"; return;
    }
  }

  std::string& out_;
};

}  // namespace

namespace {

// The bytes WriteJSON copies as they are.
constexpr std::array<bool, 256> kPlainJSONByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

bool PlainJSONByte(char c) { return kPlainJSONByte[static_cast<unsigned char>(c)]; }

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n && PlainJSONByte(s[i])) ++i;
  if (i == n) {
    // Most texts need no escape: one copy between the quotes. (The size
    // handed to the callback may exceed the one asked for: not used.)
    const std::size_t at = out.size();
    out.resize_and_overwrite(at + n + 2, [&](char* p, std::size_t) {
      p[at] = '"';
      std::memcpy(p + at + 1, s.data(), n);
      p[at + n + 1] = '"';
      return at + n + 2;
    });
    return;
  }
  out.push_back('"');
  out.append(s.data(), i);
  while (i < n) {
    std::size_t run = i;
    while (run < n && PlainJSONByte(s[run])) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          out += "\\u00";
          text::AppendHex(out, c, 2);
          break;
      }
      ++i;
      continue;
    }
    std::size_t width;
    const long r = text::DecodeRune(s, i, width);
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += "\\u";
      text::AppendHex(out, static_cast<unsigned long>(r), 4);
    } else {
      out.append(s.data() + i, width);
    }
    i += width;
  }
  out.push_back('"');
}

namespace internal {

// Floats as the origin's JSON encoder writes them: shortest digits, plain
// notation from 1e-6 up to 1e21, exponent notation outside it.
void AppendJSONFloat(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  const double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sv(buf, r.ptr - buf);
    // "1e-07" becomes "1e-7".
    const std::size_t e = sv.find('e');
    out.append(sv.substr(0, e + 2));
    std::string_view exp = sv.substr(e + 2);
    if (exp.size() == 2 && exp[0] == '0') exp.remove_prefix(1);
    out.append(exp);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::string FloatText(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  std::string s = strfmt::FormatFloat(d);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace internal

std::string WriteJSON(const Tree& t, int indent) {
  std::string out;
  JSONWriter(out, indent).Write(t, 0);
  return out;
}

failure::Result<Tree> ReadJSON(std::string_view text) {
  JSONHandler handler(text.size());
  bool ok;
  try {
    ok = Tree::sax_parse(text.begin(), text.end(), &handler, Tree::input_format_t::json, true);
  } catch (const std::exception& e) {
    return failure::Fail(std::string("json: ") + e.what());
  }
  if (!ok)
    return failure::Fail(handler.error().empty() ? std::string("json: invalid document") : handler.error());
  return handler.TakeRoot();
}

failure::Result<Tree> ReadYAML(std::string_view text) {
  std::vector<Splice> splices;
  if (const std::string rest = WithoutLongLists(text, splices); !splices.empty()) {
    YAMLReader reader(rest, std::move(splices), text.size());
    auto t = reader.Read();
    if (t && reader.Spliced()) return t;
  }
  // A list that did not stand where it seemed to, or a failure, is read
  // again by libyaml alone, for its exact outcome.
  YAMLReader reader(text);
  return reader.Read();
}

failure::Result<std::vector<Tree>> ReadYAMLDocuments(std::string_view text) {
  std::vector<Splice> splices;
  if (const std::string rest = WithoutLongLists(text, splices); !splices.empty()) {
    YAMLReader reader(rest, std::move(splices), text.size());
    auto docs = reader.ReadAll();
    if (docs && reader.Spliced()) return docs;
  }
  YAMLReader reader(text);
  return reader.ReadAll();
}

Tree FromYAMLNode(const YAML::Node& node) {
  if (!node.IsDefined()) return Tree();
  return ConvertNode(node);
}

std::string WriteYAML(const Tree& t) {
  std::string out;
  YAMLWriter(out).WriteDocument(t);
  return out;
}

void YAMLMapWriter::Entry(std::string_view key, const Tree& value) {
  YAMLWriter(out_).Entry(key, value, 0, false);
  empty_ = false;
}

void YAMLMapWriter::List(std::string_view key, std::size_t size) {
  if (size == 0) {
    Entry(key, Tree::array());
    return;
  }
  YAMLWriter(out_).Key(key, 0, false);
  out_.push_back('\n');
  empty_ = false;
}

void YAMLMapWriter::Item(const Tree& item) { YAMLWriter(out_).Item(item, 4, false); }

void YAMLMapWriter::Finish() {
  if (empty_) out_ += "{}\n";
}

Presence Has(const Tree& object, std::string_view key) {
  if (!object.is_object()) return Presence::kAbsent;
  for (const auto& kv : object.get_ref<const Object&>()) {
    if (kv.first == key) return kv.second.is_null() ? Presence::kNull : Presence::kValue;
  }
  return Presence::kAbsent;
}

std::string_view KindName(const Tree& t) {
  switch (t.type()) {
    case Tree::value_t::string: return "string";
    case Tree::value_t::number_integer:
    case Tree::value_t::number_unsigned: return "int";
    case Tree::value_t::number_float: return "float64";
    case Tree::value_t::boolean: return "bool";
    case Tree::value_t::object: return "map";
    case Tree::value_t::array: return "list";
    case Tree::value_t::binary: return "binary";
    default: return "null";
  }
}

}  // namespace ostrel::tree
