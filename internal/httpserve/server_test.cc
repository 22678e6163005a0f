/*
 * Runs real servers on loopback ports and checks what a client sees on the wire: framing,
 * keep-alive, size and time limits, streams and shut-down. Most tests start a server with Serve,
 * open Raw sockets to its Addr(), send hand-written requests and read until a marker text arrives.
 * Handlers run on the server's threads while the test body runs on its own, so state that both
 * change is atomic or under a mutex, and it is declared before the server so that it outlives it.
 * The last tests need no socket and call ReadRequests, CleanPath and Recorder directly.
 */
#include "internal/httpserve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::httpserve {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::StartsWith;

// A raw client socket, so tests control every byte and the hang-up.
class Raw {
 public:
  // Takes a numeric IPv4 address with a port, as Addr() gives for the default listener; inet_pton
  // resolves no names. A failed connect is only recorded in connected_, because the shut-down test
  // expects one.
  explicit Raw(const std::string& addr) {
    auto hp = netaddr::SplitHostPort(addr);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->port)));
    ::inet_pton(AF_INET, hp->host.c_str(), &sa.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
  }
  ~Raw() { Close(); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
  // whole test process. The ASSERT leaves only this method, so the calling test goes on after a
  // failure.
  void Send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // For a peer that may have closed already.
  void TrySend(std::string_view s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  void Close() {
    // Setting fd_ to -1 below makes a second Close harmless. The destructor calls it again after a
    // test's own hang-up, when the number may already belong to another socket.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Reads until `until` is in what was read, the peer closes, or the time
  // is up; returns everything read so far.
  std::string ReadUntil(std::string_view until, std::chrono::milliseconds limit = 3s) {
    // One deadline for the whole call: bytes that trickle in do not extend it.
    auto end = Clock::now() + limit;
    // An empty text would be found at once at position 0, so it is tested first and means "read
    // until the peer closes or time is up". The search covers everything since the last Clear, so
    // a marker left from an earlier answer ends the call without reading.
    while (until.empty() || got_.find(until) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      // Must come before the poll: a negative timeout would make poll wait without end.
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof(b), 0);
      // Zero is an orderly close, a negative value an error such as a reset; both count as closed.
      // A timeout leaves the loop above and does not set closed_.
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got_.append(b, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Learned only by reading: a test has to call ReadUntil before it asks. The client's own Close
  // does not set it.
  bool closed() const { return closed_; }
  void Clear() { got_.clear(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string got_;
};

// Port 0 lets the kernel pick a free port, so tests do not collide. A function that returns a
// value cannot use ASSERT, so a failed Listen is recorded here and null is returned; callers check
// the pointer before using it.
std::unique_ptr<Server> Serve(Handler h, Server::Options o = {}) {
  if (o.tcp.empty() && o.socket.empty()) o.tcp = "127.0.0.1:0";
  auto s = Server::Listen(std::move(o), std::move(h));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
  return s ? std::move(*s) : nullptr;
}

// Echoes what the server made of the request.
void Describe(const Request& r, ResponseWriter& w, const core::Context&) {
  w.SetHeader("Content-Type", "text/plain");
  // The peer's port differs from run to run, so `remote` is shown only as yes or no. The lookup
  // uses lower case while the test sends "X-Test", which also checks that header names match in
  // any case.
  w.Write(r.method + " path=" + r.path + " query=" + r.query + " x=" + std::string(r.Header("x-test")) +
          " body=" + r.body + " remote=" + (r.remote.empty() ? "no" : "yes"));
}

TEST(ServerTest, ParsesRequestsAndKeepsConnectionsAlive) {
  auto s = Serve(Describe);
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  ASSERT_TRUE(c.connected());
  struct Case {
    std::string request;
    std::string want;
  };
  // One case for each way a request can be framed: no body, a body with a length, an absolute-form
  // target reduced to "/abs", and a chunked body whose single chunk "2\r\nhi" must reach the
  // handler as "hi".
  const Case cases[] = {
      {"GET /a/b?x=1&y=2 HTTP/1.1\r\nHost: h\r\nX-Test: v\r\n\r\n", "GET path=/a/b query=x=1&y=2 x=v body= remote=yes"},
      {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "POST path=/p query= x= body=abc remote=yes"},
      {"GET http://h:1/abs?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET path=/abs query=q x= body= remote=yes"},
      {"POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       "POST path=/c query= x= body=hi remote=yes"},
  };
  // All on one connection: keep-alive holds between requests.
  for (const auto& tc : cases) {
    // Without this the checks below would look at the first answer again, since got_ keeps all
    // that was read.
    c.Clear();
    c.Send(tc.request);
    std::string got = c.ReadUntil(tc.want);
    EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n")) << tc.request;
    EXPECT_THAT(got, HasSubstr("Content-Length: " + std::to_string(tc.want.size()))) << tc.request;
    EXPECT_THAT(got, HasSubstr("\r\n\r\n" + tc.want)) << tc.request;
    EXPECT_FALSE(c.closed());
  }
}

// Both requests go out in one send, so the GET is usually waiting already while the HEAD is
// answered. Any body byte sent for the HEAD would stand between its blank line and the next status
// line and break the second match. The length 8 is the seven characters of {"a":1} and the
// newline.
TEST(ServerTest, HeadKeepsLengthAndDropsBody) {
  auto s = Serve([](const Request&, ResponseWriter& w, const core::Context&) {
    w.SetHeader("Content-Type", "application/json");
    w.Write("{\"a\":1}\n");
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\nGET /x HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("{\"a\":1}\n");
  // The HEAD answer has the GET answer's length but no body: the next
  // answer on the connection follows its blank line directly.
  EXPECT_THAT(got, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Content-Length: 8\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, testing::EndsWith("\r\n\r\n{\"a\":1}\n"));
}

// The handler cannot write "second" until the test sets `release`, and the test sets it only after
// it has read "first". So the first chunk must have been sent while the handler was still running.
TEST(ServerTest, FlushedAnswersArriveWhileTheHandlerRuns) {
  std::atomic<bool> release{false};
  auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context& ctx) {
    w.SetHeader("Content-Type", "text/plain");
    w.Write("first\n");
    EXPECT_TRUE(w.Flush());
    while (!release.load() && !ctx.Done()) std::this_thread::sleep_for(5ms);
    w.Write("second\n");
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("GET /logs HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string got = c.ReadUntil("first\n");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  // A chunk starts with its size in hexadecimal: "first\n" is 6 bytes, and "second\n" further down
  // is 7. The chunk of size 0 ends the answer.
  EXPECT_THAT(got, HasSubstr("6\r\nfirst\n\r\n"));
  EXPECT_THAT(got, testing::Not(HasSubstr("second")));
  release = true;
  got = c.ReadUntil("0\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("7\r\nsecond\n\r\n0\r\n\r\n"));
  // The connection stays usable after a chunked answer.
  c.Clear();
  // `release` is still true, so this time the handler runs straight through.
  c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), StartsWith("HTTP/1.1 200 OK"));
}

// A stream that flushes its header before it has any line (the log
// stream does): the header reaches the client at once.
TEST(ServerTest, AFlushedHeaderArrivesBeforeAnyBody) {
  std::atomic<bool> release{false};
  auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context& ctx) {
    w.SetHeader("Content-Type", "application/x-ndjson");
    w.WriteHeader(200);
    EXPECT_TRUE(w.Flush());
    while (!release.load() && !ctx.Done()) std::this_thread::sleep_for(5ms);
    w.Write("line\n");
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("GET /logs HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing of the body exists yet, as the handler is held until `release`. The blank line can
  // therefore only come from the Flush.
  std::string got = c.ReadUntil("\r\n\r\n");
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
  release = true;
  EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), HasSubstr("5\r\nline\n\r\n0\r\n\r\n"));
}

// The client hangs up while its request waits (plain) and while a
// streamed answer is idle (flushed first): the context ends quickly.
TEST(ServerTest, HangUpEndsTheRequestContext) {
  for (bool stream : {false, true}) {
    std::atomic<bool> entered{false};
    // Holds the steady clock's reading when the handler saw its context end; -1 means not yet. The
    // test takes its own time from the same clock, so the two can be subtracted.
    std::atomic<long> ended_ms{-1};
    auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context& ctx) {
      if (stream) {
        w.Write("x");
        w.Flush();
      }
      entered = true;
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      ended_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    });
    ASSERT_TRUE(s);
    Raw c(s->Addr());
    c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
    for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(entered);
    // Takes the first chunk off the socket, so that the hang-up meets a stream that has nothing
    // under way.
    if (stream) c.ReadUntil("1\r\nx\r\n");
    auto closed_at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
    c.Close();
    // Waits at least 400 ms, longer than the 100 ms allowed below, so a context that ends late is
    // reported with its time and not as one that never ended.
    for (int i = 0; i < 400 && ended_ms < 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_GE(ended_ms.load(), 0) << "stream=" << stream;
    EXPECT_LT(ended_ms - closed_at, 100) << "stream=" << stream;
  }
}

// The test holds the mutex that the "/locked" handler needs, so that handler blocks for as long as
// the test wants while a second connection is served.
TEST(ServerTest, HandlersRunOffTheIoThread) {
  std::mutex held;
  std::unique_lock lock(held);
  auto s = Serve([&](const Request& r, ResponseWriter& w, const core::Context&) {
    // The guard lives only for this statement: it waits for the mutex and releases it at once.
    if (r.path == "/locked") std::lock_guard wait(held);
    w.Write("done " + r.path);
  });
  ASSERT_TRUE(s);
  Raw slow(s->Addr());
  slow.Send("GET /locked HTTP/1.1\r\nHost: h\r\n\r\n");
  // Gives the first request time to reach its handler and block there before the second one is
  // sent.
  std::this_thread::sleep_for(20ms);
  Raw fast(s->Addr());
  fast.Send("GET /free HTTP/1.1\r\nHost: h\r\n\r\n");
  // Answered while the other handler still blocks: on the I/O thread it
  // would wait for the unlock below.
  EXPECT_THAT(fast.ReadUntil("done /free", 1s), HasSubstr("done /free"));
  // Has to happen before the server is stopped: Stop waits for its threads, and one of them is
  // blocked on this mutex.
  lock.unlock();
  EXPECT_THAT(slow.ReadUntil("done /locked"), HasSubstr("done /locked"));
}

// A handler that throws costs its own connection only: the server and its
// workers go on serving.
TEST(ServerTest, AThrowingHandlerDropsOnlyItsConnection) {
  // With a single worker, a thread lost to the exception would leave nobody to answer the three
  // requests that follow.
  auto s = Serve([](const Request& r, ResponseWriter& w, const core::Context&) {
    if (r.path == "/throw") throw std::runtime_error("handler broke");
    w.Write("fine");
  }, Server::Options{.workers = 1});
  ASSERT_TRUE(s);
  Raw bad(s->Addr());
  bad.Send("GET /throw HTTP/1.1\r\nHost: h\r\n\r\n");
  // The empty text reads until the server closes the connection, which closed() then reports.
  bad.ReadUntil("", 3s);
  EXPECT_TRUE(bad.closed());
  for (int i = 0; i < 3; ++i) {
    Raw good(s->Addr());
    good.Send("GET /ok HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_THAT(good.ReadUntil("fine"), HasSubstr("200"));
  }
}

// header_timeout is 200 ms and idle_timeout keeps its default of zero, no limit. The first
// connection stops in the middle of a header; the second rests for 400 ms, twice the header limit,
// but between requests.
TEST(ServerTest, OnlyTheHeaderHasATimeLimit) {
  Server::Options o;
  o.header_timeout = 200ms;
  auto s = Serve(Describe, o);
  ASSERT_TRUE(s);
  // A header that never ends is cut at the limit.
  Raw partial(s->Addr());
  partial.Send("GET / HTTP/1.1\r\nHost:");
  auto t0 = Clock::now();
  partial.ReadUntil("", 2s);
  EXPECT_TRUE(partial.closed());
  // The server's timer starts before t0 is taken, so the lower bound lies somewhat under the 200
  // ms limit. The upper one leaves room for a busy machine.
  EXPECT_GE(Clock::now() - t0, 150ms);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  // An idle kept connection is not: it still answers after the limit.
  Raw idle(s->Addr());
  idle.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("path=/1");
  std::this_thread::sleep_for(400ms);
  idle.Clear();
  idle.Send("GET /2 HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(idle.ReadUntil("path=/2"), HasSubstr("path=/2"));
}

TEST(ServerTest, BodyOverTheLimitIsNotRead) {
  Server::Options o;
  o.body_limit = 10;
  auto s = Serve(
      [](const Request& r, ResponseWriter& w, const core::Context&) {
        w.WriteHeader(r.too_large ? 413 : 200);
        w.Write(r.too_large ? "large" : "ok:" + r.body);
      },
      o);
  ASSERT_TRUE(s);
  struct Case {
    std::string body_header;
    std::string body;
    std::string want;
  };
  // Ten bytes are exactly the limit and pass; eleven are one too many. The chunked case has the
  // size "b", 11 in hexadecimal, and announces no total, so the excess shows only while the body
  // is read.
  const Case cases[] = {
      {"Content-Length: 10", std::string(10, 'a'), "ok:aaaaaaaaaa"},
      {"Content-Length: 11", std::string(11, 'a'), "large"},
      {"Transfer-Encoding: chunked", "b\r\naaaaaaaaaaa\r\n0\r\n\r\n", "large"},
  };
  for (const auto& tc : cases) {
    // A new connection for each case, because the answer to an oversized body closes the one it
    // came on.
    Raw c(s->Addr());
    c.Send("POST /b HTTP/1.1\r\nHost: h\r\n" + tc.body_header + "\r\n\r\n" + tc.body);
    EXPECT_THAT(c.ReadUntil(tc.want), HasSubstr("\r\n\r\n" + tc.want)) << tc.body_header;
  }
}

TEST(ServerTest, ShutdownEndsContextsAndLetsAnswersFinish) {
  std::atomic<bool> entered{false};
  std::atomic<bool> saw_end{false};
  auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context& ctx) {
    entered = true;
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    saw_end = true;
    std::this_thread::sleep_for(100ms);  // finishing up after the cancel
    w.Write("finished");
  });
  ASSERT_TRUE(s);
  Raw idle(s->Addr());
  idle.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);
  auto t0 = Clock::now();
  // Shutdown blocks until the answer is done, so it runs on its own thread while the test reads
  // that answer.
  std::thread stop([&] { s->Shutdown(2s); });
  EXPECT_THAT(idle.ReadUntil("finished"), HasSubstr("finished"));
  stop.join();
  EXPECT_TRUE(saw_end);
  // The handler needs about 100 ms after its context ends. Finishing within 1 s shows that the 2 s
  // drain is an upper limit and not a fixed wait.
  EXPECT_LT(Clock::now() - t0, 1s);
  // Nothing listens any more.
  Raw after(s->Addr());
  EXPECT_FALSE(after.connected());
}

TEST(ServerTest, ShutdownDrainIsBounded) {
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  // This handler ignores its context, so ending the context does not stop it; only `release` does.
  auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context&) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    w.Write("late");
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  for (int i = 0; i < 300 && !entered; ++i) std::this_thread::sleep_for(5ms);
  std::thread later([&] {
    std::this_thread::sleep_for(400ms);
    release = true;
  });
  auto t0 = Clock::now();
  // The drain gives up after 150 ms and closes the connection; Stop then
  // waits for the handler itself.
  s->Shutdown(150ms);
  later.join();
  EXPECT_GE(Clock::now() - t0, 350ms);
  // The handler writes "late" only after its connection has been closed, so the text must not
  // arrive.
  EXPECT_THAT(c.ReadUntil("late", 500ms), testing::Not(HasSubstr("late")));
}

// Idle connections sit on every I/O thread; the graceful stop closes all
// of them at once instead of waiting out the drain.
TEST(ServerTest, ShutdownClosesIdleConnectionsOnEveryIoThread) {
  Server::Options o;
  o.io_threads = 3;
  auto s = Serve(Describe, std::move(o));
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(std::make_unique<Raw>(s->Addr()));
    // A full request and answer puts each connection into the wait between requests, the state
    // this test is about.
    idle.back()->Send("GET /i HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_THAT(idle.back()->ReadUntil("path=/i"), HasSubstr("path=/i"));
  }
  auto t0 = Clock::now();
  s->Shutdown(3s);
  // Well under the 3 s drain: a connection that was not closed at once would hold Shutdown until
  // the drain ran out.
  EXPECT_LT(Clock::now() - t0, 1s);
  for (auto& c : idle) {
    c->ReadUntil("", 1s);
    EXPECT_TRUE(c->closed());
  }
}

// A whole answer bigger than the socket takes at once still arrives whole,
// and the connection serves the next request after it.
TEST(ServerTest, LargeWholeAnswerArrivesWhole) {
  const std::string big(32u << 20, 'b');
  auto s = Serve([&](const Request& r, ResponseWriter& w, const core::Context&) {
    if (r.path == "/big") {
      w.Write(big);
      w.Write("end");
    } else {
      w.Write("small");
    }
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
  // The client is slow to read: the server's first try cannot send it all.
  std::this_thread::sleep_for(50ms);
  // The longer limit is needed because ReadUntil searches all of got_ again after each read of at
  // most 64 KiB, which is at least 512 times for 32 MiB.
  std::string got = c.ReadUntil("end", 10s);
  // The two Write calls are joined in one answer: 33,554,432 bytes and the 3 of "end".
  EXPECT_THAT(got, HasSubstr("Content-Length: " + std::to_string(big.size() + 3)));
  ASSERT_TRUE(got.ends_with("\r\n\r\n" + big + "end")) << got.size();
  c.Clear();
  c.Send("GET /small HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("small"), HasSubstr("\r\n\r\nsmall"));
}

TEST(ServerTest, ListenErrors) {
  auto s = Serve(Describe);
  ASSERT_TRUE(s);
  struct Case {
    std::string addr;
    std::string want;
  };
  // The first case reuses the address of the server started above, which has to stay alive to keep
  // the port taken. 99999 is beyond the largest port, 65535.
  const Case cases[] = {
      {s->Addr(), "listen tcp " + s->Addr() + ": bind: address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:99999", "listen tcp 127.0.0.1:99999: unknown port"},
  };
  for (const auto& tc : cases) {
    Server::Options o;
    o.tcp = tc.addr;
    auto r = Server::Listen(o, Describe);
    ASSERT_FALSE(r.has_value()) << tc.addr;
    EXPECT_EQ(r.error().message, tc.want);
  }
  Server::Options named;
  named.tcp = "localhost:0";
  auto l = Server::Listen(named, Describe);
  ASSERT_TRUE(l.has_value()) << l.error().message;
  // "localhost" may resolve to IPv4 or IPv6 depending on the machine, so either form is accepted.
  EXPECT_THAT((*l)->Addr(), testing::MatchesRegex(R"((127\.0\.0\.1|\[::1\]):[0-9]+)"));
}

TEST(ServerTest, ServesTls) {
  if (!proxycore::prototest::HasProgram("curl") || !proxycore::prototest::HasProgram("openssl")) GTEST_SKIP();
  proxycore::prototest::TempDir dir;
  auto cert = proxycore::prototest::MakeCert(dir);
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.cert_path);
  ctx->use_private_key_file(cert.key_path, boost::asio::ssl::context::pem);
  Server::Options o;
  o.tls = ctx;
  auto s = Serve(
      [](const Request& r, ResponseWriter& w, const core::Context&) { w.Write(r.tls ? "tls" : "plain"); }, o);
  ASSERT_TRUE(s);
  // Two requests on one kept connection.
  const std::string url = " https://" + s->Addr() + "/";
  // One curl process fetches the same address twice and reuses the connection. --cacert makes it
  // verify the server against the test's certificate; 2>&1 brings an error message into `out`, so
  // a failed comparison shows it.
  std::string cmd = "curl -s -m 5 --cacert " + cert.cert_path + url + url + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char b[256];
  std::string out;
  while (auto n = std::fread(b, 1, sizeof(b), p)) out.append(b, n);
  ::pclose(p);
  EXPECT_EQ(out, "tlstls");
}

// One field of 65,534 bytes used to make the header parser throw out of
// the session, ending the process; every header counts toward the limit.
TEST(ServerTest, HeaderSectionOverTheLimitIsAnswered431) {
  auto s = Serve(Describe);
  ASSERT_TRUE(s);
  std::string cookies;
  // Twenty fields of a little over 4,000 bytes: each is small, but together they pass 80,000 bytes
  // and so the default limit of 65,536.
  for (int i = 0; i < 20; ++i) cookies += "Cookie: c" + std::to_string(i) + "=" + std::string(4000, 'v') + "\r\n";
  // In the first case the value alone is 2 bytes under the limit; with "X-Pad: " and the line end
  // the field has 7 + 65,534 + 2 = 65,543 bytes and is over it.
  const std::string cases[] = {
      "X-Pad: " + std::string(65534, 'a') + "\r\n",
      "X-Pad: " + std::string(70000, 'a') + "\r\n",
      cookies,
  };
  for (const auto& headers : cases) {
    Raw c(s->Addr());
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n" + headers + "\r\n");
    EXPECT_THAT(c.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 431")) << headers.size();
    c.ReadUntil("", 2s);
    EXPECT_TRUE(c.closed());
  }
  // A new connection that is still answered shows that the server outlived the oversized headers.
  Raw after(s->Addr());
  after.Send("GET /still HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(after.ReadUntil("path=/still"), HasSubstr("path=/still"));
}

TEST(ServerTest, TheScreenRefusesBeforeTheBodyAndSetsItsLimit) {
  std::atomic<int> calls{0};
  Server::Options o;
  // Sees the headers only. The limit it returns replaces Options::body_limit for this one request:
  // 100 bytes for "/big", 5 for other paths.
  o.screen = [](const Request& r) {
    Screened sc;
    if (r.Header("X-Key") != "k") sc.refusal = Response{401, "text/plain", "no key\n", {}};
    sc.body_limit = r.path == "/big" ? 100 : 5;
    return sc;
  };
  auto s = Serve(
      [&](const Request& r, ResponseWriter& w, const core::Context&) {
        ++calls;
        w.Write(r.too_large ? "large" : "ok:" + r.body);
      },
      o);
  ASSERT_TRUE(s);
  // 30 MiB announced and none sent: refused at once, the connection closed.
  Raw c(s->Addr());
  const auto t0 = Clock::now();
  c.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 31457280\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("no key"), StartsWith("HTTP/1.1 401"));
  // got_ still holds what the call before read, so the header is found wherever the reads happened
  // to split the answer.
  EXPECT_THAT(c.ReadUntil(""), HasSubstr("Connection: close"));
  EXPECT_TRUE(c.closed());
  EXPECT_LT(Clock::now() - t0, 1500ms);
  // The screen's refusal is the whole answer; the handler must not have run for it.
  EXPECT_EQ(calls.load(), 0);

  struct Case {
    std::string path, body, want;
  };
  // Five bytes are exactly the limit of "/small" and six are over it, while the same six pass on
  // "/big".
  const Case cases[] = {{"/small", "12345", "ok:12345"}, {"/small", "123456", "large"}, {"/big", "123456", "ok:123456"}};
  for (const auto& tc : cases) {
    Raw k(s->Addr());
    k.Send("POST " + tc.path + " HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: " +
           std::to_string(tc.body.size()) + "\r\n\r\n" + tc.body);
    EXPECT_THAT(k.ReadUntil(tc.want), HasSubstr("\r\n\r\n" + tc.want)) << tc.path << " " << tc.body;
  }
}

// Four ways to keep a connection open without finishing anything, each ended by a different limit:
// the header limit counted from the accept, the idle limit, the gap limit and the limit for the
// whole body.
TEST(ServerTest, BodiesAndIdleConnectionsHaveTimeLimits) {
  Server::Options o;
  o.header_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.body_gap_timeout = 300ms;
  o.body_timeout = 800ms;
  auto s = Serve(Describe, o);
  ASSERT_TRUE(s);
  // Reads in slices of 100 ms until the server closes, calling `meanwhile` before each slice. The
  // byte \x01 does not occur in the answers, so a slice ends only by time or by the close. The
  // lower bounds are below the set limits because the server's timer may start before t0.
  auto closes_within = [](Raw& c, std::chrono::milliseconds low, std::chrono::milliseconds high,
                          const std::function<void()>& meanwhile = {}) {
    const auto t0 = Clock::now();
    while (!c.closed() && Clock::now() - t0 < 3s) {
      if (meanwhile) meanwhile();
      c.ReadUntil("\x01", 100ms);
    }
    const auto took = Clock::now() - t0;
    EXPECT_TRUE(c.closed());
    EXPECT_GE(took, low);
    EXPECT_LT(took, high);
  };
  {
    SCOPED_TRACE("a connection that sends nothing");
    Raw c(s->Addr());
    closes_within(c, 200ms, 1500ms);
  }
  {
    SCOPED_TRACE("a kept connection left idle");
    Raw c(s->Addr());
    c.Send("GET /1 HTTP/1.1\r\nHost: h\r\n\r\n");
    c.ReadUntil("path=/1");
    closes_within(c, 200ms, 1500ms);
  }
  {
    SCOPED_TRACE("a body that stops");
    Raw c(s->Addr());
    c.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nabc");
    closes_within(c, 200ms, 1500ms);
  }
  {
    SCOPED_TRACE("a body that trickles");
    Raw c(s->Addr());
    c.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
    // A byte about every 100 ms never lets the 300 ms gap pass, so only the 800 ms limit for the
    // whole body can close this one. TrySend is used because the server may close between two
    // bytes.
    closes_within(c, 700ms, 2000ms, [&] { c.TrySend("x"); });
  }
}

// Forty streams stay open on a server with one worker. If a stream held that worker, neither the
// later streams nor the quick request would be answered.
TEST(ServerTest, StreamsHoldNoWorker) {
  Server::Options o;
  o.workers = 1;
  o.max_streams = 40;
  std::mutex mu;
  std::vector<std::shared_ptr<Wakeup>> wakes;
  std::atomic<int> round{0};
  std::atomic<int> ended{0};
  auto s = Serve(
      [&](const Request& r, ResponseWriter& w, const core::Context&) {
        if (r.path != "/stream") {
          w.Write("quick");
          return;
        }
        // Each stream writes the rounds it has not written yet.
        auto wake = std::make_shared<Wakeup>();
        // The count has to live on after the handler has returned, and copies of the function must
        // share it, hence the shared_ptr captured by value.
        auto seen = std::make_shared<int>(0);
        auto more = [&round, seen](std::string& out) {
          // Catches up from the last round written, so wakes that fall together lose nothing: with
          // *seen at 1 and round at 3, one call appends "round 2" and "round 3". Reaching 3 makes
          // it return false, which completes the answer.
          for (; *seen < round.load(); ++*seen) out += "round " + std::to_string(*seen + 1) + "\n";
          return *seen < 3;
        };
        // After a false return nothing was kept, so the writer is still free for an ordinary
        // answer.
        if (!w.Stream(wake, more, [&ended] { ++ended; })) {
          w.WriteHeader(503);
          w.Write("full");
          return;
        }
        std::lock_guard lock(mu);
        wakes.push_back(wake);
      },
      o);
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<Raw>> streams;
  for (int i = 0; i < 40; ++i) {
    streams.push_back(std::make_unique<Raw>(s->Addr()));
    streams.back()->Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
    // The headers go out only after the handler has returned, so once all forty have been read,
    // `wakes` holds all forty entries.
    streams.back()->ReadUntil("\r\n\r\n");
  }
  Raw over(s->Addr());
  over.Send("GET /stream HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(over.ReadUntil("full"), StartsWith("HTTP/1.1 503"));

  const auto t0 = Clock::now();
  Raw quick(s->Addr());
  quick.Send("GET /q HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(quick.ReadUntil("quick"), HasSubstr("quick"));
  EXPECT_LT(Clock::now() - t0, 1s);

  for (int r = 1; r <= 3; ++r) {
    // The new round is stored before the wakes. The other way round, a stream could wake, find
    // nothing new and sleep through this round.
    round.store(r);
    std::lock_guard lock(mu);
    for (auto& w : wakes) w->Wake();
  }
  for (auto& c : streams) {
    std::string got = c->ReadUntil("0\r\n\r\n");
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked"));
    EXPECT_THAT(got, HasSubstr("round 3\n"));
    EXPECT_THAT(got, HasSubstr("0\r\n\r\n"));
  }
  // `end` runs on the server's side and may come after the client has read the last chunk, so the
  // count gets time to settle. The refused stream does not add to it: 40, not 41.
  const auto until = Clock::now() + 2s;
  while (ended.load() < 40 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ended.load(), 40);
}

// A stream waiting for data ends with the server.
TEST(ServerTest, StopEndsAWaitingStream) {
  std::atomic<bool> ended{false};
  auto s = Serve([&](const Request&, ResponseWriter& w, const core::Context&) {
    // This stream never completes by itself and nobody wakes it, so only the server's stop can end
    // it.
    w.Stream(std::make_shared<Wakeup>(), [](std::string&) { return true; }, [&ended] { ended = true; });
  });
  ASSERT_TRUE(s);
  Raw c(s->Addr());
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  c.ReadUntil("\r\n\r\n");
  s->Stop();
  // Checked without waiting: `end` must have run by the time Stop returns.
  EXPECT_TRUE(ended.load());
}

TEST(ServerTest, ConnectionsPerClientAreCapped) {
  Server::Options o;
  o.max_conns_per_client = 2;
  auto s = Serve(Describe, o);
  ASSERT_TRUE(s);
  Raw a(s->Addr()), b(s->Addr());
  a.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n");
  a.ReadUntil("path=/a");
  // The cap counts open connections, not requests: `b` has sent nothing yet but already takes the
  // second place.
  Raw third(s->Addr());
  third.ReadUntil("", 1s);
  EXPECT_TRUE(third.closed());
  b.Send("GET /b HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(b.ReadUntil("path=/b"), HasSubstr("path=/b"));
  a.Close();
  // The server has to notice the hang-up before the place is free again.
  std::this_thread::sleep_for(200ms);
  Raw again(s->Addr());
  again.Send("GET /c HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(again.ReadUntil("path=/c"), HasSubstr("path=/c"));
}

// The bodies in flight of every server share kBodyBudget.
TEST(ServerTest, BodiesBeyondTheBudgetAreRefused) {
  Server::Options o;
  // Above the 30 MiB of each body, so a refusal can only come from the shared budget and not from
  // the limit for one request.
  o.body_limit = 40u << 20;
  auto s = Serve(Describe, o);
  ASSERT_TRUE(s);
  constexpr std::size_t kEach = 30u << 20;
  // Three bodies make 90 MiB and fit in the 96 MiB budget; a fourth would make 120. Checked at
  // compile time, so a changed budget cannot quietly empty the test.
  static_assert(3 * kEach <= kBodyBudget && 4 * kEach > kBodyBudget);
  std::vector<std::unique_ptr<Raw>> held;
  // Announces 30 MiB but sends only two bytes. The request stays in flight, and since so little is
  // sent, the fourth can be refused only if the announced length is what counts.
  const std::string head =
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kEach) + "\r\n\r\nab";
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(s->Addr()));
    held.back()->Send(head);
  }
  std::this_thread::sleep_for(300ms);
  Raw over(s->Addr());
  over.Send(head);
  EXPECT_THAT(over.ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 503"));
  // Hanging up in the middle of a body must give its 30 MiB back; otherwise the whole request
  // below would be refused too.
  held.front()->Close();
  std::this_thread::sleep_for(300ms);
  Raw fits(s->Addr());
  fits.Send("POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kEach) + "\r\n\r\n" +
            std::string(kEach, 'z'));
  // Describe echoes the body, so 30 MiB come back before this marker; hence the longer limit.
  EXPECT_THAT(fits.ReadUntil("remote=yes", 10s), HasSubstr("HTTP/1.1 200"));
}

TEST(ReadRequestsTest, EndsAsASessionWould) {
  struct Case {
    std::string bytes;
    int end;
    std::vector<std::string> paths;
  };
  // Read with a header limit of 256 bytes and a body limit of 10. The length of 11 is refused
  // although no body byte follows, so the announcement is enough. The HTTP/1.0 request has no
  // keep-alive, so reading ends there with 0 and "/never" is not handed over.
  const Case cases[] = {
      {"GET /a?x HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", 0, {"/a", "/b"}},
      {"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 0, {"/c"}},
      {"GET / HTTP/1.1\r\nX: " + std::string(300, 'a') + "\r\n\r\n", 431, {}},
      {"POST /d HTTP/1.1\r\nContent-Length: 11\r\n\r\n", 413, {}},
      {"POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nb\r\naaaaaaaaaaa\r\n0\r\n\r\n", 413, {}},
      {"GET /f HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400, {}},
      {"GET /g HTTP/1.0\r\n\r\nGET /never HTTP/1.1\r\n\r\n", 0, {"/g"}},
  };
  for (const auto& tc : cases) {
    std::vector<std::string> paths;
    EXPECT_EQ(ReadRequests(tc.bytes, 256, 10, [&](const Request& r) { paths.push_back(r.path); }), tc.end)
        << tc.bytes.substr(0, 40);
    EXPECT_EQ(paths, tc.paths) << tc.bytes.substr(0, 40);
  }
}

TEST(CleanPathTest, Forms) {
  // ".." at the root stays at the root, and it takes its own slash along: "/a/b/.." gives "/a",
  // not "/a/".
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},          {"/", "/"},         {"a/b", "/a/b"},       {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},  {"/../a", "/a"},       {"/a/b/", "/a/b/"},
      {"/a/..", "/"},     {"/a/b/..", "/a"},  {"/a/./b/../c//", "/a/c/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(RecorderTest, KeepsTheAnswer) {
  Recorder r;
  Send(r, Response{404, "application/json", "{}\n", {{"X-A", "1"}}});
  r.WriteHeader(500);  // too late: the first status counts
  // Replaces the value Send has set although the case differs and the body is already written: a
  // Recorder sends nothing, so header changes still show.
  r.SetHeader("content-type", "text/plain");
  EXPECT_EQ(r.status(), 404);
  EXPECT_EQ(r.GetHeader("Content-Type"), "text/plain");
  EXPECT_EQ(r.GetHeader("x-a"), "1");
  EXPECT_EQ(r.body(), "{}\n");
}

}  // namespace
}  // namespace ostrel::httpserve
