/*
 * Checks conflict reports and holder lookup against real sockets and a real child process. HoldTwo
 * prepares a run of ports in a known state, so that the address FreeNear should propose can be
 * worked out beforehand. The holder tests run a private copy of nc, look it up in several ways and
 * compare the filled fields. Tests that need nc or IPv6 skip themselves where it is not there.
 */
#include "internal/portowner/issue.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/sysproxy/sysproxy.h"

namespace ostrel::portowner {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::Child;
using proxycore::prototest::FreeTcpPort;
using proxycore::prototest::TempDir;

// A TCP listener of this process on loopback (v4 or v6); -1 when the port is taken.
class Listener {
 public:
  // A failed bind or listen is not reported here; callers must ask ok().
  Listener(std::uint16_t port, bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;  // as the code under test does, so that TIME_WAIT does not count
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc = -1;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      // 127.0.0.5: the machine's own outgoing connections crowd 127.0.0.1.
      a.sin_addr.s_addr = htonl(0x7f000005);
      rc = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0 || ::listen(fd_, 4) != 0) {
      ::close(fd_);
      // Marks the failure for ok() and keeps the destructor from closing the same descriptor
      // again.
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A port P with P..P+3 free a moment ago on 127.0.0.5 (::1 for v6), P and
// P+1 held by this process.
struct Busy {
  // Stays 0 when no suitable run of ports was found; check it before use.
  std::uint16_t port = 0;
  std::unique_ptr<Listener> held, next;
};
// FreeTcpPort vouches for one port only, so the neighbours are tried out and another port is taken
// when one is in use. A failed attempt gives its listeners back as b goes out of scope.
Busy HoldTwo(bool v6 = false) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::uint16_t p = FreeTcpPort();
    // Leaves room above for the offsets the tests add, up to P+10, without passing 65535.
    if (p > 65000) continue;
    Busy b{p, std::make_unique<Listener>(p, v6), std::make_unique<Listener>(p + 1, v6)};
    if (!b.held->ok() || !b.next->ok()) continue;
    // These two listeners are temporaries, closed when the condition is done, so P+2 and P+3 are
    // free again for the test.
    if (Listener(p + 2, v6).ok() && Listener(p + 3, v6).ok()) return b;
  }
  return {};
}

std::string Addr(std::uint16_t port) { return "127.0.0.5:" + std::to_string(port); }

TEST(PortIssue, Table) {
  // The listeners live in this object, so it must stay in scope until the last check.
  Busy busy = HoldTwo();
  ASSERT_NE(busy.port, 0);
  const std::uint16_t p = busy.port;
  profile::Profile prof;
  prof.listen = Addr(p);
  prof.browser_listen = Addr(p + 10);
  prof.socks_listen = "127.0.0.1:" + std::to_string(p + 2);  // skipped as the profile's own, whatever the host
  prof.http_listen = "";

  auto issue = [&](std::string text) { return PortIssue(text, prof); };
  auto mk = [](std::string setting, std::string listen, std::string free) {
    api::StartIssue i;
    i.reason = "port_in_use";
    i.setting = std::move(setting);
    i.listen = std::move(listen);
    i.free_listen = std::move(free);
    return i;
  };
  std::string busy_text = "listen tcp " + Addr(p) + ": bind: address already in use";
  // P+1 is held and P+2 belongs to socks_listen, which leaves P+3 as the first candidate.
  EXPECT_EQ(issue(busy_text), mk("listen", Addr(p), Addr(p + 3)));
  EXPECT_EQ(issue("ostrel-core start: inbound mixed: " + busy_text), mk("listen", Addr(p), Addr(p + 3)));
  // Same port, other host: no setting has this exact text, so none is named and no free address is
  // offered.
  EXPECT_EQ(issue("listen tcp 127.0.0.1:" + std::to_string(p) + ": bind: address already in use"),
            mk("", "127.0.0.1:" + std::to_string(p), ""));
  // Says busy but lacks the "listen tcp" form, so the profile's listen address is used.
  EXPECT_EQ(issue("bind 0.0.0.0: address already in use"), mk("listen", Addr(p), Addr(p + 3)));
  // The Windows wording of the same error counts too.
  EXPECT_EQ(issue("listen tcp 127.0.0.1:9: bind: Only one usage of each socket address"),
            mk("", "127.0.0.1:9", ""));
  EXPECT_EQ(issue("dial tcp: connection refused"), std::nullopt);
  EXPECT_EQ(issue(""), std::nullopt);

  // The later settings are found in their order.
  profile::Profile second;
  second.http_listen = Addr(p);
  // This profile does not claim P+2, so it is now the answer.
  EXPECT_EQ(PortIssue(busy_text, second), mk("http_listen", Addr(p), Addr(p + 2)));
  // Without a pattern the busy address is "listen"; empty finds no setting.
  EXPECT_EQ(PortIssue("address already in use", second), mk("", "", ""));
}

TEST(FreeNear, EdgesOfTheRange) {
  profile::Profile prof;
  // The next port would be 65536, so there is no candidate at all.
  EXPECT_EQ(FreeNear("127.0.0.1:65535", prof), "");
  EXPECT_EQ(FreeNear("127.0.0.1", prof), "");
  EXPECT_EQ(FreeNear("127.0.0.1:x", prof), "");
  EXPECT_EQ(FreeNear("", prof), "");
  std::string near_top = FreeNear("127.0.0.1:65500", prof);
  // Empty is a valid answer too, as all 35 ports up to the top may be in use on this machine.
  if (!near_top.empty()) {
    int port = std::atoi(near_top.substr(near_top.rfind(':') + 1).c_str());
    EXPECT_GT(port, 65500);
    EXPECT_LE(port, 65535);
  }
  // Every candidate is one of the profile's own ports: nothing.
  prof.listen = "127.0.0.1:65534";
  // Only 65534 and 65535 lie above the busy port. The second is claimed under another host, which
  // still rules it out.
  prof.socks_listen = "[::1]:65535";
  EXPECT_EQ(FreeNear("127.0.0.1:65533", prof), "");
}

TEST(FreeNear, IPv6KeepsBrackets) {
  Busy busy = HoldTwo(/*v6=*/true);
  // Without IPv6 each attempt of HoldTwo fails, and the port stays 0.
  if (busy.port == 0) GTEST_SKIP() << "no IPv6 loopback";
  profile::Profile prof;
  EXPECT_EQ(FreeNear("[::1]:" + std::to_string(busy.port), prof),
            "[::1]:" + std::to_string(busy.port + 2));
}

TEST(OstrelPort, Table) {
  profile::Profile prof;
  prof.listen = "127.0.0.1:7890";
  prof.browser_listen = "[::1]:7900";
  prof.socks_listen = "garbage";
  EXPECT_TRUE(OstrelPort(prof, "7890"));
  EXPECT_TRUE(OstrelPort(prof, "7900"));
  EXPECT_FALSE(OstrelPort(prof, "07890"));
  EXPECT_FALSE(OstrelPort(prof, "garbage"));
  EXPECT_FALSE(OstrelPort(prof, ""));
  EXPECT_FALSE(OstrelPort(profile::Profile{}, ""));
}

TEST(SameFile, Table) {
  TempDir dir;
  auto a = dir.Write("a", "x");
  // Same content as the first file on purpose: identity counts, not content.
  auto b = dir.Write("b", "x");
  fs::create_symlink(a, dir.path() / "link");
  EXPECT_TRUE(SameFile(a, (dir.path() / "link").string()));
  EXPECT_TRUE(SameFile(a, a));
  EXPECT_FALSE(SameFile(a, b));
  EXPECT_FALSE(SameFile(a, (dir.path() / "missing").string()));
}

TEST(NamePortHolder, HeldByNc) {
  auto nc = sysproxy::LookPath("nc");
  if (!nc) GTEST_SKIP() << "nc is not installed (netcat-openbsd)";
  TempDir dir;
  // A copy under its own name, so that the holder's executable ends in "nc".
  fs::path exe = dir.path() / "nc";
  fs::copy_file(fs::canonical(*nc), exe);
  std::uint16_t port = FreeTcpPort();
  // -k keeps nc listening after a client leaves, so a connection to the port does not end the
  // holder.
  Child holder({exe.string(), "-lk", "127.0.0.1", std::to_string(port)}, (dir.path() / "nc.log").string());
  ASSERT_TRUE(holder.WaitTcp(port)) << holder.Log();

  profile::Profile prof;
  prof.listen = "127.0.0.1:" + std::to_string(port);
  auto issue = PortIssue("listen tcp " + prof.listen + ": bind: address already in use", prof);
  ASSERT_TRUE(issue);
  EXPECT_EQ(issue->setting, "listen");

  // One way of finding the holder; each must give the same result.
  struct Way {
    std::string name;
    std::string path_env;  // PATH during the lookup; empty keeps it
    Options opts;
  };
  Options proc_only;
  // An empty path means there is no lsof, which leaves /proc alone.
  proc_only.find_lsof = [] { return std::string(); };
  std::vector<Way> ways = {{"lsof on PATH", "", {}},
                           {"lsof off PATH", dir.path().string(), {}},
                           {"no lsof at all", "", proc_only}};
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    if (!w.path_env.empty()) ::setenv("PATH", w.path_env.c_str(), 1);
    api::StartIssue got = *issue;
    // An empty path stands for the running test binary, which is not the nc copy, so holder_ostrel
    // must be false.
    NamePortHolder(got, "", w.opts);
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_GT(got.holder_pid, 0);
    EXPECT_NE(got.holder_pid, ::getpid());
    EXPECT_EQ(got.holder_name, "nc");
    EXPECT_FALSE(got.holder_ostrel);
    // The same executable as "this program": another copy of it.
    got = *issue;
    // Now the holder's own file is given as the program: same file, other pid, so it counts as
    // another copy.
    NamePortHolder(got, exe.string(), w.opts);
    EXPECT_TRUE(got.holder_ostrel);
  }

  // No holder, or no port in the address: unchanged.
  api::StartIssue none = *issue;
  // A port that was just free has no holder, so the lookup ends before any field is written.
  none.listen = Addr(FreeTcpPort());
  api::StartIssue before = none;
  NamePortHolder(none, "");
  EXPECT_EQ(none, before);
  none.listen = "nowhere";
  before = none;
  NamePortHolder(none, "");
  EXPECT_EQ(none, before);
}

TEST(NamePortHolder, ThisProcessIsNeverAnotherCopy) {
  Busy busy = HoldTwo();
  ASSERT_NE(busy.port, 0);
  api::StartIssue issue;
  issue.reason = "port_in_use";
  issue.listen = Addr(busy.port);
  // With the test binary as the program both executables are the same file, so only the pid check
  // can make holder_ostrel false.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  NamePortHolder(issue, self);
  EXPECT_EQ(issue.holder_pid, ::getpid());
  EXPECT_EQ(issue.holder_name, fs::path(self).filename().string());
  EXPECT_FALSE(issue.holder_ostrel);
}

}  // namespace
}  // namespace ostrel::portowner
