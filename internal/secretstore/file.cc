// The file store: one sealed file per secret, "<name>.secret", holding a
// fresh 12-byte nonce and the AES-256-GCM sealing of the value with the
// name as additional data, so a file copied under another name does not
// open. The key is 32 random bytes in "key" beside them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <re2/re2.h>

#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/secretstore/secretstore.h"

namespace ostrel::secretstore {
namespace {

namespace fs = std::filesystem;
namespace cipher = proxycore::cipher;

constexpr std::size_t kKeySize = 32, kNonceSize = 12, kMaxValue = 1024;

// Set and Delete of every file store in the process, one at a time.
std::mutex& WriteLock() {
  // One lock for the process and not one per File, because two stores may share a folder and
  // safefile::WriteFile uses a fixed temporary name per target. It does not hold back other
  // processes.
  static std::mutex mu;
  return mu;
}

// Takes the errno value as an argument so that callers can save it before a cleanup call changes
// it.
failure::Error SystemError(std::string_view what, const fs::path& p, int err) {
  return failure::Error{{}, std::string(what) + " " + p.string() + ": " + std::strerror(err), {}};
}

failure::Status SyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failure::Fail(SystemError("open", dir, errno));
  // errno is copied before close, which may set it anew.
  int rc = ::fsync(fd), err = errno;
  ::close(fd);
  if (rc != 0) return failure::Fail(SystemError("sync", dir, err));
  return failure::Ok();
}

// `flags` adds to the open flags; Key passes O_EXCL so that an existing file is refused and not
// overwritten. After a failure a partly written file may remain, and removing it is left to the
// caller.
failure::Status WriteNew(const fs::path& path, std::string_view data, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0600);
  if (fd < 0) return failure::Fail(SystemError("open", path, errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::string_view rest = data; ok && !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ok = ok && ::fsync(fd) == 0;
  int err = errno;
  // A failed close counts only when all went well before it, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) return failure::Fail(SystemError("write", path, err));
  return failure::Ok();
}

// Keeps no key in memory: Get and Set read it from the folder anew, so a key replaced by another
// process is picked up on the next call.
class File final : public Store {
 public:
  File(fs::path dir, std::string note, std::string code)
      : dir_(std::move(dir)), note_(std::move(note)), code_(std::move(code)) {}

  failure::Status Delete(std::string_view name) override {
    if (auto s = Check(name, {}); !s) return s;
    std::lock_guard lock(WriteLock());
    if (::unlink(Path(name).c_str()) != 0 && errno != ENOENT) return failure::Fail(SystemError("remove", Path(name), errno));
    return failure::Ok();
  }

  // Takes no lock, since Set replaces the file by a rename and a reader sees the old or the new
  // file whole.
  failure::Result<Found> Get(std::string_view name) override {
    OSTREL_RETURN_IF_ERROR(Check(name, {}));
    auto body = safefile::ReadFile(Path(name));
    if (!body) {
      // Decided before the key is read, so a secret that was never set is no error even where no
      // key exists yet.
      if (body.error().Is(failure::kNotFound)) return Found{};
      return std::unexpected(body.error());
    }
    // A lookup must not create a key: a new one could not open the file just read.
    OSTREL_TRY_ASSIGN(auto key, Key(false));
    OSTREL_TRY_ASSIGN(auto aead, cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, cipher::View(key)));
    const failure::Error damaged{{}, "secret store: a secret file is damaged; set it again", {}};
    // An empty value still leaves a nonce and a tag, so anything shorter is damaged. The check
    // also keeps the size subtraction below from wrapping round.
    if (body->size() < kNonceSize + cipher::kTagSize) return std::unexpected(damaged);
    std::string plain(body->size() - kNonceSize - cipher::kTagSize, '\0');
    const auto* raw = reinterpret_cast<const std::uint8_t*>(body->data());
    // Fails alike for changed bytes, another key or another name. That is why secrets sealed
    // before a key was replaced are reported as damaged too.
    if (!aead.Open(raw, raw + kNonceSize, body->size() - kNonceSize, reinterpret_cast<std::uint8_t*>(plain.data()),
                   cipher::View(name))) {
      return std::unexpected(damaged);
    }
    return Found{std::move(plain), true};
  }

  Info Describe() const override { return Info{"file", note_, code_}; }

  failure::Status Set(std::string_view name, std::string_view value) override {
    if (auto s = Check(name, value); !s) return s;
    std::lock_guard lock(WriteLock());
    auto key = Key(true);
    if (!key) return failure::Fail(key.error().Wrap("secret store"));
    OSTREL_TRY_ASSIGN(auto aead, cipher::Aead::New(cipher::AeadAlgo::kAes256Gcm, cipher::View(*key)));
    // Laid out as nonce, ciphertext, tag: a 14-byte value gives 12 + 14 + 16 = 42 bytes.
    std::string sealed(kNonceSize + value.size() + cipher::kTagSize, '\0');
    auto* raw = reinterpret_cast<std::uint8_t*>(sealed.data());
    // Drawn anew on every Set, because GCM loses its protection when a nonce repeats under one
    // key.
    cipher::RandomBytes({raw, kNonceSize});
    aead.Seal(raw, reinterpret_cast<const std::uint8_t*>(value.data()), value.size(), raw + kNonceSize,
              cipher::View(name));
    return safefile::WriteFile(Path(name), sealed);
  }

 private:
  // Expects a name that passed Check: without "/" or "." in it the path can't leave dir_ or meet
  // the "key" file.
  fs::path Path(std::string_view name) const { return dir_ / (std::string(name) + ".secret"); }

  // The key; with `create` a missing or damaged one is replaced by a new
  // one, published with a hard link so that of two processes one wins.
  failure::Result<std::string> Key(bool create) const {
    const fs::path path = dir_ / "key";
    auto body = safefile::ReadFile(path);
    // The length is the only test of the key itself; a wrong key of 32 bytes shows up later, when
    // a secret does not open.
    if (body && body->size() == kKeySize) return *body;
    if (body) {
      if (!create) return failure::Fail("secret store: the key file is damaged; set the secret again");
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
      // The damaged key is kept under a time-stamped name, so a later damaged one normally gets a
      // name of its own.
      const fs::path aside = path.string() + ".damaged-" + std::to_string(ns);
      if (::rename(path.c_str(), aside.c_str()) != 0) return failure::Fail(SystemError("rename", path, errno));
    } else if (!body.error().Is(failure::kNotFound)) {
      if (!create) return failure::Fail("secret store: can't read the key: " + body.error().message);
      // An unreadable key may still be good, so it is not replaced; a new one would cut off the
      // secrets already sealed.
      return std::unexpected(body.error());
    } else if (!create) {
      return failure::Fail("secret store: the key is missing; set the secret again");
    }
    OSTREL_RETURN_IF_ERROR(safefile::MakeDirs(dir_, 0700));
    // MakeDirs leaves the mode of an existing folder alone, so it is tightened here.
    if (::chmod(dir_.c_str(), 0700) != 0) return failure::Fail(SystemError("chmod", dir_, errno));
    std::string key(kKeySize, '\0');
    cipher::RandomBytes({reinterpret_cast<std::uint8_t*>(key.data()), key.size()});
    const fs::path tmp = dir_ / ("key." + cipher::RandomHex(8) + ".tmp");
    if (auto s = WriteNew(tmp, key, O_EXCL); !s) {
      ::unlink(tmp.c_str());
      return std::unexpected(s.error());
    }
    int rc;
    do {
      // link refuses an existing name, where rename would silently replace another process's key.
      // The temporary file is complete and flushed, so "key" never appears half written by this
      // route.
      rc = ::link(tmp.c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) {
      // The folder is flushed before the key seals anything; otherwise a power cut could keep a
      // secret and lose its key.
      OSTREL_RETURN_IF_ERROR(SyncDir(dir_));
      return key;
    }
    // Reading the winner's key makes both processes seal under the same one. Passing false ends
    // the recursion after one step.
    if (err == EEXIST) return Key(false);  // another writer won
    // A file system without hard links: an exclusive create instead.
    if (auto s = WriteNew(path, key, O_EXCL); !s) {
      if (errno == EEXIST || fs::exists(path)) return Key(false);
      ::unlink(path.c_str());
      return std::unexpected(s.error());
    }
    OSTREL_RETURN_IF_ERROR(SyncDir(dir_));
    return key;
  }

  fs::path dir_;
  std::string note_, code_;
};

}  // namespace

failure::Status Check(std::string_view name, std::string_view value) {
  // One leading character plus up to 63 more gives the limit of 64; the hyphen is allowed only
  // after the first.
  static const RE2 re("^[a-z0-9][a-z0-9-]{0,63}$");
  if (!RE2::FullMatch(name, re)) return failure::Fail("secret name must be 1 to 64 of a-z, 0-9 and -");
  // Counts bytes, not characters.
  if (value.size() > kMaxValue) return failure::Fail("secret is too long");
  return failure::Ok();
}

std::unique_ptr<Store> FileStore(std::filesystem::path dir, std::string note, std::string code) {
  return std::make_unique<File>(std::move(dir), std::move(note), std::move(code));
}

}  // namespace ostrel::secretstore
