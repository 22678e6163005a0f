// The in-process engine running a compiled profile against real peers on
// loopback: dante (SOCKS5), tinyproxy (HTTP CONNECT), ss-server
// (shadowsocks), v2ray (vmess), unbound (DNS) and nginx (the web server
// every node reaches). curl is the client, through "mixed-in".
//
// nginx listens on 127.0.0.1 to 127.0.0.7; an IP-CIDR rule sends each of
// 127.0.0.2..7 through one policy, so each node carries its own address.

#include "internal/core/inproc/compiled_test.h"
#include "internal/core/inproc/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "internal/compile/compile.h"
#include "internal/profile/profile.h"
#include "internal/profile/resolve.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

namespace ostrel::core::inproc {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
namespace prototest = proxycore::prototest;
using namespace std::chrono_literals;

// v2ray's client entry and the profile's VM node both take this id; they have to agree, or the
// vmess peer would not know the node.
constexpr const char* kVmessID = "6b1f3c2a-8d4e-4f5a-9b6c-7d8e9f0a1b2c";

// A web server that holds each request for a while and counts how many it
// holds at once (the latency tests' target).
class CountingServer {
 public:
  // Port 0 lets the system pick a free port, which is read back before the thread starts. Accept()
  // is spawned before io_.run(), so the loop has work from the outset and does not return at once.
  CountingServer() : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  // The loop is stopped and the thread joined before the members go, so no coroutine is running
  // when the acceptor and the context are destroyed. Requests still being held are dropped without
  // an answer.
  ~CountingServer() {
    io_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  int max_at_once() const { return max_; }
  int served() const { return served_; }

 private:
  // Each accepted socket is served by its own coroutine, so a held request does not keep the next
  // one from being accepted. The loop ends at the first accept error.
  asio::awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, Serve(std::move(s)), asio::detached);
    }
  }
  asio::awaitable<void> Serve(asio::ip::tcp::socket s) {
    auto tok = asio::as_tuple(asio::use_awaitable);
    std::string buf;
    // Reads up to the blank line that ends the request header. A client that closes before that is
    // neither held nor counted.
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", tok);
    if (ec) co_return;
    // Handlers run only on thread_, so the count and the maximum cannot interleave between these
    // two lines. The fields are atomic because the test thread reads them.
    int now = ++held_;
    max_ = std::max(max_.load(), now);
    // The hold makes simultaneous requests overlap, and it gives the latency test its lower bound:
    // no answer can arrive in less than 150 ms.
    asio::steady_timer t(io_, 150ms);
    co_await t.async_wait(tok);
    --held_;
    // Counted before the response is written, so a client that holds its answer is already in
    // served(). The test relies on this when it expects exactly 40 right after Test returns.
    ++served_;
    std::string resp = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(resp), tok);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<int> held_{0}, max_{0}, served_{0};
  std::thread thread_;
};

// The peers and the web files, started once for every test here.
struct Peers {
  // Declared first and so destroyed last: the configuration files, logs and web files in it
  // outlive the objects of the processes that use them.
  prototest::TempDir dir;
  int web = 0;  // nginx's port on 127.0.0.1..7
  std::unique_ptr<prototest::Child> nginx;
  int dante = 0, tinyproxy = 0, ss = 0, vmess = 0, dns = 0;
  std::unique_ptr<peers::Peer> dante_peer, tiny_peer;
  std::unique_ptr<prototest::Child> ss_server, v2ray, unbound;
  std::string problem;  // why the suite is skipped

  Peers() {
    // A missing program leaves `problem` set and nothing started; SetUp then skips each test
    // instead of failing it. /usr/sbin is looked at as well because daemons are often installed
    // there and it may not be on a user's PATH.
    for (const char* p : {"nginx", "danted", "tinyproxy", "ss-server", "v2ray", "unbound", "curl"}) {
      if (!prototest::HasProgram(p) && !fs::exists(std::string("/usr/sbin/") + p)) {
        problem = std::string(p) + " is not installed";
        return;
      }
    }
    StartNginx();
    dante = testenv::FreePort();
    dante_peer = peers::StartDante(dir.path(), dante);
    tinyproxy = testenv::FreePort();
    // The user name and password given here are repeated in the Http node of ProfileYAML and have
    // to stay equal to it.
    tiny_peer = peers::StartTinyproxy(dir.path(), tinyproxy, "tiny", "proxy-pass");
    ss = testenv::FreePort();
    // Key and method must match the SS node of ProfileYAML; a mismatch would show up only as
    // failed transfers, since the port would still accept connections.
    ss_server = std::make_unique<prototest::Child>(
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ss), "-k", "ss-pass", "-m",
                                 "aes-256-gcm"},
        (dir.path() / "ss.log").string());
    vmess = testenv::FreePort();
    // The vmess listener in v2ray's own configuration form: one client over plain TCP, with
    // alterId 0.
    tree::Tree inbound = {
        {"protocol", "vmess"},
        {"settings", {{"clients", tree::Tree::array({{{"id", kVmessID}, {"alterId", 0}}})}}},
        {"streamSettings", {{"network", "tcp"}}}};
    v2ray = prototest::StartV2ray(dir, inbound, static_cast<std::uint16_t>(vmess));
    StartUnbound();
    if (!nginx || !nginx->WaitTcp(static_cast<std::uint16_t>(web))) problem = "nginx did not start: " + nginx->Log();
    else if (!dante_peer->ok) problem = "dante did not start: " + dante_peer->Log();
    else if (!tiny_peer->ok) problem = "tinyproxy did not start: " + tiny_peer->Log();
    else if (!ss_server->WaitTcp(static_cast<std::uint16_t>(ss))) problem = "ss-server did not start";
    else if (!v2ray) problem = "v2ray did not start";
    else if (!unbound->WaitTcp(static_cast<std::uint16_t>(dns))) problem = "unbound did not start: " + unbound->Log();
  }

  void StartNginx() {
    web = testenv::FreePort();
    fs::path root = dir.path() / "www";
    fs::create_directories(root);
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // nginx starts. 100 * 1024 is 102400 bytes, the size the download checks compare with.
    std::ofstream(root / "100k", std::ios::binary) << std::string(100 * 1024, 'k');
    // 4 << 20 is 4194304 bytes: larger than the limits given to Download, and long enough at the
    // /slow/ rate to keep a connection open while a test looks at it.
    std::ofstream(root / "4m", std::ios::binary) << prototest::Pattern(4 << 20);
    std::string listen;
    // One listen line per address, all on the same port, so that the destination address alone
    // decides which rule a request meets.
    for (int i = 1; i <= 7; ++i) listen += "    listen 127.0.0." + std::to_string(i) + ":" + std::to_string(web) + ";\n";
    std::string d = dir.path().string();
    // The alias maps /slow/4m to the same file as /4m, but at 64 KiB/s. 4194304 / 65536 makes
    // about 64 seconds, so such a transfer does not finish by itself within the waits used here.
    std::string conf = prototest::NginxConf(d, "  server {\n" + listen +
                                                   "    root " + root.string() + ";\n"
                                                   "    location = /204 { return 204; }\n"
                                                   "    location /slow/ { alias " + root.string() +
                                                   "/; limit_rate 64k; }\n"
                                                   "  }\n");
    std::string path = dir.Write("nginx.conf", conf);
    // "daemon off;" keeps nginx in the foreground, so the process started is the server itself and
    // not a launcher that exits at once.
    nginx = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", path, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
  }

  void StartUnbound() {
    dns = testenv::FreePort();
    // web.test points at nginx's first address. a.test has one A and one AAAA record, so a query's
    // type can be told from its answer. Names without a record, such as nothing.test, are expected
    // to answer NXDOMAIN.
    std::string conf = prototest::UnboundConf(dir.path().string(), dns,
                                              {"web.test. 300 IN A 127.0.0.1", "a.test. 300 IN A 10.1.2.3",
                                               "a.test. 300 IN AAAA fd00::3"});
    std::string path = dir.Write("unbound.conf", conf);
    // The -d flag keeps unbound in the foreground, as a child that can be watched.
    unbound = std::make_unique<prototest::Child>(std::vector<std::string>{"unbound", "-d", "-c", path},
                                                 (dir.path() / "unbound.log").string());
  }

  std::string Web(int host, const std::string& path) const {
    return "http://127.0.0." + std::to_string(host) + ":" + std::to_string(web) + path;
  }
};

