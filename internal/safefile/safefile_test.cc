/*
 * Exercises the file helpers against a real temporary folder, checking content, permission bits,
 * inode numbers and exact error texts. The inode tells the two write modes apart: an atomic write
 * must change it, an in-place write must not. Failures are provoked through the system itself,
 * with a folder as the rename target, a file size limit in a forked child, and missing or mistyped
 * path parts. After a failed atomic write the tests look for two things: the old content intact
 * and no ".tmp" file left behind.
 */
#include "internal/safefile/safefile.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ostrel::safefile {
namespace {

namespace fs = std::filesystem;

// Gives each test its own new folder, so fixed names such as "profile.yaml" can't collide between
// tests or parallel runs.
class SafeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "safefile-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a mutable string
    // that afterwards holds the real path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }

  // The mask drops the file type bits from st_mode and keeps the permissions together with the
  // set-id and sticky bits.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static ino_t InodeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
};

TEST_F(SafeFileTest, AtomicWriteReplacesContentWithMode) {
  const fs::path file = dir_ / "profile.yaml";
  ASSERT_TRUE(WriteFile(file, "first").has_value());
  EXPECT_EQ(Slurp(file), "first");
  EXPECT_EQ(ModeOf(file), 0600u);
  const ino_t before = InodeOf(file);

  // A stale temporary file with loose permissions is taken over.
  {
    // The old text is longer than "second", so a missing truncation would show up as leftover
    // bytes.
    std::ofstream(file.string() + ".tmp") << "stale stale stale";
  }
  ::chmod((file.string() + ".tmp").c_str(), 0666);
  ASSERT_TRUE(WriteFile(file, "second", {.mode = 0640}).has_value());
  EXPECT_EQ(Slurp(file), "second");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_NE(InodeOf(file), before);  // a new file was moved in
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

  // Only `sync` is named, so `mode` is back at its default and the file goes from 0640 to 0600.
  // Empty data skips the write loop, yet must still replace the content.
  ASSERT_TRUE(WriteFile(file, "", {.sync = false}).has_value());
  EXPECT_EQ(Slurp(file), "");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST_F(SafeFileTest, InPlaceWriteKeepsTheFileAndSetsMode) {
  const fs::path file = dir_ / "state.json";
  {
    std::ofstream(file) << "a much longer old content";
  }
  ::chmod(file.c_str(), 0644);
  const ino_t before = InodeOf(file);
  ASSERT_TRUE(WriteFile(file, "new", {.atomic = false}).has_value());
  EXPECT_EQ(Slurp(file), "new");
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(InodeOf(file), before);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SafeFileTest, FailedRenameLeavesTargetAndNoTemporary) {
  const fs::path target = dir_ / "busy";
  // A file can't be renamed over a folder, so WriteFile gets as far as the rename with a complete
  // temporary file and has to remove it.
  fs::create_directory(target);
  {
    std::ofstream(target / "keep") << "old";
  }
  auto st = WriteFile(target, "new");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message,
            "rename " + target.string() + ".tmp " + target.string() + ": is a directory");
  EXPECT_EQ(Slurp(target / "keep"), "old");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));
}

TEST_F(SafeFileTest, FailedWriteKeepsOldContent) {
  const fs::path file = dir_ / "stats.json";
  ASSERT_TRUE(WriteFile(file, "old content").has_value());
  const std::string big(64 * 1024, 'x');

  // The write runs in a child limited to 1 KiB files, so it fails half way.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through its exit status, because a failed expectation recorded in its copy
  // of the process would never reach the parent.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With 65536 bytes to write, the first 1024 fit and the next write fails with EFBIG. SIGXFSZ
    // has to be ignored for that, as its default action kills the process.
    struct rlimit lim {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = WriteFile(file, big);
    bool ok = !r.has_value() &&
              r.error().message == "write " + file.string() + ".tmp: file too large";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write did not fail as expected";
  EXPECT_EQ(Slurp(file), "old content");
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
}

TEST_F(SafeFileTest, WriteIntoMissingFolderNamesThePath) {
  const fs::path file = dir_ / "missing" / "x.json";
  auto st = WriteFile(file, "x");
  ASSERT_FALSE(st.has_value());
  // The atomic form fails on the temporary name, the in-place form below on the target's own name.
  EXPECT_EQ(st.error().message,
            "open " + file.string() + ".tmp: no such file or directory");
  st = WriteFile(file, "x", {.atomic = false});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "open " + file.string() + ": no such file or directory");
}

TEST_F(SafeFileTest, ReadFile) {
  const fs::path file = dir_ / "data.bin";
  // Larger than the 64 KiB read buffer: three full buffers hold 196608 bytes, so ReadFile needs at
  // least a fourth read that returns data.
  std::string data(200000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 byte values, zero included, so
  // text handling or a stop at a zero byte would be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(WriteFile(file, data).has_value());
  auto r = ReadFile(file);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, data);

  auto missing = ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(failure::kNotFound));
  EXPECT_EQ(missing.error().message,
            "open " + (dir_ / "nope").string() + ": no such file or directory");

  // Opening a folder read-only succeeds and the read fails, hence "read" in the message and no
  // "not_found" code.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().Is(failure::kNotFound));
  EXPECT_EQ(folder.error().message, "read " + dir_.string() + ": is a directory");
}

TEST_F(SafeFileTest, MakeDirs) {
  // mkdir's mode passes through the umask; clearing it lets the checks below compare exact modes.
  // It is restored once they are done.
  const mode_t old_mask = ::umask(0);
  const fs::path deep = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(MakeDirs(deep).has_value());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(ModeOf(dir_ / "a"), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
  EXPECT_TRUE(MakeDirs(deep).has_value());  // already there
  // "a" and "b" exist by now, so only "d" is created, despite the doubled slash, the "." and the
  // trailing slash.
  EXPECT_TRUE(MakeDirs(dir_.string() + "/a//b/./d/").has_value());
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b" / "d"));
  ASSERT_TRUE(MakeDirs(dir_ / "m", 0750).has_value());
  EXPECT_EQ(ModeOf(dir_ / "m"), 0750u);
  ::umask(old_mask);

  {
    std::ofstream(dir_ / "file") << "x";
  }
  auto st = MakeDirs(dir_ / "file" / "sub");
  ASSERT_FALSE(st.has_value());
  // The error names "file" and not "sub", since the recursion stops at the ancestor that is in the
  // way.
  EXPECT_EQ(st.error().message, "mkdir " + (dir_ / "file").string() + ": not a directory");
}

}  // namespace
}  // namespace ostrel::safefile
