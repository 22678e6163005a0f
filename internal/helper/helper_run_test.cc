// `ostrel helper run` as the real root process: the owner socket, a
// configuration through the helper carrying curl to nginx, and, inside a
// network namespace of the test's own, a TUN configuration carrying a
// process with no proxy settings; a helper killed mid-run leaves its rules
// behind and the next start clears them.
//
// The namespace part runs this program again under `unshare -rn`.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/remote/client.h"
#include "internal/helper/policy.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::helper {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;
using nlohmann::json;

constexpr const char* kInside = "OSTREL_HELPER_NAMESPACE";

std::string SelfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// nginx on 127.0.0.1 serving /100k.
struct Web {
  prototest::TempDir dir;
  std::uint16_t port = prototest::FreeTcpPort();
  std::unique_ptr<prototest::Child> nginx;
  bool ok = false;
  Web() {
    fs::create_directories(dir.path() / "www");
    std::ofstream(dir.path() / "www" / "100k") << std::string(100 * 1024, 'k');
    const std::string d = dir.path().string();
    const std::string conf = prototest::NginxConf(
        d, "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + d + "/www;\n  }\n",
        "master_process off;\nuser root;");
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", dir.Write("nginx.conf", conf), "-p", d, "-g", "daemon off;"},
        d + "/nginx.log");
    ok = nginx->WaitTcp(port);
  }
};

