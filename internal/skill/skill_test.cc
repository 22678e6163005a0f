/*
 * Runs the installer against a throwaway home and checks its choice of agents, the reported status
 * and the files on disk. The fixture gives each test its own empty folder and removes it
 * afterwards, so the user's real home is not touched. A last test looks at the compiled-in guide
 * itself.
 */
#include "internal/skill/skill.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::skill {
namespace {

namespace fs = std::filesystem;

class SkillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time apart. Leftovers under
    // the same name are removed first.
    home_ = fs::temp_directory_path() / ("ostrel-skill-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  // Reads back the file installed under a folder such as ".claude"; a missing file gives an empty
  // string. It hides the free function of the same name, so tests write skill::Guide for the
  // compiled-in text.
  std::string Guide(std::string_view agent_folder) const {
    std::ifstream in(home_ / agent_folder / "skills/ostrel/SKILL.md", std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string home() const { return home_.string(); }

  fs::path home_;
};

std::vector<std::string> Statuses(const std::vector<Installed>& done) {
  std::vector<std::string> out;
  for (const auto& d : done) out.push_back(d.agent + ":" + d.status);
  return out;
}

TEST_F(SkillTest, ChoosesTheAgentsFound) {
  struct Case {
    std::vector<std::string> present;
    std::vector<std::string> agents;
    std::vector<std::string> want;
  };
  // A name given twice is handled twice. Nothing is written in a dry run, so the second one also
  // says "installed".
  const std::vector<Case> cases = {
      {{}, {}, {"claude:installed"}},
      {{".codex"}, {"all"}, {"codex:installed"}},
      {{".claude", ".codex"}, {}, {"claude:installed", "codex:installed"}},
      {{}, {"codex", "codex"}, {"codex:installed", "codex:installed"}},
  };
  for (const auto& c : cases) {
    // Folders left by the case before would be found as agents, so each case starts from an empty
    // home.
    fs::remove_all(home_);
    fs::create_directories(home_);
    for (const auto& p : c.present) fs::create_directories(home_ / p);
    auto done = Install(home(), c.agents, true);
    ASSERT_TRUE(done) << done.error().message;
    EXPECT_EQ(Statuses(*done), c.want);
    // A dry run writes nothing.
    EXPECT_FALSE(fs::exists(home_ / ".claude/skills"));
    EXPECT_FALSE(fs::exists(home_ / ".codex/skills"));
  }
}

TEST_F(SkillTest, WritesThenReportsUnchangedThenUpdated) {
  auto first = Install(home(), {}, false);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(Statuses(*first), std::vector<std::string>{"claude:installed"});
  const fs::path file = home_ / ".claude/skills/ostrel/SKILL.md";
  EXPECT_EQ((*first)[0].path, file.string());
  EXPECT_EQ(Guide(".claude"), skill::Guide());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // mkdir applies the mask to 0755: a mask of 0077 would leave 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  const auto before = fs::last_write_time(file);
  auto again = Install(home(), {"claude"}, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(Statuses(*again), std::vector<std::string>{"claude:unchanged"});
  // An equal write time shows that the file was left alone, not rewritten with the same bytes.
  EXPECT_EQ(fs::last_write_time(file), before);

  std::string changed(skill::Guide());
  // Flipping one bit keeps the length, so only a comparison of the contents can notice the change.
  changed[10] ^= 1;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << changed;
  auto mended = Install(home(), {"claude"}, false);
  ASSERT_TRUE(mended);
  EXPECT_EQ(Statuses(*mended), std::vector<std::string>{"claude:updated"});
  EXPECT_EQ(Guide(".claude"), skill::Guide());
}

// The first name is written before the list reaches "all", which is no keyword beside another
// name.
TEST_F(SkillTest, AnUnknownAgentStopsAfterTheOnesBefore) {
  auto done = Install(home(), {"claude", "all"}, false);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, kUnknownAgent);
  EXPECT_EQ(done.error().message, "unknown agent all (claude, codex or all)");
  EXPECT_EQ(Guide(".claude"), skill::Guide());
}

// A plain file sits where a folder is needed. mkdir accepts it as existing, so the error comes
// from opening SKILL.md below it.
TEST_F(SkillTest, AFolderInTheWayIsTheError) {
  fs::create_directories(home_ / ".claude/skills");
  std::ofstream(home_ / ".claude/skills/ostrel") << "a file";
  auto done = Install(home(), {"claude"}, false);
  ASSERT_FALSE(done);
  EXPECT_NE(done.error().message.find("skills/ostrel"), std::string::npos) << done.error().message;
}

TEST(GuideTest, HasItsParts) {
  const std::string_view g = Guide();
  EXPECT_TRUE(g.starts_with("---\nname: ostrel\ndescription: "));
  // The newlines around each heading make it match only as a whole line.
  for (std::string_view heading :
       {"\n# Ostrel: the user's proxy app\n", "\n## Look before you change\n", "\n## Typical tasks\n",
        "\n## Change things (preview with --dry-run first)\n", "\n## Working rules\n"}) {
    EXPECT_NE(g.find(heading), std::string_view::npos) << heading;
  }
}

}  // namespace
}  // namespace ostrel::skill
