#include "internal/helper/inputs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include "internal/failure/try.h"
#include "internal/helper/paths.h"
#include "internal/helper/policy.h"
#include "internal/strfmt/format.h"

namespace ostrel::helper {

namespace {

namespace fs = std::filesystem;

std::unexpected<failure::Error> Refuse(std::string message) { return failure::Fail(std::move(message), failure::kInvalid); }

constexpr std::string_view kNotOwnedFile =
    "helper input must be a readable regular file owned by the installed user, without hard links";

bool UsableFile(const struct stat& st, uid_t owner) {
  return S_ISREG(st.st_mode) && st.st_uid == owner && (st.st_mode & S_IRUSR) != 0 && st.st_nlink == 1;
}

failure::Result<std::string> RealPath(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return SysFail("realpath", path, errno);
  std::string out = CleanPath(r);
  std::free(r);
  return out;
}

// `rel` leads inside when it is neither ".", "..", nor begins with "../".
std::optional<std::string> Inside(const std::string& base, const std::string& path) {
  if (base == "/") return path.size() > 1 ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 || path[base.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(base.size() + 1);
}

std::string RandomSuffix() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != sizeof b) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

std::string Extension(const std::string& path) {
  auto slash = path.rfind('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : last.substr(dot);
}

failure::Status RemoveTree(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return failure::Fail(strfmt::Sprintf("remove %s: %s", path, ec.message()));
  return {};
}

// The state of one prepare call.
struct InputState {
  const std::string& home;
  const std::string& dir;
  long long owner;
  std::map<std::string, std::string> copies;
  std::optional<InputHome> opened;
  std::string folder;
  std::int64_t total = 0;

  failure::Result<std::string> Resolve(const std::string& path) {
    if (path.empty()) return path;
    if (auto it = copies.find(path); it != copies.end()) return it->second;
    if (static_cast<int>(copies.size()) >= kMaxInputFiles) return Refuse("too many helper input files");
    if (!opened) {
      OSTREL_TRY_ASSIGN(auto h, OpenInputHome(home, owner));
      opened = std::move(h);
    }
    OSTREL_TRY_ASSIGN(Fd src, opened->Open(path));
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return SysFail("stat", path, errno);
    if (st.st_size > kMaxInputFileBytes) return Refuse("helper input file size limit exceeded");
    if (folder.empty()) {
      OSTREL_TRY_ASSIGN(folder, PrivateInputDirectory(dir));
    }
    const std::string target = folder + "/" + std::to_string(copies.size()) + Extension(path);
    Fd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (dst.get() < 0) return SysFail("create", target, errno);
    std::int64_t copied = 0;
    char buf[1 << 16];
    std::optional<failure::Error> copy_err;
    while (copied <= kMaxInputFileBytes) {
      const std::int64_t want = std::min<std::int64_t>(sizeof buf, kMaxInputFileBytes + 1 - copied);
      ssize_t n = ::read(src.get(), buf, static_cast<std::size_t>(want));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        copy_err = SysFail("read", path, errno).error();
        break;
      }
      if (n == 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(dst.get(), buf + off, static_cast<std::size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          copy_err = SysFail("write", target, errno).error();
          break;
        }
        off += w;
      }
      if (copy_err) break;
      copied += n;
    }
    std::optional<failure::Error> close_err;
    if (::close(dst.Release()) != 0) close_err = SysFail("close", target, errno).error();
    if (copy_err || close_err) {
      std::string msg = copy_err ? copy_err->message : "";
      if (close_err) msg += (msg.empty() ? "" : "\n") + close_err->message;
      return failure::Fail(msg);
    }
    total += copied;
    if (copied > kMaxInputFileBytes || total > kMaxInputTotalBytes) {
      return Refuse("helper input file size limit exceeded");
    }
    copies[path] = target;
    return target;
  }
};

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void PreparedConfig::Close() {
  if (!release_) return;
  auto release = std::exchange(release_, {});
  if (auto r = release(); !r) std::fprintf(stderr, "ostrel helper: input cleanup: %s\n", r.error().message.c_str());
}

failure::Result<Fd> OpenDirectoryTree(const std::string& path, bool trust) {
  Fd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cur.get() < 0) return SysFail("open", "/", errno);
  std::string_view rest(path);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string walked;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string elem(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty()) continue;
    walked += "/" + elem;
    Fd next(::openat(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return SysFail("open", walked, errno);
    cur = std::move(next);
    // The last folder is the caller's to judge; every one above it must be
    // beyond other users' reach.
    if (trust && !rest.empty()) {
      struct stat st {};
      if (::fstat(cur.get(), &st) != 0) return SysFail("stat", walked, errno);
      const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
      const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
      const bool sticky_root = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
      if (!owner_ok || (shared && !sticky_root)) return Refuse("helper input storage has an untrusted ancestor");
    }
  }
  return cur;
}

failure::Result<InputHome> OpenInputHome(const std::string& path, long long owner_uid) {
  if (path.empty() || path.front() != '/') return Refuse("helper home must be absolute");
  OSTREL_TRY_ASSIGN(std::string real, RealPath(path));
  if (real == "/") return Refuse("helper home must not be a filesystem root");
  OSTREL_TRY_ASSIGN(Fd fd, OpenDirectoryTree(real, false));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysFail("stat", real, errno);
  if (owner_uid >= 0 && st.st_uid != static_cast<uid_t>(owner_uid)) {
    return Refuse("helper home owner does not match the installed user");
  }
  InputHome h;
  h.fd = std::move(fd);
  h.name = CleanPath(path);
  h.real = std::move(real);
  h.uid = st.st_uid;
  return h;
}

failure::Result<Fd> InputHome::Open(const std::string& path) const {
  if (path.empty() || path.front() != '/' || CleanPath(path) != path) {
    return Refuse("helper input must be a clean absolute path inside home");
  }
  auto rel = Inside(name, path);
  if (!rel) rel = Inside(real, path);
  if (!rel) return Refuse("helper input is outside the owner's home");
  Fd cur(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return SysFail("dup", name, errno);
  std::string_view r(*rel);
  auto last_slash = r.rfind('/');
  std::string leaf(last_slash == std::string_view::npos ? r : r.substr(last_slash + 1));
  std::string_view dirs = last_slash == std::string_view::npos ? std::string_view() : r.substr(0, last_slash);
  while (!dirs.empty()) {
    auto slash = dirs.find('/');
    std::string elem(dirs.substr(0, slash));
    dirs = slash == std::string_view::npos ? std::string_view() : dirs.substr(slash + 1);
    Fd next(::openat(cur.get(), elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return SysFail("open", path, errno);
    cur = std::move(next);
  }
  struct stat before {};
  if (::fstatat(cur.get(), leaf.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return SysFail("stat", path, errno);
  if (!UsableFile(before, uid)) return Refuse(std::string(kNotOwnedFile));
  if (testing::BetweenCheckAndOpen) testing::BetweenCheckAndOpen(path);
  Fd file(::openat(cur.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) return SysFail("open", path, errno);
  struct stat after {};
  if (::fstat(file.get(), &after) != 0) return SysFail("stat", path, errno);
  if (!UsableFile(after, uid)) return Refuse(std::string(kNotOwnedFile));
  if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return Refuse("helper input changed while opening");
  return file;
}

failure::Result<std::string> PrivateInputDirectory(const std::string& dir) {
  if (dir.empty() || dir.front() != '/') return Refuse("helper input storage must be absolute");
  OSTREL_TRY_ASSIGN(std::string real, RealPath(dir));
  OSTREL_TRY_ASSIGN(Fd fd, OpenDirectoryTree(real, true));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysFail("stat", real, errno);
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse("helper input storage must be helper-owned and not writable by other users");
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string name = "config-inputs-" + RandomSuffix();
    if (::mkdirat(fd.get(), name.c_str(), 0700) == 0) return JoinPath(real, name);
    if (errno != EEXIST) return SysFail("mkdir", JoinPath(real, name), errno);
  }
  return failure::Fail("mkdir: no free config-inputs folder name in " + real);
}

failure::Result<PreparedConfig> PrepareConfig(const core::Context& ctx, std::string_view config,
                                              const std::string& home, const std::string& dir, int owner_uid) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  InputState state{home, dir, owner_uid, {}, {}, {}, 0};
  auto rewritten = SanitizeConfig(config, dir, [&state](const std::string& p) { return state.Resolve(p); });
  state.opened.reset();
  if (!rewritten) {
    if (!state.folder.empty()) (void)RemoveTree(state.folder);
    return std::unexpected(rewritten.error());
  }
  std::function<failure::Status()> release;
  if (!state.folder.empty()) release = [folder = state.folder] { return RemoveTree(folder); };
  return PreparedConfig(std::move(*rewritten), std::move(release));
}

failure::Result<std::function<void()>> LeaseConfigContext(const core::Context& ctx, bool required) {
  if (ctx.Done()) return std::unexpected(ctx.Err());
  if (required) return failure::Fail("helper: authenticated connection required for config operations", failure::kRefused);
  return std::function<void()>([] {});
}

}  // namespace ostrel::helper
