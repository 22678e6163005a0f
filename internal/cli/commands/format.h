#ifndef OSTREL_INTERNAL_CLI_COMMANDS_FORMAT_H_
#define OSTREL_INTERNAL_CLI_COMMANDS_FORMAT_H_

// What the handlers and renderers share: queries, text formatting and
// writing output files.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/api/api.h"
#include "internal/cli/cli.h"
#include "internal/core/records.h"
#include "internal/failure/error.h"

namespace ostrel::cli::commands {

// A query string from (key, value) pairs: pairs with an empty value are
// left out, keys in ascending byte order, form-encoded ("+" for space),
// "?" only when something remains. Booleans go in as "true".
std::string Query(std::vector<std::pair<std::string, std::string>> pairs);

// "0 B", "1.0 KB", "1.0 MB", "1.0 GB" (units of 1024).
std::string Bytes(std::int64_t n);
// "just now", "%d min ago", "%d h ago", "%d days ago".
std::string HumanAgo(std::chrono::nanoseconds age);
// One block character (U+2581..U+2588) per point's up+down, space for 0.
std::string Spark(const std::vector<std::pair<std::int64_t, std::int64_t>>& up_down);

// The clock renderers measure ages and times left against; tests set it.
inline std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };

// The instant in the local time zone, through strftime's `format`
// ("%H:%M", "%Y-%m-%d %H:%M:%S").
std::string LocalTime(const core::Instant& t, const char* format);

// The width of `s` in characters (code points).
std::size_t Width(std::string_view s);

// Pads `s` with spaces to `width` characters (code points), never cuts.
std::string PadRight(std::string_view s, std::size_t width);
std::string PadLeft(std::string_view s, std::size_t width);

// Reads the value as a T for a renderer and calls `render`; a value of
// another shape is appended as JSON, so nothing is lost.
void AppendJSON(std::string& out, const Value& v);
template <class T, class F>
void Render(std::string& out, const Value& v, F&& render) {
  auto r = v.As<T>();
  if (!r) {
    AppendJSON(out, v);
    return;
  }
  render(*r);
}

// Writes through a fresh sibling temporary file (O_EXCL, mode set before
// the first byte), then renames it over `path`.
failure::Status WriteFileMode(const std::string& path, std::string_view content, unsigned mode);
// Refuses paths inside the home folder's credential folders ("bad_request"
// "will not write into ~/.ssh").
api::Result<void> CheckOutputPath(const std::string& path);
// The path with symbolic links resolved as far as it exists.
std::string Resolved(const std::string& path);

}  // namespace ostrel::cli::commands

#endif  // OSTREL_INTERNAL_CLI_COMMANDS_FORMAT_H_
