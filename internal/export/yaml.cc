/*
 * Turns a YAMLNode tree into block-style YAML text. WriteYAML checks the indentation, then a
 * Writer walks the tree depth first, appending to one string: Block recurses through non-empty
 * mappings and sequences, and Inline ends each branch with a scalar or an empty container. Keys
 * and scalars both go through tree::WriteYAML, so quoting is decided there and not here.
 */
#include "internal/export/yaml.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace ostrel::export_ {
namespace {

// Empty containers count as inline: as a block they would leave nothing after the key, which reads
// back as null.
bool IsBlock(const YAMLNode& n) {
  return (n.kind == YAMLNode::Kind::kMap && !n.map.empty()) || (n.kind == YAMLNode::Kind::kSeq && !n.seq.empty());
}

class Writer {
 public:
  Writer(std::string& out, std::size_t indent) : out_(out), indent_(indent) {}

  void Document(const YAMLNode& doc) {
    Comment(doc, 0);
    if (IsBlock(doc)) {
      Block(doc, 0, false);
    } else {
      Inline(doc);
      out_.push_back('\n');
    }
  }

 private:
  void Comment(const YAMLNode& n, std::size_t col) {
    for (const std::string& line : n.head_comment) {
      out_.append(col, ' ');
      out_ += line.empty() ? "#" : "# " + line;
      out_.push_back('\n');
    }
  }

  // A non-empty mapping or sequence at column `col`; with `continued` the
  // first line's indentation is already written (after "- ").
  void Block(const YAMLNode& n, std::size_t col, bool continued) {
    bool first = true;
    if (n.kind == YAMLNode::Kind::kMap) {
      for (const auto& [key, value] : n.map) {
        if (!(first && continued)) {
          Comment(value, col);
          out_.append(col, ' ');
        }
        first = false;
        out_ += Text(key);
        out_.push_back(':');
        if (IsBlock(value)) {
          out_.push_back('\n');
          Block(value, col + indent_, false);
        } else {
          out_.push_back(' ');
          Inline(value);
          out_.push_back('\n');
        }
      }
      return;
    }
    for (const YAMLNode& item : n.seq) {
      if (!(first && continued)) {
        Comment(item, col);
        out_.append(col, ' ');
      }
      first = false;
      out_ += "- ";
      if (IsBlock(item)) {
        // The nested block starts after the two characters of "- ", so its column grows by 2
        // whatever indent_ is. With an indent of 4, a list at column 4 has its items' further keys
        // at column 6.
        Block(item, col + 2, true);
      } else {
        Inline(item);
        out_.push_back('\n');
      }
    }
  }

  void Inline(const YAMLNode& n) {
    switch (n.kind) {
      // Callers test IsBlock first, so a mapping or sequence that gets here is empty.
      case YAMLNode::Kind::kMap: out_ += "{}"; return;
      case YAMLNode::Kind::kSeq: out_ += "[]"; return;
      case YAMLNode::Kind::kScalar: out_ += Scalar(n.scalar); return;
    }
  }

  // Keys are written as text scalars, so a key such as "y" is quoted like a value.
  static std::string Text(std::string_view s) { return Scalar(tree::Tree(std::string(s))); }

  // The shared writer's form of one scalar, without its line end.
  static std::string Scalar(const tree::Tree& t) {
    std::string s = tree::WriteYAML(t.is_structured() ? tree::Tree() : t);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  std::string& out_;
  std::size_t indent_;
};

}  // namespace

YAMLNode::YAMLNode() = default;
YAMLNode::~YAMLNode() = default;
YAMLNode::YAMLNode(const YAMLNode&) = default;
YAMLNode::YAMLNode(YAMLNode&&) noexcept = default;
YAMLNode& YAMLNode::operator=(const YAMLNode&) = default;
YAMLNode& YAMLNode::operator=(YAMLNode&&) noexcept = default;

YAMLNode YAMLNode::Scalar(tree::Tree value) {
  YAMLNode n;
  n.kind = Kind::kScalar;
  n.scalar = std::move(value);
  return n;
}

YAMLNode YAMLNode::Map() {
  YAMLNode n;
  n.kind = Kind::kMap;
  return n;
}

YAMLNode YAMLNode::Seq() {
  YAMLNode n;
  n.kind = Kind::kSeq;
  return n;
}

YAMLNode YAMLNode::FromTree(const tree::Tree& value) {
  if (value.is_object()) {
    YAMLNode n = Map();
    for (const auto& [k, v] : value.items()) n.map.emplace_back(k, FromTree(v));
    // Block keeps the order of map, so the sort here fixes the output: {"b":1,"a":2} is written
    // with a first. Arrays keep their order.
    std::stable_sort(n.map.begin(), n.map.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return n;
  }
  if (value.is_array()) {
    YAMLNode n = Seq();
    for (const auto& v : value) n.seq.push_back(FromTree(v));
    return n;
  }
  return Scalar(value);
}

failure::Result<std::string> WriteYAML(const YAMLNode& doc, int indent) {
  // Checked before the cast below, which would turn a negative indent into a huge std::size_t.
  if (indent < 2 || indent > 9) return failure::Fail("yaml: indentation must be between 2 and 9");
  std::string out;
  Writer(out, static_cast<std::size_t>(indent)).Document(doc);
  return out;
}

}  // namespace ostrel::export_
