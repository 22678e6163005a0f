#ifndef OSTREL_CMD_OSTREL_DAEMON_FIXTURE_TEST_H_
#define OSTREL_CMD_OSTREL_DAEMON_FIXTURE_TEST_H_

// The real program end to end: `ostrel` runs, `daemon run` on a temporary
// data folder (started, stopped, killed, restarted), a profile written by
// the test, proxy peers on loopback whose outgoing connections leave from
// their own addresses (dante 127.0.0.2, tinyproxy 127.0.0.3, ss-server
// 127.0.0.4), an HTTP server that answers with the caller's address, curl
// through the engine's mixed port and a TCP forwarder that adds latency.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/client/client.h"
#include "internal/core/context.h"
#include "internal/daemon/kernel/stores.h"
#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/tree/tree.h"

extern char** environ;

namespace ostrel::opstest {

namespace fs = std::filesystem;
namespace peers = proxycore::peers;
using namespace std::chrono_literals;
using proxycore::prototest::FreeTcpPort;
using proxycore::prototest::HasProgram;
using proxycore::prototest::HttpServer;
using proxycore::prototest::Pattern;
using proxycore::prototest::TempDir;

inline std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `done` holds (a condition of the peers, not a time), polling
// every `step`; false when `limit` passes first.
template <class F>
bool Eventually(F done, std::chrono::milliseconds limit = 20s, std::chrono::milliseconds step = 100ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

inline void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// A started program: standard input from `input` (a pipe), output to files.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const fs::path& dir, const std::string& input = {}) {
    static int n = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(++n);
    out_ = dir / ("out-" + tag);
    err_ = dir / ("err-" + tag);
    int in[2];
    EXPECT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (!input.empty()) {
      EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    }
    ::close(in[1]);
  }
  ~Proc() {
    if (status_ < 0 && pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::kill(pid_, SIGCONT);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (128 + the signal for a killed one); -1 when it has not
  // ended within `limit`.
  int Wait(std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (status_ < 0) {
      int st = 0;
      pid_t got = ::waitpid(pid_, &st, WNOHANG);
      if (got == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // Sends `sig` and waits for the end.
  int Signal(int sig, std::chrono::milliseconds limit = 30s) {
    if (status_ < 0) ::kill(pid_, sig);
    return Wait(limit);
  }
  std::string out() const { return ReadAll(out_); }
  std::string err() const { return ReadAll(err_); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  fs::path out_, err_;
};

struct Ran {
  int code;
  std::string out, err;
};

inline Ran RunProgram(const std::vector<std::string>& argv, const fs::path& dir, const std::string& input = {}) {
  Proc p(argv, dir, input);
  int code = p.Wait();
  return {code, p.out(), p.err()};
}

inline tree::Tree JSONOf(const std::string& text) {
  auto t = tree::ReadJSON(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : tree::Tree();
}

// The interpreter for the test's python3 servers: Debian's own when present,
// so the spawned pid is the server itself and not a version-manager shim
// (which a kill at shutdown could miss).
inline std::string Python3() { return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// curl through the engine's mixed port ("127.0.0.1:port"), names resolved
// by the engine (so the profile's DNS hosts apply): body in `out`, curl's
// exit code in `code`.
inline Ran CurlVia(const std::string& mixed, const std::string& url, const fs::path& dir,
                   std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "10", "-x", "socks5h://" + mixed};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  return RunProgram(argv, dir);
}

// A curl left running (a long download); its body goes to the Proc's out().
inline std::unique_ptr<Proc> CurlInBackground(const std::string& mixed, const std::string& url, const fs::path& dir) {
  return std::make_unique<Proc>(
      std::vector<std::string>{"curl", "-sS", "--max-time", "120", "-x", "socks5h://" + mixed, url}, dir);
}

// An HTTP/1.1 server (python3) on `port` of 127.0.0.1 and of each address
// in `also` (other loopback addresses, so rules can tell destinations
// apart). Answers
//   GET /slow     1 KiB every 20 ms without end (Content-Length 10^9)
//   GET /bytes/N  N bytes of "x"
//   GET /at       the address the request reached, such as "127.0.0.9"
//   GET anything  the caller's address, such as "127.0.0.2"
// and logs "<caller> <path>" per request to its log.
constexpr const char* kEchoServer = R"py(
import http.server, socketserver, sys, threading, time
port = int(sys.argv[1])
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, fmt, *args):
        pass
    def do_GET(self):
        sys.stderr.write("%s %s\n" % (self.client_address[0], self.path))
        sys.stderr.flush()
        if self.path.startswith("/slow"):
            self.send_response(200)
            self.send_header("Content-Length", str(10**9))
            self.end_headers()
            try:
                while True:
                    self.wfile.write(b"s" * 1024)
                    self.wfile.flush()
                    time.sleep(0.02)
            except OSError:
                return
        if self.path.startswith("/bytes/"):
            body = b"x" * int(self.path[7:])
        elif self.path.startswith("/at"):
            body = self.connection.getsockname()[0].encode()
        else:
            body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
servers = [Server((a, port), Handler) for a in sys.argv[2:]]
for s in servers[1:]:
    threading.Thread(target=s.serve_forever, daemon=True).start()
servers[0].serve_forever()
)py";

class EchoServer {
 public:
  explicit EchoServer(const fs::path& dir, const std::vector<std::string>& also = {}) : port_(FreeTcpPort()) {
    const fs::path script = dir / "echo_server.py";
    if (!fs::exists(script)) WriteAll(script, kEchoServer);
    std::vector<std::string> argv = {Python3(), script.string(), std::to_string(port_), "127.0.0.1"};
    argv.insert(argv.end(), also.begin(), also.end());
    peer_ = peers::StartPeer(argv, dir / ("echo-" + std::to_string(port_) + ".log"), port_);
  }
  bool ok() const { return peer_->ok; }
  int port() const { return port_; }
  // "http://<host>:<port><path>"
  std::string URL(const std::string& path = "/", const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // One "<caller> <path>" line per request.
  std::string Log() const { return peer_->Log(); }

 private:
  int port_;
  std::unique_ptr<peers::Peer> peer_;
};

// A TCP forwarder (python3) from 127.0.0.1:port() to 127.0.0.1:target that
// holds every chunk of the reply direction `delay_ms` before passing it on,
// like a slow line: each round trip through it takes at least that much
// longer. With `rate` (bytes per second) the reply direction is also paced
// to about that rate. A refused upstream closes the accepted connection.
constexpr const char* kDelayForwarder = R"py(
import queue, socket, sys, threading, time
listen_port, target, delay = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]) / 1000.0
rate = float(sys.argv[4]) if len(sys.argv) > 4 else 0.0
def pump(src, dst, hold):
    q = queue.Queue()
    def reader():
        while True:
            try:
                b = src.recv(65536)
            except OSError:
                b = b""
            q.put((time.monotonic(), b))
            if not b:
                return
    threading.Thread(target=reader, daemon=True).start()
    while True:
        t, b = q.get()
        wait = t + hold - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        try:
            if not b:
                dst.shutdown(socket.SHUT_WR)
                return
            dst.sendall(b)
            if hold and rate > 0:
                time.sleep(len(b) / rate)
        except OSError:
            return
def serve(c):
    try:
        u = socket.create_connection(("127.0.0.1", target), timeout=5)
        u.settimeout(None)
    except OSError:
        c.close()
        return
    ts = [threading.Thread(target=pump, args=(c, u, 0.0), daemon=True),
          threading.Thread(target=pump, args=(u, c, delay), daemon=True)]
    for t in ts: t.start()
    for t in ts: t.join()
    c.close()
    u.close()
ls = socket.socket()
ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
ls.bind(("127.0.0.1", listen_port))
ls.listen(128)
while True:
    c, _ = ls.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

class DelayForwarder {
 public:
  DelayForwarder(const fs::path& dir, int target, int delay_ms, int rate = 0) : port_(FreeTcpPort()) {
    const fs::path script = dir / "delay_forwarder.py";
    if (!fs::exists(script)) WriteAll(script, kDelayForwarder);
    std::vector<std::string> argv = {Python3(), script.string(), std::to_string(port_), std::to_string(target),
                                     std::to_string(delay_ms)};
    if (rate > 0) argv.push_back(std::to_string(rate));
    peer_ = peers::StartPeer(argv, dir / ("delay-" + std::to_string(port_) + ".log"), port_);
  }
  bool ok() const { return peer_ && peer_->ok; }
  int port() const { return port_; }
  // Ends the forwarder: its port refuses from now on.
  void Stop() { peer_.reset(); }

 private:
  int port_;
  std::unique_ptr<peers::Peer> peer_;
};

// The three proxy peers on 127.0.0.1, each on a free port and each leaving
// from its own address: dante (SOCKS5, no login) from 127.0.0.2, tinyproxy
// (HTTP, user "tp-user") from 127.0.0.3, ss-server (aes-256-gcm) from
// 127.0.0.4. Reset a member to stop that peer.
struct LoopbackPeers {
  static constexpr const char* kTinyUser = "tp-user";
  static constexpr const char* kTinyPassword = "tp-secret";
  static constexpr const char* kSsPassword = "ss-secret";
  static constexpr const char* kSsMethod = "aes-256-gcm";

  int dante_port = FreeTcpPort(), tiny_port = FreeTcpPort(), ss_port = FreeTcpPort();
  std::unique_ptr<peers::Peer> dante, tiny, ss;
  std::string problem;  // why the peers cannot run, or empty

  explicit LoopbackPeers(const fs::path& dir) {
    for (const char* p : {"/usr/sbin/danted", "tinyproxy", "ss-server", "python3", "curl"}) {
      if (!HasProgram(p) && !fs::exists(p)) {
        problem = std::string(p) + " is not installed";
        return;
      }
    }
    dante = peers::StartDante(dir, dante_port, "127.0.0.2");
    tiny = peers::StartTinyproxy(dir, tiny_port, kTinyUser, kTinyPassword, "127.0.0.3");
    ss = peers::StartSsServer(dir, ss_port, kSsPassword, kSsMethod, "127.0.0.4");
    if (!dante->ok) problem = "dante did not start: " + dante->Log();
    else if (!tiny->ok) problem = "tinyproxy did not start: " + tiny->Log();
    else if (!ss->ok) problem = "ss-server did not start: " + ss->Log();
  }

  // Profile entries of the "proxies" list (flow style), named as given.
  std::string DanteNode(const std::string& name = "dante") const {
    return "  - {name: " + name + ", type: socks, server: 127.0.0.1, port: " + std::to_string(dante_port) + "}\n";
  }
  std::string TinyNode(const std::string& name = "tiny") const {
    return "  - {name: " + name + ", type: http, server: 127.0.0.1, port: " + std::to_string(tiny_port) +
           ", username: " + kTinyUser + ", password: " + kTinyPassword + "}\n";
  }
  std::string SsNode(const std::string& name = "ss") const {
    return "  - {name: " + name + ", type: shadowsocks, server: 127.0.0.1, port: " + std::to_string(ss_port) +
           ", method: " + kSsMethod + ", password: " + kSsPassword + "}\n";
  }
  std::string AllNodes() const { return DanteNode() + TinyNode() + SsNode(); }
  // The "proxies", "groups" and "rules" of a profile that sends everything
  // through the dante node in the select group "Proxy".
  std::string AllThroughDante() const {
    return "proxies:\n" + DanteNode() + "groups:\n  - {name: Proxy, type: select, proxies: [dante]}\nrules:\n  - MATCH,Proxy\n";
  }
};

// A data folder, the program's commands on it and `daemon run` hosting it.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = (dir_.path() / "home").string();
    addr_ = "127.0.0.1:" + std::to_string(FreeTcpPort());
    mixed_ = "127.0.0.1:" + std::to_string(FreeTcpPort());
    browser_ = "127.0.0.1:" + std::to_string(FreeTcpPort());
    // Release checks stay on loopback (nothing listens on the discard port).
    ::setenv("OSTREL_UPDATE_API", "https://127.0.0.1:9/releases/latest", 1);
  }

  Ran Ostrel(std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {OSTREL_BIN, "--home", home_});
    return RunProgram(args, dir_.path(), input);
  }

  fs::path Home() const { return fs::path(home_); }

  // The program on a pseudo-terminal, so that it writes its text layout.
  Ran OnTerminal(const std::vector<std::string>& args) {
    std::string line = std::string(OSTREL_BIN) + " --home '" + home_ + "'";
    for (const std::string& a : args) line += " '" + a + "'";
    Ran r = RunProgram({"/usr/bin/script", "-qec", line, "/dev/null"}, dir_.path());
    std::erase(r.out, '\r');
    return r;
  }

  // The running daemon's JSON answer to GET `path` through the API client.
  tree::Tree APIGet(const std::string& path) {
    auto c = client::Client::New(home_);
    EXPECT_TRUE(c) << c.error().message;
    if (!c) return {};
    tree::Tree out;
    auto r = c->Do(core::Context(), "GET", path, nullptr, &out);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message);
    return out;
  }

