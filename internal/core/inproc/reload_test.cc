// Reloads of the in-process engine: connections stay on the instance that
// took them unless their outbound went away; the listeners move; old
// instances are freed after their last connection or the drain time, and
// at most a few are kept. ss-server (shadowsocks-libev) is the node.

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/core/inproc/compiled_test.h"
#include "internal/core/inproc/engine.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core::inproc {
namespace {

namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;
using compiled::Eventually;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What a document of these tests varies.
struct Shape {
  int port = 0;
  int ss = 0;
  std::vector<std::string> nodes = {"ss-a", "ss-b", "ss-c"};
  std::string changed_node;          // this node gets another password
  std::vector<std::string> domains;  // DOMAIN rules to DIRECT
  std::string final_tag = "Proxy";
  int dns_port = 5301;
  std::string select = "ss-a";
  int dns_in = 0;  // a DNS inbound on this port, answered by a fake-IP server
};

std::string Doc(const Shape& s) {
  json outbounds = json::array({{{"type", "direct"}, {"tag", "DIRECT"}}, {{"type", "block"}, {"tag", "REJECT"}}});
  json members = json::array();
  for (const std::string& n : s.nodes) {
    outbounds.push_back({{"type", "shadowsocks"},
                         {"tag", n},
                         {"server", "127.0.0.1"},
                         {"server_port", s.ss},
                         {"method", "aes-256-gcm"},
                         {"password", n == s.changed_node ? "other-pass" : "ss-pass"}});
    members.push_back(n);
  }
  outbounds.push_back({{"type", "selector"}, {"tag", "Proxy"}, {"outbounds", members}, {"default", s.select}});
  json rules = json::array();
  for (const std::string& d : s.domains) rules.push_back({{"domain", {d}}, {"outbound", "DIRECT"}});
  // 127.0.0.1 goes by its node; 127.0.0.2 by the final outbound (the mode).
  rules.push_back({{"ip_cidr", {"127.0.0.1/32"}}, {"outbound", s.nodes.front()}});
  rules.push_back({{"ip_cidr", {"127.0.0.3/32"}}, {"outbound", "DIRECT"}});
  rules.push_back({{"ip_cidr", {"127.0.0.4/32"}}, {"outbound", "Proxy"}});
  json doc = {{"log", {{"level", "warn"}}},
              {"dns", {{"servers", {{{"type", "udp"}, {"tag", "dns-a"}, {"server", "127.0.0.1"},
                                     {"server_port", s.dns_port}}}}}},
              {"inbounds", {testenv::Mixed("mixed-in", s.port)}},
              {"outbounds", outbounds},
              {"route", {{"rules", rules}, {"final", s.final_tag}}}};
  if (s.dns_in != 0) {
    doc["inbounds"].push_back({{"type", "direct"}, {"tag", "dns-in"}, {"listen", "127.0.0.1"}, {"listen_port", s.dns_in}});
    doc["route"]["rules"].insert(doc["route"]["rules"].begin(), json{{"inbound", "dns-in"}, {"action", "hijack-dns"}});
    doc["dns"]["servers"].push_back({{"type", "fakeip"}, {"tag", "fake"}, {"inet4_range", "198.18.0.0/15"}});
    doc["dns"]["final"] = "fake";
  }
  return doc.dump();
}

long ResidentKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// An SSH session (openssh-server and the ssh client, with keys of its own)
// whose connection goes through the proxy's port (nc's CONNECT): the
// remote side runs cat, so each line written comes back.
class SshSession {
 public:
  explicit SshSession(int proxy_port) : port_(testenv::FreePort()) {
    const std::string d = dir_.path().string();
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    for (const char* key : {"host", "client"}) {
      testenv::RunProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", d + "/" + key});
    }
    const std::string conf = dir_.Write(
        "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + d +
                           "/host\nPidFile " + d + "/sshd.pid\nAuthorizedKeysFile " + d +
                           "/client.pub\nPermitRootLogin yes\nPasswordAuthentication no\nUsePAM no\n"
                           "StrictModes no\nClientAliveInterval 0\n");
    sshd_ = std::make_unique<prototest::Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", conf},
                                               d + "/sshd.log");
    if (!sshd_->WaitTcp(static_cast<std::uint16_t>(port_))) return;
    fifo_ = d + "/in";
    out_ = d + "/out";
    ::mkfifo(fifo_.c_str(), 0600);
    client_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{
            "sh", "-c",
            "exec ssh -F /dev/null -T -i " + d + "/client -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
                "-o BatchMode=yes -o 'ProxyCommand=nc -X connect -x 127.0.0.1:" + std::to_string(proxy_port) +
                " %h %p' -p " + std::to_string(port_) + " root@127.0.0.1 cat < " + fifo_ + " > " + out_},
        d + "/ssh.log");
    const auto until = Clock::now() + 10s;
    while (in_ < 0 && Clock::now() < until) {
      in_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (in_ < 0) std::this_thread::sleep_for(10ms);
    }
  }
  ~SshSession() {
    if (in_ >= 0) ::close(in_);
  }
  // Writes `line` and waits for it to come back.
  bool Echo(const std::string& line, Clock::duration limit = 10s) {
    if (in_ < 0) return false;
    const std::string text = line + "\n";
    if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    return Eventually(
        [&] {
          std::ifstream f(out_);
          std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
          return all.find(text) != std::string::npos;
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  }
  std::string Log() const { return (sshd_ ? sshd_->Log() : "") + (client_ ? client_->Log() : ""); }

 private:
  prototest::TempDir dir_;
  int port_;
  std::unique_ptr<prototest::Child> sshd_, client_;
  std::string fifo_, out_;
  int in_ = -1;
};

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!prototest::HasProgram("ss-server") || !prototest::HasProgram("curl")) GTEST_SKIP() << "ss-server or curl missing";
    shape_.port = testenv::FreePort();
    shape_.ss = testenv::FreePort();
    ss_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(shape_.ss), "-k", "ss-pass", "-m",
                                 "aes-256-gcm"},
        (dir_.path() / "ss.log").string());
    ASSERT_TRUE(ss_->WaitTcp(static_cast<std::uint16_t>(shape_.ss)));
    engine_.SetWorkers(2);
    ASSERT_TRUE(engine_.Start(Doc(shape_)));
  }
  void TearDown() override { (void)engine_.Stop(); }

  bool Reload() {
    auto s = engine_.Start(Doc(shape_));
    EXPECT_TRUE(s) << s.error().message;
    return s.has_value();
  }
  int CurlCode(const std::string& host) {
    auto r = testenv::Curl({"-x", testenv::Loopback(shape_.port), "http://" + host + ":" + std::to_string(web_.port()) +
                                                                      "/bytes/100"});
    return r.http;
  }

  prototest::TempDir dir_;
  testenv::HttpServer web_{{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}};
  std::unique_ptr<prototest::Child> ss_;
  Shape shape_;
  Core engine_;
};

