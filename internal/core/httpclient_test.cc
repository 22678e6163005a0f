/*
 * Runs the HTTP client against local servers that answer with prepared bytes, and checks what a
 * caller would see. Most tests go through Fetch, which performs a send and a full body read and
 * flattens the outcome into a Got, driven to its end by RunIO. The dial function leads to the test
 * server whatever host the URL names, so made-up names work without a lookup. Covered are body
 * framing, the request as sent, redirects, bad URLs, TLS trust, cancellation and timeouts, Unix
 * sockets and the two pure helpers.
 */
#include "internal/core/httpclient.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/core/testserver_test.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::core {
namespace {

using proxycore::Awaitable;
using testing::Answer;
using testing::DialLoopback;
using testing::RunIO;
using testing::TestServer;

// The outcome of one Fetch as plain values. An empty `error` means success; when only the body
// fails, the fields taken from the header are filled in as well.
struct Got {
  int status = 0;
  std::string status_line;
  std::string body;
  bool truncated = false;
  std::string url;
  std::string location;
  std::string error;
  std::string error_code;
};

// Sends a request and reads the body up to `max`, 4194304 bytes by default. Failures of both
// stages land in the same error fields, so a test that cares which stage failed has to look at the
// text or at the status. The response is destroyed inside the coroutine, which keeps it on the
// executor it was made on.
Awaitable<Got> Fetch(Context ctx, HTTPClientOptions options, HTTPRequest request, std::size_t max = 1 << 22) {
  Got g;
  auto r = co_await HTTPSend(ctx, options, std::move(request));
  if (!r) {
    g.error = r.error().message;
    g.error_code = r.error().code;
    co_return g;
  }
  g.status = (*r)->status;
  g.status_line = (*r)->StatusLine();
  g.url = (*r)->url;
  g.location = (*r)->Header("location");
  auto b = co_await (*r)->ReadAll(max);
  if (!b) {
    g.error = b.error().message;
    g.error_code = b.error().code;
    co_return g;
  }
  g.body = b->data;
  g.truncated = b->truncated;
  co_return g;
}

std::string Big(std::size_t n) { return proxycore::prototest::Pattern(n); }

// Table test of the ways an answer can be framed, and of those that must fail.
TEST(HTTPClientTest, AnswerForms) {
  // 1048576 bytes are sixteen times the client's read chunk, so the body has to be put together
  // from many reads, yet it stays under Fetch's default cap.
  const std::string big = Big(1 << 20);
  struct Case {
    std::string name;
    std::string path;
    std::string raw;  // what the server sends
    std::string method = "GET";
    int status;
    std::string body;
    std::string error;  // a part of the failure text
  };
  // The header case sends 70000 bytes against the default limit of 65536. The HEAD case announces
  // 100 bytes that never come and must still end at once. The interim case puts a 100 and a 103 in
  // front of the real answer in the same input, so the parser has to be renewed twice.
  const std::vector<Case> cases = {
      {"content-length", "/cl", Answer("200 OK", "hello"), "GET", 200, "hello", ""},
      {"chunked", "/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", "GET", 200,
       "hello world", ""},
      {"until eof", "/eof", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the end", "GET", 200, "to the end", ""},
      {"large body", "/big", Answer("200 OK", big), "GET", 200, big, ""},
      {"not found", "/nf", Answer("404 Not Found", "no"), "GET", 404, "no", ""},
      {"head has no body", "/head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "HEAD", 200, "", ""},
      {"header over the limit", "/hdr",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n", "GET", 0, "",
       "http: answer header larger than 65536 bytes"},
      {"short body", "/short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "GET", 200, "",
       "connection closed before the end of the body"},
      {"nothing answered", "/none", "", "GET", 0, "", "connection closed before the answer"},
      {"garbage", "/garbage", "SMTP ready\r\n\r\n", "GET", 0, "", "http: bad answer"},
      {"interim answers first", "/interim",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n" + Answer("200 OK", "real"),
       "GET", 200, "real", ""},
  };
  // Filled before the server is created, because the handler refers to it and looks answers up by
  // path.
  std::map<std::string, std::string> by_path;
  for (const auto& c : cases) by_path[c.path] = c.raw;
  TestServer server([&](const testing::SeenRequest& r) { return by_path[r.path]; });
  HTTPClientOptions opts{.dial = DialLoopback(server.port())};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HTTPRequest req{.method = c.method, .url = "http://web.local" + c.path};
    Got g = RunIO(Fetch(Context(), opts, req));
    // A failing case is judged by its error text alone; status and body are not compared.
    if (!c.error.empty()) {
      EXPECT_NE(g.error.find(c.error), std::string::npos) << g.error;
      continue;
    }
    EXPECT_EQ(g.error, "");
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body.size(), c.body.size());
    // The sizes are compared first and the contents as a bool, so a mismatch does not print a
    // megabyte of data.
    EXPECT_TRUE(g.body == c.body);
  }
  // The status line is built from the code and the reason, which the table does not look at.
  EXPECT_EQ(RunIO(Fetch(Context(), opts, {.url = "http://web.local/nf"})).status_line, "404 Not Found");
}

// Checks the bytes the client puts on the wire, as the server recorded them.
TEST(HTTPClientTest, RequestHeadAndBody) {
  TestServer server([](const testing::SeenRequest&) { return Answer("200 OK", "ok"); });
  HTTPClientOptions opts{.dial = DialLoopback(server.port())};
  HTTPRequest req{.method = "POST",
                  .url = "http://api.local:9097/v1/x?a=1#frag",
                  .headers = {{"User-Agent", "Ostrel"}, {"Connection", "keep-alive"}},
                  .body = "{}"};
  Got g = RunIO(Fetch(Context(), opts, req));
  ASSERT_EQ(g.error, "");
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/x?a=1");
  const std::string& head = seen[0].head;
  EXPECT_NE(head.find("Host: api.local:9097\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("User-Agent: Ostrel\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(head.find("keep-alive"), std::string::npos);
  // The length of the two-byte body "{}", added by the client.
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos);
}

TEST(HTTPClientTest, Redirects) {
  // "/a/start" leads to "/a/next?x=1" and from there to "/final", "/loop" leads to itself, and
  // "/ftp" leaves http. Every other path ends the chain and echoes the method.
  TestServer server([](const testing::SeenRequest& r) -> std::string {
    if (r.path == "/a/start") return Answer("302 Found", "", "Location: next?x=1\r\n");
    if (r.path == "/a/next?x=1") return Answer("301 Moved Permanently", "", "Location: /final\r\n");
    if (r.path == "/loop") return Answer("302 Found", "", "Location: /loop\r\n");
    if (r.path == "/ftp") return Answer("302 Found", "", "Location: ftp://files.local/x\r\n");
    return Answer("200 OK", "final:" + r.method);
  });
  const DialFunc dial = DialLoopback(server.port());

  // No hook: the redirect is the answer.
  Got g = RunIO(Fetch(Context(), {.dial = dial}, {.url = "http://web.local/a/start"}));
  EXPECT_EQ(g.status, 302);
  EXPECT_EQ(g.location, "next?x=1");

  // Followed through a relative and an absolute-path location.
  std::vector<std::string> hops;
  // Records each hop with its count, which starts at 0, before letting the client go on.
  HTTPClientOptions follow{.dial = dial, .redirect = [&](const HTTPResponse&, const netaddr::URL& next, int n) {
                             hops.push_back(std::to_string(n) + " " + next.String());
                             return failure::Result<bool>(true);
                           }};
  g = RunIO(Fetch(Context(), follow, {.url = "http://web.local/a/start"}));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body, "final:GET");
  EXPECT_EQ(g.url, "http://web.local/final");
  // "next?x=1" replaces the last segment of "/a/start", while "/final" replaces the whole path.
  EXPECT_EQ(hops, (std::vector<std::string>{"0 http://web.local/a/next?x=1", "1 http://web.local/final"}));

  // The hook ends the request with its failure.
  HTTPClientOptions refuse{.dial = dial, .redirect = [](const HTTPResponse&, const netaddr::URL& next, int) {
                             if (next.scheme != "http" && next.scheme != "https") {
                               return failure::Result<bool>(failure::Fail("fetch: only http and https URLs"));
                             }
                             return failure::Result<bool>(true);
                           }};
  g = RunIO(Fetch(Context(), refuse, {.url = "http://web.local/ftp"}));
  EXPECT_EQ(g.error, "fetch: only http and https URLs");

  // A hook that always follows still stops.
  g = RunIO(Fetch(Context(), follow, {.url = "http://web.local/loop"}));
  // The hook has agreed to the twentieth redirect by then; the client's own limit ends the
  // request.
  EXPECT_EQ(g.error, "http: stopped after 20 redirects");

  // 303 turns a POST into a GET without a body; 307 keeps it.
  TestServer s2([](const testing::SeenRequest& r) -> std::string {
    if (r.path == "/see") return Answer("303 See Other", "", "Location: /done\r\n");
    if (r.path == "/keep") return Answer("307 Temporary Redirect", "", "Location: /done\r\n");
    return Answer("200 OK", r.method);
  });
  HTTPClientOptions f2{.dial = DialLoopback(s2.port()), .redirect = [](const HTTPResponse&, const netaddr::URL&, int) {
                         return failure::Result<bool>(true);
                       }};
  EXPECT_EQ(RunIO(Fetch(Context(), f2, {.method = "POST", .url = "http://w.local/see", .body = "b"})).body, "GET");
  EXPECT_EQ(RunIO(Fetch(Context(), f2, {.method = "POST", .url = "http://w.local/keep", .body = "b"})).body, "POST");
}

TEST(HTTPClientTest, BadURLs) {
  // The first three URLs must fail before any dial. The last one is valid and gets as far as the
  // connection, which is expected to be refused on port 1.
  HTTPClientOptions opts{.dial = DialLoopback(1)};
  EXPECT_EQ(RunIO(Fetch(Context(), opts, {.url = "ftp://x.local/"})).error, "http: unsupported scheme \"ftp\"");
  // This URL parses, but its host is empty, so it is caught by a check of its own and not by the
  // parser.
  EXPECT_EQ(RunIO(Fetch(Context(), opts, {.url = "http:///path"})).error, "http: no host in the URL");
  EXPECT_NE(RunIO(Fetch(Context(), opts, {.url = "http://a b/"})).error.find("http: bad URL"), std::string::npos);
  // A dial failure is answered as it is.
  Got g = RunIO(Fetch(Context(), opts, {.url = "http://x.local/"}));
  EXPECT_NE(g.error.find("connection refused"), std::string::npos) << g.error;
}

// Uses one server certificate and varies only what the client trusts and which host it asks for.
TEST(HTTPClientTest, TLS) {
  proxycore::prototest::TempDir dir;
  auto cert = proxycore::prototest::MakeCert(dir);
  ASSERT_FALSE(cert.cert_path.empty());
  TestServer server([](const testing::SeenRequest& r) { return Answer("200 OK", "secure " + r.path); }, &cert);

  proxycore::tls::ClientOptions trust;
  // Makes the test certificate the trusted one for clients built from these options.
  trust.certificate_path = cert.cert_path;
  HTTPClientOptions opts{.dial = DialLoopback(server.port()), .tls = TLSFor(trust)};
  Got g = RunIO(Fetch(Context(), opts, {.url = "https://proxy.test/x"}));
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body, "secure /x");

