/*
 * Stamps each text with the local time and hands the finished line to one process-wide output.
 * Print builds the line and calls the installed output, or writes to standard error when none is
 * set. One mutex covers the output, the clock and the whole of Print, so an output or clock
 * function must not call back into the functions here that lock it.
 */
#include "internal/proclog/proclog.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace ostrel::proclog {

namespace {

struct Logger {
  std::mutex mu;  // held while a line is written, so lines never interleave
  Output out;
  std::function<std::chrono::system_clock::time_point()> now;
};

Logger& Get() {
  static Logger* logger = new Logger();  // outlives every static that logs at exit
  return *logger;
}

// Loops because write may take only part of the bytes; a zero or failed write drops the rest.
void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Output Stderr() {
  return [](std::string_view line) { WriteAll(STDERR_FILENO, line); };
}

Output CurrentOutput() {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  // Returns a copy, so a Tee built on it keeps its target after SetOutput.
  return l.out ? l.out : Stderr();
}

void SetOutput(Output out) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.out = std::move(out);
}

Output Tee(Output first, Output second) {
  return [first = std::move(first), second = std::move(second)](std::string_view line) {
    if (first) first(line);
    if (second) second(line);
  };
}

void SetClock(std::function<std::chrono::system_clock::time_point()> now) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  l.now = std::move(now);
}

void Print(std::string_view text) {
  Logger& l = Get();
  std::lock_guard lock(l.mu);
  const auto now = l.now ? l.now() : std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string line = strfmt::Sprintf("%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line += text;
  // The prefix keeps the line non-empty, so back() is valid even for empty text.
  if (line.back() != '\n') line += '\n';
  if (l.out) {
    l.out(line);
  } else {
    WriteAll(STDERR_FILENO, line);
  }
}

}  // namespace ostrel::proclog