// A 1 GiB download and an SSH session through the node, and a long tunnel
// (DIRECT), run through 100 changes: rules added and removed, the DNS
// server, the mode (final outbound) and another node's options. The
// download's digest is right, the SSH session answers after each change,
// the tunnel goes on, and new connections follow each mode at once.
TEST_F(ReloadTest, DownloadAndTunnelOutlastHundredChanges) {
  constexpr long kSize = 1L << 30;
  const std::string out = (dir_.path() / "sum").string();
  prototest::Child download(
      {"sh", "-c",
       "curl -sS --limit-rate 120M -x " + testenv::Loopback(shape_.port) + " http://127.0.0.1:" +
           std::to_string(web_.port()) + "/bytes/" + std::to_string(kSize) + " | sha256sum > " + out},
      (dir_.path() / "curl.log").string());
  const int tunnel = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
  ASSERT_GT(testenv::Received(tunnel, 300ms), 0);
  std::optional<SshSession> ssh;
  ssh.emplace(shape_.port);
  ASSERT_TRUE(ssh->Echo("hello")) << ssh->Log();
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(0) >= 3; }));

  int full = 0, routes = 0;
  for (int i = 0; i < 100; ++i) {
    switch (i % 5) {
      case 0: shape_.domains.push_back("r" + std::to_string(i) + ".test"); break;
      case 1: shape_.domains.erase(shape_.domains.begin()); break;
      case 2: shape_.dns_port = 5301 + i; break;
      case 3: shape_.final_tag = shape_.final_tag == "REJECT" ? "DIRECT" : "REJECT"; break;
      case 4: shape_.changed_node = shape_.changed_node == "ss-c" ? "ss-b" : "ss-c"; break;
    }
    ASSERT_TRUE(Reload()) << "change " << i;
    const ReloadOutcome o = engine_.LastReload();
    EXPECT_TRUE(o.reloaded);
    EXPECT_FALSE(o.restarted);
    EXPECT_EQ(o.closed, 0) << "change " << i;
    (o.router_only ? routes : full)++;
    if (i % 5 == 3) EXPECT_EQ(CurlCode("127.0.0.2") == 200, shape_.final_tag == "DIRECT") << "change " << i;
    ASSERT_GT(testenv::Received(tunnel, 20ms) + testenv::Received(tunnel, 30ms), -2) << "tunnel closed at change " << i;
    ASSERT_TRUE(ssh->Echo("after change " + std::to_string(i))) << ssh->Log();
  }
  EXPECT_EQ(routes, 60);  // the rules and the mode
  EXPECT_EQ(full, 40);
  EXPECT_GT(testenv::Received(tunnel, 200ms), 0);
  ::close(tunnel);

  ASSERT_TRUE(Eventually([&] { return !download.running(); }, 120s));
  std::string sum;
  std::ifstream(out) >> sum;
  auto want = testenv::RunProgram({"sh", "-c", "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\0' x | sha256sum"});
  EXPECT_EQ(sum + "  -\n", want.out) << download.Log();
  // Every old instance goes once its connections did.
  EXPECT_EQ(engine_.DrainingInstances(), 1u);  // the SSH session's
  ssh.reset();
  EXPECT_TRUE(Eventually([&] { return engine_.DrainingInstances() == 0; }, 5s));
}