  // The system roots do not know the test certificate.
  HTTPClientOptions untrusted{.dial = DialLoopback(server.port())};
  g = RunIO(Fetch(Context(), untrusted, {.url = "https://proxy.test/x"}));
  EXPECT_NE(g.error.find("certificate verify failed"), std::string::npos) << g.error;

  // Nor does a name the certificate was not made for pass.
  g = RunIO(Fetch(Context(), opts, {.url = "https://other.test/x"}));
  EXPECT_NE(g.error.find("tls handshake with other.test"), std::string::npos) << g.error;
}

// Ends a request in three ways while the server holds its answer back: by cancellation, by the
// idle limit and by a deadline. Each has its own text and code.
TEST(HTTPClientTest, ContextEndsTheRequest) {
  // Set by the handler, possibly while the canceller thread is polling it, hence atomic.
  std::atomic<bool> asked{false};
  TestServer server([&](const testing::SeenRequest&) {
    asked = true;
    return std::string(testing::kHold);
  });
  HTTPClientOptions opts{.dial = DialLoopback(server.port())};

  // Cancelled from another thread once the server holds the request.
  Context ctx = Context().WithCancel();
  // Waits until the handler has run, so the cancellation meets a client that has sent its request
  // and is waiting for the answer. Fetch works on a copy of `ctx`, so this also shows that copies
  // are cancelled together.
  std::thread canceller([&] {
    while (!asked) std::this_thread::yield();
    ctx.Cancel();
  });
  Got g = RunIO(Fetch(ctx, opts, {.url = "http://slow.local/"}));
  // The thread refers to local variables and must be finished before they go away; destroying a
  // joinable std::thread would end the process.
  canceller.join();
  EXPECT_EQ(g.error, "context canceled");
  EXPECT_EQ(g.error_code, kCanceled);

  // So does a step that stays silent longer than the idle limit.
  HTTPClientOptions idle = opts;
  idle.idle_timeout = std::chrono::milliseconds(50);
  g = RunIO(Fetch(Context(), idle, {.url = "http://slow.local/"}));
  // The context has no deadline here, so the failure names the step that stalled and its peer, not
  // the context.
  EXPECT_EQ(g.error, "read tcp 127.0.0.1:" + std::to_string(server.port()) + ": i/o timeout");
  EXPECT_EQ(g.error_code, "timeout");

  // A deadline ends the wait for the answer.
  g = RunIO(Fetch(Context().WithTimeout(std::chrono::milliseconds(50)), opts, {.url = "http://slow.local/"}));
  EXPECT_EQ(g.error, "context deadline exceeded");
  EXPECT_EQ(g.error_code, kDeadlineExceeded);
}

