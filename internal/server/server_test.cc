/*
 * Checks how a systemd service install is planned, carried out and reported, mostly against a
 * machine held in memory. Tests seed RecordingSystem with files, folders, users and command
 * outputs, ask for a plan or a status, and compare the steps or the recorded operations with exact
 * text. Execute runs a plan on the same object, but many operations are recorded without changing
 * its state, so a test that goes on to a second plan fills in the missing effects itself. The
 * RealSystem tests work on temporary folders to check locking and ownership on a real file system.
 */
#include "internal/server/server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <thread>
#include <set>

#include "internal/helper/run.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::server {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

// A machine in memory that records what a plan does to it.
class RecordingSystem : public System {
 public:
  // Files and folders are kept apart, so a home that is only in `dirs` exists but cannot be read
  // with ReadFile.
  bool Exists(const std::string& p) override { return files.contains(p) || dirs.contains(p); }
  failure::Status InstallBinary(const std::string& s, const std::string& t) override { return Did("install " + s + " " + t); }
  failure::Status MakeHome(const std::string& f, const std::string& u) override {
    // Only the folder is entered. No marker file appears in `files`, so a test that needs one adds
    // it.
    dirs.insert(f);
    return Did("home " + f + " " + u);
  }
  failure::Result<std::string> ReadFile(const std::string& p) override {
    if (!files.contains(p)) return failure::Fail("open " + p + ": no such file or directory");
    return files[p];
  }
  // Removals are recorded and nothing more: the path stays in `files` or `dirs`, and a later plan
  // would still see it.
  failure::Status Remove(const std::string& p) override { return Did("remove " + p); }
  failure::Status RemoveAll(const std::string& p) override { return Did("remove-all " + p); }
  bool Root() override { return root; }
  // Joins the command into one line and uses that line as the key, first against `fail_run` and
  // then in `outputs`. An unknown command succeeds with empty output, so a test seeds only the
  // answers it reads.
  failure::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    // Recorded before the failure check, so a failing command still shows up in `ran`.
    ran.push_back(line);
    if (line == fail_run) return failure::Fail("Failed to enable unit: Unit file ostrel.service does not exist.");
    if (auto it = outputs.find(line); it != outputs.end()) return it->second;
    return std::string();
  }
  failure::Status SetWebPassword(const std::string& h, const std::string&) override { return Did("password " + h); }
  bool Systemd() override { return systemd; }
  bool UserExists(const std::string& u) override { return users.contains(u); }
  // The mode is recorded in decimal: 0644 would appear as 420.
  failure::Status WriteFile(const std::string& p, const std::string& d, int mode) override {
    files[p] = d;
    return Did("write " + p + " " + std::to_string(mode));
  }
  // A folder counts as empty unless it is listed in `full_dirs`, even one that does not exist.
  bool EmptyDir(const std::string& p) override { return !full_dirs.contains(p); }
  bool TrustedProgram(const std::string& p) override { return !untrusted.contains(p); }

  // Records one operation and reports success. Its order in `ran` is the order of execution.
  failure::Status Did(std::string what) {
    ran.push_back(std::move(what));
    return {};
  }

  std::map<std::string, std::string> files;
  // An entry in `dirs` or `users` makes the matching query answer true; one in `full_dirs` or
  // `untrusted` makes it answer false.
  std::set<std::string> dirs, full_dirs, users, untrusted;
  // Keyed by the whole command line as Run builds it, such as "systemctl is-active
  // ostrel.service".
  std::map<std::string, std::string> outputs;
  std::vector<std::string> ran;
  std::string fail_run;
  bool root = true, systemd = true;
};

// Flattens each step to "what | detail", so one assertion compares a whole plan, order included.
std::vector<std::string> Steps(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.steps) out.push_back(s.what + " | " + s.detail);
  return out;
}

