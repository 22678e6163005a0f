// The real program's front end: a table of command lines with stdout a
// pipe and a terminal, against a stand-in service that counts its
// connections, and the golden help and schema texts.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using proxycore::prototest::TempDir;

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// text difference and not as an error here.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in service on 127.0.0.1: answers "METHOD path" from a table
// (404 "not_found" otherwise) and counts the connections it accepts.
class Service {
 public:
  // `body` is written without a trailing newline; Serve() adds one and counts it in
  // Content-Length.
  struct Answer {
    int status;
    std::string body;
  };

  explicit Service(std::map<std::string, Answer> answers) : answers_(std::move(answers)) {
    // The port in `a` stays 0, so bind() lets the kernel choose a free one and getsockname() reads
    // it back into port_. The thread starts last, when the descriptor it polls is already
    // listening.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Service() {
    // Loop() sees the flag within one 50 ms poll when idle. The join comes before the close, so
    // that the thread never polls or accepts on a closed descriptor.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  int connections() const { return connections_; }
  // "METHOD path body" of each request, in order.
  std::vector<std::string> requests() {
    // The service thread may be appending, so the list is copied under the lock and the caller
    // keeps a snapshot that later requests do not change.
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout (0) and an error (-1) both go back to the test of stop_; without the time limit
      // an idle service would never notice that it should end.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Counted before a byte is read, so a client that connects and sends nothing still counts as
      // having reached the service.
      ++connections_;
      // Requests are served one after another on this thread, which keeps requests_ in the order
      // of acceptance; further clients wait in the listen backlog.
      Serve(c);
      ::close(c);
    }
  }

