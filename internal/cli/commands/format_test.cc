/*
 * Checks the text helpers against tables of boundary values, and the file functions against real
 * files in a temporary folder that each test creates and removes. The writer tests look at what is
 * left on disk: content, permission bits and stray names. The path tests share a fixture that
 * points HOME at a folder of its own and puts the old value back afterwards. HOME, the umask and
 * the working folder belong to the whole process, so the tests that change them also restore them.
 */
#include "internal/cli/commands/format.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace ostrel::cli::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Capitals sort first because the order is by byte: B, a, b. A pair with an empty value disappears
// entirely instead of leaving "q=" behind, and with no pairs left even the "?" is gone.
TEST(Query, KeysSortedEmptyLeftOutFormEncoded) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"q", ""}, {"source", ""}}, ""},
      {{{"source", "subscription:Airport"}, {"q", "JP x"}, {"limit", "20"}},
       "?limit=20&q=JP+x&source=subscription%3AAirport"},
      {{{"b", "1"}, {"B", "2"}, {"a", "&="}}, "?B=2&a=%26%3D&b=1"},
      {{{"name", "台湾"}}, "?name=%E5%8F%B0%E6%B9%BE"},
  };
  for (const Case& c : cases) EXPECT_EQ(Query(c.pairs), c.want);
}

