// Integration tests: the core on loopback with curl (and python3) as clients.

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/instance/testenv_test.h"
#include "internal/proxycore/ruleset/binary.h"

namespace ostrel::proxycore {
namespace {

using nlohmann::json;
using testenv::Core;
using testenv::Curl;
using testenv::Loopback;
using testenv::HttpServer;
using testing::HasSubstr;

// Builds the document the tests share: one "mixed" inbound tagged "mixed-in" on `port`, and a
// direct outbound "DIRECT" that is also the final one, so whatever no rule routes ends there.
// Extra inbounds and outbounds are appended after these two, and `rules` goes in unchanged and in
// its order. Tests that look for the tags "mixed-in" and "DIRECT" depend on the names set here.
std::string MixedConfig(int port, json users = json::array(), json rules = json::array(), json extra_out = json::array(),
                        json extra_in = json::array()) {
  json in = {{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", ""}, {"listen_port", port}};
  // The key is left out altogether when there are no users, so the default document asks for no
  // login.
  if (!users.empty()) in["users"] = users;
  json inbounds = json::array({in});
  for (auto& i : extra_in) inbounds.push_back(i);
  // The nested braces matter: an array of one object is wanted, and nlohmann::json turns a list of
  // string-keyed pairs into an object. With one level less, the pairs themselves would be read as
  // the array's elements.
  json outbounds = json::array({{{"type", "direct"}, {"tag", "DIRECT"}}});
  for (auto& o : extra_out) outbounds.push_back(o);
  json doc = {{"log", {{"level", "warn"}}},
              {"inbounds", inbounds},
              {"outbounds", outbounds},
              {"route", {{"rules", rules}, {"final", "DIRECT"}}}};
  return doc.dump();
}


// Closed connections in the order they started (they may end in another).
std::vector<stat::Connection> ClosedByStart(const stat::Tracker& t) {
  auto c = t.Closed();
  // The sort is stable, so connections with equal start times keep the order the tracker gave
  // them. Tests that index the result rely on their clients having started one after the other.
  std::stable_sort(c.begin(), c.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return c;
}

// One port has to tell four client protocols apart by what they send first. The 300000-byte body
// is checked by size as well as by status, so a relay that cut the end off would fail here.
TEST(CoreIntegrationTest, CurlThroughMixedToDirect) {
  HttpServer server;
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  std::string url_ip = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/300000";
  std::string url_name = "http://localhost:" + std::to_string(server.port()) + "/bytes/300000";
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // --socks5-hostname and --socks4a hand the name to the proxy, so for those the core resolves
  // "localhost" itself. With -x alone curl sends an http URL as a plain proxy request; -p makes it
  // open a CONNECT tunnel even for http.
  const Case cases[] = {
      {"socks5 with remote names", {"--socks5-hostname", Loopback(port), url_name}},
      {"socks4a", {"--socks4a", Loopback(port), url_name}},
      {"http proxy, plain request", {"-x", "http://" + Loopback(port), url_ip}},
      {"http proxy, CONNECT", {"-p", "-x", "http://" + Loopback(port), url_name}},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.http, 200) << c.name;
    EXPECT_EQ(r.size_download, 300000) << c.name;
  }
}

// A single curl run with two URLs keeps its connection to the proxy open between them. The number
// of closed records then tells whether the core kept its upstream connection too: a second dial
// would leave a second record.
TEST(CoreIntegrationTest, PlainHTTPKeepAliveOverOneUpstream) {
  HttpServer server;
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto r = Curl({"-x", "http://" + Loopback(port), base + "/bytes/1000", "-o", "/dev/null", base + "/bytes/2000"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_TRUE(core.WaitIdle());
  auto closed = core.tracker->Closed();
  ASSERT_EQ(closed.size(), 1u) << "both requests share one upstream connection";
  // The two bodies alone make 1000 + 2000 = 3000 bytes. The response heads are counted as well, so
  // the sum has to be strictly greater.
  EXPECT_GT(closed[0].download, 3000);
}

TEST(CoreIntegrationTest, InboundUsers) {
  HttpServer server;
  int port = testenv::FreePort();
  Core core(MixedConfig(port, json::array({{{"username", "alice"}, {"password", "s3cret"}}})));
  ASSERT_TRUE(core.ok()) << core.error;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/1000";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
  };
  // Each way of logging in is tried on the same port with right and wrong credentials. The "bob"
  // row has the right password under an unknown name, so the pair must match, not just the
  // password. SOCKS4 has no password field, so it cannot get in once users are set.
  const Case cases[] = {
      {"socks5 right password", {"--socks5-hostname", Loopback(port), "--proxy-user", "alice:s3cret", url}, true},
      {"socks5 wrong password", {"--socks5-hostname", Loopback(port), "--proxy-user", "alice:nope", url}, false},
      {"socks5 no password", {"--socks5-hostname", Loopback(port), url}, false},
      {"http right password", {"-x", "http://" + Loopback(port), "--proxy-user", "alice:s3cret", url}, true},
      {"http wrong password", {"-x", "http://" + Loopback(port), "--proxy-user", "alice:nope", url}, false},
      {"connect right password", {"-p", "-x", "http://" + Loopback(port), "--proxy-user", "alice:s3cret", url}, true},
      {"connect wrong password", {"-p", "-x", "http://" + Loopback(port), "--proxy-user", "bob:s3cret", url}, false},
      {"socks4 without password", {"--socks4a", Loopback(port), url}, false},
  };
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    if (c.ok) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
      EXPECT_EQ(r.http, 200) << c.name;
    } else {
      // How a refusal looks depends on the protocol. A failed SOCKS or CONNECT handshake makes
      // curl exit with an error, while a refused plain request is a finished HTTP exchange to
      // curl: exit code 0 with status 407. Either is accepted, but a 200 is not.
      EXPECT_TRUE(r.code != 0 || r.http == 407) << c.name;
      EXPECT_NE(r.http, 200) << c.name;
    }
  }
  ASSERT_TRUE(core.WaitIdle());
  // Checked only once the core is idle, so that the records of the last case are in the closed
  // list. A refused attempt that had been tracked would show up here with a user other than
  // "alice".
  for (const auto& conn : core.tracker->Closed()) EXPECT_EQ(conn.metadata.user, "alice");
}

TEST(CoreIntegrationTest, TotalsAndClosedMatchCurl) {
  HttpServer server;
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/5000000";
  // Through a SOCKS5 tunnel and a plain HTTP request: every byte after the
  // proxy handshake is the connection's.
  auto a = Curl({"--socks5-hostname", Loopback(port), url});
  ASSERT_EQ(a.code, 0) << a.err;
  auto b = Curl({"-x", "http://" + Loopback(port), url});
  ASSERT_EQ(b.code, 0) << b.err;
  ASSERT_TRUE(core.WaitIdle());
  // The first curl has exited before the second starts, so after sorting, index 0 is the SOCKS5
  // tunnel and index 1 the plain HTTP request.
  auto closed = ClosedByStart(*core.tracker);
  ASSERT_EQ(closed.size(), 2u);
  // curl reports body and header bytes apart, while the tracker counts all that came down the
  // connection, so the two are added. Neither size_request nor the tracker's upload includes the
  // SOCKS5 handshake; counting it would make the sums differ by those few bytes.
  EXPECT_EQ(closed[0].download, a.size_download + a.size_header);
  EXPECT_EQ(closed[0].upload, a.size_request);
  EXPECT_EQ(closed[1].download, b.size_download + b.size_header);
  EXPECT_EQ(closed[1].upload, b.size_request);
  // The totals must still hold the bytes of connections that have ended: with nothing live any
  // more, they equal the sum of the two closed records exactly.
  auto totals = core.tracker->GetTotals();
  EXPECT_EQ(totals.download, closed[0].download + closed[1].download);
  EXPECT_EQ(totals.upload, closed[0].upload + closed[1].upload);
  EXPECT_EQ(closed[0].outbound, "DIRECT");
  EXPECT_EQ(closed[0].metadata.inbound_tag, "mixed-in");
  EXPECT_EQ(closed[0].metadata.inbound_type, "mixed");
  EXPECT_EQ(closed[0].chain, std::vector<std::string>{"DIRECT"});
  // A default time_point is the clock's epoch, which is what the field would hold had the end not
  // been stamped.
  EXPECT_NE(closed[0].end, std::chrono::system_clock::time_point{});
}

// Closing a connection by its id must cut a transfer that is still running, end the client and
// move the record from the live list to the closed one. Both cases run against the same core, so
// each has to leave it idle for the next to find exactly one live connection.
TEST(CoreIntegrationTest, CloseByIDEndsLiveTransfer) {
  HttpServer server;
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  struct Case {
    const char* name;
    std::vector<std::string> proxy;
    std::string path;
  };
  const Case cases[] = {
      {"socks5", {"--socks5-hostname", Loopback(port)}, "/slow"},
      // The plain-request path carries the body itself rather than relaying.
      {"http proxy, plain request", {"-x", "http://" + Loopback(port)}, "/slow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = testenv::TempDir();
    std::vector<std::string> args = {"curl", "-sS", "-o", "/dev/null", "--max-time", "30"};
    args.insert(args.end(), c.proxy.begin(), c.proxy.end());
    args.push_back(base + c.path);
    // curl runs as a child process here because the test has to act while the transfer is under
    // way. Its own limit of 30 seconds lies well beyond the 5 seconds waited for it below, so an
    // exit within that time is not curl's timeout.
    testenv::Child curl(args, dir / "out");
    std::vector<stat::Connection> live;
    // Polls for up to 500 x 10 ms = 5 s until more than 2048 bytes have come down, so that the
    // close hits a transfer in progress and not a connection still being set up.
    for (int i = 0; i < 500; ++i) {
      live = core.tracker->Live();
      if (!live.empty() && live[0].download > 2048) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(live.size(), 1u);
    ASSERT_GT(live[0].download, 2048);
    // An id that belongs to no connection is reported as such and must leave the live one alone:
    // the next line still finds it.
    EXPECT_FALSE(core.tracker->Close(stat::UUID::New()));
    ASSERT_TRUE(core.tracker->Close(live[0].id));
    int code = curl.Wait(std::chrono::seconds(5));
    EXPECT_NE(code, 0) << "curl ended with the transfer cut";
    EXPECT_NE(code, -1) << "curl still running";
    ASSERT_TRUE(core.WaitIdle());
    // The closed list keeps the records of the earlier case, so the record is looked for by id and
    // not by position.
    bool found = false;
    for (const auto& closed : core.tracker->Closed()) found = found || closed.id == live[0].id;
    EXPECT_TRUE(found);
    EXPECT_EQ(core.tracker->LiveCount(), 0u);
    std::filesystem::remove_all(dir);
  }
}

// A plain HTTP request whose server sent part of the body and then went
// quiet: closing the connection must end the upstream too, not only the
// client, and the record must not stay live until the server speaks.
TEST(CoreIntegrationTest, CloseByIDEndsQuietPlainHTTPUpstream) {
  asio::io_context io;
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const int server_port = acc.local_endpoint().port();
  asio::ip::tcp::socket upstream(io);
  std::atomic<bool> accepted{false}, upstream_ended{false};
  std::thread server([&] {
    ErrorCode ec;
    acc.accept(upstream, ec);
    if (ec) return;
    // Set only after accept has filled `upstream`. The cleanup reads this flag before touching the
    // socket's handle, so it does not use a socket that was never opened.
    accepted = true;
    std::string head;
    asio::read_until(upstream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec) return;
    // The head promises 1000000 bytes but only 4096 follow, so 995904 stay outstanding. The
    // response is not complete, and neither the client nor the core can take it for finished; the
    // connection ends only when somebody closes it.
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(4096, 'q');
    asio::write(upstream, asio::buffer(resp), ec);
    if (ec) return;
    char b[512];
    while (!ec) upstream.read_some(asio::buffer(b), ec);
    // Reached only when the blocking read above fails, that is when the other end has closed or
    // reset the connection or the cleanup has shut the socket down. The test reads the flag before
    // the cleanup runs, so there it stands for the core's doing.
    upstream_ended = true;
  });
  // Joins the server thread on every way out, including an early return from a failed ASSERT:
  // destroying a std::thread that is still joinable would terminate the program. It is declared
  // after the thread and the sockets it uses, and before the core, so it runs once the core is
  // gone and while those sockets still exist.
  struct Stop {
    std::function<void()> fn;
    ~Stop() { fn(); }
  } stop{[&] {
    // Unblocks the server thread whatever happened.
    if (accepted) ::shutdown(upstream.native_handle(), SHUT_RDWR);
    ::shutdown(acc.native_handle(), SHUT_RDWR);
    server.join();
  }};
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  auto dir = testenv::TempDir();
  testenv::Child curl({"curl", "-sS", "-o", "/dev/null", "--max-time", "30", "-x", "http://" + Loopback(port),
                       "http://127.0.0.1:" + std::to_string(server_port) + "/quiet"},
                      dir / "out");
  std::vector<stat::Connection> live;
  for (int i = 0; i < 500; ++i) {
    live = core.tracker->Live();
    // The 4096 body bytes the server sends are enough to pass this, with the response head on top.
    // From then on the server is silent, which is the state the close is to be tried in.
    if (!live.empty() && live[0].download >= 4096) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(live.size(), 1u);
  ASSERT_GE(live[0].download, 4096);
  ASSERT_TRUE(core.tracker->Close(live[0].id));
  int code = curl.Wait(std::chrono::seconds(5));
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1) << "curl still running";
  EXPECT_TRUE(core.WaitIdle(std::chrono::seconds(3))) << "the record stayed live behind a quiet upstream";
  // The server thread notices the end of its connection on its own schedule, so the flag is given
  // up to 300 x 10 ms = 3 s.
  for (int i = 0; i < 300 && !upstream_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(upstream_ended) << "the upstream connection stayed open";
  std::filesystem::remove_all(dir);
}

TEST(CoreIntegrationTest, BusyPortGivesBindWording) {
  asio::io_context io;
  // This constructor binds and listens at once, on a port the kernel picks. It does not set
  // SO_REUSEPORT, so the core's bind fails even though the core's own listeners can share a port
  // among themselves.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  int port = holder.local_endpoint().port();
  json doc = {{"inbounds", {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}}},
              {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}}};
  Core core(doc.dump());
  ASSERT_FALSE(core.ok());
  EXPECT_EQ(core.error, "inbound/mixed[mixed-in]: listen tcp 127.0.0.1:" + std::to_string(port) +
                            ": bind: address already in use");
  // The failed start released what it had opened: the same document starts
  // once the port is free.
  holder.close();
  // `core` is still in scope, so its destructor has not run: the port must have been given back by
  // the failed start itself.
  Core again(doc.dump());
  EXPECT_TRUE(again.ok()) << again.error;
}

TEST(CoreIntegrationTest, EmptyListenIsLoopbackOnly) {
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;
  // ss prints one line for each listening TCP socket on the port: -H drops the heading, which
  // would otherwise be parsed as a socket, and -n keeps addresses and ports numeric for the
  // comparison below.
  auto r = testenv::RunProgram({"ss", "-Hltn", "sport = :" + std::to_string(port)});
  ASSERT_EQ(r.code, 0);
  std::istringstream lines(r.out);
  std::string line;
  int listeners = 0;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string state, recvq, sendq, local;
    f >> state >> recvq >> sendq >> local;
    EXPECT_EQ(local, "127.0.0.1:" + std::to_string(port));
    ++listeners;
  }
  // Sockets that share a port through SO_REUSEPORT are listed one by one, hence two lines for two
  // workers. The count also catches empty output, for which the loop above would check nothing.
  EXPECT_EQ(listeners, 2) << "one listener per worker";
}

// Every outbound here is a plain direct one, so the traffic itself looks the same whichever is
// chosen; the tag in the closed record is what shows which rule matched. The server listens on two
// addresses and two ports so that address and port rules can be told apart.
TEST(CoreIntegrationTest, RulesChooseOutbounds) {
  HttpServer server({"127.0.0.1", "127.0.0.2"}, 2);
  int port = testenv::FreePort();
  int socks_port = testenv::FreePort();
  json outs = json::array();
  for (const char* t : {"by-domain", "by-suffix", "by-cidr", "by-port", "by-inbound", "by-sniff"}) {
    outs.push_back({{"type", "direct"}, {"tag", t}});
  }
  int p0 = server.port(0), p1 = server.port(1);
  json rules = json::array({
      {{"action", "sniff"}},
      {{"domain", {"exact.test"}}, {"action", "route"}, {"outbound", "by-domain"}, {"override_address", "127.0.0.1"}},
      {{"domain_suffix", {".suffix.test"}}, {"action", "route"}, {"outbound", "by-suffix"}, {"override_address", "127.0.0.1"}},
      {{"domain", {"sniffed.test"}}, {"action", "route"}, {"outbound", "by-sniff"}},
      {{"ip_cidr", {"127.0.0.2/32"}}, {"action", "route"}, {"outbound", "by-cidr"}},
      {{"port", p1}, {"action", "route"}, {"outbound", "by-port"}},
      {{"inbound", {"socks-in"}}, {"action", "route"}, {"outbound", "by-inbound"}},
  });
  json socks_in = {{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", socks_port}};
  Core core(MixedConfig(port, json::array(), rules, outs, json::array({socks_in})));
  ASSERT_TRUE(core.ok()) << core.error;
  auto url = [](const std::string& host, int p) { return "http://" + host + ":" + std::to_string(p) + "/bytes/100"; };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* outbound;
  };
  const Case cases[] = {
      {"domain", {"--socks5-hostname", Loopback(port), url("exact.test", p0)}, "by-domain"},
      {"suffix", {"--socks5-hostname", Loopback(port), url("a.b.suffix.test", p0)}, "by-suffix"},
      {"suffix needs the dot", {"--socks5-hostname", Loopback(port), url("127.0.0.1", p0)}, "DIRECT"},
      {"sniffed host", {"--socks5", Loopback(port), "-H", "Host: sniffed.test", url("127.0.0.1", p0)}, "by-sniff"},
      {"cidr", {"--socks5", Loopback(port), url("127.0.0.2", p0)}, "by-cidr"},
      {"port", {"--socks5", Loopback(port), url("127.0.0.1", p1)}, "by-port"},
      {"inbound", {"--socks5", Loopback(socks_port), url("127.0.0.1", p0)}, "by-inbound"},
      {"final", {"-x", "http://" + Loopback(port), url("127.0.0.1", p0)}, "DIRECT"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    auto r = Curl(c.args);
    EXPECT_EQ(r.code, 0) << c.name << ": " << r.err;
    // Waiting after each case puts the records into the closed list in the order of the cases:
    // back() is the current one, and the indexes used after the loop are row numbers.
    ASSERT_TRUE(core.WaitIdle()) << c.name;
    auto closed = core.tracker->Closed();
    ASSERT_EQ(closed.size(), seen + 1) << c.name;
    seen = closed.size();
    EXPECT_EQ(closed.back().outbound, c.outbound) << c.name << ": rule " << closed.back().rule;
    // A connection that falls through to the final outbound matched no routing rule, so only the
    // others must name their outbound in the rule text.
    if (std::string(c.outbound) != "DIRECT") {
      EXPECT_THAT(closed.back().rule, HasSubstr(c.outbound)) << c.name;
    }
  }
  auto closed = core.tracker->Closed();
  EXPECT_EQ(closed[0].metadata.domain, "exact.test");
  // The override changes where the connection goes but not what is known of the request:
  // `original` keeps the name the client asked for, while `destination` holds the address put in
  // its place.
  ASSERT_TRUE(closed[0].original.has_value());
  EXPECT_EQ(closed[0].original->domain, "exact.test");
  EXPECT_EQ(closed[0].destination.Host(), "127.0.0.1");
  EXPECT_EQ(closed[3].metadata.sniffed_domain, "sniffed.test");
  EXPECT_EQ(closed[3].metadata.protocol, "http");

  // TLS: curl resolves the name itself and sends only the address; the
  // server name comes from its ClientHello. (The server speaks no TLS, so
  // the handshake fails after routing.)
  std::string tls_host = "sniffed.test:" + std::to_string(p0);
  (void)Curl({"--socks5", Loopback(port), "-k", "--max-time", "3", "--resolve", tls_host + ":127.0.0.1",
              "https://" + tls_host + "/"});
  // curl's exit code is dropped above because the handshake cannot succeed. The record is what
  // counts: the route was chosen from the ClientHello, before the server's answer mattered.
  ASSERT_TRUE(core.WaitIdle());
  closed = core.tracker->Closed();
  ASSERT_EQ(closed.size(), seen + 1);
  EXPECT_EQ(closed.back().metadata.protocol, "tls");
  EXPECT_EQ(closed.back().metadata.sniffed_domain, "sniffed.test");
  EXPECT_EQ(closed.back().outbound, "by-sniff");
}

// A rule naming a local rule-set file routes by what the file holds, in
// the JSON source form and in the binary form the conversion hook writes.
TEST(CoreIntegrationTest, LocalRuleSetFile) {
  HttpServer server;
  auto dir = testenv::TempDir();
  const std::string source = R"({"version": 2, "rules": [{"domain_suffix": ["listed.test"]}]})";
  {
    // The stream lives in a block of its own, so the file is flushed and closed before a core
    // reads it.
    std::ofstream f(dir / "set.json");
    f << source;
  }
  auto binary = ruleset::CompileBinary(source);
  ASSERT_TRUE(binary) << binary.error().message;
  {
    std::ofstream f(dir / "set.srs", std::ios::binary);
    f.write(reinterpret_cast<const char*>(binary->data()), static_cast<std::streamsize>(binary->size()));
  }
  for (const auto& [format, file] : {std::pair{"source", "set.json"}, std::pair{"binary", "set.srs"}}) {
    SCOPED_TRACE(format);
    int port = testenv::FreePort();
    // MixedConfig takes no rule sets, so its text is parsed again and the "rule_set" list added
    // under "route". The tag there must equal the one the rule names.
    json doc = json::parse(MixedConfig(
        port, json::array(),
        json::array({{{"rule_set", {"set-listed"}}, {"action", "route"}, {"outbound", "by-set"},
                      {"override_address", "127.0.0.1"}}}),
        json::array({{{"type", "direct"}, {"tag", "by-set"}}})));
    doc["route"]["rule_set"] = json::array(
        {{{"type", "local"}, {"tag", "set-listed"}, {"format", format}, {"path", (dir / file).string()}}});
    Core core(doc.dump());
    ASSERT_TRUE(core.ok()) << core.error;
    std::string base = "http://www.listed.test:" + std::to_string(server.port());
    auto r = Curl({"--socks5-hostname", Loopback(port), base + "/bytes/10"});
    EXPECT_EQ(r.code, 0) << r.err;
    // A name outside the set goes to the final outbound (and fails there).
    Curl({"--socks5-hostname", Loopback(port), "http://unlisted.test:" + std::to_string(server.port()) + "/"});
    ASSERT_TRUE(core.WaitIdle());
    auto closed = ClosedByStart(*core.tracker);
    // The connection to the unlisted name fails to dial and is recorded all the same, which is how
    // its choice of outbound can be checked.
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].outbound, "by-set");
    EXPECT_EQ(closed[1].outbound, "DIRECT");
  }
  std::filesystem::remove_all(dir);
}

// An outbound with a detour dials through that outbound: through "block",
// nothing gets out, and the refusal reaches the SOCKS client.
TEST(CoreIntegrationTest, DetourDialsThroughAnotherOutbound) {
  HttpServer server;
  int port = testenv::FreePort();
  // Two chains of the same shape: "chained" dials through "hop", which lets the connection out,
  // and "dead-end" through "wall", which blocks it. As both front outbounds are direct, the
  // different results can only come from the detours.
  json outs = json::array({{{"type", "direct"}, {"tag", "chained"}, {"detour", "hop"}},
                           {{"type", "direct"}, {"tag", "hop"}},
                           {{"type", "direct"}, {"tag", "dead-end"}, {"detour", "wall"}},
                           {{"type", "block"}, {"tag", "wall"}}});
  json rules = json::array({{{"port", server.port()}, {"action", "route"}, {"outbound", "chained"}},
                            {{"domain", {"blocked.test"}}, {"action", "route"}, {"outbound", "dead-end"}}});
  Core core(MixedConfig(port, json::array(), rules, outs));
  ASSERT_TRUE(core.ok()) << core.error;
  auto ok = Curl({"--socks5-hostname", Loopback(port), "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/10"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  auto refused = Curl({"--socks5-hostname", Loopback(port), "http://blocked.test/"});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, HasSubstr("(2)")) << "SOCKS5 reply 2: not allowed by the rules";
  ASSERT_TRUE(core.WaitIdle());
  auto closed = ClosedByStart(*core.tracker);
  ASSERT_EQ(closed.size(), 2u);
  // The chain lists the outbound the rule chose and not the detour under it. In the refused case
  // the record likewise names "dead-end", while the error text names "wall", the outbound that
  // really blocked.
  EXPECT_EQ(closed[0].chain, std::vector<std::string>{"chained"});
  EXPECT_EQ(closed[1].outbound, "dead-end");
  EXPECT_EQ(closed[1].error, "blocked by outbound wall");
}

TEST(CoreIntegrationTest, ProcessNameMatchesCurl) {
  if (geteuid() != 0) GTEST_SKIP() << "other users' sockets are only visible to root";
  HttpServer server;
  int port = testenv::FreePort();
  json outs = json::array({{{"type", "direct"}, {"tag", "by-process"}}});
  json rules = json::array({{{"process_name", {"curl"}}, {"action", "route"}, {"outbound", "by-process"}}});
  Core core(MixedConfig(port, json::array(), rules, outs));
  ASSERT_TRUE(core.ok()) << core.error;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bytes/100";
  auto r = Curl({"--socks5-hostname", Loopback(port), url});
  ASSERT_EQ(r.code, 0) << r.err;
  // Another program through the same port keeps the final outbound.
  auto py = testenv::RunProgram(
      {"python3", "-c",
       "import urllib.request,sys;"
       "o=urllib.request.build_opener(urllib.request.ProxyHandler({'http':'http://" + Loopback(port) + "'}));"
       "sys.exit(0 if o.open('" + url + "').status==200 else 1)"});
  ASSERT_EQ(py.code, 0) << py.err;
  ASSERT_TRUE(core.WaitIdle());
  auto closed = ClosedByStart(*core.tracker);
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].metadata.process_name, "curl");
  EXPECT_THAT(closed[0].metadata.process_path, HasSubstr("curl"));
  EXPECT_EQ(closed[0].outbound, "by-process");
  // A substring is enough because the interpreter's process name can carry a version after
  // "python".
  EXPECT_THAT(closed[1].metadata.process_name, HasSubstr("python"));
  EXPECT_EQ(closed[1].outbound, "DIRECT");
}

// A SOCKS5 UDP ASSOCIATE through the direct outbound to a UDP echo server.
TEST(CoreIntegrationTest, Socks5UDPAssociate) {
  asio::io_context io;
  asio::ip::udp::socket echo(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread echo_thread([&] {
    char buf[2048];
    for (;;) {
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = echo.receive_from(asio::buffer(buf), from, 0, ec);
      // The payloads sent through the core all begin with "datagram ", so only the closing message
      // at the end of the test stops the loop.
      if (ec || std::string_view(buf, n) == "quit") return;
      echo.send_to(asio::buffer(buf, n), from, 0, ec);
    }
  });
  int port = testenv::FreePort();
  Core core(MixedConfig(port));
  ASSERT_TRUE(core.ok()) << core.error;

  asio::ip::tcp::socket ctl(io);
  auto relay = testenv::Socks5Associate(ctl, port);
  ASSERT_TRUE(relay.has_value());

  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short echo_port = echo.local_endpoint().port();
  // All rounds use the same client socket and the same destination, so they must share one UDP
  // session; the single live record below depends on that.
  for (int round = 0; round < 3; ++round) {
    std::string payload = "datagram " + std::to_string(round);
    client.send_to(asio::buffer(testenv::Socks5Datagram(echo_port, payload)), *relay);
    std::uint8_t in[2048];
    client.non_blocking(false);
    ::timeval tv{5, 0};
    setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = client.receive_from(asio::buffer(in), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    // The SOCKS5 UDP header for an IPv4 address takes 10 bytes: 2 reserved, 1 fragment, 1 address
    // type, 4 address and 2 port. The payload starts right behind it.
    ASSERT_GE(n, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in) + 10, n - 10), payload);
    // The port is in network order, high byte first: for 40000 the bytes are 156 and 64, and 156 *
    // 256 + 64 = 40000.
    EXPECT_EQ((in[8] << 8) | in[9], echo_port) << "reply names the echo server";
  }
  // The last reply's count lands just after it was sent.
  std::vector<stat::Connection> live;
  for (int i = 0; i < 200; ++i) {
    live = core.tracker->Live();
    // "datagram 0" has 10 characters, so three echoes make 30 bytes. The SOCKS5 headers are not
    // counted; with them it would be 60.
    if (live.size() == 1 && live[0].download == 30) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(live.size(), 1u) << "one NAT entry for one destination";
  EXPECT_EQ(live[0].metadata.network, adapter::Network::kUDP);
  EXPECT_GT(live[0].upload, 0);
  EXPECT_EQ(live[0].upload, live[0].download);
  // Closing the control connection ends the association and its sessions.
  ctl.close();
  EXPECT_TRUE(core.WaitIdle());
  asio::ip::udp::socket quit(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The echo thread sits in a blocking receive, so it needs one more datagram to wake it before it
  // can be joined.
  quit.send_to(asio::buffer(std::string_view("quit")), echo.local_endpoint());
  echo_thread.join();
}

TEST(CoreIntegrationTest, CloseReleasesPortsAndThreads) {
  int port = testenv::FreePort();
  for (int i = 0; i < 3; ++i) {
    Core core(MixedConfig(port), 4);
    ASSERT_TRUE(core.ok()) << "round " << i << ": " << core.error;
    ASSERT_TRUE(core.inst->Close());
  }
  // Nothing listens any more.
  asio::io_context io;
  // Opened and bound by hand because the acceptor constructor that takes an endpoint would set
  // SO_REUSEADDR. Without any reuse option the bind fails if a single listener of the core is
  // left, even though a new core could still share the port with it.
  asio::ip::tcp::acceptor a(io);
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  a.open(ep.protocol());
  boost::system::error_code ec;
  a.bind(ep, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The plain TCP leaf under a client stream's layers (ReplyOnHandshake hides
// its inner stream until it has answered).
adapter::Stream* TcpLeaf(adapter::Stream* s) {
  while (auto* w = dynamic_cast<adapter::WrapperStream*>(s)) s = &w->inner();
  return s;
}

// False as well when the stream has no TCP socket or the option cannot be read. The null check has
// to come first, since the handle is taken from `sock` in the next operand.
bool NoDelay(adapter::Stream* s) {
  asio::ip::tcp::socket* sock = s->TcpSocket();
  int v = 0;
  socklen_t len = sizeof v;
  return sock != nullptr && ::getsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &v, &len) == 0 && v != 0;
}

// Notes, when the dial is reported, how the engine's two sockets of each
// connection are set up.
class SocketProbe final : public adapter::ConnectionTracker {
 public:
  // Filled by position in HandshakeSuccess, so the order of the members must match the order of
  // the values there.
  struct Seen {
    bool client_nodelay = false, remote_nodelay = false;
    adapter::Destination client_local, client_peer, remote_peer;
  };

  // Wraps each routed stream so that the probe hears of its handshake. The wrapper owns the stream
  // but only refers to the probe, which therefore has to outlive it; the test and the router hold
  // the probe through a shared_ptr.
  adapter::StreamPtr RoutedConnection(const adapter::RouteInfo&, adapter::StreamPtr conn) override {
    return std::make_unique<Stream>(std::move(conn), *this);
  }
  adapter::PacketConnPtr RoutedPacketConnection(const adapter::RouteInfo&, adapter::PacketConnPtr conn) override {
    return conn;
  }
  // Returns a copy made under the lock, since workers may add entries while the test reads.
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  class Stream final : public adapter::WrapperStream {
   public:
    Stream(adapter::StreamPtr inner, SocketProbe& probe) : WrapperStream(std::move(inner)), probe_(probe) {}
    // Runs when the dial has succeeded and `remote` is known. The facts are noted before the call
    // is passed on, and it is the inner stream that answers the client. A client that has read its
    // reply can thus count on its entry being there, with no further wait.
    Awaitable<ErrorCode> HandshakeSuccess(adapter::Stream* remote) override {
      adapter::Stream* leaf = TcpLeaf(this);
      Seen s{NoDelay(leaf), NoDelay(TcpLeaf(remote)), leaf->LocalAddress(), leaf->RemoteAddress(),
             TcpLeaf(remote)->RemoteAddress()};
      {
        // The block ends before the co_await so that the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard lock(probe_.mu_);
        probe_.seen_.push_back(s);
      }
      co_return co_await inner_->HandshakeSuccess(remote);
    }

   private:
    SocketProbe& probe_;
  };

  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The engine's sockets carry small writes at once (TCP_NODELAY on both
// sides) and know their addresses without asking the kernel per stream:
// the client's from accept, the remote's from the dial.
TEST(CoreIntegrationTest, StreamsHaveNoDelayAndTheirAddresses) {
  HttpServer server;
  const int port = testenv::FreePort();
  // The instance is put together by hand because the probe has to be attached between Create and
  // Start.
  auto regs = instance::DefaultRegistries();
  auto opts = instance::Parse(regs, MixedConfig(port));
  ASSERT_TRUE(opts) << opts.error().message;
  instance::InstanceOptions io;
  io.workers = 2;
  io.console_log = false;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  ASSERT_TRUE(inst) << inst.error().message;
  auto probe = std::make_shared<SocketProbe>();
  (*inst)->router().AppendTracker(probe);
  ASSERT_TRUE((*inst)->Start());

  asio::io_context ctx;
  std::vector<asio::ip::tcp::endpoint> clients;
  for (int i = 0; i < 3; ++i) {  // the first connection checks what accept hands on
    asio::ip::tcp::socket c(ctx);
    c.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
    const unsigned char greeting[] = {5, 1, 0};
    asio::write(c, asio::buffer(greeting));
    unsigned char choice[2];
    asio::read(c, asio::buffer(choice));
    const auto sp = static_cast<unsigned short>(server.port());
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<unsigned char>(sp >> 8),
                                     static_cast<unsigned char>(sp & 0xff)};
    asio::write(c, asio::buffer(request));
    unsigned char reply[10];
    // A reply with an IPv4 address is 10 bytes long, and its second byte is the result, 0 for
    // success. Reading it also makes sure that the probe has noted this connection.
    asio::read(c, asio::buffer(reply));
    ASSERT_EQ(reply[1], 0) << "connection " << i;
    clients.push_back(c.local_endpoint());
  }
  const auto seen = probe->seen();
  ASSERT_EQ(seen.size(), clients.size());
  const adapter::Destination listener = adapter::Destination::FromIP(netaddr::Addr::V4({127, 0, 0, 1}),
                                                                     static_cast<std::uint16_t>(port));
  const adapter::Destination web = adapter::Destination::FromIP(netaddr::Addr::V4({127, 0, 0, 1}),
                                                                static_cast<std::uint16_t>(server.port()));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].client_nodelay) << "connection " << i;
    EXPECT_TRUE(seen[i].remote_nodelay) << "connection " << i;
    // Seen from the engine, the local end of a client's connection is the listener's address and
    // the peer is the test's own socket, whose local endpoint was saved above.
    EXPECT_EQ(seen[i].client_local, listener) << "connection " << i;
    EXPECT_EQ(seen[i].remote_peer, web) << "connection " << i;
    bool from_a_client = false;
    for (const auto& c : clients) from_a_client |= seen[i].client_peer == adapter::FromEndpoint(c);
    EXPECT_TRUE(from_a_client) << "connection " << i << " from " << seen[i].client_peer.String();
  }
  ASSERT_TRUE((*inst)->Close());
}

}  // namespace
}  // namespace ostrel::proxycore
