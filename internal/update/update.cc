/*
 * Carries an update from the release answer to the replaced AppImage. Latest fetches and
 * ParseRelease reads the release, Newer compares its tag with the running version, and AssetName
 * picks the file. VerifySums checks the signature over the SHA256SUMS text, Checksum takes one
 * file's digest out of it, DownloadProgress fetches the file and holds it to that digest, and
 * InstallAppImage puts it in place. The steps share no state and do not check each other: Checksum
 * looks at no signature, so the caller has to pass the same text through VerifySums first.
 */
#include "internal/update/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/instance/instance.h"
#include "internal/strfmt/format.h"
#include "internal/tree/tree.h"

// POSIX leaves this declaration to the program. InstallAppImage copies the variables for the
// process it starts.
extern char** environ;

namespace ostrel::update {

using strfmt::Sprintf;

// Only a body that is no JSON object, an empty tag, a draft or a prerelease is a failure. Other
// fields that are missing or of the wrong type stay empty, so callers have to expect a release
// without notes, URL or assets.
failure::Result<Release> ParseRelease(std::string_view body) {
  auto t = tree::ReadJSON(body);
  if (!t || !t->is_object()) return failure::Fail("release: " + (t ? std::string("not an object") : t.error().message));
  auto text = [&](const tree::Tree& o, const char* k) {
    // The type is checked before get, which throws on a mismatch; a number or null under the key
    // reads as empty text.
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    auto it = t->find(k);
    return it != t->end() && it->is_boolean() && it->get<bool>();
  };
  Release r;
  r.tag = text(*t, "tag_name");
  if (r.tag.empty() || flag("draft") || flag("prerelease")) return failure::Fail("no published release");
  r.name = text(*t, "name");
  r.notes = text(*t, "body");
  r.url = text(*t, "html_url");
  if (auto at = core::ParseInstant(text(*t, "published_at")); at) r.published = *at;
  if (auto a = t->find("assets"); a != t->end() && a->is_array()) {
    for (const auto& asset : *a) {
      if (!asset.is_object()) continue;
      const std::string name = text(asset, "name");
      // Assets are keyed by name, so a later one with the same name replaces the URL.
      r.assets[name] = text(asset, "browser_download_url");
      // Sizes of zero, below zero or of another type are not stored. A name found in `assets` but
      // not in `sizes` therefore has an unknown size.
      if (auto s = asset.find("size"); s != asset.end() && s->is_number_integer() && s->get<std::int64_t>() > 0) {
        r.sizes[name] = s->get<std::int64_t>();
      }
    }
  }
  return r;
}

failure::Result<Release> Latest(const core::Context& ctx, const Fetch& fetch, std::string_view url) {
  OSTREL_TRY_ASSIGN(auto body, fetch(ctx, url));
  return ParseRelease(body);
}

// Reads three numbers with dots between them, after an optional "v". Whatever follows the third is
// ignored, so "v1.2.3-rc1" gives {1, 2, 3}, while "1.2" gives nothing.
std::optional<std::array<std::int64_t, 3>> ParseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<std::int64_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (!v.starts_with('.')) return std::nullopt;
      v.remove_prefix(1);
    }
    std::size_t n = 0;
    while (n < v.size() && std::isdigit(static_cast<unsigned char>(v[n]))) ++n;
    // Each part needs a digit, which refuses "1..3". It also keeps signs away from from_chars,
    // which would accept a minus.
    if (n == 0) return std::nullopt;
    auto [end, ec] = std::from_chars(v.data(), v.data() + n, out[i]);
    // from_chars leaves its target untouched on overflow, so a huge number would otherwise count
    // as 0 and sort lowest. It is held at the largest value instead.
    if (ec == std::errc::result_out_of_range) out[i] = std::numeric_limits<std::int64_t>::max();
    v.remove_prefix(n);
  }
  return out;
}

bool Newer(std::string_view current, std::string_view candidate) {
  auto a = ParseVersion(current), b = ParseVersion(candidate);
  if (!a || !b) return false;
  // Arrays compare from the first element on, as numbers: 0.10.0 is newer than 0.9.5. Equal
  // versions give false.
  return *b > *a;
}

std::string AssetName(std::string_view tag, std::string_view os, std::string_view arch) {
  const char* appimage = std::getenv("APPIMAGE");
  // An empty name means there is no file for this installation. The AppImage runtime sets APPIMAGE
  // to the path of the running image, so a build started in another way ends here.
  if (os != "linux" || appimage == nullptr || *appimage == '\0' || (arch != "amd64" && arch != "arm64")) return {};
  return Sprintf("Ostrel_%s_linux_%s.AppImage", tag, arch);
}

