// The bundle read back with libzip, its log text and its file name.

#include "internal/diagzip/diagzip.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>

namespace ostrel::diagzip {
namespace {

// What the tests compare of one archive entry, copied out so that it stays valid after the archive
// is closed.
struct Entry {
  std::string name;
  std::string data;
  std::time_t mtime;
  std::uint16_t method;
};

// Returns a value, so it cannot use ASSERT. An archive that does not open records a failure and
// gives an empty list, which the callers' size checks then stop on. ZIP_CHECKCONS adds libzip's
// stricter consistency checks.
std::vector<Entry> Unzip(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  EXPECT_NE(z, nullptr) << zip_error_strerror(&err);
  std::vector<Entry> out;
  if (z == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.push_back({st.name, data, st.mtime, st.comp_method});
  }
  // Closes without writing anything and frees the source along with the archive.
  zip_discard(z);
  return out;
}

struct Report {
  tree::Tree report;
  std::chrono::system_clock::time_point generated_at;
};

Report MakeReport(tree::Tree extra = tree::Tree::object()) {
  Report r;
  r.generated_at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225599));  // 2025-12-31 23:59:59 UTC
  // The log time has four decimals on purpose: LogText() must cut .1234 to .123.
  r.report = {{"generated_at", "2025-12-31T23:59:59Z"},
              {"logs",
               {{{"id", 1}, {"time", "2025-12-31T23:59:58.1234Z"}, {"level", "warn"}, {"source", "ostrel"},
                 {"text", "slow"}}}}};
  // Keys in `extra` are added to the report, or replace the one already there.
  for (auto& [k, v] : extra.items()) r.report[k] = v;
  return r;
}

TEST(ZipTest, EntriesInOrderDeflatedAndDated) {
  const Report two_r = MakeReport();
  auto two = Zip(two_r.report, two_r.generated_at);
  ASSERT_TRUE(two) << two.error().message;
  auto entries = Unzip(*two);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "diagnostics.json");
  EXPECT_EQ(entries[1].name, "logs.txt");
  EXPECT_EQ(entries[1].data, "2025-12-31T23:59:58.123Z WARN  [ostrel] slow\n");
  EXPECT_TRUE(entries[0].data.ends_with("}\n"));
  EXPECT_NE(entries[0].data.find("\n  \"generated_at\""), std::string::npos);
  for (const Entry& e : entries) {
    EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
    // DOS times keep even seconds in local time; the stamp is the report's.
    EXPECT_LE(std::abs(static_cast<long>(e.mtime - 1767225599)), 2) << e.name;
  }
  // The empty "hang" text must give no file, so five entries remain: the two fixed ones, crash.txt
  // and the two extras.
  const Report four_r = MakeReport({{"crash", "boom"}, {"hang", ""}});
  auto four = Zip(four_r.report, four_r.generated_at,
                  {{"goroutines.txt", "thread 1"}, {"cpu.pprof", std::string("\0\1", 2)}});
  ASSERT_TRUE(four);
  entries = Unzip(*four);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[2].name, "crash.txt");
  EXPECT_EQ(entries[2].data, "boom");
  EXPECT_EQ(entries[3].name, "goroutines.txt");
  // The explicit length 2 is needed because the data starts with a zero byte, and it shows that
  // such bytes survive the round trip.
  EXPECT_EQ(entries[4].data, std::string("\0\1", 2));
}

TEST(LogTextTest, LevelsArePaddedNotCut) {
  // The 7 ms at the end must come out as .007, with its zeros.
  auto at = core::Instant(std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225599007)));
  EXPECT_EQ(LogText({{.time = at, .level = "info", .source = "core", .text = "a"},
                     {.time = at, .level = "error", .source = "ostrel", .text = "b"},
                     {.time = at, .level = "verbose", .source = "core", .text = "c"}}),
            "2025-12-31T23:59:59.007Z INFO  [core] a\n"
            "2025-12-31T23:59:59.007Z ERROR [ostrel] b\n"
            "2025-12-31T23:59:59.007Z VERBOSE [core] c\n");
  EXPECT_EQ(LogText({}), "");
}

TEST(FilenameTest, UTCWhateverTheZone) {
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead, so local time would give 20260101-085959 and differ in both date
  // and hour.
  EXPECT_EQ(Filename(std::chrono::system_clock::time_point(std::chrono::seconds(1767225599))),
            "ostrel-diagnostics-20251231-235959");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace ostrel::diagzip
