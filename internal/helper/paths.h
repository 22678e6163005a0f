#ifndef OSTREL_INTERNAL_HELPER_PATHS_H_
#define OSTREL_INTERNAL_HELPER_PATHS_H_

// Lexical path handling, file steps and system failures shared by the
// helper's files and the installers.

#include <memory>
#include <string>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::helper {

// The shortest lexically equal path: no doubled or trailing "/", no "."
// elements, ".." folded where it can be ("" gives ".").
std::string CleanPath(std::string_view path);
// CleanPath of a + "/" + b.
std::string JoinPath(std::string_view a, std::string_view b);

// Left in every folder the helper or its installer made: uninstall removes
// a folder only when it carries the mark, and install refuses a non-empty
// one without it.
inline constexpr std::string_view kMadeMark = ".ostrel-helper-install";

// "OP PATH: strerror(err)".
std::unexpected<failure::Error> SysFail(std::string_view op, const std::string& path, int err);

// "%" doubled: systemd's specifier expansion gives the text back.
std::string EscapeSpecifiers(std::string_view s);
std::string UnescapeSpecifiers(std::string_view s);

// Copies everything from descriptor `from` to `to` (named `to_name` in a
// failure).
failure::Status CopyAll(int from, int to, const std::string& to_name);

// An exclusive lock on the file `path` (created 0600), held while the
// result lives.
failure::Result<std::shared_ptr<void>> LockExclusive(const std::string& path);

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_PATHS_H_