  // The first lines of a profile: rule mode and the engine's ports (the
  // mixed port `mixed_`, the browser port) on free loopback ports. A test
  // adds its own test_url, dns, proxies, groups and rules.
  std::string ProfileHead() const {
    return "mode: rule\nlisten: " + mixed_ + "\nbrowser_listen: " + browser_ + "\n";
  }

  // Writes profile.yaml (or another file) into the data folder, before the
  // daemon starts.
  void WriteProfile(const std::string& yaml) { WriteHomeFile("profile.yaml", yaml); }
  void WriteHomeFile(const std::string& name, const std::string& text) {
    fs::create_directories(Home() / fs::path(name).parent_path());
    fs::permissions(Home(), fs::perms::owner_all, fs::perm_options::replace);
    WriteAll(Home() / name, text);
  }
  // A subscription's cache file (YAML with "nodes", "format", ...) where the
  // service reads it.
  void WriteSubscriptionCache(const std::string& subscription, const std::string& yaml) {
    WriteHomeFile("subscriptions/" + daemon::SafeName(subscription) + ".yaml", yaml);
  }
  std::string ReadHomeFile(const std::string& name) const { return ReadAll(Home() / name); }
  // state.json, regions.json, delays.json...; null when missing.
  tree::Tree ReadHomeJSON(const std::string& name) const {
    if (!fs::exists(Home() / name)) return tree::Tree();
    return JSONOf(ReadHomeFile(name));
  }

