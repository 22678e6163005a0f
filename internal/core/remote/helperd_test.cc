// The stand-in helper as a real process on a temp socket: curl against its
// routes, the peer check, and the client running a real document against
// nginx, dante and unbound on loopback.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/core/remote/client.h"
#include "internal/core/remote/helperd_test.h"
#include "internal/core/remote/protocol.h"

namespace ostrel::remote {
namespace {

namespace fs = std::filesystem;
namespace testenv = proxycore::testenv;
namespace prototest = proxycore::prototest;
using testing::Helperd;
using testing::Peers;

// code is curl's exit code, or -1 before a run. status stays text because curl prints "000" when
// it got no HTTP response, which a number would blur.
struct CurlOut {
  int code = -1;
  std::string status;
  std::string body;
};

// curl --unix-socket; the status code and the body.
CurlOut CurlUnix(const std::string& socket, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  // The prefix comes before curl, so a program such as setpriv can start it under another uid.
  std::vector<std::string> argv = std::move(prefix);
  argv.insert(argv.end(), {"curl", "-s", "--max-time", "20", "--unix-socket", socket, "-w", "\n%{http_code}"});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testenv::RunProgram(argv);
  CurlOut out;
  out.code = r.code;
  // curl writes its own newline and the status after the body, so the last newline is the divider.
  // An answer "{}\n" arrives as "{}\n\n200" and splits into "{}\n" and "200", with the body's own
  // newline kept.
  auto nl = r.out.rfind('\n');
  if (nl != std::string::npos) {
    out.body = r.out.substr(0, nl);
    out.status = r.out.substr(nl + 1);
  }
  return out;
}

TEST(HelperdTest, CurlAgainstTheRoutes) {
  prototest::TempDir dir;
  Helperd h(dir.path());
  ASSERT_TRUE(h.ready()) << h.Log();
  struct stat st {};
  ASSERT_EQ(::stat(h.socket().c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string& s = h.socket();
  auto info = CurlUnix(s, {"-X", "POST", "http://helper/info", "-d", "{}"});
  EXPECT_EQ(info.status, "200");
  auto rec = ReadBody<InfoResp>(info.body);
  ASSERT_TRUE(rec) << info.body;
  EXPECT_EQ(rec->name, "ostrel-core");
  EXPECT_FALSE(rec->running);
  EXPECT_FALSE(rec->version.empty());
  EXPECT_FALSE(rec->ostrel.empty());
  // The raw text is searched as well, so that the spelling of the keys on the wire is pinned and
  // not just what ReadBody makes of them.
  for (const char* key : {"\"Name\"", "\"Version\"", "\"Running\"", "\"Ostrel\""}) {
    EXPECT_NE(info.body.find(key), std::string::npos) << key;
  }

  struct Case {
    std::vector<std::string> args;
    std::string status;
    std::string body;
  };
  // Without -X or -d curl sends a GET, hence the 405. The row with an empty body text has only its
  // status compared; its message is examined after the loop.
  const Case cases[] = {
      {{"http://helper/info"}, "405", "Method Not Allowed\n"},
      {{"-X", "POST", "http://helper/unknown"}, "404", "404 page not found\n"},
      {{"-X", "POST", "http://helper/group-probe", "-d", "{\"Group\":"}, "500", ""},
      {{"-X", "POST", "http://helper/probe", "-d", R"({"Outbound":"DIRECT","Req":{"method":"PUT","url":"https://a.com/"}})"},
       "500", "{\"Error\":\"probe: only GET and HEAD\"}\n"},
      {{"-X", "POST", "http://helper/stop"}, "200", "{}\n"},
  };
  for (const auto& c : cases) {
    auto r = CurlUnix(s, c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back();
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.args.back();
    }
  }
  auto bad = CurlUnix(s, {"-X", "POST", "http://helper/group-probe", "-d", "{\"Group\":"});
  auto err = ReadBody<ErrResp>(bad.body);
  ASSERT_TRUE(err) << bad.body;
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
  // reader's exact wording open.
  EXPECT_EQ(err->error.rfind("json:", 0), 0u) << err->error;

  // 65 MiB: refused, and the helper goes on serving.
  std::string big = (dir.path() / "big").string();
  {
    // The inner block closes the stream, so the whole file is on disk before curl opens it. 65u <<
    // 20 is 68,157,440 bytes.
    std::ofstream out(big, std::ios::binary);
    out << std::string(65u << 20, ' ');
  }
  auto huge = CurlUnix(s, {"-X", "POST", "http://helper/start", "--data-binary", "@" + big});
  EXPECT_EQ(huge.status, "500");
  EXPECT_NE(huge.body.find("request body too large"), std::string::npos) << huge.body;
  EXPECT_EQ(CurlUnix(s, {"-X", "POST", "http://helper/info"}).status, "200");

  // SIGTERM: the engine stops, the socket goes.
  EXPECT_EQ(h.Kill(SIGTERM), 0);
  EXPECT_FALSE(fs::exists(s));
}

// Root is needed to hand the socket to another uid and to run curl under different ones. Three
// callers are tried: the owner, a stranger and root itself.
TEST(HelperdTest, OwnerAndRootAreServedAnotherUidIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!prototest::HasProgram("setpriv")) GTEST_SKIP() << "setpriv is not installed";
  // The directory is opened to 0755 because the other uids must be able to pass through it to
  // reach the socket.
  prototest::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  Helperd h(dir.path(), 65534);
  ASSERT_TRUE(h.ready()) << h.Log();
  struct stat st {};
  // Owner and mode are read before the test loosens the mode below, so they are the helper's own
  // settings.
  ASSERT_EQ(::stat(h.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);  // given to the owner
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(h.socket().c_str(), 0666);  // let the other user reach the peer check

  // Builds the prefix that changes user and group and drops the supplementary groups, so nothing
  // of root's membership stays with curl.
  auto as = [](int uid) {
    const std::string id = std::to_string(uid);
    return std::vector<std::string>{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  };
  EXPECT_EQ(CurlUnix(h.socket(), {"-X", "POST", "http://helper/info"}, as(65534)).status, "200");
  // Refused at accept: the request is never read, so no answer at all.
  auto other = CurlUnix(h.socket(), {"-X", "POST", "http://helper/start", "-d", "{}"}, as(65533));
  EXPECT_EQ(other.status, "000");
  // The refusal ended one connection only; root is served afterwards, although the socket belongs
  // to 65534.
  EXPECT_EQ(CurlUnix(h.socket(), {"-X", "POST", "http://helper/info"}).status, "200");
  EXPECT_NE(h.Log().find("ostrel helper: refused a connection from uid 65533 (<nil>)"), std::string::npos) << h.Log();
  // The owner's uid must not turn up in the log, which shows that the refusal was for the stranger
  // alone.
  EXPECT_EQ(h.Log().find("uid 65534"), std::string::npos) << h.Log();
}

// Starts the peer servers once for the suite and shares them through a static pointer that the
// suite owns. If they report a problem, each test is skipped and not failed.
class HelperdPeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peers_ = new Peers(); }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  void SetUp() override {
    if (!peers_->problem.empty()) GTEST_SKIP() << peers_->problem;
  }
  static Peers* peers_;
};
Peers* HelperdPeersTest::peers_ = nullptr;

// Walks one client through a whole session on one helper. The steps build on each other: the
// selected member carries the later traffic, and that traffic fills the totals and the history.
TEST_F(HelperdPeersTest, ClientRunsARealDocument) {
  prototest::TempDir dir;
  Helperd h(dir.path());
  ASSERT_TRUE(h.ready()) << h.Log();
  auto c = Client::Dial(h.socket());
  const int port = testenv::FreePort();
  // The same document is checked and then started; Check must not leave the engine running or the
  // port taken.
  ASSERT_TRUE(c->Check(peers_->Document(port, "debug")));
  auto started = c->Start(peers_->Document(port, "debug"));
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(c->Running());
  EXPECT_EQ(c->Name(), "ostrel-core");

  auto groups = c->Groups();
  ASSERT_TRUE(groups) << groups.error().message;
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].name, "proxy");
  EXPECT_EQ((*groups)[0].type, "select");
  EXPECT_EQ((*groups)[0].selected, "dante");
  ASSERT_TRUE(c->Select("proxy", "DIRECT"));
  EXPECT_EQ(c->Groups()->at(0).selected, "DIRECT");
  // A member the group does not have is refused. The next line goes back to dante, since the
  // transfers below expect it in their chain.
  EXPECT_FALSE(c->Select("proxy", "nope"));
  ASSERT_TRUE(c->Select("proxy", "dante"));

  // An unknown name does not fail the call: it gets its own entry with an error, in the order the
  // names were given.
  auto delays = c->Test(core::Context(), {"dante", "nope"}, peers_->Web("/100k"), std::chrono::seconds(5));
  ASSERT_TRUE(delays) << delays.error().message;
  ASSERT_EQ(delays->size(), 2u);
  EXPECT_GE((*delays)[0].ms, 1) << (*delays)[0].error;
  EXPECT_EQ((*delays)[1].error, "not found");

  // Traffic through the helper's inbound, a live transfer to list and close.
  auto curl = testenv::Curl({"-x", "socks5h://" + testenv::Loopback(port), peers_->Web("/100k")});
  EXPECT_EQ(curl.http, 200) << curl.err;
  auto totals = c->Totals();
  ASSERT_TRUE(totals);
  // At least 102,400 bytes, the size of the page; protocol overhead may add to it.
  EXPECT_GE(totals->down, 100 * 1024);
  // The slow transfer runs on its own thread so that it is still open while this one lists and
  // closes it.
  std::thread slow([&] { testenv::Curl({"-x", "http://" + testenv::Loopback(port), peers_->Web("/slow/4m")}); });
  std::vector<core::Connection> live;
  // A connection is listed from its first byte; its chain is whole once the
  // group's member has been dialed.
  auto settled = [&] { return !live.empty() && live[0].chain.size() >= 2; };
  // Polls up to 200 times with 20 ms between, about 4 seconds plus the calls. A failed call counts
  // as an empty list and is tried again.
  for (int i = 0; i < 200 && !settled(); ++i) {
    live = c->Connections().value_or(std::vector<core::Connection>{});
    if (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(live.empty());
  // The fallback of -1 can never equal a list size, so a failed call cannot pass as a match.
  EXPECT_EQ(c->ConnectionCount().value_or(-1), static_cast<std::int64_t>(live.size()));
  EXPECT_EQ(live[0].chain.back(), "dante");
  // Closing the connection cuts the transfer short, which ends curl and lets the join return.
  ASSERT_TRUE(c->CloseConnection(live[0].id));
  slow.join();
  auto closed = c->ClosedConnections(0);
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_GE(closed->connections.size(), 1u);
  // Asking again from the returned cursor must give nothing, since no connection has closed in
  // between.
  auto none = c->ClosedConnections(closed->next);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->connections.empty());

  // Fetch and download through dante to nginx; DNS to unbound.
  auto body = c->Fetch(core::Context(), "dante", peers_->Web("/100k"));
  ASSERT_TRUE(body) << body.error().message;
  // The page is larger than this: Fetch hands back its first 65,536 bytes, 64 KiB, without an
  // error.
  EXPECT_EQ(body->size(), 65536u);
  auto d = c->Download(core::Context(), "dante", peers_->Web("/4m"), 1000000);
  ASSERT_FALSE(d.error) << d.error->message;
  // The page is longer than the limit, so the count must stop at exactly the 1,000,000 bytes asked
  // for.
  EXPECT_EQ(d.bytes, 1000000);
  EXPECT_GT(d.took.count(), 0);
  auto a = c->QueryDNS(core::Context(), "a.test", "A");
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_EQ(a->answers.size(), 1u);
  EXPECT_EQ(a->answers[0].data, "10.1.2.3");

  // The safe forms of a root helper.
  EXPECT_EQ(c->Fetch(core::Context(), "DIRECT", "file:///etc/passwd").error().message,
            "fetch: only http and https URLs");
  // The same URL worked through dante. It passes the handler's scheme check, so this refusal comes
  // from the engine when it would dial loopback directly.
  auto direct = c->Fetch(core::Context(), "DIRECT", peers_->Web("/100k"));
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message.find("local address"), std::string::npos) << direct.error().message;
  EXPECT_EQ(c->ProbeGroup(core::Context(), "proxy", "127.0.0.1:443", false).error().message,
            "dest \"127.0.0.1:443\": a local address");

  // Logs: the ring answers with its boot id; asking with "debug" is
  // served (the handler's tests show the level applied once).
  auto logs = c->Logs(core::Context(), 0, "");
  ASSERT_TRUE(logs) << logs.error().message;
  for (const auto& l : logs->lines) EXPECT_NE(l.level, "debug") << l.text;
  EXPECT_EQ(logs->boot.size(), 16u);
  // The cursor is handed on from call to call. An equal boot id shows that it still belongs to the
  // same ring.
  auto dbg = c->Logs(core::Context(), logs->next, "debug");
  ASSERT_TRUE(dbg);
  EXPECT_EQ(dbg->boot, logs->boot);
  auto again = c->Logs(core::Context(), dbg->next, "debug");
  ASSERT_TRUE(again);
  // The cursor may stand still when no new line came, but it must not go back.
  EXPECT_GE(again->next, dbg->next);

  auto ns = c->NetworkState();
  ASSERT_TRUE(ns) << ns.error().message;
  EXPECT_EQ(*ns, "{}");

  ASSERT_TRUE(c->Stop());
  EXPECT_FALSE(c->Running());
}

}  // namespace
}  // namespace ostrel::remote
