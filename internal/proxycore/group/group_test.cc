// The "selector" and "urltest" groups in a running core, curl as the
// client, and the URL test against servers on loopback.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "internal/proxycore/group/base.h"
#include "internal/proxycore/group/healthcheck.h"
#include "internal/proxycore/group/urltest.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore {
namespace {

using nlohmann::json;
using peers::Curl;
using peers::Loopback;
using testenv::Core;
using testenv::Doc;
using testenv::Mixed;
using testing::HasSubstr;

adapter::Group& GroupOf(Core& core, const char* tag) {
  adapter::Outbound* o = core.inst->outbounds().Find(tag);
  EXPECT_NE(o, nullptr) << tag;
  adapter::Group* g = adapter::AsGroup(*o);
  EXPECT_NE(g, nullptr) << tag;
  return *g;
}

adapter::SelectorGroup& SelectorOf(Core& core, const char* tag) {
  adapter::SelectorGroup* s = adapter::AsSelector(*core.inst->outbounds().Find(tag));
  EXPECT_NE(s, nullptr) << tag;
  return *s;
}

// Polls `done` every 20 ms for at most `limit`.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A curl of the endless /slow body through the proxy, in the background.
struct SlowDownload {
  SlowDownload(int proxy_port, int http_port, const std::filesystem::path& out)
      : curl({"curl", "-sS", "-o", "/dev/null", "--max-time", "30", "--socks5-hostname", Loopback(proxy_port),
              "http://127.0.0.1:" + std::to_string(http_port) + "/slow"},
             out) {}
  testenv::Child curl;
};

bool LiveWithDownload(Core& core, std::size_t count) {
  auto live = core.tracker->Live();
  if (live.size() != count) return false;
  for (const auto& c : live) {
    if (c.download < 2048) return false;
  }
  return true;
}

TEST(SelectorTest, LiveSelectionDecidesWhereNewConnectionsGo) {
  testenv::HttpServer server;
  int port = testenv::FreePort();
  json outs = json::array({
      {{"type", "direct"}, {"tag", "a"}},
      {{"type", "direct"}, {"tag", "b"}},
      {{"type", "block"}, {"tag", "wall"}},
      {{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"a", "b", "wall"}}, {"default", "b"}},
  });
  Core core(Doc(json::array({Mixed("mixed-in", port)}), outs, json::array(), "pick"));
  ASSERT_TRUE(core.ok()) << core.error;
  auto& group = GroupOf(core, "pick");
  auto& selector = SelectorOf(core, "pick");
  EXPECT_EQ(group.All(), (std::vector<std::string>{"a", "b", "wall"}));
  EXPECT_EQ(group.Now(), "b") << "the default is the first selection";
  EXPECT_EQ(adapter::RealTag(core.inst->outbounds(), *core.inst->outbounds().Find("pick")), "b");

  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/1000";
  struct Step {
    const char* select;  // nullptr: keep the selection
    bool select_ok;
    const char* now;
    bool transfer_ok;
  };
  const Step steps[] = {
      {nullptr, true, "b", true},
      {"a", true, "a", true},
      {"not-a-member", false, "a", true},
      {"wall", true, "wall", false},
      {"b", true, "b", true},
  };
  std::size_t seen = 0;
  for (const auto& s : steps) {
    std::string name = s.select ? s.select : "(none)";
    if (s.select) {
      EXPECT_EQ(selector.SelectOutbound(s.select), s.select_ok) << name;
    }
    EXPECT_EQ(group.Now(), s.now) << name;
    auto r = Curl({"--socks5-hostname", Loopback(port), url});
    EXPECT_EQ(r.code == 0, s.transfer_ok) << name << ": " << r.err;
    ASSERT_TRUE(core.WaitIdle());
    auto closed = core.tracker->Closed();
    ASSERT_EQ(closed.size(), seen + 1) << name;
    seen = closed.size();
    EXPECT_EQ(closed.back().outbound, "pick") << name;
    if (s.transfer_ok) {
      EXPECT_EQ(closed.back().chain, (std::vector<std::string>{"pick", s.now})) << name;
    } else {
      EXPECT_EQ(closed.back().error, "blocked by outbound wall") << name;
    }
  }
}

