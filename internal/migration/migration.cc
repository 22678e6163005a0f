// The finder: locations, index files, the confined read and the inspection
// of each configuration found.

#include "internal/migration/migration.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "internal/cores/cores.h"
#include "internal/profile/clash.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/tree.h"

namespace ostrel::migration {

namespace {

namespace fs = std::filesystem;

// Turns the index files of known proxy clients into a judged list of configurations. Sources reads
// each location's index through ScopedRead and hands the bytes to IndexSources, which builds one
// Source per usable entry; Inspect then reads, converts and resolves that source's file and
// records either the counts or a reason. Detect inspects all sources in parallel and sorts them,
// while Read lists afresh and inspects only the source whose id matches. The reason texts here
// carry meaning: ReasonCode derives its code by searching them for words, so rewording one can
// change its code.
constexpr std::string_view kPermission = "permission denied; grant access to this application's configuration";
constexpr std::string_view kMissing = "configuration is missing or has not been downloaded";
constexpr std::string_view kUnsafe = "cannot read configuration safely";
constexpr std::string_view kNotRegular = "not a regular configuration file";
constexpr std::string_view kTooLarge = "configuration exceeds 8 MiB";
constexpr std::string_view kBadFormat = "configuration format is invalid or unsupported";
constexpr std::string_view kNothing = "configuration has no supported nodes or groups";
constexpr std::string_view kBadRefs = "configuration references are invalid or unsupported";
constexpr std::string_view kBadIndex = "configuration index is invalid";
constexpr std::string_view kOutside = "configuration index points outside its profiles folder";
constexpr std::string_view kNotYAML = "configuration index does not reference a YAML profile";
constexpr std::string_view kCurrentGone = "current configuration is missing from its index";
// Each search thread holds one converted profile at a time.
constexpr std::size_t kMaxInspectThreads = 16;

constexpr std::size_t kMaxNameRunes = 160;

using safefile::Fd;

// A link or path that leaves the folder gives EXDEV, which matches neither test and so ends as
// kUnsafe. ENOTDIR counts as missing because a parent of the file is not a folder.
std::string ReadReason(int err) {
  if (err == EACCES || err == EPERM) return std::string(kPermission);
  if (err == ENOENT || err == ENOTDIR) return std::string(kMissing);
  return std::string(kUnsafe);
}

// Opens `file` below the folder `dir`: a path or a symbolic link that
// leads out of it fails (EXDEV), and so does any /proc-style magic link.
int OpenBeneath(int dir, const std::string& file, std::uint64_t flags) {
  // Zeroed because openat2 rejects a nonzero mode when no file is to be created.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, file.c_str(), &how, sizeof how);
    // Only an interrupted call is repeated. Otherwise -1 goes back with errno untouched, which the
    // caller needs for ReadReason.
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

// Empty means the file may be read. A file of exactly 8 MiB passes; one byte more is too large.
std::optional<std::string> Unfit(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::string(kNotRegular);
  if (st.st_size > kMaxFileBytes) return std::string(kTooLarge);
  return std::nullopt;
}

core::Instant MTime(const struct stat& st) {
  using namespace std::chrono;
  return core::Instant(system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec))));
}

// `bytes` is empty whenever `reason` is set, but an empty file also reads as empty bytes, so test
// `reason`. `modified` can be set beside a reason, as for a file that is too large.
struct Outcome {
  std::optional<core::Instant> modified;  // from the look-up, when it worked
  std::string bytes;
  std::string reason;  // empty: read
};

