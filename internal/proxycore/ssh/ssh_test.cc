#include "internal/proxycore/ssh/ssh.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/ssh/session.h"

namespace ostrel::proxycore::ssh {
namespace {

using prototest::TempDir;
using testing::Contains;
using testing::HasSubstr;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Output of a shell command (test set-up only).
std::string Output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Keys made with ssh-keygen once for the whole suite.
struct Keys {
  TempDir dir;
  std::string host_ed25519, host_rsa;          // private key files of the server
  std::string host_ed25519_pub, host_rsa_pub;  // their public lines
  std::string client_key;                      // authorized, encrypted with kPassphrase
  std::string client_pub;
  std::string stranger_key;                    // not authorized, no passphrase
  std::string stranger_pub;

  static constexpr const char* kPassphrase = "correct horse";

  Keys() {
    auto gen = [&](const std::string& name, const std::string& type, const std::string& pass) {
      std::string path = (dir.path() / name).string();
      std::string cmd = "ssh-keygen -q -t " + type + " -N '" + pass + "' -C test -f " + path + " >/dev/null 2>&1";
      EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
      return path;
    };
    host_ed25519 = gen("host_ed25519", "ed25519", "");
    host_rsa = gen("host_rsa", "rsa -b 2048", "");
    std::string c = gen("client", "ed25519", kPassphrase);
    std::string s = gen("stranger", "ed25519", "");
    host_ed25519_pub = Trim(Slurp(host_ed25519 + ".pub"));
    host_rsa_pub = Trim(Slurp(host_rsa + ".pub"));
    client_key = Slurp(c);
    client_pub = Trim(Slurp(c + ".pub"));
    stranger_key = Slurp(s);
    stranger_pub = Trim(Slurp(s + ".pub"));
  }
};

const Keys& TestKeys() {
  static Keys* keys = new Keys();
  return *keys;
}

// An OpenSSH server on 127.0.0.1 with a temp config, host keys and
// authorized key; root may log in with the client key (and, where the
// machine lets the test give sshd a shadow file of its own, with
// kRootPassword).
class Sshd {
 public:
  static constexpr const char* kRootPassword = "s3cret pass";

  struct Config {
    bool rsa_host_key = false;
    bool own_shadow = false;  // sshd sees root's password as kRootPassword
    std::uint16_t port = 0;
  };

  explicit Sshd(Config c) : port_(c.port != 0 ? c.port : prototest::FreeTcpPort()) {
    ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
    const Keys& k = TestKeys();
    std::string auth = dir_.Write("authorized_keys", k.client_pub + "\n");
    std::string conf = "Port " + std::to_string(port_) +
                       "\nListenAddress 127.0.0.1\nHostKey " + k.host_ed25519 + "\n" +
                       (c.rsa_host_key ? "HostKey " + k.host_rsa + "\n" : std::string()) +
                       "PidFile " + (dir_.path() / "sshd.pid").string() + "\nAuthorizedKeysFile " + auth +
                       "\nPermitRootLogin yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                       "UsePAM no\nStrictModes no\nAllowTcpForwarding yes\nMaxAuthTries 10\nLogLevel VERBOSE\n";
    std::string conf_path = dir_.Write("sshd_config", conf);
    std::vector<std::string> argv = {"/usr/sbin/sshd", "-D", "-e", "-f", conf_path};
    if (c.own_shadow) {
      std::string hash = Trim(Output("openssl passwd -6 -salt ostreltest '" + std::string(kRootPassword) + "'"));
      std::string shadow;
      std::istringstream in(Slurp("/etc/shadow"));
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("root:", 0) == 0) {
          auto end = line.find(':', 5);
          line = "root:" + hash + line.substr(end);
        }
        shadow += line + "\n";
      }
      std::string shadow_path = dir_.Write("shadow", shadow);
      argv = {"unshare", "-m", "sh", "-c",
              "mount --bind " + shadow_path + " /etc/shadow && exec /usr/sbin/sshd -D -e -f " + conf_path};
    }
    log_ = (dir_.path() / "sshd.log").string();
    child_ = std::make_unique<prototest::Child>(argv, log_);
    ready_ = child_->WaitTcp(port_);
  }

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  std::string Log() const { return child_->Log(); }
  // Logins the server accepted so far.
  int Logins() const {
    std::string log = Log();
    int n = 0;
    const std::string mark = " for root from ";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
  std::uint16_t port_;
  std::string log_;
  std::unique_ptr<prototest::Child> child_;
  bool ready_ = false;
};

tree::Tree BaseOptions(std::uint16_t port) {
  return tree::Tree{{"type", "ssh"}, {"tag", "ssh-out"}, {"server", "127.0.0.1"}, {"server_port", port},
                    {"user", "root"}, {"connect_timeout", "5s"}};
}

tree::Tree KeyOptions(std::uint16_t port) {
  tree::Tree t = BaseOptions(port);
  t["private_key"] = TestKeys().client_key;
  t["private_key_passphrase"] = Keys::kPassphrase;
  return t;
}

class SSHTest : public testing::Test {
 protected:
  void SetUp() override { RegisterOutbound(ctx_.mutable_registries()); }

