/*
 * Runs the protocol loop as a client meets it: a thread feeds raw lines into a pipe, Serve answers
 * into a temporary file, and a Recorder stands in for the service and keeps what the tools sent.
 * The table of lines compares whole outputs byte for byte, so changes of key order, escaping or
 * line ends show up there. Other tests call Handle or ToolError directly where framing does not
 * matter. The last ones cover how the loop ends or goes on: a line over the limit, a long line
 * under it, and a cancel during the wait for input.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "internal/mcp/mcp.h"
#include "internal/mcp/mcp_testing.h"
#include "internal/version/version.h"

namespace ostrel::mcp {
namespace {

using namespace std::chrono_literals;

// What one run left behind: the status Serve returned and all the bytes it wrote, in order.
struct Served {
  failure::Status status;
  std::string out;
};

// Serve over a pipe fed with `input` by a thread, answers into a file.
Served ServeInput(const std::string& input, Recorder& rec, const core::Context& ctx = core::Context()) {
  ::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Feeding needs its own thread, as a pipe holds far less than the long inputs here and writing
  // them first would block for good. Closing the write end afterwards is what gives Serve its end
  // of input.
  std::thread feeder([&, w = fds[1]] {
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(w, rest.data(), rest.size());
      // With SIGPIPE ignored, writing to a pipe without a reader returns -1 and ends the loop
      // instead of killing the test program.
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(w);
  });
  std::FILE* out = std::tmpfile();
  // Serve runs on the test's own thread and returns at the end of input or on failure. The caller
  // holds a pointer to rec, so rec must outlive this call.
  Served s{Serve(ctx, fds[0], ::fileno(out), rec.caller()), {}};
  // A server that stopped early leaves the feeder to a failed write.
  ::close(fds[0]);
  // Joining has to follow the close of the read end: a feeder stuck on a full pipe is released
  // only by that close.
  feeder.join();
  std::fflush(out);
  // Serve wrote through the descriptor and left the file position at the end, so reading has to go
  // back to the start.
  std::rewind(out);
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.out.append(buf, n);
  std::fclose(out);
  return s;
}

// One input and everything expected from it. calls counts the requests that reached the service,
// so the default 0 also proves that refused lines and notifications sent nothing.
struct LineCase {
  std::string name;
  std::string input;
  std::string output;  // exact
  std::size_t calls = 0;
};

TEST(ServeTest, LinesAndTheirAnswers) {
  // The id is null because a line that cannot be read has no id to repeat.
  const std::string parse_error = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"
                                  "\n";
  const std::vector<LineCase> cases = {
      {"ping", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"string id", R"({"id":"a","method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"result\":{}}\n"},
      {"null id", R"({"id":null,"method":"ping"})", "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":{}}\n"},
      {"id compacted", "{\"id\": [1, {\"b\" : 2}],\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":[1,{\"b\":2}],\"result\":{}}\n"},
      {"CR LF", "{\"id\":7,\"method\":\"ping\"}\r\n", "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{}}\n"},
      {"empty lines and a lone CR", "\n\r\n\n", ""},
      {"blanks", "   \n", parse_error},
      {"batch array",
       R"([{"id":1,"method":"ping"}])"
       "\n",
       parse_error},
      {"two objects",
       R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})"
       "\n",
       parse_error},
      {"bare number", "5\n", parse_error},
      {"method not text",
       R"({"id":1,"method":5})"
       "\n",
       parse_error},
      {"not JSON", "{oops\n", parse_error},
      {"notification",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       ""},
      {"id-less tools/call",
       R"({"method":"tools/call","params":{"name":"status"}})"
       "\n",
       ""},
      {"notification method with an id",
       R"({"id":3,"method":"notifications/initialized"})"
       "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})"
       "\n"},
      {"no method",
       R"({"id":3})"
       "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: "}})"
       "\n"},
      {"case matters",
       R"({"id":3,"method":"PING"})"
       "\n",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"method not found: PING"}})"
       "\n"},
      {"tools/call without params",
       R"({"id":4,"method":"tools/call"})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
      {"tools/call params not an object",
       R"({"id":4,"method":"tools/call","params":[1]})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
      {"tools/call arguments not an object",
       R"({"id":4,"method":"tools/call","params":{"name":"status","arguments":1}})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
      {"tools/call params null",
       R"({"id":4,"method":"tools/call","params":null})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown tool \"\""}})"
       "\n"},
      {"unknown tool",
       R"({"id":4,"method":"tools/call","params":{"name":"st\"a\\tus"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"unknown tool \"st\\\"a\\\\tus\""}})"
       "\n"},
      {"a call and its answer",
       R"({"id":5,"method":"tools/call","params":{"name":"status"}})"
       "\n",
       R"({"jsonrpc":"2.0","id":5,"result":{"content":[{"text":"{}","type":"text"}],"isError":false}})"
       "\n",
       1},
      {"last line without end", "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recorder for each case keeps the call counts apart.
    Recorder rec;
    auto s = ServeInput(c.input, rec);
    // Parse errors are answered and the loop goes on, so even those cases end with a good status.
    EXPECT_TRUE(s.status) << s.status.error().message;
    EXPECT_EQ(s.out, c.output);
    EXPECT_EQ(rec.sent.size(), c.calls);
  }
}

TEST(ServeTest, AnswersAreCompactAndEscaped) {
  Recorder rec;
  // Blanks, a newline, 2.50 and 1e3 are here to show that the text is compacted and not parsed and
  // written anew, which would change the numbers and sort "a" before "b".
  rec.answers.push_back(std::string("{ \"b\" : [1, 2.50 , \"<x> & \xE2\x80\xA8\"],\n \"a\": 1e3 }"));
  auto s = ServeInput(R"({"id":1,"method":"tools/call","params":{"name":"traffic","arguments":null}})"
                      "\n",
                      rec);
  // Order and numbers as received; <, >, & and U+2028 escaped inside the text.
  EXPECT_EQ(s.out, R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"{\"b\":[1,2.50,\"\\u003cx\\u003e )"
                   R"(\\u0026 \\u2028\"],\"a\":1e3}","type":"text"}],"isError":false}})"
                   "\n");

  Recorder empty;
  // An empty body from the service, which has to reach the agent as the text null.
  empty.answers.push_back(std::string());
  auto null = ServeInput(R"({"id":1,"method":"tools/call","params":{"name":"traffic"}})"
                         "\n",
                         empty);
  EXPECT_NE(null.out.find(R"("text":"null")"), std::string::npos) << null.out;
}

TEST(ServeTest, ToolErrorsCarryTheErrorObject) {
  struct Case {
    api::Error error;
    std::string text;
  };
  api::Error full = api::NewError("unavailable", "ostrel is not running", "open the app", true);
  full.details = {"one"};
  // reason_code is set but missing from the expected text below: ToolError does not pass it on.
  full.reason_code = "x.y";
  const std::vector<Case> cases = {
      {api::NewError("not_found", "no such node"),
       R"({"error":"not_found","message":"no such node","retryable":false,"suggestion":""})"},
      {full, R"({"details":["one"],"error":"unavailable","message":"ostrel is not running","retryable":true,)"
             R"("suggestion":"open the app"})"},
  };
  for (const auto& c : cases) {
    Json j = ToolError(c.error);
    EXPECT_EQ(j["isError"], true);
    EXPECT_EQ(j["content"][0]["type"], "text");
    EXPECT_EQ(j["content"][0]["text"], c.text);
  }
}

TEST(ServeTest, InitializeAnswersAVersionItSpeaks) {
  struct Case {
    std::string params;
    std::string version;
  };
  // The last two rows differ in kind, an empty object and a null, and both fall back to the first
  // version.
  const std::vector<Case> cases = {
      {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
      {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
      {R"({"protocolVersion":"2099-01-01"})", "2025-06-18"},
      {R"({})", "2025-06-18"},
      {R"(null)", "2025-06-18"},
  };
  Recorder rec;
  for (const auto& c : cases) {
    auto r = Handle(core::Context(), rec.caller(), {"1", "initialize", Json::parse(c.params)});
    ASSERT_TRUE(r);
    Json j = Json::parse(*r);
    EXPECT_EQ(j["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(j["serverInfo"], (Json{{"name", "ostrel"}, {"version", version::kVersion}}));
    EXPECT_EQ(j["capabilities"], (Json{{"tools", Json::object()}}));
    EXPECT_TRUE(j["instructions"].get<std::string>().starts_with("Ostrel is the user's proxy client."));
  }
  // initialize is answered from the server's own data, without a request to the service.
  EXPECT_TRUE(rec.sent.empty());
}

TEST(ServeTest, ALineOverTheLimitEndsTheServer) {
  Recorder rec;
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n";
  // 33 << 20 = 34,603,008 blanks against a limit of 32 MiB = 33,554,432 bytes. Serve gives up
  // before it sees the newline, so request 2 gets no answer while request 1 was served already.
  input += std::string(std::size_t{33} << 20, ' ');
  input += "\n{\"id\":2,\"method\":\"ping\"}\n";
  auto s = ServeInput(input, rec);
  ASSERT_FALSE(s.status);
  EXPECT_EQ(s.status.error().code, failure::kTooLarge);
  EXPECT_EQ(s.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

TEST(ServeTest, ALongLineUnderTheLimitIsServed) {
  Recorder rec;
  const std::string text(std::size_t{20} << 20, 'x');
  auto s = ServeInput(
      R"({"id":1,"method":"tools/call","params":{"name":"check_profile","arguments":{"yaml":")" + text + "\"}}}\n",
      rec);
  EXPECT_TRUE(s.status);
  ASSERT_EQ(rec.sent.size(), 1u);
  // The body is {"yaml":"..."}: 9 bytes before the text and 2 after it make 11, so 20,971,520
  // becomes 20,971,531.
  EXPECT_EQ(rec.sent[0].body->size(), text.size() + 11);
}

TEST(ServeTest, CancellingEndsAWaitForInput) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  core::Context ctx = core::Context().WithCancel();
  Recorder rec;
  std::FILE* out = std::tmpfile();
  auto served = std::async(std::launch::async, [&] { return Serve(ctx, fds[0], ::fileno(out), rec.caller()); });
  // Gives Serve time to reach its wait. A cancel that comes earlier still ends it, only by another
  // check.
  std::this_thread::sleep_for(50ms);
  ctx.Cancel();
  // Nothing was written and the input stays open: only the cancel can end it.
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  auto s = served.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, core::kCanceled);
  ::close(fds[0]);
  ::close(fds[1]);
  std::fclose(out);
}

}  // namespace
}  // namespace ostrel::mcp
