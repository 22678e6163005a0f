/*
 * Checks the canonical accelerator text with a table, then drives a Manager over a backend that
 * holds key callbacks in a map and needs no display. The fixture supplies the save, run and clock
 * callbacks, so a test can refuse a key, fail a save or move time forward. A press is simulated by
 * calling the callback the manager registered, and the outcome is read from the view, the stored
 * bindings or the list of runs.
 */
#include "internal/hotkey/hotkey.h"

#include <gtest/gtest.h>

#include <set>

namespace ostrel::hotkey {
namespace {

using namespace std::chrono_literals;

TEST(NormalizeTest, Cases) {
  struct Case {
    std::string text, platform, want, error;
  };
  // The last part after a plus is the key and all parts before it are modifiers, so "Ctrl+F+5" is
  // refused for the modifier F, not for the 5. Modifiers come out as Super, Ctrl, Alt, Shift
  // whatever order they were typed in.
  const Case cases[] = {
      {" control + option + page up ", "linux", "Ctrl+Alt+Page Up", ""},
      {"cmd+shift+k", "linux", "Super+Shift+K", ""},
      {"Alt+f5", "linux", "Alt+F5", ""},
      {"CmdOrCtrl+1", "linux", "Ctrl+1", ""},
      {"CmdOrCtrl+1", "darwin", "Super+1", ""},
      {"shift+alt+ctrl+win+esc", "linux", "Super+Ctrl+Alt+Shift+Escape", ""},
      {"Ctrl+F", "linux", "Ctrl+F", ""},
      {"Ctrl+return", "linux", "Ctrl+Enter", ""},
      {"   ", "linux", "", ""},
      {"Shift+A", "linux", "", "include Command/Windows, Control or Alt/Option"},
      {"A", "linux", "", "include Command/Windows, Control or Alt/Option"},
      {"Ctrl+Ctrl+A", "linux", "", "repeated modifier Ctrl"},
      {"Control+ctrl+A", "linux", "", "repeated modifier Ctrl"},
      {"Hyper+A", "linux", "", "unknown modifier \"Hyper\""},
      {" Hyper +A", "linux", "", "unknown modifier \" Hyper \""},
      {"Ctrl+F21", "linux", "", "use A–Z, 0–9, F1–F20 or a navigation key"},
      {"Ctrl+F0", "linux", "", "use A–Z, 0–9, F1–F20 or a navigation key"},
      {"Ctrl+F05", "linux", "", "use A–Z, 0–9, F1–F20 or a navigation key"},
      {"Ctrl+F+5", "linux", "", "unknown modifier \"F\""},
      {"Ctrl+", "linux", "", "use A–Z, 0–9, F1–F20 or a navigation key"},
      {"Ctrl+Delete", "linux", "", "use A–Z, 0–9, F1–F20 or a navigation key"},
  };
  for (const auto& c : cases) {
    auto got = Normalize(c.text, c.platform);
    // Success is told by the empty error column, not by want: blank text succeeds with an empty
    // result.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
}

// Keeps the callback of each accepted key so that a test can press it. A refused key returns
// before the map is touched.
struct FakeBackend : Backend {
  failure::Status Register(const std::string& accel, std::function<void()> pressed) override {
    if (refuse.contains(accel)) return failure::Fail("taken");
    keys[accel] = std::move(pressed);
    return failure::Ok();
  }
  failure::Status Unregister(const std::string& accel) override {
    keys.erase(accel);
    // Counts calls, even for a key that is not held, so a needless release shows up where the map
    // alone would look unchanged.
    ++releases;
    return failure::Ok();
  }
  std::map<std::string, std::function<void()>> keys;
  std::set<std::string> refuse;
  int releases = 0;
};

// The callbacks capture this, so a fixture must stay at its address for as long as its manager is
// used.
struct Fixture {
  using Keys = std::map<std::string, std::string>;
  explicit Fixture(std::optional<Keys> saved = std::nullopt) {
    auto b = std::make_unique<FakeBackend>();
    // Taken before the move that gives the backend to the manager; the pointer is valid only while
    // m lives.
    backend = b.get();
    m = std::make_unique<Manager>(
        std::move(b), "linux", std::move(saved),
        [this](const std::map<std::string, std::string>& keys) -> failure::Status {
          // A failed save leaves stored as it was.
          if (save_fails) return failure::Fail("disk full");
          stored = keys;
          return failure::Ok();
        },
        [this](const std::string& action) -> std::pair<RunResult, std::optional<std::string>> {
          runs.push_back(action);
          // Only this action reports a warning and an error; the others succeed silently.
          if (action == "tun") return {{{"a warning"}}, "no helper"};
          return {{}, std::nullopt};
        },
        [this] { return Manager::Clock::time_point{} + clock; });
  }
  FakeBackend* backend;
  std::unique_ptr<Manager> m;
  std::map<std::string, std::string> stored;
  bool save_fails = false;
  std::vector<std::string> runs;
  // Stands still unless a test adds to it, so throttling does not depend on real time.
  std::chrono::milliseconds clock{10000};
};

TEST(ManagerTest, StartRegistersSavedBindingsAndRecordsWhatFails) {
  // One entry per outcome: text to be normalized, text that cannot be parsed, a key the backend
  // refuses, and an action that is not among the known ones.
  Fixture f(Fixture::Keys{{"window", "ctrl+alt+w"}, {"tun", "Hyper+T"}, {"mode_rule", "Ctrl+Alt+R"}, {"old", "Ctrl+O"}});
  f.backend->refuse.insert("Ctrl+Alt+R");
  EXPECT_FALSE(f.m->Set("window", "Ctrl+Alt+X").has_value());  // not ready yet
  f.m->Start();
  View v = f.m->GetView();
  EXPECT_TRUE(v.ready);
  EXPECT_EQ(v.active, (std::map<std::string, std::string>{{"window", "Ctrl+Alt+W"}}));
  EXPECT_EQ(v.errors.at("tun"), "unknown modifier \"Hyper\"");
  EXPECT_EQ(v.errors.at("mode_rule"), "taken");
  EXPECT_EQ(v.bindings.at("old"), "Ctrl+O");  // kept, not registered
}

TEST(ManagerTest, SetRebindsConflictsAndSaveFailures) {
  Fixture f(Fixture::Keys{{"window", "Ctrl+Alt+W"}});
  f.m->Start();
  // Spelled differently from the saved text, so the conflict is found only if normalized forms are
  // compared.
  auto conflict = f.m->Set("tun", " control + alt + w");
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message, "shortcut already assigned to window");
  EXPECT_EQ(f.m->Set("", "Ctrl+Alt+Q").error().message, "unknown shortcut action \"\"");

  ASSERT_TRUE(f.m->Set("window", "Ctrl+Alt+Y").has_value());
  EXPECT_EQ(f.stored, (std::map<std::string, std::string>{{"window", "Ctrl+Alt+Y"}}));
  EXPECT_FALSE(f.backend->keys.contains("Ctrl+Alt+W"));  // the old one released
  EXPECT_TRUE(f.backend->keys.contains("Ctrl+Alt+Y"));

  int releases = f.backend->releases;
  // The fake accepts a key it already holds, so the release count is what shows that an unchanged
  // binding was left alone.
  ASSERT_TRUE(f.m->Set("window", "ctrl+alt+y").has_value());  // the same again
  EXPECT_EQ(f.backend->releases, releases);

  f.save_fails = true;
  // A binding that cannot be saved must leave neither a held key nor an entry in the view.
  auto failed = f.m->Set("tun", "Ctrl+Alt+T");
  EXPECT_EQ(failed.error().message, "save shortcut: disk full");
  EXPECT_FALSE(f.backend->keys.contains("Ctrl+Alt+T"));  // released again
  EXPECT_FALSE(f.m->GetView().bindings.contains("tun"));
  f.save_fails = false;

  // Clearing removes the entry from the saved map; it does not store an empty text.
  ASSERT_TRUE(f.m->Set("window", "  ").has_value());  // clears
  EXPECT_TRUE(f.stored.empty());
  EXPECT_TRUE(f.backend->keys.empty());
  EXPECT_TRUE(f.m->GetView().active.empty());
}

TEST(ManagerTest, PressesAreThrottledAndTheirErrorsKept) {
  Fixture f(Fixture::Keys{{"window", "Ctrl+Alt+W"}, {"tun", "Ctrl+Alt+T"}});
  f.m->Start();
  // at() throws for a key that is not registered, so a press on a missing binding cannot pass
  // unnoticed.
  auto press = [&](const char* k) { f.backend->keys.at(k)(); };
  press("Ctrl+Alt+W");
  f.clock += 300ms;
  press("Ctrl+Alt+W");  // too soon
  // The presses fall at 10000, 10300 and 10500 ms. The third is 500 ms after the one that ran but
  // only 200 ms after the dropped one, so a dropped press must not restart the wait.
  f.clock += 200ms;
  press("Ctrl+Alt+W");
  EXPECT_EQ(f.runs, (std::vector<std::string>{"window", "window"}));
  // Same clock reading as the last window press: the wait is kept per action.
  press("Ctrl+Alt+T");
  View v = f.m->GetView();
  EXPECT_EQ(v.action_errors.at("tun"), "no helper");
  EXPECT_EQ(v.warnings.at("tun"), std::vector<std::string>{"a warning"});
  f.m->Stop();
  // Long enough that throttling cannot be what drops the next press.
  f.clock += 1s;
  press("Ctrl+Alt+W");
  EXPECT_EQ(f.runs.size(), 3u);  // dropped after Stop
  EXPECT_EQ(f.m->Set("window", "Ctrl+Alt+Z").error().message, "global shortcuts are not available in this session");
}

TEST(ManagerTest, WithoutBackendNothingIsAvailable) {
  // The save and run callbacks are empty too, so nothing here may reach them.
  Manager m(nullptr, "linux", std::nullopt, nullptr, nullptr);
  m.Start();
  EXPECT_FALSE(m.GetView().supported);
  EXPECT_FALSE(m.GetView().ready);
  EXPECT_EQ(m.Set("window", "Ctrl+Alt+W").error().message, "global shortcuts are not available in this session");
}

}  // namespace
}  // namespace ostrel::hotkey
