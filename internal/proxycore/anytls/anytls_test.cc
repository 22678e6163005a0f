// AnyTLS: the padding scheme and the idle pool as tables, and sessions
// against a small AnyTLS server written here from the protocol's
// description (no Debian package speaks it) behind nginx's stream module,
// which terminates TLS with the test certificate.

#include "internal/proxycore/anytls/anytls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/prototest/loopback_server_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/version/version.h"

namespace ostrel::proxycore::anytls {
namespace {

using Bytes = std::vector<std::uint8_t>;
using prototest::RecvAll;
using prototest::SendAll;

TEST(PaddingSchemeTest, DefaultSchemeAndItsMd5) {
  auto p = PaddingScheme::Parse(PaddingScheme::kDefault);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->stop(), 8u);
  // printf %s "<the default text>" | md5sum
  EXPECT_EQ(p->md5(), "75cff2ad89aadf5e257059ee571ebe11");
  ASSERT_EQ(p->Steps(0).size(), 1u);
  EXPECT_EQ(p->Steps(0)[0].min, 30u);
  EXPECT_EQ(p->Steps(2).size(), 9u);
  EXPECT_TRUE(p->Steps(2)[1].check);
  EXPECT_TRUE(p->Steps(8).empty());
}

TEST(PaddingSchemeTest, ShapeCutsFillsAndStops) {
  auto p = PaddingScheme::Parse(PaddingScheme::kDefault);
  ASSERT_TRUE(p);
  auto min = [](PaddingScheme::Step s) { return s.min; };
  struct Case {
    std::uint32_t packet;
    std::size_t data;
    std::vector<std::size_t> sizes;
  } cases[] = {
      // 400, then 500 twice; the last holds 100 bytes and a Waste frame.
      {2, 1000, {400, 500, 500}},
      // Filled to 400, then the check mark ends the packet.
      {2, 50, {400}},
      // Nine bytes hold no Waste frame with 5 bytes of data; the next step
      // is all filler.
      {3, 5, {5, 500}},
      // More data than the steps: the rest goes as it is.
      {4, 1700, {500, 1200}},
      // Past "stop": as it is.
      {8, 77, {77}},
  };
  for (const auto& c : cases) {
    Bytes data(c.data, 0xEE);
    auto parts = p->Shape(c.packet, data, min);
    std::vector<std::size_t> sizes;
    std::size_t payload = 0;
    for (const auto& w : parts) {
      sizes.push_back(w.size());
      payload += std::count(w.begin(), w.end(), 0xEE);
    }
    EXPECT_EQ(sizes, c.sizes) << "packet " << c.packet << ", " << c.data << " bytes";
    EXPECT_EQ(payload, c.data) << "packet " << c.packet;
  }
  // The filler is a Waste frame: command 0, stream 0, its length.
  auto parts = p->Shape(2, Bytes(50, 0xEE), min);
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(Bytes(parts[0].begin() + 50, parts[0].begin() + 57), (Bytes{0, 0, 0, 0, 0, 0x01, 0x57}));
}

TEST(PaddingSchemeTest, UnreadableSchemes) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"0=30-30", "padding scheme: no \"stop\" line"},
      {"stop=2\n1=500-100", "padding scheme: cannot read \"1=500-100\""},
      {"stop=2\n1=a-b", "padding scheme: cannot read \"1=a-b\""},
      {"stop=2\nnothing", "padding scheme: cannot read \"nothing\""},
  };
  for (const auto& c : cases) {
    auto p = PaddingScheme::Parse(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message, c.error);
  }
}

TEST(FrameTest, SynOfStreamOne) {
  Bytes f;
  AppendFrame(f, Cmd::kSyn, 1);
  EXPECT_EQ(f, (Bytes{0x01, 0, 0, 0, 1, 0, 0}));
}

