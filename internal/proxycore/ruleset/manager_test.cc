/*
 * Exercises the manager from declaration to live reload, with real files in a temporary folder.
 * The fixture writes the files, wraps a list of sets into a route section and asks a set by tag
 * whether it matches a host. The tests cover the three ways a set gets its content, the exact
 * error texts of Create and Load, and a running watcher. The watcher works on its own thread, so
 * its successes are polled for, while a change that must not happen is given a fixed wait.
 */
#include "internal/proxycore/ruleset/manager.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/ruleset/binary.h"
#include "internal/safefile/safefile.h"

namespace ostrel::proxycore::ruleset {
namespace {

namespace fs = std::filesystem;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs out of each other's folders.
    dir_ = fs::temp_directory_path() / ("ostrel-ruleset-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, std::string_view data) {
    auto p = dir_ / name;
    EXPECT_TRUE(safefile::WriteFile(p, data).has_value());
    return p.string();
  }

  static tree::Tree Route(const std::string& sets) {
    auto t = tree::ReadJSON(R"({"rule_set": )" + sets + "}");
    EXPECT_TRUE(t.has_value());
    return *t;
  }

  // An unknown tag gives false just like a set that does not match, so a false result alone does
  // not prove the set exists.
  static bool Has(const Manager& m, std::string_view tag, const std::string& host) {
    adapter::Metadata md;
    md.domain = host;
    const route::RuleSetMatcher* s = m.Find(tag);
    return s != nullptr && s->Match(md);
  }

  fs::path dir_;
};

TEST_F(ManagerTest, LoadsInlineSourceAndBinarySets) {
  std::string src = Write("ads.json", R"({"version": 1, "rules": [{"domain_suffix": ["ads.test"]}]})");
  auto bin = CompileBinary(R"({"version": 2, "rules": [{"domain": ["bin.test"]}]})");
  ASSERT_TRUE(bin.has_value());
  std::string binpath = Write("geo.srs", std::string(bin->begin(), bin->end()));
  // The first entry leaves out its type and the last its format, so the inline default and the
  // guess from .srs are covered too.
  auto m = Manager::Create(Route(R"([
      {"tag": "own", "rules": [{"domain": ["own.test"]}]},
      {"type": "local", "tag": "ads", "format": "source", "path": ")" + src + R"("},
      {"type": "local", "tag": "geo", "path": ")" + binpath + R"("}])"),
                           {});
  ASSERT_TRUE(m.has_value()) << m.error().message;
  // Inline rules already match here, before any Load.
  EXPECT_TRUE(Has(**m, "own", "own.test"));
  EXPECT_FALSE(Has(**m, "ads", "x.ads.test"));  // not read before Load
  ASSERT_TRUE((*m)->Load().has_value());
  EXPECT_TRUE(Has(**m, "ads", "x.ads.test"));
  EXPECT_TRUE(Has(**m, "geo", "bin.test"));
  // A "domain" entry matches the exact name only, unlike the "domain_suffix" of the ads set.
  EXPECT_FALSE(Has(**m, "geo", "x.bin.test"));
  EXPECT_EQ((*m)->Find("nope"), nullptr);
}

TEST_F(ManagerTest, BadDeclarationsAndFilesNameTheirPlace) {
  struct Case {
    std::string sets;
    std::string want;
  };
  // Valid JSON with a wrong value type, so the failure comes from decoding the rule and not from
  // the JSON reader.
  std::string bad = Write("bad.json", R"({"version": 1, "rules": [{"port": "x"}]})");
  const std::vector<Case> create_cases = {
      {R"([{"type": "local", "tag": "a", "path": "/x/a.txt"}])", "route.rule_set[0].format: missing (want source or binary)"},
      {R"([{"type": "local", "tag": "a", "path": "/x/a", "format": "yaml"}])",
       "route.rule_set[0].format: unknown format \"yaml\" (want source or binary)"},
      {R"([{"type": "remote", "tag": "a", "url": "https://x/a.srs"}])",
       "route.rule_set[0].type: remote rule sets are not supported: download the file and give it as a local rule set"},
      {R"([{"tag": "a", "rules": []}, {"tag": "a", "rules": []}])", "route.rule_set[1].tag: duplicate tag \"a\""},
      {R"([{"tag": "a", "rules": [{"domain": 3}]}])",
       "route.rule_set[0].rules[0].domain: want a string or a list of strings, got int"},
  };
  for (const auto& c : create_cases) {
    auto m = Manager::Create(Route(c.sets), {});
    ASSERT_FALSE(m.has_value()) << c.sets;
    EXPECT_EQ(m.error().message, c.want);
  }
  // The declaration itself is fine and Create opens no file, so the error has to wait for Load.
  // Its text stacks the key path, the file and the place inside the file.
  auto m = Manager::Create(Route(R"([{"type": "local", "tag": "a", "path": ")" + bad + R"("}])"), {});
  ASSERT_TRUE(m.has_value());
  auto s = (*m)->Load();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message,
            "route.rule_set[0]: rule set " + bad + ": rules[0].port: want an integer or a list of integers, got string");
}

// Polls until `cond` holds or a few seconds pass.
template <class F>
bool Eventually(F cond) {
  // 100 tries 50 ms apart make about five seconds, far more than the watcher's 150 ms settle time.
  for (int i = 0; i < 100; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

TEST_F(ManagerTest, EditedFileIsPickedUpInPlaceAndBadEditsKeepTheOldRules) {
  std::string path = Write("list.json", R"({"version": 1, "rules": [{"domain": ["old.test"]}]})");
  auto m = Manager::Create(Route(R"([{"type": "local", "tag": "list", "path": ")" + path + R"("}])"), {});
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE((*m)->Load().has_value());
  // Kept to compare after the reload: rules hold this pointer, so it must not change.
  const route::RuleSetMatcher* held = (*m)->Find("list");
  ASSERT_TRUE((*m)->StartWatching().has_value());
  EXPECT_TRUE(Has(**m, "list", "old.test"));

  // Saved by renaming a new file over it (safefile's way).
  Write("list.json", R"({"version": 1, "rules": [{"domain": ["new.test"]}]})");
  EXPECT_TRUE(Eventually([&] { return Has(**m, "list", "new.test"); }));
  // Needs no polling: the content is swapped as a whole, so once the new name matches, the old one
  // is gone.
  EXPECT_FALSE(Has(**m, "list", "old.test"));
  EXPECT_EQ((*m)->Find("list"), held);

  // Written in place, first broken, then fixed.
  {
    // The inner block closes the stream at its end, and that close is what the watcher sees as a
    // finished write.
    std::ofstream f(path, std::ios::trunc);
    f << "{not json";
  }
  // Nothing visible changes when a reload fails, so there is nothing to poll for. 600 ms leaves
  // room for the 150 ms wait and the failed read.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(Has(**m, "list", "new.test"));
  {
    std::ofstream f(path, std::ios::trunc);
    f << R"({"version": 1, "rules": [{"domain": ["third.test"]}]})";
  }
  // Shows that the watcher is still running after the failed reload.
  EXPECT_TRUE(Eventually([&] { return Has(**m, "list", "third.test"); }));
  (*m)->Close();
}

}  // namespace
}  // namespace ostrel::proxycore::ruleset
