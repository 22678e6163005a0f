// The enhanced-mode switch through the route table on a service whose
// engine can move into a stand-in helper: the helper's install, and the way
// back to normal mode when the core cannot start in the helper.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "internal/daemon/service.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon {
namespace {

namespace fs = std::filesystem;

// Starts fail while the core is in the helper; `block_save` then puts a
// folder where profile.yaml goes, so the next save fails.
class HelperEngine : public FakeSwitchEngine {
 public:
  // The folder is made during the start, which comes after the first save. So the switch to TUN is
  // saved and the fallback's save is the one that fails.
  failure::Status Start(std::string_view config) override {
    if (remoted && !helper_start_error.empty()) {
      if (!block_save.empty()) {
        fs::remove(block_save);
        // The inner folder keeps the outer one from being empty, so a plain remove cannot clear
        // the way for a save.
        fs::create_directories(block_save / "x");
      }
      return failure::Fail(helper_start_error);
    }
    return FakeSwitchEngine::Start(config);
  }
  std::string helper_start_error;
  fs::path block_save;
};

// A test sets the engine's flags first, then calls Open, then Tun; `s` is null until Open has run.
struct TUNFixture : ::testing::Test {
  TempHome home;
  std::shared_ptr<HelperEngine> engine = std::make_shared<HelperEngine>();
  std::unique_ptr<Service> s;
  int installs = 0;

