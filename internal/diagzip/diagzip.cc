/*
 * Builds the diagnostics archive with libzip and returns it as a string of bytes, without touching
 * the disk. Zip() first gathers all entries in a list, then adds them to an archive that writes
 * into a growable memory source, and after closing it reads the finished bytes back from that
 * source. The source therefore has to outlive the archive handle, and the list has to outlive the
 * close. A libzip error ends the call with a failure that names the step or the entry.
 */
#include "internal/diagzip/diagzip.h"

#include <time.h>
#include <zip.h>

#include <cstdio>
#include <memory>

#include "internal/strfmt/format.h"

namespace ostrel::diagzip {

namespace {

using namespace std::chrono_literals;

std::string ZipFailure(zip_error_t* e, std::string_view what) {
  return strfmt::Sprintf("pack the diagnostics: %s: %s", std::string(what), std::string(zip_error_strerror(e)));
}

}  // namespace

std::string Filename(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "ostrel-diagnostics-%04d%02d%02d-%02d%02d%02d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buf;
}

std::string LogText(const std::vector<api::LogEntry>& logs) {
  std::string out;
  for (const api::LogEntry& e : logs) {
    const auto at = std::chrono::time_point_cast<std::chrono::milliseconds>(e.time.at);
    const std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(at));
    std::tm utc{};
    ::gmtime_r(&secs, &utc);
    const auto ms = (at.time_since_epoch() % 1s).count();
    std::string level;
    // std::toupper() is undefined for negative values, which a plain char can hold, hence the
    // cast.
    for (char c : e.level) level.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    while (level.size() < 5) level.push_back(' ');
    char stamp[48];
    std::snprintf(stamp, sizeof(stamp), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms < 0 ? ms + 1000 : ms));
    out += std::string(stamp) + " " + level + " [" + e.source + "] " + e.text + "\n";
  }
  return out;
}

failure::Result<std::string> Zip(const tree::Tree& report, std::chrono::system_clock::time_point generated_at,
                                 const std::vector<File>& extra) {
  std::vector<File> files;
  files.push_back({"diagnostics.json", tree::WriteJSON(report, 2) + "\n"});
  std::vector<api::LogEntry> logs;
  // Logs that are missing or do not decode leave the list empty, and logs.txt is still written,
  // with no lines.
  if (auto it = report.find("logs"); it != report.end()) {
    if (auto decoded = tree::Decode<std::vector<api::LogEntry>>(*it)) logs = std::move(*decoded);
  }
  files.push_back({"logs.txt", LogText(logs)});
  for (const char* key : {"crash", "hang"}) {
    auto it = report.find(key);
    if (it != report.end() && it->is_string() && !it->get<std::string>().empty()) {
      files.push_back({std::string(key) + ".txt", it->get<std::string>()});
    }
  }
  files.insert(files.end(), extra.begin(), extra.end());

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) return failure::Fail(ZipFailure(&err, "buffer"));
  // The archive takes over one reference and zip_close() releases it. This second one keeps the
  // source alive for reading back, and `hold` gives it up on return.
  zip_source_keep(src);
  std::unique_ptr<zip_source_t, void (*)(zip_source_t*)> hold(src, zip_source_free);
  zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (z == nullptr) return failure::Fail(ZipFailure(&err, "open"));
  const std::time_t mtime = std::chrono::system_clock::to_time_t(generated_at);
  for (const File& f : files) {
    // The last argument 0 means libzip neither copies nor frees the bytes; they stay the property
    // of `files`.
    zip_source_t* s = zip_source_buffer(z, f.bytes.data(), f.bytes.size(), 0);
    const zip_int64_t idx = s == nullptr ? -1 : zip_file_add(z, f.name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // zip_file_add() takes over the source only when it succeeds.
      if (s != nullptr) zip_source_free(s);
      // The message is built before zip_discard(), which frees the archive together with the error
      // it is read from.
      std::string msg = ZipFailure(zip_get_error(z), f.name);
      zip_discard(z);
      return failure::Fail(std::move(msg));
    }
    if (zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) != 0 ||
        zip_file_set_mtime(z, static_cast<zip_uint64_t>(idx), mtime, 0) != 0) {
      std::string msg = ZipFailure(zip_get_error(z), f.name);
      zip_discard(z);
      return failure::Fail(std::move(msg));
    }
  }
  // The buffers of `files` must live until here: libzip reads them on close.
  if (zip_close(z) != 0) {
    std::string msg = ZipFailure(zip_get_error(z), "finish");
    // A failed zip_close() leaves the archive open, so it still has to be discarded.
    zip_discard(z);
    return failure::Fail(std::move(msg));
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // Only after the close does the source hold the finished archive, so its size is asked for here.
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) {
    return failure::Fail(ZipFailure(zip_source_error(src), "read back"));
  }
  std::string out(static_cast<std::size_t>(st.size), '\0');
  const zip_int64_t n = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  // A short read counts as a failure too, so a truncated archive is never returned.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) {
    return failure::Fail(ZipFailure(zip_source_error(src), "read back"));
  }
  return out;
}

}  // namespace ostrel::diagzip