// With a cache file the selection outlives the core; a stored member that
// left the group falls back to "default".
TEST(SelectorTest, CacheFileKeepsTheSelection) {
  auto dir = testenv::TempDir();
  auto doc = [&](json members) {
    json outs = json::array({
        {{"type", "direct"}, {"tag", "a"}},
        {{"type", "direct"}, {"tag", "b"}},
        {{"type", "direct"}, {"tag", "c"}},
        {{"type", "selector"}, {"tag", "pick"}, {"outbounds", members}, {"default", "a"}},
    });
    json d = json::parse(Doc(json::array(), outs, json::array(), "pick"));
    d["experimental"] = {{"cache_file", {{"enabled", true}, {"path", (dir / "cache.db").string()}}}};
    return d.dump();
  };
  {
    Core core(doc({"a", "b", "c"}));
    ASSERT_TRUE(core.ok()) << core.error;
    EXPECT_EQ(GroupOf(core, "pick").Now(), "a");
    ASSERT_TRUE(SelectorOf(core, "pick").SelectOutbound("b"));
  }
  {
    Core core(doc({"a", "b", "c"}));
    ASSERT_TRUE(core.ok()) << core.error;
    EXPECT_EQ(GroupOf(core, "pick").Now(), "b");
  }
  {
    Core core(doc({"a", "c"}));
    ASSERT_TRUE(core.ok()) << core.error;
    EXPECT_EQ(GroupOf(core, "pick").Now(), "a");
  }
  std::filesystem::remove_all(dir);
}

// A switch does not wait for the cache file: while another connection
// holds its write lock, selections take effect at once, and the last one
// is stored once the lock is gone, so the next core finds it.
TEST(SelectorTest, SwitchDoesNotWaitForTheCacheFile) {
  auto dir = testenv::TempDir();
  const std::string path = (dir / "cache.db").string();
  json outs = json::array({
      {{"type", "direct"}, {"tag", "a"}},
      {{"type", "direct"}, {"tag", "b"}},
      {{"type", "direct"}, {"tag", "c"}},
      {{"type", "selector"}, {"tag", "pick"}, {"outbounds", {"a", "b", "c"}}, {"default", "a"}},
  });
  json d = json::parse(Doc(json::array(), outs, json::array(), "pick"));
  d["experimental"] = {{"cache_file", {{"enabled", true}, {"path", path}}}};
  const std::string doc = d.dump();
  {
    Core core(doc);
    ASSERT_TRUE(core.ok()) << core.error;
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    for (const char* member : {"b", "a", "c"}) EXPECT_TRUE(SelectorOf(core, "pick").SelectOutbound(member));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GroupOf(core, "pick").Now(), "c");
    EXPECT_LT(took, std::chrono::seconds(1)) << "the switch waited for the locked cache file";
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
  }
  Core core(doc);
  ASSERT_TRUE(core.ok()) << core.error;
  EXPECT_EQ(GroupOf(core, "pick").Now(), "c");
  std::filesystem::remove_all(dir);
}