// Set only between SetUpTestSuite and TearDownTestSuite of EngineTest. ProfileYAML dereferences
// it, so the tests outside that fixture write their documents without it.
Peers* peers_ = nullptr;

// The profile: one node of each kind, a url-test group over two of them
// and a select group over everything; domain, CIDR, process and MATCH
// rules; DNS from unbound.
std::string ProfileYAML(int mixed, int dead_port, const std::string& test_url) {
  const Peers& p = *peers_;
  std::string s;
  s += "mode: rule\n";
  s += "listen: 127.0.0.1:" + std::to_string(mixed) + "\n";
  s += "test_url: " + test_url + "\n";
  // Both resolver lists name the same unbound, so an answer does not depend on which of them a
  // lookup takes.
  s += "dns:\n  remote: [\"127.0.0.1:" + std::to_string(p.dns) + "\"]\n  direct: [\"127.0.0.1:" +
       std::to_string(p.dns) + "\"]\n";
  s += "proxies:\n";
  s += "  - {name: Socks, type: socks, server: 127.0.0.1, port: " + std::to_string(p.dante) + "}\n";
  s += "  - {name: Http, type: http, server: 127.0.0.1, port: " + std::to_string(p.tinyproxy) +
       ", username: tiny, password: proxy-pass}\n";
  s += "  - {name: SS, type: shadowsocks, server: 127.0.0.1, port: " + std::to_string(p.ss) +
       ", method: aes-256-gcm, password: ss-pass}\n";
  s += "  - {name: VM, type: vmess, server: 127.0.0.1, port: " + std::to_string(p.vmess) + ", uuid: " + kVmessID +
       "}\n";
  // Nothing is expected to listen on dead_port, so a dial to this node is refused at once instead
  // of running into a timeout.
  s += "  - {name: Dead, type: socks, server: 127.0.0.1, port: " + std::to_string(dead_port) + "}\n";
  s += "groups:\n";
  // Two members only: whichever is chosen, a connection through Auto ends at Socks or Http, and
  // the tests accept both.
  s += "  - {name: Auto, type: url-test, proxies: [Socks, Http], interval: 10m}\n";
  // Auto comes first and is what the group starts with. Dead is left out, which lets a test ask
  // for a node that exists but is no member.
  s += "  - {name: Proxy, type: select, proxies: [Auto, Socks, Http, SS, VM, DIRECT]}\n";
  s += "rules:\n";
  // Goes to DIRECT just as MATCH does; only the recorded rule text tells which of the two took a
  // connection.
  s += "  - DOMAIN,web.test,DIRECT\n";
  s += "  - IP-CIDR,127.0.0.2/32,Socks\n";
  s += "  - IP-CIDR,127.0.0.3/32,Http\n";
  s += "  - IP-CIDR,127.0.0.4/32,SS\n";
  s += "  - IP-CIDR,127.0.0.5/32,VM\n";
  s += "  - IP-CIDR,127.0.0.6/32,Proxy\n";
  s += "  - IP-CIDR,127.0.0.7/32,Dead\n";
  // Meant to match no program on the machine; it puts a process rule into the compiled document
  // without rejecting any request of the tests.
  s += "  - PROCESS-NAME,ostrel-no-such-program,REJECT\n";
  s += "  - MATCH,DIRECT\n";
  return s;
}

// A profile file in a temp folder, read back and compiled.
std::string Compile(const prototest::TempDir& dir, const std::string& yaml) {
  std::string path = dir.Write("profile.yaml", yaml);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  return compiled::CompileProfile(text);
}

// Peers are shared by the suite, while each test gets its own folder, ports, document and engine.
// A group choice, closed connection or log setting of one test therefore does not reach the next.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }

  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies can use the peers
    // without checking them again.
    if (!peers_->problem.empty()) GTEST_SKIP() << peers_->problem;
    mixed_ = testenv::FreePort();
    // Picked once per test and kept in a member, so a document compiled later in the same test
    // names the same Dead node.
    dead_ = testenv::FreePort();
    doc_ = Compile(dir_, ProfileYAML(mixed_, dead_, peers_->Web(1, "/204")));
    ASSERT_FALSE(doc_.empty());
    // Set before Start, so the instance begins with two workers.
    engine_.SetWorkers(2);
    auto s = engine_.Start(doc_);
    ASSERT_TRUE(s.has_value()) << s.error().message << "\n" << doc_;
  }

  std::string Proxy() const { return "http://127.0.0.1:" + std::to_string(mixed_); }
  // The URL goes last, after the extra flags. Each call runs one curl process to its end, so the
  // connection has been made and used by the time it returns.
  testenv::CurlResult CurlVia(const std::string& url, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-x", Proxy()};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    return testenv::Curl(args);
  }

  // Waits until `pred` holds (the tracker learns of a close on its worker).
  template <class P>
  bool Eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
    // The predicate is tried before the clock is looked at, so a condition that already holds
    // returns without sleeping. A false result means it was still false once the limit had passed.
    auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  prototest::TempDir dir_;
  int mixed_ = 0, dead_ = 0;
  std::string doc_;
  // Declared last and so destroyed first: the engine is gone before the folder and the document.
  Core engine_;
};

// Sends one download through each policy and then reads the closed-connection log to see which
// chain each one took. The status alone would not show that, since nginx would answer a direct
// request just the same.
TEST_F(EngineTest, CurlReachesNginxThroughEachNode) {
  struct Case {
    int host;
    const char* via;
  };
  for (const Case& c : {Case{2, "Socks"}, Case{3, "Http"}, Case{4, "SS"}, Case{5, "VM"}, Case{6, "Proxy"}}) {
    auto r = CurlVia(peers_->Web(c.host, "/100k"));
    EXPECT_EQ(r.http, 200) << c.via << ": " << r.err;
    EXPECT_EQ(r.size_download, 100 * 1024) << c.via;
  }
  // By name, resolved by unbound for the direct dial.
  auto r = CurlVia("http://web.test:" + std::to_string(peers_->web) + "/100k");
  EXPECT_EQ(r.http, 200) << r.err;

  // A connection leaves the open count a little after curl exits. value_or(1) turns an error into
  // "not zero yet", so a failing call cannot pass for an idle engine.
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  auto page = engine_.ClosedConnections(0);
  ASSERT_TRUE(page.has_value());
  std::map<std::string, std::vector<std::string>> chains;
  // Keyed by the address reached, or by the host when there is no address. The requests went to
  // different addresses, so no entry overwrites another; web.test lands under 127.0.0.1.
  for (const auto& c : page->connections) chains[c.dest_ip.empty() ? c.host : c.dest_ip] = c.chain;
  EXPECT_EQ(chains["127.0.0.2"], (std::vector<std::string>{"Socks"}));
  EXPECT_EQ(chains["127.0.0.5"], (std::vector<std::string>{"VM"}));
  // The select group's choice is the url-test group, whose choice is a node.
  ASSERT_EQ(chains["127.0.0.6"].size(), 3u);
  // A chain runs from the outermost group to the node: Proxy, then Auto, then the node. The third
  // name is not compared, since Auto may pick Socks or Http.
  EXPECT_EQ(chains["127.0.0.6"][0], "Proxy");
  EXPECT_EQ(chains["127.0.0.6"][1], "Auto");
  // The direct connection to a name shows the address it reached.
  bool saw_web = false;
  for (const auto& c : page->connections) {
    if (c.host == "web.test") {
      saw_web = true;
      EXPECT_EQ(c.dest_ip, "127.0.0.1");
      // Passing the text through CleanRule must change nothing, which shows that the log already
      // holds the cleaned form.
      EXPECT_EQ(c.rule, CleanRule(c.rule));
      // "final" would mean that the DOMAIN rule missed and MATCH took the connection; both dial
      // directly, so the download itself would look the same.
      EXPECT_NE(c.rule, "final");
    }
  }
  EXPECT_TRUE(saw_web);
}

