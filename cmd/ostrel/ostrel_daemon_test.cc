// The real program hosting the service: `ostrel daemon run` on a fresh
// data folder, driven by the program's own commands and by curl through
// the engine's mixed port.

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cmd/ostrel/daemon_fixture_test.h"

namespace ostrel {
namespace {

using namespace opstest;

// Runs the real binary and checks its exit codes, its output and the files it leaves in the data
// folder. Most tests start a daemon through the fixture, run one command with Ostrel() and read
// the answer as JSON. The last three start no daemon, because what they check must hold without
// one. A test that needs a profile of its own writes it before StartDaemon.
TEST_F(DaemonTest, EmptyFolderGetsTheStarterProfileAndServesStatus) {
  StartDaemon();
  const std::string profile = ReadAll(fs::path(home_) / "profile.yaml");
  EXPECT_NE(profile.find("MATCH,Proxy"), std::string::npos) << profile;

  auto json = Ostrel({"--json", "status"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto st = JSONOf(json.out);
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["home"], home_);
  // The default "" makes a missing revision fail in the same way as an empty one.
  EXPECT_FALSE(st.value("revision", "").empty());

  if (HasProgram("script")) {
    // Standard output a terminal: the text layout.
    auto text = RunProgram({"script", "-qec", std::string(OSTREL_BIN) + " --home " + home_ + " status", "/dev/null"},
                           dir_.path());
    // With -e, script exits with the code of the command it ran, so this checks ostrel and not
    // script.
    ASSERT_EQ(text.code, 0) << text.out;
    EXPECT_TRUE(text.out.starts_with("ostrel " + st.value("version", ""))) << text.out;
    EXPECT_EQ(text.out.find("\"revision\""), std::string::npos) << text.out;
  }
}

TEST_F(DaemonTest, CoreStartCarriesTrafficThroughDirect) {
  if (!HasProgram("curl")) GTEST_SKIP() << "curl is not installed";
  StartDaemon();
  const std::string mixed = PinPorts();
  auto started = Ostrel({"core", "start"});
  ASSERT_EQ(started.code, 0) << started.err;
  EXPECT_NE(started.out.find("core started on " + mixed), std::string::npos) << started.out;

  HttpServer web;
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port()) + "/bytes/5000";
  // Both protocols go to the same port, which has to tell them apart by what the client sends
  // first.
  for (const std::string& proxy : {"socks5h://" + mixed, "http://" + mixed}) {
    auto got = RunProgram({"curl", "-sS", "--max-time", "10", "-x", proxy, url}, dir_.path());
    EXPECT_EQ(got.code, 0) << proxy << ": " << got.err;
    // Comparing the whole body catches a stream that is cut short or altered, which curl's exit
    // code alone might not show.
    EXPECT_EQ(got.out, Pattern(5000)) << proxy;
  }
}

// A node whose server refuses: a SOCKS5 client is told so in its reply
// (curl: exit 97, reply 5) instead of a success and then an empty stream;
// the HTTP proxy answers 502.
TEST_F(DaemonTest, RefusingNodeReachesTheSocksClient) {
  if (!HasProgram("curl")) GTEST_SKIP() << "curl is not installed";
  // Nothing listens on a port just found free, so a connection to the node is refused at once.
  const int dead = FreeTcpPort();
  WriteProfile(ProfileHead() + "proxies:\n  - {name: dead, type: socks, server: 127.0.0.1, port: " +
               std::to_string(dead) + "}\nrules:\n  - MATCH,dead\n");
  StartDaemon();
  StartCore();
  auto socks = Curl("http://site.test/");
  EXPECT_EQ(socks.code, 97) << socks.err;
  EXPECT_NE(socks.err.find("(5)"), std::string::npos) << socks.err;
  // The body is thrown away and -w prints the status, so standard output is exactly the three
  // digits.
  auto http = RunProgram({"curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}", "-x",
                          "http://" + mixed_, "http://site.test/"},
                         dir_.path());
  EXPECT_EQ(http.out, "502") << http.err;
}

TEST_F(DaemonTest, SecondDaemonRunPointsAtTheFirst) {
  StartDaemon();
  // The second run gets a free address of its own, so only the shared data folder can lead it to
  // the first.
  auto second = Ostrel({"daemon", "run", "--addr", "127.0.0.1:" + std::to_string(FreeTcpPort())});
  ASSERT_EQ(second.code, 0) << second.err;
  auto j = JSONOf(second.out);
  EXPECT_EQ(j["already_running"], true);
  EXPECT_EQ(j["pid"], daemon_->pid());
  EXPECT_EQ(j["message"], "Ostrel is already running for " + home_ + " (process " +
                              std::to_string(daemon_->pid()) + "); use it (ostrel status)");
  // A wait of zero only looks: -1 means the first daemon is still running.
  EXPECT_EQ(daemon_->Wait(0ms), -1);
}

TEST_F(DaemonTest, SuspendedHolderDoesNotAnswer) {
  StartDaemon();
  // A stopped process keeps its pid, its locks and its listening socket, but it can't answer a
  // request.
  ASSERT_EQ(::kill(daemon_->pid(), SIGSTOP), 0);
  auto second = Ostrel({"--json", "daemon", "run", "--addr", "127.0.0.1:" + std::to_string(FreeTcpPort())});
  ::kill(daemon_->pid(), SIGCONT);
  // Checked only after SIGCONT, so a failure here doesn't leave the holder stopped.
  EXPECT_EQ(second.code, 6) << second.err;
  auto e = JSONOf(second.err);
  EXPECT_EQ(e["error"], "unavailable");
  EXPECT_EQ(e["message"], "another Ostrel (process " + std::to_string(daemon_->pid()) + ") holds " + home_ +
                              " but does not answer");
  EXPECT_EQ(e["retryable"], true);
}

TEST_F(DaemonTest, InterruptEndsTheServiceAndRemovesItsFiles) {
  StartDaemon();
  // Both files must be there first, or their absence at the end would prove nothing.
  ASSERT_TRUE(fs::exists(fs::path(home_) / "daemon.json"));
  ASSERT_TRUE(fs::exists(fs::path(home_) / "instance.json"));
  ASSERT_EQ(::kill(daemon_->pid(), SIGINT), 0);
  EXPECT_EQ(daemon_->Wait(30s), 0) << daemon_->err();
  EXPECT_EQ(daemon_->out(), "");
  EXPECT_FALSE(fs::exists(fs::path(home_) / "daemon.json"));
  EXPECT_FALSE(fs::exists(fs::path(home_) / "instance.json"));
}

TEST_F(DaemonTest, DryRunExitsTenAndKeepsTheRevision) {
  StartDaemon();
  const std::string before = Revision();
  const std::string listen = "127.0.0.1:" + std::to_string(FreeTcpPort());
  auto dry = Ostrel({"--json", "settings", "set", "--listen", listen, "--dry-run"});
  EXPECT_EQ(dry.code, 10) << dry.err;
  EXPECT_EQ(JSONOf(dry.out)["dry_run"], true);
  EXPECT_EQ(Revision(), before);
  // The profile file is searched too, so a write that left the revision alone would still be
  // caught.
  EXPECT_EQ(ReadAll(fs::path(home_) / "profile.yaml").find(listen), std::string::npos);
}

TEST_F(DaemonTest, APIAddressBeyondLoopbackIsRefused) {
  auto r = Ostrel({"--json", "daemon", "run", "--addr", "0.0.0.0:9097"});
  EXPECT_EQ(r.code, 2);
  auto e = JSONOf(r.err);
  EXPECT_EQ(e["error"], "bad_request");
  EXPECT_EQ(e["message"], "listen 0.0.0.0:9097: the API listens on this computer only; use 127.0.0.1");
  // No lock file means the address is refused before the folder is taken.
  EXPECT_FALSE(fs::exists(fs::path(home_) / "instance.lock"));
}

TEST_F(DaemonTest, HelperStatusWithoutAHelper) {
  auto r = Ostrel({"helper", "status"});
  // A helper that doesn't answer is a result to report, not a failure, so the exit code stays 0.
  ASSERT_EQ(r.code, 0) << r.err;
  auto j = JSONOf(r.out);
  EXPECT_EQ(j["answering"], false);
  EXPECT_TRUE(j.contains("error"));
  EXPECT_EQ(j["socket"], "/run/dev.ostrel.helper.sock");
}

TEST_F(DaemonTest, WebPasswordFromAPipe) {
  const fs::path file = fs::path(home_) / "web-password";
  auto set = Ostrel({"web", "password"}, "piped secret\r\n");
  ASSERT_EQ(set.code, 0) << set.err;
  auto j = JSONOf(set.out);
  EXPECT_EQ(j["password_set"], true);
  EXPECT_EQ(j["file"], file.string());
  const std::string hash = ReadAll(file);
  // This is the prefix of a bcrypt hash; bcrypt takes at most 72 bytes, the upper limit in the
  // message below.
  EXPECT_TRUE(hash.starts_with("$2b$")) << hash;
  EXPECT_EQ(hash.find("piped secret"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"web", "password"}, std::vector<std::string>{"web", "password", "--dry-run"}}) {
    // The text is seven bytes, one too few. If the newline counted it would be eight and pass.
    auto short_one = Ostrel(args, "7 bytes\n");
    EXPECT_EQ(short_one.code, 2) << short_one.err;
    EXPECT_NE(short_one.err.find("the password must be 8 to 72 bytes long"), std::string::npos) << short_one.err;
    // A refused password leaves the earlier hash in place, with or without --dry-run.
    EXPECT_EQ(ReadAll(file), hash);
  }
}

}  // namespace
}  // namespace ostrel
