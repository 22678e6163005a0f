/*
 * Keeps traffic totals in memory by local day and hour, and mirrors them to SQLite. Sampler
 * compares each connection's counters with what it last counted, merges the differences into one
 * delta per application, line and device, and hands the batch to Store. Counting marks bucket keys
 * as dirty; Save copies those buckets under the store lock and writes the copy without it, so a
 * slow disk does not hold up counting. Load has to run before Save can write anything, since it
 * sets the path. Where both store locks are needed, write_mu_ is taken before mu_.
 */
#include "internal/daemon/usage/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "internal/daemon/base/appname.h"
#include "internal/failure/try.h"
#include "internal/strfmt/format.h"

namespace ostrel::daemon::usage {

namespace {

// These numbers are stored in the kind column, so changing one would make existing rows load into
// the wrong table.
enum Kind : int { kApps = 0, kVias = 1, kDevices = 2 };

std::tm Local(core::Instant t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t.at));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// Zero padding makes text order equal date order, which the range erases, the cutoffs and the SQL
// comparisons all rely on.
std::string DayText(int year, unsigned month, unsigned day) {
  return strfmt::Sprintf("%04d-%02d-%02d", year, static_cast<int>(month), static_cast<int>(day));
}

void Add(Table& table, std::string_view name, std::size_t cap, Pair p) {
  auto it = table.find(name);
  if (it == table.end()) {
    // Only new names are turned away when the table is full; known ones keep growing. "Other" may
    // still be added to a full table, so with a cap of 100 this function can fill it to 101
    // entries.
    const std::string_view key = table.size() < cap || name == kOther ? name : kOther;
    it = table.try_emplace(std::string(key)).first;
  }
  it->second.up += p.up;
  it->second.down += p.down;
}

// Tells "2024-03-09T07" from "2024-03-09". The DELETE in WriteBuckets repeats this test in SQL,
// where positions count from 1, so the two must change together.
bool IsHourKey(std::string_view key) { return key.size() == 13 && key[10] == 'T'; }

// Items of a table, largest first, equal sums by name.
api::List<api::UsageItem> Ranked(const Table& t) {
  api::List<api::UsageItem> out;
  out.reserve(t.size());
  for (const auto& [name, p] : t) out.push_back({.name = name, .up = p.up, .down = p.down});
  std::stable_sort(out.begin(), out.end(), [](const api::UsageItem& a, const api::UsageItem& b) {
    return a.up + a.down > b.up + b.down;  // the map already gave name order
  });
  return out;
}

api::UsageDay Entry(std::string_view key, const Bucket& b) {
  api::UsageDay d{.date = std::string(key), .apps = Ranked(b.apps), .vias = Ranked(b.vias),
                  .devices = Ranked(b.devices)};
  // The totals come from the applications alone. Each delta is added to both apps and vias, so
  // summing both would double it, and devices misses the traffic that had no device.
  for (const auto& i : d.apps) {
    d.up += i.up;
    d.down += i.down;
  }
  return d;
}

// Applies no cap, so a month can list more names than any one of its days.
void Merge(Table& into, const Table& from) {
  for (const auto& [name, p] : from) {
    auto& q = into[name];
    q.up += p.up;
    q.down += p.down;
  }
}

// Frees a statement at the end of its scope.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  // Finalizing a null statement does nothing, so this also holds when preparing failed.
  ~Stmt() { sqlite3_finalize(s); }
};

failure::Status SQLFail(sqlite3* db, std::string_view what) {
  return failure::Fail(strfmt::Sprintf("usage store: %s: %s", what, db ? sqlite3_errmsg(db) : "no database"));
}

failure::Status Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return SQLFail(db, sql);
  return failure::Ok();
}

// The primary key is what lets INSERT OR REPLACE overwrite a name's earlier totals instead of
// adding a second row.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS usage("
    "bucket TEXT NOT NULL, kind INTEGER NOT NULL, name TEXT NOT NULL, "
    "up INTEGER NOT NULL, down INTEGER NOT NULL, PRIMARY KEY(bucket, kind, name)) WITHOUT ROWID";

}  // namespace

