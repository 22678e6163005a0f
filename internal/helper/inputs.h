#ifndef OSTREL_INTERNAL_HELPER_INPUTS_H_
#define OSTREL_INTERNAL_HELPER_INPUTS_H_

// The files a configuration names, copied out of the owner's home for the
// root core: opened without following any symbolic link, owner-owned with
// one link, checked again on the open handle, copied into a private
// "config-inputs-*" folder of the helper's own, within fixed limits.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/core/context.h"
#include "internal/failure/error.h"

namespace ostrel::helper {

inline constexpr int kMaxInputFiles = 64;
inline constexpr std::int64_t kMaxInputFileBytes = 32ll << 20;
inline constexpr std::int64_t kMaxInputTotalBytes = 128ll << 20;

// An open descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd();
  int get() const { return fd_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A rewritten configuration and the step that deletes its copies.
class PreparedConfig {
 public:
  PreparedConfig() = default;
  PreparedConfig(std::string data, std::function<failure::Status()> release)
      : data_(std::move(data)), release_(std::move(release)) {}
  PreparedConfig(PreparedConfig&&) = default;
  PreparedConfig& operator=(PreparedConfig&&) = default;
  ~PreparedConfig() { Close(); }

  const std::string& data() const { return data_; }
  bool has_copies() const { return static_cast<bool>(release_); }
  // Hands the release step over; closing then keeps the copies.
  std::function<failure::Status()> TakeRelease() { return std::exchange(release_, {}); }
  // Deletes the copies (once); a failure is logged.
  void Close();

 private:
  std::string data_;
  std::function<failure::Status()> release_;
};

// Checks, rewrites and copies for one check or start request.
failure::Result<PreparedConfig> PrepareConfig(const core::Context& ctx, std::string_view config,
                                              const std::string& home, const std::string& dir, int owner_uid);

// The owner's home, opened once per request.
struct InputHome {
  Fd fd;
  std::string name;  // as configured, cleaned
  std::string real;  // with links resolved
  uid_t uid = 0;     // the home's owner

  // One input file, read-only; see the refusals in inputs.cc.
  failure::Result<Fd> Open(const std::string& path) const;
};
// `owner_uid` < 0: the home's owner is not checked.
failure::Result<InputHome> OpenInputHome(const std::string& path, long long owner_uid);

// Walks `path` from "/" one directory at a time without following a link;
// with `trust`, every directory on the way must be owned by root or this
// user and not writable by others (a root-owned sticky folder is fine).
failure::Result<Fd> OpenDirectoryTree(const std::string& path, bool trust);

// A new "config-inputs-*" folder (0700) inside the helper's state folder.
failure::Result<std::string> PrivateInputDirectory(const std::string& dir);

// A check or start takes a lease on its connection's authentication when
// one is required; no connection here carries one, so a required lease is
// refused and an optional one is empty.
failure::Result<std::function<void()>> LeaseConfigContext(const core::Context& ctx, bool required);

namespace testing {
// Runs between the status check and the open of an input file.
inline std::function<void(const std::string& path)> BetweenCheckAndOpen;
}  // namespace testing

}  // namespace ostrel::helper

#endif  // OSTREL_INTERNAL_HELPER_INPUTS_H_
