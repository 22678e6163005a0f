/*
 * Tests the helper, version and skill commands through their rows, mostly by the error code,
 * message and suggestion a user would see. The core and the skill installer are reached through
 * process-wide hooks, which the tests replace with fakes and reset afterwards. Helper status is
 * checked both without a helper and against a real remote::Server on a temporary socket. The
 * install and uninstall cases use input that fails for root as well as for an ordinary user, so
 * they leave the machine unchanged.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cli/daemon_run.h"
#include "internal/cli/hosting_fixture_test.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/core/remote/fake_engine_test.h"
#include "internal/core/remote/handler.h"
#include "internal/core/remote/server.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/version/version.h"

namespace ostrel::cli {
namespace {

using proxycore::prototest::TempDir;
using testing::FakeService;
using testing::RunIn;

TEST(HelperStatusTest, NoHelperIsNotAnError) {
  TempDir dir;
  // The pid makes the label specific to this run, so an installed helper is not found by accident.
  const std::string label = "dev.ostrel.helper.test-" + std::to_string(::getpid());
  auto v = RunIn(dir.path().string(), "helper status", {{"label", label}});
  ASSERT_TRUE(v) << v.error().message;
  const auto& j = v->json();
  EXPECT_EQ(j["answering"], false);
  // Only the presence of a text is checked, as its wording is not fixed here.
  EXPECT_FALSE(j["error"].get<std::string>().empty());
  EXPECT_EQ(j["installed"], false);
  EXPECT_EQ(j["label"], label);
  EXPECT_EQ(j["socket"], "/run/" + label + ".sock");
  // These two come from the helper's answer, so they are left out rather than given as false or
  // empty.
  EXPECT_FALSE(j.contains("core_running"));
  EXPECT_FALSE(j.contains("version"));
}

TEST(HelperStatusTest, AnsweringHelperReportsItsCoreAndVersion) {
  TempDir dir;
  const std::string socket = (dir.path() / "helper.sock").string();
  auto engine = std::make_shared<remote::testing::BareEngine>();
  engine->running = true;
  remote::Handler handler(engine, "v9.8.7");
  remote::Server::Options o;
  o.socket = socket;
  auto server = remote::Server::Listen(o, handler.AsServe());
  ASSERT_TRUE(server) << server.error().message;

  // The client dials the temporary socket, yet the expected "socket" below is
  // /run/dev.ostrel.helper.sock: the reported path is derived from the label, not from the
  // connection.
  auto j = HelperStatus(core::Context(), "dev.ostrel.helper", remote::Client::Dial(socket));
  EXPECT_EQ(j["answering"], true);
  EXPECT_EQ(j["core_running"], true);
  EXPECT_EQ(j["version"], "v9.8.7");
  EXPECT_EQ(j["socket"], "/run/dev.ostrel.helper.sock");
  EXPECT_FALSE(j.contains("error"));
  (*server)->Stop();
}

TEST(HelperCommandsTest, HooklessOperationsAnswerUnsupported) {
  TempDir dir;
  auto saved = NewCore;
  // A core is present, so the unsupported answers below must come from the empty skill and MCP
  // hooks.
  NewCore = [] { return std::shared_ptr<core::Core>(std::make_shared<remote::testing::BareEngine>()); };
  struct Case {
    std::string name;
    testing::Flags flags;
  };
  const Case cases[] = {
      {"skill install", {}},
      {"skill show", {}},
      {"mcp", {}},
  };
  for (const auto& c : cases) {
    auto v = RunIn(dir.path().string(), c.name, c.flags);
    ASSERT_FALSE(v) << c.name;
    EXPECT_EQ(v.error().code, "unsupported") << c.name;
    EXPECT_EQ(v.error().message, c.name + " is not available in this build yet");
  }
  // With no core either, helper run fails too, because it falls back to NewCore when NewHelperCore
  // is unset.
  NewCore = nullptr;
  auto run = RunIn(dir.path().string(), "helper run", {});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message, "this build has no proxy core");
  NewCore = saved;
}

TEST(HelperCommandsTest, InstallFailuresAreUnavailable) {
  // An ordinary user is stopped by the missing rights. Root passes that check and is then stopped
  // by owner uid 0, so the expected message depends on who runs the test.
  auto v = RunIn("", "helper install", {{"owner-uid", "0"}, {"label", "dev.ostrel.helper.test-none"}});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "unavailable");
  EXPECT_EQ(v.error().message, ::geteuid() == 0 ? "owner uid is required"
                                                : "installing the Ostrel Helper needs administrator rights");
  EXPECT_EQ(v.error().suggestion,
            "run it with sudo, or turn on enhanced mode in the app (it asks for the administrator password)");
  // The label contains a path, so the command must fail for root as well. The message is not
  // compared.
  auto u = RunIn("", "helper uninstall", {{"label", "../escape"}});
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().code, "unavailable");
  EXPECT_EQ(u.error().suggestion, "run it with sudo");
}

TEST(HelperCommandsTest, HelperRunNeedsAKnownOwner) {
  auto saved = NewCore;
  // With a core available, the run gets as far as looking up the owner.
  NewCore = [] { return std::shared_ptr<core::Core>(std::make_shared<remote::testing::BareEngine>()); };
  // No user has this id.
  auto v = RunIn("", "helper run", {{"owner-uid", "2147483000"}});
  NewCore = saved;
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "bad_request");
  // Only the start is compared; the text after the colon is left open.
  EXPECT_TRUE(v.error().message.starts_with("owner uid 2147483000: ")) << v.error().message;
  EXPECT_EQ(v.error().suggestion, "pass --owner-uid");
}

TEST(HelperCommandsTest, UpdateAsksTheService) {
  // Needed here because svc.Run bypasses RunIn, which would otherwise register the handlers before
  // the table is built.
  testing::UseHosting();
  FakeService svc;
  svc.Answer("POST /v1/helper/install", R"({"version":"v1","running":true})");
  auto v = svc.Run("helper update", {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(svc.Last().Line(), "POST /v1/helper/install");
  EXPECT_EQ(svc.Last().body, "");
  EXPECT_EQ(v->json()["version"], "v1");
}

TEST(VersionTest, AnswersTheProgramVersion) {
  // The empty home shows that version needs no data folder.
  auto v = RunIn("", "version", {});
  ASSERT_TRUE(v);
  auto text = FormatJSON(*v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n  \"version\": \"" + std::string(version::kVersion) + "\"\n}\n");
}

TEST(SkillInstallTest, AgentsSplitAtCommasAndErrorsMapped) {
  std::vector<std::string> seen;
  bool seen_dry = false;
  // Records what the command passes on, then fails in two ways: "broken" gives a plain error and
  // an unknown name gives one with kUnknownAgent. The first bad name ends the loop.
  InstallSkill = [&](const std::string&, const std::vector<std::string>& agents,
                     bool dry) -> failure::Result<tree::Tree> {
    seen = agents;
    seen_dry = dry;
    for (const auto& a : agents) {
      if (a == "broken") return failure::Fail("write /nowhere/SKILL.md: permission denied");
      if (a != "claude" && a != "codex" && a != "all") {
        return failure::Fail("unknown agent " + a + " (claude, codex or all)", kUnknownAgent);
      }
    }
    return tree::Tree::array({{{"agent", "claude"}, {"path", "/h/SKILL.md"}, {"status", "installed"}}});
  };
  TempDir dir;
  auto ok = RunIn(dir.path().string(), "skill install", {{"agent", "claude,codex"}, {"dry-run", "true"}});
  ASSERT_TRUE(ok) << ok.error().message;
  // One flag value, "claude,codex", must arrive as two names in the order given.
  EXPECT_EQ(seen, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_TRUE(seen_dry);
  EXPECT_EQ(ok->json()["dry_run"], true);
  EXPECT_EQ(ok->json()["next"], "start a new agent session so it loads the skill; check with `ostrel status`");
  EXPECT_EQ(ok->json()["skills"][0]["status"], "installed");

  auto unknown = RunIn(dir.path().string(), "skill install", {{"agent", "vim"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "bad_request");
  EXPECT_EQ(unknown.error().message, "unknown agent vim (claude, codex or all)");
  auto broken = RunIn(dir.path().string(), "skill install", {{"agent", "broken"}});
  ASSERT_FALSE(broken);
  // A plain installer failure is reported with the same code as an unknown agent.
  EXPECT_EQ(broken.error().code, "bad_request");
  // The lambda refers to seen and seen_dry on this stack, so the hook must not be called once the
  // test has returned.
  InstallSkill = nullptr;
}

}  // namespace
}  // namespace ostrel::cli
