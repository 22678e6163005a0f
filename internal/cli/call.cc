/*
 * Turns flags, files and descriptors into the text that handlers work on, and finds the user id
 * behind sudo. ReadInput and URLInput choose a source from the Env's flags, read it through ReadFD
 * or ReadFile, and turn plain failures into API errors with a code. Descriptors passed in are left
 * open; ReadFile closes the one it opens itself.
 */
#include "internal/cli/call.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/cli/output.h"
#include "internal/text/text.h"

namespace ostrel::cli {

namespace {

// Reads the descriptor to its end, or `limit` bytes when limit > 0.
failure::Result<std::string> ReadFD(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (limit == 0 || out.size() < limit) {
    std::size_t want = sizeof buf;
    // Shrinks the last request so the result cannot pass the limit: with a limit of 65536 and
    // 65000 bytes held, it asks for 536.
    if (limit > 0) want = std::min(want, limit - out.size());
    const ssize_t n = ::read(fd, buf, want);
    // A signal arrived before any data, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    // Bytes gathered before the failure are dropped; the caller gets the whole text or an error.
    if (n < 0) return failure::Fail(std::strerror(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

failure::Result<std::string> ReadFirstLine(int fd, std::size_t limit) {
  std::string got;
  char buf[4096];
  while (got.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure::Fail(std::strerror(errno));
    if (n == 0) break;
    std::string_view part(buf, static_cast<std::size_t>(n));
    const auto nl = part.find('\n');
    // Without an LF, nl is npos and substr takes the whole chunk; "ab\ncd" adds only "ab".
    got.append(part.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  while (got.ends_with('\r')) got.pop_back();
  return got;
}

namespace {

failure::Result<std::string> ReadFile(const std::string& path) {
  // Opening a folder read-only succeeds, so that mistake shows up as a "read" failure below, not
  // an "open" one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure::Fail("open " + path + ": " + std::strerror(errno));
  // ReadFD has already turned errno into text, so the close that follows cannot change the
  // message.
  auto r = ReadFD(fd, 0);
  ::close(fd);
  if (!r) return failure::Fail("read " + path + ": " + r.error().message);
  return r;
}

}  // namespace

api::Result<std::string> ReadInput(Env& env, std::string_view file_flag, std::string_view text_flag) {
  // The name is tested first because Env aborts on a flag the command does not define, and
  // text_flag may be left out. An empty value counts as not given and falls through to the file
  // flag.
  if (!text_flag.empty() && !env.Str(text_flag).empty()) return env.Str(text_flag);
  const std::string& file = env.Str(file_flag);
  if (file == "-") {
    auto r = ReadFD(env.stdin_fd(), 0);
    if (!r) return std::unexpected(api::Internal(r.error().Wrap("read stdin")));
    return std::move(*r);
  }
  if (!file.empty()) {
    auto r = ReadFile(file);
    if (!r) return std::unexpected(api::NewError(api::kNotFound, r.error().message));
    return std::move(*r);
  }
  return std::unexpected(BadRequest("no input", "pass --" + std::string(file_flag) + " (use - for stdin)"));
}

api::Result<std::string> URLInput(Env& env, bool required) {
  const std::string url(text::TrimSpace(env.Str("url")));
  std::string file(text::TrimSpace(env.Str("url-file")));
  // Checked before anything is read, so a refused call leaves stdin untouched.
  if (!url.empty() && !file.empty())
    return std::unexpected(BadRequest("both --url and --url-file given", "pass one of them"));
  if (url == "-") file = "-";
  std::string address;
  if (!file.empty()) {
    // Only stdin is capped, at 65536 bytes; a named file is read whole.
    failure::Result<std::string> body = file == "-" ? ReadFD(env.stdin_fd(), std::size_t{64} << 10) : ReadFile(file);
    // ReadFile's messages already carry the path, so only the stdin failure needs its source
    // added.
    if (!body && file == "-") body = failure::Fail(body.error().Wrap("read stdin"));
    if (!body) {
      return std::unexpected(
          api::NewError(api::kNotFound, body.error().message, "--url-file names a file holding the address"));
    }
    for (auto line : text::SplitLines(*body)) {
      auto t = text::TrimSpace(line);
      if (!t.empty()) {
        address = std::string(t);
        break;
      }
    }
    // Fails even when `required` is false: the user named a source, and an empty one is not the
    // same as giving no flag.
    if (address.empty()) {
      return std::unexpected(BadRequest("no address in " + (file == "-" ? std::string("stdin") : file),
                                        "put the address on the first line"));
    }
  } else {
    address = url;
  }
  if (address.empty() && required) {
    return std::unexpected(BadRequest(
        "--url is required", "pass --url, or --url-file (- for stdin) to keep a token out of the command line"));
  }
  return address;
}

int SudoUID() {
  if (const char* v = std::getenv("SUDO_UID"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    // strtol reports overflow only through errno and does not reset it, so an old value would look
    // like a failure.
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    // "12x" leaves end before the terminator and "0" fails n > 0, so both fall back to the real
    // id. The upper bound keeps the cast to int exact.
    if (errno == 0 && end != v && *end == '\0' && n > 0 && n <= 0x7fffffffL) return static_cast<int>(n);
  }
  return static_cast<int>(::getuid());
}

}  // namespace ostrel::cli
