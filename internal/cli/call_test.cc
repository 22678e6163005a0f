/*
 * Tests the input helpers with real files, real pipes and the process environment, and checks that
 * Env keeps its client. Most tests are tables: each row builds a fresh Env from its arguments,
 * calls the helper and compares the value, or the error's code and texts. Stdin supplies the pipe
 * for cases that read "-", and CallTest supplies a folder that is removed after each test.
 */
#include "internal/cli/call.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/cli/dispatch_testing.h"

namespace ostrel::cli {
namespace {

using testing::EnvWith;
using testing::Flag;

// A pipe whose far end a thread fills with `text`, as standard input.
class Stdin {
 public:
  // Writing happens on a thread because a pipe holds only a limited amount: filling it with
  // megabytes here would block before the test starts to read.
  explicit Stdin(std::string text) {
    // With the signal ignored, a write to a closed pipe returns an error instead of ending the
    // process. The setting is process-wide and stays after this object is gone.
    signal(SIGPIPE, SIG_IGN);  // the reader may stop early
    EXPECT_EQ(pipe(fds_), 0);
    // The descriptor is copied and the text moved into the closure, so the thread touches no
    // member of this object, and `rest` views a string that lives as long as the thread's
    // function.
    writer_ = std::thread([fd = fds_[1], text = std::move(text)] {
      std::string_view rest = text;
      while (!rest.empty()) {
        const ssize_t n = write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      // This gives the reader its end of input; without it an unlimited read would wait forever.
      close(fd);
    });
  }
  ~Stdin() {
    // The read end must close before the join. A writer still blocked on a full pipe then fails
    // and finishes; joining first could hang when the reader stopped early.
    close(fds_[0]);
    writer_.join();
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name holds only the process id, so the tests of one run share this path and rely on
    // TearDown to clear it between them.
    dir_ = std::filesystem::temp_directory_path() / ("ostrel-call-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    const auto p = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the returned
    // path is ready to read.
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// Env aborts on names it does not define, so these lists must cover each flag the helper under
// test asks for.
const std::vector<FlagSpec> kInputFlags = {Flag("file", FlagKind::kString), Flag("text", FlagKind::kString)};
const std::vector<FlagSpec> kURLFlags = {Flag("url", FlagKind::kString), Flag("url-file", FlagKind::kString)};

TEST_F(CallTest, ReadInput) {
  const std::string doc = Write("doc.yaml", "mode: rule\n");
  // An empty `code` marks a row that should succeed.
  struct Case {
    std::vector<std::string> args;
    std::string want;
    std::string code = {};
  };
  const Case cases[] = {
      {{"--file", doc}, "mode: rule\n"},
      {{"--file", doc, "--text", "inline"}, "inline"},  // the text flag wins
      {{"--text", "  spaced \n"}, "  spaced \n"},       // as typed
      {{"--file", (dir_ / "missing").string()}, "", "not_found"},
      {{"--file", dir_.string()}, "", "not_found"},  // a folder cannot be read
      {{}, "", "bad_request"},
  };
  for (const auto& c : cases) {
    Env env = EnvWith(kInputFlags, c.args);
    auto got = ReadInput(env, "file", "text");
    const std::string where = ::testing::PrintToString(c.args);
    if (c.code.empty()) {
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << where;
    } else {
      ASSERT_FALSE(got.has_value()) << where;
      EXPECT_EQ(got.error().code, c.code) << where;
    }
  }
  Env none = EnvWith(kInputFlags, {});
  // Leaves out the text flag, so ReadInput must not look it up, and the suggestion is built from
  // the file flag's name.
  auto missing = ReadInput(none, "file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no input");
  EXPECT_EQ(missing.error().suggestion, "pass --file (use - for stdin)");
}

TEST_F(CallTest, ReadInputFromStdinHasNoLimit) {
  // 5 << 20 is 5242880 bytes, far more than one 65536-byte read. The different last byte shows
  // that the true end arrived, not just the right count.
  std::string big(5 << 20, 'x');
  big.back() = 'y';
  Stdin in(big);
  Env env = EnvWith(kInputFlags, {"--file", "-"}, in.fd());
  auto got = ReadInput(env, "file", "text");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_EQ(got->back(), 'y');
}

TEST_F(CallTest, URLInput) {
  // The address sits on the third line, indented and ended by CR LF, so finding it takes skipping
  // blank lines, trimming, and stopping before "second".
  const std::string third = Write("third", "\n  \r\n  https://sub.test/path?token=1\r\nsecond\n");
  const std::string blank = Write("blank", "\n \n\t\n");
  // A row with neither message nor suggestion should succeed. A suggestion alone marks the
  // unreadable file, whose message holds a path and the system's text and is not compared.
  struct Case {
    std::vector<std::string> args;
    std::string stdin_text;
    bool required;
    std::string want;
    std::string message = {};
    std::string suggestion = {};
  };
  const Case cases[] = {
      {{"--url", "  https://a.test/x  "}, "", true, "https://a.test/x"},
      {{"--url-file", third}, "", true, "https://sub.test/path?token=1"},
      {{"--url", "-"}, "\nhttps://in.test/\n", true, "https://in.test/"},
      {{"--url-file", "-"}, "https://in.test/\r\n", true, "https://in.test/"},
      {{}, "", false, ""},
      {{"--url", " "}, "", false, ""},
      {{"--url", "-"}, "\n\n  \n", false, "", "no address in stdin", "put the address on the first line"},
      {{"--url-file", blank}, "", false, "", "no address in " + blank, "put the address on the first line"},
      {{"--url", "a", "--url-file", third}, "", false, "", "both --url and --url-file given", "pass one of them"},
      {{},
       "",
       true,
       "",
       "--url is required",
       "pass --url, or --url-file (- for stdin) to keep a token out of the command line"},
      {{"--url-file", (dir_ / "none").string()}, "", true, "", "", "--url-file names a file holding the address"},
  };
  for (const auto& c : cases) {
    // Each row gets a pipe, even those that never read stdin; the destructor ends the writer
    // either way.
    Stdin in(c.stdin_text);
    Env env = EnvWith(kURLFlags, c.args, in.fd());
    auto got = URLInput(env, c.required);
    const std::string where = ::testing::PrintToString(c.args);
    if (c.message.empty() && c.suggestion.empty()) {
      ASSERT_TRUE(got.has_value()) << where << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << where;
      continue;
    }
    ASSERT_FALSE(got.has_value()) << where;
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message) << where;
    }
    EXPECT_EQ(got.error().suggestion, c.suggestion) << where;
    // The code follows from the row's shape: no expected message means the unreadable file, and
    // the other failures are all mistakes in the request.
    EXPECT_EQ(got.error().code, c.message.empty() ? "not_found" : "bad_request") << where;
  }
}

TEST_F(CallTest, URLInputReadsOnly64KiBOfStdin) {
  // The newlines use up the 65536 bytes exactly, so the address after them is never seen.
  Stdin in(std::string(65536, '\n') + "https://late.test/\n");
  Env env = EnvWith(kURLFlags, {"--url-file", "-"}, in.fd());
  auto got = URLInput(env, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "no address in stdin");

  // The address line ends at byte 65500 + 15 = 65515, inside the limit. The trailing text runs
  // past it to 65615, which shows that a cut after the address does no harm.
  Stdin early(std::string(65500, '\n') + "https://a.test\n" + std::string(100, 'x'));
  Env env2 = EnvWith(kURLFlags, {"--url", "-"}, early.fd());
  EXPECT_EQ(URLInput(env2, true), "https://a.test");
}

TEST_F(CallTest, ClientIsMadeOnceOnSuccess) {
  // The folder has no daemon.json yet, so the first attempt has no service to find.
  Env env(dir_.string(), 0, 1, true);
  auto none = env.Client();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "unavailable");
  // A failure is not kept: the next call looks again.
  const std::string ep = Write("daemon.json", R"({"addr":"127.0.0.1:9","token":"t","pid":1})");
  std::filesystem::permissions(ep, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
  auto first = env.Client();
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // With the file gone, a second lookup would have nothing to read, so success and the same
  // pointer prove that the first client was kept.
  std::filesystem::remove(ep);
  auto again = env.Client();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
}

TEST(SudoUIDTest, Values) {
  const char* saved = getenv("SUDO_UID");
  // Copied because setenv below may invalidate the pointer getenv returned; afterwards `saved`
  // only tells whether the variable was set.
  const std::string keep = saved ? saved : "";
  const int real = static_cast<int>(getuid());
  // Only "1000" is a whole positive number. The others fail on zero, emptiness, no digits, sign or
  // trailing text, and must give the real id.
  const std::pair<const char*, int> cases[] = {{"1000", 1000}, {"0", real},  {"", real},
                                               {"abc", real},  {"-5", real}, {"12x", real}};
  for (const auto& [v, want] : cases) {
    setenv("SUDO_UID", v, 1);
    EXPECT_EQ(SudoUID(), want) << v;
  }
  unsetenv("SUDO_UID");
  EXPECT_EQ(SudoUID(), real);
  // If the variable was not set at the start, the unsetenv above has already put things back.
  if (saved) setenv("SUDO_UID", keep.c_str(), 1);
}

}  // namespace
}  // namespace ostrel::cli
