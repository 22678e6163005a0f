/*
 * Checks how a new web password is read from a pipe and how the `web password` command stores,
 * refuses, previews and clears it. The reader tests call ReadNewPassword directly on a pipe. The
 * command tests go through RunIn with a temporary folder as the home, then look at the
 * web-password file in it, so both the answer and its effect on disk are compared.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/cli/hosting_fixture_test.h"
#include "internal/cli/hosting_parts.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;
using testing::InputPipe;
using testing::Render;
using testing::RunIn;

TEST(ReadNewPasswordTest, FirstLineOfAPipeWithoutItsEnding) {
  struct Case {
    std::string input;
    std::string want;
  };
  // Only the first line counts, and its newline goes together with the carriage returns right
  // before it: "tab\tinside\r\r\n" gives "tab\tinside". Spaces at either end stay, as they may
  // belong to the password, and a line without a newline is still accepted.
  const Case cases[] = {
      {"secret-pw\r\n", "secret-pw"},
      {"secret-pw\nsecond line\n", "secret-pw"},
      {"  spaced pw  \n", "  spaced pw  "},
      {"no newline at all", "no newline at all"},
      {"tab\tinside\r\r\n", "tab\tinside"},
  };
  for (const auto& c : cases) {
    InputPipe in(c.input);
    auto got = ReadNewPassword(in.fd());
    ASSERT_TRUE(got) << c.input << ": " << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ReadNewPasswordTest, EmptyInputIsNoPassword) {
  // "\nsecond\n" must fail too: an empty first line is not skipped in favour of the next one.
  for (const char* input : {"", "\n", "\r\n", "\nsecond\n"}) {
    InputPipe in(input);
    auto got = ReadNewPassword(in.fd());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, "bad_request");
    EXPECT_EQ(got.error().message, "no password given");
    EXPECT_EQ(got.error().suggestion,
              "type it when asked, or pipe it: printf '%s\\n' \"$PW\" | ostrel web password");
  }
}

class WebPasswordTest : public ::testing::Test {
 protected:
  std::string home() const { return dir_.path().string(); }
  fs::path file() const { return dir_.path() / "web-password"; }
  // A file that cannot be read gives an empty string, so callers can compare contents without
  // checking for the file first.
  std::string Stored() const {
    auto text = safefile::ReadFile(file());
    return text ? *text : std::string();
  }

  TempDir dir_;
};

TEST_F(WebPasswordTest, PipedPasswordIsStoredAsA0600Hash) {
  InputPipe in("correct horse\r\nignored\n");
  auto v = RunIn(home(), "web password", {}, in.fd());
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->json(), tree::Tree({{"password_set", true}, {"file", file().string()}}));
  const std::string stored = Stored();
  // "$2b$" is the prefix of a bcrypt hash; the search after it makes sure the plain password was
  // not written as well.
  EXPECT_TRUE(stored.starts_with("$2b$")) << stored;
  EXPECT_EQ(stored.find("correct horse"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits: 0100600 & 0777
  // is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Render(HumanWebPassword, *v),
            "web password set (" + file().string() + "); sessions signed in with the old one end\n");
}

TEST_F(WebPasswordTest, LengthRuleHoldsForRealAndDryRuns) {
  InputPipe first("long enough\n");
  ASSERT_TRUE(RunIn(home(), "web password", {}, first.fd()));
  // The reference for the refused runs: each of them, dry or not, must leave exactly this hash in
  // place.
  const std::string before = Stored();
  struct Case {
    std::string input;
    bool dry;
  };
  // The newline is not counted, so these are 7 bytes, one too few, and 73 bytes, one more than
  // bcrypt can use.
  const Case cases[] = {
      {"7 bytes\n", false}, {"7 bytes\n", true}, {std::string(73, 'x') + "\n", false}, {std::string(73, 'x'), true}};
  for (const auto& c : cases) {
    InputPipe in(c.input);
    testing::Flags flags;
    if (c.dry) flags.push_back({"dry-run", "true"});
    auto v = RunIn(home(), "web password", flags, in.fd());
    ASSERT_FALSE(v) << c.input.size() << " bytes, dry " << c.dry;
    EXPECT_EQ(v.error().code, "bad_request");
    EXPECT_EQ(v.error().message, "the password must be 8 to 72 bytes long");
    EXPECT_EQ(v.error().suggestion, "use 8 to 72 characters");
    EXPECT_EQ(Stored(), before);
  }
}

TEST_F(WebPasswordTest, DryRunWritesNothing) {
  InputPipe in("a fine password\n");
  auto v = RunIn(home(), "web password", {{"dry-run", "true"}}, in.fd());
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(v->json(), tree::Tree({{"password_set", true}, {"file", file().string()}, {"dry_run", true}}));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(WebPasswordTest, ClearRemovesAndDryClearKeeps) {
  // Nothing stored yet: clearing still succeeds.
  auto none = RunIn(home(), "web password", {{"clear", "true"}});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(Render(HumanWebPassword, *none),
            "web password removed (" + file().string() + "); nobody can sign in to the web UI\n");

  InputPipe in("long enough\n");
  ASSERT_TRUE(RunIn(home(), "web password", {}, in.fd()));
  // This runs while a password is stored, so the file check below can tell a kept file from one
  // that never existed.
  auto dry = RunIn(home(), "web password", {{"clear", "true"}, {"dry-run", "true"}});
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->json(), tree::Tree({{"password_set", false}, {"file", file().string()}, {"dry_run", true}}));
  EXPECT_TRUE(fs::exists(file()));

  ASSERT_TRUE(RunIn(home(), "web password", {{"clear", "true"}}));
  EXPECT_FALSE(fs::exists(file()));
}

}  // namespace
}  // namespace ostrel::cli
