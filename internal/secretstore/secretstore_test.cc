/*
 * Checks the name and value limits, the sealed file store, and the choice between it and the
 * keyring. The file tests work in temporary folders and damage, copy or delete the stored files by
 * hand to see which error a lookup gives. Two tests need further processes: one forks to let two
 * writers race for the first key, the other starts this same binary again inside a private session
 * bus with an unlocked keyring. An environment variable tells that inner run from the outer one,
 * so the two keyring tests take turns skipping.
 */
#include "internal/secretstore/secretstore.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/safefile/safefile.h"

namespace ostrel::secretstore {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

TEST(Check, NamesAndValues) {
  // Pairs sit on either side of each limit: 64 and 65 characters of name, 1024 and 1025 bytes of
  // value. "0-" shows that a hyphen is refused only in front.
  struct Case {
    std::string name;
    std::size_t value_bytes;
    bool ok;
  } cases[] = {
      {std::string(64, 'a'), 0, true}, {std::string(65, 'a'), 0, false}, {"-a", 0, false}, {"Abc", 0, false},
      {"a_b", 0, false},               {"a", 0, true},                    {"0-", 0, true},  {"a", 1024, true},
      {"a", 1025, false},              {"", 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.name, std::string(c.value_bytes, 'x')).has_value(), c.ok) << c.name << " " << c.value_bytes;
  }
  EXPECT_EQ(Check("a", std::string(1025, 'x')).error().message, "secret is too long");
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "é";  // 800 bytes: still fits
  EXPECT_TRUE(Check("a", wide));
  // Now 600 characters but 1200 bytes: a limit counted in characters would still let it pass.
  for (int i = 0; i < 200; ++i) wide += "é";
  EXPECT_FALSE(Check("a", wide));
}

TEST(FileStore, SealsBindsToNameAndSurvivesDamage) {
  TempDir dir;
  const fs::path d = dir.path() / "secrets";
  auto s = FileStore(d);
  auto none = s->Get("webdav-password");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  EXPECT_FALSE(fs::exists(d)) << "a lookup makes no key";

  ASSERT_TRUE(s->Set("webdav-password", "hunter2-secret"));
  ASSERT_TRUE(s->Set("backup-passphrase", "a passphrase"));
  // 14 bytes of value plus 28 of overhead, the 12-byte nonce and the 16-byte tag.
  EXPECT_EQ(fs::file_size(d / "webdav-password.secret"), 14u + 28u);
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(s->Get("webdav-password")->value, "hunter2-secret");
  const std::string first = *safefile::ReadFile(d / "webdav-password.secret");
  ASSERT_TRUE(s->Set("webdav-password", "hunter2-secret"));
  // The same value under the same name must still give other bytes, because each Set draws a new
  // nonce.
  EXPECT_NE(*safefile::ReadFile(d / "webdav-password.secret"), first);
  for (const auto& e : fs::directory_iterator(d)) {
    EXPECT_EQ(safefile::ReadFile(e.path())->find("hunter2"), std::string::npos) << e.path();
  }

  // A file copied under another name does not open.
  fs::copy_file(d / "webdav-password.secret", d / "backup-passphrase.secret", fs::copy_options::overwrite_existing);
  auto moved = s->Get("backup-passphrase");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message, "secret store: a secret file is damaged; set it again");

  // A damaged key: reads fail until a Set sets it aside and makes a new one.
  { std::ofstream(d / "key", std::ios::trunc) << std::string(31, 'k'); }
  // The key is now 31 bytes, one short, which the length check catches before any decryption.
  EXPECT_EQ(s->Get("webdav-password").error().message, "secret store: the key file is damaged; set the secret again");
  // Also overwrites the wrongly copied file from above, so this secret is readable again under the
  // new key.
  ASSERT_TRUE(s->Set("backup-passphrase", "new value!"));
  EXPECT_EQ(fs::file_size(d / "key"), 32u);
  int aside = 0;
  // Adds the bool as 0 or 1, counting the keys that were set aside.
  for (const auto& e : fs::directory_iterator(d)) aside += e.path().filename().string().starts_with("key.damaged-");
  EXPECT_EQ(aside, 1);
  EXPECT_EQ(s->Get("backup-passphrase")->value, "new value!");
  // Still sealed under the old key, so it fails with an error and is not reported as absent.
  EXPECT_FALSE(s->Get("webdav-password"));

  EXPECT_TRUE(s->Delete("never-set"));
  ASSERT_TRUE(s->Delete("backup-passphrase"));
  EXPECT_FALSE(s->Get("backup-passphrase")->found);
  fs::remove(d / "key");
  // The secret's file is still there, so a missing key is an error here, unlike the first lookup
  // of this test.
  EXPECT_EQ(s->Get("webdav-password").error().message, "secret store: the key is missing; set the secret again");
}

