#include "internal/proxycore/cache/cache_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal/proxycore/adapter/options.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::cache {

namespace {

using failure::Result;
using failure::Status;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS selected (grp TEXT PRIMARY KEY, member TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fakeip (addr TEXT PRIMARY KEY, domain TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS fakeip_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

// A prepared statement, finalized on scope exit.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr); }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  void Bind(int i, std::string_view text) {
    sqlite3_bind_text(s_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  int Step() { return sqlite3_step(s_); }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p == nullptr ? std::string() : std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  }

 private:
  sqlite3_stmt* s_ = nullptr;
  int rc_ = SQLITE_ERROR;
};


}  // namespace

Result<Options> DecodeOptions(const tree::Tree& section) {
  if (section.is_null()) return Options{};
  return adapter::DecodeStrict<Options>(section, "experimental.cache_file");
}

CacheFile::CacheFile(Options options) : options_(std::move(options)) {
  if (options_.path.empty()) options_.path = "cache.db";
}

namespace {

// One connection per file, shared by the instances of this process that
// have it open at once (a reload keeps two side by side): SQLite keeps the
// descriptor of a connection that closes while another one of the process
// locks the same file until no lock is left there, which a running
// instance's connection may never reach.
struct SharedFile {
  sqlite3* db;
  int users;
};
std::mutex& SharedMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, SharedFile>& SharedFiles() {
  static std::map<std::string, SharedFile> files;
  return files;
}

}  // namespace

CacheFile::~CacheFile() { (void)Close(); }

bool CacheFile::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return db_ != nullptr;
}

Status CacheFile::Failure(std::string_view what) const {
  return failure::Fail(strfmt::Sprintf("cache file %s: %s: %s", options_.path, what,
                                       db_ != nullptr ? sqlite3_errmsg(db_) : "not open"));
}

Status CacheFile::Exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : "failed";
    sqlite3_free(err);
    return failure::Fail(strfmt::Sprintf("cache file %s: %s", options_.path, msg));
  }
  return {};
}

Status CacheFile::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ != nullptr) return {};
  std::lock_guard<std::mutex> shared(SharedMu());
  if (auto it = SharedFiles().find(options_.path); it != SharedFiles().end()) {
    db_ = it->second.db;
    ++it->second.users;
    return {};
  }
  std::filesystem::path p(options_.path);
  if (p.has_parent_path()) {
    if (auto s = safefile::MakeDirs(p.parent_path()); !s) return s;
  }
  // Created here so that it gets 0600; SQLite gives its side files the same mode.
  int fd = ::open(options_.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return failure::Fail(strfmt::Sprintf("cache file %s: open: %s", options_.path, std::strerror(errno)));
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(options_.path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return failure::Fail(strfmt::Sprintf("cache file %s: open: %s", options_.path, msg));
  }
  db_ = db;
  sqlite3_busy_timeout(db_, 2000);
  // WAL: a commit is appended to the log before it returns, so a killed
  // process loses nothing it committed; a half-written commit is ignored.
  for (const char* sql : {"PRAGMA journal_mode=WAL;", "PRAGMA synchronous=NORMAL;", kSchema}) {
    if (auto s = Exec(sql); !s) {
      sqlite3_close(db_);
      db_ = nullptr;
      return s;
    }
  }
  SharedFiles().emplace(options_.path, SharedFile{db_, 1});
  return {};
}

Status CacheFile::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return {};
  {
    std::lock_guard<std::mutex> shared(SharedMu());
    auto it = SharedFiles().find(options_.path);
    if (it != SharedFiles().end() && it->second.db == db_ && --it->second.users > 0) {
      db_ = nullptr;
      return {};
    }
    if (it != SharedFiles().end() && it->second.db == db_) SharedFiles().erase(it);
  }
  int rc = sqlite3_close(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return failure::Fail(strfmt::Sprintf("cache file %s: close: %s", options_.path, sqlite3_errstr(rc)));
  return {};
}

