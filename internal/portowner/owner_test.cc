/*
 * Checks the owner lookup on three levels: names from fixed paths, a real nc process, and a
 * made-up /proc tree. The fixture starts nc on a free port, so that lsof and /proc can be compared
 * on the same holder. The made-up tree needs no other process and shows which rows and folders the
 * /proc way takes into account.
 */
#include "internal/portowner/owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::portowner {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::Child;
using proxycore::prototest::FreeTcpPort;
using proxycore::prototest::TempDir;

// The paths need not exist, since Name works on the text alone. The extensions differ: ".app" must
// match exactly, ".exe" in either case.
TEST(OwnerName, Table) {
  struct {
    std::string exe, want;
  } cases[] = {
      {"", ""},
      {"/usr/bin/nc", "nc"},
      {"/opt/Foo.app/Contents/MacOS/foo", "Foo"},
      {"/opt/Foo.APP/Contents/MacOS/foo", "foo"},  // the bundle extension is exact
      {"C:\\Tools\\Foo.EXE", "Foo"},
      {"/usr/bin/tool.exe.bak", "tool.exe.bak"},
      {"relative/Bar.app", "Bar"},
      {"/usr/bin/", "bin"},
  };
  for (const auto& c : cases) EXPECT_EQ((Owner{1, c.exe}.Name()), c.want) << c.exe;
}

TEST(Listening, OutOfRangeAndFree) {
  // These fall outside 1..65535 and are turned down before lsof or /proc is asked.
  EXPECT_FALSE(Listening(0));
  EXPECT_FALSE(Listening(65536));
  EXPECT_FALSE(Listening(-1));
  // Nothing listens on a port that was just free.
  EXPECT_FALSE(Listening(FreeTcpPort()));
}

// nc, copied under its own name so that its executable path ends in "nc".
class HeldPort : public ::testing::Test {
 protected:
  // A skip or a failed assertion here also keeps the test body from running, so the tests can rely
  // on a listening holder.
  void SetUp() override {
    auto nc = sysproxy::LookPath("nc");
    if (!nc) GTEST_SKIP() << "nc is not installed (netcat-openbsd)";
    exe_ = dir_.path() / "nc";
    fs::copy_file(fs::canonical(*nc), exe_);
    port_ = FreeTcpPort();
    holder_ = std::make_unique<Child>(
        std::vector<std::string>{exe_.string(), "-lk", "127.0.0.1", std::to_string(port_)},
        (dir_.path() / "nc.log").string());
    ASSERT_TRUE(holder_->WaitTcp(port_)) << holder_->Log();
  }

  TempDir dir_;
  fs::path exe_;
  std::uint16_t port_ = 0;
  // Declared last and so destroyed first, before the folder with its executable and log goes away.
  std::unique_ptr<Child> holder_;
};

TEST_F(HeldPort, BothWaysFindTheHolder) {
  auto lsof = sysproxy::LookPath("lsof");
  // Without this check a missing lsof would look like a failed lookup, as ViaLsof has no fallback
  // of its own.
  if (!lsof) GTEST_SKIP() << "lsof is not installed";
  auto by_lsof = ViaLsof(port_);
  auto by_proc = ViaProc(port_);
  ASSERT_TRUE(by_lsof);
  ASSERT_TRUE(by_proc);
  // Compares pid and path together. They can agree because ViaLsof also reads the path from the
  // process's exe link.
  EXPECT_EQ(*by_lsof, *by_proc);
  EXPECT_EQ(by_lsof->exe, exe_.string());
  EXPECT_EQ(by_lsof->Name(), "nc");
  EXPECT_NE(by_lsof->pid, ::getpid());
  EXPECT_EQ(Listening(port_), by_lsof);
}

TEST_F(HeldPort, HangingLsofFallsBackToProc) {
  // Sleeps far past the two second deadline and prints nothing, so only /proc can give the answer.
  auto fake = dir_.Write("lsof", "#!/bin/sh\n/bin/sleep 30\n");
  fs::permissions(fake, fs::perms::owner_all);
  Options opts;
  opts.find_lsof = [&] { return fake; };
  auto start = std::chrono::steady_clock::now();
  auto owner = Listening(port_, opts);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Name(), "nc");
  // The lower bound shows that the fake was really waited for, the upper one that it was cut off
  // before its 30 seconds were over.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ViaProc, FakeTables) {
  TempDir dir;
  auto root = dir.path();
  fs::create_directories(root / "net");
  // Port 7890 = 1ED2; one listening row, one established row on the same port.
  std::ofstream(root / "net" / "tcp")
      << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
         "   0: 0100007F:1ED2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
         "   1: 0100007F:1ED2 0100007F:9999 01 00000000:00000000 00:00000000 00000000  1000        0 4343 1\n";
  // No tcp6 table: skipped. Process 12 holds the socket; 3 cannot be listed.
  fs::create_directories(root / "3");
  fs::create_directories(root / "12" / "fd");
  // Not a number, so it is not taken for a process.
  fs::create_directories(root / "self");
  // The inode of the established row, whose state is 01; it is not in the searched set, so the
  // match must come from descriptor 4.
  fs::create_symlink("socket:[4343]", root / "12" / "fd" / "3");
  fs::create_symlink("socket:[4242]", root / "12" / "fd" / "4");
  // The target need not exist, as only the link's text is read.
  fs::create_symlink("/usr/bin/holder", root / "12" / "exe");
  Options opts;
  opts.proc_root = root.string();
  auto owner = ViaProc(7890, opts);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, (Owner{12, "/usr/bin/holder"}));
  // 7891 is 1ED3, which is in no row.
  EXPECT_FALSE(ViaProc(7891, opts));
  // The socket is there but no listable process holds it.
  fs::remove_all(root / "12" / "fd");
  // Now both 12 and 3 lack a descriptor folder, so each is passed over and the search ends empty.
  EXPECT_FALSE(ViaProc(7890, opts));
}

}  // namespace
}  // namespace ostrel::portowner
