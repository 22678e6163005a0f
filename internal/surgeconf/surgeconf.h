#ifndef OSTREL_INTERNAL_SURGECONF_SURGECONF_H_
#define OSTREL_INTERNAL_SURGECONF_SURGECONF_H_

// Surge-format text: "[Section]" headers, "name = value" lines, comments,
// and comma-separated values with quoted parts. Pure text operations; the
// meaning of the entries belongs to their readers.

#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::surgeconf {

// One meaningful line.
struct Entry {
  std::string section;  // header text trimmed and lower-cased; "proxy" before any header
  std::string key;      // before the first "=", through Value; empty in "rule"
  std::string value;    // after the first "=", trimmed; the whole line in "rule"
  int line = 0;         // counted from 1, after a leading byte-order mark

  friend bool operator==(const Entry&, const Entry&) = default;
};

// Entries in line order. Failures: "line %d: invalid section", "line %d:
// expected name = value".
failure::Result<std::vector<Entry>> Parse(std::string_view text);

// Splits a value at commas outside quotes; fields are trimmed and keep their
// quotes. Failure: "unclosed quoted value".
failure::Result<std::vector<std::string>> Fields(std::string_view value);

// Trimmed and, when wrapped in matching quotes, unquoted.
std::string Value(std::string_view text);

// The line without its "#", ";" or "//" comment, trimmed.
std::string Uncomment(std::string_view line);

// True when the text has a known section header or a Surge proxy line.
bool LooksLike(std::string_view text);

}  // namespace ostrel::surgeconf

#endif  // OSTREL_INTERNAL_SURGECONF_SURGECONF_H_