TEST_F(EngineTest, GroupsSelectAndRefusals) {
  auto groups = engine_.Groups();
  ASSERT_TRUE(groups.has_value()) << groups.error().message;
  ASSERT_EQ(groups->size(), 2u);
  // The groups come in profile order. Both references point into the vector in `groups`, so they
  // must not be used after it is assigned again below.
  const GroupState& autog = (*groups)[0];
  const GroupState& proxy = (*groups)[1];
  EXPECT_EQ(autog.name, "Auto");
  EXPECT_EQ(autog.type, "url-test");
  EXPECT_EQ(autog.members, (std::vector<std::string>{"Socks", "Http"}));
  EXPECT_EQ(proxy.type, "select");
  // `selected` is the direct member, here another group, while `now` follows the choices down to a
  // node. With Proxy on Auto and Auto on Socks they are "Auto" and "Socks".
  EXPECT_EQ(proxy.selected, "Auto");
  // The url-test group's node, not the group.
  EXPECT_TRUE(proxy.now == "Socks" || proxy.now == "Http") << proxy.now;
  EXPECT_EQ(proxy.now, autog.selected);

  // With a node as the choice there is nothing further to follow, so `selected` and `now` become
  // equal.
  ASSERT_TRUE(engine_.Select("Proxy", "VM").has_value());
  groups = engine_.Groups();
  EXPECT_EQ((*groups)[1].selected, "VM");
  EXPECT_EQ((*groups)[1].now, "VM");
  // Live: the next connection goes through the new member.
  auto r = CurlVia(peers_->Web(6, "/100k"));
  EXPECT_EQ(r.http, 200) << r.err;
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  auto page = engine_.ClosedConnections(0);
  ASSERT_FALSE(page->connections.empty());
  // The newest closed connection is last. Its chain has two names now, because Auto is no longer
  // on the way.
  EXPECT_EQ(page->connections.back().chain, (std::vector<std::string>{"Proxy", "VM"}));

  // Four refusals: no such group, a node that exists but is not a member, a group of the wrong
  // kind, and a plain node. The messages carry the engine's type names, hence "urltest" here
  // although the group state says "url-test".
  EXPECT_EQ(engine_.Select("Nope", "VM").error().message, "group \"Nope\" not found");
  EXPECT_EQ(engine_.Select("Proxy", "Dead").error().message, "group \"Proxy\" has no member \"Dead\"");
  EXPECT_EQ(engine_.Select("Auto", "Socks").error().message,
            "group \"Auto\" is urltest, only select groups can be switched");
  EXPECT_EQ(engine_.Select("Socks", "x").error().message,
            "group \"Socks\" is socks, only select groups can be switched");
  // None of the refused calls may have moved the choice made earlier.
  EXPECT_EQ(engine_.Groups()->at(1).selected, "VM");
}

TEST_F(EngineTest, TestAnswersInOrderSixteenAtOnce) {
  // One result per name, in the order asked. A name that does not exist fails its own entry and
  // not the whole call: ms stays 0 and the error says "not found".
  auto three = engine_.Test(Context(), {"SS", "Unknown", "Socks"}, peers_->Web(1, "/204"), 5s);
  ASSERT_TRUE(three.has_value()) << three.error().message;
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0].name, "SS");
  // A successful test reports at least 1 ms even on loopback, which keeps 0 free to mean "no
  // measurement".
  EXPECT_GE((*three)[0].ms, 1) << (*three)[0].error;
  EXPECT_EQ((*three)[1].name, "Unknown");
  EXPECT_EQ((*three)[1].error, "not found");
  EXPECT_EQ((*three)[1].ms, 0);
  EXPECT_EQ((*three)[2].name, "Socks");
  EXPECT_TRUE((*three)[2].error.empty()) << (*three)[2].error;

  CountingServer counter;
  std::vector<std::string> forty;
  // Names may repeat: even positions are Socks and odd ones DIRECT, 20 of each. Every entry has to
  // be tested on its own, as the count of 40 served requests shows.
  for (int i = 0; i < 40; ++i) forty.push_back(i % 2 ? "DIRECT" : "Socks");
  auto r = engine_.Test(Context(), forty, "http://127.0.0.1:" + std::to_string(counter.port()) + "/", 5s);
  ASSERT_TRUE(r.has_value());
  // The server's hold is part of the measured time, so a smaller figure would mean the answer was
  // not waited for.
  for (const auto& d : *r) EXPECT_GE(d.ms, 150) << d.name << ": " << d.error;
  EXPECT_EQ(counter.served(), 40);
  // 16 is the limit on tests running together. With 40 names that makes at least three rounds, 16
  // + 16 + 8. The lower bound of 8 is loose because a slow machine may not get all 16 requests to
  // the server at the same moment.
  EXPECT_LE(counter.max_at_once(), 16);
  EXPECT_GE(counter.max_at_once(), 8);  // they did run side by side

  // A node at a closed port fails its test with the dial's text.
  auto dead = engine_.Test(Context(), {"Dead"}, peers_->Web(1, "/204"), 2s);
  // The call itself still succeeds; the refused dial is reported inside the entry.
  EXPECT_NE((*dead)[0].error.find("connection refused"), std::string::npos) << (*dead)[0].error;
  // A cancelled context ends the tests at once.
  Context cancelled = Context().WithCancel();
  // Cancelled before the call, so the test must end with the context's error and not with a
  // latency, although Socks is reachable.
  cancelled.Cancel();
  auto none = engine_.Test(cancelled, {"Socks"}, peers_->Web(1, "/204"), 5s);
  EXPECT_EQ((*none)[0].error, "context canceled");
}