std::string DayKey(core::Instant t) {
  const std::tm tm = Local(t);
  return DayText(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string HourKey(core::Instant t) {
  const std::tm tm = Local(t);
  return DayText(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) + strfmt::Sprintf("T%02d", tm.tm_hour);
}

std::string DayKeyBefore(core::Instant t, int days) {
  const std::tm tm = Local(t);
  using namespace std::chrono;
  // Subtracts calendar days rather than multiples of 24 hours, so a clock change cannot skip or
  // repeat a date. One day before 2024-03-01 gives 2024-02-29.
  const year_month_day ymd{sys_days{year_month_day{year{tm.tm_year + 1900}, month(tm.tm_mon + 1), day(tm.tm_mday)}} -
                           std::chrono::days{days}};
  return DayText(static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string AppName(std::string_view process) {
  return process.empty() ? std::string(kOther) : DisplayName(process);
}

namespace {

// Map nodes do not move on insertion, so the reference stays good until the bucket is erased or
// the map cleared.
Bucket& BucketAt(Buckets& table, std::string_view key) {
  auto it = table.find(key);
  if (it == table.end()) it = table.try_emplace(std::string(key)).first;
  return it->second;
}

void AddTo(Bucket& b, std::size_t cap, std::string_view app, std::string_view via, std::string_view device, Pair p) {
  if (!device.empty()) Add(b.devices, device, cap, p);
  Add(b.apps, app, cap, p);
  Add(b.vias, via, cap, p);
}

}  // namespace

void AddUsage(Buckets& table, std::string_view key, std::size_t cap, std::string_view app, std::string_view via,
              std::int64_t up, std::string_view device, std::int64_t down) {
  AddTo(BucketAt(table, key), cap, app, via, device,
        Pair{.up = std::max<std::int64_t>(up, 0), .down = std::max<std::int64_t>(down, 0)});
}

// Only closes the database. Changes not yet saved are lost, so the owner must call Save first.
Store::~Store() {
  if (db_ != nullptr) sqlite3_close(db_);
}

// Needs write_mu_ held. It opens lazily and sets db_ only after every step has succeeded, so a
// failed attempt leaves it null and the next call tries again.
failure::Status Store::OpenLocked() {
  if (db_ != nullptr) return failure::Ok();
  if (replace_) {
    // The journal files must go along with the database, or SQLite could take a leftover log as
    // belonging to the new file.
    for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path_ + suffix).c_str());
    replace_ = false;
  }
  // Created 0600 before SQLite opens it; its journal files take the same mode.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail(strfmt::Sprintf("usage store: cannot open %s", path_));
  ::close(fd);
  sqlite3* db = nullptr;
  // NOMUTEX leaves out SQLite's own locking on the connection, so write_mu_ has to keep its users
  // apart. The CREATE flag is not needed: the file exists by now, and SQLite accepts an empty file
  // as an empty database.
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // The message belongs to the handle, so it is copied before the handle is closed. A handle has
    // to be closed even when opening failed.
    auto st = SQLFail(db, "open");
    sqlite3_close(db);
    return st;
  }
  sqlite3_busy_timeout(db, 2000);
  // WAL with NORMAL sync: a committed write survives the process being killed.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (auto st = Exec(db, sql); !st) {
      sqlite3_close(db);
      return st;
    }
  }
  db_ = db;
  return failure::Ok();
}

void Store::Load(std::string path) {
  std::lock_guard wlock(write_mu_);
  std::lock_guard lock(mu_);
  if (db_ != nullptr) {
    sqlite3_close(db_);
    db_ = nullptr;
  }
  path_ = std::move(path);
  days_.clear();
  hours_.clear();
  dirty_.clear();
  replace_ = false;
  // A missing file is not created here but by the first Save that has something to write.
  if (path_.empty() || ::access(path_.c_str(), F_OK) != 0) return;
  if (auto st = OpenLocked(); !st) {
    replace_ = true;
    return;
  }
  Stmt q;
  if (sqlite3_prepare_v2(db_, "SELECT bucket, kind, name, up, down FROM usage", -1, &q.s, nullptr) != SQLITE_OK) {
    replace_ = true;
  } else {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW) {
      const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 0));
      const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(q.s, 2));
      if (key == nullptr || name == nullptr) continue;
      Bucket& b = IsHourKey(key) ? hours_[key] : days_[key];
      const int kind = sqlite3_column_int(q.s, 1);
      Table& t = kind == kApps ? b.apps : kind == kVias ? b.vias : b.devices;
      if (kind < kApps || kind > kDevices) continue;
      t[name] = Pair{.up = sqlite3_column_int64(q.s, 3), .down = sqlite3_column_int64(q.s, 4)};
    }
    // Any end other than DONE means that rows may be missing. A partial read is not kept, because
    // later saves would build on totals that are too low.
    if (rc != SQLITE_DONE) replace_ = true;
  }
  if (replace_) {
    // Not a store we can read: start empty, and anew at the first write.
    days_.clear();
    hours_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
  }
}