std::optional<std::string> CacheFile::LoadSelected(std::string_view group) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  Stmt st(db_, "SELECT member FROM selected WHERE grp = ?1");
  if (!st.ok()) return std::nullopt;
  st.Bind(1, group);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Text(0);
}

Status CacheFile::StoreSelected(std::string_view group, std::string_view member) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Failure("store selection");
  Stmt st(db_, "INSERT INTO selected (grp, member) VALUES (?1, ?2) "
               "ON CONFLICT(grp) DO UPDATE SET member = excluded.member");
  if (!st.ok()) return Failure("store selection");
  st.Bind(1, group);
  st.Bind(2, member);
  if (st.Step() != SQLITE_DONE) return Failure("store selection");
  return {};
}

Result<std::vector<FakeIPEntry>> CacheFile::LoadFakeIP() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return std::unexpected(Failure("load fake-IP mappings").error());
  Stmt st(db_, "SELECT addr, domain FROM fakeip");
  if (!st.ok()) return std::unexpected(Failure("load fake-IP mappings").error());
  std::vector<FakeIPEntry> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    auto a = netaddr::Addr::Parse(st.Text(0));
    if (!a) continue;  // not written by us; skip
    out.push_back({*a, st.Text(1)});
  }
  if (rc != SQLITE_DONE) return std::unexpected(Failure("load fake-IP mappings").error());
  return out;
}

Status CacheFile::StoreFakeIP(const netaddr::Addr& addr, std::string_view domain, std::string_view meta_key,
                              std::string_view meta_value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Failure("store fake IP");
  if (auto s = Exec("BEGIN IMMEDIATE"); !s) return s;
  bool ok = false;
  {
    Stmt st(db_, "INSERT INTO fakeip (addr, domain) VALUES (?1, ?2) "
                 "ON CONFLICT(addr) DO UPDATE SET domain = excluded.domain");
    if (st.ok()) {
      st.Bind(1, addr.String());
      st.Bind(2, domain);
      ok = st.Step() == SQLITE_DONE;
    }
  }
  if (ok && !meta_key.empty()) {
    Stmt st(db_, "INSERT INTO fakeip_meta (key, value) VALUES (?1, ?2) "
                 "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    ok = st.ok();
    if (ok) {
      st.Bind(1, meta_key);
      st.Bind(2, meta_value);
      ok = st.Step() == SQLITE_DONE;
    }
  }
  if (!ok) {
    Status failed = Failure("store fake IP");
    (void)Exec("ROLLBACK");
    return failed;
  }
  return Exec("COMMIT");
}

std::optional<std::string> CacheFile::LoadFakeIPMeta(std::string_view key) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return std::nullopt;
  Stmt st(db_, "SELECT value FROM fakeip_meta WHERE key = ?1");
  if (!st.ok()) return std::nullopt;
  st.Bind(1, key);
  if (st.Step() != SQLITE_ROW) return std::nullopt;
  return st.Text(0);
}

Status CacheFile::StoreFakeIPMeta(std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Failure("store fake-IP state");
  Stmt st(db_, "INSERT INTO fakeip_meta (key, value) VALUES (?1, ?2) "
               "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!st.ok()) return Failure("store fake-IP state");
  st.Bind(1, key);
  st.Bind(2, value);
  if (st.Step() != SQLITE_DONE) return Failure("store fake-IP state");
  return {};
}

Status CacheFile::ResetFakeIP() {
  std::lock_guard<std::mutex> lock(mu_);
  if (db_ == nullptr) return Failure("reset fake IP");
  if (auto s = Exec("BEGIN IMMEDIATE; DELETE FROM fakeip; DELETE FROM fakeip_meta; COMMIT;"); !s) {
    (void)Exec("ROLLBACK");
    return s;
  }
  return {};
}

}  // namespace ostrel::proxycore::cache
