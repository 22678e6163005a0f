/*
 * Drives MainWindow against a fake shell whose windows record their options, scripts and
 * visibility, so the tests can tell a page opened by address from one opened by event. Fixture
 * wires the callbacks to atomics that a test may flip while the window code runs. Quitting and
 * lightweight teardown finish on detached threads, so those tests poll with a bounded wait before
 * they check.
 */
#include "cmd/ostrel-app/main_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "cmd/ostrel-app/fake_shell_test.h"

namespace ostrel::app {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  explicit Fixture(bool tray, bool light = false) : tray(tray), light(light) {
    MainWindow::Deps d;
    d.shell = &shell;
    d.opts.name = "main";
    d.opts.url = "/";
    d.tray_shown = [this] { return this->tray.load(); };
    d.lightweight = [this] { return this->light.load(); };
    d.quit = [this] { ++quits; };
    win = std::make_unique<MainWindow>(std::move(d));
  }
  FakeShell shell;
  std::atomic<bool> tray, light;
  std::atomic<int> quits{0};
  // Declared last, so it is destroyed first, while the shell and the flags its callbacks read
  // still exist.
  std::unique_ptr<MainWindow> win;
};

TEST(MainWindowTest, PageOpensByAddressWhenBuiltAndByEventWhenOpen) {
  Fixture f(true);
  f.win->Show("nodes");  // not a page the web UI has: opened as it is
  ASSERT_EQ(f.shell.Count(), 1u);
  EXPECT_EQ(f.shell.Window(0)->opts.url, "/");
  f.shell.Close(f.shell.Window(0));  // hidden: the tray brings it back

  f.win->Show("subscriptions");
  // The window was only hidden, so the count stays 1 and the page travels as a script instead of
  // an address.
  ASSERT_EQ(f.shell.Count(), 1u);
  EXPECT_EQ(f.shell.Window(0)->scripts,
            std::vector<std::string>{
                R"(window.dispatchEvent(new CustomEvent("ostrel-go", {detail: "subscriptions"})))"});

  Fixture g(true);
  g.win->Show("rules");
  // A page known at build time goes into the address, so no script may follow.
  EXPECT_EQ(g.shell.Window(0)->opts.url, "/#rules");
  EXPECT_TRUE(g.shell.Window(0)->scripts.empty());
}

TEST(MainWindowTest, PageNamesNeverReachTheScriptUnchecked) {
  Fixture f(true);
  f.win->Show("");
  // This name is not in kPages, so Show empties it and raises the open window without a script.
  f.win->Show(R"(home"}));alert(1);//)");
  EXPECT_TRUE(f.shell.Window(0)->scripts.empty());
  // The encoding itself, for any text.
  EXPECT_EQ(GoScript("a\"b</script>"),
            R"(window.dispatchEvent(new CustomEvent("ostrel-go", {detail: "a\"b\u003c/script\u003e"})))");
}

TEST(MainWindowTest, ConcurrentShowsBuildOneWindow) {
  Fixture f(true);
  std::vector<std::thread> t;
  for (int i = 0; i < 8; ++i) t.emplace_back([&] { f.win->Show("home"); });
  for (auto& x : t) x.join();
  EXPECT_EQ(f.shell.Count(), 1u);
  EXPECT_TRUE(f.shell.Window(0)->Visible());
}

TEST(MainWindowTest, CloseWithoutTrayQuitsWhateverTheMode) {
  for (bool light : {false, true}) {
    Fixture f(false, light);
    f.win->Show("");
    EXPECT_FALSE(f.shell.Close(f.shell.Window(0)));
    // The quit callback runs on its own thread; this waits up to 100 times 10 ms, 1 s, for it.
    for (int i = 0; i < 100 && f.quits == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(f.quits.load(), 1) << light;
    // OnClose tests for the tray before the lightweight mode, so the view stays even when light is
    // true.
    EXPECT_FALSE(f.shell.Window(0)->freed);
  }
}

TEST(MainWindowTest, CloseWithTrayHidesAndToggleShowsAgain) {
  Fixture f(true);
  f.win->Show("");
  auto w = f.shell.Window(0);
  EXPECT_TRUE(f.shell.Close(w));
  EXPECT_FALSE(w->Visible());
  EXPECT_FALSE(f.win->InFront());
  f.win->Toggle();
  EXPECT_TRUE(w->Visible());
  EXPECT_TRUE(f.win->InFront());
  f.win->Toggle();
  EXPECT_FALSE(w->Visible());
  EXPECT_EQ(f.shell.Count(), 1u);
}

TEST(MainWindowTest, LightweightCloseFreesTheViewAndKeepsALateShow) {
  Fixture f(true, true);
  f.win->Show("");
  auto w = f.shell.Window(0);
  // The shell still knows the window for a moment after the close.
  {
    std::lock_guard lock(f.shell.mu);
    f.shell.alive["main"] = true;
  }
  // Calls the handler directly while the name is still alive, so the close task keeps waiting
  // until the test clears the flag.
  EXPECT_FALSE(w->on_close(w));
  EXPECT_TRUE(w->freed);
  f.win->Show("backups");  // while the old window goes
  EXPECT_EQ(f.shell.Count(), 1u);
  {
    std::lock_guard lock(f.shell.mu);
    f.shell.alive["main"] = false;
  }
  for (int i = 0; i < 300 && f.shell.Count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.shell.Count(), 2u);
  EXPECT_EQ(f.shell.Window(1)->opts.url, "/#backups");
  for (int i = 0; i < 100 && !f.shell.Window(1)->Visible(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.shell.Window(1)->Visible());
  std::this_thread::sleep_for(100ms);  // the close task returns from its show
}

TEST(MainWindowTest, HiddenEnsureBuildsWithoutShowing) {
  Fixture f(true);
  auto [w, built] = f.win->Ensure(true, "");
  EXPECT_TRUE(built);
  EXPECT_TRUE(f.shell.Window(0)->opts.start_hidden);
  EXPECT_FALSE(f.win->InFront());
}

TEST(MainWindowTest, WaitForTrayAnswersOnceAHostComes) {
  Fixture f(false);
  std::thread later([&] {
    std::this_thread::sleep_for(300ms);
    f.tray = true;
  });
  auto start = std::chrono::steady_clock::now();
  // The tray is looked at after about 0, 250 and 500 ms; the host appears at 300 ms, so the third
  // look finds it, well inside the limit.
  EXPECT_TRUE(f.win->WaitForTray(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  later.join();
  f.tray = false;
  EXPECT_FALSE(f.win->WaitForTray(300ms));
}

}  // namespace
}  // namespace ostrel::app
