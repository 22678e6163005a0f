/*
 * Runs the shared patterns and fixed texts of startup.h through small tables: does a pattern
 * match, what does a global replacement leave, what do the constants hold. Each row stores the
 * address of the pattern its accessor returns, so the accessors must hand out references that stay
 * valid while the table is in use.
 */
#include "internal/daemon/base/startup.h"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::daemon {
namespace {

TEST(StartupTest, PatternsMatchWhatTheirUsersExpect) {
  struct Case {
    const re2::RE2* re;
    std::string text;
    bool whole;  // FullMatch, else a partial match
    bool want;
  };
  const Case cases[] = {
      {&CountryCodePattern(), "us", true, true},
      {&CountryCodePattern(), "USA", true, false},
      {&AutoGroupPattern(), "Auto", true, true},
      {&AutoGroupPattern(), "Auto US 2", true, true},
      {&AutoGroupPattern(), "Auto us", true, false},
      {&AutoGroupPattern(), "Autos", true, false},
      {&PortInUsePattern(), "listen tcp 127.0.0.1:7890: bind: address already in use", false, true},
      {&PortInUsePattern(), "listen tcp 127.0.0.1:7890: bind: permission denied", false, false},
      {&WebDAVBackupPattern(), "ostrel-my-pc-20250101-120000.ostrel-backup.enc", true, true},
      {&WebDAVBackupPattern(), "ostrel-My-pc-20250101-120000.ostrel-backup.enc", true, false},
      {&WebDAVBackupPattern(), "ostrel-pc-2025010-120000.ostrel-backup.json", true, false},
  };
  for (const auto& tc : cases) {
    // A full match must cover the text from end to end, so "Autos" fails although it begins with
    // "Auto"; the port rows look for a phrase inside a longer message.
    bool got = tc.whole ? re2::RE2::FullMatch(tc.text, *tc.re) : re2::RE2::PartialMatch(tc.text, *tc.re);
    EXPECT_EQ(got, tc.want) << tc.re->pattern() << " on " << tc.text;
  }
}

TEST(StartupTest, ReplacementsHideWhatTheyShould) {
  struct Case {
    const re2::RE2* re;
    std::string replacement;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {&SchemeURLPattern(), "[address hidden]", "fetch (SS://key@host:1, next) failed",
       "fetch ([address hidden], next) failed"},
      {&QuotedValuePattern(), "[value hidden]", R"(key "a \"b\" c" and 'x' end)",
       "key [value hidden] and [value hidden] end"},
      {&UnsafeFileCharsPattern(), "_", "my node/ä:1", "my_node_1"},
      {&DeviceCharsPattern(), "-", "my pc_2", "my-pc-2"},
  };
  for (const auto& tc : cases) {
    std::string s = tc.text;
    // GlobalReplace edits its string in place, hence the copy of the row's text. In "my node/ä:1"
    // the run "/ä:" shrinks to a single "_", giving "my_node_1".
    re2::RE2::GlobalReplace(&s, *tc.re, tc.replacement);
    EXPECT_EQ(s, tc.want) << tc.re->pattern();
  }
}

TEST(StartupTest, FixedValues) {
  EXPECT_TRUE(UserAgent().starts_with("Ostrel/v"));
  EXPECT_TRUE(UserAgent().ends_with(" clash.meta"));
  EXPECT_EQ(ErrListTooLarge().message, "the list is larger than 256 KB");
  // ASSERT ends the test on a wrong size, because front() and back() are undefined on an empty
  // list.
  ASSERT_EQ(LogLevelWords().size(), 5u);
  EXPECT_EQ(LogLevelWords().front(), "trace");
  EXPECT_EQ(LogLevelWords().back(), "error");
}

}  // namespace
}  // namespace ostrel::daemon
