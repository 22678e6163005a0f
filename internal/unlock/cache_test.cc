#include "internal/unlock/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/tree/tree.h"

namespace ostrel::unlock {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-unlock-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  static int Mode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  std::vector<std::string> Dotted() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(".unlock.json")) out.push_back(e.path().filename());
    }
    return out;
  }

  fs::path dir_;
};

api::UnlockResult At(core::Instant t, std::string status = "available") {
  return {.status = std::move(status), .region = "JP", .checked_at = t};
}

TEST_F(CacheTest, FirstSaveMakesPrivateFileAndReadsBack) {
  const fs::path path = dir_ / "sub" / "unlock.json";
  {
    Cache c(path);
    EXPECT_TRUE(c.Results().empty());
    ASSERT_TRUE(c.Save());
  }
  EXPECT_EQ(Mode(path.parent_path()), 0700);
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Read(path), "{\n  \"results\": {}\n}\n");

  const core::Instant t(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4});
  {
    Cache c(path);
    c.Put("JP 01", "netflix", At(t));
    c.SetSource(ListSource{.url = "https://lists.example.org/x.yaml?k=1", .updated = t});
    c.Sync({{"JP 01", "00aa"}});
    ASSERT_TRUE(c.Save());
  }
  const std::string text = Read(path);
  EXPECT_LT(text.find("\"checked_at\""), text.find("\"region\"")) << "keys sorted: " << text;
  EXPECT_LT(text.find("\"lines\""), text.find("\"list\""));
  Cache back(path);
  EXPECT_EQ(back.Get("JP 01", "netflix"), At(t));
  EXPECT_EQ(back.Source()->url, "https://lists.example.org/x.yaml?k=1");
  EXPECT_FALSE(back.Get("JP 01", "claude"));

  std::ofstream(path) << "{ not json";
  EXPECT_TRUE(Cache(path).Results().empty());
}

TEST_F(CacheTest, SyncDropsMovedAndGoneLines) {
  Cache c("");
  const core::Instant t = core::Instant::Now();
  c.Put("moved", "a", At(t));
  c.Put("gone", "a", At(t));
  c.Put("same", "a", At(t));
  EXPECT_FALSE(c.Sync({{"moved", "1"}, {"gone", "2"}, {"same", "3"}})) << "lines adopt their first fingerprints";
  EXPECT_TRUE(c.Sync({{"moved", "9"}, {"same", "3"}}));
  EXPECT_EQ(c.Results().size(), 1u);
  EXPECT_TRUE(c.Get("same", "a"));
  // A refused line goes at Save, its fingerprint at the next Sync.
  ASSERT_TRUE(c.Save([](const std::string& line) { return line != "same"; }));
  EXPECT_TRUE(c.Results().empty());
  EXPECT_FALSE(c.Sync({{"same", "3"}}));
}

TEST_F(CacheTest, FailedWriteLeavesTargetAndNoTemporary) {
  fs::create_directories(dir_ / "unlock.json");  // a folder: the rename fails
  std::ofstream(dir_ / "unlock.json" / "keep") << "x";
  auto s = WriteFile(dir_ / "unlock.json", "{}");
  EXPECT_FALSE(s);
  EXPECT_TRUE(fs::is_directory(dir_ / "unlock.json"));
  EXPECT_TRUE(Dotted().empty());
}

// Two saves that overlap: the one that took the older snapshot is slower
// to write; the newer content must be what stays on disk.
TEST_F(CacheTest, OverlappingSavesKeepTheNewerSnapshot) {
  const fs::path path = dir_ / "unlock.json";
  Cache c(path);
  std::atomic<int> writes{0};
  c.SetWriterForTest([&](const fs::path& p, std::string_view bytes) {
    if (writes++ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return WriteFile(p, bytes);
  });
  const core::Instant t = core::Instant::Now();
  c.Put("L", "a", At(t, "blocked"));
  std::thread older([&] { ASSERT_TRUE(c.Save()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  c.Put("L", "a", At(t, "available"));
  ASSERT_TRUE(c.Save());
  older.join();
  EXPECT_EQ(Cache(path).Get("L", "a")->status, "available");
}

TEST(DueTest, Ages) {
  const core::Instant now(std::chrono::sys_days{std::chrono::year{2026} / 5 / 6});
  auto aged = [&](std::chrono::nanoseconds age, std::string status = "available") {
    return std::optional<api::UnlockResult>(
        api::UnlockResult{.status = std::move(status), .checked_at = core::Instant(now.at - age)});
  };
  struct Case {
    std::optional<api::UnlockResult> cached;
    bool force;
    bool due;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, true},          {aged(minutes(9)), true, false},
      {aged(minutes(11)), false, false},    {aged(minutes(11)), true, true},
      {aged(minutes(11), "error"), false, true}, {aged(minutes(9), "error"), false, false},
      {aged(hours(6)), false, true},        {aged(-minutes(1)), false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Due(cases[i].cached, now, cases[i].force), cases[i].due) << "case " << i;
  }
}

TEST(FingerprintTest, ServerCaseOnly) {
  const std::string base = Fingerprint("vmess", "Example.COM", 443, "");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, Fingerprint("vmess", "example.com", 443, ""));
  EXPECT_NE(base, Fingerprint("vmess", "example.com", 444, ""));
  EXPECT_NE(base, Fingerprint("trojan", "example.com", 443, ""));
  EXPECT_NE(base, Fingerprint("vmess", "example.com", 443, "hop"));
}

}  // namespace
}  // namespace ostrel::unlock
