// Group listing, selection by hand, latency tests and probes on a real
// service: the in-process engine, tinyproxy as a node and a python3 web
// server on 127.0.0.1, a temp data folder each.

#include "internal/daemon/groups/selection.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "internal/core/inproc/engine.h"
#include "internal/daemon/service.h"
#include "internal/daemon/api/server_routes.h"
#include "internal/daemon/service_fake_test.h"
#include "internal/httpserve/server.h"
#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/safefile/safefile.h"
#include "internal/tree/tree.h"

namespace ostrel::daemon::groups {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;

// Checks the pure steps directly and the operations through a full Service. Tests of refusals,
// remembering and routing put a FakeEngine under the service; those that need traffic build a Rig,
// which starts the peers, writes the profile and opens a service over the real engine, and they
// skip when a peer program is absent. Download holds a tunnel open through that engine so that a
// switch can be seen to cut it. What reached the disk is read back with ReadState, polled through
// Eventually where it may lag.
bool Have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string P(int port) { return std::to_string(port); }

// Waits until `done` holds, at most 10 s.
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  // The condition is tried before the deadline is looked at, so one that already holds returns at
  // once. `done` runs again about every 5 ms and must bear being repeated.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string ReadState(const fs::path& home) {
  // A missing or unreadable file reads as empty text, so a polling caller simply finds no match
  // yet.
  auto t = safefile::ReadFile(home / "state.json");
  return t ? *t : "";
}

// mixed port, tinyproxy port, a port nothing listens on, the web port.
std::string Profile(int mixed, int tp, int dead, int web) {
  // Member order matters to the tests: DIRECT stands first in Proxy and is what the engine starts
  // with, and tp stands first in Fast and is shown when the remembered member is unknown. The
  // MATCH rule sends downloads through Proxy, so a switch there affects them.
  return "mode: rule\nlisten: 127.0.0.1:" + P(mixed) + "\ntest_url: http://127.0.0.1:" + P(web) + "/\n" +
         "proxies:\n"
         "  - {name: tp, type: http, server: 127.0.0.1, port: " + P(tp) + ", username: u1, password: pw1}\n"
         "  - {name: dead, type: http, server: 127.0.0.1, port: " + P(dead) + "}\n"
         "groups:\n"
         "  - {name: Proxy, type: select, proxies: [DIRECT, tp, dead]}\n"
         "  - {name: Auto, type: url-test, proxies: [tp, dead], url: 'http://127.0.0.1:" + P(web) +
         "/', interval: 10m}\n"
         "  - {name: Smart, type: smart, proxies: [tp, dead]}\n"
         "  - {name: Fast, type: select, pick: speed, proxies: [tp, dead]}\n"
         "rules: [\"MATCH,Proxy\"]\n";
}

// A service over the real engine with tinyproxy and a web server running.
struct Rig {
  // Declared first and so destroyed last: the service and both peers, which work in this folder,
  // are gone before it is.
  TempHome home;
  int web_port = testenv::FreePort();
  int tp_port = testenv::FreePort();
  // Nothing is started on this port, so dialling it is refused and the dead node fails quickly.
  int dead_port = testenv::FreePort();
  int mixed = testenv::FreePort();
  std::unique_ptr<peers::Peer> web;
  std::unique_ptr<peers::Peer> tp;
  std::unique_ptr<Service> svc;

