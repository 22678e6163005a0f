#ifndef OSTREL_INTERNAL_EXPORT_YAML_H_
#define OSTREL_INTERNAL_EXPORT_YAML_H_

// A small YAML emitter for export documents: block style with a chosen
// indentation, keys in the order given, and comment lines in front of any
// node.

#include <string>
#include <utility>
#include <vector>

#include "internal/failure/error.h"
#include "internal/tree/tree.h"

namespace ostrel::export_ {

struct YAMLNode {
  enum class Kind { kScalar, kMap, kSeq };

  // Defined where the type is complete: a member holding pairs of the type
  // itself must not have its special members made inline (clang with
  // libstdc++ rejects that).
  YAMLNode();
  ~YAMLNode();
  YAMLNode(const YAMLNode&);
  YAMLNode(YAMLNode&&) noexcept;
  YAMLNode& operator=(const YAMLNode&);
  YAMLNode& operator=(YAMLNode&&) noexcept;

  Kind kind = Kind::kScalar;
  tree::Tree scalar;  // text, number, boolean or null
  std::vector<std::pair<std::string, YAMLNode>> map;
  std::vector<YAMLNode> seq;
  // Lines written as "# line" before the node (before its key inside a
  // mapping, before its "- " inside a sequence).
  std::vector<std::string> head_comment;

  static YAMLNode Scalar(tree::Tree value);
  static YAMLNode Map();
  static YAMLNode Seq();
  // A tree value as nodes; object keys sorted byte-wise.
  static YAMLNode FromTree(const tree::Tree& value);
};

// The document text, ending in a newline. Texts are quoted only where they
// would read back as something else; non-ASCII text is written as it is.
// Fails for an indentation outside 2..9.
failure::Result<std::string> WriteYAML(const YAMLNode& doc, int indent);

// One Clash proxy entry as a mapping with its keys in export order: "name",
// "type", "server", "port", then the others in byte order. Nested mappings
// have their keys sorted.
YAMLNode orderedMap(const tree::Tree& entry);

}  // namespace ostrel::export_

#endif  // OSTREL_INTERNAL_EXPORT_YAML_H_