void Store::CountAt(std::string_view day, std::string_view hour, std::string_view app, std::string_view via,
                    std::int64_t up, std::int64_t down, std::string_view device) {
  // One positive half is enough to count: -5 up and 10 down is added as 0 and 10.
  if (up <= 0 && down <= 0) return;
  std::lock_guard lock(mu_);
  AddUsage(days_, day, kDayCap, app, via, up, device, down);
  if (dirty_.find(day) == dirty_.end()) dirty_.emplace(day);
  if (!hour.empty()) {
    AddUsage(hours_, hour, kHourCap, app, via, up, device, down);
    if (dirty_.find(hour) == dirty_.end()) dirty_.emplace(hour);
  }
}

void Store::CountAll(std::string_view day, std::string_view hour, const std::vector<Delta>& deltas) {
  // Short holds, so that readers and the saver never wait long.
  constexpr std::size_t kPerHold = 256;
  for (std::size_t from = 0; from < deltas.size(); from += kPerHold) {
    std::lock_guard lock(mu_);
    // The buckets are looked up again in each hold, because a Save running between two holds may
    // prune them and leave an old reference dangling.
    Bucket& d = BucketAt(days_, day);
    Bucket* h = hour.empty() ? nullptr : &BucketAt(hours_, hour);
    for (std::size_t i = from; i < std::min(deltas.size(), from + kPerHold); ++i) {
      const Delta& x = deltas[i];
      AddTo(d, kDayCap, x.app, x.via, x.device, x.bytes);
      if (h != nullptr) AddTo(*h, kHourCap, x.app, x.via, x.device, x.bytes);
    }
    if (dirty_.find(day) == dirty_.end()) dirty_.emplace(day);
    if (h != nullptr && dirty_.find(hour) == dirty_.end()) dirty_.emplace(hour);
  }
}

// On 2024-03-30 the day cut is 2024-01-01, which itself stays: 90 days with today. The hour cut is
// the bare "2024-03-29", which sorts before "2024-03-29T00", so all of yesterday's hours stay too.
void Store::PruneLocked(core::Instant now) {
  const std::string day_cut = DayKeyBefore(now, kKeepDays - 1);
  const std::string hour_cut = DayKeyBefore(now, 1);
  days_.erase(days_.begin(), days_.lower_bound(day_cut));
  hours_.erase(hours_.begin(), hours_.lower_bound(hour_cut));
}

bool Store::Save(core::Instant now) {
  std::lock_guard wlock(write_mu_);
  Buckets changed;
  std::set<std::string, std::less<>> keys;
  {
    std::lock_guard lock(mu_);
    if (dirty_.empty() || path_.empty()) return true;
    PruneLocked(now);
    for (const auto& key : dirty_) {
      const Buckets& from = IsHourKey(key) ? hours_ : days_;
      // A changed bucket may just have been pruned; it is then skipped, and the DELETE removes any
      // rows it had in the file.
      if (auto it = from.find(key); it != from.end()) changed.emplace(key, it->second);
    }
    // Keys counted while the write is running go into the emptied set, so they are written by the
    // next Save.
    keys = std::move(dirty_);
    dirty_.clear();
  }
  // The copy is written without the store lock, so counting goes on.
  if (auto st = WriteBuckets(changed, DayKeyBefore(now, kKeepDays - 1), DayKeyBefore(now, 1)); !st) {
    std::lock_guard lock(mu_);
    // Puts the keys back beside those marked in the meantime. The next Save copies the buckets as
    // they are then, so nothing counted is lost.
    dirty_.merge(keys);
    return false;
  }
  return true;
}

