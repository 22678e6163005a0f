/*
 * Turns sizes, ages, times and query pairs into text for the command handlers, and writes output
 * files so that the target changes in a single rename. The padding helpers measure text through
 * the same code-point counter, so columns of non-ASCII names still line up. The output path check
 * and the file writer are separate calls: the writer does not run the check, so a caller that
 * wants both must check first. Both sides of that check, the target's folder and the home folder,
 * go through the same link resolution before they are compared as strings.
 */
#include "internal/cli/commands/format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>

#include "internal/cli/output.h"
#include "internal/netaddr/url.h"

namespace ostrel::cli::commands {

namespace fs = std::filesystem;

std::string Query(std::vector<std::pair<std::string, std::string>> pairs) {
  std::erase_if(pairs, [](const auto& p) { return p.second.empty(); });
  // A stable sort keeps pairs with the same key in the order they were passed. The comparison is
  // by byte, so "B" comes before "a".
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    out += out.empty() ? "?" : "&";
    out += netaddr::QueryEscape(key);
    out += '=';
    out += netaddr::QueryEscape(value);
  }
  return out;
}

namespace {

std::string OneDecimal(double v, const char* unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, unit);
  return buf;
}

// The system's text in the program's style: "no such file or directory".
std::string Reason(int err) {
  std::string s = std::strerror(err);
  // Lowers only a leading ASCII capital and ignores the locale; text that starts with any other
  // byte stays as it is.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

failure::Error PathError(std::string_view op, const std::string& path, int err) {
  return failure::Error{{}, std::string(op) + " " + path + ": " + Reason(err), {}};
}

// A sibling name no other file has yet: "<path>.<16 hex>.tmp".
std::string TempName(const std::string& path) {
  // One generator per thread, seeded on first use, so concurrent writers share no state and need
  // no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  // Sixteen hex digits plus the terminating NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(rng()));
  return path + "." + hex + ".tmp";
}

}  // namespace

// The unit is chosen before rounding, so 1048575 is still below kMB and prints as "1024.0 KB".
// Negative sizes fall through to the plain byte form: -5 gives "-5 B".
std::string Bytes(std::int64_t n) {
  constexpr std::int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return OneDecimal(static_cast<double>(n) / kGB, "GB");
  if (n >= kMB) return OneDecimal(static_cast<double>(n) / kMB, "MB");
  if (n < kKB) return std::to_string(n) + " B";
  return OneDecimal(static_cast<double>(n) / kKB, "KB");
}

// Casts cut instead of rounding, so 3599 s is "59 min ago". Hours run up to 47, and 48 h becomes
// 48 / 24 = "2 days ago". A negative age, from a time ahead of the clock, counts as "just now".
std::string HumanAgo(std::chrono::nanoseconds age) {
  using namespace std::chrono;
  if (age < 60s) return "just now";
  if (age < 1h) return std::to_string(duration_cast<minutes>(age).count()) + " min ago";
  if (age < 48h) return std::to_string(duration_cast<hours>(age).count()) + " h ago";
  return std::to_string(duration_cast<hours>(age).count() / 24) + " days ago";
}

std::string Spark(const std::vector<std::pair<std::int64_t, std::int64_t>>& up_down) {
  static constexpr std::array<std::string_view, 8> kBlocks = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  std::int64_t max = 0;
  for (const auto& [up, down] : up_down) max = std::max(max, up + down);
  std::string out;
  for (const auto& [up, down] : up_down) {
    const std::int64_t total = up + down;
    if (total == 0) {
      out += ' ';
      continue;
    }
    // Dividing by max + 1 keeps the largest total below index 8 and the divisor above zero. With
    // max 8, a total of 8 gives 64 / 9 = 7, the full block, and a total of 1 gives 8 / 9 = 0, the
    // lowest.
    std::int64_t index = total * 8 / (max + 1);
    index = std::clamp<std::int64_t>(index, 0, 7);
    out += kBlocks[static_cast<std::size_t>(index)];
  }
  return out;
}