// 1048575 pins down that the unit is picked before rounding. The last case shows that GB is the
// largest unit: 5 << 40 bytes is 5 * 1024 = 5120 GB.
TEST(Bytes, UnitBoundaries) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},          {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"}, {1073741824, "1.0 GB"},    {-5, "-5 B"},              {1536, "1.5 KB"},
      {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(Bytes(n), want) << n;
}

// Each pair of neighbours sits on either side of a switch: 59.9 s must not round up to a minute,
// and 47 h 59 min must not round up to 48 h.
TEST(HumanAgo, Boundaries) {
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {59900ms, "just now"},  {60s, "1 min ago"},   {3599s, "59 min ago"},      {3600s, "1 h ago"},
      {24h, "24 h ago"},      {47h + 59min, "47 h ago"}, {48h, "2 days ago"},   {-5min, "just now"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(HumanAgo(d), want) << d.count();
}

TEST(Spark, BlocksScaleToTheLargestTotal) {
  EXPECT_EQ(Spark({}), "");
  // Totals 0, 1, 2, 4, 8: indexes total*8/9.
  EXPECT_EQ(Spark({{0, 0}, {1, 0}, {1, 1}, {0, 4}, {3, 5}}), " ▁▂▄█");
  // Equal totals of 1 give 1 * 8 / 2 = 4, the fifth block. A flat line rises with its size: equal
  // totals of 100 would give 800 / 101 = 7, the full block.
  EXPECT_EQ(Spark({{1, 0}, {0, 1}, {1, 0}}), "▅▅▅");
}

TEST(Pad, CountsCodePointsAndNeverCuts) {
  EXPECT_EQ(PadRight("ab", 4), "ab  ");
  // Two code points but six bytes: a byte count would add no padding at all.
  EXPECT_EQ(PadRight("台湾", 4), "台湾  ");
  EXPECT_EQ(PadRight("toolong", 3), "toolong");
  EXPECT_EQ(PadLeft("→x", 4), "  →x");
  EXPECT_EQ(PadLeft("12345", 3), "12345");
}

// Owns a fresh folder for the length of a test; the destructor removes it with everything inside,
// so tests need no cleanup of their own.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a string literal.
    char t[] = "/tmp/ostrel-format-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened also reads as "", so comparing with an empty string would not prove
// that the file exists.
std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat reports on a link itself, so a link left in place of the file would not pass with its
// target's mode. The mask drops the file type bits.
unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order; sorting makes the result comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteFileMode, ReplacesTargetWithTheGivenMode) {
  TempDir dir;
  const std::string target = dir.path() + "/nodes.yaml";
  ASSERT_TRUE(WriteFileMode(target, "old", 0600));
  EXPECT_EQ(ModeOf(target), 0600u);
  const mode_t old_mask = ::umask(0077);  // the mode must not depend on the umask
  auto st = WriteFileMode(target, "new content", 0644);
  ::umask(old_mask);
  // The umask is already back at this point, because a failing ASSERT leaves the test early.
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(Slurp(target), "new content");
  EXPECT_EQ(ModeOf(target), 0644u);
  // A single entry shows that the temporary was renamed and not left beside the target.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"nodes.yaml"});
}

// The simple name "<target>.tmp" is taken by a link to another file. A writer using that fixed
// name would overwrite the victim through the link; the random part in the name and O_EXCL avoid
// it.
TEST(WriteFileMode, NeverFollowsOrTruncatesAnExistingTmp) {
  TempDir dir;
  const std::string target = dir.path() + "/out.json";
  const std::string victim = dir.path() + "/victim";
  {
    std::ofstream(victim) << "keep me";
  }
  fs::create_symlink(victim, target + ".tmp");
  {
    std::ofstream(dir.path() + "/other.tmp") << "someone else's";
  }
  ASSERT_TRUE(WriteFileMode(target, "{}", 0600));
  EXPECT_EQ(Slurp(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(target + ".tmp"));
  EXPECT_EQ(Slurp(dir.path() + "/other.tmp"), "someone else's");
  EXPECT_EQ(Slurp(target), "{}");
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(WriteFileMode, MissingFolderFailsAndLeavesNothing) {
  TempDir dir;
  auto st = WriteFileMode(dir.path() + "/no/such/file", "x", 0600);
  ASSERT_FALSE(st);
  // The first open fails with ENOENT, which is not retried. The lower-case text also checks that
  // the system message had its first letter lowered.
  EXPECT_NE(st.error().message.find("no such file or directory"), std::string::npos) << st.error().message;
  EXPECT_TRUE(Entries(dir.path()).empty());
}

// Runs with HOME pointing at a folder of the test's own.
class OutputPath : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* h = std::getenv("HOME");
    // Copied into a string because setenv may invalidate the pointer from getenv. An empty
    // optional records that HOME was unset, which TearDown restores differently from an empty
    // value.
    saved_ = h ? std::optional<std::string>(h) : std::nullopt;
    home_ = dir_.path() + "/home";
    fs::create_directories(home_ + "/.ssh");
    fs::create_directories(home_ + "/.aws");
    fs::create_directories(home_ + "/.sshkeys");
    fs::create_directories(home_ + "/docs");
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  TempDir dir_;
  std::string home_;
  std::optional<std::string> saved_;
};

TEST_F(OutputPath, ProtectedFoldersRefusedOthersAccepted) {
  // One link points into a guarded folder and the other at the home folder itself, so the cases
  // need both the target's folder and HOME to be resolved.
  fs::create_symlink(home_ + "/.aws", home_ + "/cloud");
  fs::create_symlink(home_, dir_.path() + "/homelink");
  struct Case {
    std::string path;
    std::string refused;  // empty: accepted
  };
  // SetUp creates neither .config/gcloud nor .gnupg; their refusals show that a guarded folder
  // need not exist yet.
  const Case cases[] = {
      {home_ + "/.ssh/id_export", "~/.ssh"},
      {home_ + "/.ssh", ""},  // a file named .ssh in the home folder is no folder of keys
      {home_ + "/.config/gcloud/deep/new/file", "~/.config/gcloud"},
      {home_ + "/.sshkeys/file", ""},
      {home_ + "/docs/nodes.yaml", ""},
      {home_ + "/cloud/credentials", "~/.aws"},
      {dir_.path() + "/homelink/.ssh/x", "~/.ssh"},
      {home_ + "/docs/../.gnupg/x", "~/.gnupg"},
      {"/tmp/elsewhere.yaml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = CheckOutputPath(c.path);
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "bad_request");
    EXPECT_EQ(r.error().message, "will not write into " + c.refused);
    EXPECT_EQ(r.error().suggestion, "that folder holds keys and tokens; write the file somewhere else");
  }
}

TEST_F(OutputPath, RelativePathsJudgedFromTheWorkingFolder) {
  const fs::path before = fs::current_path();
  fs::current_path(home_);
  auto refused = CheckOutputPath(".ssh/key");
  auto accepted = CheckOutputPath("nodes.yaml");
  // Restored before the assertions, since a failing ASSERT would otherwise leave later tests in a
  // folder that is about to be removed.
  fs::current_path(before);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "will not write into ~/.ssh");
  EXPECT_TRUE(accepted);
}

// An empty HOME is treated like a missing one, so even a path in the fixture's .ssh is accepted.
TEST_F(OutputPath, NoHomeAcceptsEverything) {
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(CheckOutputPath(home_ + "/.ssh/x"));
}

TEST(Resolved, LinksResolvedUpToTheNearestExistingFolder) {
  TempDir dir;
  // The temporary folder may itself be reached through a link, so the expected values are built
  // from its canonical path.
  const std::string real = fs::canonical(dir.path()).string();
  fs::create_directories(real + "/a");
  fs::create_symlink(real + "/a", real + "/link");
  EXPECT_EQ(Resolved(real + "/link/not/yet/here"), real + "/a/not/yet/here");
  EXPECT_EQ(Resolved(real + "/link"), real + "/a");
  // Nothing by this name exists and its parent path is empty, so the climb ends at once and
  // returns the input.
  EXPECT_EQ(Resolved("relative-only"), "relative-only");
}

}  // namespace
}  // namespace ostrel::cli::commands