// Writes everything in one transaction, so the file holds either the old state or the new one.
// Rows carry full totals, not differences, so writing a bucket again after a failure does not
// count it twice.
failure::Status Store::WriteBuckets(const Buckets& changed, std::string_view day_cut, std::string_view hour_cut) {
  OSTREL_RETURN_IF_ERROR(OpenLocked());
  // IMMEDIATE asks for the write lock up front, so a busy file shows here, after the two-second
  // wait, and not halfway through the rows.
  OSTREL_RETURN_IF_ERROR(Exec(db_, "BEGIN IMMEDIATE"));
  auto fail = [&](std::string_view what) {
    // The error text is taken first, since the ROLLBACK would replace it.
    auto st = SQLFail(db_, what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return st;
  };
  Stmt put;
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO usage(bucket, kind, name, up, down) VALUES(?1, ?2, ?3, ?4, ?5)",
                         -1, &put.s, nullptr) != SQLITE_OK) {
    return fail("prepare");
  }
  for (const auto& [key, b] : changed) {
    for (const auto& [kind, table] : {std::pair{kApps, &b.apps}, {kVias, &b.vias}, {kDevices, &b.devices}}) {
      for (const auto& [name, p] : *table) {
        // SQLITE_STATIC means SQLite keeps the pointer without copying. The text lives in
        // `changed`, which outlasts every step of this statement.
        sqlite3_bind_text(put.s, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
        sqlite3_bind_int(put.s, 2, kind);
        sqlite3_bind_text(put.s, 3, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(put.s, 4, p.up);
        sqlite3_bind_int64(put.s, 5, p.down);
        if (sqlite3_step(put.s) != SQLITE_DONE) return fail("write");
        sqlite3_reset(put.s);
      }
    }
  }
  Stmt prune;
  // Hour and day rows need separate cutoffs: on 2024-03-30, "2024-02-10T05" goes while
  // "2024-02-10" stays.
  if (sqlite3_prepare_v2(db_,
                         "DELETE FROM usage WHERE (length(bucket) = 13 AND substr(bucket, 11, 1) = 'T' AND bucket < ?2)"
                         " OR (NOT (length(bucket) = 13 AND substr(bucket, 11, 1) = 'T') AND bucket < ?1)",
                         -1, &prune.s, nullptr) != SQLITE_OK) {
    return fail("prepare");
  }
  sqlite3_bind_text(prune.s, 1, day_cut.data(), static_cast<int>(day_cut.size()), SQLITE_STATIC);
  sqlite3_bind_text(prune.s, 2, hour_cut.data(), static_cast<int>(hour_cut.size()), SQLITE_STATIC);
  if (sqlite3_step(prune.s) != SQLITE_DONE) return fail("prune");
  if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail("commit");
  return failure::Ok();
}

api::Usage Store::Report(core::Instant now, int days) const {
  const std::string cut = DayKeyBefore(now, days - 1);
  api::Usage out;
  std::map<std::string, Bucket, std::less<>> months;
  std::lock_guard lock(mu_);
  for (const auto& [key, b] : days_) {
    if (key >= cut) out.days.push_back(Entry(key, b));
    // Months are summed from all the days in memory, whatever `days` asks for, so the oldest month
    // covers only the days still kept.
    Bucket& m = months[key.substr(0, 7)];
    Merge(m.apps, b.apps);
    Merge(m.vias, b.vias);
    Merge(m.devices, b.devices);
  }
  for (const auto& [key, b] : months) out.months.push_back(Entry(key, b));
  return out;
}

// Lays out a fixed row of buckets, oldest first, so that quiet hours or days appear as zeros.
// Names beyond the `top` largest are then folded into "Other".
api::UsageSeries Store::Series(core::Instant now, std::string_view by, std::string_view range, int top,
                               const std::map<std::string, std::string>& labels, const AddrSet& own) const {
  api::UsageSeries out{.by = std::string(by), .range = std::string(range)};
  const bool today = range == "today";
  if (today) {
    const std::string day = DayKey(now);
    for (int h = 0; h < 24; ++h) out.buckets.push_back(day + strfmt::Sprintf("T%02d", h));
  } else {
    const int n = range == "30d" ? 30 : 7;
    for (int back = n - 1; back >= 0; --back) out.buckets.push_back(DayKeyBefore(now, back));
  }
  const std::size_t width = out.buckets.size();
  out.total.assign(width, {});
  std::map<std::string, api::UsageSeriesItem, std::less<>> items;
  auto item = [&](const std::string& name) -> api::UsageSeriesItem& {
    auto it = items.find(name);
    if (it == items.end()) {
      api::UsageSeriesItem fresh{.name = name};
      if (auto l = labels.find(name); l != labels.end()) fresh.label = l->second;
      fresh.series.assign(width, {});
      it = items.emplace(name, std::move(fresh)).first;
    }
    return it->second;
  };
  {
    std::lock_guard lock(mu_);
    const Buckets& from = today ? hours_ : days_;
    for (std::size_t i = 0; i < width; ++i) {
      auto b = from.find(out.buckets[i]);
      if (b == from.end()) continue;
      const Table& t = by == "line" ? b->second.vias : by == "device" ? b->second.devices : b->second.apps;
      for (const auto& [name, p] : t) {
        if (by == "device" && name != kOther) {
          auto a = ClientIP(name);
          // Names that give no client address, or one of our own, are left out of the totals as
          // well as the items, so totals by device can be lower than by application.
          if (!a || own.contains(*a)) continue;
        }
        auto& it = item(name);
        it.series[i].up += p.up;
        it.series[i].down += p.down;
        it.up += p.up;
        it.down += p.down;
        out.total[i].up += p.up;
        out.total[i].down += p.down;
        out.up += p.up;
        out.down += p.down;
      }
    }
  }
  std::optional<api::UsageSeriesItem> other;
  std::vector<api::UsageSeriesItem> ranked;
  for (auto& [name, it] : items) {
    // "Other" stays out of the ranking: it takes none of the `top` places and is placed last
    // whatever its size.
    if (name == kOther) {
      other = std::move(it);
    } else {
      ranked.push_back(std::move(it));
    }
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const api::UsageSeriesItem& a, const api::UsageSeriesItem& b) {
    return a.up + a.down > b.up + b.down;
  });
  if (ranked.size() > static_cast<std::size_t>(top)) {
    if (!other) {
      other = api::UsageSeriesItem{.name = std::string(kOther)};
      other->series.assign(width, {});
    }
    // With a top of 3 and five ranked names, those at 3 and 4 are added to "Other" slot by slot.
    // The totals already include them and do not change.
    for (std::size_t i = top; i < ranked.size(); ++i) {
      for (std::size_t j = 0; j < width; ++j) {
        other->series[j].up += ranked[i].series[j].up;
        other->series[j].down += ranked[i].series[j].down;
      }
      other->up += ranked[i].up;
      other->down += ranked[i].down;
    }
    ranked.resize(top);
  }
  out.items.assign(std::make_move_iterator(ranked.begin()), std::make_move_iterator(ranked.end()));
  if (other && other->up + other->down > 0) {
    other->other = true;
    out.items.push_back(std::move(*other));
  }
  return out;
}