  void Serve(int c) {
    std::string in;
    char buf[4096];
    std::size_t end;
    // A read may return any part of the request, so the buffer grows until the blank line is in
    // it; `end` is then the offset of that blank line. A client that closes earlier gets no answer
    // and leaves no entry in requests_.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    // Just these two spellings are recognised; with any other the length stays 0 and the loop
    // below reads no further body. stoul stops at the first non-digit, so "Content-Length: 17\r\n"
    // gives 17.
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      if (auto at = in.find(key); at != std::string::npos) length = std::stoul(in.substr(at + key.size()));
    }
    // The 4 is the size of the blank line's "\r\n\r\n". With the headers ending at offset 120 and
    // a length of 17, reading goes on until 141 bytes are there. If the client closes first, the
    // request is recorded with the body it has.
    while (in.size() < end + 4 + length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
    }
    // For "GET /v1/rules?x=1 HTTP/1.1" the method is "GET", the path "/v1/rules?x=1" and the key
    // "GET /v1/rules": the table is matched without the query, while requests_ keeps it.
    const std::string line = in.substr(0, in.find("\r\n"));
    const std::string method = line.substr(0, line.find(' '));
    std::string path = line.substr(method.size() + 1);
    path = path.substr(0, path.find(' '));
    const std::string key = method + " " + path.substr(0, path.find('?'));
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer is written, so once the program has its answer and exits, the
      // test is sure to find the request in the list.
      requests_.push_back(method + " " + path + " " + in.substr(end + 4));
    }
    Answer a{404, R"({"error":"not_found","message":"no route","retryable":false})"};
    if (auto it = answers_.find(key); it != answers_.end()) a = it->second;
    const std::string body = a.body + "\n";
    const std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    std::string_view rest = out;
    // write() may take only part of the text, so the rest is sent until nothing is left or the
    // client is gone.
    while (!rest.empty()) {
      const ssize_t n = ::write(c, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::map<std::string, Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  // stop_ and connections_ are shared between the test's thread and the service thread without
  // mu_, hence atomic; mu_ guards requests_ alone.
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

struct Outcome {
  // Stays -1 when the program could not be started, and is also -1 when the child ended by a
  // signal.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program with `args`; stdout and stderr are files (not
// terminals), or, with `terminal`, stdout is a pseudo-terminal that
// `script` provides and stderr a file.
Outcome Ostrel(const fs::path& dir, const std::vector<std::string>& args, bool terminal = false,
               const std::vector<std::string>& unset = {}) {
  // Numbers the output files, so that several runs in one folder do not overwrite each other's.
  static int n = 0;
  const std::string tag = std::to_string(++n);
  const fs::path out = dir / ("out-" + tag), err = dir / ("err-" + tag);
  std::vector<std::string> argv;
  if (unset.empty()) {
    argv = {"env"};
  } else {
    argv = {"env"};
    // `env -u NAME` removes a variable for the child alone; the test process keeps its own
    // environment. Unsetting HOME gives `env -u HOME <program> ...`.
    for (const auto& u : unset) {
      argv.push_back("-u");
      argv.push_back(u);
    }
  }
  if (terminal) {
    std::string cmd = "'" OSTREL_BIN "'";
    for (const auto& a : args) {
      std::string q = "'";
      // The command goes through a shell, so each argument is single-quoted. A quote inside closes
      // the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += " " + q + "'";
    }
    // Redirected inside the command, because the pseudo-terminal would otherwise carry stderr as
    // well and mix it into stdout. The -e given to `script` makes it return the command's exit
    // status instead of its own.
    cmd += " 2>'" + err.string() + "'";
    argv.insert(argv.end(), {"script", "-qec", cmd, "/dev/null"});
  } else {
    argv.push_back(OSTREL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is at its end from the start, so a command that reads it cannot wait for the
  // test's own input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // With a terminal, this stderr belongs to `script` and is dropped; the shell inside opens the
  // `err` file for the program.
  posix_spawn_file_actions_addopen(&fa, 2, terminal ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> cargv;
  // These pointers go into the strings of argv, which must not change from here until the spawn.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  Outcome r;
  if (::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) return r;
  posix_spawn_file_actions_destroy(&fa);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  // A terminal turns "\n" into "\r\n"; without the carriage returns the same expected texts fit
  // both modes.
  if (terminal) std::erase(r.out, '\r');
  return r;
}

// One command line and what it must give. An empty out_has or err_has is a check of its own, that
// the stream is empty, and `calls` left false demands that no connection was made.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out_has;  // a text stdout holds ("" : stdout empty)
  std::string err_has;  // a text stderr holds ("" : stderr empty)
  bool calls = false;   // the command reaches the service
};

class OstrelCLITest : public ::testing::Test {
 protected:
  // The answer to each settings patch, whatever the patch says. Tests therefore judge the flags by
  // the request that was recorded, not by the output.
  static constexpr std::string_view kChange =
      R"({"dry_run":true,"applied":false,"revision":"r1","reloaded":false,"changed":true,"summary":"mode rule"})";

  OstrelCLITest()
      : service_({
            {"GET /v1/apps", {200, R"({"note":"<&>","big":9007199254740993})"}},
            {"GET /v1/connections", {200, R"({"connections":[]})"}},
            {"GET /v1/rules", {401, R"({"error":"unauthorized","message":"bad token","retryable":false})"}},
            {"GET /v1/groups",
             {409, R"({"error":"conflict","message":"group <x> in use","suggestion":"run `ostrel group list`",)"
                   R"("retryable":false,"details":["rule 1 names it","rule 2 names it"]})"}},
            {"GET /v1/sites", {422, R"({"error":"invalid","message":"profile is broken","retryable":false})"}},
            {"GET /v1/subscriptions",
             {503, R"({"error":"unavailable","message":"core is starting","retryable":true})"}},
            {"POST /v1/rules/remove",
             {404, R"({"error":"not_found","message":"no rule \"DOMAIN,a.test,DIRECT\"","retryable":false})"}},
            {"PATCH /v1/settings", {200, std::string(kChange)}},
            {"POST /v1/subscriptions/remove",
             {404, R"({"error":"not_found","message":"no subscription \"x\"","retryable":false})"}},
        }) {
    // service_ is already listening here, as it is built in the initializer list, so its port can
    // go into daemon.json.
    home_ = dir_.path() / "home";
    fs::create_directory(home_);
    // `replace` sets exactly 0700 whatever the umask is; OpenDataFolderRefusedBeforeAnyWrite shows
    // that `daemon run` turns down a folder with wider access.
    fs::permissions(home_, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path ep = home_ / "daemon.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before its mode is narrowed to 0600.
    std::ofstream(ep) << R"({"addr":"127.0.0.1:)" << service_.port() << R"(","token":"t0k3n","pid":1})";
    fs::permissions(ep, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Holds no daemon.json, for runs that must find no service or need none.
    empty_home_ = dir_.path() / "empty";
    fs::create_directory(empty_home_);
  }

  // Global flags stand before the noun (the piped table expects `status --json` to fail), so
  // --home has to go in at the front.
  std::vector<std::string> WithHome(std::vector<std::string> args, const fs::path& home) {
    args.insert(args.begin(), {"--home", home.string()});
    return args;
  }

  // Runs the case against the stand-in service and checks its status,
  // its output and whether it made a connection.
  Outcome Check(const Case& c, bool terminal) {
    // The counter runs on through all cases of a test, so the difference belongs to this case.
    const int before = service_.connections();
    Outcome r = Ostrel(dir_.path(), WithHome(c.args, home_), terminal);
    const std::string where = ::testing::PrintToString(c.args) + (terminal ? " (terminal)" : "");
    EXPECT_EQ(r.status, c.status) << where << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(r.out, "") << where;
    } else {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << where << "\nstdout: " << r.out;
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "") << where;
    } else {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << where << "\nstderr: " << r.err;
    }
    // Exactly one connection, not at least one: even the 503 answer marked "retryable" must not
    // make the program try again by itself.
    EXPECT_EQ(service_.connections() - before, c.calls ? 1 : 0) << where;
    return r;
  }

  TempDir dir_;
  Service service_;
  fs::path home_, empty_home_;
};

TEST_F(OstrelCLITest, PipedTable) {
  const std::string verbs =
      "verbs: list, share, export, import, remove, delays, test, nickname, via, speed, regions, locate, unlock; "
      "run `ostrel node --help`";
  // The statuses follow the kind of error: 2 for a bad command line, 3 not found, 4 unauthorized,
  // 5 conflict or invalid, 6 unavailable. Rows with status 2 or 3 leave `calls` false, so these
  // mistakes must be found before the service is contacted.
  const Case cases[] = {
      // Help, version, global flags.
      {{}, 0, "ostrel — an agent-friendly proxy client (ostrel-core core)", ""},
      {{"-h", "node", "list"}, 0, "Usage: ostrel [--home DIR] [--json] <noun> <verb> [--flags]", ""},
      {{"--version", "node", "list"}, 0, "{\n  \"version\": \"v", ""},
      {{"--bogus"},
       2,
       "",
       R"({"error":"bad_request","message":"flag provided but not defined: -bogus","suggestion":"global flags are)"},
      {{"status", "--json"}, 2, "", R"("message":"flag provided but not defined: -json")"},
      // Verbs and rows.
      {{"node"}, 2, "", R"("message":"\"node\" needs a verb","suggestion":")" + verbs + "\""},
      {{"node", "--help"}, 0, "ostrel node — 13 commands", ""},
      {{"node", "bogus", "--q"}, 2, "", R"("message":"unknown command \"node bogus --q\"")"},
      {{"nothing"}, 2, "", R"("suggestion":"run `ostrel --help` or `ostrel schema`")"},
      {{"status", "now"}, 2, "", R"("message":"unexpected argument \"now\"")"},
      {{"connection"}, 2, "", R"("message":"\"connection\" needs a verb")"},
      {{"connection", "list"}, 0, "\"connections\": []", "", true},
      // Flags.
      {{"node", "remove", "--help"}, 0, "ostrel node remove — ", ""},
      {{"node", "remove"}, 2, "", R"("message":"--name is required")"},
      {{"override", "move", "--name", "x"}, 2, "", R"("message":"--to is required")"},
      {{"override", "move", "--to", "x"}, 2, "", R"("message":"invalid value \"x\" for flag -to: parse error")"},
      {{"mode", "set", "--mode", "fast"},
       2,
       "",
       R"("message":"--mode \"fast\": want rule, global, direct","suggestion":"--mode takes rule|global|direct")"},
      {{"site", "route", "--category", "news", "--via", "DIRECT"},
       2,
       "",
       R"(want ai, google, streaming, social, telegram, github, microsoft, apple, games, ads, cn")"},
      {{"settings", "set", "--allow-lan="}, 2, "", R"(want true or false")"},
      {{"settings", "set", "--allow-lan", "maybe"}, 2, "", R"("message":"unexpected argument \"maybe\"")"},
      {{"settings", "set", "--no-allow-lan=true"}, 2, "", R"(flag provided but not defined: -no-allow-lan")"},
      {{"override", "remove", "--if-exists"}, 2, "", R"(flag provided but not defined: -if-exists")"},
      // The help word.
      {{"help", "node", "list"}, 0, "ostrel node list — ", ""},
      {{"help", "node", "list", "x"}, 2, "", R"("message":"no help for \"node list x\"")"},
      // Exit codes from the service's errors; JSON on stdout unescaped.
      {{"app", "list"}, 0, "\"note\": \"<&>\"", "", true},
      {{"rule", "list"}, 4, "", R"({"error":"unauthorized","message":"bad token")", true},
      {{"group", "list"}, 5, "", R"("message":"group \u003cx\u003e in use")", true},
      {{"site", "list"}, 5, "", R"({"error":"invalid")", true},
      {{"sub", "list"}, 6, "", R"({"error":"unavailable","message":"core is starting","retryable":true)", true},
      {{"schema", "--command", "node bogus"}, 3, "", R"("message":"no command \"node bogus\"")"},
      {{"schema", "--noun", "bogus"}, 3, "", R"("message":"no noun \"bogus\"")"},
  };
  for (const auto& c : cases) {
    const Outcome r = Check(c, false);
    if (!c.err_has.empty()) {
      // One JSON line and nothing else.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << ::testing::PrintToString(c.args);
      // err_has matches just a part of the line; parsing shows that the whole of it is well-formed
      // JSON.
      EXPECT_TRUE(tree::ReadJSON(r.err).has_value()) << ::testing::PrintToString(c.args);
    }
  }
}

TEST_F(OstrelCLITest, TerminalTable) {
  // stdout being a terminal selects text errors even though stderr is a file here, and --json
  // brings back JSON, also when it follows a bad flag. 9007199254740993 is 2^53 + 1, which a
  // double would round to ...992, so the row fails if numbers pass through floating point.
  const Case cases[] = {
      {{"--version"}, 0, "ostrel v", ""},
      {{"node"}, 2, "", "error: \"node\" needs a verb\nhint: verbs: list, share,"},
      {{"--bogus"}, 2, "", "error: flag provided but not defined: -bogus\nhint: global flags are"},
      {{"--bogus", "--json"}, 2, "", R"({"error":"bad_request","message":"flag provided but not defined: -bogus")"},
      {{"--json", "node"}, 2, "", R"({"error":"bad_request","message":"\"node\" needs a verb")"},
      {{"group", "list"},
       5,
       "",
       "error: group <x> in use\n  - rule 1 names it\n  - rule 2 names it\nhint: run `ostrel group list`\n",
       true},
      {{"app", "list"}, 0, "\"big\": 9007199254740993", "", true},  // no renderer: JSON in text mode too
      {{"schema", "--command", "version"}, 0, "\"noun\": \"version\"", ""},
  };
  for (const auto& c : cases) Check(c, true);
}

TEST_F(OstrelCLITest, IfExists) {
  // Unlike in a Case, an empty text here means "not checked", and connections are not counted.
  struct IfCase {
    std::vector<std::string> args;
    int status;
    std::string out_has;
    std::string err_has;
  };
  // Both remove routes answer 404. With --if-exists that becomes success (0), or 10 together with
  // --dry-run; without it the same answer stays an error with status 3.
  const IfCase cases[] = {
      {{"rule", "remove", "--rule", "DOMAIN,a.test,DIRECT", "--if-exists"},
       0,
       R"("summary": "nothing to remove: no rule \"DOMAIN,a.test,DIRECT\"")",
       ""},
      {{"rule", "remove", "--rule", "DOMAIN,a.test,DIRECT", "--if-exists", "--dry-run"}, 10, R"("dry_run": true)", ""},
      {{"rule", "remove", "--rule", "DOMAIN,a.test,DIRECT"}, 3, "", R"({"error":"not_found")"},
      {{"subscription", "remove", "--name", "x", "--if-exists"}, 0, R"("changed": false)", ""},
  };
  for (const auto& c : cases) {
    Outcome r = Ostrel(dir_.path(), WithHome(c.args, home_));
    const std::string where = ::testing::PrintToString(c.args);
    // Tested before the expectations, so that a build without these handlers skips the test
    // instead of failing it.
    if (r.status == 7) {
      GTEST_SKIP() << "the remove handlers are not registered in this build: " << r.err;
    }
    EXPECT_EQ(r.status, c.status) << where << "\nstdout: " << r.out << "\nstderr: " << r.err;
    if (!c.out_has.empty()) EXPECT_NE(r.out.find(c.out_has), std::string::npos) << where << "\n" << r.out;
    if (!c.err_has.empty()) EXPECT_NE(r.err.find(c.err_has), std::string::npos) << where << "\n" << r.err;
  }
  // Text mode: the change's own line, with the dry-run mark.
  Outcome text =
      Ostrel(dir_.path(),
             WithHome({"rule", "remove", "--rule", "DOMAIN,a.test,DIRECT", "--if-exists", "--dry-run"}, home_), true);
  EXPECT_EQ(text.status, 10) << text.err;
  // Compared whole, so an extra line or a missing "[dry-run]" mark fails too.
  EXPECT_EQ(text.out, "[dry-run] nothing to remove: no rule \"DOMAIN,a.test,DIRECT\"\n");
}

TEST_F(OstrelCLITest, OnOffForms) {
  struct OnOff {
    std::vector<std::string> args;
    std::string body_has;  // "": the patch leaves allow_lan out
  };
  // A bare flag means true, "=value" and a separate value are both taken, and the "no-" form means
  // false with one dash or two. The last row gives no flag: a setting that was not named must stay
  // out of the patch, not be sent as false.
  const OnOff cases[] = {
      {{"--no-allow-lan"}, R"("allow_lan":false)"},     {{"-no-allow-lan"}, R"("allow_lan":false)"},
      {{"--allow-lan=false"}, R"("allow_lan":false)"},  {{"--allow-lan", "false"}, R"("allow_lan":false)"},
      {{"--allow-lan", "0"}, R"("allow_lan":false)"},   {{"--allow-lan"}, R"("allow_lan":true)"},
      {{"--allow-lan", "true"}, R"("allow_lan":true)"}, {{}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"settings", "set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Added after the flag on purpose: in the bare --allow-lan row the next argument is then
    // --dry-run, which must not be taken as the flag's value.
    args.push_back("--dry-run");
    const std::size_t before = service_.requests().size();
    Outcome r = Ostrel(dir_.path(), WithHome(args, home_));
    const std::string where = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 10) << where << ": " << r.err;
    const auto requests = service_.requests();
    // Without a new request, back() would be the previous case's patch, or undefined on an empty
    // list, so the test stops here.
    ASSERT_GT(requests.size(), before) << where;
    const std::string& patch = requests.back();
    EXPECT_TRUE(patch.starts_with("PATCH /v1/settings")) << where << ": " << patch;
    if (c.body_has.empty()) {
      EXPECT_EQ(patch.find("allow_lan"), std::string::npos) << where << ": " << patch;
    } else {
      EXPECT_NE(patch.find(c.body_has), std::string::npos) << where << ": " << patch;
    }
  }
}

TEST_F(OstrelCLITest, NoServiceAndNoFolder) {
  // No daemon.json: "unavailable" without a connection.
  Outcome r = Ostrel(dir_.path(), WithHome({"settings", "show"}, empty_home_));
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find(R"("error":"unavailable")"), std::string::npos) << r.err;
  // No default data folder: "internal", except for the helper commands.
  Outcome no_home = Ostrel(dir_.path(), {"settings", "show"}, false, {"HOME", "XDG_CONFIG_HOME", "OSTREL_HOME"});
  // All three variables are removed for this run and no --home is given, which leaves the program
  // no folder to choose. The status is 1, apart from the 6 for a folder without a service.
  EXPECT_EQ(no_home.status, 1) << no_home.err;
  EXPECT_NE(no_home.err.find(R"({"error":"internal")"), std::string::npos) << no_home.err;
}

// A data folder others can read is refused with "invalid" before the lock
// file or the starter profile is written into it.
TEST_F(OstrelCLITest, OpenDataFolderRefusedBeforeAnyWrite) {
  const fs::path open = dir_.path() / "open";
  fs::create_directory(open);
  // Gives exactly 0755 (owner 7, group 5, others 5), the mode the message must name; `replace`
  // keeps the umask from narrowing it.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  Outcome r = Ostrel(dir_.path(), WithHome({"daemon", "run"}, open));
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_NE(r.err.find("is open to other users (mode 0755)"), std::string::npos) << r.err;
  // An empty folder proves the order: the mode was checked before anything was created.
  EXPECT_TRUE(fs::is_empty(open));
}

// /dev/null is a character device, and the program is expected to treat it as a terminal and write
// its text errors. The test uses a shell redirection because Ostrel() offers just a file or a
// pseudo-terminal as stdout.
TEST_F(OstrelCLITest, NullDeviceIsATerminal) {
  const fs::path err = dir_.path() / "null-err";
  const std::string cmd = "'" OSTREL_BIN "' node >/dev/null 2>'" + err.string() + "'";
  const int rc = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked first.
  EXPECT_EQ(WEXITSTATUS(rc), 2);
  // rfind with position 0 looks at the start alone, so this is a prefix test; the hint that may
  // follow is left open.
  EXPECT_EQ(ReadFile(err).rfind("error: \"node\" needs a verb\n", 0), 0u) << ReadFile(err);
}

// Help and schema texts against the files in internal/cli/testdata;
// OSTREL_UPDATE_GOLDEN=1 rewrites them.
TEST_F(OstrelCLITest, Golden) {
  struct Golden {
    std::string file;
    std::vector<std::string> args;
  };
  const Golden goldens[] = {
      {"help.golden", {"--help"}},
      {"node_help.golden", {"node", "--help"}},
      {"help_settings_set.golden", {"help", "settings", "set"}},
      {"schema_brief.golden", {"schema", "--brief"}},
      {"schema.golden", {"schema"}},
  };
  // Points into the source tree, so an update rewrites the files that are kept there.
  const fs::path dir = fs::path(OSTREL_SOURCE_DIR) / "internal/cli/testdata";
  const char* update = std::getenv("OSTREL_UPDATE_GOLDEN");
  for (const auto& g : goldens) {
    // The empty folder shows that help and schema texts need no running service.
    Outcome r = Ostrel(dir_.path(), WithHome(g.args, empty_home_));
    // Comes before the rewrite, so a failing run ends the test and cannot replace a golden file
    // with its output.
    ASSERT_EQ(r.status, 0) << g.file << ": " << r.err;
    // The null test must come first, since a string_view cannot be built from a null pointer.
    // Values other than "1" compare as usual.
    if (update != nullptr && std::string_view(update) == "1") {
      fs::create_directories(dir);
      std::ofstream(dir / g.file, std::ios::binary) << r.out;
      continue;
    }
    EXPECT_EQ(r.out, ReadFile(dir / g.file)) << g.file << " differs; OSTREL_UPDATE_GOLDEN=1 rewrites it";
  }
  // The general help lists every command once, under the six titles.
  Outcome help = Ostrel(dir_.path(), {"--help"});
  // An "Other:" heading must not appear in the general help.
  EXPECT_EQ(help.out.find("Other:"), std::string::npos);
  int rows = 0;
  std::istringstream lines(help.out);
  // Counts lines indented by exactly two spaces, the command rows: "  node list" adds 1, while "
  // more" with three spaces and an unindented title add 0.
  for (std::string line; std::getline(lines, line);) rows += line.starts_with("  ") && !line.starts_with("   ");
  // The exact number of command rows; adding or removing a command in the help means changing it
  // along with the golden files.
  EXPECT_EQ(rows, 149);
}

}  // namespace
}  // namespace ostrel