// Reads `file` of `folder` without leaving it, only a regular file, at
// most kMaxFileBytes.
Outcome ScopedRead(const std::string& folder, const std::string& file) {
  Outcome out;
  // O_PATH gives only an anchor for the look-ups below it, so the folder itself need not be
  // listable by this user.
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return {.reason = ReadReason(errno)};
  struct stat seen {};
  {
    // Looks at the file without opening it for reading, so a pipe or device is not touched. This
    // needs no read permission on the file, so a locked one still yields its time and fails only
    // at the second open.
    Fd look(OpenBeneath(dir.get(), file, O_PATH));
    if (look.get() < 0 || ::fstat(look.get(), &seen) != 0) return {.reason = ReadReason(errno)};
  }
  out.modified = MTime(seen);
  if (auto why = Unfit(seen)) {
    out.reason = *why;
    return out;
  }
  // Not blocking: a file swapped for a pipe after the look-up must not
  // hang the search.
  Fd f(OpenBeneath(dir.get(), file, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  struct stat now {};
  if (f.get() < 0 || ::fstat(f.get(), &now) != 0) {
    out.reason = ReadReason(errno);
    return out;
  }
  // Judged again on the descriptor that will be read, since the path may name another file by now.
  if (auto why = Unfit(now)) {
    out.reason = *why;
    return out;
  }
  // One byte over the limit, so that a full buffer proves the file is too large rather than
  // exactly 8 MiB.
  const std::size_t cap = static_cast<std::size_t>(kMaxFileBytes) + 1;
  // One byte more than the size leaves room for the read that returns 0. A file of 300 bytes gets
  // 301: the first read fills 300 and the next ends the loop without growing the buffer.
  out.bytes.resize(static_cast<std::size_t>(now.st_size) + 1 < cap ? static_cast<std::size_t>(now.st_size) + 1 : cap);
  std::size_t got = 0;
  for (;;) {
    // Reached only when the file holds more than fstat reported; the buffer doubles up to `cap`,
    // so a growing file cannot take unlimited memory.
    if (got == out.bytes.size()) {
      if (out.bytes.size() >= cap) break;
      out.bytes.resize(std::min(cap, out.bytes.size() * 2));
    }
    ssize_t n = ::read(f.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.reason = ReadReason(errno);
      out.bytes.clear();
      return out;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Drops the spare byte, and more if the file shrank while being read.
  out.bytes.resize(got);
  if (got > static_cast<std::size_t>(kMaxFileBytes)) {
    out.reason = std::string(kTooLarge);
    out.bytes.clear();
  }
  return out;
}

// The id depends on software, folder and file, not on name or content, so it survives a rename or
// an edit and Read can find it in a fresh listing. The zero bytes keep "ab"+"c" apart from
// "a"+"bc". Sixteen hash bytes make 32 hex digits, 39 characters with the prefix.
std::string CandidateID(std::string_view software, std::string_view folder, std::string_view file) {
  std::string key;
  key.reserve(software.size() + folder.size() + file.size() + 2);
  key.append(software).push_back('\0');
  key.append(folder).push_back('\0');
  key.append(file);
  auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(key));
  return "source_" + proxycore::cipher::Hex(std::span<const std::uint8_t>(sum.data(), 16));
}

// The name shown for a configuration: the client's name for it, else the
// file's; never an address, a path or a control character; 160 code
// points at most.
std::string DisplayName(std::string_view given, std::string_view file) {
  std::string name(given);
  if (name.empty()) {
    auto slash = file.find_last_of('/');
    name = std::string(slash == std::string_view::npos ? file : file.substr(slash + 1));
  }
  if (name.find("://") != std::string::npos) name = "Configuration";
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  // The cast matters where char is signed: bytes of multi-byte UTF-8 characters would be negative
  // and be erased too.
  std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 32; });
  std::size_t runes = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the first byte of the
    // 161st code point and never splits a character.
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
    if (++runes > kMaxNameRunes) {
      name.resize(i);
      break;
    }
  }
  return name;
}

// The id and the name are taken from `file` before it is moved into the source. The candidate
// stays unavailable until Inspect says otherwise.
Source NewSource(const Location& at, std::string file, std::string_view name, bool current, std::string reason) {
  Source s;
  s.candidate.id = CandidateID(at.software, at.folder, file);
  s.candidate.software = at.software;
  s.candidate.name = DisplayName(name, file);
  s.candidate.format = at.format;
  s.candidate.current = current;
  s.folder = at.folder;
  s.file = std::move(file);
  s.reason = std::move(reason);
  return s;
}

std::string_view IndexFile(Layout l) { return l == Layout::kVerge ? "profiles.yaml" : "profile.yaml"; }

// A scalar of the index as text; anything else is empty.
std::string Scalar(const tree::Tree& item, std::string_view key) {
  auto it = item.find(std::string(key));
  if (it == item.end() || it->is_null() || it->is_structured()) return {};
  if (it->is_string()) return it->get<std::string>();
  // Numbers and booleans give their dumped text, so an id and `current` are compared as text
  // whichever way the index writes them.
  return it->dump();
}

