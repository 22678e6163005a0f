/*
 * Checks how "en", "zh" or "zh-TW" is picked from locale strings, from the environment and from a
 * preference file in a folder. The preference is state shared by the whole process, so the fixture
 * loads from a fresh empty folder before each of its tests to drop what an earlier one left.
 * SetLangPref and LoadLangPref change that state and AppLang shows the outcome, falling back to
 * the environment when no choice is in force.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::i18n {
namespace {

namespace fs = std::filesystem;

TEST(DetectTest, LocaleStrings) {
  struct Case {
    std::vector<std::string> locales;
    std::string want;
  };
  // In "zh_Hans_MO" the region outweighs the script. Case, outer spaces, encoding and modifier do
  // not count, and "zhx" shows that a bare "zh" prefix is not enough.
  const Case cases[] = {
      {{"zh_TW", "en"}, "zh-TW"},
      {{"zh_CN.UTF-8"}, "zh"},
      {{"zh_HK.UTF-8"}, "zh-TW"},
      {{"zh_Hant"}, "zh-TW"},
      {{"zh_Hans_MO"}, "zh-TW"},
      {{"zh_SG"}, "zh"},
      {{"en_GB.UTF-8"}, "en"},
      {{"fr_FR.UTF-8"}, "en"},
      {{"C", "zh_CN.UTF-8"}, "zh"},  // the C locale decides nothing
      {{"POSIX", ""}, "en"},
      {{"de_DE@euro"}, "en"},
      {{" ZH_tw.big5@x "}, "zh-TW"},
      {{"zhx"}, "en"},
      {{}, "en"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Detect(c.locales), c.want) << ::testing::PrintToString(c.locales);
  }
}

TEST(EnvLangsTest, OrderAndEmptyValues) {
  setenv("LANGUAGE", "zh_TW:en", 1);
  setenv("LC_ALL", "", 1);
  setenv("LC_MESSAGES", "C", 1);
  setenv("LANG", "fr_FR.UTF-8", 1);
  // LANGUAGE is split at its colon and the empty LC_ALL is left out, while "C" stays in the list
  // for Detect to pass over.
  EXPECT_EQ(EnvLangs(), (std::vector<std::string>{"zh_TW", "en", "C", "fr_FR.UTF-8"}));
  EXPECT_EQ(SystemLang(), "zh-TW");
  unsetenv("LANGUAGE");
  EXPECT_EQ(SystemLang(), "en");
  unsetenv("LC_MESSAGES");
  unsetenv("LANG");
}

class PrefTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("i18n-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
    setenv("LANG", "zh_CN.UTF-8", 1);
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    LoadLangPref(home_);  // empty folder: follow the system
  }
  void TearDown() override { fs::remove_all(home_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next load.
  void WriteLangFile(const std::string& text) { std::ofstream(home_ / kLangFile) << text; }
  fs::path home_;
};

TEST_F(PrefTest, LoadIgnoresWhiteSpaceAndUnknownCodes) {
  WriteLangFile("zh-TW   \n");
  LoadLangPref(home_);
  EXPECT_EQ(AppLang(), "zh-TW");
  // An unknown code does not leave the earlier "zh-TW" in force; it counts as no choice.
  WriteLangFile("fr\n");
  LoadLangPref(home_);
  EXPECT_EQ(AppLang(), "zh");  // the system's
}

TEST_F(PrefTest, ChoosingWritesOnceAndSystemRemoves) {
  auto none = SetLangPref(home_, "system");
  ASSERT_TRUE(none.has_value());
  // The value tells whether the preference changed. SetUp already left it at the system's, so this
  // is false.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(home_ / kLangFile));

  auto first = SetLangPref(home_, "en");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  std::ifstream in(home_ / kLangFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "en\n");
  struct stat st {};
  ASSERT_EQ(::stat((home_ / kLangFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AppLang(), "en");

  fs::remove(home_ / kLangFile);
  auto again = SetLangPref(home_, "en");  // unchanged: the file is not touched
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
  EXPECT_FALSE(fs::exists(home_ / kLangFile));

  auto back = SetLangPref(home_, "system");
  ASSERT_TRUE(back.has_value());
  // The file is already gone, but the preference in memory is still "en", so this counts as a
  // change.
  EXPECT_TRUE(*back);
  EXPECT_EQ(AppLang(), "zh");
}

TEST_F(PrefTest, UnknownChoicesFailAndChangeNothing) {
  ASSERT_TRUE(SetLangPref(home_, "zh-TW").has_value());
  for (std::string bad : {"ZH", "fr", "zh_TW"}) {
    auto r = SetLangPref(home_, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "unknown language \"" + bad + "\"");
    EXPECT_EQ(AppLang(), "zh-TW");
  }
}

TEST_F(PrefTest, FailedWriteKeepsThePreference) {
  fs::remove_all(home_);  // nowhere to write
  auto r = SetLangPref(home_, "zh");
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(AppLang(), "zh");  // the system's, not a saved choice
  // Had "zh" been kept in spite of the failure, the new LANG would make no difference here.
  setenv("LANG", "en_US.UTF-8", 1);
  EXPECT_EQ(AppLang(), "en");
}

}  // namespace
}  // namespace ostrel::i18n
