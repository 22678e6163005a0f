/*
 * Builds and cleans paths as text, escapes percent signs for systemd units, and wraps the few
 * system calls the installer shares. The path functions never touch the disk, so symlinks stay
 * unresolved. The copy and lock helpers retry when a signal interrupts them and report other
 * failures through SysFail, which needs errno as it was right after the failing call.
 */
#include "internal/helper/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "internal/strfmt/format.h"

namespace ostrel::helper {

// "/a/./b/../c" gives "/a/c". A ".." at the root is dropped, so "/../x" gives "/x", while a
// relative "../x" keeps it.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view e = path.substr(i, slash - i);
    i = slash + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::unexpected<failure::Error> SysFail(std::string_view op, const std::string& path, int err) {
  return failure::Fail(strfmt::Sprintf("%s %s: %s", op, path, std::strerror(err)));
}

std::string EscapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

// Undoes EscapeSpecifiers: "a%%nb" becomes "a%nb". A single percent sign is kept.
std::string UnescapeSpecifiers(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

failure::Status CopyAll(int from, int to, const std::string& to_name) {
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysFail("read for", to_name, errno);
    if (n == 0) return {};
    // write may take only part of the buffer, so the rest is sent again from `off`.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return SysFail("write", to_name, errno);
      off += w;
    }
  }
}

// Waits until the lock is free. It lasts until the last copy of the returned pointer is gone, when
// the deleter closes the descriptor.
failure::Result<std::shared_ptr<void>> LockExclusive(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysFail("open", path, errno);
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return SysFail("lock", path, e);
    }
  }
  return std::shared_ptr<void>(new int(fd), [](void* p) {
    ::close(*static_cast<int*>(p));
    delete static_cast<int*>(p);
  });
}

}  // namespace ostrel::helper