  // With start = false the service is built but its engine stays stopped, for tests that look at
  // that state first and call Start themselves.
  bool Up(bool start = true) {
    web = peers::StartPeer({"python3", "-m", "http.server", "--bind", "127.0.0.1", P(web_port), "--directory",
                            home.path.string()},
                           home.path / "web.log", web_port);
    // The user name and password must match those of the tp node in Profile, or the proxy would
    // turn the engine away.
    tp = peers::StartTinyproxy(home.path, tp_port, "u1", "pw1");
    if (!web->ok || !tp->ok) {
      ADD_FAILURE() << web->Log() << tp->Log();
      return false;
    }
    WriteFile(home.path / "profile.yaml", Profile(mixed, tp_port, dead_port, web_port));
    // Stretched to 1 GiB on the next line, far more than socket buffers hold, so a download read
    // in part stays unfinished.
    WriteFile(home.path / "big", "");
    fs::resize_file(home.path / "big", std::uintmax_t{1} << 30);  // sparse
    return Open(start);
  }
  bool Open(bool start) {
    // The old service goes before a new one opens the same data folder, so the two never work on
    // it at once.
    svc.reset();
    auto s = Service::New(FakeOptions(home.path, std::make_shared<core::inproc::Core>()));
    if (!s) {
      ADD_FAILURE() << s.error().message;
      return false;
    }
    svc = std::move(*s);
    if (!start) return true;
    auto started = svc->Start(false, false);
    if (!started) ADD_FAILURE() << started.error().message;
    return started.has_value();
  }
  ~Rig() {
    if (svc) svc->Shutdown();
  }
  std::string EngineChoice(const std::string& group) {
    // Asks the engine and not the slice, so a test sees the selector's real position rather than
    // the remembered choice. An error comes back as text, which makes the comparison fail with its
    // reason shown.
    auto groups = svc->Engine()->Groups();
    if (!groups) return "error: " + groups.error().message;
    for (const auto& g : *groups) {
      if (g.name == group) return g.selected;
    }
    return "";
  }
  std::string StateFile() { return ReadState(home.path); }
  // state.json once it holds `text`; what it holds after 10 s otherwise.
  std::string StateFileWith(std::string_view text) {
    // Assigned inside the condition, so the text returned is the very one that matched and not a
    // later read.
    std::string got;
    (void)Eventually([&] { return (got = StateFile()).find(text) != std::string::npos; });
    return got;
  }
  std::vector<std::string> EventTexts(const std::string& kind) {
    // Keeps the order in which Events lists them; callers take the last one as the newest.
    std::vector<std::string> out;
    for (const auto& e : svc->RecordsSlice().Events(100)) {
      if (e.kind == kind) out.push_back(e.text);
    }
    return out;
  }
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test body
// itself.
#define NEED_PEERS()                                                       \
  if (!Have("tinyproxy") || !Have("python3")) GTEST_SKIP() << "tinyproxy or python3 missing"

// A download through the mixed port (a CONNECT tunnel), read only in part
// so that it stays open.
struct Download {
  // The constructor reports through `ok`, which turns true once the first bytes of the answer to
  // GET /big are in; each early return leaves it false. The destructor closes fd either way.
  int fd = -1;
  bool ok = false;
  Download(int mixed, int web) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(mixed));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Keeps a silent peer from hanging the test. Cut relies on it too: a tunnel that is open but
    // quiet ends in a timeout error after 10 s, not in an end of stream.
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string target = "127.0.0.1:" + P(web);
    // CONNECT is used though the target speaks plain HTTP, so the engine carries one long-lived
    // tunnel rather than single requests.
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    (void)::send(fd, req.data(), req.size(), 0);
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // The GET has to wait for this 200, as the tunnel to the web server does not exist before it.
    if (n <= 0 || std::string(buf, static_cast<std::size_t>(n)).find(" 200") == std::string::npos) return;
    const std::string get = "GET /big HTTP/1.0\r\nHost: " + target + "\r\n\r\n";
    (void)::send(fd, get.data(), get.size(), 0);
    // Takes at most 4096 bytes and then stops reading; TCP flow control holds the sender back, so
    // the connection stays busy and open.
    n = ::recv(fd, buf, sizeof buf, 0);
    ok = n > 0;
  }
  ~Download() {
    if (fd >= 0) ::close(fd);
  }
  // Whether the download was cut: reading what is buffered ends in an end
  // of stream or a reset before the read timeout.
  bool Cut() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      // Zero is an orderly end and an errno other than the two timeout codes is a broken
      // connection, so both count as cut. A timeout means the tunnel still stands.
      return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
  }
};