// With interrupt_exist_connections a change of selection ends the
// transfers through the old member; without it they go on.
TEST(SelectorTest, ChangeEndsOldConnectionsOnlyWhenAsked) {
  testenv::HttpServer server;
  auto dir = testenv::TempDir();
  int cut_port = testenv::FreePort(), keep_port = testenv::FreePort();
  json outs = json::array({
      {{"type", "direct"}, {"tag", "a"}},
      {{"type", "direct"}, {"tag", "b"}},
      {{"type", "selector"}, {"tag", "cut"}, {"outbounds", {"a", "b"}}, {"interrupt_exist_connections", true}},
      {{"type", "selector"}, {"tag", "keep"}, {"outbounds", {"a", "b"}}, {"interrupt_exist_connections", false}},
  });
  json rules = json::array({{{"inbound", {"in-cut"}}, {"action", "route"}, {"outbound", "cut"}},
                            {{"inbound", {"in-keep"}}, {"action", "route"}, {"outbound", "keep"}}});
  Core core(Doc(json::array({Mixed("in-cut", cut_port), Mixed("in-keep", keep_port)}), outs, rules, "DIRECT"));
  ASSERT_TRUE(core.ok()) << core.error;

  SlowDownload through_cut(cut_port, server.port(), dir / "cut");
  SlowDownload through_keep(keep_port, server.port(), dir / "keep");
  ASSERT_TRUE(Eventually([&] { return LiveWithDownload(core, 2); }));
  // Selecting the member already in use changes nothing.
  EXPECT_TRUE(SelectorOf(core, "cut").SelectOutbound("a"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(core.tracker->LiveCount(), 2u);

  EXPECT_TRUE(SelectorOf(core, "cut").SelectOutbound("b"));
  EXPECT_TRUE(SelectorOf(core, "keep").SelectOutbound("b"));
  int code = through_cut.curl.Wait(std::chrono::seconds(5));
  EXPECT_NE(code, -1) << "the transfer through the old member of \"cut\" still runs";
  EXPECT_NE(code, 0);
  auto before = core.tracker->Live();
  ASSERT_EQ(before.size(), 1u);
  EXPECT_EQ(before[0].chain, (std::vector<std::string>{"keep", "a"}));
  EXPECT_TRUE(Eventually([&] {
    auto now = core.tracker->Live();
    return now.size() == 1 && now[0].download > before[0].download + 4096;
  })) << "the transfer through \"keep\" goes on";
  // New connections through "cut" use the new member, and a later change
  // ends them in turn.
  SlowDownload again(cut_port, server.port(), dir / "again");
  ASSERT_TRUE(Eventually([&] { return LiveWithDownload(core, 2); }));
  bool found = false;
  for (const auto& c : core.tracker->Live()) {
    if (c.outbound == "cut") {
      found = true;
      EXPECT_EQ(c.chain, (std::vector<std::string>{"cut", "b"}));
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(SelectorOf(core, "cut").SelectOutbound("a"));
  EXPECT_NE(again.curl.Wait(std::chrono::seconds(5)), -1);
  std::filesystem::remove_all(dir);
}

std::string TestURL(int http_port) { return "http://127.0.0.1:" + std::to_string(http_port) + "/bytes/0"; }

TEST(URLTestGroupTest, PicksTheReachableMember) {
  testenv::HttpServer server;
  auto dir = testenv::TempDir();
  int dante_port = testenv::FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  int nothing = testenv::FreePort();
  int port = testenv::FreePort();
  json outs = json::array({
      {{"type", "socks"}, {"tag", "down"}, {"server", "127.0.0.1"}, {"server_port", nothing}},
      {{"type", "socks"}, {"tag", "up"}, {"server", "127.0.0.1"}, {"server_port", dante_port}},
      {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"down", "up"}}, {"url", TestURL(server.port())}},
  });
  Core core(Doc(json::array({Mixed("mixed-in", port)}), outs, json::array(), "auto"));
  ASSERT_TRUE(core.ok()) << core.error;
  auto& group = GroupOf(core, "auto");
  EXPECT_EQ(group.All(), (std::vector<std::string>{"down", "up"}));
  ASSERT_TRUE(Eventually([&] { return group.Now() == "up"; })) << group.Now();
  auto& history = core.inst->urltest_history();
  ASSERT_TRUE(history.Load("up").has_value());
  EXPECT_FALSE(history.Load("down").has_value());
  EXPECT_EQ(group.Now(adapter::Network::kUDP), "up");

  auto r = Curl({"--socks5-hostname", Loopback(port), "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/5000"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(core.WaitIdle());
  auto closed = core.tracker->Closed();
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].chain, (std::vector<std::string>{"auto", "up"}));

  // A test asked for now answers for the members that answered.
  asio::io_context io;
  std::optional<failure::Result<std::map<std::string, std::uint16_t>>> tested;
  asio::co_spawn(io, group.URLTest(), [&](std::exception_ptr, failure::Result<std::map<std::string, std::uint16_t>> m) {
    tested = std::move(m);
  });
  io.run();
  ASSERT_TRUE(tested.has_value());
  ASSERT_TRUE(*tested) << (*tested).error().message;
  EXPECT_EQ((*tested)->size(), 1u);
  EXPECT_EQ((*tested)->count("up"), 1u);
  std::filesystem::remove_all(dir);
}

// The members are tested again every interval: when the member in use
// stops answering, the group moves to one that answers, and ends the
// connections through the old one.
TEST(URLTestGroupTest, RetestsEveryIntervalAndMovesOn) {
  testenv::HttpServer server;
  auto dir = testenv::TempDir();
  int micro_port = testenv::FreePort();
  int port = testenv::FreePort();
  json outs = json::array({
      {{"type", "socks"}, {"tag", "first"}, {"server", "127.0.0.1"}, {"server_port", micro_port},
       {"username", "u"}, {"password", "p"}},
      {{"type", "direct"}, {"tag", "plain"}},
      {{"type", "block"}, {"tag", "wall"}},
      // The URL test through "second" fails once it selects "wall", while
      // the connections it already carries stay.
      {{"type", "selector"}, {"tag", "second"}, {"outbounds", {"plain", "wall"}}},
      {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"first", "second"}}, {"url", TestURL(server.port())},
       {"interval", "300ms"}, {"interrupt_exist_connections", true}},
  });
  Core core(Doc(json::array({Mixed("mixed-in", port)}), outs, json::array(), "auto"));
  ASSERT_TRUE(core.ok()) << core.error;
  auto& group = GroupOf(core, "auto");
  // Delays are kept under the outbound that carries the traffic: "second"
  // stands for "plain", the member it selected.
  ASSERT_TRUE(Eventually([&] { return core.inst->urltest_history().Load("plain").has_value(); }));
  EXPECT_FALSE(core.inst->urltest_history().Load("second").has_value());
  EXPECT_EQ(group.Now(), "second");
  EXPECT_EQ(adapter::RealTag(core.inst->outbounds(), *core.inst->outbounds().Find("auto")), "plain");

  SlowDownload slow(port, server.port(), dir / "slow");
  ASSERT_TRUE(Eventually([&] { return LiveWithDownload(core, 1); }));
  EXPECT_EQ(core.tracker->Live()[0].chain, (std::vector<std::string>{"auto", "second", "plain"}));

  auto micro = peers::StartMicrosocks(dir, micro_port, "u", "p");
  ASSERT_TRUE(micro->ok) << micro->Log();
  ASSERT_TRUE(SelectorOf(core, "second").SelectOutbound("wall"));
  ASSERT_TRUE(Eventually([&] { return group.Now() == "first"; })) << group.Now();
  EXPECT_FALSE(core.inst->urltest_history().Load("wall").has_value());
  int code = slow.curl.Wait(std::chrono::seconds(5));
  EXPECT_NE(code, -1) << "the transfer through the old member still runs";
  EXPECT_NE(code, 0);
  ASSERT_TRUE(core.WaitIdle());

  auto r = Curl({"--socks5-hostname", Loopback(port), "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/100"});
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(core.WaitIdle());
  EXPECT_EQ(core.tracker->Closed().back().chain, (std::vector<std::string>{"auto", "first"}));
  std::filesystem::remove_all(dir);
}