// Takes one engine through a check, a reload, a refused document, a stop and a taken port, in that
// order. After each refusal a download shows that the running instance still carries traffic,
// which Running() alone would not prove.
TEST_F(EngineTest, ReloadBadDocumentAndPortInUse) {
  // A check builds its own instance and binds nothing: the running one stays.
  EXPECT_TRUE(engine_.Check(doc_).has_value());
  EXPECT_TRUE(engine_.Running());
  // VM exists in the running instance but is outside the url-test group, and nothing has tested it
  // in this engine: known, yet not alive.
  auto alive = engine_.URLTestAlive("VM");
  EXPECT_TRUE(alive.known);
  EXPECT_FALSE(alive.alive);
  // Reload on the same port.
  ASSERT_TRUE(engine_.Start(doc_).has_value());
  EXPECT_TRUE(engine_.Running());
  // The listener had to pass from the old instance to the new one on the same port; a download
  // through it shows that it did.
  EXPECT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);

  // A bad document leaves the instance running.
  auto bad = engine_.Start(R"({"outbounds": [{"type": "nonsense", "tag": "x"}]})");
  ASSERT_FALSE(bad.has_value());
  // rfind with position 0 can match only at the start, so comparing with 0 tests for a prefix.
  // "config" marks a document that cannot be built; the taken port below gives the "start" prefix.
  EXPECT_EQ(bad.error().message.rfind("ostrel-core config: ", 0), 0u) << bad.error().message;
  EXPECT_TRUE(engine_.Running());
  EXPECT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);

  // A port that another program holds.
  ASSERT_TRUE(engine_.Stop().has_value());
  int held = testenv::FreePort();
  // nc holds the port until the test ends; -k keeps it listening after the probe made by WaitTcp
  // disconnects.
  prototest::Child nc({"nc", "-lk", "127.0.0.1", std::to_string(held)}, (dir_.path() / "nc.log").string());
  ASSERT_TRUE(nc.WaitTcp(static_cast<std::uint16_t>(held))) << nc.Log();
  // The same profile with only the listen port changed, so the document is valid and the one thing
  // left to fail is the bind.
  std::string taken = Compile(dir_, ProfileYAML(held, dead_, peers_->Web(1, "/204")));
  ASSERT_TRUE(engine_.Start(doc_).has_value());
  auto in_use = engine_.Start(taken);
  ASSERT_FALSE(in_use.has_value());
  EXPECT_EQ(in_use.error().message.rfind("ostrel-core start: ", 0), 0u) << in_use.error().message;
  EXPECT_NE(in_use.error().message.find("address already in use"), std::string::npos) << in_use.error().message;
  // Built beside the running instance, which goes on.
  EXPECT_TRUE(engine_.Running());
  EXPECT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);
  // From here the engine is stopped. The remaining checks show that documents can be examined
  // without a running instance, and the last line that doing so starts none.
  EXPECT_EQ(engine_.Stop().has_value(), true);

  // The rule texts, in order, without their actions; the check touches
  // nothing that runs.
  auto rules = engine_.CheckRules(doc_);
  ASSERT_TRUE(rules.has_value()) << rules.error().message;
  bool saw_cidr = false;
  for (const auto& r : *rules) {
    // " => " is what joins a rule to its action, so finding it would mean the action had been left
    // in the text.
    EXPECT_EQ(r.find(" => "), std::string::npos) << r;
    if (r.find("127.0.0.4/32") != std::string::npos) saw_cidr = true;
  }
  EXPECT_TRUE(saw_cidr);
  // No route section is a valid document without rules: an empty list and not an error. The
  // unfinished JSON below is the error case.
  auto empty = engine_.CheckRules(R"({"outbounds": [{"type": "direct", "tag": "d"}]})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(engine_.Check("{").has_value());
  EXPECT_FALSE(engine_.Running());
}

// Compares the byte counters with curl's own figures, then follows one live connection through its
// close, and last reads the closed log across a reload and a stop. The later counts depend on the
// exact number of connections made before them.
TEST_F(EngineTest, StatisticsLiveAndClosed) {
  // SOCKS with the name passed on: the tunnel carries exactly curl's bytes.
  auto r = testenv::Curl({"--socks5-hostname", "127.0.0.1:" + std::to_string(mixed_), peers_->Web(2, "/100k")});
  ASSERT_EQ(r.http, 200) << r.err;
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  auto totals = engine_.Totals();
  ASSERT_TRUE(totals.has_value());
  // Exact equality works because a SOCKS tunnel passes the HTTP bytes on unchanged. With curl's -x
  // the engine would act as an HTTP proxy, where the request on the client's side differs in form
  // from the one the server gets.
  EXPECT_EQ(totals->down, r.size_download + r.size_header);
  EXPECT_EQ(totals->up, r.size_request);

  // A live transfer: limited to 64 KiB/s by nginx.
  prototest::Child slow({"curl", "-sS", "-o", "/dev/null", "-x", Proxy(), peers_->Web(3, "/slow/4m")},
                        (dir_.path() / "slow.log").string());
  std::vector<Connection> live;
  // Waits for the first bytes and not only for the connection, since the process, rule and address
  // are checked on this copy. `live` is refilled on each try and holds the last state seen.
  ASSERT_TRUE(Eventually([&] {
    auto c = engine_.Connections();
    live = c ? *c : std::vector<Connection>{};
    return live.size() == 1 && live[0].download > 0;
  }));
  // Refers into `live`, which is not assigned again, so the id remains usable after the connection
  // has been closed.
  const Connection& c = live[0];
  EXPECT_EQ(c.inbound, "mixed/mixed-in");
  EXPECT_EQ(c.chain, (std::vector<std::string>{"Http"}));
  EXPECT_NE(c.rule.find("127.0.0.3/32"), std::string::npos) << c.rule;
  EXPECT_NE(c.process.find("curl"), std::string::npos) << c.process;
  EXPECT_EQ(c.dest_ip, "127.0.0.3");
  // A zero end time marks a connection that is still open; the closed one is checked for the
  // opposite further down.
  EXPECT_TRUE(c.end.IsZero());
  EXPECT_EQ(engine_.ConnectionCount().value(), 1);
  ASSERT_TRUE(engine_.CloseConnection(c.id).has_value());
  EXPECT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  // A text that is no id and a valid id nobody holds get the same message, so a caller need not
  // tell the two apart.
  EXPECT_EQ(engine_.CloseConnection("not-a-uuid").error().message, "no connection \"not-a-uuid\"");
  // A well-formed id that is not open closes nothing and says so, as does
  // the connection just closed.
  EXPECT_EQ(engine_.CloseConnection("6b1f3c2a-8d4e-4f5a-9b6c-7d8e9f0a1b2c").error().message,
            "no connection \"6b1f3c2a-8d4e-4f5a-9b6c-7d8e9f0a1b2c\"");
  EXPECT_FALSE(engine_.CloseConnection(c.id).has_value());

  // Cursors: all so far, then nothing new with the same cursor.
  auto all = engine_.ClosedConnections(0);
  ASSERT_TRUE(all.has_value());
  // The SOCKS download and the slow transfer closed by the test. An additional request anywhere
  // above would change this count and those below.
  ASSERT_EQ(all->connections.size(), 2u);
  EXPECT_FALSE(all->connections[1].end.IsZero());
  // `next` is the position after the last entry read. Reading from it returns nothing and hands
  // back the same cursor, so a poller can keep passing on what it got.
  auto again = engine_.ClosedConnections(all->next);
  EXPECT_TRUE(again->connections.empty());
  EXPECT_EQ(again->next, all->next);

  // A reload keeps the totals and the log: the cursor reads on.
  const auto down = engine_.Totals()->down;
  ASSERT_TRUE(engine_.Start(doc_).has_value());
  EXPECT_EQ(engine_.Totals()->down, down);
  ASSERT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  auto fresh = engine_.ClosedConnections(all->next);
  // Only the download made after the reload: the old cursor stays valid and neither repeats nor
  // skips an entry.
  EXPECT_EQ(fresh->connections.size(), 1u);
  // The upper 32 bits of the cursor are the same before and after the reload, although a new
  // instance is running.
  EXPECT_EQ(fresh->next >> 32, all->next >> 32);

  // After a stop, the last run still answers; groups do not.
  ASSERT_TRUE(engine_.Stop().has_value());
  // Strictly more than the 102400 bytes of the file, because the response header counts too.
  EXPECT_GT(engine_.Totals()->down, down + 100 * 1024);
  // The two connections from before the reload and the one after it.
  EXPECT_EQ(engine_.ClosedConnections(0)->connections.size(), 3u);
  auto g = engine_.Groups();
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(g.error().Is(kNotRunning));
  EXPECT_EQ(g.error().message, "core is not running");
  // Once stopped, even a node named in the document is unknown.
  EXPECT_EQ(engine_.URLTestAlive("Socks").known, false);
}

// One call closes the live connections through the group but not through
// the member, and leaves the others.
TEST_F(EngineTest, CloseThroughClosesOnlyTheGroupsConnections) {
  // The two chains are {Proxy, Auto, node} and {Http}. If Auto picks Http, both end at the same
  // node, so the close has to go by the group and not by the node.
  prototest::Child via_group({"curl", "-sS", "-o", "/dev/null", "-x", Proxy(), peers_->Web(6, "/slow/4m")},
                             (dir_.path() / "via_group.log").string());
  prototest::Child via_node({"curl", "-sS", "-o", "/dev/null", "-x", Proxy(), peers_->Web(3, "/slow/4m")},
                            (dir_.path() / "via_node.log").string());
  std::vector<Connection> live;
  ASSERT_TRUE(Eventually([&] {
    auto c = engine_.Connections();
    live = c ? *c : std::vector<Connection>{};
    // Both transfers must have received bytes before anything is closed, or one might still be
    // connecting and be missing from the count.
    return live.size() == 2 && live[0].download > 0 && live[1].download > 0;
  })) << [&] {
    // Runs only when the wait has failed: the message lists what was seen last, plus the log of
    // the first curl.
    std::string seen;
    for (const auto& c : live) seen += c.dest_ip + " via " + (c.chain.empty() ? std::string("-") : c.chain.back()) + " down " + std::to_string(c.download) + "; ";
    return seen + via_group.Log();
  }();
  // The arguments are a group and the member to spare, and the result is the number closed.
  // (Proxy, Auto) closes 0: the first chain contains Auto, and the second does not contain Proxy.
  // (Proxy, VM) closes 1, because the first chain passes through Proxy but not VM. A group that
  // does not exist closes 0 and is no error.
  EXPECT_EQ(engine_.CloseThrough("Proxy", "Auto").value(), 0) << "both pass through Auto or not through Proxy";
  EXPECT_EQ(engine_.CloseThrough("Nope", "VM").value(), 0);
  EXPECT_EQ(engine_.CloseThrough("Proxy", "VM").value(), 1);
  EXPECT_TRUE(Eventually([&] {
    auto c = engine_.Connections();
    return c && c->size() == 1 && c->front().chain == std::vector<std::string>{"Http"};
  }));
}

TEST_F(EngineTest, FailureNotesAndLogs) {
  std::mutex mu;
  std::vector<LogLine> lines;
  // The sink is called on the engine's workers, hence the lock. It refers to locals of this test,
  // so it has to be removed before they go out of scope.
  engine_.SetLogSink([&](const LogLine& l) {
    std::lock_guard lock(mu);
    lines.push_back(l);
  });
  engine_.SetLogLevel("info");
  auto r = CurlVia(peers_->Web(7, "/100k"));
  EXPECT_NE(r.http, 200);
  ASSERT_TRUE(Eventually([&] { return engine_.ConnectionCount().value_or(1) == 0; }));
  auto page = engine_.ClosedConnections(0);
  ASSERT_EQ(page->connections.size(), 1u);
  // The code is the stable form for programs; the text puts the node's name in front of the cause.
  EXPECT_EQ(page->connections[0].error_code, "conn.refused");
  EXPECT_EQ(page->connections[0].error, "Dead: connection refused");

  // Raised before the second download, whose routing line is at "info" and must therefore not
  // reach the sink. The loop below looks for exactly that line.
  engine_.SetLogLevel("error");
  ASSERT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);
  engine_.SetLogSink(nullptr);
  std::lock_guard lock(mu);
  bool saw_route = false, saw_failure = false;
  for (const auto& l : lines) {
    EXPECT_NE(l.level, "debug") << l.text;
    // ESC followed by "[" starts a terminal colour sequence. The text must arrive plain and
    // without a line end, so that a sink can format it itself.
    EXPECT_EQ(l.text.find("\x1b["), std::string::npos);
    EXPECT_FALSE(l.text.ends_with("\n"));
    if (l.text.find("127.0.0.7") != std::string::npos && l.level == "info") saw_route = true;
    if (l.text.find("connection refused") != std::string::npos && l.level == "error") saw_failure = true;
    // At "error", the second connection's info line was dropped.
    EXPECT_EQ(l.text.find("127.0.0.2:" + std::to_string(peers_->web) + " via"), std::string::npos) << l.text;
  }
  EXPECT_TRUE(saw_route);
  EXPECT_TRUE(saw_failure);
}