// Covers both edges of the port range, 0 and 65536, and shows that a service name such as https is
// not looked up.
TEST(SelectionTest, ProbeDestinations) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"example.com:443", "example.com:443"},
      {"  example.com:443 ", "example.com:443"},
      {"[::1]:443", "[::1]:443"},
      {"example.com", std::nullopt},
      {":443", std::nullopt},
      {"example.com:0", std::nullopt},
      {"example.com:65536", std::nullopt},
      {"example.com:https", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ProbeDestination(c.in), c.out) << c.in;
}

TEST(SelectionTest, SortDelaysIsStable) {
  // a and c tie at 20 ms, and f1 and f2 both failed, so each pair must come out in the order it
  // went in; b at 80 ms lands between the pairs.
  std::vector<core::Delay> v{{.name = "f1", .error = "x"}, {.name = "b", .ms = 80}, {.name = "f2", .error = "y"},
                             {.name = "a", .ms = 20}, {.name = "c", .ms = 20}};
  SortDelays(v);
  std::vector<std::string> names;
  for (const auto& d : v) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "b", "f1", "f2"}));
}

TEST(SelectionTest, SelectRefusals) {
  TempHome home;
  // The engine is never started in this test, so 1, 2 and 3 merely fill the port fields.
  WriteFile(home.path / "profile.yaml", Profile(testenv::FreePort(), 1, 2, 3));
  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s) << s.error().message;
  struct Case {
    std::string group, member;
    std::string code, message, suggestion;
  } cases[] = {
      {"Nope", "tp", "not_found", "no group \"Nope\"", "`ostrel group list` shows groups"},
      {"Auto", "tp", "invalid", "group \"Auto\" is url-test", "url-test groups pick automatically"},
      {"Smart", "tp", "invalid", "group \"Smart\" is smart", "url-test groups pick automatically"},
      {"Proxy", "gone", "not_found", "group \"Proxy\" has no member \"gone\"", "members: DIRECT, tp, dead"},
  };
  for (const auto& c : cases) {
    // Select checks group and member before it looks at dry_run, so both runs must give the same
    // error.
    for (bool dry : {false, true}) {
      auto r = (*s)->GroupsSlice().Select({.group = c.group, .member = c.member, .dry_run = dry});
      ASSERT_FALSE(r) << c.group;
      EXPECT_EQ(r.error().code, c.code) << c.group;
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().suggestion, c.suggestion);
      EXPECT_FALSE(r.error().retryable);
    }
  }
  auto r = (*s)->GroupsSlice().Select({.group = "Nope", .member = "tp"});
  // Select wraps the missing-group error in a Reason, so a client can recognise it by code and
  // argument without parsing the message.
  EXPECT_EQ(r.error().reason_code, "group.not_found");
  EXPECT_EQ(r.error().reason_args, (api::Args{{"name", "Nope"}}));
  // Nine refused calls have gone by, four cases run twice and the one above, and none may leave a
  // choice behind.
  EXPECT_TRUE((*s)->StateCopy().selected.empty());
  // A select group that picks by speed can still be switched by hand.
  auto fast = (*s)->GroupsSlice().Select({.group = "Fast", .member = "dead"});
  // Select looks at the type alone, and Fast has type select; its `pick` plays no part.
  ASSERT_TRUE(fast) << fast.error().message;
  EXPECT_TRUE(fast->applied);
}