// Returns the digest from the first matching line. A line has to split into exactly two fields, so
// a file name with a space in it is never found.
failure::Result<std::string> Checksum(std::string_view sums, std::string_view name) {
  while (!sums.empty()) {
    auto nl = sums.find('\n');
    // Without a newline left, `nl` is npos and substr takes the whole rest, so a last line with no
    // newline is still read.
    std::string_view line = sums.substr(0, nl);
    sums.remove_prefix(nl == std::string_view::npos ? sums.size() : nl + 1);
    // An overlong line ends the search, so entries after it are not seen and the name counts as
    // missing.
    if (line.size() > 65536) break;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 2) continue;
    std::string_view file = fields[1];
    // sha256sum puts "*" before the name of a file read in binary mode.
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != name || fields[0].size() != 64) continue;
    std::string digest(fields[0]);
    // GetToFile compares the digest as text against lowercase hex, so capitals kept here would
    // make a good download fail.
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return digest;
  }
  return failure::Fail(Sprintf("%s is not in SHA256SUMS: checksum mismatch", name), kChecksumMismatch);
}

const PublicKey& ReleaseKey() {
  // The public half of the release signing key (the private half is kept
  // off the repository by whoever signs releases).
  static constexpr PublicKey kKey = {0x81, 0xc2, 0xc9, 0xe7, 0xbc, 0xc8, 0x03, 0x41, 0x53, 0x1d, 0xc6,
                                     0x6d, 0x3b, 0x0b, 0xb0, 0x49, 0x3b, 0xc2, 0x34, 0x5f, 0xbd, 0x30,
                                     0x2f, 0xf5, 0x59, 0xc3, 0xf2, 0x51, 0x72, 0x34, 0xeb, 0x35};
  return kKey;
}

// One matching key in `trusted` is enough, and an empty span refuses everything. The signature
// covers the exact bytes of `sums`, so the caller must not trim them or change line ends
// beforehand.
failure::Status VerifySums(std::string_view sums, std::string_view signature, std::span<const PublicKey> trusted) {
  auto refused = [] { return failure::Fail("SHA256SUMS is not signed by the release key", kChecksumMismatch); };
  std::string_view sig_text = signature;
  while (!sig_text.empty() && std::isspace(static_cast<unsigned char>(sig_text.back()))) sig_text.remove_suffix(1);
  auto sig = b64::DecodeAny(sig_text);
  // The length has to be checked before verifying, because crypto_sign_verify_detached takes no
  // length and reads crypto_sign_BYTES. sodium_init gives 1 when it has run before, so only a
  // negative result is a failure.
  if (!sig || sig->size() != crypto_sign_BYTES || sodium_init() < 0) return refused();
  for (const auto& key : trusted) {
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(sums.data()), sums.size(),
                                    key.data()) == 0) {
      return failure::Ok();
    }
  }
  return refused();
}

namespace {

// Streams the body into "name.part", hashing as it goes, and renames it once the digest matches.
// After the part file is open, each failure removes it. The parameters are values because a
// coroutine may still run after the references it was called with have ended.
proxycore::Awaitable<failure::Result<std::string>> GetToFile(
    core::Context ctx, core::HTTPClientOptions client, std::string url, std::filesystem::path folder,
    std::string name, std::string digest, std::function<void(std::int64_t, std::int64_t)> progress) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) co_return failure::Fail("create " + folder.string() + ": " + ec.message());
  // The result is not looked at: a folder whose mode cannot be changed does not stop the download.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  core::HTTPRequest req;
  req.url = url;
  auto resp = co_await core::HTTPSend(ctx, std::move(client), std::move(req));
  if (!resp) co_return std::unexpected(resp.error());
  if ((*resp)->status != 200) {
    co_return failure::Fail("download: HTTP " + (*resp)->StatusLine(), kHTTPStatus);
  }
  const std::filesystem::path part = folder / (name + ".part");
  // O_TRUNC drops what an interrupted run left behind; downloads start from the beginning, never
  // from a partial file.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) co_return failure::Fail("open " + part.string() + ": " + std::strerror(errno));
  std::int64_t total = 0;
  {
    const std::string len = (*resp)->Header("Content-Length");
    // Without a usable Content-Length the total stays 0, which the progress callback has to take
    // as unknown. Nothing else depends on it.
    std::from_chars(len.data(), len.data() + len.size(), total);
  }
  if (progress) progress(0, total);
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::vector<char> buf(32 << 10);
  std::uint64_t done = 0;
  std::optional<failure::Error> failed;
  while (done < kDownloadMost) {
    // The last read is cut to what is left, so `done` cannot pass kDownloadMost. A longer body is
    // cut off there and then fails on its digest.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), kDownloadMost - done));
    auto n = co_await (*resp)->ReadSome(std::span<char>(buf.data(), want));
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(buf.data()), *n);
    std::size_t off = 0;
    // write may take fewer bytes than offered, so the rest is offered again. Leaving the loop
    // early makes `off` smaller than `*n`, which is reported below.
    while (off < *n) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    done += off;
    if (progress) progress(static_cast<std::int64_t>(done), total);
    if (off < *n) {
      failed = failure::Error{"", "write " + part.string() + ": " + std::strerror(errno)};
      break;
    }
  }
  // Closed on the failure path as well. Some file systems report a failed write only at close, so
  // its result counts, but an earlier error is kept over it.
  const bool closed = ::close(fd) == 0;
  if (!failed && !closed) failed = failure::Error{"", "close " + part.string() + ": " + std::strerror(errno)};
  if (failed) {
    ::unlink(part.c_str());
    co_return std::unexpected(std::move(*failed));
  }
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string got;
  for (unsigned char c : sum) {
    // High half first: the byte 0xab becomes "ab".
    got += kHex[c >> 4];
    got += kHex[c & 15];
  }
  if (got != digest) {
    ::unlink(part.c_str());
    co_return failure::Fail(Sprintf("%s: checksum %s does not match SHA256SUMS (%s): checksum mismatch", name,
                                    got.substr(0, 12), std::string(digest).substr(0, 12)),
                            kChecksumMismatch);
  }
  const std::filesystem::path final_path = folder / name;
  // Both paths are in one folder, so the rename is a single step, and the final name appears only
  // with the complete, matching content.
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(part.c_str());
    co_return failure::Fail("rename " + part.string() + ": " + std::strerror(err));
  }
  co_return final_path.string();
}

}  // namespace