// Judges the bare name from the index, before "profiles/" is put in front. The separator test
// comes first, so "../b.yaml" is outside rather than accepted for its ending. The ending is
// compared in lower case, and a name without a dot is not YAML.
std::string FileReason(std::string_view file) {
  if (file == "." || file == ".." || file.find_first_of("/\\") != std::string_view::npos) {
    return std::string(kOutside);
  }
  const auto dot = file.find_last_of('.');
  const std::string ext = dot == std::string_view::npos ? std::string() : text::Lower(file.substr(dot));
  if (ext != ".yaml" && ext != ".yml") return std::string(kNotYAML);
  return {};
}

// Checks run from cheap to costly and stop at the first failure. Only `c` and `bytes` are written,
// which lets Detect run this on several threads with a different candidate each.
void Inspect(const Source& s, Candidate& c, std::string* bytes) {
  auto unavailable = [&](std::string reason) {
    c.available = false;
    // The code is taken before `reason` is moved away.
    c.reason_code = ReasonCode(reason);
    c.reason = std::move(reason);
  };
  if (!s.reason.empty()) return unavailable(s.reason);
  Outcome read = ScopedRead(s.folder, s.file);
  // Set before the reason is looked at, so a file that was found but refused still shows its time.
  if (read.modified) c.modified_at = *read.modified;
  if (!read.reason.empty()) return unavailable(std::move(read.reason));
  auto imported = profile::FromClash(read.bytes);
  if (!imported) return unavailable(std::string(kBadFormat));
  // Counted before Resolve takes the profile by move; the counts therefore remain when the
  // references turn out bad.
  c.proxies = static_cast<std::int64_t>(imported->profile.proxies.size());
  c.groups = static_cast<std::int64_t>(imported->profile.groups.size());
  if (c.proxies == 0 && c.groups == 0) return unavailable(std::string(kNothing));
  if (!profile::Resolve(std::move(imported->profile), std::move(imported->rules), {})) {
    return unavailable(std::string(kBadRefs));
  }
  c.available = true;
  if (bytes != nullptr) *bytes = std::move(read.bytes);
}

}  // namespace

// The first match wins. "invalid or unsupported" gives "invalid", as it does not contain "no
// supported". Texts with none of these words, such as kUnsafe and kOutside, fall through to
// "unreadable".
std::string ReasonCode(std::string_view reason) {
  if (reason.find("permission") != std::string_view::npos) return "permission";
  if (reason.find("missing") != std::string_view::npos) return "missing";
  if (reason.find("exceeds") != std::string_view::npos) return "large";
  if (reason.find("invalid") != std::string_view::npos) return "invalid";
  if (reason.find("no supported") != std::string_view::npos) return "unsupported";
  return "unreadable";
}

std::vector<Source> IndexSources(const Location& at, std::string_view text) {
  const std::string index(IndexFile(at.layout));
  std::vector<Source> out;
  auto doc = tree::ReadYAML(text);
  // A null document is a valid index that lists nothing; a list or a plain scalar at the top is a
  // bad index.
  if (!doc || !(doc->is_object() || doc->is_null())) {
    out.push_back(NewSource(at, index, "Current configuration index", false, std::string(kBadIndex)));
    return out;
  }
  const std::string current = doc->is_object() ? Scalar(*doc, "current") : std::string();
  bool seen_current = false;
  const tree::Tree* items = nullptr;
  if (doc->is_object()) {
    if (auto it = doc->find("items"); it != doc->end() && it->is_array()) items = &*it;
  }
  if (items != nullptr) {
    for (const tree::Tree& item : *items) {
      if (out.size() >= kMaxSources) break;
      if (!item.is_object()) continue;
      const std::string type = Scalar(item, "type");
      // An entry without a type is kept; other kinds, such as merge or script, are not
      // configurations of their own.
      if (!type.empty() && type != "local" && type != "remote") continue;
      std::string key, file;
      if (at.layout == Layout::kVerge) {
        key = Scalar(item, "uid");
        file = Scalar(item, "file");
      } else {
        key = Scalar(item, "id");
        // This layout names no file: id 1717 means 1717.yaml. Without an id the file stays empty
        // and the entry is skipped below.
        if (!key.empty()) file = key + ".yaml";
      }
      if (file.empty()) continue;
      // Without the test for an empty key, an entry lacking one would match an index that has no
      // `current`.
      const bool is_current = !key.empty() && key == current;
      seen_current = seen_current || is_current;
      std::string reason = FileReason(file);
      out.push_back(NewSource(at, "profiles/" + file, Scalar(item, "name"), is_current, std::move(reason)));
    }
  }
  // Also reached when the current entry was skipped above, for its type or for having no file. At
  // the limit nothing is added, since the loop may have stopped before reaching the current entry.
  if (!current.empty() && !seen_current && out.size() < kMaxSources) {
    out.push_back(NewSource(at, index, "Current configuration", true, std::string(kCurrentGone)));
  }
  return out;
}