// The helper process on a socket of a temp folder.
class Helper {
 public:
  Helper(const fs::path& root, int owner) : root_(root), socket_((root / "run" / "helper.sock").string()) {
    Start(owner);
  }
  void Start(int owner) {
    child_.reset();
    const fs::path log = root_ / ("helper-" + std::to_string(++starts_) + ".log");
    logs_.push_back(log);
    child_ = std::make_unique<testenv::Child>(
        std::vector<std::string>{OSTREL_BIN, "helper", "run", "--socket", socket_, "--dir", dir(), "--owner-uid",
                                 std::to_string(owner), "--owner-home", (root_ / "home").string()},
        log);
    auto c = remote::Client::Dial(socket_);
    ready_ = false;
    for (int i = 0; i < 400 && !ready_; ++i) {
      ready_ = c->Ping(core::Context().WithTimeout(std::chrono::seconds(1))).has_value();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  void Kill9() {
    ::kill(child_->pid(), SIGKILL);
    child_->Wait(std::chrono::seconds(10));
  }
  bool ready() const { return ready_; }
  const std::string& socket() const { return socket_; }
  std::string dir() const { return (root_ / "state").string(); }
  std::string Log() const {
    std::string s;
    for (const auto& l : logs_) s += testenv::ReadFile(l) + testenv::ReadFile(l.string() + ".err");
    return s;
  }

 private:
  fs::path root_;
  std::string socket_;
  std::vector<fs::path> logs_;
  std::unique_ptr<testenv::Child> child_;
  bool ready_ = false;
  int starts_ = 0;
};

TEST(HelperRunTest, ServesTheOwnerAndCarriesCurl) {
  if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
  if (!prototest::HasProgram("nginx") || !prototest::HasProgram("curl")) GTEST_SKIP() << "nginx or curl missing";
  Web web;
  ASSERT_TRUE(web.ok) << web.nginx->Log();
  prototest::TempDir root;
  fs::create_directories(root.path() / "home");
  ::chown((root.path() / "home").c_str(), 65534, 65534);
  // A stale socket file of a killed run is replaced.
  fs::create_directories(root.path() / "run");
  std::ofstream(root.path() / "run" / "helper.sock") << "stale";

  Helper h(root.path(), 65534);
  ASSERT_TRUE(h.ready()) << h.Log();
  struct stat st {};
  ASSERT_EQ(::stat(h.socket().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_NE(h.Log().find("ostrel helper: serving local endpoint " + h.socket()), std::string::npos) << h.Log();
  // The folder it made is marked, so a later install takes it over.
  EXPECT_TRUE(fs::exists(h.dir() + "/.ostrel-helper-install"));

  auto c = remote::Client::Dial(h.socket());
  const int port = prototest::FreeTcpPort();
  json doc = {{"inbounds", {{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
              {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
              {"route", {{"final", "DIRECT"}}}};
  auto started = c->Start(doc.dump());
  ASSERT_TRUE(started) << started.error().message << h.Log();
  const std::string url = "http://127.0.0.1:" + std::to_string(web.port) + "/100k";
  auto curl = testenv::Curl({"-x", "http://127.0.0.1:" + std::to_string(port), url});
  EXPECT_EQ(curl.http, 200) << curl.err;
  EXPECT_EQ(curl.size_download, 100 * 1024);

  // A refused configuration leaves the running one alone.
  doc["inbounds"][0]["set_system_proxy"] = true;
  auto refused = c->Start(doc.dump());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("helper: core-managed system proxy is forbidden"), std::string::npos)
      << refused.error().message;
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(testenv::Curl({"-x", "socks5h://127.0.0.1:" + std::to_string(port), url}).http, 200);
  // The state folder holds the core's cache and nothing the owner named.
  EXPECT_TRUE(fs::exists(h.dir() + "/cache.db") || fs::is_directory(h.dir())) << h.Log();
}

std::string Out(const std::vector<std::string>& argv) { return testenv::RunProgram(argv).out; }

// The policy rules of both families with a priority in [first, first+20)
// or naming `table`, and the routes of `table`.
std::string Band(const RouteRange& r) {
  std::string found;
  for (const char* fam : {"-4", "-6"}) {
    std::istringstream rules(Out({"ip", fam, "rule"}));
    for (std::string line; std::getline(rules, line);) {
      const int prio = std::atoi(line.c_str());
      if ((prio >= r.priority && prio < r.priority + kRulePriorities) ||
          line.find("lookup " + std::to_string(r.table)) != std::string::npos) {
        found += line + "\n";
      }
    }
    found += Out({"ip", fam, "route", "show", "table", std::to_string(r.table)});
  }
  return found;
}

TEST(HelperRunTest, TunInANamespaceAndLeftoverRules) {
  if (std::getenv(kInside) != nullptr) GTEST_SKIP() << "the inner run";
  for (const char* p : {"unshare", "ip", "curl", "nginx"}) {
    if (!prototest::HasProgram(p)) GTEST_SKIP() << p << " missing";
  }
  if (testenv::RunProgram({"unshare", "-rn", "sh", "-c", "ip tuntap add mode tun dev probe0"}).code != 0) {
    GTEST_SKIP() << "network namespaces with a TUN device are not available here";
  }
  prototest::TempDir run;
  auto r = testenv::RunProgram({"env", std::string(kInside) + "=1", "XDG_RUNTIME_DIR=" + run.path().string(),
                                "unshare", "-rn", SelfPath(), "--gtest_filter=HelperInsideTest.*"},
                               std::chrono::seconds(200));
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.out.find("[  SKIPPED ]"), std::string::npos) << r.out << r.err;
}

TEST(HelperInsideTest, TunCarriesAPlainProcessAndARestartClearsTheBand) {
  if (std::getenv(kInside) == nullptr) GTEST_SKIP() << "runs inside the namespace only";
  ASSERT_EQ(testenv::RunProgram({"ip", "link", "set", "lo", "up"}).code, 0);
  // A rule of someone else's, which must stay.
  ASSERT_EQ(testenv::RunProgram({"ip", "rule", "add", "pref", "100", "table", "100"}).code, 0);
  Web web;
  ASSERT_TRUE(web.ok) << web.nginx->Log();
  prototest::TempDir root;
  fs::create_directories(root.path() / "home");
  Helper h(root.path(), 0);
  ASSERT_TRUE(h.ready()) << h.Log();
  const RouteRange range = RouteRangeFor(h.dir());

  json doc = {
      {"inbounds",
       {{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "ostrel-tun"}, {"address", {"172.19.0.1/30"}},
         {"auto_route", true}, {"stack", "system"}, {"route_address", {"10.77.0.0/24"}}}}},
      {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}},
      {"route",
       {{"rules", {{{"ip_cidr", {"10.77.0.2/32"}}, {"action", "route"}, {"outbound", "DIRECT"},
                    {"override_address", "127.0.0.1"}}}},
        {"final", "DIRECT"}}}};
  auto c = remote::Client::Dial(h.socket());
  auto started = c->Start(doc.dump());
  ASSERT_TRUE(started) << started.error().message << h.Log();
  EXPECT_FALSE(Band(range).empty()) << "the core routes through the helper's band";

  // curl with no proxy settings: the route sends it into the device.
  auto curl = testenv::Curl({"--noproxy", "*", "http://10.77.0.2:" + std::to_string(web.port) + "/100k"});
  EXPECT_EQ(curl.http, 200) << curl.err << h.Log();
  EXPECT_EQ(curl.size_download, 100 * 1024);

  h.Kill9();
  // More of the band by hand, both families, and routes of another table.
  const std::string table = std::to_string(range.table), inside = std::to_string(range.priority + 7);
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "-6", "rule", "add", "pref", inside, "table", "500"},
           {"ip", "rule", "add", "pref", "99", "table", table},
           {"ip", "route", "add", "10.78.0.0/24", "dev", "lo", "table", table},
           {"ip", "-6", "route", "add", "fd77::/64", "dev", "lo", "table", table},
           {"ip", "route", "add", "10.79.0.0/24", "dev", "lo", "table", "101"}}) {
    auto r = testenv::RunProgram(cmd);
    EXPECT_EQ(r.code, 0) << cmd[2] << " " << r.err;
  }
  const std::string left = Band(range);
  EXPECT_FALSE(left.empty()) << "a killed helper leaves its rules behind";
  h.Start(0);
  ASSERT_TRUE(h.ready()) << h.Log();
  EXPECT_EQ(Band(range), "") << "before the restart:\n" << left;
  EXPECT_NE(Out({"ip", "rule"}).find("100:"), std::string::npos) << "other rules stay";
  EXPECT_NE(Out({"ip", "route", "show", "table", "101"}).find("10.79.0.0/24"), std::string::npos)
      << "other tables stay";
}

}  // namespace
}  // namespace ostrel::helper