// At a reload, connections through a node that is gone or changed are
// closed; one on a group's member switched away from is closed as the
// service closes it (CloseThrough before Select); the others go on.
TEST_F(ReloadTest, ClosesOnlyWhatIsGone) {
  const int via_a = testenv::SlowTunnel(shape_.port, "127.0.0.1", web_.port());   // ss-a, to be removed
  const int via_group = testenv::SlowTunnel(shape_.port, "127.0.0.4", web_.port());  // Proxy -> ss-a
  const int direct = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
  for (int fd : {via_a, via_group, direct}) ASSERT_GT(testenv::Received(fd, 300ms), 0);

  // ss-b leads; ss-a goes; ss-c changes.
  shape_.nodes = {"ss-b", "ss-a", "ss-c"};
  shape_.select = "ss-a";
  ASSERT_TRUE(Reload());
  ReloadOutcome o = engine_.LastReload();
  EXPECT_EQ(o.closed, 0);  // ss-a is still there
  EXPECT_EQ(o.kept, 3);

  const int via_c_group = [&] {
    EXPECT_TRUE(engine_.Select("Proxy", "ss-c"));
    return testenv::SlowTunnel(shape_.port, "127.0.0.4", web_.port());  // Proxy -> ss-c, new instance
  }();
  ASSERT_GT(testenv::Received(via_c_group, 300ms), 0);
  // The service's rule for a switch by hand: what goes through the group
  // but not the new member closes, on every instance.
  auto moved = engine_.CloseThrough("Proxy", "ss-b");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, 2);
  EXPECT_TRUE(engine_.Select("Proxy", "ss-b"));
  EXPECT_EQ(testenv::Received(via_group, 1s), -1);
  EXPECT_EQ(testenv::Received(via_c_group, 1s), -1);

  const int via_c = [&] {
    EXPECT_TRUE(engine_.Select("Proxy", "ss-c"));
    return testenv::SlowTunnel(shape_.port, "127.0.0.4", web_.port());
  }();
  ASSERT_GT(testenv::Received(via_c, 300ms), 0);
  shape_.nodes = {"ss-b", "ss-c"};
  shape_.select = "ss-c";
  shape_.changed_node = "ss-c";
  ASSERT_TRUE(Reload());
  o = engine_.LastReload();
  EXPECT_FALSE(o.router_only);
  EXPECT_EQ(o.closed, 2);  // ss-a's tunnel and the one on the changed ss-c
  EXPECT_EQ(o.kept, 1);
  EXPECT_EQ(testenv::Received(via_a, 1s), -1);
  EXPECT_EQ(testenv::Received(via_c, 1s), -1);
  EXPECT_GT(testenv::Received(direct, 300ms), 0);
  auto live = engine_.Connections();
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ(live->front().chain, std::vector<std::string>{"DIRECT"});
  // Closable by id while it lives on an old instance.
  ASSERT_TRUE(engine_.CloseConnection(live->front().id));
  EXPECT_EQ(testenv::Received(direct, 1s), -1);
  for (int fd : {via_a, via_group, direct, via_c_group, via_c}) ::close(fd);
}