  adapter::OutboundPtr Create(const tree::Tree& t) {
    auto o = ctx_.Create(tree::WriteJSON(t));
    EXPECT_TRUE(o.has_value()) << o.error().message;
    return o ? std::move(*o) : nullptr;
  }
  // One dial to the HTTP server; the failure text, or "" when it worked.
  std::string DialError(adapter::Outbound& out) {
    auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
    return ctx_.Run([&]() -> Awaitable<std::string> {
      adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
      auto s = co_await out.DialStream(cc, dest);
      if (!s) co_return s.error().message;
      (*s)->Close();
      co_return std::string();
    }());
  }

  prototest::TestContext ctx_;
  prototest::HttpServer http_;
};

TEST_F(SSHTest, ChannelsShareOneSession) {
  Sshd sshd({});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  tree::Tree t = KeyOptions(sshd.port());
  t["host_key"] = tree::Tree::array({TestKeys().stranger_pub, TestKeys().host_ed25519_pub});
  auto out = Create(t);
  ASSERT_TRUE(out);
  auto st = prototest::HttpRoundTrip(ctx_, *out, http_.port(), 300000, prototest::Pattern(200000));
  EXPECT_TRUE(st.has_value()) << st.error().message;

  // Two channels at once, each with its own bytes.
  auto dest = adapter::Destination::FromHost("127.0.0.1", http_.port());
  auto both = ctx_.Run([&]() -> Awaitable<std::string> {
    using namespace asio::experimental::awaitable_operators;
    adapter::ConnContext c1{co_await asio::this_coro::executor, nullptr, {}};
    adapter::ConnContext c2 = c1;
    auto [s1, s2] = co_await (out->DialStream(c1, dest) && out->DialStream(c2, dest));
    if (!s1 || !s2) co_return "dial failed";
    auto [b1, b2] = co_await (prototest::HttpExchange(**s1, prototest::EchoRequest("first")) &&
                              prototest::HttpExchange(**s2, prototest::GetRequest(70000)));
    if (!b1 || !b2) co_return "exchange failed";
    co_return *b1 + "|" + std::to_string(*b2 == prototest::Pattern(70000));
  }());
  EXPECT_EQ(both, "first|1");
  EXPECT_EQ(sshd.Logins(), 1) << sshd.Log();
  out->Close();
}

TEST_F(SSHTest, LoginFailuresAreClearAndLaterDialsWork) {
  Sshd sshd({});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  struct Case {
    const char* name;
    tree::Tree options;
    std::string want;
  };
  tree::Tree wrong_password = BaseOptions(sshd.port());
  wrong_password["password"] = "not the password";
  tree::Tree stranger = BaseOptions(sshd.port());
  stranger["private_key"] = TestKeys().stranger_key;
  tree::Tree wrong_passphrase = KeyOptions(sshd.port());
  wrong_passphrase["private_key_passphrase"] = "wrong";
  tree::Tree missing_file = BaseOptions(sshd.port());
  missing_file["private_key_path"] = "/nonexistent/key";
  std::string where = "127.0.0.1:" + std::to_string(sshd.port());
  const Case cases[] = {
      {"password", wrong_password, "ssh: " + where + " refused the login of user \"root\" (tried password)"},
      {"key", stranger, "ssh: " + where + " refused the login of user \"root\" (tried publickey)"},
      {"passphrase", wrong_passphrase, "ssh: private_key: not a private key, or the passphrase is wrong"},
      {"file", missing_file, "ssh: private_key_path \"/nonexistent/key\" cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Create(c.options);
    ASSERT_TRUE(out);
    EXPECT_EQ(DialError(*out), c.want);
    EXPECT_EQ(DialError(*out), c.want);  // tried again, not stuck
  }
  auto good = Create(KeyOptions(sshd.port()));
  ASSERT_TRUE(good);
  EXPECT_EQ(DialError(*good), "");
}

TEST_F(SSHTest, ServerDownThenUp) {
  std::uint16_t port = prototest::FreeTcpPort();
  auto out = Create(KeyOptions(port));
  ASSERT_TRUE(out);
  EXPECT_THAT(DialError(*out), HasSubstr("connection refused"));
  Sshd sshd({.port = port});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  EXPECT_EQ(DialError(*out), "");
}

TEST_F(SSHTest, HostKeyPinning) {
  Sshd sshd({.rsa_host_key = true});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  const Keys& k = TestKeys();
  std::string where = "127.0.0.1:" + std::to_string(sshd.port());
  struct Case {
    const char* name;
    std::vector<std::string> host_key;
    std::vector<std::string> algorithms;
    std::string want;  // "" for success, else a part of the failure
  };
  const Case cases[] = {
      {"ed25519 pinned", {k.host_ed25519_pub}, {}, ""},
      // The server has both keys; pinning the RSA one makes it show that one.
      {"rsa pinned", {k.host_rsa_pub}, {}, ""},
      {"known_hosts line", {"[127.0.0.1]:22 " + k.host_ed25519_pub}, {}, ""},
      {"other key", {k.stranger_pub}, {}, "ssh: host key of " + where + " (ssh-ed25519 SHA256:"},
      {"rsa pinned, ed25519 offered", {k.host_rsa_pub}, {"ssh-ed25519"}, "is not in host_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tree::Tree t = KeyOptions(sshd.port());
    t["host_key"] = c.host_key;
    if (!c.algorithms.empty()) t["host_key_algorithms"] = c.algorithms;
    auto out = Create(t);
    ASSERT_TRUE(out);
    std::string err = DialError(*out);
    if (c.want.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_THAT(err, HasSubstr(c.want));
    }
  }
  // Nothing pinned: the server's key is taken, and the log names it.
  auto out = Create(KeyOptions(sshd.port()));
  ASSERT_TRUE(out);
  EXPECT_EQ(DialError(*out), "");
  EXPECT_THAT(ctx_.logs()->Lines(),
              Contains(HasSubstr("no host_key set: accepting the host key of " + where + " (ssh-ed25519 SHA256:")));
}

TEST_F(SSHTest, PasswordLogin) {
  if (!prototest::HasProgram("unshare") || std::system("unshare -m true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "no mount namespace for a private shadow file";
  }
  Sshd sshd({.own_shadow = true});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  tree::Tree t = BaseOptions(sshd.port());
  t["password"] = Sshd::kRootPassword;
  auto out = Create(t);
  ASSERT_TRUE(out);
  auto st = prototest::HttpRoundTrip(ctx_, *out, http_.port(), 1000, "over a password login");
  EXPECT_TRUE(st.has_value()) << st.error().message << "\n" << sshd.Log();
}

// A dialer whose streams are no plain TCP sockets (as through a detour), so
// the session runs over a socket pair; it can cut its last connection.
class LayeredDialer final : public adapter::Dialer {
 public:
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination& dest) override {
    auto addr = netaddr::Addr::Parse("127.0.0.1");
    netaddr::Addr one[] = {*addr};
    auto r = co_await adapter::ConnectTCP(ctx.executor, one, dest.port, std::chrono::seconds(5));
    if (!r) co_return r;
    last_fd_ = (*r)->TcpSocket()->native_handle();
    co_return std::make_unique<adapter::WrapperStream>(std::move(*r));
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext&,
                                                                  const adapter::Destination&) override {
    co_return failure::Fail("no UDP");
  }
  failure::Status Start(adapter::StartStage, adapter::StartScope&) override { return {}; }
  void Cut() { ::shutdown(last_fd_, SHUT_RDWR); }

 private:
  int last_fd_ = -1;
};

TEST(SSHSessionTest, ReconnectsAfterTheConnectionBreaks) {
  Sshd sshd({});
  ASSERT_TRUE(sshd.ready()) << sshd.Log();
  prototest::HttpServer http;
  auto o = DecodeOptions(KeyOptions(sshd.port()), "outbounds[0]");
  ASSERT_TRUE(o.has_value()) << o.error().message;
  asio::io_context io;
  auto dialer = std::make_unique<LayeredDialer>();
  LayeredDialer* raw = dialer.get();
  Session session(*o, std::move(dialer));
  auto dest = adapter::Destination::FromHost("127.0.0.1", http.port());

  auto run = [&](auto op) {
    std::optional<std::string> out;
    asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, std::string v) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          v = std::string("exception: ") + x.what();
        }
      }
      out = std::move(v);
    });
    io.restart();
    while (!out && io.run_one_for(std::chrono::seconds(20)) > 0) {
    }
    return out.value_or("timed out");
  };
  auto exchange = [&]() -> Awaitable<std::string> {
    adapter::ConnContext cc{io.get_executor(), nullptr, {}};
    auto s = co_await session.Dial(cc, dest);
    if (!s) co_return "dial: " + s.error().message;
    auto body = co_await prototest::HttpExchange(**s, prototest::EchoRequest("through the pair"));
    co_return body ? *body : "exchange: " + body.error().message;
  };
  EXPECT_EQ(run(exchange()), "through the pair");

  // A channel open while the connection breaks fails; the next dial logs in again.
  auto broken = run([&]() -> Awaitable<std::string> {
    adapter::ConnContext cc{io.get_executor(), nullptr, {}};
    auto s = co_await session.Dial(cc, dest);
    if (!s) co_return "dial: " + s.error().message;
    raw->Cut();
    char buf[16];
    auto r = co_await (*s)->ReadSome(asio::buffer(buf));
    co_return r.ec.message();
  }());
  EXPECT_EQ(broken, ErrorCode(asio::error::connection_reset).message());
  EXPECT_EQ(run(exchange()), "through the pair");
  EXPECT_EQ(sshd.Logins(), 2) << sshd.Log();
  session.Close();
  EXPECT_THAT(run(exchange()), HasSubstr("ssh: outbound closed"));
}