std::size_t Width(std::string_view s) {
  // Every byte that does not continue a UTF-8 sequence starts a character.
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string LocalTime(const core::Instant& t, const char* format) {
  using namespace std::chrono;
  const auto since = t.at.time_since_epoch();
  std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(since).count());
  // The cast above cuts toward zero: -1.5 s becomes -1 and has to step down to -2. Whole seconds
  // are already exact.
  if (since.count() < 0 && since % 1s != 0ns) --secs;  // round toward the past
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit and then leaves the buffer unspecified, so the
  // string is built from n: a result over 63 bytes comes out empty.
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

void AppendJSON(std::string& out, const Value& v) {
  if (auto text = FormatJSON(v)) out += *text;
}

std::string PadRight(std::string_view s, std::size_t width) {
  std::string out(s);
  const std::size_t n = Width(s);
  // The test also guards the unsigned subtraction, which would wrap to a huge count for text wider
  // than the column.
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string PadLeft(std::string_view s, std::size_t width) {
  const std::size_t n = Width(s);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += s;
  return out;
}

// The temporary sits in the target's own folder, so the rename stays on one file system and
// replaces the target in one step. A failure at any earlier step returns with the target
// untouched.
failure::Status WriteFileMode(const std::string& path, std::string_view content, unsigned mode) {
  // A fresh file of our own: an existing name (a planted link or another
  // writer's temporary) is never opened, followed or truncated.
  std::string tmp;
  int fd = -1;
  // Only a name collision is retried, with a new random name each time; any other open error
  // returns at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = TempName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return failure::Fail(PathError("open", tmp, errno));
  }
  if (fd < 0) return failure::Fail(PathError("open", tmp, EEXIST));
  // The error number comes in as an argument, read before close and unlink can overwrite errno.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failure::Fail(PathError(op, tmp, err));
  };
  // The umask trims the mode given to open but not the one given to fchmod, so the file gets
  // exactly the mode asked for.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", errno);
  for (std::size_t off = 0; off < content.size();) {
    // write may take fewer bytes than offered, so the loop resumes at off. Empty content skips the
    // loop and still yields an empty file.
    const ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    off += static_cast<std::size_t>(n);
  }
  // Syncing before the rename keeps the final name from pointing at data that has not reached the
  // disk.
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    // The fail helper is not used here because it would close the descriptor a second time.
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure::Fail(PathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return failure::Fail(failure::Error{{}, "rename " + tmp + " " + path + ": " + Reason(err), {}});
  }
  return failure::Ok();
}

namespace {

// The path without "." and ".." parts and without a trailing separator.
fs::path Clean(const fs::path& p) {
  fs::path out = p.lexically_normal();
  // Normalizing keeps the slash in "a/", and parent_path would then return "a" itself instead of
  // its parent. A lone "/" is kept.
  std::string s = out.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? fs::path(".") : fs::path(s);
}

}  // namespace

// Climbs from the full path until canonical succeeds, moving each missing last name to the front
// of the remainder, then joins the two. With link pointing to /a, "/link/not/here" fails twice,
// resolves /link to /a and returns "/a/not/here".
std::string Resolved(const std::string& path) {
  fs::path current = Clean(path);
  fs::path remainder;
  for (;;) {
    std::error_code ec;
    fs::path real = fs::canonical(current, ec);
    if (!ec) return remainder.empty() ? real.string() : (real / remainder).string();
    fs::path parent = current.parent_path();
    // The climb ran out without finding an existing folder, as with a bare relative name that does
    // not exist; the input comes back unchanged.
    if (parent.empty() || parent == current) return path;
    remainder = remainder.empty() ? current.filename() : current.filename() / remainder;
    current = parent;
  }
}

api::Result<void> CheckOutputPath(const std::string& path) {
  static constexpr std::array<std::string_view, 7> kProtected = {".ssh",   ".gnupg",  ".aws",          ".azure",
                                                                 ".kube",  ".docker", ".config/gcloud"};
  const char* home_env = std::getenv("HOME");
  // Without a home folder there is nothing to compare against, so every path is accepted.
  if (home_env == nullptr || *home_env == '\0') return {};
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return {};
  absolute = Clean(absolute);
  // Only the folder is resolved, not the last name: the writer's rename replaces that name and
  // does not follow a link there. A file called ".ssh" directly in the home folder therefore
  // passes, since its folder is the home folder.
  const std::string folder = Resolved(absolute.parent_path().string());
  const std::string home = Resolved(Clean(home_env).string());
  for (std::string_view name : kProtected) {
    const std::string guarded = (fs::path(home) / name).string();
    // The added slash matches whole names: "~/.ssh/sub" is refused, while "~/.sshkeys" is not
    // taken for "~/.ssh".
    if (folder == guarded || folder.starts_with(guarded + "/")) {
      return std::unexpected(api::NewError(api::kBadRequest, "will not write into ~/" + std::string(name),
                                           "that folder holds keys and tokens; write the file somewhere else"));
    }
  }
  return {};
}

}  // namespace ostrel::cli::commands
