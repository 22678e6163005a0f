#include <gtest/gtest.h>

#include <filesystem>

#include <memory>
#include <string>
#include <vector>

#include "internal/cli/hosting_fixture_test.h"
#include "internal/cli/hosting_parts.h"
#include "internal/cli/output.h"
#include "internal/daemon/web/web.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::cli {
namespace {

using proxycore::prototest::TempDir;
using testing::Flags;
using testing::InputPipe;
using testing::Render;
using testing::RunIn;

// Loopback hosts and a bare name without a port get http, other listen addresses https. A wildcard
// or empty host is no address a browser can open, so a placeholder takes its place and the port is
// kept.
TEST(WebURLTest, BrowserAddressOfAListenAddress) {
  struct Case {
    std::string addr;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0:9099", "https://<this server's address>:9099/"},
      {"[::]:9099", "https://<this server's address>:9099/"},
      {":9099", "https://<this server's address>:9099/"},
      {"192.168.1.5:9099", "https://192.168.1.5:9099/"},
      {"127.0.0.1:9099", "http://127.0.0.1:9099/"},
      {"[::1]:9099", "http://[::1]:9099/"},
      {"localhost:9099", "http://localhost:9099/"},
      {"router", "http://router/"},
  };
  for (const auto& c : cases) EXPECT_EQ(WebURL(c.addr), c.want) << c.addr;
}

// A planner that records what it was asked and answers like the real one:
// a LAN web address without a password stops planning.
class FakePlanner : public ServerPlanner {
 public:
  bool root = false;
  bool systemd = true;
  bool installed = false;
  // Stands for a password set by an earlier install, which lets a LAN address be planned without a
  // new one.
  bool password_stored = false;
  // When not empty, Execute fails and names this step.
  std::string fail_step;
  // Holds the requests in call order, so its size tells how many times the command planned.
  std::vector<ServerInstallRequest> requests;
  // Counts calls to Execute, including those that fail.
  int executed = 0;

  bool Root() override { return root; }
  bool Systemd() override { return systemd; }
  ServerPlanned PlanInstall(const ServerInstallRequest& r) override {
    requests.push_back(r);
    ServerPlanned out;
    auto& p = out.plan;
    p.config = {r.config.bin.empty() ? "/usr/local/bin/ostrel" : r.config.bin,
                r.config.home.empty() ? "/var/lib/ostrel" : r.config.home,
                r.config.user.empty() ? "ostrel" : r.config.user,
                r.config.web_addr.empty() ? "0.0.0.0:9099" : r.config.web_addr};
    p.upgrade = installed;
    const bool lan = !daemon::web::WebAddrIsLoopback(p.config.web_addr);
    // The config is filled in before this return, so the caller can name the address in its
    // message even though planning stopped.
    if (lan && r.password.empty() && !password_stored) {
      out.error = failure::Error{std::string(kWebPasswordNeeded),
                                 "the web UI listens beyond this machine, so it needs a password", {}};
      return out;
    }
    p.password_set = !r.password.empty() || password_stored;
    p.steps = {{"create user", "ostrel"}, {"copy binary", p.config.bin}};
    // Added for a new password only; a stored one counts as set but needs no step.
    if (!r.password.empty()) p.steps.push_back({"set web password", p.config.home + "/web-password"});
    p.steps.push_back({installed ? "restart" : "enable and start", "ostrel.service"});
    // Ends in a blank line on purpose: the expected dry-run text keeps a single newline after the
    // unit.
    p.unit = "[Unit]\nDescription=Ostrel\n\n";
    if (lan) p.warnings.push_back("the web UI is served over the LAN");
    return out;
  }
  failure::Result<ServerPlan> PlanUninstall(bool purge) override {
    // Uninstall planning fails here, before a plan exists, so Execute is not reached.
    if (!installed) return failure::Fail("no Ostrel service is installed (/etc/systemd/system/ostrel.service)");
    ServerPlan p;
    // The empty detail of the second step exercises the renderer's padding.
    p.steps = {{"stop and disable", "ostrel.service"}, {"remove unit", ""}};
    if (!purge) p.warnings.push_back("the data folder and the user are left in place");
    return p;
  }
  failure::Status Execute(const ServerPlan& plan) override {
    ++executed;
    if (!fail_step.empty()) {
      // Pairs the chosen step name with the first step's detail. With fail_step "copy binary" and
      // a first step of {"create user", "ostrel"}, the text is "copy binary (ostrel): permission
      // denied". The plan must have at least one step.
      return failure::Fail(fail_step + " (" + plan.steps.front().detail + "): permission denied");
    }
    return failure::Ok();
  }
  failure::Result<ServerStatus> GetStatus() override { return ServerStatus{}; }
};

// Puts the fake planner behind the server commands for one test. GoogleTest builds a new fixture
// for each test, so switches and records start from their defaults.
class ServerCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = ServerSystem;
    // The hook holds a copy of the shared pointer, so the command acts on the same object whose
    // fields the test sets and reads.
    ServerSystem = [p = planner_] { return p; };
  }
  // The hook is global; without this, RealMachineWithoutTheUnit could be answered by a fake.
  void TearDown() override { ServerSystem = saved_; }

  api::Result<Value> Run(std::string_view name, const Flags& flags, int stdin_fd = -1) {
    return RunIn(dir_.path().string(), name, flags, stdin_fd);
  }

  std::shared_ptr<FakePlanner> planner_ = std::make_shared<FakePlanner>();
  std::function<std::shared_ptr<ServerPlanner>()> saved_;
  TempDir dir_;
};

