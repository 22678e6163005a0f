#include "internal/proxycore/prototest/prototest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/prototest/free_port_test.h"

namespace ostrel::proxycore::prototest {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "ostrel-proto-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  path_ = p ? fs::path(p) : fs::temp_directory_path();
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
  fs::path p = path_ / name;
  std::ofstream(p, std::ios::binary) << text;
  return p.string();
}

namespace {
template <class Proto>
std::uint16_t FreePort() {
  asio::io_context io;
  typename Proto::socket s(io, typename Proto::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}
}  // namespace

std::uint16_t FreeTcpPort() { return FreeLoopbackTcpPort(); }
// Free for UDP and TCP both (unbound and QUIC test servers bind both), and
// below the ephemeral range for the reason FreeLoopbackTcpPort gives.
std::uint16_t FreeUdpPort() {
  asio::io_context io;
  for (int tries = 0; tries < 200; ++tries) {
    const std::uint16_t port = FreeLoopbackTcpPort();
    boost::system::error_code ec;
    asio::ip::udp::socket s(io);
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
  return FreePort<asio::ip::udp>();
}

bool HasProgram(const std::string& name) {
  std::string cmd = "command -v " + name + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

Child::Child(std::vector<std::string> argv, const std::string& log) : log_(log) {
  pid_ = fork();
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    // Sockets of the engine under test must not stay open in the peer.
    ::close_range(3, ~0U, 0);
    setpgid(0, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

bool Child::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

bool Child::WaitTcp(std::uint16_t port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!running()) return false;
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    ErrorCode ec;
    s.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    usleep(20000);
  }
  return false;
}

std::string Child::Log() const {
  std::ifstream in(log_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::unique_ptr<Child> StartV2ray(const TempDir& dir, tree::Tree inbound, std::uint16_t port) {
  if (!HasProgram("v2ray")) return nullptr;
  inbound["listen"] = "127.0.0.1";
  inbound["port"] = port;
  tree::Tree config = {{"log", {{"loglevel", "warning"}}},
                       {"inbounds", tree::Tree::array({inbound})},
                       {"outbounds", tree::Tree::array({{{"protocol", "freedom"}}})}};
  std::string name = "v2ray-" + std::to_string(port);
  std::string file = dir.Write(name + ".json", config.dump(2));
  auto c = std::make_unique<Child>(std::vector<std::string>{"v2ray", "-config", file},
                                   (dir.path() / (name + ".log")).string());
  if (!c->WaitTcp(port)) {
    std::fprintf(stderr, "v2ray did not start:\n%s\n", c->Log().c_str());
    return nullptr;
  }
  return c;
}

Cert MakeCert(const TempDir& dir) {
  Cert c{(dir.path() / "cert.pem").string(), (dir.path() / "key.pem").string()};
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=proxy.test"
                    " -addext subjectAltName=DNS:proxy.test,IP:127.0.0.1 -keyout " +
                    c.key_path + " -out " + c.cert_path + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  return c;
}

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// --- HTTP server ---

struct HttpServer::Impl {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  std::thread thread;

  static Awaitable<void> Serve(asio::ip::tcp::socket s) {
    std::string data;
    char buf[16384];
    std::size_t head_end;
    for (;;) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) break;
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (ec) co_return;
      data.append(buf, n);
    }
    std::string head = data.substr(0, head_end);
    std::string body = data.substr(head_end + 4);
    std::string method = head.substr(0, head.find(' '));
    std::size_t p1 = head.find(' ') + 1;
    std::string path = head.substr(p1, head.find(' ', p1) - p1);
    std::size_t length = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos) length = std::stoul(head.substr(cl + 16));
    while (body.size() < length) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
      if (ec) co_return;
      body.append(buf, n);
    }
    std::string out;
    if (method == "GET" && path.starts_with("/bytes/")) {
      out = Pattern(std::stoul(path.substr(7)));
    } else if (method == "POST" && path == "/echo") {
      out = body;
    } else {
      std::string r = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      co_await asio::async_write(s, asio::buffer(r), kUseAwaitable);
      co_return;
    }
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(out.size()) +
                    "\r\nConnection: close\r\n\r\n" + out;
    co_await asio::async_write(s, asio::buffer(r), kUseAwaitable);
    ErrorCode ec;
    s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Wait for the client to close.
    (void)co_await s.async_read_some(asio::buffer(buf), kUseAwaitable);
  }

  Awaitable<void> Accept() {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(kUseAwaitable);
      if (ec) co_return;
      asio::co_spawn(io, Serve(std::move(s)), asio::detached);
    }
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
  asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Accept(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  impl_->io.stop();
  impl_->thread.join();
}

// --- UDP echo ---

struct UdpEcho::Impl {
  asio::io_context io;
  asio::ip::udp::socket sock{io};
  std::thread thread;
  Awaitable<void> Loop() {
    char buf[65536];
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (ec) co_return;
      co_await sock.async_send_to(asio::buffer(buf, n), from, kUseAwaitable);
    }
  }
};

UdpEcho::UdpEcho() : impl_(std::make_unique<Impl>()) {
  impl_->sock.open(asio::ip::udp::v4());
  impl_->sock.bind(asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  port_ = impl_->sock.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->Loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

UdpEcho::~UdpEcho() {
  impl_->io.stop();
  impl_->thread.join();
}

// --- context ---

void LogCollector::Write(adapter::Level, std::string_view text) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(text);
}

std::vector<std::string> LogCollector::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

struct TestContext::Manager : adapter::OutboundManager {
  adapter::Outbound* Find(std::string_view) const override { return nullptr; }
  std::vector<adapter::Outbound*> All() const override { return {}; }
  adapter::Outbound* Default() const override { return nullptr; }
};

struct TestContext::NullRouter : adapter::Router {
  void AppendTracker(std::shared_ptr<adapter::ConnectionTracker>) override {}
  std::vector<std::string> RuleTexts() const override { return {}; }
  Awaitable<void> RouteStream(adapter::StreamPtr client, adapter::Metadata) override {
    client->Close();
    co_return;
  }
  Awaitable<failure::Result<Connected>> ConnectStream(adapter::StreamPtr client, adapter::Metadata,
                                                      asio::const_buffer) override {
    client->Close();
    co_return std::unexpected(failure::Error{{}, "no router in tests", {}});
  }
  Awaitable<void> RoutePacket(adapter::PacketConnPtr client, adapter::Metadata,
                              std::chrono::steady_clock::duration) override {
    client->Close();
    co_return;
  }
};

TestContext::TestContext()
    : resolver_(adapter::NewSystemResolver()),
      log_factory_(std::make_shared<adapter::LogFactory>(adapter::Level::kDebug)),
      logs_(std::make_shared<LogCollector>()),
      manager_(std::make_unique<Manager>()),
      router_(std::make_unique<NullRouter>()) {
  log_factory_->AddWriter(logs_);
}

TestContext::~TestContext() = default;

adapter::OutboundManager& TestContext::outbounds() { return *manager_; }
adapter::Router& TestContext::router() { return *router_; }

failure::Result<adapter::OutboundPtr> TestContext::Create(const std::string& json) {
  OSTREL_TRY_ASSIGN(auto t, tree::ReadJSON(json));
  std::string type = t["type"].get<std::string>();
  std::string tag = t.contains("tag") ? t["tag"].get<std::string>() : type;
  const auto* e = registries_.outbound.Find(type);
  if (e == nullptr) return failure::Fail("unknown outbound type " + type);
  OSTREL_TRY_ASSIGN(auto o, e->decode(t, "outbounds[0]", registries_));
  return e->create(*this, *router_, log_factory_->NewLogger("outbound/" + type + "[" + tag + "]"), tag, o.value);
}

std::string NginxConf(const std::string& dir, const std::string& servers, const std::string& head,
                      int worker_connections) {
  return head + (head.empty() || head.back() == '\n' ? "" : "\n") + "worker_processes 1;\npid " + dir +
         "/nginx.pid;\nerror_log " + dir + "/nginx-error.log;\n" + "events { worker_connections " +
         std::to_string(worker_connections) + "; }\n" + "http {\n  access_log off;\n" +
         "  client_body_temp_path " + dir + ";\n  proxy_temp_path " + dir + ";\n" + "  fastcgi_temp_path " + dir +
         ";\n  uwsgi_temp_path " + dir + ";\n  scgi_temp_path " + dir + ";\n" + servers + "}\n";
}

std::string UnboundConf(const std::string& dir, int port, const std::vector<std::string>& local_data) {
  std::string conf = "server:\n  username: \"\"\n  chroot: \"\"\n  directory: \"" + dir +
                     "\"\n  pidfile: \"\"\n  use-syslog: no\n  logfile: \"\"\n  verbosity: 1\n"
                     "  do-daemonize: no\n  do-ip6: no\n  module-config: \"iterator\"\n"
                     "  interface: 127.0.0.1@" + std::to_string(port) + "\n  access-control: 127.0.0.0/8 allow\n"
                     "  local-zone: \"test.\" static\n";
  for (const auto& d : local_data) conf += "  local-data: \"" + d + "\"\n";
  return conf + "remote-control:\n  control-enable: no\n";
}

// --- client helpers ---

Awaitable<failure::Result<std::string>> HttpExchange(adapter::Stream& s, std::string request) {
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(request))) {
    co_return failure::Fail("write request: " + ec.message());
  }
  std::string data;
  std::vector<char> buf(32 * 1024);
  std::size_t want = std::string::npos;
  for (;;) {
    auto r = co_await s.ReadSome(asio::buffer(buf));
    if (r.ec == asio::error::eof) break;
    if (r.ec) co_return failure::Fail("read response: " + r.ec.message() + " (after " + std::to_string(data.size()) + " bytes)");
    data.append(buf.data(), r.n);
    if (want == std::string::npos) {
      auto he = data.find("\r\n\r\n");
      auto cl = data.find("Content-Length: ");
      if (he != std::string::npos && cl != std::string::npos && cl < he) want = he + 4 + std::stoul(data.substr(cl + 16));
    }
    if (data.size() >= want) break;
  }
  auto he = data.find("\r\n\r\n");
  if (he == std::string::npos) co_return failure::Fail("no response head in " + std::to_string(data.size()) + " bytes");
  if (!data.starts_with("HTTP/1.1 200")) co_return failure::Fail("status: " + data.substr(0, data.find("\r\n")));
  co_return data.substr(he + 4);
}