TEST(IdlePoolTest, NewestFirstAndExpiryKeepsTheNewest) {
  struct S {
    int id;
  };
  using Clock = std::chrono::steady_clock;
  Clock::time_point t0{};
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  IdlePool<S> pool;
  for (int i = 1; i <= 4; ++i) pool.Put(std::make_shared<S>(S{i}), static_cast<std::uint64_t>(i), at(i * 10));
  auto all = [](const S&) { return true; };
  EXPECT_EQ(pool.Take(all)->id, 4);
  pool.Put(std::make_shared<S>(S{4}), 4, at(40));
  // At 75 s with a 40 s timeout, sessions 1 to 3 (idle since 10, 20 and
  // 30 s) have expired; min_idle 3 keeps 2 and 3 among the newest three.
  auto gone = pool.Expire(at(75), std::chrono::seconds(40), 3);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]->id, 1);
  gone = pool.Expire(at(75), std::chrono::seconds(40), 0);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.Take([](const S& s) { return s.id != 4; }), nullptr);
}

// --- a blocking AnyTLS server behind nginx ---

class TestServer {

 public:
  explicit TestServer(std::string password, std::string new_scheme = "")
      : password_(std::move(password)), new_scheme_(std::move(new_scheme)) {}
  std::uint16_t port() const { return server_.port(); }
  // The Settings text of every authenticated session, and the streams.
  std::vector<std::string> settings() {
    std::lock_guard lock(mu_);
    return settings_;
  }
  int streams() {
    std::lock_guard lock(mu_);
    return streams_;
  }

 private:
  static Bytes Frame(Cmd cmd, std::uint32_t id, const Bytes& data = {}) {
    Bytes f = {static_cast<std::uint8_t>(cmd), static_cast<std::uint8_t>(id >> 24), static_cast<std::uint8_t>(id >> 16),
               static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id),
               static_cast<std::uint8_t>(data.size() >> 8), static_cast<std::uint8_t>(data.size())};
    f.insert(f.end(), data.begin(), data.end());
    return f;
  }

  void Serve(int fd) {
    std::uint8_t auth[34];
    if (!RecvAll(fd, auth, sizeof auth)) return;
    auto want = cipher::Sha256(cipher::View(password_));
    if (!std::equal(want.begin(), want.end(), auth)) return;  // a real server may fall back to a web site
    Bytes pad(wire::GetU16(auth + 32));
    if (!RecvAll(fd, pad.data(), pad.size())) return;
    std::mutex write_mu;
    auto write = [&](const Bytes& b) {
      std::lock_guard lock(write_mu);
      return SendAll(fd, b);
    };
    std::map<std::uint32_t, int> targets;
    std::vector<std::thread> backs;
    bool first = true;
    for (;;) {
      std::uint8_t h[7];
      if (!RecvAll(fd, h, 7)) break;
      Bytes data(wire::GetU16(h + 5));
      if (!RecvAll(fd, data.data(), data.size())) break;
      auto cmd = static_cast<Cmd>(h[0]);
      std::uint32_t id = (std::uint32_t{h[1]} << 24) | (std::uint32_t{h[2]} << 16) | (std::uint32_t{h[3]} << 8) | h[4];
      if (first) {
        first = false;
        if (cmd != Cmd::kSettings) break;  // Settings must open the session
        std::lock_guard lock(mu_);
        settings_.emplace_back(data.begin(), data.end());
        if (!write(Frame(Cmd::kServerSettings, 0, {'v', '=', '2'}))) break;
        if (!new_scheme_.empty() && !write(Frame(Cmd::kUpdatePaddingScheme, 0, Bytes(new_scheme_.begin(), new_scheme_.end())))) break;
        continue;
      }
      if (cmd == Cmd::kSyn) {
        targets[id] = -1;
        std::lock_guard lock(mu_);
        ++streams_;
      } else if (cmd == Cmd::kPsh && targets.count(id) && targets[id] == -1) {
        // The first PSH: the target as a SOCKS address (IPv4 here).
        if (data.size() < 7 || data[0] != 1) break;
        std::uint16_t port = wire::GetU16(data.data() + 5);
        int t = prototest::ConnectLoopback(port);
        if (t < 0) {
          (void)write(Frame(Cmd::kSynAck, id, {'r', 'e', 'f', 'u', 's', 'e', 'd'}));
          targets.erase(id);
          continue;
        }
        targets[id] = t;
        (void)write(Frame(Cmd::kSynAck, id));
        if (data.size() > 7) SendAll(t, Bytes(data.begin() + 7, data.end()));
        backs.emplace_back([t, id, &write] {
          Bytes buf(8000);
          for (;;) {
            ssize_t n = ::recv(t, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (!write(Frame(Cmd::kPsh, id, Bytes(buf.begin(), buf.begin() + n)))) break;
          }
          (void)write(Frame(Cmd::kFin, id));
        });
      } else if (cmd == Cmd::kPsh && targets.count(id)) {
        SendAll(targets[id], data);
      } else if (cmd == Cmd::kFin && targets.count(id)) {
        ::shutdown(targets[id], SHUT_RDWR);
      }
    }
    for (auto& [id, t] : targets) {
      if (t >= 0) ::shutdown(t, SHUT_RDWR);
    }
    for (auto& t : backs) t.join();
    for (auto& [id, t] : targets) {
      if (t >= 0) ::close(t);
    }
  }

  std::string password_, new_scheme_;
  std::mutex mu_;
  std::vector<std::string> settings_;
  int streams_ = 0;
  prototest::LoopbackServer server_{[this](int fd) { Serve(fd); }};
};