// Each case changes at most one field of the default configuration; an empty `want` stands for a
// valid one. Close pairs show the borders: /var/lib is refused while /var/lib/ostrel2 passes, and
// "Ostrel" is refused while "_svc-1" passes.
TEST(ServerValidateTest, Table) {
  const Config d = Default();
  struct Case {
    Config c;
    std::string want;
  };
  // Takes a pointer to a member, so one helper builds the cases for all the string fields.
  auto with = [&](auto field, std::string v) {
    Config c = d;
    c.*field = std::move(v);
    return c;
  };
  const Case cases[] = {
      {d, ""},
      {with(&Config::home, "/var/lib/"), "--home must be a clean absolute path without spaces or quotes: \"/var/lib/\""},
      {with(&Config::home, "/var/lib"), "--home /var/lib is a system folder; use a folder of its own, such as /var/lib/ostrel"},
      {with(&Config::home, "/var/lib/ostrel2"), ""},
      {with(&Config::bin, "/opt/my ostrel"), "--bin must be a clean absolute path without spaces or quotes: \"/opt/my ostrel\""},
      {with(&Config::bin, "ostrel"), "--bin must be a clean absolute path without spaces or quotes: \"ostrel\""},
      {with(&Config::user, "root"), "--user must be a system user name other than root: \"root\""},
      {with(&Config::user, "Ostrel"), "--user must be a system user name other than root: \"Ostrel\""},
      {with(&Config::user, std::string(33, 'a')), "--user must be a system user name other than root: \"" + std::string(33, 'a') + "\""},
      {with(&Config::user, "_svc-1"), ""},
      {with(&Config::web_addr, "eth0:9099"), ""},
      {with(&Config::web_addr, "[::1]:9099"), ""},
      {with(&Config::web_addr, "0.0.0.0"), "--web-addr must be address:port or interface:port: \"0.0.0.0\""},
  };
  for (const auto& c : cases) {
    auto got = c.c.Validate();
    EXPECT_EQ(got ? std::string() : got.error().message, c.want);
  }
  EXPECT_TRUE(Loopback("127.0.0.1:9099"));
  EXPECT_TRUE(Loopback("localhost:1"));
  EXPECT_TRUE(Loopback("[::1]:1"));
  // An empty host and an interface name both count as not loopback, just like the wildcard
  // address.
  EXPECT_FALSE(Loopback(":9099"));
  EXPECT_FALSE(Loopback("eth0:9099"));
  EXPECT_FALSE(Loopback("0.0.0.0:9099"));
}

// Unit and ParseUnit must undo each other for the fields compared here. Percent signs are the hard
// part, because systemd expands % specifiers in unit files: /opt/o%n is written as /opt/o%%n and
// must come back with a single one.
TEST(ServerUnitTest, WrittenAndReadBack) {
  Config c{"/opt/o%n/ostrel", "/var/lib/ostrel%h", "ostrel", "127.0.0.1:9099"};
  const std::string u = Unit(c);
  EXPECT_EQ(u.substr(0, kOwnershipMark.size() + 1), std::string(kOwnershipMark) + "\n");
  // The fixed length makes an accidental edit of the mark show up here if it changes the size.
  EXPECT_EQ(kOwnershipMark.size(), 75u);
  EXPECT_NE(u.find("\nExecStart=/opt/o%%n/ostrel --home /var/lib/ostrel%%h daemon run --web-addr 127.0.0.1:9099 --server\n"),
            std::string::npos)
      << u;
  EXPECT_NE(u.find("\nReadWritePaths=/var/lib/ostrel%%h\n"), std::string::npos);
  auto back = ParseUnit(u);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bin, c.bin);
  EXPECT_EQ(back->home, c.home);
  EXPECT_EQ(back->web_addr, c.web_addr);
  // The mark counts only as the very first line, and it is not enough alone: a marked unit without
  // the needed values is refused too.
  EXPECT_FALSE(ParseUnit("[Unit]\n" + u));
  EXPECT_FALSE(ParseUnit(std::string(kOwnershipMark) + "\n[Service]\nUser=x\n"));
}

