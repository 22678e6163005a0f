#ifndef OSTREL_INTERNAL_PROXYCORE_CACHE_CACHE_FILE_H_
#define OSTREL_INTERNAL_PROXYCORE_CACHE_CACHE_FILE_H_

// The cache file ("experimental"."cache_file"): an SQLite database that
// keeps what an instance should find again after a restart: the member each
// select group had chosen, and the fake-IP address of every name.
//
// Written safely: write-ahead log, every change one transaction, so a
// killed process leaves the last committed state. Thread-safe: every call
// takes the file's lock; calls are short (no network waits inside).
//
// The instance makes one from the section at creation (nothing is opened),
// opens it first thing at Start(kInitialize) and closes it last.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/netaddr/addr.h"
#include "internal/tree/record.h"
#include "internal/tree/tree.h"

struct sqlite3;

namespace ostrel::proxycore::cache {

struct Options {
  bool enabled = false;
  std::string path;  // "" = "cache.db" in the working folder
  bool store_fakeip = false;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("enabled", &Options::enabled), tree::Omitempty("path", &Options::path),
                 tree::Omitempty("store_fakeip", &Options::store_fakeip)};
};

// Reads "experimental"."cache_file" (`section` may be null). Failures name
// the key path ("experimental.cache_file.path: cannot read list as a string").
failure::Result<Options> DecodeOptions(const tree::Tree& section);

struct FakeIPEntry {
  netaddr::Addr addr;
  std::string domain;
};

class CacheFile {
 public:
  explicit CacheFile(Options options);
  ~CacheFile();
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const Options& options() const { return options_; }

  // Opens (creating the folder with mode 0700 and the file with 0600 when
  // missing). A file that is not a database fails with SQLite's reason.
  failure::Status Open();
  bool IsOpen() const;
  failure::Status Close();

  // --- select groups ---
  std::optional<std::string> LoadSelected(std::string_view group) const;
  failure::Status StoreSelected(std::string_view group, std::string_view member);

  // --- fake IP ---
  // Every stored mapping.
  failure::Result<std::vector<FakeIPEntry>> LoadFakeIP() const;
  // Maps `addr` to `domain`, replacing what `addr` had before; with a
  // `meta_key`, sets that value in the same transaction.
  failure::Status StoreFakeIP(const netaddr::Addr& addr, std::string_view domain, std::string_view meta_key = {},
                              std::string_view meta_value = {});
  // Small named values of the fake-IP store (the allocation cursors).
  std::optional<std::string> LoadFakeIPMeta(std::string_view key) const;
  failure::Status StoreFakeIPMeta(std::string_view key, std::string_view value);
  // Forgets every mapping and value.
  failure::Status ResetFakeIP();

 private:
  failure::Status Exec(const char* sql);
  failure::Status Failure(std::string_view what) const;

  Options options_;
  mutable std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace ostrel::proxycore::cache

#endif  // OSTREL_INTERNAL_PROXYCORE_CACHE_CACHE_FILE_H_