failure::Result<std::string> DownloadProgress(const core::Context& ctx, const core::HTTPClientOptions& client,
                                              std::string_view url, const std::filesystem::path& folder,
                                              std::string_view name, std::string_view digest,
                                              const std::function<void(std::int64_t, std::int64_t)>& progress) {
  // Blocks the caller: a private io_context runs on this thread until the coroutine is finished.
  // get() then returns its result, or rethrows an exception that left it.
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, GetToFile(ctx, client, std::string(url), folder, std::string(name), std::string(digest), progress),
      boost::asio::use_future);
  io.run();
  return done.get();
}

// Copies `next` beside the running image and renames the copy over it. Renaming `next` directly
// would fail when it lies on another file system. A failed copy leaves the old image as it was,
// and the running program keeps the old file open after the switch.
failure::Status InstallAppImage(const std::string& next, const std::string& appimage, pid_t pid, bool relaunch) {
  if (appimage.empty()) return failure::Fail("not running from an AppImage");
  struct stat st {};
  if (::stat(appimage.c_str(), &st) != 0) return failure::Fail("stat " + appimage + ": " + std::strerror(errno));
  int in = ::open(next.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return failure::Fail("open " + next + ": " + std::strerror(errno));
  const std::string tmp = appimage + ".new";
  // Takes over the mode of the old image and adds execution for its owner: 0644 becomes 0744,
  // still subject to the umask.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, (st.st_mode & 07777) | 0100);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return failure::Fail(Sprintf(
        "cannot write next to %s (move the AppImage to a folder you can write, e.g. ~/Applications): %s",
        std::filesystem::path(appimage).filename().string(), std::strerror(err)));
  }
  auto undo = [&](std::string why) {
    ::unlink(tmp.c_str());
    return failure::Fail(std::move(why));
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(in);
      ::close(out);
      return undo("read " + next + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ::close(in);
        ::close(out);
        return undo("write " + tmp + ": " + std::strerror(errno));
      }
      off += w;
    }
  }
  ::close(in);
  // Checked before the rename, so that an error reported only at close cannot put an incomplete
  // image in place.
  if (::close(out) != 0) return undo("close " + tmp + ": " + std::strerror(errno));
  if (::rename(tmp.c_str(), appimage.c_str()) != 0) return undo("rename " + tmp + ": " + std::strerror(errno));
  if (!relaunch) return failure::Ok();
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The shell waits until process `pid` is gone, then becomes the new image through exec. `kill
  // -0` sends no signal and only tests whether the process can be signalled. "sh" fills $0, so the
  // pid is $1 and the path $2; handing the path over as an argument keeps spaces and quotes in it
  // from being read as shell code. The caller has to exit, or the wait does not end.
  return instance::SpawnDetached({"/bin/sh", "-c", "while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\"",
                                  "sh", std::to_string(pid), appimage},
                                 env);
}

}  // namespace ostrel::update