// Selections racing from many threads share the writer's writes and must
// still leave the last state on disk, not an older one.
TEST(SelectionTest, RacingSelectionsLeaveTheLastStateOnDisk) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", Profile(testenv::FreePort(), 1, 2, 3));
  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s) << s.error().message;
  const std::pair<const char*, std::vector<const char*>> picks[] = {{"Proxy", {"DIRECT", "tp", "dead"}},
                                                                    {"Fast", {"tp", "dead"}}};
  std::vector<std::thread> threads;
  // The threads count failures instead of asserting, and the total is checked once all have
  // joined.
  std::atomic<int> failed{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Neighbouring threads start on different groups and each thread swaps group at every
        // step, so changes to both keys interleave. Thread 0 picks DIRECT, dead and tp of Proxy at
        // i = 0, 2 and 4; thread 1 starts with Fast and members[7 % 2], dead.
        const auto& [group, members] = picks[(t + i) % 2];
        if (!(*s)->GroupsSlice().Select({.group = group, .member = members[(t * 7 + i) % members.size()]})) ++failed;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  // Taken after the join, so it is final and the file has to come to equal it.
  const std::map<std::string, std::string> held = (*s)->StateCopy().selected;
  EXPECT_EQ(held.size(), 2u);
  std::string text;
  std::map<std::string, std::string> on_disk;
  // An older snapshot written last would stay on disk: the wait runs out.
  (void)Eventually([&] {
    text = ReadState(home.path);
    auto doc = tree::ReadJSON(text);
    // Cleared on every round so that keys from an earlier read cannot linger. Text that does not
    // parse leaves the map empty, and the wait goes on.
    on_disk.clear();
    if (doc && (*doc)["selected"].is_object()) {
      for (const auto& [k, v] : (*doc)["selected"].items()) on_disk[k] = v.get<std::string>();
    }
    return on_disk == held;
  });
  EXPECT_EQ(on_disk, held) << text;
}

// An acknowledged choice is on disk when the answer leaves (a crash right
// after keeps it), and a write that fails is a warning until one succeeds.
TEST(SelectionTest, AChoiceIsOnDiskWhenTheAnswerLeaves) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", Profile(testenv::FreePort(), 1, 2, 3));
  {
    auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
    ASSERT_TRUE(s) << s.error().message;
    for (int i = 0; i < 20; ++i) {
      // Alternating members make each round a real change, so the text of the round before cannot
      // satisfy the check.
      const char* member = i % 2 == 0 ? "tp" : "dead";
      ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Proxy", .member = member}));
      // Read at once, without Eventually: Select waits in AwaitStateWritten before it answers. The
      // search text relies on the file having one space after the colon.
      EXPECT_NE(ReadState(home.path).find(std::string("\"Proxy\": \"") + member + "\""), std::string::npos)
          << "round " << i << ": " << ReadState(home.path);
    }
    // Two groups in a row: the write for Fast must carry the choice for Proxy along with it.
    ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Proxy", .member = "tp"}));
    ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Fast", .member = "dead"}));
  }
  // The first service has been destroyed by now, so this also covers whatever its shutdown leaves
  // in the file.
  const std::string kept = ReadState(home.path);
  EXPECT_NE(kept.find("\"Proxy\": \"tp\""), std::string::npos) << kept;
  EXPECT_NE(kept.find("\"Fast\": \"dead\""), std::string::npos) << kept;

  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s) << s.error().message;
  // A non-empty folder in the way: the rename over it fails.
  fs::remove(home.path / "state.json");
  // Put in place after the second service was created, so loading the state is not disturbed and
  // just the later writes fail.
  fs::create_directories(home.path / "state.json" / "x");
  auto save_warning = [&] {
    for (const auto& w : (*s)->Status().warnings) {
      if (w.starts_with("save state: ")) return true;
    }
    return false;
  };
  // Without this, a warning present from the start would satisfy the wait below.
  ASSERT_FALSE(save_warning());
  // The call succeeds even though the write cannot: the failure is reported through the warnings
  // in Status, not through the answer.
  ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Proxy", .member = "dead"}));
  EXPECT_TRUE(Eventually(save_warning));

  // With the way clear, the next selection writes the file and the warning must go away by itself.
  fs::remove_all(home.path / "state.json");
  ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Proxy", .member = "DIRECT"}));
  EXPECT_TRUE(Eventually([&] { return !save_warning(); }));
  EXPECT_NE(ReadState(home.path).find("\"Proxy\": \"DIRECT\""), std::string::npos) << ReadState(home.path);
}

// Sends a request through the route mux in process, without a socket, so decoding, status codes
// and JSON bodies are checked together. Every call builds its mux anew from the service.
httpserve::Recorder Call(Service& s, std::string method, std::string path, std::string body) {
  httpserve::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  httpserve::Recorder w;
  RouteMux(s)->Serve(r, w, core::Context());
  return w;
}