// The drain time, on the engine's clock: an old instance's connections
// are closed once it passed.
TEST_F(ReloadTest, DrainTimeClosesWhatIsLeft) {
  // The engine's reaper reads the clock until the engine ends, after this
  // body has returned: the offset lives as long as the clock does.
  auto offset = std::make_shared<std::atomic<long>>(0);
  std::atomic<long>& offset_s = *offset;
  engine_.SetDrainClock([offset] { return Clock::now() + std::chrono::seconds(offset->load()); });
  engine_.SetDrainTime(10min);
  const int tunnel = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
  ASSERT_GT(testenv::Received(tunnel, 300ms), 0);
  shape_.dns_port = 5400;
  ASSERT_TRUE(Reload());
  EXPECT_EQ(engine_.DrainingInstances(), 1u);
  offset_s = 9 * 60;
  EXPECT_GT(testenv::Received(tunnel, 500ms), 0);
  EXPECT_EQ(engine_.DrainingInstances(), 1u);
  offset_s = 10 * 60;
  EXPECT_EQ(testenv::Received(tunnel, 2s), -1);
  EXPECT_TRUE(Eventually([&] { return engine_.DrainingInstances() == 0; }, 2s));
  ::close(tunnel);
}

// One A query over UDP to the DNS inbound on 127.0.0.1:`port`: whether an
// answer came within 3 s.
bool DnsAnswers(int port) {
  const std::string q = prototest::DnsQuery(0x4343, "reload.test");
  const int fd = testenv::ConnectedLoopback(SOCK_DGRAM, port, 3s);
  if (fd < 0) return false;
  char buf[512];
  const bool ok = ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size()) && ::recv(fd, buf, sizeof buf, 0) > 12;
  ::close(fd);
  return ok;
}

// A document with a DNS inbound reloads beside the running instance: the
// tunnel is kept, the answer says so, and the DNS port answers throughout.
TEST_F(ReloadTest, DnsInboundKeepsConnections) {
  shape_.dns_in = testenv::FreePort();
  ASSERT_TRUE(Reload());
  const int tunnel = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
  ASSERT_GT(testenv::Received(tunnel, 300ms), 0);
  ASSERT_TRUE(DnsAnswers(shape_.dns_in));
  shape_.dns_port = 5402;
  ASSERT_TRUE(Reload());
  const ReloadOutcome o = engine_.LastReload();
  EXPECT_FALSE(o.restarted);
  EXPECT_EQ(o.kept, 1);
  EXPECT_EQ(ReloadWords(engine_), "reloaded; 1 open connection kept, 0 closed");
  EXPECT_GT(testenv::Received(tunnel, 300ms), 0);
  EXPECT_TRUE(DnsAnswers(shape_.dns_in));
  ::close(tunnel);
}

// 1,000 full reloads with a long connection open keep at most the bound
// of old instances; once they drained, resident memory is back within 10%.
TEST_F(ReloadTest, ThousandReloadsHoldTheBound) {
  engine_.SetKeptInstances(3);
  ::malloc_trim(0);
  // Warm: the first reloads make what stays (thread stacks, caches).
  for (int i = 0; i < 20; ++i) {
    shape_.dns_port = 6000 + i;
    ASSERT_TRUE(Reload());
  }
  ASSERT_TRUE(Eventually([&] { return engine_.DrainingInstances() == 0; }, 5s));
  ::malloc_trim(0);
  const long before = ResidentKiB();

  int tunnel = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
  ASSERT_GT(testenv::Received(tunnel, 300ms), 0);
  std::size_t most = 0;
  int closed = 0, opened = 1;
  for (int i = 0; i < 1000; ++i) {
    shape_.dns_port = 7000 + i % 2000;
    ASSERT_TRUE(Reload()) << "reload " << i;
    closed += engine_.LastReload().closed;
    most = std::max(most, engine_.DrainingInstances());
    // A fresh long connection every 100 reloads, on the running instance.
    if (i % 100 == 99) {
      ::close(tunnel);
      tunnel = testenv::SlowTunnel(shape_.port, "127.0.0.3", web_.port());
      ++opened;
    }
  }
  EXPECT_LE(most, 3u);
  EXPECT_GE(closed, 9);  // every long connection but the last met the bound
  EXPECT_GT(testenv::Received(tunnel, 300ms), 0);
  ::close(tunnel);
  ASSERT_TRUE(Eventually([&] { return engine_.DrainingInstances() == 0; }, 5s));
  (void)opened;
#if !defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine, so resident
  // memory says nothing about what the engine freed in that build.
  ::malloc_trim(0);
  const long after = ResidentKiB();
  EXPECT_LE(after, before + before / 10) << "before " << before << " KiB, after " << after << " KiB";
#else
  (void)before;
#endif
}

}  // namespace
}  // namespace ostrel::core::inproc
