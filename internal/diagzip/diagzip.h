#ifndef OSTREL_INTERNAL_DIAGZIP_DIAGZIP_H_
#define OSTREL_INTERNAL_DIAGZIP_DIAGZIP_H_

// The diagnostics bundle: the report, its log lines as text and the crash
// and hang tails packed in one ZIP, as the service's download and the
// command line's export write it.

#include <chrono>
#include <string>
#include <vector>

#include "internal/api/records.h"
#include "internal/failure/error.h"
#include "internal/tree/tree.h"

namespace ostrel::diagzip {

// A file added after the report's own.
struct File {
  std::string name;
  std::string bytes;
};

// "ostrel-diagnostics-" and the time in UTC as YYYYMMDD-HHMMSS.
std::string Filename(std::chrono::system_clock::time_point t);
// One line per entry: the time with milliseconds, the level in capitals
// padded to 5, "[source]" and the text.
std::string LogText(const std::vector<api::LogEntry>& logs);
// "diagnostics.json" (indented by two), "logs.txt", "crash.txt" and
// "hang.txt" when the report has those texts, then `extra` in order; every
// entry deflated and dated `generated_at`. Built in memory.
failure::Result<std::string> Zip(const tree::Tree& report, std::chrono::system_clock::time_point generated_at,
                                 const std::vector<File>& extra = {});

}  // namespace ostrel::diagzip

#endif  // OSTREL_INTERNAL_DIAGZIP_DIAGZIP_H_