  // Returns void because the ASSERT macros need that. It rewrites the profile without a TUN key,
  // so a case run in a loop starts in normal mode whatever the last one saved.
  void Open(std::function<failure::Status()> installer, HelperSetup setup = {}) {
    WriteFile(home.path / "profile.yaml", "mode: rule\nrules: [\"MATCH,DIRECT\"]\n");
    ServiceOptions o = FakeOptions(home.path, engine);
    o.install_helper = std::move(installer);
    o.helper_setup = std::move(setup);
    // Short, so that the case of a helper that never answers ends quickly. With 300 ms of sleep
    // between probes, 700 ms leaves room for three at most.
    o.helper_wait = std::chrono::milliseconds(700);
    auto made = Service::New(std::move(o));
    ASSERT_TRUE(made.has_value()) << made.error().message;
    s = std::move(*made);
    // The version can be asked for only once the service exists, so the engine gets it after New.
    engine->version = s->Status().version;
  }
  std::pair<int, tree::Tree> Tun(bool on, bool dry_run = false) {
    tree::Tree body = {{"enabled", on}};
    if (dry_run) body["dry_run"] = true;
    return ServeRoute(*s, "POST", "/v1/tun", "", tree::WriteJSON(body));
  }
  std::vector<std::string> EventTexts() {
    std::vector<std::string> out;
    // An event with a code reads "code: text", one without is the text alone. Saw compares whole
    // strings, so a caller must include the code where there is one.
    for (const auto& e : s->RecordsSlice().Events(50)) out.push_back(e.code.empty() ? e.text : e.code + ": " + e.text);
    return out;
  }
  bool Saw(const std::string& text) {
    for (const auto& e : EventTexts()) {
      if (e == text) return true;
    }
    return false;
  }
};

TEST_F(TUNFixture, ReadyHelperAndAStoppedEngine) {
  // The count must stay at 0: with a ready helper, SetTUN does not reach the installer.
  Open([this] { return ++installs, failure::Ok(); });
  auto [status, body] = Tun(true);
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  EXPECT_EQ(body["summary_code"], "tun.on");
  EXPECT_EQ(body["summary"], "enhanced mode on: every app's traffic goes through Ostrel");
  EXPECT_TRUE(s->CurrentProfile().tun);
  EXPECT_EQ(installs, 0);
  auto [s2, off] = Tun(false);
  ASSERT_EQ(s2, 200) << tree::WriteJSON(off);
  EXPECT_EQ(off["summary"], "enhanced mode off: back to the system proxy");
  EXPECT_FALSE(s->CurrentProfile().tun);
}

TEST_F(TUNFixture, InstallsAMissingHelperFirst) {
  engine->ready = false;
  Open([this] {
    ++installs;
    // The installer itself makes the helper ready, so the first probe after it succeeds and the
    // wait loop ends at once.
    engine->ready = true;
    return failure::Ok();
  });
  auto [status, body] = Tun(true);
  ASSERT_EQ(status, 200) << tree::WriteJSON(body);
  EXPECT_EQ(installs, 1);
  EXPECT_TRUE(Saw("Ostrel Helper installed and answering"));
  EXPECT_TRUE(s->CurrentProfile().tun);

  // A dry run never installs.
  engine->ready = false;
  // Turning off first makes the dry run ask for a real change. Both calls succeed with the helper
  // gone, because neither looks at its state.
  EXPECT_EQ(Tun(false).first, 200);
  EXPECT_EQ(Tun(true, true).first, 200);
  EXPECT_EQ(installs, 1);
}

TEST_F(TUNFixture, InstallFailures) {
  struct Case {
    std::string failure;  // the installer's; empty: it succeeds but the helper never answers
    int status;
    std::string message, suggestion, reason;
  };
  // The first failure carries a prefix that the expected message lacks, which covers the wrapped
  // form in Names. The third is unknown, so its text comes back unchanged and without a reason
  // code.
  const Case cases[] = {
      {"install: restarting with administrator rights", 503, "restarting with administrator rights",
       "Ostrel is restarting with administrator rights", "admin.restarting"},
      {"administrator rights were not granted", 503, "administrator rights were not granted",
       "enhanced mode needs administrator rights; nothing changed", "admin.cancelled"},
      {"pkexec: not found", 503, "pkexec: not found", "try again; your system asks for the administrator password", ""},
      {"", 503, "the Ostrel Helper was installed but does not answer",
       "check `ostrel helper status`; reinstalling may help", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    engine->ready = false;
    // The failure text is copied into the lambda, and the written return type gives both returns
    // one type.
    Open([f = c.failure]() -> failure::Status {
      if (f.empty()) return failure::Ok();
      return failure::Fail(f);
    });
    auto [status, body] = Tun(true);
    EXPECT_EQ(status, c.status) << tree::WriteJSON(body);
    EXPECT_EQ(body["message"], c.message);
    EXPECT_EQ(body["suggestion"], c.suggestion);
    // A missing reason code is read as an empty string, so the cases without one can share the
    // check.
    EXPECT_EQ(body.contains("reason_code") ? body["reason_code"].get<std::string>() : "", c.reason);
    EXPECT_FALSE(s->CurrentProfile().tun);
    // The service is destroyed before the next round opens another one on the same folder.
    s.reset();
  }
}

TEST_F(TUNFixture, NoInstallerNamesTheHelperCommand) {
  engine->ready = false;
  // A null installer makes an empty std::function, which sends InstallHelper to its hint. Mode
  // "run" picks the wording that says to keep the command running.
  Open(nullptr, HelperSetup{.command = "sudo ostrel helper run", .mode = "run"});
  auto [status, body] = Tun(true);
  EXPECT_EQ(status, 501) << tree::WriteJSON(body);
  EXPECT_EQ(body["message"], "the Ostrel Helper is not running, and this Ostrel cannot install it itself");
  EXPECT_EQ(body["suggestion"], "run `sudo ostrel helper run` in a terminal and keep it running, then try again");
}

TEST_F(TUNFixture, FallsBackToNormalMode) {
  struct Case {
    std::string start_error, suggestion;
  };
  const Case cases[] = {
      {"listen udp 0.0.0.0:53: bind: address already in use",
       "another program answers DNS on this computer's port 53 (another Ostrel in enhanced mode, or a VPN or DNS "
       "tool): turn its enhanced/TUN mode or DNS server off and try again"},
      {"tun: operation not permitted",
       "Ostrel went back to normal mode; `ostrel event list` and the helper log say more"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_error);
    // A new engine for each case, so that the running and remoted state of the last one does not
    // carry over.
    engine = std::make_shared<HelperEngine>();
    engine->helper_start_error = c.start_error;
    Open([] { return failure::Ok(); });
    // The core must run before the switch: the failure under test is the reload's, and the
    // fallback restarts only a core that was running.
    ASSERT_EQ(ServeRoute(*s, "POST", "/v1/core/start", "", "{}").first, 200);
    auto [status, body] = Tun(true);
    EXPECT_EQ(status, 503) << tree::WriteJSON(body);
    // The first failure is the transaction's: the reload's.
    EXPECT_EQ(body["message"], "enhanced mode could not start: reload: " + c.start_error);
    EXPECT_EQ(body["suggestion"], c.suggestion);
    EXPECT_EQ(body["retryable"], true);
    EXPECT_FALSE(s->CurrentProfile().tun);
    EXPECT_TRUE(engine->Running());
    // Running alone would not show the way back; the core must also have left the helper.
    EXPECT_FALSE(engine->remoted.load());
    EXPECT_TRUE(Saw("tun.failed: enhanced mode could not start (reload: " + c.start_error + "); back to normal mode"));
    s.reset();
  }
}

TEST_F(TUNFixture, AFailedFallbackIsReportedAsSuch) {
  engine->helper_start_error = "tun: operation not permitted";
  // The same path that Open writes and the service saves to.
  engine->block_save = home.path / "profile.yaml";
  Open([] { return failure::Ok(); });
  ASSERT_EQ(ServeRoute(*s, "POST", "/v1/core/start", "", "{}").first, 200);
  auto [status, body] = Tun(true);
  EXPECT_EQ(status, 503) << tree::WriteJSON(body);
  const std::string message = body["message"].get<std::string>();
  // Only the start is compared, since the rest is the save's own error text, which can differ
  // between systems.
  EXPECT_TRUE(message.starts_with(
      "enhanced mode could not start: reload: tun: operation not permitted; going back to normal mode failed too: "))
      << message;
  EXPECT_EQ(body["suggestion"],
            "enhanced mode is still on in the profile: run `ostrel tun off`, then check `ostrel event list` and the "
            "helper log");
  EXPECT_TRUE(s->CurrentProfile().tun);
  bool reported = false;
  for (const std::string& e : EventTexts()) {
    // The two events exclude each other: "tun.failed" says normal mode is back, which would be
    // untrue here.
    EXPECT_FALSE(e.starts_with("tun.failed:")) << e;
    reported = reported || e.starts_with("tun.fallback_failed: enhanced mode could not start (reload: tun: operation "
                                         "not permitted), and going back to normal mode failed (");
  }
  EXPECT_TRUE(reported);
  // The path is now a folder with a child, which a plain remove would refuse.
  fs::remove_all(home.path / "profile.yaml");
}

}  // namespace
}  // namespace ostrel::daemon