TEST(SSHDecodeTest, Options) {
  const Keys& k = TestKeys();
  struct Case {
    tree::Tree object;
    std::string error;  // "" for success
  };
  auto base = [] { return tree::Tree{{"type", "ssh"}, {"server", "h.test"}, {"server_port", 22}, {"user", "u"}}; };
  auto with = [&](const char* key, tree::Tree v) {
    tree::Tree t = base();
    t[key] = std::move(v);
    return t;
  };
  tree::Tree both = with("private_key", k.client_key);
  both["private_key_path"] = "/k";
  const Case cases[] = {
      {with("password", "p"), ""},
      {with("host_key", k.host_ed25519_pub), ""},
      {with("host_key", tree::Tree::array({k.host_rsa_pub, "bad"})), "outbounds[0].host_key[1]: not an SSH public key"},
      {with("host_key_algorithms", tree::Tree::object()),
       "outbounds[0].host_key_algorithms: cannot read map as a string or a list of strings"},
      {with("tls", tree::Tree{{"enabled", true}}), "outbounds[0].tls: unknown field"},
      {with("password", tree::Tree::array({"p"})), "outbounds[0].password: cannot read list as a string"},
      {both, "outbounds[0].private_key_path: private_key is given already"},
      {tree::Tree{{"type", "ssh"}, {"server_port", 22}}, "outbounds[0].server: missing server address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(tree::WriteJSON(c.object).substr(0, 120));
    auto o = DecodeOptions(c.object, "outbounds[0]");
    if (c.error.empty()) {
      EXPECT_TRUE(o.has_value()) << o.error().message;
    } else {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error().message, c.error);
    }
  }
  auto o = DecodeOptions(with("host_key", k.host_ed25519_pub), "outbounds[0]");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->host_key, std::vector<std::string>{k.host_ed25519_pub});
  EXPECT_EQ(o->dial.connect_timeout, std::chrono::seconds(5));
}

}  // namespace
}  // namespace ostrel::proxycore::ssh