TEST(FileStore, TwoProcessesMakeOneKey) {
  TempDir dir;
  const fs::path d = dir.path() / "secrets";
  pid_t child = ::fork();
  // _exit leaves the child without running destructors or the rest of the tests, so the folder is
  // not removed under the parent. The result travels in the exit status.
  if (child == 0) _exit(FileStore(d)->Set("from-child", "child value") ? 0 : 1);
  // Either process may get there first, or they may not overlap at all; the checks below have to
  // hold in each case.
  ASSERT_TRUE(FileStore(d)->Set("from-parent", "parent value"));
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto s = FileStore(d);
  // Both secrets open through the one "key" file, which shows that neither process sealed under a
  // key that was then replaced.
  EXPECT_EQ(s->Get("from-child")->value, "child value");
  EXPECT_EQ(s->Get("from-parent")->value, "parent value");
}

TEST(Open, WithoutKeyringFallsBackAndSaysSo) {
  TempDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied at once, because the pointer from getenv may not outlive the unsetenv below.
  const std::string saved = old ? old : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto s = Open(dir.path());
  // Put back before the checks, so that a failing one can't leave later tests without a bus.
  if (!saved.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  const Info info = s->Describe();
  EXPECT_EQ(info.kind, "file");
  EXPECT_EQ(info.code, kFallbackCode);
  EXPECT_NE(info.note.find("no keyring"), std::string::npos);
}

// Runs inside a session bus with an unlocked gnome-keyring (below).
TEST(Keyring, InSession) {
  if (!std::getenv("OSTREL_KEYRING_SESSION")) GTEST_SKIP() << "run by Keyring.UnderDbusRunSession";
  TempDir dir;
  ::unsetenv("OSTREL_SECRETS");
  // OSTREL_SECRETS was cleared just above, as the value "file" would bypass the keyring this test
  // is about.
  auto s = Open(dir.path() / "secrets");
  ASSERT_EQ(s->Describe().kind, "keyring");
  EXPECT_EQ(s->Describe().code, "");
  ASSERT_TRUE(s->Set("webdav-password", "keyring-only-password")) ;
  EXPECT_EQ(s->Get("webdav-password")->value, "keyring-only-password");
  // Setting a secret in the keyring must not create the file store's folder or key.
  EXPECT_FALSE(fs::exists(dir.path() / "secrets"));
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) EXPECT_EQ(safefile::ReadFile(e.path())->find("keyring-only"), std::string::npos);
  }
  ASSERT_TRUE(s->Delete("webdav-password"));
  EXPECT_FALSE(s->Get("webdav-password")->found);
}

TEST(Keyring, UnderDbusRunSession) {
  // Keeps the inner run from starting yet another session.
  if (std::getenv("OSTREL_KEYRING_SESSION")) GTEST_SKIP();
  if (std::system("command -v dbus-run-session >/dev/null && command -v gnome-keyring-daemon >/dev/null") != 0) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring is not installed";
  }
  TempDir home;
  // The link names the running test binary, which the shell command below starts again.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // HOME and XDG_DATA_HOME point into the temporary folder, so the keyring daemon keeps its files
  // there and not among the user's own.
  const std::string cmd = "HOME=" + home.path().string() + " XDG_DATA_HOME=" + home.path().string() +
                          " dbus-run-session -- sh -c 'printf test-login | gnome-keyring-daemon --unlock "
                          "--components=secrets >/dev/null 2>&1; OSTREL_KEYRING_SESSION=1 " +
                          self + " --gtest_filter=Keyring.InSession'";
  // dbus-run-session passes on the exit status of its command, so a failed check in the inner run
  // arrives here as a value other than 0.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

}  // namespace
}  // namespace ostrel::secretstore
