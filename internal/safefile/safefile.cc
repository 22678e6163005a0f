/*
 * Writes whole files, reads them back and creates folder chains with plain POSIX calls, turning a
 * failed call into an error that names the operation, the path and the system's reason. An atomic
 * write fills a sibling ".tmp" file through WriteAll, renames it over the target and, when
 * syncing, flushes the folder with SyncDir; an in-place write gives the target straight to
 * WriteAll. With sync on, the data is flushed before the rename and the folder after it, and that
 * order must stay. The temporary name is fixed per target, so callers must not write one path from
 * two places at once.
 */
#include "internal/safefile/safefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace ostrel::safefile {
namespace {

// The system's reason for errno `err`, first letter in lower case.
std::string Reason(int err) {
  char buf[256];
  // The GNU strerror_r returns the text's address and may leave buf unused, so the returned
  // pointer is read and not buf.
  std::string s = strerror_r(err, buf, sizeof(buf));
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

failure::Error PathError(std::string_view op, const std::string& path, int err) {
  return failure::Error{{}, std::string(op) + " " + path + ": " + Reason(err), {}};
}

// The default mode suits opens without O_CREAT, where the system ignores it.
int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Creates or truncates `path` and fills it with `data` under `mode`.
failure::Status WriteAll(const std::string& path, std::string_view data, mode_t mode, bool sync) {
  // A new file starts at 0600, so nobody else can open it before the fchmod below widens the mode.
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure::Fail(PathError("open", path, errno));
  // The creation mode passes through the umask and an existing file keeps its
  // old mode; set the wanted one explicitly.
  if (::fchmod(fd.get(), mode) != 0) return failure::Fail(PathError("chmod", path, errno));
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure::Fail(PathError("write", path, errno));
    }
    // A write may take fewer bytes than offered: with 10 left and n = 4, p moves on by 4 and the
    // loop offers the other 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd.get()) != 0) return failure::Fail(PathError("sync", path, errno));
  // Closed by hand because a file system may report a lost write only here; the destructor, which
  // serves the early returns, drops that result.
  if (int err = fd.Close(); err != 0) return failure::Fail(PathError("close", path, err));
  return failure::Ok();
}

failure::Status SyncDir(const std::string& dir) {
  Fd fd(OpenRetry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return failure::Fail(PathError("open", dir, errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    // Some file systems cannot flush a folder; that is not a failure of the write.
    return failure::Fail(PathError("sync", dir, errno));
  }
  return failure::Ok();
}

// Without `follow` a symbolic link to a folder does not count as one; a path that can't be
// examined gives false.
bool IsDir(const std::string& path, bool follow) {
  struct stat st {};
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return rc == 0 && S_ISDIR(st.st_mode);
}

// Recurses up to the nearest ancestor that exists, then creates the missing folders from the top
// down on the way back.
failure::Status MakeDirsText(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return failure::Ok();
    return failure::Fail(PathError("mkdir", path, ENOTDIR));
  }
  // The parent: cut trailing slashes, then the last name.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  while (i > 0 && path[i - 1] != '/') --i;
  // For "/x/a//b/" this leaves "/x/a//", which the next loop trims to "/x/a".
  std::string parent = path.substr(0, i);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // An empty parent (a bare relative name) and the root end the recursion.
  if (!parent.empty() && parent != "/") {
    if (auto st2 = MakeDirsText(parent, mode); !st2) return st2;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first, because the lstat inside IsDir may overwrite errno.
    int err = errno;
    // "a/." and races with another creator end here with the folder present.
    if (IsDir(path, false)) return failure::Ok();
    return failure::Fail(PathError("mkdir", path, err));
  }
  return failure::Ok();
}

}  // namespace

failure::Status WriteFile(const std::filesystem::path& path, std::string_view data,
                          const WriteOptions& opts) {
  const std::string target = path.string();
  if (!opts.atomic) return WriteAll(target, data, opts.mode, opts.sync);

  const std::string tmp = target + ".tmp";
  // The target has not been touched yet, so dropping the temporary file restores the state before
  // the call.
  if (auto st = WriteAll(tmp, data, opts.mode, opts.sync); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return failure::Fail(
        failure::Error{{}, "rename " + tmp + " " + target + ": " + Reason(err), {}});
  }
  if (opts.sync) {
    std::string dir = path.parent_path().string();
    // A bare name such as "x.json" has no parent part; its folder is the current one.
    if (dir.empty()) dir = ".";
    // A failure here comes after the rename: the new content is already in place, but its folder
    // entry may not survive a power cut.
    if (auto st = SyncDir(dir); !st) return st;
  }
  return failure::Ok();
}

failure::Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  return MakeDirsText(dir.string(), mode);
}

failure::Result<std::string> ReadFile(const std::filesystem::path& path) {
  const std::string name = path.string();
  Fd fd(OpenRetry(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    int err = errno;
    failure::Error e = PathError("open", name, err);
    if (err == ENOENT) e.code = failure::kNotFound;
    return failure::Fail(std::move(e));
  }
  std::string out;
  struct stat st {};
  // The size only saves reallocations. The loop below reads until end of file, so a file that
  // grows, or reports size 0, is still read as far as it goes.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure::Fail(PathError("read", name, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace ostrel::safefile
