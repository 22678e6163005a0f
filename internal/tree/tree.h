#ifndef OSTREL_INTERNAL_TREE_TREE_H_
#define OSTREL_INTERNAL_TREE_TREE_H_

// Document trees: the one in-memory form of JSON and YAML documents, with
// readers and writers that follow the program's conventions.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/failure/error.h"

namespace YAML {
class Node;
}

namespace ostrel::tree {

// Objects keep their key order (document order when read, declared order
// when encoded from a record).
using Tree = nlohmann::ordered_json;

// --- JSON ---

// JSON text. Strings escape '<', '>', '&', U+2028 and U+2029 as \u003c-style
// escapes; other non-ASCII text is written as UTF-8. indent < 0 writes one
// line, otherwise pretty-printed with that many spaces.
std::string WriteJSON(const Tree& t, int indent = -1);

// Appends `s` as a quoted JSON string, escaped as WriteJSON escapes strings.
void AppendJSONString(std::string& out, std::string_view s);

// Parses JSON text; the failure names the byte offset ("json: ... at offset 12").
failure::Result<Tree> ReadJSON(std::string_view text);

// --- YAML ---

// Parses the first YAML document. Plain scalars take the YAML 1.2 core types
// (null, ~, true/false in the three letter cases, decimal integers, floats,
// .inf, .nan); a plain scalar that reads as a number but whose canonical form
// differs from its text ("0x1F", "007", "1_000", "1e3") stays text, so that
// no digits are lost. Quoted and block scalars are always text. Aliases are
// expanded. An empty document is null. Failures read "yaml: line N: ...".
failure::Result<Tree> ReadYAML(std::string_view text);

// Every document of a stream ("---" between them), read as ReadYAML reads
// one; an empty stream gives none.
failure::Result<std::vector<Tree>> ReadYAMLDocuments(std::string_view text);

// The same conversion from a node yaml-cpp already parsed.
Tree FromYAMLNode(const YAML::Node& node);

// YAML text: block style, 4-space indentation, list items written "- " and
// indented under their key, record keys in their tree order, empty lists and
// objects as [] and {} on the key's line, long text never folded. A text is
// quoted when it would read back as anything else (empty, null/bool words of
// YAML 1.1 and 1.2 in any case, any YAML number form, leading or trailing
// space, a leading indicator character, ": " or " #" inside, a line break or
// a non-printable character). Ends with a newline; null alone is "null\n".
std::string WriteYAML(const Tree& t);

// --- Lookups that tell absent, null and value apart ---

enum class Presence { kAbsent, kNull, kValue };
Presence Has(const Tree& object, std::string_view key);

// The kind of a value as messages name it: "string", "int", "float64",
// "bool", "map", "list", "null".
std::string_view KindName(const Tree& t);

}  // namespace ostrel::tree

#endif  // OSTREL_INTERNAL_TREE_TREE_H_
