#include "internal/unlock/cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <openssl/sha.h>

#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

namespace ostrel::unlock {

namespace {

using failure::Fail;

struct CacheFile {
  std::optional<ListSource> list;
  api::UnlockResults results;
  std::map<std::string, std::string> lines;

  static constexpr auto kFields =
      std::tuple{tree::Omitempty("lines", &CacheFile::lines), tree::Omitempty("list", &CacheFile::list),
                 tree::Always("results", &CacheFile::results)};
};

// The same tree with every object's keys in sorted order.
tree::Tree Sorted(const tree::Tree& t) {
  if (t.is_array()) {
    tree::Tree out = tree::Tree::array();
    for (const auto& v : t) out.push_back(Sorted(v));
    return out;
  }
  if (!t.is_object()) return t;
  std::map<std::string, const tree::Tree*> keys;
  for (auto it = t.begin(); it != t.end(); ++it) keys[it.key()] = &it.value();
  tree::Tree out = tree::Tree::object();
  for (const auto& [k, v] : keys) out[k] = Sorted(*v);
  return out;
}

std::string SysError(std::string_view what, const std::filesystem::path& p) {
  return strfmt::Sprintf("%s %s: %s", what, p.string(), std::string(std::strerror(errno)));
}

std::string RandomSuffix() {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string s;
  for (int i = 0; i < 10; ++i) s += kDigits[gen() % kDigits.size()];
  return s;
}

}  // namespace

Cache::Cache(std::filesystem::path path) : path_(std::move(path)), writer_(WriteFile) {
  if (!path_.empty()) {
    if (auto bytes = safefile::ReadFile(path_)) {
      if (auto doc = tree::ReadJSON(*bytes)) {
        CacheFile f;
        if (tree::DecodeInto(*doc, f)) {
          source_ = std::move(f.list);
          results_ = std::move(f.results);
          lines_ = std::move(f.lines);
        }
      }
    }
  }
}

api::UnlockResults Cache::Results() const {
  std::lock_guard lock(mu_);
  return results_;
}

std::optional<api::UnlockResult> Cache::Get(std::string_view line, std::string_view id) const {
  std::lock_guard lock(mu_);
  auto l = results_.find(std::string(line));
  if (l == results_.end()) return std::nullopt;
  auto r = l->second.find(std::string(id));
  if (r == l->second.end()) return std::nullopt;
  return r->second;
}

void Cache::Put(const std::string& line, const std::string& id, api::UnlockResult r) {
  std::lock_guard lock(mu_);
  results_[line][id] = std::move(r);
}

bool Cache::Sync(const std::map<std::string, std::string>& fingerprints) {
  std::lock_guard lock(mu_);
  bool changed = false;
  for (auto it = results_.begin(); it != results_.end();) {
    const auto now = fingerprints.find(it->first);
    const auto kept = lines_.find(it->first);
    if (now == fingerprints.end() || (kept != lines_.end() && kept->second != now->second)) {
      lines_.erase(it->first);
      it = results_.erase(it);
      changed = true;
      continue;
    }
    lines_[it->first] = now->second;
    ++it;
  }
  std::erase_if(lines_, [&](const auto& kv) { return !results_.contains(kv.first); });
  return changed;
}

std::optional<ListSource> Cache::Source() const {
  std::lock_guard lock(mu_);
  return source_;
}

void Cache::SetSource(std::optional<ListSource> source) {
  std::lock_guard lock(mu_);
  source_ = std::move(source);
}

void Cache::SetWriterForTest(Writer w) {
  std::lock_guard lock(write_mu_);
  writer_ = std::move(w);
}

std::string Cache::EncodeLocked() const {
  CacheFile f{.list = source_, .results = results_, .lines = lines_};
  return tree::WriteJSON(Sorted(tree::Encode(f, tree::Form::kJSON)), 2) + "\n";
}

failure::Status Cache::Save(const std::function<bool(const std::string&)>& keep) {
  std::string bytes;
  std::uint64_t snapshot = 0;
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    if (keep) std::erase_if(results_, [&](const auto& kv) { return !keep(kv.first); });
    bytes = EncodeLocked();
    snapshot = ++snapshot_;
    path = path_;
  }
  if (path.empty()) return failure::Ok();
  std::lock_guard write(write_mu_);
  // A later snapshot already reached the file: this one is older.
  if (snapshot < written_) return failure::Ok();
  if (auto s = writer_(path, bytes); !s) return s;
  written_ = snapshot;
  return failure::Ok();
}

failure::Status WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  if (auto s = safefile::MakeDirs(dir, 0700); !s) return s;
  const std::filesystem::path tmp = dir / ("." + path.filename().string() + "." + RandomSuffix());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysError("create", tmp));
  struct Remove {
    const std::filesystem::path& p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{tmp};
  if (::fchmod(fd, 0600) != 0) {
    std::string e = SysError("chmod", tmp);
    ::close(fd);
    return Fail(e);
  }
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string e = SysError("write", tmp);
      ::close(fd);
      return Fail(e);
    }
    at += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(SysError("close", tmp));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(SysError("rename", tmp));
  return failure::Ok();
}

bool Due(const std::optional<api::UnlockResult>& cached, core::Instant now, bool force) {
  using std::chrono::hours;
  using std::chrono::minutes;
  if (!cached) return true;
  if (cached->checked_at > now) return true;
  const auto age = now.at - cached->checked_at.at;
  if (age < minutes(10)) return false;
  if (force) return true;
  if (cached->status == "error") return true;
  return age >= hours(6);
}

std::string Fingerprint(std::string_view type, std::string_view server, std::int64_t port, std::string_view via) {
  std::string text(type);
  text += '\0';
  text += text::AsciiLower(server);
  text += '\0';
  text += std::to_string(port);
  text += '\0';
  text += via;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace ostrel::unlock