  // `daemon run` on the folder, once it answers; `extra` goes after its
  // arguments, `prefix` before the program (such as prlimit).
  void StartDaemon(const std::vector<std::string>& extra = {}, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = prefix;
    for (const std::string& a : {std::string(OSTREL_BIN), std::string("--home"), home_, std::string("daemon"),
                                 std::string("run"), std::string("--addr"), addr_}) {
      argv.push_back(a);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    daemon_ = std::make_unique<Proc>(argv, dir_.path());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!client::Answering(home_)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << daemon_->err();
      ASSERT_EQ(daemon_->Wait(0ms), -1) << "daemon run ended: " << daemon_->err();
      std::this_thread::sleep_for(50ms);
    }
  }
  // SIGTERM and the wait for its end: the exit code.
  int StopDaemon() {
    if (!daemon_) return -1;
    int code = daemon_->Signal(SIGTERM);
    EXPECT_EQ(code, 0) << daemon_->err();
    return code;
  }
  // kill -9: the folder is left as a crash leaves it.
  void KillDaemon() {
    if (!daemon_) return;
    EXPECT_EQ(daemon_->Signal(SIGKILL), 128 + SIGKILL);
  }
  // A stop and a new `daemon run` on the same folder.
  void RestartDaemon() {
    StopDaemon();
    StartDaemon();
  }