// Has systemd's own checker read the generated unit. The program and the home are created first,
// because the checker also looks at whether the ExecStart program exists and is executable.
TEST(ServerUnitTest, SystemdAnalyzeAcceptsIt) {
  if (!fs::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir dir;
  const std::string bin = dir.Write("ostrel", "#!/bin/sh\n");
  ::chmod(bin.c_str(), 0755);
  Config c{bin, (dir.path() / "home").string(), "daemon", "127.0.0.1:9099"};
  fs::create_directories(c.home);
  const std::string unit = dir.Write("ostrel.service", Unit(c));
  auto r = helper::RunTool("systemd-analyze", {"verify", "--man=no", unit}, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok()) << r.Problem() << "\n" << r.output;
  // Complaints can be printed without a failing exit code, so the output must not name the unit
  // either.
  EXPECT_EQ(r.output.find("ostrel.service:"), std::string::npos) << r.output;
}

// Takes one machine through a first install, its execution and an upgrade. The order matters: the
// second plan finds the unit that Execute wrote into `files`.
TEST(ServerPlanTest, FreshInstallOnLoopbackThenUpgrade) {
  RecordingSystem sys;
  // Lets the useradd command below name this file as the login shell.
  sys.files["/usr/sbin/nologin"] = "";
  auto first = PlanInstall(sys, InstallRequest{{}, "/tmp/ostrel", ""});
  ASSERT_FALSE(first.error) << first.error->message;
  // With the default loopback address, a missing password is neither an error nor a warning.
  EXPECT_EQ(first.plan.config.web_addr, "127.0.0.1:9099");
  EXPECT_TRUE(first.plan.warnings.empty());
  EXPECT_FALSE(first.plan.upgrade);
  EXPECT_EQ(Steps(first.plan),
            (std::vector<std::string>{"create user | ostrel (system user, no login)",
                                      "prepare home | /var/lib/ostrel (0700, owned by ostrel)",
                                      "install binary | /tmp/ostrel \u2192 /usr/local/bin/ostrel",
                                      "write unit | /etc/systemd/system/ostrel.service",
                                      "reload systemd | systemctl daemon-reload",
                                      "enable | systemctl enable ostrel.service",
                                      "start | systemctl restart ostrel.service"}));
  ASSERT_TRUE(Execute(sys, first.plan));
  EXPECT_EQ(sys.ran.front(),
            "useradd --system --user-group --home-dir /var/lib/ostrel --no-create-home --shell /usr/sbin/nologin ostrel");
  EXPECT_EQ(sys.ran.back(), "systemctl restart ostrel.service");

  // Execute recorded the useradd command but created no user. The user, the home's marker and its
  // contents are added here, so that the machine looks like one whose service has run.
  sys.users.insert("ostrel");
  sys.files["/var/lib/ostrel/.ostrel-server-home"] = "";
  sys.full_dirs.insert("/var/lib/ostrel");
  // Only the address is given. The plan fills the empty fields, as the home checked below shows.
  InstallRequest wider{{"", "", "", "eth0:9099"}, "/usr/local/bin/ostrel", ""};
  auto need = PlanInstall(sys, wider);
  ASSERT_TRUE(need.error);
  EXPECT_TRUE(need.error->Is(kNeedPassword));
  // The configuration is filled in even beside the error, so the caller learns which address needs
  // the password.
  EXPECT_EQ(need.plan.config.web_addr, "eth0:9099");
  wider.password = "pw";
  auto up = PlanInstall(sys, wider);
  ASSERT_FALSE(up.error) << up.error->message;
  EXPECT_TRUE(up.plan.upgrade);
  EXPECT_EQ(up.plan.config.home, "/var/lib/ostrel");
  // The user exists now, so the plan starts at the home. The last step is called restart instead
  // of start, though its command is the same.
  EXPECT_EQ(Steps(up.plan).front(), "prepare home | /var/lib/ostrel (0700, owned by ostrel)");
  EXPECT_EQ(Steps(up.plan).back(), "restart | systemctl restart ostrel.service");
  ASSERT_EQ(up.plan.warnings.size(), 1u);
  EXPECT_NE(up.plan.warnings[0].find("HTTPS"), std::string::npos);
}

// Covers plans that are refused and one that stops halfway. A unit without the ownership mark
// blocks install and uninstall alike, and status counts it as not installed.
TEST(ServerPlanTest, RefusalsAndFailingStep) {
  RecordingSystem sys;
  sys.files[std::string(kUnitPath)] = "[Unit]\nDescription=someone else's\n";
  auto foreign = PlanInstall(sys, InstallRequest{{}, "/x", ""});
  ASSERT_TRUE(foreign.error);
  EXPECT_EQ(foreign.error->message,
            "/etc/systemd/system/ostrel.service exists and was not written by Ostrel; remove or rename it first");
  auto un = PlanUninstall(sys, true);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().message, "/etc/systemd/system/ostrel.service was not written by Ostrel; it is left alone");
  EXPECT_FALSE(GetStatus(sys).installed);
  sys.files.clear();
  EXPECT_EQ(PlanUninstall(sys, false).error().message,
            "no Ostrel service is installed (/etc/systemd/system/ostrel.service)");

  // A folder that is already somebody's is never taken over.
  sys.full_dirs.insert("/home/alice");
  auto alice = PlanInstall(sys, InstallRequest{{"", "/home/alice", "", ""}, "/x", ""});
  ASSERT_TRUE(alice.error);
  EXPECT_EQ(alice.error->message.rfind("--home /home/alice is a folder with files that install did not make", 0), 0u);
  sys.root = false;  // a dry run cannot see into it, and shows the plan
  EXPECT_FALSE(PlanInstall(sys, InstallRequest{{"", "/home/alice", "", ""}, "/x", ""}).error);
  sys.root = true;

  // The command fails when it is run, not when it is planned, so PlanInstall still succeeds.
  sys.fail_run = "systemctl enable ostrel.service";
  auto plan = PlanInstall(sys, InstallRequest{{}, "/x", ""});
  ASSERT_FALSE(plan.error);
  auto ran = Execute(sys, plan.plan);
  ASSERT_FALSE(ran);
  // The step's name and detail are put before the tool's own message, so the reader sees which
  // step failed.
  EXPECT_EQ(ran.error().message,
            "enable (systemctl enable ostrel.service): Failed to enable unit: Unit file ostrel.service does not exist.");
  // Enabling comes before starting, so the restart command must not have been reached.
  EXPECT_NE(sys.ran.back(), "systemctl restart ostrel.service");
}