// The callback runs with the store lock held, so it must not call a method of this store that
// takes the lock, nor keep the reference.
void Store::ReadDays(const std::function<void(const Buckets&)>& read) const {
  std::lock_guard lock(mu_);
  read(days_);
}

void Sampler::ForgetNames(const Input& in) {
  // These pointers lead into sources_, so they are reset before it is cleared. The counted bytes
  // stay; otherwise open connections would be counted again from zero.
  for (auto& [id, counted] : last_) counted.source = nullptr;
  sources_.clear();
  names_.clear();
  own_ = in.own;
  gateway_on_ = in.gateway_on;
}

const Sampler::Source& Sampler::SourceOf(const core::Connection& c, const Source* last, const Input& in) {
  const std::string_view via = c.chain.empty() ? kOther : std::string_view(c.chain.back());
  // A connection's fields rarely change (its chain may, once dialled).
  if (last != nullptr && last->process == c.process && last->via == via && last->inbound == c.inbound &&
      last->source_ip == c.source_ip) {
    return *last;
  }
  // The NULs keep neighbouring fields apart: "ab" with "c" and "a" with "bc" give different keys.
  key_.assign(c.process);
  key_.push_back('\0');
  key_.append(via);
  key_.push_back('\0');
  key_.append(c.inbound);
  key_.push_back('\0');
  key_.append(c.source_ip);
  if (auto it = sources_.find(key_); it != sources_.end()) return it->second;
  Names n{.app = AppName(c.process), .via = std::string(via), .device = SourceDeviceIP(in.own, in.gateway_on, c)};
  std::string names_key = n.app + '\0' + n.via + '\0' + n.device;
  // Different sources can lead to the same three names and then share one entry, and so one delta.
  // The pointers kept to entries survive later inserts, since unordered_map does not move its
  // elements.
  auto at = names_.find(names_key);
  if (at == names_.end()) at = names_.emplace(std::move(names_key), std::move(n)).first;
  Source src{.process = c.process, .via = std::string(via), .inbound = c.inbound, .source_ip = c.source_ip,
             .names = &at->second};
  return sources_.emplace(key_, std::move(src)).first->second;
}