std::vector<Source> Detector::Sources() const {
  std::vector<Source> all;
  for (const Location& at : locations_) {
    if (all.size() >= kMaxSources) break;
    const std::string index(IndexFile(at.layout));
    Outcome read = ScopedRead(at.folder, index);
    std::vector<Source> got;
    if (!read.reason.empty()) {
      std::error_code ec;
      // No folder means the client is not here, so nothing is listed; a folder with an unreadable
      // index is reported as one source.
      if (!fs::exists(at.folder, ec)) continue;
      got.push_back(NewSource(at, index, "Current configuration index", false, std::move(read.reason)));
    } else {
      got = IndexSources(at, read.bytes);
    }
    for (Source& s : got) all.push_back(std::move(s));
  }
  // Each index may give up to the limit, so 200 sources followed by 100 make 300 and are cut to
  // 256.
  if (all.size() > kMaxSources) all.resize(kMaxSources);
  return all;
}

std::vector<Candidate> Detector::Detect() const {
  const std::vector<Source> sources = Sources();
  std::vector<Candidate> out;
  out.reserve(sources.size());
  for (const Source& s : sources) out.push_back(s.candidate);
  // Each source is read and converted on its own: the sources share the cores.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    // Each index is handed to just one worker, so no two threads write the same out[i]. Relaxed
    // order is enough for that; joining the threads makes their results visible.
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < sources.size();) {
      Inspect(sources[i], out[i], nullptr);
    }
  };
  // Never more threads than sources. With none, the pool stays empty and work() returns at once.
  const std::size_t threads = std::min({kMaxInspectThreads, cores::Usable(), sources.size()});
  {
    // The block ends before the sort because the jthreads join when the pool is destroyed.
    std::vector<std::jthread> pool;
    // Starts at 1 because the calling thread is a worker too: five threads are four in the pool
    // and this one.
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
  }
  // Stable, so candidates equal in all three keys keep their index order and repeated searches
  // agree.
  std::ranges::stable_sort(out, [](const Candidate& a, const Candidate& b) {
    if (a.software != b.software) return a.software < b.software;
    if (a.current != b.current) return a.current;
    return a.name < b.name;
  });
  return out;
}

// Nothing is kept from Detect, so the file is judged as it is now. The specific reason is replaced
// by kErrUnusable; Detect is where it can be seen.
failure::Result<Found> Detector::Read(std::string_view id) const {
  for (const Source& s : Sources()) {
    if (s.candidate.id != id) continue;
    Found f{.candidate = s.candidate};
    Inspect(s, f.candidate, &f.bytes);
    if (!f.candidate.available) return failure::Fail(std::string(kErrUnusable), failure::kInvalid);
    return f;
  }
  return failure::Fail(std::string(kErrNoSuchID), failure::kNotFound);
}

Detector New(std::string_view home) {
  // An empty home would make the folders below relative to the working directory.
  if (home.empty()) return Detector({});
  const fs::path h(home);
  return Detector({
      {.software = "Clash Verge Rev",
       .folder = (h / ".local" / "share" / "io.github.clash-verge-rev.clash-verge-rev").string(),
       .format = "clash",
       .layout = Layout::kVerge},
      {.software = "Mihomo Party", .folder = (h / ".config" / "mihomo-party").string(), .format = "clash",
       .layout = Layout::kParty},
      {.software = "Mihomo Party", .folder = (h / ".config" / "clash-party").string(), .format = "clash",
       .layout = Layout::kParty},
  });
}

Detector System() {
  // An empty HOME counts as unset.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return New(h);
  // Holds the strings `pw` points to, so it must outlive the use of pw_dir.
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with `found` null, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return New(found->pw_dir);
  }
  return New("");
}

// The hash covers content alone; the time comes from the candidate, so pass the bytes and
// candidate of the same Read.
std::string Fingerprint(std::string_view bytes, const Candidate& c) {
  auto sum = proxycore::cipher::Sha256(proxycore::cipher::View(bytes));
  return strfmt::Sprintf("%s:%d", proxycore::cipher::Hex(sum), c.modified_at.at.time_since_epoch().count());
}

}  // namespace ostrel::migration