class AnyTlsTest : public ::testing::Test {
 protected:
  static constexpr char kStreamModule[] = "/usr/lib/nginx/modules/ngx_stream_module.so";

  void SetUp() override {
    if (!prototest::HasProgram("nginx") || !std::filesystem::exists(kStreamModule)) {
      GTEST_SKIP() << "nginx with its stream module (libnginx-mod-stream) missing";
    }
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
    RegisterOutbound(ctx_.mutable_registries());
  }

  // nginx terminating TLS in front of `backend`; returns the TLS port.
  std::uint16_t StartTls(std::uint16_t backend) {
    std::uint16_t port = prototest::FreeTcpPort();
    std::string d = dir_.path().string();
    std::string head = std::string("load_module ") + kStreamModule + ";\nstream {\n  server {\n    listen 127.0.0.1:" +
                       std::to_string(port) + " ssl;\n    ssl_certificate " + cert_.cert_path +
                       ";\n    ssl_certificate_key " + cert_.key_path + ";\n    proxy_pass 127.0.0.1:" +
                       std::to_string(backend) + ";\n  }\n}\n";
    std::string conf = dir_.Write("nginx.conf", prototest::NginxConf(d, "", head));
    nginx_ = std::make_unique<prototest::Child>(
        std::vector<std::string>{"nginx", "-c", conf, "-p", d, "-g", "daemon off;"}, d + "/nginx.log");
    EXPECT_TRUE(nginx_->WaitTcp(port)) << nginx_->Log();
    return port;
  }

  // Runs `op` until it is done; the sessions' read loops stay behind.
  template <class T>
  T RunOp(Awaitable<T> op) {
    std::optional<T> out;
    asio::co_spawn(ctx_.io(), std::move(op), [&](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out = std::move(v);
    });
    ctx_.io().restart();
    while (!out && ctx_.io().run_one()) {
    }
    return std::move(*out);
  }

  // One stream each: a GET of `n` pattern bytes, then an echo of `upload`.
  failure::Status Exchange(adapter::Outbound& out, std::size_t n, const std::string& upload) {
    return RunOp([&]() -> Awaitable<failure::Status> {
      adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
      auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
      for (int i = 0; i < 2; ++i) {
        std::string want = i == 0 ? prototest::Pattern(n) : upload;
        std::string req = i == 0 ? prototest::GetRequest(n) : prototest::EchoRequest(upload);
        auto s = co_await out.DialStream(cc, dest);
        if (!s) co_return std::unexpected(s.error());
        auto body = co_await prototest::HttpExchange(**s, req);
        (*s)->Close();
        if (!body) co_return std::unexpected(body.error());
        if (*body != want) co_return failure::Fail(std::to_string(body->size()) + " bytes differ");
      }
      co_return failure::Status{};
    }());
  }

  std::string Json(std::uint16_t port, const std::string& password) {
    return R"({"type":"anytls","tag":"at","server":"127.0.0.1","server_port":)" + std::to_string(port) +
           R"(,"password":")" + password + R"(","tls":{"enabled":true,"server_name":"proxy.test","certificate_path":")" +
           cert_.cert_path + "\"}}";
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::HttpServer http_;
  prototest::TestContext ctx_;
  std::unique_ptr<prototest::Child> nginx_;
};