// The core's log lines come from its workers: an engine call made there
// fails at once instead of waiting for the worker it runs on.
TEST_F(EngineTest, CallFromAWorkerFailsLoudly) {
  std::mutex mu;
  std::vector<failure::Error> seen;
  // The " via " routing lines are written at "info", so at a stricter level the sink would see
  // none of them and the test would have no call to check.
  engine_.SetLogLevel("info");
  engine_.SetLogSink([&](const LogLine& l) {
    // Lets only the routing line through, so the calls below are made once for the single
    // download. That gives exactly two errors, one from each call.
    if (l.text.find(" via ") == std::string::npos) return;
    // Both calls are made before the lock is taken, so the mutex is held only while the results
    // are stored.
    auto r = engine_.QueryDNS(Context(), "a.test", "A");
    auto t = engine_.Test(Context(), {"Socks"}, "", 1s);
    std::lock_guard lock(mu);
    if (!r) seen.push_back(r.error());
    if (!t) seen.push_back(t.error());
  });
  EXPECT_EQ(CurlVia(peers_->Web(2, "/100k")).http, 200);
  engine_.SetLogSink(nullptr);
  std::lock_guard lock(mu);
  // Fewer than two would mean that a call succeeded or that the line never came. The download
  // itself must have worked as well, so the refused calls did not disturb the connection being
  // routed.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& e : seen) {
    EXPECT_TRUE(e.Is(kCodeWorkerCall)) << e.message;
    EXPECT_NE(e.message.find("core worker"), std::string::npos) << e.message;
  }
}

TEST_F(EngineTest, FetchDownloadAndDNS) {
  auto body = engine_.Fetch(Context(), "Socks", peers_->Web(1, "/100k"));
  ASSERT_TRUE(body.has_value()) << body.error().message;
  // Fetch stops at 65536 bytes: the file has 102400, and the cut is not reported as an error.
  EXPECT_EQ(body->size(), 65536u);
  auto missing = engine_.Fetch(Context(), "Socks", peers_->Web(1, "/missing"));
  ASSERT_FALSE(missing.has_value());
  // A status other than success is an error that carries the status line; the body is not
  // returned.
  EXPECT_EQ(missing.error().message, "HTTP 404 Not Found");
  EXPECT_EQ(engine_.Fetch(Context(), "Nope", peers_->Web(1, "/100k")).error().message, "outbound \"Nope\" not found");
  EXPECT_EQ(engine_.Fetch(Context(), "Socks", "ftp://127.0.0.1/x").error().message, "fetch: only http and https URLs");

  // The last argument is the byte limit. The count is exactly 1000000 of the file's 4194304 bytes,
  // and stopping there is a normal end.
  auto d = engine_.Download(Context(), "SS", peers_->Web(1, "/4m"), 1000000);
  EXPECT_FALSE(d.error.has_value()) << d.error->message;
  EXPECT_EQ(d.bytes, 1000000);
  EXPECT_GT(d.took.count(), 0);
  // Cut by the caller's time limit: the count so far, no error.
  auto cut = engine_.Download(Context().WithTimeout(1500ms), "DIRECT", peers_->Web(1, "/slow/4m"), 4 << 20);
  EXPECT_FALSE(cut.error.has_value()) << cut.error->message;
  EXPECT_GT(cut.bytes, 0);
  EXPECT_LT(cut.bytes, 4 << 20);
  // Ended before the first byte: the error.
  Context gone = Context().WithCancel();
  // Cancelled before the call, so no byte can have arrived. This is what separates an error from a
  // transfer that was merely cut short.
  gone.Cancel();
  auto early = engine_.Download(gone, "DIRECT", peers_->Web(1, "/4m"), 100);
  ASSERT_TRUE(early.error.has_value());
  EXPECT_EQ(early.bytes, 0);

  // DNS through the engine's router.
  auto a = engine_.QueryDNS(Context(), "a.test", "");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  EXPECT_EQ(a->rcode, "NOERROR");
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].name, "a.test");
  EXPECT_EQ(a->answers[0].type, "A");
  EXPECT_EQ(a->answers[0].data, "10.1.2.3");
  // A trailing dot and a type in lower case are accepted; the answer gives the name without the
  // dot and the type in capitals.
  auto dotted = engine_.QueryDNS(Context(), "a.test.", "aaaa");
  ASSERT_TRUE(dotted.has_value()) << dotted.error().message;
  ASSERT_EQ(dotted->answers.size(), 1u);
  EXPECT_EQ(dotted->answers[0].type, "AAAA");
  EXPECT_EQ(dotted->answers[0].name, "a.test");
  EXPECT_EQ(dotted->answers[0].data, "fd00::3");
  EXPECT_EQ(engine_.QueryDNS(Context(), "a.test", "bogus").error().message, "unknown query type \"bogus\"");
  // A name that does not exist is an answer, not a failure: the call succeeds and the code is in
  // rcode.
  auto nx = engine_.QueryDNS(Context(), "nothing.test", "A");
  ASSERT_TRUE(nx.has_value());
  EXPECT_EQ(nx->rcode, "NXDOMAIN");
}

