#ifndef OSTREL_INTERNAL_SAFEFILE_SAFEFILE_H_
#define OSTREL_INTERNAL_SAFEFILE_SAFEFILE_H_

// Files written so that a crash or power cut leaves the old or the new
// content, never a mix; and the descriptor holder they are written through.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "internal/failure/error.h"

namespace ostrel::safefile {

// An open descriptor (or -1), closed once with the object; Close() reports
// the failure of an explicit close as an errno value.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

struct WriteOptions {
  mode_t mode = 0600;
  // Write to "<path>.tmp", flush it, rename it over the target, flush the
  // folder. When false the file is written in place (still with `mode`).
  bool atomic = true;
  bool sync = true;
};

// Failures name the path and the system's reason:
// "write /x/profile.yaml.tmp: no space left on device".
failure::Status WriteFile(const std::filesystem::path& path, std::string_view data,
                          const WriteOptions& opts = {});

// Creates the folder and its missing parents with mode 0700.
failure::Status MakeDirs(const std::filesystem::path& dir, mode_t mode = 0700);

// Reads a whole file; a missing file fails with code "not_found".
failure::Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace ostrel::safefile

#endif  // OSTREL_INTERNAL_SAFEFILE_SAFEFILE_H_
