/*
 * Runs Manager against an in-memory System and a real state file in a folder of the test's own. A
 * test plays the desktop's part by changing sys.current or one of the fake's switches, then calls
 * On or Set on the same Manager. Those calls are what bring the stored state into line with the
 * desktop, so the checks look at the answer, the recorded calls and the exact bytes of the file
 * after them.
 */
#include "internal/clashlink/clashlink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ostrel::clashlink {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOurs = "dev.ostrel.app-clash.desktop";

// A desktop registry in memory; `stubborn` makes TakeOver succeed without
// the desktop reporting us.
struct FakeSystem : System {
  // The handler the desktop reports, empty for none. Tests assign it directly to act as the
  // desktop catching up or as another program.
  std::string current;
  bool supported = true;
  bool stubborn = false;
  bool fail_query = false;
  // Holds only the calls that change the desktop, in order, so comparing the whole list also
  // proves that nothing else was changed.
  std::vector<std::string> calls;

  failure::Result<std::string> Current() override {
    if (fail_query) return failure::Fail("xdg-mime query: broken");
    return current;
  }
  std::string ID() override { return kOurs; }
  failure::Status Restore(const std::string& previous) override {
    calls.push_back("restore " + previous);
    current = previous;
    return failure::Ok();
  }
  // Our own id is answered as empty, so a snapshot taken while we hold the scheme cannot name us
  // as the handler to give back.
  failure::Result<std::string> Snapshot() override { return current == kOurs ? "" : current; }
  bool Supported() override { return supported; }
  failure::Status TakeOver() override {
    calls.push_back("take");
    if (!stubborn) current = kOurs;
    return failure::Ok();
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart and the test name keeps the tests of one run apart.
    dir_ = fs::temp_directory_path() / ("clashlink-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    path_ = (dir_ / "clash-links.json").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as "(none)", which keeps it distinct from a file that exists but is
  // empty.
  std::string File() {
    std::ifstream in(path_);
    if (!in) return "(none)";
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  fs::path dir_;
  std::string path_;
  FakeSystem sys;
};

TEST_F(ManagerTest, OnRemembersThePreviousHandlerAndOffGivesItBack) {
  // One round with a handler to give back and one with none. Both use the same path, which works
  // because the first round ends with no file there.
  for (const std::string before : {"firefox.desktop", ""}) {
    // Clears the calls of the round before, since the list is compared whole below.
    sys = FakeSystem{};
    sys.current = before;
    auto m = Manager::Open(path_, sys);
    EXPECT_FALSE(m->On());
    ASSERT_TRUE(m->Set(true));
    EXPECT_TRUE(m->On());
    // Compares the whole State, so a stray cancelled mark would fail here too.
    EXPECT_EQ(m->Saved(), (State{.have = true, .previous = before, .taken = true, .ours = kOurs}));
    EXPECT_EQ((fs::status(path_).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(m->Set(false));
    EXPECT_FALSE(m->On());
    EXPECT_EQ(sys.current, before);
    // Restore is called even when there was no handler before; that round records "restore " with
    // nothing after the space.
    EXPECT_EQ(sys.calls, (std::vector<std::string>{"take", "restore " + before}));
    EXPECT_EQ(File(), "(none)") << "the empty state is never written";
    EXPECT_TRUE(m->Set(false)) << "saving the empty state over no file succeeds";
  }
}

TEST_F(ManagerTest, ATakeOverTheDesktopHasNotConfirmedCompletesLater) {
  sys.current = "other.desktop";
  sys.stubborn = true;
  auto m = Manager::Open(path_, sys);
  // TakeOver reports success but current stays "other.desktop", and Set turns that into a failure
  // with kNotYet.
  auto st = m->Set(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kNotYet);
  // The previous handler is on disk before the desktop confirms. Fields that are false are left
  // out, so the missing "taken" means unconfirmed.
  EXPECT_EQ(File(), R"({"have":true,"ours":"dev.ostrel.app-clash.desktop","previous":"other.desktop"})");
  EXPECT_FALSE(m->On());
  sys.current = kOurs;
  // On is more than a read: it finds our id in place, sets taken and writes the file again.
  EXPECT_TRUE(m->On());
  EXPECT_EQ(File(), R"({"have":true,"ours":"dev.ostrel.app-clash.desktop","previous":"other.desktop","taken":true})");
}

TEST_F(ManagerTest, SwitchedOffBeforeConfirmationIsUndoneWhenTheDesktopCatchesUp) {
  sys.current = "other.desktop";
  sys.stubborn = true;
  auto m = Manager::Open(path_, sys);
  ASSERT_FALSE(m->Set(true));
  // The desktop may still switch to us later, so the state is kept with a cancelled mark instead
  // of being dropped.
  ASSERT_TRUE(m->Set(false));
  EXPECT_TRUE(m->Saved().cancelled);
  sys.current = kOurs;
  // On meets our id together with the cancelled mark, so it hands the scheme back to
  // other.desktop, drops the file and answers false.
  EXPECT_FALSE(m->On());
  EXPECT_EQ(sys.current, "other.desktop");
  EXPECT_EQ(File(), "(none)");
}

TEST_F(ManagerTest, AnotherProgramTakingTheSchemeTurnsHandlingOff) {
  auto m = Manager::Open(path_, sys);
  ASSERT_TRUE(m->Set(true));
  sys.current = "thief.desktop";
  EXPECT_FALSE(m->On());
  EXPECT_EQ(File(), "(none)");
}

TEST_F(ManagerTest, AnOlderIdOfOursIsRegisteredAfresh) {
  {
    // The temporary stream closes at the end of the statement, so the text is on disk before Open
    // runs.
    std::ofstream(path_) << R"({"have":true,"ours":"old-clash.desktop","taken":true})";
  }
  // The desktop agrees with the id in the file, but that id is no longer the one ID() returns.
  sys.current = "old-clash.desktop";
  auto m = Manager::Open(path_, sys);
  EXPECT_TRUE(m->On());
  EXPECT_EQ(m->Saved().ours, kOurs);
  // A single "take" shows that the move to the new id happens without a Restore in between.
  EXPECT_EQ(sys.calls, std::vector<std::string>{"take"});
}

TEST_F(ManagerTest, AFailedQueryKeepsTheStoredAnswer) {
  auto m = Manager::Open(path_, sys);
  ASSERT_TRUE(m->Set(true));
  sys.fail_query = true;
  EXPECT_TRUE(m->On());
  // With the query failing, switching off is refused and the state stays taken, so a later attempt
  // still has it to work from.
  EXPECT_FALSE(m->Set(false));
  EXPECT_TRUE(m->Saved().taken);
}

TEST_F(ManagerTest, UnsupportedSystemsAnswerOffAndRefuse) {
  sys.supported = false;
  { std::ofstream(path_) << "not json"; }
  // Open still hands back a usable Manager when the file does not parse.
  auto m = Manager::Open(path_, sys);
  EXPECT_FALSE(m->On());
  auto st = m->Set(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kUnsupported);
  EXPECT_TRUE(sys.calls.empty());
}

TEST(StateTest, DecodesWhatItWritesAndIgnoresTheRest) {
  // Every flag is true and both strings are filled, so losing one of them in either direction
  // breaks the comparison.
  const State s{.have = true, .previous = "a.desktop", .taken = true, .ours = kOurs, .cancelled = true};
  EXPECT_EQ(DecodeState(EncodeState(s)), s);
  EXPECT_EQ(EncodeState(State{}), "{}");
  // A value of the wrong type and an unknown key are skipped one by one rather than failing the
  // decode, which leaves the default state.
  EXPECT_EQ(DecodeState(R"({"have":"yes","previous":3,"x":1})"), State{});
  EXPECT_EQ(DecodeState("[]"), State{});
}

}  // namespace
}  // namespace ostrel::clashlink