// `marked` says whether the home holds the marker file. A home is removed only if purge is asked
// for and the marker is there, and /srv is kept even then. Without purge the user stays as well.
TEST(ServerPlanTest, UninstallRemovesOnlyWhatInstallMade) {
  struct Case {
    std::string home;
    bool marked;
    bool purge;
    std::vector<std::string> want;
  };
  const std::vector<std::string> base = {"stop and disable | systemctl disable --now ostrel.service",
                                         "remove unit | /etc/systemd/system/ostrel.service",
                                         "reload systemd | systemctl daemon-reload",
                                         "remove binary | /usr/local/bin/ostrel"};
  // Purge steps follow the common ones, so an expected list is the base plus a tail.
  auto plus = [&](std::vector<std::string> more) {
    auto v = base;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      {"/var/lib/ostrel", true, true,
       plus({"remove home | /var/lib/ostrel (profile, subscriptions, web password)", "remove user | ostrel"})},
      {"/var/lib/ostrel", true, false, base},
      {"/home/alice", false, true, plus({"remove user | ostrel"})},
      {"/srv", true, true, plus({"remove user | ostrel"})},
  };
  for (const auto& c : cases) {
    RecordingSystem sys;
    sys.users.insert("ostrel");
    sys.files["/usr/local/bin/ostrel"] = "";
    sys.files[std::string(kUnitPath)] = Unit(Config{"/usr/local/bin/ostrel", c.home, "ostrel", "127.0.0.1:9099"});
    if (c.marked) sys.files[c.home + "/.ostrel-server-home"] = "";
    auto plan = PlanUninstall(sys, c.purge);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(Steps(*plan), c.want) << c.home;
    if (!c.purge) EXPECT_EQ(plan->warnings.front().rfind("kept /var/lib/ostrel", 0), 0u);
  }
}