std::string GetRequest(std::size_t n) {
  return "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string EchoRequest(const std::string& body) {
  return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

failure::Status HttpRoundTrip(TestContext& ctx, adapter::Outbound& out, std::uint16_t http_port, std::size_t n,
                              const std::string& upload) {
  auto dest = adapter::Destination::FromHost("127.0.0.1", http_port);
  auto one = [&](std::string request) {
    return ctx.Run([&, request]() -> Awaitable<failure::Result<std::string>> {
      adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
      auto s = co_await out.DialStream(cc, dest);
      if (!s) co_return std::unexpected(s.error());
      auto r = co_await WithTimeout(HttpExchange(**s, request), std::chrono::seconds(10));
      (*s)->Close();
      if (!r) co_return failure::Fail("no answer within 10s");
      co_return *r;
    }());
  };
  auto body = one(GetRequest(n));
  if (!body) return failure::Fail("GET: " + body.error().message);
  if (*body != Pattern(n)) return failure::Fail("GET: " + std::to_string(body->size()) + " bytes differ from the pattern");
  auto echo = one(EchoRequest(upload));
  if (!echo) return failure::Fail("echo: " + echo.error().message);
  if (*echo != upload) {
    return failure::Fail("echo: " + std::to_string(echo->size()) + " bytes back for " + std::to_string(upload.size()));
  }
  return {};
}

namespace {

// Sends `request` and reads until the end with read sizes taken in turn
// from `sizes`; returns the body after the answer's head.
Awaitable<failure::Result<std::string>> ReadInSizes(adapter::Stream& s, std::string request,
                                                    std::vector<std::size_t> sizes) {
  if (ErrorCode ec = co_await s.WriteAll(asio::buffer(request))) co_return failure::Fail("write: " + ec.message());
  std::string data;
  std::vector<char> buf(*std::max_element(sizes.begin(), sizes.end()));
  for (std::size_t i = 0;; ++i) {
    std::size_t want = sizes[i % sizes.size()];
    auto r = co_await s.ReadSome(asio::buffer(buf.data(), want));
    if (r.ec == asio::error::eof) break;
    if (r.ec) co_return failure::Fail("read: " + r.ec.message() + " after " + std::to_string(data.size()) + " bytes");
    data.append(buf.data(), r.n);
  }
  auto head = data.find("\r\n\r\n");
  if (head == std::string::npos) co_return failure::Fail("no answer head in " + std::to_string(data.size()) + " bytes");
  co_return data.substr(head + 4);
}

}  // namespace

failure::Status GetInSizes(TestContext& ctx, adapter::Outbound& out, std::uint16_t http_port, std::size_t n,
                           std::vector<std::size_t> sizes) {
  OSTREL_TRY_ASSIGN(auto body, ctx.Run([&]() -> Awaitable<failure::Result<std::string>> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    auto s = co_await out.DialStream(cc, adapter::Destination::FromHost("127.0.0.1", http_port));
    if (!s) co_return std::unexpected(s.error());
    auto r = co_await ReadInSizes(**s, GetRequest(n), sizes);
    (*s)->Close();
    co_return r;
  }()));
  if (body != Pattern(n)) return failure::Fail(std::to_string(body.size()) + " bytes differ from the pattern");
  return {};
}