TEST_F(AnyTlsTest, StreamsReuseOneSession) {
  TestServer server("at-pw");
  std::uint16_t port = StartTls(server.port());
  auto out = ctx_.Create(Json(port, "at-pw"));
  ASSERT_TRUE(out) << out.error().message;
  // The second download passes the stream's buffer limit.
  for (std::size_t n : {300000, 3 << 20}) {
    auto s = Exchange(**out, n, prototest::Pattern(70000));
    ASSERT_TRUE(s) << s.error().message;
  }
  // Four streams, one after another, on one session.
  EXPECT_EQ(server.streams(), 4);
  ASSERT_EQ(server.settings().size(), 1u);
  EXPECT_EQ(server.settings()[0], "v=2\nclient=ostrel/" + std::string(version::kVersion.substr(1)) +
                                      "\npadding-md5=75cff2ad89aadf5e257059ee571ebe11");
}

TEST_F(AnyTlsTest, ServerPaddingSchemeAppliesToLaterSessions) {
  const std::string scheme = "stop=2\n0=10-10\n1=50-60";
  TestServer server("at-pw", scheme);
  std::uint16_t port = StartTls(server.port());
  auto out = ctx_.Create(Json(port, "at-pw"));
  ASSERT_TRUE(out) << out.error().message;
  // Two streams open at once need two sessions.
  auto r = RunOp([&]() -> Awaitable<failure::Status> {
    adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
    auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
    auto a = co_await (*out)->DialStream(cc, dest);
    if (!a) co_return std::unexpected(a.error());
    auto body = co_await prototest::HttpExchange(**a, prototest::GetRequest(10));  // the update arrives meanwhile
    if (!body) co_return std::unexpected(body.error());
    // `a` is still open: a second session.
    auto b = co_await (*out)->DialStream(cc, dest);
    if (!b) co_return std::unexpected(b.error());
    auto body2 = co_await prototest::HttpExchange(**b, prototest::GetRequest(10));
    if (!body2) co_return std::unexpected(body2.error());
    (*a)->Close();
    (*b)->Close();
    co_return failure::Status{};
  }());
  ASSERT_TRUE(r) << r.error().message;
  auto s = server.settings();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_NE(s[0].find("padding-md5=75cff2ad89aadf5e257059ee571ebe11"), std::string::npos);
  // printf 'stop=2\n0=10-10\n1=50-60' | md5sum
  EXPECT_NE(s[1].find("padding-md5=1dd3cc2985163b5770a1864cf2a09c52"), std::string::npos) << s[1];
}

TEST_F(AnyTlsTest, WrongPasswordFailsTheFirstRead) {
  TestServer server("right");
  std::uint16_t port = StartTls(server.port());
  auto out = ctx_.Create(Json(port, "wrong"));
  ASSERT_TRUE(out);
  auto s = Exchange(**out, 10, "x");
  ASSERT_FALSE(s);
  // The session may be gone before the request is written or only while it waits for the answer.
  EXPECT_NE(s.error().message.find(
                ": the server closed the connection without answering (wrong password, method or uuid?)"),
            std::string::npos)
      << s.error().message;
  EXPECT_TRUE(server.settings().empty());
}

TEST(AnyTlsOptionsTest, Refusals) {
  prototest::TestContext ctx;
  RegisterOutbound(ctx.mutable_registries());
  std::string head = R"({"type":"anytls","server":"h","server_port":1,)";
  struct Case {
    std::string json, error;
  } cases[] = {
      {head + R"("tls":{"enabled":true}})", "outbounds[0].password: anytls needs a password"},
      {head + R"("password":"p"})", "outbounds[0].tls: anytls runs over TLS (\"enabled\": true)"},
      {head + R"("password":"p","idle_session_timeout":"soon","tls":{"enabled":true}})",
       "outbounds[0].idle_session_timeout: "},
      {head + R"("password":"p","min_idle_session":-1,"tls":{"enabled":true}})",
       "outbounds[0].min_idle_session: must not be negative"},
  };
  for (const auto& c : cases) {
    auto r = ctx.Create(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
  }
}

}  // namespace
}  // namespace ostrel::proxycore::anytls