// Status starts the installed program to learn its version. The test checks that the answer is
// used, and that the program is not started once it fails the trust check or lies inside the
// service's home.
TEST(ServerStatusTest, ReportsAndNeverRunsAnUntrustedProgram) {
  RecordingSystem sys;
  sys.files[std::string(kUnitPath)] = Unit(Config{"/usr/local/bin/ostrel", "/var/lib/ostrel", "ostrel", "127.0.0.1:9099"});
  sys.dirs.insert("/var/lib/ostrel");
  sys.outputs["systemctl is-active ostrel.service"] = "active\n";
  sys.outputs["systemctl is-enabled ostrel.service"] = "enabled\n";
  sys.outputs["/usr/local/bin/ostrel version"] = "{\n  \"version\": \"v0.3.29\"\n}\n";
  sys.root = false;
  auto st = GetStatus(sys);
  EXPECT_TRUE(st.installed);
  EXPECT_EQ(st.active, "active");
  EXPECT_EQ(st.enabled, "enabled");
  // Without root the password state is unknown and the field holds no value. As root the same
  // machine gives false, which means known to be unset.
  EXPECT_FALSE(st.password_set.has_value());
  EXPECT_EQ(st.version, "v0.3.29");
  sys.root = true;
  EXPECT_EQ(GetStatus(sys).password_set, false);

  sys.untrusted.insert("/usr/local/bin/ostrel");
  // Cleared so that the loop below sees only commands run after the program was listed as
  // untrusted.
  sys.ran.clear();
  EXPECT_EQ(GetStatus(sys).version, "");
  // A program inside the service's own home is never run either.
  sys.files[std::string(kUnitPath)] =
      Unit(Config{"/var/lib/ostrel/bin/ostrel", "/var/lib/ostrel", "ostrel", "127.0.0.1:9099"});
  GetStatus(sys);
  for (const auto& r : sys.ran) EXPECT_EQ(r.find("ostrel version"), std::string::npos) << r;

  // Plain text is returned without its newline; from JSON only the version member is taken.
  EXPECT_EQ(ParseVersion("ostrel v1.2\n"), "ostrel v1.2");
  EXPECT_EQ(ParseVersion("{\"version\":\"v2\"}"), "v2");
}

// Holds the lock in this thread while another asks for the same file, then checks that the other
// gets it only after the release.
TEST(RealSystemTest, InstallsTakeTurns) {
  TempDir dir;
  const std::string lock = (dir.path() / "install.lock").string();
  auto first = RealSystem::LockInstalls(lock);
  ASSERT_TRUE(first) << first.error().message;
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    auto second = RealSystem::LockInstalls(lock);
    second_held = second.has_value();
  });
  // Gives the other thread time to reach the lock. A slow start leaves the flag false too, so a
  // busy machine does not fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_held.load()) << "a second install waits";
  // Releases the lock. This must come before the join, or the other thread would go on waiting and
  // the test would hang.
  first->reset();
  other.join();
  EXPECT_TRUE(second_held.load());
}

// MakeHome hands a whole tree to another user while running as root. Following a link there would
// give away files outside the home, so the links change owner and their targets must not.
TEST(RealSystemTest, MakeHomeNeverFollowsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  TempDir dir;
  const std::string home = (dir.path() / "home").string();
  const std::string outside = dir.Write("outside", "root's");
  fs::create_directories(home + "/sub");
  std::ofstream(home + "/sub/file") << "x";
  fs::create_symlink(outside, home + "/sub/link");
  fs::create_directory_symlink(dir.path(), home + "/dirlink");
  RealSystem sys;
  ASSERT_TRUE(sys.MakeHome(home, "nobody")) << "";
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "the link's target keeps its owner";
  // `dirlink` points at the folder that holds the home, so its unchanged owner shows that the
  // directory link was not followed either.
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // lstat looks at the link itself, which does get the new owner.
  ASSERT_EQ(::lstat((home + "/sub/link").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat((home + "/sub/file").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(sys.EmptyDir(home));

  // The home itself swapped for a link: refused, nothing outside changes.
  const std::string swapped = (dir.path() / "swapped").string();
  fs::create_directory_symlink(dir.path(), swapped);
  EXPECT_FALSE(sys.MakeHome(swapped, "nobody"));
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);

  // A root-owned system program passes the check, while a file just handed to another user does
  // not.
  EXPECT_TRUE(sys.TrustedProgram("/bin/sh"));
  EXPECT_FALSE(sys.TrustedProgram(home + "/sub/file"));
}

}  // namespace
}  // namespace ostrel::server