TEST_F(ServerCommandTest, DryRunWithoutRootPlansWithAStandInPassword) {
  auto v = Run("server install", {{"dry-run", "true"}});
  ASSERT_TRUE(v) << v.error().message;
  // The first plan has no password and stops, as the default address is on the LAN. The second
  // passes "-" so that the plan can be completed and shown without asking for a real password.
  ASSERT_EQ(planner_->requests.size(), 2u);
  EXPECT_EQ(planner_->requests[0].password, "");
  EXPECT_EQ(planner_->requests[1].password, "-");
  EXPECT_FALSE(planner_->requests[1].exe.empty());
  // Neither root nor execution is needed to show a plan.
  EXPECT_EQ(planner_->executed, 0);
  const auto& j = v->json();
  EXPECT_EQ(j["action"], "install");
  EXPECT_EQ(j["dry_run"], true);
  EXPECT_EQ(j["done"], false);
  // Details line up 19 characters after the step name begins: the longest names here have 16,
  // followed by three spaces. "create user" has 11 and so gets eight spaces. The last warning is
  // the command's own, as the fake planner adds just the LAN one.
  EXPECT_EQ(Render(HumanServerResult, *v),
            "Install would (dry run):\n"
            "  create user        ostrel\n"
            "  copy binary        /usr/local/bin/ostrel\n"
            "  set web password   /var/lib/ostrel/web-password\n"
            "  enable and start   ostrel.service\n"
            "\n/etc/systemd/system/ostrel.service:\n[Unit]\nDescription=Ostrel\n"
            "\nwarning: the web UI is served over the LAN\n"
            "\nwarning: install asks for the web password (or reads it with --password-stdin)\n");
}

TEST_F(ServerCommandTest, RootInstallFromAPipeNeedsPasswordStdin) {
  planner_->root = true;
  // A pipe is no terminal, so the command cannot ask. Without --password-stdin it must refuse
  // rather than read the pipe.
  InputPipe in("");
  auto v = Run("server install", {}, in.fd());
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().code, "invalid");
  // The address comes from the plan returned with the error, since no --web-addr was given.
  EXPECT_EQ(v.error().message, "the web UI on 0.0.0.0:9099 needs a password, and none is set");
  EXPECT_EQ(v.error().reason_code, "server.password_required");
  EXPECT_EQ(v.error().suggestion,
            "pass it on stdin: printf '%s\\n' \"$PW\" | sudo ostrel server install --password-stdin; or use "
            "--web-addr 127.0.0.1:9099 (SSH tunnel or reverse proxy)");
  EXPECT_EQ(planner_->executed, 0);
}