TEST_F(EngineTest, PublicTargetsOnly) {
  engine_.SetPublicTargetsOnly(true);
  // Direct to a local address: refused, also by name.
  auto direct = engine_.Fetch(Context(), "DIRECT", peers_->Web(1, "/100k"));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().message, "fetch: 127.0.0.1 resolves to a local address");
  auto named = engine_.Fetch(Context(), "DIRECT", "http://web.test:" + std::to_string(peers_->web) + "/100k");
  EXPECT_EQ(named.error().message, "fetch: web.test resolves to a local address");
  auto dl = engine_.Download(Context(), "DIRECT", peers_->Web(1, "/4m"), 1000);
  ASSERT_TRUE(dl.error.has_value());
  EXPECT_EQ(dl.error->message, "fetch: 127.0.0.1 resolves to a local address");
  // Through a proxy the proxy decides.
  auto proxied = engine_.Fetch(Context(), "Socks", peers_->Web(1, "/100k"));
  // The same local address is allowed here, because the SOCKS server and not the engine makes the
  // connection to it.
  EXPECT_TRUE(proxied.has_value()) << proxied.error().message;
  engine_.SetPublicTargetsOnly(false);
  // The setting takes effect on the running instance in both directions, without a reload.
  EXPECT_TRUE(engine_.Fetch(Context(), "DIRECT", peers_->Web(1, "/100k")).has_value());
}

// Names the hosts table fixes reach the direct dial with its addresses;
// the DNS servers behind it are dead, so a second lookup would fail.
TEST(EngineHostsTest, HostsNameDialsDirectToItsAddress) {
  if (!prototest::HasProgram("curl")) GTEST_SKIP() << "curl is not installed";
  testenv::HttpServer web;
  prototest::TempDir dir;
  int mixed = testenv::FreePort();
  // Nothing is expected to listen here, so any name that needs a DNS query fails; a successful
  // request shows that the hosts table was enough.
  std::string dead = "127.0.0.1:" + std::to_string(testenv::FreePort());
  std::string yaml = "mode: rule\nlisten: 127.0.0.1:" + std::to_string(mixed) + "\n";
  yaml += "dns:\n  remote: [\"" + dead + "\"]\n  direct: [\"" + dead + "\"]\n";
  // The indentation continues the dns block, so this has to come right after the resolver lists
  // and before the rules.
  yaml += "  hosts:\n    nas.test: 127.0.0.1\n";
  yaml += "rules:\n  - MATCH,DIRECT\n";
  std::string doc = Compile(dir, yaml);
  ASSERT_FALSE(doc.empty());
  Core engine;
  auto s = engine.Start(doc);
  ASSERT_TRUE(s.has_value()) << s.error().message << "\n" << doc;
  std::string proxy = "127.0.0.1:" + std::to_string(mixed);
  struct Case {
    const char* how;
    const char* flag;
  };
  // In both cases curl sends the name unresolved, which leaves the lookup to the engine.
  for (const Case& c : {Case{"http proxy", "-x"}, Case{"socks5 by name", "--socks5-hostname"}}) {
    auto r = testenv::Curl({c.flag, proxy, "http://nas.test:" + std::to_string(web.port()) + "/bytes/1000"});
    EXPECT_EQ(r.http, 200) << c.how << ": " << r.err;
    EXPECT_EQ(r.size_download, 1000) << c.how;
  }

  // A UDP session to the name, over SOCKS5 UDP ASSOCIATE, reaches an echo
  // server on the hosts address.
  asio::io_context io;
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Handles a single datagram and returns. The receive blocks without a limit, so something must
  // always be sent to it; "quit" serves for the runs in which the ping never came.
  std::thread echo_thread([&] {
    char buf[2048];
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
    if (!ec && std::string_view(buf, n) != "quit") echo.send_to(asio::buffer(buf, n), from, 0, ec);
  });
  // Declared outside the block below because a SOCKS5 association lasts only as long as the TCP
  // connection that asked for it.
  asio::ip::tcp::socket ctl(io);
  auto relay = testenv::Socks5Associate(ctl, mixed);
  std::string reply;
  if (relay) {
    const std::string name = "nas.test", payload = "ping";
    unsigned short port = echo.local_endpoint().port();
    // The SOCKS5 UDP header: two reserved bytes, fragment 0, address type 3 for a name, then the
    // length of the name. With "nas.test" and "ping" the packet is 4 + 1 + 8 + 2 + 4 = 19 bytes.
    std::vector<std::uint8_t> pkt = {0, 0, 0, 3, static_cast<std::uint8_t>(name.size())};
    pkt.insert(pkt.end(), name.begin(), name.end());
    // The port goes high byte first: 5353 is 0x14E9 and is sent as 0x14, 0xE9.
    pkt.push_back(static_cast<std::uint8_t>(port >> 8));
    pkt.push_back(static_cast<std::uint8_t>(port & 0xff));
    pkt.insert(pkt.end(), payload.begin(), payload.end());
    asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.send_to(asio::buffer(pkt), *relay);
    std::uint8_t in[2048];
    asio::ip::udp::endpoint from;
    // Asynchronous so that run_for can limit the wait to five seconds; a blocking receive would
    // hang the test if no reply came. `in`, `from` and `client` live until that wait is over.
    client.async_receive_from(asio::buffer(in), from, [&](boost::system::error_code ec, std::size_t n) {
      // The reply's header names the session's destination; the payload ends it.
      if (!ec && n >= payload.size()) reply.assign(reinterpret_cast<char*>(in) + n - payload.size(), payload.size());
    });
    io.run_for(5s);
  }
  // Sent in every run. If the thread has already echoed the ping, the datagram is just never read;
  // otherwise it ends the blocking receive.
  echo.send_to(asio::buffer(std::string("quit")), echo.local_endpoint());
  // Joined before the first ASSERT that follows: a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  echo_thread.join();
  ASSERT_TRUE(relay.has_value());
  EXPECT_EQ(reply, "ping");
  EXPECT_TRUE(engine.Stop().has_value());
}

// A document with one listener and one select group named `group`.
std::string GroupDoc(int port, const std::string& group) {
  // Written directly in the engine's document form, without the profile compiler. GroupDoc(port,
  // "ga") has one rule, sending names under ga.test to the group "ga", so both the rule text and
  // the group name tell which document is in use.
  return R"({"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
         std::to_string(port) + R"(}], "outbounds": [{"type": "direct", "tag": "DIRECT"}, {"type": "selector", "tag": ")" +
         group + R"(", "outbounds": ["DIRECT"]}], "route": {"rules": [{"domain_suffix": [")" + group +
         R"(.test"], "outbound": ")" + group + R"("}], "final": "DIRECT"}})";
}

// True when a TCP connection to the port on loopback succeeds. The socket is closed on return, so
// the probe leaves nothing open.
bool Accepts(int port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
  return !ec;
}