// Without connections for idle_timeout the tests pause; the next
// connection starts them again.
TEST(URLTestGroupTest, IdleGroupPausesItsTests) {
  testenv::HttpServer server;
  int port = testenv::FreePort();
  json outs = json::array({
      {{"type", "direct"}, {"tag", "d"}},
      {{"type", "urltest"}, {"tag", "auto"}, {"outbounds", {"d"}}, {"url", TestURL(server.port())},
       {"interval", "200ms"}, {"idle_timeout", "1s"}},
  });
  Core core(Doc(json::array({Mixed("mixed-in", port)}), outs, json::array(), "auto"));
  ASSERT_TRUE(core.ok()) << core.error;
  auto& history = core.inst->urltest_history();
  auto tested_at = [&] {
    auto h = history.Load("d");
    return h ? h->time : std::chrono::system_clock::time_point{};
  };
  ASSERT_TRUE(Eventually([&] { return tested_at() != std::chrono::system_clock::time_point{}; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(1800));
  auto paused = tested_at();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(tested_at(), paused) << "no test while idle";

  auto r = Curl({"--socks5-hostname", Loopback(port), "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/10"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(Eventually([&] { return tested_at() > paused; }, std::chrono::milliseconds(3000)))
      << "a connection wakes the tests";
}

TEST(URLTestGroupTest, PickFastestKeepsTheCurrentWithinTolerance) {
  using D = std::optional<std::uint16_t>;
  struct Case {
    const char* name;
    std::vector<D> delays;
    int current;
    std::uint16_t tolerance;
    int want;
  };
  const Case cases[] = {
      {"lowest wins", {D(300), D(100), D(200)}, -1, 50, 1},
      {"current within tolerance stays", {D(120), D(100)}, 0, 50, 0},
      {"current at the tolerance edge stays", {D(150), D(100)}, 0, 50, 0},
      {"current beyond tolerance moves", {D(151), D(100)}, 0, 50, 1},
      {"current without answer moves", {std::nullopt, D(900)}, 0, 50, 1},
      {"members without answer are skipped", {std::nullopt, D(40), std::nullopt}, -1, 0, 1},
      {"nobody answered", {std::nullopt, std::nullopt}, 1, 50, -1},
      {"a tie keeps the first", {D(70), D(70)}, -1, 0, 0},
      {"large tolerance does not overflow", {D(65535), D(10)}, 0, 65535, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(group::PickFastest(c.delays, c.current, c.tolerance), c.want) << c.name;
  }
}

// Test servers for the URL test: one that answers with bytes that are no
// HTTP, one that accepts and stays silent.
class RawServer {
 public:
  explicit RawServer(std::string answer) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this, answer] {
      for (;;) {
        boost::system::error_code ec;
        asio::ip::tcp::socket s(io_);
        acceptor_.accept(s, ec);
        if (ec) return;
        char buf[1024];
        s.read_some(asio::buffer(buf), ec);
        if (!answer.empty()) asio::write(s, asio::buffer(answer), ec);
        held_.push_back(std::move(s));
      }
    });
  }
  ~RawServer() {
    // shutdown() wakes the blocked accept; close() alone would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
    boost::system::error_code ec;
    acceptor_.close(ec);
  }
  int port() const { return port_; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<asio::ip::tcp::socket> held_;
  int port_ = 0;
  std::thread thread_;
};

TEST(URLTestTest, MeasuresOrExplains) {
  testenv::HttpServer server;
  prototest::TempDir cert_dir;
  auto cert = prototest::MakeCert(cert_dir);
  ASSERT_FALSE(cert.cert_path.empty());
  peers::TlsFront tls_server(cert.cert_path, cert.key_path, server.port());
  RawServer garbage("SSH-2.0-nope\r\n\r\n");
  RawServer silent("");
  int closed_port = testenv::FreePort();

  prototest::TestContext ctx;
  outbound::RegisterDirect(ctx.mutable_registries());
  outbound::RegisterBlock(ctx.mutable_registries());
  outbound::RegisterSocks(ctx.mutable_registries());
  outbound::RegisterHttp(ctx.mutable_registries());
  auto direct = ctx.Create(R"({"type":"direct","tag":"d"})");
  ASSERT_TRUE(direct) << direct.error().message;
  auto wall = ctx.Create(R"({"type":"block","tag":"wall"})");
  ASSERT_TRUE(wall);

  auto http = [](int port, const char* path) { return "http://127.0.0.1:" + std::to_string(port) + path; };
  struct Case {
    const char* name;
    adapter::Outbound* through;
    std::string url;
    std::string error;  // "": a delay
  };
  const Case cases[] = {
      {"http answer", direct->get(), http(server.port(), "/bytes/10"), ""},
      {"a 404 is an answer too", direct->get(), http(server.port(), "/missing?x=1"), ""},
      {"refused", direct->get(), http(closed_port, "/"), "connection refused"},
      {"blocked member", wall->get(), http(server.port(), "/"), "blocked by outbound wall"},
      {"certificate checked against the system roots", direct->get(),
       "https://127.0.0.1:" + std::to_string(tls_server.port()) + "/", "certificate verify failed"},
      {"not HTTP", direct->get(), http(garbage.port(), "/"), "url test http://127.0.0.1:" +
                                                                 std::to_string(garbage.port()) + "/: not an HTTP response"},
      {"silent server", direct->get(), http(silent.port(), "/slow"),
       "url test http://127.0.0.1:" + std::to_string(silent.port()) + "/slow: i/o timeout"},
      {"other scheme", direct->get(), "ftp://127.0.0.1/", "url test: unsupported scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    auto r = ctx.Run(group::URLTest(*c.through, c.url, std::chrono::milliseconds(1500)));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_LT(*r, 1500) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.name;
    }
  }
}

// An outbound whose dials wait on the burst's executor until let go.
class HeldOutbound final : public adapter::OutboundBase {
 public:
  explicit HeldOutbound(Executor ex)
      : OutboundBase("held", "held", adapter::Networks::TCPOnly()), gate(ex, asio::steady_timer::time_point::max()) {}
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext&,
                                                            const adapter::Destination&) override {
    ++dials;
    (void)co_await gate.async_wait(kUseAwaitable);
    co_return failure::Fail("let go");
  }
  asio::steady_timer gate;
  std::atomic<int> dials{0};
};

// A group test whose caller's context ends while a member is still being
// tested: the test finishes on the burst's thread and leaves what was the
// caller's alone (AddressSanitizer sees the difference).
TEST(TestEachTest, OutlivesTheCallersContext) {
  asio::io_context burst;
  auto work = asio::make_work_guard(burst);
  std::thread burst_thread([&] { burst.run(); });
  HeldOutbound held(burst.get_executor());
  auto tester = group::URLTester::New("http://127.0.0.1:9/");
  ASSERT_TRUE(tester.has_value());
  std::vector<adapter::Outbound*> members{&held};
  bool returned = false;
  {
    asio::io_context caller;
    asio::co_spawn(
        caller,
        [&]() -> Awaitable<void> {
          (void)co_await group::TestEach(burst.get_executor(), members, *tester, std::chrono::seconds(5));
          returned = true;
        },
        asio::detached);
    for (int i = 0; i < 500 && held.dials == 0; ++i) caller.run_for(std::chrono::milliseconds(10));
    ASSERT_EQ(held.dials, 1);
  }
  asio::post(burst, [&] { held.gate.cancel(); });
  work.reset();
  burst_thread.join();
  EXPECT_FALSE(returned);
}

TEST(GroupOptionsTest, ErrorsNameTheKey) {
  auto regs = instance::DefaultRegistries();
  struct Case {
    json group;
    const char* error;
  };
  const Case cases[] = {
      {{{"type", "selector"}, {"tag", "g"}}, "outbounds[1].outbounds: missing member list"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", json::array()}}, "outbounds[1].outbounds: empty member list"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"DIRECT", json::object()}}},
       "outbounds[1].outbounds[1]: cannot read map as a string"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"DIRECT", ""}}},
       "outbounds[1].outbounds[1]: expected an outbound tag"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"default", "other"}},
       "outbounds[1].default: \"other\" is not a member"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"interrupt_exist_connections", "maybe"}},
       "outbounds[1].interrupt_exist_connections: cannot read string \"maybe\" as a bool"},
      {{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"url", "http://x/"}},
       "outbounds[1].url: unknown field"},
      {{{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"interval", "soon"}},
       "outbounds[1].interval: time: invalid duration \"soon\""},
      {{{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"tolerance", -1}},
       "outbounds[1].tolerance: -1 is out of range (0 to 65535)"},
      {{{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"url", "gopher://x/"}},
       "outbounds[1].url: unsupported scheme \"gopher\" (want http or https)"},
      {{{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"interval", "45m"}},
       "outbounds[1].idle_timeout: 30m0s is shorter than interval 45m0s"},
  };
  for (const auto& c : cases) {
    json doc = {{"outbounds", json::array({{{"type", "direct"}, {"tag", "DIRECT"}}, c.group})}};
    auto r = instance::Parse(regs, doc.dump());
    ASSERT_FALSE(r) << c.group.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // What the profile compiler writes for a long interval decodes.
  json doc = {{"outbounds", json::array({{{"type", "direct"}, {"tag", "DIRECT"}},
                                         {{"type", "urltest"}, {"tag", "g"}, {"outbounds", {"DIRECT"}}, {"url", ""},
                                          {"interval", "45m"}, {"idle_timeout", "45m"}, {"tolerance", 80},
                                          {"interrupt_exist_connections", true}}})}};
  EXPECT_TRUE(instance::Check(regs, doc.dump())) << "decodes and builds";
  // A member that is no outbound is refused when the instance is made.
  json missing = {{"outbounds", json::array({{{"type", "selector"}, {"tag", "g"}, {"outbounds", {"ghost"}}}})}};
  auto st = instance::Check(regs, missing.dump());
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, HasSubstr("\"ghost\" not found"));
}

}  // namespace
}  // namespace ostrel::proxycore