// Talks to a hand-written server on a Unix socket, which sends the request line back as the body.
TEST(HTTPClientTest, UnixSocket) {
  proxycore::prototest::TempDir dir;
  const std::string path = (dir.path() / "helper.sock").string();
  asio::io_context io;
  // The acceptor is listening before the thread and the client start, so the connect cannot come
  // too early. The server uses only blocking calls, so this io_context never has to run.
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  std::thread server([&] {
    asio::local::stream_protocol::socket s(io);
    acceptor.accept(s);
    std::string in(4096, '\0');
    boost::system::error_code ec;
    // One read is enough to get the request line, as the client writes its small request in one
    // piece.
    std::size_t n = s.read_some(asio::buffer(in), ec);
    in.resize(n);
    // Everything up to the first line break, here "POST /info HTTP/1.1"; the host in the URL plays
    // no part in the dial.
    const std::string body = in.substr(0, in.find("\r\n"));
    asio::write(s, asio::buffer(Answer("200 OK", body)), ec);
  });
  Got g =
      RunIO(Fetch(Context(), {.dial = DialUnix(path)}, {.method = "POST", .url = "http://helper/info", .body = "{}"}));
  server.join();
  EXPECT_EQ(g.error, "");
  EXPECT_EQ(g.body, "POST /info HTTP/1.1");

  // Nothing listens at this path, so the connect error must come back with the network and the
  // path in front.
  g = RunIO(Fetch(Context(), {.dial = DialUnix(path + ".missing")}, {.url = "http://helper/info"}));
  EXPECT_EQ(g.error, "dial unix " + path + ".missing: no such file or directory");
}

