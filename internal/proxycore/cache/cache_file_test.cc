/*
 * Drives CacheFile through real files on disk: stored values are read back after a normal close,
 * after the writing process is killed, and after an attempt to open a file of junk bytes. The
 * fixture gives each test its own directory and removes it before and after, so a test starts with
 * no cache file. A last test checks, without touching the disk, how DecodeOptions turns JSON into
 * options or an error.
 */
#include "internal/proxycore/cache/cache_file.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/safefile/safefile.h"

namespace ostrel::proxycore::cache {
namespace {

namespace fs = std::filesystem;

class CacheFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("ostrel-cache-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Nothing in the fixture creates "sub", so Open has to make the parent directory itself unless
  // the test did so first.
  Options Opts() const { return {true, (dir_ / "sub" / "cache.db").string(), true}; }

  fs::path dir_;
};

// Dereferences the parse result unchecked, so pass only valid address literals.
netaddr::Addr IP(const char* s) { return *netaddr::Addr::Parse(s); }

TEST_F(CacheFileTest, KeepsSelectionsAndMappingsAcrossReopen) {
  {
    CacheFile f(Opts());
    ASSERT_TRUE(f.Open().has_value());
    EXPECT_EQ(f.LoadSelected("Proxy"), std::nullopt);
    ASSERT_TRUE(f.StoreSelected("Proxy", "node-a").has_value());
    ASSERT_TRUE(f.StoreSelected("Proxy", "node-b").has_value());
    // Quotes and SQL text in a group name must come back as plain data, which holds only if names
    // are never pasted into a statement.
    ASSERT_TRUE(f.StoreSelected("it's \"quoted\"; DROP TABLE selected", "x").has_value());
    ASSERT_TRUE(f.StoreFakeIP(IP("198.18.0.5"), "a.test", "next4", "6").has_value());
    ASSERT_TRUE(f.StoreFakeIP(IP("198.18.0.5"), "b.test").has_value());
    ASSERT_TRUE(f.StoreFakeIP(IP("fc00::7"), "c.test").has_value());
    ASSERT_TRUE(f.Close().has_value());
  }
  struct stat st {};
  ASSERT_EQ(stat(Opts().path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CacheFile f(Opts());
  ASSERT_TRUE(f.Open().has_value());
  EXPECT_EQ(f.LoadSelected("Proxy"), "node-b");
  EXPECT_EQ(f.LoadSelected("it's \"quoted\"; DROP TABLE selected"), "x");
  EXPECT_EQ(f.LoadFakeIPMeta("next4"), "6");
  auto entries = f.LoadFakeIP();
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 2u);
  for (const auto& e : *entries) {
    if (e.addr == IP("198.18.0.5")) EXPECT_EQ(e.domain, "b.test");
    if (e.addr == IP("fc00::7")) EXPECT_EQ(e.domain, "c.test");
  }
  // The reset drops the mappings and their metadata together but must leave the selections alone.
  ASSERT_TRUE(f.ResetFakeIP().has_value());
  EXPECT_TRUE(f.LoadFakeIP()->empty());
  EXPECT_EQ(f.LoadFakeIPMeta("next4"), std::nullopt);
  EXPECT_EQ(f.LoadSelected("Proxy"), "node-b");
}

TEST_F(CacheFileTest, CommittedWritesSurviveAKill) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CacheFile f(Opts());
    // The child leaves through _exit so that it never runs the test framework's teardown, which
    // would delete the directory the parent still needs. Each exit code marks the step that
    // failed.
    if (!f.Open()) _exit(2);
    for (int i = 1; i <= 50; ++i) {
      auto ip = netaddr::Addr::Parse("198.18.1." + std::to_string(i));
      if (!f.StoreFakeIP(*ip, "n" + std::to_string(i) + ".test", "next4", std::to_string(i + 1))) _exit(3);
    }
    if (!f.StoreSelected("Proxy", "killed")) _exit(4);
    kill(getpid(), SIGKILL);  // no close, no checkpoint
    _exit(5);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);
  CacheFile f(Opts());
  ASSERT_TRUE(f.Open().has_value());
  EXPECT_EQ(f.LoadSelected("Proxy"), "killed");
  // The last loop pass, i = 50, stored "51" along with the fiftieth address.
  EXPECT_EQ(f.LoadFakeIPMeta("next4"), "51");
  EXPECT_EQ(f.LoadFakeIP()->size(), 50u);
}

TEST_F(CacheFileTest, NotADatabaseFailsToOpen) {
  fs::create_directories(dir_ / "sub");
  ASSERT_TRUE(safefile::WriteFile(Opts().path, std::string(4096, 'x')).has_value());
  CacheFile f(Opts());
  auto s = f.Open();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "cache file " + Opts().path + ": file is not a database");
  // After a failed Open the object can still be called: a store reports an error and a load finds
  // nothing.
  EXPECT_FALSE(f.StoreSelected("a", "b").has_value());
  EXPECT_EQ(f.LoadSelected("a"), std::nullopt);
}

TEST(CacheOptionsTest, DecodesTheSection) {
  auto t = tree::ReadJSON(R"({"enabled": true, "path": "/x/cache.db", "store_fakeip": true})");
  auto o = DecodeOptions(*t);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->enabled);
  EXPECT_TRUE(o->store_fakeip);
  EXPECT_EQ(o->path, "/x/cache.db");
  // Errors carry the full path of the field within the configuration, and an unknown key is
  // refused instead of ignored.
  auto bad = DecodeOptions(*tree::ReadJSON(R"({"path": [3]})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "experimental.cache_file.path: cannot read list as a string");
  auto unknown = DecodeOptions(*tree::ReadJSON(R"({"store_rdrc": true})"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "experimental.cache_file.store_rdrc: unknown field");
}

}  // namespace
}  // namespace ostrel::proxycore::cache