  // `ostrel core start`, expected to succeed.
  void StartCore() {
    auto r = Ostrel({"core", "start"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
  }

  // Moves the engine's ports of a starter profile off the fixed range, so
  // that tests running beside this one cannot take them first.
  std::string PinPorts() {
    auto c = client::Client::New(home_);
    EXPECT_TRUE(c) << c.error().message;
    tree::Tree patch = {{"listen", mixed_}, {"browser_listen", browser_}};
    auto r = c->Do(core::Context(), "PATCH", "/v1/settings", patch, nullptr);
    EXPECT_TRUE(r) << r.error().message;
    return mixed_;
  }

  std::string Revision() {
    auto st = Ostrel({"--json", "status"});
    EXPECT_EQ(st.code, 0) << st.err;
    return JSONOf(st.out).value("revision", "");
  }

  // curl through the mixed port: body and exit code.
  Ran Curl(const std::string& url, std::vector<std::string> extra = {}) {
    return CurlVia(mixed_, url, dir_.path(), std::move(extra));
  }

  TempDir dir_;
  std::string home_;
  std::string addr_;
  std::string mixed_, browser_;
  std::unique_ptr<Proc> daemon_;
};

}  // namespace ostrel::opstest

#endif  // OSTREL_CMD_OSTREL_DAEMON_FIXTURE_TEST_H_