TEST_F(ServerCommandTest, RealInstallAndUpgradeRunThePlan) {
  planner_->root = true;
  planner_->installed = true;
  // The line ending must be dropped and the inner spaces kept, giving "web secret 1".
  InputPipe in("web secret 1\n");
  auto v = Run("server install", {{"password-stdin", "true"}, {"web-addr", "0.0.0.0:9099"}}, in.fd());
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(planner_->requests.at(0).password, "web secret 1");
  EXPECT_EQ(planner_->executed, 1);
  const auto& j = v->json();
  // The planner's upgrade flag, set here because a service is already installed, changes the
  // action's name.
  EXPECT_EQ(j["action"], "upgrade");
  EXPECT_EQ(j["done"], true);
  // The unit text belongs to a dry run; after a real run both the JSON and the text leave it out.
  EXPECT_FALSE(j.contains("unit"));
  EXPECT_FALSE(j.contains("dry_run"));
  const std::string text = Render(HumanServerResult, *v);
  EXPECT_TRUE(text.starts_with("Upgrade:\n")) << text;
  EXPECT_NE(text.find("\nOstrel runs as ostrel.service. Open the web UI at https://<this server's address>:9099/ "
                      "and sign in with the web password.\n"
                      "Logs: journalctl -u ostrel -f    CLI: sudo -u ostrel /usr/local/bin/ostrel --home "
                      "/var/lib/ostrel status\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("[Unit]"), std::string::npos);
}

TEST_F(ServerCommandTest, RefusalsAndFailures) {
  struct Case {
    std::string name;
    bool root;
    bool systemd;
    bool installed;
    std::string fail_step;
    Flags flags;
    std::string code;
    std::string message;
  };
  // Shared by install and uninstall: both name the same way to run the service without systemd.
  const std::string no_systemd =
      "this system does not run systemd; start `ostrel --home <dir> daemon run --web-addr <address:port>` with your "
      "init system instead";
  // The install rows use a loopback address, so a missing password cannot hide the refusal being
  // tested. The fourth row shows that uninstall is refused without systemd even as a dry run,
  // where install merely warns.
  const Case cases[] = {
      {"server install", false, true, false, "", {{"web-addr", "127.0.0.1:9099"}}, "unauthorized",
       "installing a system service needs root"},
      {"server uninstall", false, true, true, "", {}, "unauthorized", "installing a system service needs root"},
      {"server install", true, false, false, "", {{"web-addr", "127.0.0.1:9099"}}, "invalid", no_systemd},
      {"server uninstall", true, false, true, "", {{"dry-run", "true"}}, "invalid", no_systemd},
      {"server uninstall", true, true, false, "", {}, "invalid",
       "no Ostrel service is installed (/etc/systemd/system/ostrel.service)"},
      {"server install", true, true, false, "copy binary", {{"web-addr", "127.0.0.1:9099"}}, "invalid",
       "copy binary (ostrel): permission denied"},
  };
  for (const auto& c : cases) {
    // One planner serves all rows, so each switch is set on every pass and nothing carries over
    // from the row before.
    planner_->root = c.root;
    planner_->systemd = c.systemd;
    planner_->installed = c.installed;
    planner_->fail_step = c.fail_step;
    auto v = Run(c.name, c.flags);
    ASSERT_FALSE(v) << c.name << " " << c.message;
    EXPECT_EQ(v.error().code, c.code) << c.message;
    EXPECT_EQ(v.error().message, c.message);
    // The hint about the options is expected for "invalid" errors; for a missing root the
    // suggestion is not compared.
    if (c.code == api::kInvalid) {
      EXPECT_EQ(v.error().suggestion, "`ostrel server install --help` shows the options and an example");
    }
  }
}

TEST_F(ServerCommandTest, DryRunWithoutSystemdOnlyWarns) {
  planner_->systemd = false;
  auto v = Run("server install", {{"dry-run", "true"}, {"web-addr", "127.0.0.1:9099"}});
  ASSERT_TRUE(v) << v.error().message;
  // A loopback address needs no password, so the first plan is complete and no second request
  // follows.
  EXPECT_EQ(planner_->requests.size(), 1u);
  const auto& w = v->json()["warnings"];
  // The missing systemd is the sole warning: loopback brings neither the LAN warning nor the
  // password one.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_TRUE(w[0].get<std::string>().starts_with("this system does not run systemd"));
}

TEST_F(ServerCommandTest, UninstallKeepsDataWithoutPurge) {
  planner_->root = true;
  planner_->installed = true;
  // Without --purge the planner is asked to keep the data, which shows up as the warning at the
  // end of the text.
  auto v = Run("server uninstall", {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(planner_->executed, 1);
  // The spaces after "remove unit" are the column padding in front of its empty detail, so they
  // must stay in the expected text.
  EXPECT_EQ(Render(HumanServerResult, *v),
            "Uninstall:\n"
            "  stop and disable   ostrel.service\n"
            "  remove unit        \n"
            "\nOstrel's service is removed.\n"
            "\nwarning: the data folder and the user are left in place\n");
}

TEST(ServerStatusTest, TextLayouts) {
  ServerStatus st;
  st.installed = true;
  st.bin = "/usr/local/bin/ostrel";
  st.home = "/var/lib/ostrel";
  st.user = "ostrel";
  st.web_addr = "0.0.0.0:9099";
  st.active = "active";
  st.enabled = "enabled";
  st.version = "v0.3.29";
  st.tls_fingerprint = "AB:CD";
  // The password line is the one part that varies between the cases, so the text before and after
  // it is built once.
  const std::string head =
      "service    ostrel.service (active, enabled)\n"
      "web UI     https://<this server's address>:9099/\n"
      "tls cert   SHA-256 AB:CD\n";
  const std::string tail =
      "home       /var/lib/ostrel (user ostrel)\n"
      "binary     /usr/local/bin/ostrel (v0.3.29)\n";
  struct Case {
    std::optional<bool> password_set;
    std::string line;
  };
  // An unset value means the password state could not be read, which must not be shown as "not
  // set". A false value also prints the full command that sets one, built from the user, binary
  // and home in the record.
  const Case cases[] = {
      {std::nullopt, "password   unknown (run with sudo to see)\n"},
      {true, "password   set\n"},
      {false,
       "password   not set: nobody can sign in (sudo -u ostrel /usr/local/bin/ostrel --home /var/lib/ostrel web "
       "password)\n"},
  };
  for (const auto& c : cases) {
    st.password_set = c.password_set;
    EXPECT_EQ(Render(HumanServerStatus, Value::Of(st)), head + c.line + tail);
  }
  ServerStatus none;
  // "installed" is written even when false, while the other fields are dropped when empty, so a
  // blank record gives this single key.
  EXPECT_EQ(tree::WriteJSON(Value::Of(none).json()), R"({"installed":false})");
  EXPECT_EQ(Render(HumanServerStatus, Value::Of(none)),
            "No Ostrel service is installed (/etc/systemd/system/ostrel.service). Install one: sudo ostrel server "
            "install\n");
}

TEST(ServerStatusTest, RealMachineWithoutTheUnit) {
  // The test looks at the real machine, and its expected answer holds only where the unit file
  // does not exist.
  if (std::filesystem::exists("/etc/systemd/system/ostrel.service")) GTEST_SKIP() << "a server is installed here";
  TempDir dir;
  // Runs outside the fixture, so ServerSystem is RealServerSystem here.
  auto v = RunIn(dir.path().string(), "server status", {});
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(tree::WriteJSON(v->json()), R"({"installed":false})");
}

}  // namespace
}  // namespace ostrel::cli