TEST(SelectionTest, RoutesReachTheOperations) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", Profile(testenv::FreePort(), 1, 2, 3));
  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s) << s.error().message;
  // The valid selection is a dry run, so the check after the loop can demand that nothing was
  // remembered. "[1" is broken JSON and fails in decoding, while the empty body of /v1/test is
  // accepted and gets as far as the stopped engine. The probe with dest "x" shows 400 winning over
  // 503.
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // a piece of the answer
  } cases[] = {
      {"GET", "/v1/groups", "", 200, R"("name":"Proxy","type":"select")"},
      {"POST", "/v1/groups/select", R"({"group":"Proxy","member":"tp","dry_run":true})", 200, R"("dry_run":true)"},
      {"POST", "/v1/groups/select", R"({"group":"Nope","member":"tp"})", 404, R"("reason_code":"group.not_found")"},
      {"POST", "/v1/groups/select", "[1", 400, R"("error":"bad_request")"},
      {"POST", "/v1/test", "", 503, R"("message":"core is not running")"},
      {"POST", "/v1/groups/probe", R"({"group":"Smart","dest":"x"})", 400, R"(want host:port)"},
      {"GET", "/v1/delays", "", 200, R"({"delays":{}})"},
  };
  for (const auto& c : cases) {
    auto w = Call(**s, c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << c.path << " " << c.body << ": " << w.body();
    EXPECT_NE(w.body().find(c.want), std::string::npos) << c.path << ": " << w.body();
  }
  EXPECT_TRUE((*s)->StateCopy().selected.empty());

  // A profile without groups lists an empty array.
  TempHome bare;
  WriteFile(bare.path / "profile.yaml", "mode: rule\nlisten: 127.0.0.1:" + P(testenv::FreePort()) + "\n");
  auto b = Service::New(FakeOptions(bare.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(b) << b.error().message;
  // The empty list has to be written as [] and not null, so clients can iterate it without a
  // special case.
  EXPECT_EQ(Call(**b, "GET", "/v1/groups", "").body(), "[]\n");
}

TEST(SelectionTest, StoppedEngineRemembersAndGroupsShowIt) {
  TempHome home;
  WriteFile(home.path / "profile.yaml", Profile(testenv::FreePort(), 1, 2, 3));
  // Remembers a member that Fast does not have; the service must still open and fall back when it
  // lists the group.
  WriteFile(home.path / "state.json", R"({"selected":{"Fast":"gone"}})");
  auto s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s) << s.error().message;
  auto c = (*s)->GroupsSlice().Select({.group = "Proxy", .member = "tp"});
  ASSERT_TRUE(c) << c.error().message;
  // Applied although no engine runs: the choice is stored and counts from the next start.
  EXPECT_TRUE(c->applied);
  EXPECT_TRUE(c->changed);
  EXPECT_FALSE(c->reloaded);
  EXPECT_EQ(c->summary, "Proxy -> tp");
  EXPECT_EQ(c->summary_code, "group.selected");
  EXPECT_EQ(c->summary_args, (api::Args{{"group", "Proxy"}, {"member", "tp"}}));
  EXPECT_EQ(c->revision, (*s)->CurrentRevision());
  // Select records its event inside the branch for a running engine, so a stopped one must leave
  // none.
  for (const auto& e : (*s)->RecordsSlice().Events(100)) EXPECT_NE(e.kind, "select") << e.text;

  auto groups = (*s)->GroupsSlice().Groups();
  ASSERT_TRUE(groups) << groups.error().message;
  std::map<std::string, core::GroupState> by;
  for (const auto& g : *groups) by[g.name] = g;
  EXPECT_EQ(by["Proxy"].selected, "tp");
  EXPECT_EQ(by["Fast"].selected, "tp");  // the remembered one is no member: the first
  EXPECT_EQ(by["Fast"].type, "select");
  EXPECT_EQ(by["Auto"].type, "url-test");
  EXPECT_EQ(by["Proxy"].members, (std::vector<std::string>{"DIRECT", "tp", "dead"}));

  // Again after a restart of the service.
  s->reset();
  s = Service::New(FakeOptions(home.path, std::make_shared<FakeEngine>()));
  ASSERT_TRUE(s);
  // Read back from state.json by the new service, which is why choosing tp again reports no
  // change.
  EXPECT_EQ((*s)->StateCopy().selected.at("Proxy"), "tp");
  auto again = (*s)->GroupsSlice().Select({.group = "Proxy", .member = "tp"});
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
}

TEST(SelectionTest, HandChoiceOverrulesTheNetworkPolicy) {
  TempHome home;
  WriteFile(home.path / "profile.yaml",
            Profile(testenv::FreePort(), 1, 2, 3) +
                "network_policies:\n  - {name: Home, match: {ssid: [home]}, select: {Proxy: dead}}\n");
  ServiceOptions o = FakeOptions(home.path, std::make_shared<FakeEngine>());
  // Replaces the reading of the real network with the ssid the policy matches, so RefreshNetwork
  // brings "Proxy: dead" into force.
  o.net_read = [](const core::Context&) -> failure::Result<netinfo::Snapshot> {
    return netinfo::Snapshot{.interface = "wlan0", .type = "wifi", .ssid = "home"};
  };
  auto s = Service::New(o);
  ASSERT_TRUE(s) << s.error().message;
  (*s)->RefreshNetwork(core::Context());
  // The policy's choice counts as the current one.
  auto dry = (*s)->GroupsSlice().Select({.group = "Proxy", .member = "dead", .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  // Nothing has been remembered yet, so dead can count as the current member through the policy
  // alone.
  EXPECT_FALSE(dry->changed);

  ASSERT_TRUE((*s)->GroupsSlice().Select({.group = "Proxy", .member = "tp"}));
  dry = (*s)->GroupsSlice().Select({.group = "Proxy", .member = "dead", .dry_run = true});
  ASSERT_TRUE(dry);
  // The hand choice has displaced the policy's, so the current member is tp and going to dead
  // would be a change.
  EXPECT_TRUE(dry->changed);
  // The next start selects the hand choice, not the policy's.
  ASSERT_TRUE((*s)->Start(false, false));
  // The cast holds because this test handed a FakeEngine to the service. Its mutex is taken before
  // `selects` is read.
  auto* engine = static_cast<FakeEngine*>((*s)->Engine().get());
  std::lock_guard lock(engine->mu);
  EXPECT_NE(std::find(engine->selects.begin(), engine->selects.end(), "Proxy=tp"), engine->selects.end());
  // Needed beside the check above: selecting dead first and tp afterwards would also leave
  // "Proxy=tp" in the list.
  EXPECT_EQ(std::find(engine->selects.begin(), engine->selects.end(), "Proxy=dead"), engine->selects.end());
}

TEST(SelectionTest, DryRunSwitchesNothingRealRunCutsTheOldMember) {
  NEED_PEERS();
  Rig rig;
  ASSERT_TRUE(rig.Up());
  ASSERT_EQ(rig.EngineChoice("Proxy"), "DIRECT");
  ASSERT_TRUE(rig.svc->GroupsSlice().Select({.group = "Proxy", .member = "tp"}));
  ASSERT_EQ(rig.EngineChoice("Proxy"), "tp");
  // Kept whole, so that after the dry run the file can be compared in full and not just for this
  // key.
  const std::string state = rig.StateFileWith("\"Proxy\": \"tp\"");
  ASSERT_NE(state.find("\"Proxy\": \"tp\""), std::string::npos) << state;
  // Counted after the first switch, whose own event would otherwise look like one from the dry
  // run.
  const auto events = rig.EventTexts("select").size();

  // Opened while tp is chosen, so its connection runs through tp and is the one the switch has to
  // cut.
  Download held(rig.mixed, rig.web_port);
  ASSERT_TRUE(held.ok);

  auto dry = rig.svc->GroupsSlice().Select({.group = "Proxy", .member = "DIRECT", .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  EXPECT_FALSE(dry->applied);
  // `changed` tells what a real run would do, so it is true here even though nothing was applied.
  EXPECT_TRUE(dry->changed);
  EXPECT_EQ(rig.EngineChoice("Proxy"), "tp");
  EXPECT_EQ(rig.StateFile(), state);
  EXPECT_EQ(rig.EventTexts("select").size(), events);

  auto real = rig.svc->GroupsSlice().Select({.group = "Proxy", .member = "DIRECT"});
  ASSERT_TRUE(real) << real.error().message;
  EXPECT_TRUE(real->applied);
  EXPECT_FALSE(real->dry_run);
  EXPECT_EQ(rig.EngineChoice("Proxy"), "DIRECT");
  EXPECT_TRUE(held.Cut()) << "the download through tp went on";
  auto texts = rig.EventTexts("select");
  ASSERT_FALSE(texts.empty());
  // The held download is the one connection open through the old member, hence 1. Select closes
  // before it switches, so the engine cannot cut it first and make the count 0.
  EXPECT_EQ(texts.back(), "Proxy → DIRECT (chosen by hand); moved 1 open connections");
  const std::string after = rig.StateFileWith("\"Proxy\": \"DIRECT\"");
  EXPECT_NE(after.find("\"Proxy\": \"DIRECT\""), std::string::npos) << after;

  // Choosing the member already chosen closes nothing and still records.
  Download direct(rig.mixed, rig.web_port);
  // This download runs through DIRECT, the member about to be chosen again, so it must not be
  // counted as moved.
  ASSERT_TRUE(direct.ok);
  auto same = rig.svc->GroupsSlice().Select({.group = "Proxy", .member = "DIRECT"});
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->changed);
  EXPECT_EQ(rig.EventTexts("select").back(), "Proxy → DIRECT (chosen by hand); moved 0 open connections");

  // The choice comes back with the next start of a new service.
  rig.svc->Shutdown();
  // Open and not Up: the peers, the ports and the data folder stay, and just the service is
  // replaced.
  ASSERT_TRUE(rig.Open(true));
  EXPECT_EQ(rig.EngineChoice("Proxy"), "DIRECT");
}

TEST(SelectionTest, TestSortsClassifiesAndRecords) {
  NEED_PEERS();
  Rig rig;
  // Left stopped at first, so that the refusal of Test can be seen before Start.
  ASSERT_TRUE(rig.Up(false));

  auto stopped = rig.svc->GroupsSlice().Test(core::Context(), {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, "unavailable");
  EXPECT_EQ(stopped.error().message, "core is not running");
  EXPECT_FALSE(stopped.error().retryable);
  ASSERT_TRUE(rig.svc->Start(false, false));

  // A stale entry of a name that left the profile goes at the next test.
  rig.svc->GroupsSlice().DelayCacheRef().Record({{.name = "removed-node", .ms = 9}}, rig.svc->Now());

  auto all = rig.svc->GroupsSlice().Test(core::Context(), {});
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->url, "http://127.0.0.1:" + P(rig.web_port) + "/");
  // An empty request covers the nodes of the profile, tp and dead, and leaves out groups and
  // DIRECT. The url comes from the profile's test_url.
  ASSERT_EQ(all->results.size(), 2u);
  EXPECT_EQ(all->results[0].name, "tp");
  EXPECT_GE(all->results[0].ms, 1);
  EXPECT_TRUE(all->results[0].error.empty()) << all->results[0].error;
  EXPECT_EQ(all->results[1].name, "dead");
  EXPECT_EQ(all->results[1].error_code, "delay.refused") << all->results[1].error;

  auto cached = rig.svc->GroupsSlice().Delays().delays;
  // Test hands Record the set of names it knows from the profile, and removed-node is not among
  // them.
  EXPECT_FALSE(cached.contains("removed-node"));
  ASSERT_TRUE(cached.contains("dead"));
  EXPECT_EQ(cached["dead"].error_code, "delay.refused");
  EXPECT_EQ(cached["tp"].ms, all->results[0].ms);

  // Names first, then the group's members, failures keep that order; an
  // unknown name is "not found".
  auto named = rig.svc->GroupsSlice().Test(core::Context(), {.names = {"nosuch", "dead"}, .group = "Auto", .timeout_ms = -3});
  ASSERT_TRUE(named) << named.error().message;
  std::vector<std::string> order;
  for (const auto& d : named->results) order.push_back(d.name + (d.error.empty() ? "" : "!"));
  // The engine gets nosuch, dead, then tp and dead from Auto. tp succeeds and moves to the front,
  // the three failures stay in order, and dead shows twice because names are not merged. The
  // timeout of -3 falls back to the default.
  EXPECT_EQ(order, (std::vector<std::string>{"tp", "nosuch!", "dead!", "dead!"}));
  EXPECT_EQ(named->results[1].error, "not found");
  EXPECT_EQ(named->results[1].error_code, "delay.failed");
  // The tested name stays in the cache though no profile knows it.
  EXPECT_TRUE(rig.svc->GroupsSlice().Delays().delays.contains("nosuch"));

  auto url = rig.svc->GroupsSlice().Test(core::Context(), {.names = {"tp"}, .url = "http://127.0.0.1:" + P(rig.dead_port) + "/"});
  ASSERT_TRUE(url);
  EXPECT_EQ(url->url, "http://127.0.0.1:" + P(rig.dead_port) + "/");
  // tp works, so its failure here shows that the request's url was used in place of the profile's.
  EXPECT_FALSE(url->results[0].error.empty());

  // Needs the running engine: with a stopped one, Test answers that the core is not running before
  // it looks at the group.
  auto no_group = rig.svc->GroupsSlice().Test(core::Context(), {.group = "Nope"});
  ASSERT_FALSE(no_group);
  EXPECT_EQ(no_group.error().code, "not_found");
  EXPECT_EQ(no_group.error().message, "no group \"Nope\"");
  EXPECT_TRUE(no_group.error().suggestion.empty());
}

TEST(SelectionTest, ProbeGroupChecks) {
  NEED_PEERS();
  Rig rig;
  ASSERT_TRUE(rig.Up(false));
  // The engine is stopped, and the rows follow the order of checks in ProbeGroup: group, type,
  // destination, engine. The last row passes the first three and so reaches the fourth.
  struct Case {
    api::GroupProbeRequest req;
    std::string code, message;
  } cases[] = {
      {{.group = "Nope", .dest = "a:1"}, "not_found", "no group \"Nope\""},
      {{.group = "Proxy", .dest = "a:1"}, "invalid", "group \"Proxy\" is select, not smart"},
      {{.group = "Smart", .dest = "example.com"}, "bad_request", "dest \"example.com\": want host:port"},
      {{.group = "Smart", .dest = "example.com:0"}, "bad_request", "dest \"example.com:0\": want host:port"},
      {{.group = "Smart", .dest = "example.com:65536"}, "bad_request", "dest \"example.com:65536\": want host:port"},
      {{.group = "Smart", .dest = "example.com:443"}, "unavailable", "core is not running"},
  };
  for (const auto& c : cases) {
    auto r = rig.svc->GroupsSlice().ProbeGroup(core::Context(), c.req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
  ASSERT_TRUE(rig.svc->Start(false, false));
  auto dry = rig.svc->GroupsSlice().ProbeGroup(core::Context(),
                                 {.group = "Smart", .dest = " 127.0.0.1:" + P(rig.web_port), .dry_run = true});
  ASSERT_TRUE(dry) << dry.error().message;
  EXPECT_TRUE(dry->dry_run);
  // The space in front of the requested destination is gone, so the engine was given the form that
  // ProbeDestination returns.
  EXPECT_EQ(dry->dest, "127.0.0.1:" + P(rig.web_port));
  EXPECT_EQ(dry->members.size(), 2u);
  // A dry run lists the members of Smart without timing them, so each ms stays 0.
  for (const auto& m : dry->members) EXPECT_EQ(m.ms, 0) << m.member;
}

}  // namespace
}  // namespace ostrel::daemon::groups