failure::Status UdpRoundTrip(TestContext& ctx, adapter::Outbound& out, std::uint16_t echo_port) {
  auto dest = adapter::Destination::FromHost("127.0.0.1", echo_port);
  return ctx.Run([&]() -> Awaitable<failure::Status> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    auto pc = co_await out.ListenPacket(cc, dest);
    if (!pc) co_return std::unexpected(pc.error());
    for (std::uint16_t id : {0x1234, 0x4321}) {
      std::string q = DnsQuery(id, "example.test");
      if (ErrorCode ec = co_await (*pc)->WriteTo(asio::buffer(q), dest)) co_return failure::Fail("write: " + ec.message());
      char buf[2048];
      auto r = co_await WithTimeout((*pc)->ReadFrom(asio::buffer(buf)), std::chrono::seconds(5));
      if (!r) co_return failure::Fail("no answer within 5s");
      if (r->ec) co_return failure::Fail("read: " + r->ec.message());
      if (r->from != dest) co_return failure::Fail("answer from " + r->from.String());
      if (std::string(buf, r->n) != q) co_return failure::Fail("answer differs from the query");
    }
    (*pc)->Close();
    co_return failure::Status{};
  }());
}

std::string DnsQuery(std::uint16_t id, const std::string& name) {
  std::string q;
  q.push_back(static_cast<char>(id >> 8));
  q.push_back(static_cast<char>(id));
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::size_t pos = 0;
  while (pos < name.size()) {
    std::size_t dot = name.find('.', pos);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<char>(dot - pos));
    q += name.substr(pos, dot - pos);
    pos = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

}  // namespace ostrel::proxycore::prototest