// A check may keep what it built for a later start. Documents a and b differ in port, group and
// rule, so running the wrong one shows in Groups() and in which port accepts.
TEST(EngineKeptCheckTest, StartRunsOnlyTheDocumentItWasGiven) {
  struct Case {
    const char* name;
    bool keep;
    std::vector<char> checks;  // 'a' or 'b', in order
    bool off_before_start;
    char start;
  };
  const std::vector<Case> cases = {
      {"kept and started", true, {'a'}, false, 'a'},
      {"kept, another started", true, {'a'}, false, 'b'},
      {"a later check replaces the kept one", true, {'a', 'b'}, false, 'a'},
      {"turned off before the start", true, {'a'}, true, 'a'},
      {"not kept", false, {'a'}, false, 'a'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core engine;
    const int port_a = testenv::FreePort(), port_b = testenv::FreePort();
    const std::string a = GroupDoc(port_a, "ga"), b = GroupDoc(port_b, "gb");
    engine.KeepChecked(c.keep);
    // Each check must answer for the document just given, also when another one is already kept.
    for (char which : c.checks) {
      auto rules = engine.CheckRules(which == 'a' ? a : b);
      ASSERT_TRUE(rules.has_value()) << rules.error().message;
      ASSERT_EQ(rules->size(), 1u);
      EXPECT_NE(rules->front().find(which == 'a' ? "ga.test" : "gb.test"), std::string::npos) << rules->front();
    }
    // A check binds nothing, kept or not.
    EXPECT_FALSE(Accepts(port_a));
    EXPECT_FALSE(engine.Running());
    // Turning the option off after a check must leave the following start working, now without
    // anything kept.
    if (c.off_before_start) engine.KeepChecked(false);

    const bool start_a = c.start == 'a';
    ASSERT_TRUE(engine.Start(start_a ? a : b).has_value());
    auto groups = engine.Groups();
    ASSERT_TRUE(groups.has_value()) << groups.error().message;
    ASSERT_EQ(groups->size(), 1u);
    // In "kept, another started", a is kept and b is started: the group must be "gb", port_b must
    // accept and port_a must not.
    EXPECT_EQ(groups->front().name, start_a ? "ga" : "gb");
    EXPECT_TRUE(Accepts(start_a ? port_a : port_b));
    EXPECT_FALSE(Accepts(start_a ? port_b : port_a));

    // A restart of the same document builds it again and runs.
    ASSERT_TRUE(engine.Stop().has_value());
    EXPECT_FALSE(Accepts(start_a ? port_a : port_b));
    // Whatever the first start used up, the second one has to succeed from the text alone.
    ASSERT_TRUE(engine.Start(start_a ? a : b).has_value());
    EXPECT_TRUE(Accepts(start_a ? port_a : port_b));
    EXPECT_TRUE(engine.Stop().has_value());
  }
}

TEST(EngineKeptCheckTest, RefusalsAreTheSameKeptOrNot) {
  const int port = testenv::FreePort();
  // One document for each stage that can refuse it: text that is no JSON, an outbound type that
  // does not exist, and a rule pointing to an outbound that is not there.
  const std::vector<std::string> bad = {
      "{",
      R"({"outbounds": [{"type": "nonsense", "tag": "x"}]})",
      R"({"outbounds": [{"type": "direct", "tag": "DIRECT"}], "route": {"rules": [{"domain": ["a.test"], "outbound": "nowhere"}]}})",
  };
  for (const std::string& doc : bad) {
    SCOPED_TRACE(doc);
    // An engine that keeps nothing supplies the expected message, so the test does not fix the
    // wording itself.
    Core plain;
    auto want = plain.CheckRules(doc);
    ASSERT_FALSE(want.has_value());
    Core keeping;
    keeping.KeepChecked(true);
    auto got = keeping.CheckRules(doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, want.error().message);
    // With a good document kept, the bad one still fails to start, and the
    // good one starts after it.
    ASSERT_TRUE(keeping.CheckRules(GroupDoc(port, "ga")).has_value());
    auto started = keeping.Start(doc);
    ASSERT_FALSE(started.has_value());
    // The kept good document must not be started in place of the refused one.
    EXPECT_FALSE(keeping.Running());
    ASSERT_TRUE(keeping.Start(GroupDoc(port, "ga")).has_value()) << doc;
    EXPECT_TRUE(Accepts(port));
    // The port is shared by all the documents, so it has to be released before the next round
    // starts its own engine on it.
    EXPECT_TRUE(keeping.Stop().has_value());
  }
}

// A check after a good one, whose outbounds it may take as checked,
// answers every document as an engine that never checked anything.
// A check of a warm engine answers as a fresh engine's: the same rule texts
// or the same error.
void ExpectSameAnswer(const failure::Result<std::vector<std::string>>& got,
                      const failure::Result<std::vector<std::string>>& want) {
  // Fatal, because the lines below read the value or the error that both sides are then known to
  // have.
  ASSERT_EQ(got.has_value(), want.has_value()) << (got ? "" : got.error().message)
                                               << (want ? "" : want.error().message);
  if (want) {
    EXPECT_EQ(*got, *want);
  } else {
    EXPECT_EQ(got.error().message, want.error().message);
  }
}

TEST(EngineKeptCheckTest, LaterChecksAnswerAsAFreshEngine) {
  const int port = testenv::FreePort();
  const std::string listen = R"({"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": )" +
                             std::to_string(port) + "}";
  const std::string outs =
      R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"},
          {"type": "selector", "tag": "ga", "outbounds": ["DIRECT", "REJECT"]}])";
  // `extra` is put after the route and inside the outer braces, so it has to bring its own leading
  // comma.
  auto doc = [&](const std::string& outbounds, const std::string& route, const std::string& extra = "") {
    return "{\"inbounds\": [" + listen + "], \"outbounds\": " + outbounds + ", \"route\": " + route + extra + "}";
  };
  const std::string rules = R"({"rules": [{"domain_suffix": ["ga.test"], "outbound": "ga"}], "final": "DIRECT"})";
  const std::string good = doc(outs, rules);
  struct Case {
    const char* name;
    std::string doc;
  };
  // Most cases change one thing against the good document. Some are valid and some are not; the
  // table does not say which, since the expected answer is always taken from a fresh engine.
  const std::vector<Case> cases = {
      {"the same document", good},
      {"a rule added",
       doc(outs, R"({"rules": [{"domain": ["b.test"], "outbound": "REJECT"},
                               {"domain_suffix": ["ga.test"], "outbound": "ga"}], "final": "ga"})")},
      {"a rule naming no outbound",
       doc(outs, R"({"rules": [{"domain": ["b.test"], "outbound": "gb"}], "final": "DIRECT"})")},
      {"a final naming no outbound", doc(outs, R"({"rules": [], "final": "gb"})")},
      {"a rule naming an unknown rule set",
       doc(outs, R"({"rules": [{"rule_set": ["ads"], "outbound": "REJECT"}], "final": "DIRECT"})")},
      {"a rule set of its own",
       doc(outs, R"({"rules": [{"rule_set": ["ads"], "outbound": "REJECT"}], "final": "DIRECT",
                   "rule_set": [{"type": "inline", "tag": "ads", "rules": [{"domain": ["ads.test"]}]}]})")},
      {"a rule that does not decode", doc(outs, R"({"rules": [{"domain": 7, "outbound": "ga"}]})")},
      {"a group outbound removed",
       doc(R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"}])", rules)},
      {"a member that is gone",
       doc(R"([{"type": "direct", "tag": "DIRECT"}, {"type": "selector", "tag": "ga", "outbounds": ["DIRECT", "REJECT"]}])",
           rules)},
      {"an outbound option that does not decode",
       doc(R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"},
               {"type": "selector", "tag": "ga", "outbounds": ["DIRECT"], "nonsense": 1}])",
           rules)},
      {"a broken outbound beside the same ones",
       doc(R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"},
               {"type": "selector", "tag": "ga", "outbounds": ["DIRECT", "REJECT"]},
               {"type": "shadowsocks", "tag": "ss", "server": "127.0.0.1", "server_port": 1, "method": "rot13",
                "password": "x"}])",
           rules)},
      {"a duplicate tag",
       doc(R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"},
               {"type": "selector", "tag": "ga", "outbounds": ["DIRECT", "REJECT"]}, {"type": "direct", "tag": "ga"}])",
           rules)},
      {"a listener that does not decode", "{\"inbounds\": [{\"type\": \"mixed\", \"listen_port\": \"x\"}], "
                                          "\"outbounds\": " + outs + ", \"route\": " + rules + "}"},
      {"a DNS rule naming no server",
       doc(outs, rules, R"(, "dns": {"servers": [{"type": "local", "tag": "l"}], "rules": [{"domain": ["a.test"], "server": "x"}]})")},
      {"the outbounds as another list", doc(outs, rules, R"(, "endpoints": [])")},
      {"an unknown section", doc(outs, rules, R"(, "nonsense": {})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Core fresh;
    auto want = fresh.CheckRules(c.doc);
    // Both ways of having checked the good document first, with it kept for a start and without.
    for (bool kept_first : {false, true}) {
      Core warm;
      // The good document checked first, kept for a start or not.
      warm.KeepChecked(kept_first);
      ASSERT_TRUE(warm.CheckRules(good).has_value());
      warm.KeepChecked(false);
      // The text must parse here because the tree is handed over directly; text that is no JSON is
      // covered by the test above.
      auto tree = tree::ReadJSON(c.doc);
      ASSERT_TRUE(tree.has_value()) << tree.error().message;
      // Of the tree, of a tree given up, of the text.
      ExpectSameAnswer(warm.CheckRulesOf(*tree, c.doc), want);
      // Last use of the tree: the check after this one reads the document from its text again.
      ExpectSameAnswer(warm.CheckRulesTaking(*tree, c.doc), want);
      ExpectSameAnswer(warm.CheckRules(c.doc), want);
      // Still: the good document checks and starts.
      ASSERT_TRUE(warm.CheckRules(good).has_value());
      // A refused document in between must not spoil what the engine remembers of the good one.
      ASSERT_TRUE(warm.Start(good).has_value());
      EXPECT_TRUE(Accepts(port));
      EXPECT_TRUE(warm.Stop().has_value());
    }
  }
}

