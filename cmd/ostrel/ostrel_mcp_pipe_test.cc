// `ostrel mcp` as an agent's client starts it: lines through a pipe, answers
// on standard output, against a stub service that counts what reaches it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "cmd/ostrel/daemon_fixture_test.h"
#include "internal/tree/tree.h"

namespace ostrel::opstest {
namespace {

// Answers every HTTP request with 200 "{}" and counts them.
class CountingService {
 public:
  // Poses as a running daemon: it listens on a loopback port and writes the daemon.json through
  // which the program finds its service. The socket must be listening before the file names its
  // port.
  explicit CountingService(const fs::path& home) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so sin_port is 0 and the kernel picks a free port; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path file = home / "daemon.json";
    std::ofstream(file) << R"({"addr":"127.0.0.1:)" << port_ << R"(","token":"t","pid":)" << ::getpid() << "}";
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Started last, since Loop uses fd_ from its first step.
    thread_ = std::thread([this] { Loop(); });
  }
  // The flag is set first, then shutdown wakes a blocked accept so that the thread can end. The
  // join has to come before the members go, as Loop still uses them.
  ~CountingService() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // Called from the test's thread while Loop may be adding, hence the atomic.
  int count() const { return count_; }

 private:
  void Loop() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The head, then as much body as it announces.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        // A client that closes early is still counted below, so a count of 0 means that nothing
        // even connected.
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the answer is written, so a client that has its answer is already in the
      // count.
      ++count_;
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::thread thread_;
};

class MCPPipeTest : public ::testing::Test {
 protected:
  // Not created here: a test without a CountingService runs with no daemon.json.
  fs::path Home() const { return dir_.path() / "home"; }
  std::vector<std::string> Argv() const { return {OSTREL_BIN, "--home", Home().string(), "mcp"}; }
  TempDir dir_;
};

TEST_F(MCPPipeTest, FramingEdgesAgainstAStubService) {
  CountingService service(Home());
  const std::string input =
      // A notification that would call a tool: never run.
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"status"}})"
      "\n"
      // A batch is not a message.
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
      "\n"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"ping"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"traffic"}})";
  Proc mcp(Argv(), dir_.path(), input);
  // The last line has no newline and ends with the input. It is still answered, and the end of
  // input is a normal exit.
  ASSERT_EQ(mcp.Wait(), 0) << mcp.err();
  // Three answers for five lines: the notification and the empty line get none, the batch gets an
  // error with a null id, and the CR before the newline does no harm.
  EXPECT_EQ(mcp.out(),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"content\":[{\"text\":\"{}\",\"type\":\"text\"}],"
            "\"isError\":false}}\n");
  // The one request is the traffic call. Had the notification run its tool, this would be 2.
  EXPECT_EQ(service.count(), 1);
}

TEST_F(MCPPipeTest, ALineOverThirtyTwoMebibytesEndsIt) {
  CountingService service(Home());
  std::string input = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n";
  input += R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"check_profile","arguments":{"yaml":")";
  // 33 << 20 is 34,603,008 bytes, 1 MiB over the limit of 33,554,432 before the rest of the line
  // is added.
  input += std::string(std::size_t{33} << 20, 'a');
  input += "\"}}}\n";
  // From a file: the server stops reading before the end.
  const fs::path file = dir_.path() / "long-input";
  WriteAll(file, input);
  // The paths are passed as $0, $1 and $2, so they need no quoting inside the script. exec puts
  // the server in the shell's place, so the exit code is its own.
  Proc mcp({"/bin/sh", "-c", "exec \"$0\" --home \"$1\" mcp < \"$2\"", OSTREL_BIN, Home().string(), file.string()},
           dir_.path());
  EXPECT_NE(mcp.Wait(), 0);
  // The ping before the long line is answered; the long line gets no reply, only the message on
  // standard error.
  EXPECT_EQ(mcp.out(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_NE(mcp.err().find("32 MiB"), std::string::npos) << mcp.err();
  EXPECT_EQ(service.count(), 0);
}

TEST_F(MCPPipeTest, WithoutAServiceToolsFailAndTheRestWorks) {
  const std::string input = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"status"}})"
                            "\n"
                            R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
                            "\n";
  Proc mcp(Argv(), dir_.path(), input);
  // A failed tool is reported inside its result, so the server itself still ends with 0.
  ASSERT_EQ(mcp.Wait(), 0) << mcp.err();
  const std::string out = mcp.out();
  const auto nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos) << out;
  auto first = tree::ReadJSON(out.substr(0, nl));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"]["isError"], true);
  // The tool's error is JSON held as text inside the JSON answer, so it is parsed a second time.
  auto text = tree::ReadJSON((*first)["result"]["content"][0]["text"].get<std::string>());
  ASSERT_TRUE(text);
  EXPECT_EQ((*text)["error"], "unavailable");
  EXPECT_EQ((*text)["retryable"], false);
  auto second = tree::ReadJSON(out.substr(nl + 1));
  ASSERT_TRUE(second) << out.substr(nl + 1, 200);
  // The list needs no service. The count is exact, so adding or removing a tool means changing it
  // here.
  EXPECT_EQ((*second)["result"]["tools"].size(), 120u);
}

// An idle server waits on its input; SIGTERM ends it without a line.
TEST_F(MCPPipeTest, SigtermWhileIdle) {
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Keep the write end open in this process: the input never ends.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" --home \"$1\" mcp <&3 3<&-", OSTREL_BIN,
                                   Home().string()};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 3);
  // The child closes the ends it doesn't use; a write end left open there would keep its input
  // from ever ending.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  // The list must end in null. Its pointers lead into argv, which has to stay unchanged until the
  // spawn.
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 is the only success.
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                           "\n";
  ASSERT_EQ(::write(in[1], ping.data(), ping.size()), static_cast<ssize_t>(ping.size()));
  // The answer to the ping shows the server is up and waiting on its input
  // (a signal before its handler is set would end it the default way).
  ::close(out[1]);
  std::string answer;
  char buf[256];
  // A read may bring only part of the line, so it goes on until the newline.
  while (answer.find('\n') == std::string::npos) {
    // The timeout fails the test if the server hangs. If it ends instead, read returns 0, because
    // this process has closed its own copy of the write end.
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0) << "no answer to the ping";
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << "no answer to the ping";
    answer.append(buf, static_cast<std::size_t>(n));
  }
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  pid_t got = 0;
  // WNOHANG returns 0 while the child runs, so a server that ignores the signal costs ten seconds
  // and not the whole run.
  while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  ::close(in[1]);
  ::close(out[0]);
  if (got == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "ostrel mcp did not end on SIGTERM";
  }
  // True only if the process ended by its own exit; a death from SIGTERM itself would fail here.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal: " << WTERMSIG(status);
}

}  // namespace
}  // namespace ostrel::opstest