TEST(HTTPClientTest, ResolveLocation) {
  auto base = *netaddr::ParseURL("https://h.example.com/a/b/c?q=1");
  // All cases are read against the path "/a/b/c": "d" replaces the "c", "../up" goes one directory
  // higher, and "?z=2" keeps the path and replaces the query.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://other.com/x", "https://other.com/x"}, {"//cdn.com/y", "https://cdn.com/y"},
      {"/root", "https://h.example.com/root"},        {"d", "https://h.example.com/a/b/d"},
      {"../up", "https://h.example.com/a/up"},        {"?z=2", "https://h.example.com/a/b/c?z=2"},
  };
  for (const auto& [loc, want] : cases) {
    auto r = ResolveLocation(base, loc);
    // Stops the test here on a failure, since the next line reads the value of `r`.
    ASSERT_TRUE(r) << loc;
    EXPECT_EQ(r->String(), want) << loc;
  }
}

TEST(HTTPClientTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("accept-language"), "Accept-Language");
  EXPECT_EQ(CanonicalHeaderKey("SET-COOKIE"), "Set-Cookie");
  // The space is not a token character, so the name comes back unchanged, without even a capital
  // "X".
  EXPECT_EQ(CanonicalHeaderKey("x-a b"), "x-a b");
}

}  // namespace
}  // namespace ostrel::core