// Checks that stand in for outbounds build only the route rules that
// differ from the last good check's. Whatever the rules became, and
// whatever came before, the answer is a fresh engine's.
TEST(EngineKeptCheckTest, RulesCheckedBeforeAnswerAsAFreshEngine) {
  const std::string outs =
      R"([{"type": "direct", "tag": "DIRECT"}, {"type": "block", "tag": "REJECT"},
          {"type": "selector", "tag": "ga", "outbounds": ["DIRECT", "REJECT"]}])";
  const std::string ads = R"({"type": "inline", "tag": "ads", "rules": [{"domain": ["ads.test"]}]})";
  const std::string final_direct = R"("final": "DIRECT")";
  // `rules` are names from the table below; `tail` goes after "rules".
  auto doc_of = [&](const std::vector<std::string>& rules, const std::string& tail, const std::string& sets) {
    // Short names for rules, so that the cases below read as lists. "c" and "c_float" differ only
    // in 443 against 443.0; "gone", "bad", "badcidr" and "noset" are there for the failing cases.
    const std::map<std::string, std::string> known = {
        {"a", R"({"domain_suffix": ["a.test"], "outbound": "ga"})"},
        {"b", R"({"domain": ["b.test"], "outbound": "REJECT"})"},
        {"c", R"({"port": [443], "network": ["udp"], "outbound": "REJECT"})"},
        {"c_float", R"({"port": [443.0], "network": ["udp"], "outbound": "REJECT"})"},
        {"d", R"({"rule_set": ["ads"], "outbound": "REJECT"})"},
        {"e", R"({"ip_cidr": ["10.0.0.0/8"], "outbound": "DIRECT"})"},
        {"b2", R"({"domain": ["b2.test"], "outbound": "REJECT"})"},
        {"gone", R"({"domain": ["x.test"], "outbound": "gb"})"},
        {"bad", R"({"domain": 7, "outbound": "ga"})"},
        {"badcidr", R"({"ip_cidr": ["10.0.0.0/99"], "outbound": "DIRECT"})"},
        {"noset", R"({"rule_set": ["trackers"], "outbound": "REJECT"})"},
    };
    std::string list;
    // known.at throws on a name that is not in the table, so a slip in a case cannot quietly
    // produce a shorter list of rules.
    for (const auto& r : rules) list += (list.empty() ? "" : ", ") + known.at(r);
    return R"({"outbounds": )" + outs + R"(, "route": {"rule_set": [)" + sets + R"(], "rules": [)" + list + "], " +
           tail + "}}";
  };
  auto doc = [&](const std::vector<std::string>& rules) { return doc_of(rules, final_direct, ads); };
  const std::vector<std::string> base_rules = {"a", "b", "c", "d", "e"};
  const std::string base = doc(base_rules);
  struct Case {
    const char* name;
    std::string doc;
  };
  // The cases move, repeat, remove and break rules, because reuse depends on matching new rules
  // against old ones. In the renamed rule set, rule "d" is unchanged yet names "ads", which that
  // document no longer defines: equal rule text alone is not enough to reuse a result.
  const std::vector<Case> cases = {
      {"the same rules", base},
      {"one added first", doc({"b2", "a", "b", "c", "d", "e"})},
      {"one added in the middle", doc({"a", "b", "b2", "c", "d", "e"})},
      {"one added last", doc({"a", "b", "c", "d", "e", "b2"})},
      {"one removed", doc({"a", "b", "d", "e"})},
      {"one replaced", doc({"a", "b", "b2", "d", "e"})},
      {"two swapped", doc({"a", "c", "b", "d", "e"})},
      {"repeated rules", doc({"a", "b", "a", "b", "c", "d", "e", "d", "e"})},
      {"none left", doc({})},
      {"one naming no outbound", doc({"a", "b", "gone", "c", "d", "e"})},
      {"one that does not decode", doc({"a", "b", "c", "bad", "d", "e"})},
      {"one with a bad address", doc({"a", "b", "c", "d", "e", "badcidr"})},
      {"one equal but for a number's kind", doc({"a", "b", "c_float", "d", "e"})},
      {"one naming an unknown rule set", doc({"a", "noset", "b", "c", "d", "e"})},
      {"the same rules, their rule set renamed",
       doc_of(base_rules, final_direct, R"({"type": "inline", "tag": "trackers", "rules": [{"domain": ["t.test"]}]})")},
      {"the same rules, a final naming no outbound", doc_of(base_rules, R"("final": "gb")", ads)},
      {"the same rules, another final", doc_of(base_rules, R"("final": "ga")", ads)},
  };
  const auto base_want = Core().CheckRules(base);
  ASSERT_TRUE(base_want.has_value()) << base_want.error().message;
  // One text per rule, five here, so the base is known to be good and complete before anything is
  // compared with it.
  ASSERT_EQ(base_want->size(), base_rules.size());
  const auto base_tree = tree::ReadJSON(base);
  ASSERT_TRUE(base_tree.has_value());
  for (const Case& c : cases) {
    // The base checked from its text, or from a tree it gave up: what is
    // remembered of it is the same.
    for (bool taking : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (taking ? ", the base given up" : ""));
      // Taken from a new engine with no earlier check, so nothing remembered can influence the
      // expected answer.
      const auto want = Core().CheckRules(c.doc);
      Core warm;
      ASSERT_TRUE((taking ? warm.CheckRulesTaking(*base_tree, base) : warm.CheckRules(base)).has_value());
      auto tree = tree::ReadJSON(c.doc);
      ASSERT_TRUE(tree.has_value()) << tree.error().message;
      // Against the base's rules, then against its own (or the base's again
      // after a failure), then the base against these.
      ExpectSameAnswer(warm.CheckRulesOf(*tree, c.doc), want);
      // For "one removed" the order is: four rules against the base's five, the four against
      // themselves, the five against the four, and the four against the five again. Reuse is thus
      // tried in both directions.
      ExpectSameAnswer(warm.CheckRules(c.doc), want);
      ExpectSameAnswer(warm.CheckRules(base), base_want);
      ExpectSameAnswer(warm.CheckRules(c.doc), want);
    }
  }
}

TEST(EngineStoppedTest, AnswersNotRunning) {
  Core engine;
  // Stopping an engine that was never started succeeds, so callers need not ask Running() first.
  EXPECT_TRUE(engine.Stop().has_value());
  EXPECT_FALSE(engine.Running());
  EXPECT_TRUE(engine.Groups().error().Is(kNotRunning));
  EXPECT_TRUE(engine.Select("a", "b").error().Is(kNotRunning));
  // The names and URLs here do not matter: each call must report that nothing is running before it
  // looks at its arguments.
  EXPECT_TRUE(engine.Test(Context(), {"a"}, "", 1s).error().Is(kNotRunning));
  EXPECT_TRUE(engine.Totals().error().Is(kNotRunning));
  EXPECT_TRUE(engine.ClosedConnections(0).error().Is(kNotRunning));
  EXPECT_TRUE(engine.CloseThrough("a", "b").error().Is(kNotRunning));
  EXPECT_TRUE(engine.QueryDNS(Context(), "a.test", "A").error().Is(kNotRunning));
  EXPECT_TRUE(engine.Fetch(Context(), "a", "http://a.test/").error().Is(kNotRunning));
  // This call has no error to return; a stopped engine shows as neither known nor alive.
  auto alive = engine.URLTestAlive("a");
  EXPECT_FALSE(alive.alive);
  EXPECT_FALSE(alive.known);
  // Name and version describe the engine itself and are available without an instance.
  EXPECT_EQ(engine.Name(), "ostrel-core");
  EXPECT_FALSE(engine.Version().empty());
}

}  // namespace
}  // namespace ostrel::core::inproc