void Sampler::Count(const core::Connection& c, Counted& counted, const Input& in, std::vector<Store::Delta>& batch) {
  // With 1000 bytes counted and the connection now at 1500, the delta is 500. A lower reading, say
  // 800, gives 0 rather than a negative amount.
  const Pair p{.up = std::max<std::int64_t>(c.upload - counted.bytes.up, 0),
               .down = std::max<std::int64_t>(c.download - counted.bytes.down, 0)};
  if (p.up == 0 && p.down == 0) return;
  const Source& src = SourceOf(c, counted.source, in);
  counted.source = &src;
  // One delta per name triple, in the order the triples were first met.
  Names& n = *src.names;
  // The stamp shows whether slot belongs to the current batch, so no entry needs resetting between
  // samples.
  if (n.sample != sample_) {
    n.sample = sample_;
    n.slot = batch.size();
    batch.push_back({.app = n.app, .via = n.via, .device = n.device});
  }
  Pair& sum = batch[n.slot].bytes;
  sum.up += p.up;
  sum.down += p.down;
}

void Sampler::Sample(core::Instant t, const std::function<Input()>& gather, Store& store) {
  // gather runs under the lock, so samples are taken and counted in the same order. It must not
  // call back into this sampler.
  std::lock_guard lock(mu_);
  const Input in = gather();
  const std::uint64_t sample = ++sample_;
  // Has to come before the batch is filled, because the deltas point at text held in names_. With
  // 500 connections remembered, up to 2024 sources are kept.
  if (in.own != own_ || in.gateway_on != gateway_on_ || sources_.size() > 2 * last_.size() + 1024) ForgetNames(in);
  std::vector<Store::Delta> batch;
  if (in.running && in.live) {
    last_.reserve(in.live->size());
    for (const auto& c : *in.live) {
      Counted& counted = last_.try_emplace(c.id).first->second;
      Count(c, counted, in, batch);
      // Keeps the highest reading, so a counter going 1000, 800, 1000 adds nothing after the first
      // 1000.
      counted.bytes.up = std::max(counted.bytes.up, c.upload);
      counted.bytes.down = std::max(counted.bytes.down, c.download);
      counted.sample = sample;
    }
  }
  // Closed records come after the live list, so they add only the rest: listed at 700 and closed
  // at 900 counts 700 and then 200. A connection never seen live counts in full.
  if (in.closed) {
    for (const auto& c : *in.closed) {
      const auto it = last_.find(c.id);
      Counted fresh;
      Count(c, it == last_.end() ? fresh : it->second, in, batch);
      if (it != last_.end()) last_.erase(it);
    }
  }
  store.CountAll(DayKey(t), HourKey(t), batch);
  // Without a listing while the engine runs, nothing is known to be gone.
  // Without a poll, a connection gone from the list still waits for its
  // closed record: forgetting what it had counted would count it again.
  if ((in.running && !in.live) || !in.closed) return;
  // Entries without this sample's stamp were not in the live list. Once the engine has stopped,
  // that is all of them.
  std::erase_if(last_, [&](const auto& kv) { return kv.second.sample != sample; });
}

std::size_t Sampler::Remembered() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

}  // namespace ostrel::daemon::usage
