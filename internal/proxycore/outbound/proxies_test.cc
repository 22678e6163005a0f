// The "socks" and "http" outbounds against real servers on loopback:
// curl through the core's mixed inbound, out through dante, microsocks and
// tinyproxy (plain and behind TLS), and UDP through a SOCKS5 association.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/proxycore/outbound/peers_test.h"
#include "internal/proxycore/outbound/register.h"
#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::proxycore {
namespace {

using nlohmann::json;
using peers::Curl;
using peers::Loopback;
using testenv::Core;
using testing::HasSubstr;

std::string Doc(int mixed_port, json outbounds, json rules, std::string final_tag) {
  return testenv::Doc(json::array({testenv::Mixed("mixed-in", mixed_port)}), outbounds, rules, final_tag);
}

json Server(const char* type, const char* tag, int port, json extra = json::object()) {
  json o = {{"type", type}, {"tag", tag}, {"server", "127.0.0.1"}, {"server_port", port}};
  for (auto& [k, v] : extra.items()) o[k] = v;
  return o;
}

TEST(ProxyOutboundTest, CurlThroughSocksAndHttpServers) {
  auto dir = testenv::TempDir();
  int dante_port = testenv::FreePort(), tiny_port = testenv::FreePort(), micro_port = testenv::FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  auto tiny = peers::StartTinyproxy(dir, tiny_port, "alice", "s3cret");
  ASSERT_TRUE(tiny->ok) << tiny->Log();
  auto micro = peers::StartMicrosocks(dir, micro_port, "bob", "hunter2");
  ASSERT_TRUE(micro->ok) << micro->Log();
  prototest::TempDir cert_dir;
  auto cert = prototest::MakeCert(cert_dir);
  ASSERT_FALSE(cert.cert_path.empty());
  peers::TlsFront tiny_tls(cert.cert_path, cert.key_path, tiny_port);
  peers::TlsFront dante_tls(cert.cert_path, cert.key_path, dante_port);
  json tls = {{"enabled", true}, {"server_name", "proxy.test"}, {"certificate_path", cert.cert_path}};

  // dante speaks SOCKS4 but not 4a: the core's own SOCKS inbound, in a
  // second instance, serves that case.
  int socks4a_port = testenv::FreePort();
  json socks_in = {{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"}, {"listen_port", socks4a_port}};
  Core socks4a_server(json({{"inbounds", {socks_in}}, {"outbounds", {{{"type", "direct"}, {"tag", "DIRECT"}}}}}).dump());
  ASSERT_TRUE(socks4a_server.ok()) << socks4a_server.error;

  const std::vector<std::string> tags = {"dante5", "core4a", "dante4", "micro", "micro-bad", "micro-none",
                                         "tiny",   "tiny-bad", "tiny-tls", "dante-tls"};
  testenv::HttpServer server({"127.0.0.1"}, static_cast<int>(tags.size()));
  json outs = json::array({
      Server("socks", "dante5", dante_port),
      Server("socks", "core4a", socks4a_port, {{"version", "4a"}}),
      Server("socks", "dante4", dante_port, {{"version", "4"}}),
      Server("socks", "micro", micro_port, {{"version", "5"}, {"username", "bob"}, {"password", "hunter2"}}),
      Server("socks", "micro-bad", micro_port, {{"username", "bob"}, {"password", "wrong"}}),
      Server("socks", "micro-none", micro_port),
      Server("http", "tiny", tiny_port, {{"username", "alice"}, {"password", "s3cret"}}),
      Server("http", "tiny-bad", tiny_port, {{"username", "alice"}, {"password", "nope"}}),
      Server("http", "tiny-tls", tiny_tls.port(), {{"username", "alice"}, {"password", "s3cret"}, {"tls", tls}}),
      Server("socks", "dante-tls", dante_tls.port(), {{"tls", tls}}),
  });
  // Each outbound gets the connections to one port of the HTTP server;
  // a closed port goes to dante too.
  int closed_port = testenv::FreePort();
  json rules = json::array({{{"port", closed_port}, {"action", "route"}, {"outbound", "dante5"}}});
  std::map<std::string, int> port_of;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    port_of[tags[i]] = server.port(static_cast<int>(i));
    rules.push_back({{"port", port_of[tags[i]]}, {"action", "route"}, {"outbound", tags[i]}});
  }
  int mixed = testenv::FreePort();
  Core core(Doc(mixed, outs, rules, "DIRECT"));
  ASSERT_TRUE(core.ok()) << core.error;

  struct Case {
    const char* name;
    std::string tag;
    const char* host;  // sent to the outbound as it is: names travel to the server
    const char* error;  // nullptr: the transfer works
    int port = 0;       // 0: the tag's port
  };
  const Case cases[] = {
      {"socks5, server resolves the name", "dante5", "localhost", nullptr},
      {"socks4a, server resolves the name", "core4a", "localhost", nullptr},
      {"socks4, name resolved here", "dante4", "localhost", nullptr},
      {"socks5 with username and password", "micro", "127.0.0.1", nullptr},
      {"socks5 wrong password", "micro-bad", "127.0.0.1", "username/password authentication failed"},
      {"socks5 without the password the server wants", "micro-none", "127.0.0.1",
       "the server requires authentication and no username is set"},
      {"a failed login leaves the next one working", "micro", "127.0.0.1", nullptr},
      {"http CONNECT with Basic authentication", "tiny", "127.0.0.1", nullptr},
      {"http wrong password", "tiny-bad", "127.0.0.1", ": 401"},
      {"http again after a refused login", "tiny", "127.0.0.1", nullptr},
      {"http proxy behind TLS", "tiny-tls", "127.0.0.1", nullptr},
      {"socks5 server behind TLS", "dante-tls", "localhost", nullptr},
      {"target refuses the server's connect", "dante5", "127.0.0.1", "connection refused (5)", closed_port},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    int port = c.port != 0 ? c.port : port_of.at(c.tag);
    auto r = Curl({"--socks5-hostname", Loopback(mixed),
                   "http://" + std::string(c.host) + ":" + std::to_string(port) + "/bytes/100000"});
    ASSERT_TRUE(core.WaitIdle()) << c.name;
    auto closed = core.tracker->Closed();
    ASSERT_EQ(closed.size(), seen + 1) << c.name;
    seen = closed.size();
    const auto& conn = closed.back();
    EXPECT_EQ(conn.outbound, c.tag) << c.name;
    if (c.error == nullptr) {
      EXPECT_EQ(r.code, 0) << c.name << ": " << r.err << conn.error;
      EXPECT_EQ(r.http, 200) << c.name;
      EXPECT_EQ(r.size_download, 100000) << c.name;
      EXPECT_EQ(conn.error, "") << c.name;
    } else {
      EXPECT_NE(r.code, 0) << c.name;
      EXPECT_THAT(conn.error, HasSubstr(c.error)) << c.name;
    }
  }
  // The failures name the server they came from.
  auto closed = core.tracker->Closed();
  EXPECT_EQ(closed[4].error, "socks5 handshake with 127.0.0.1:" + std::to_string(micro_port) +
                                 ": username/password authentication failed");
  EXPECT_THAT(closed[8].error, HasSubstr("http proxy 127.0.0.1:" + std::to_string(tiny_port) + ": CONNECT 127.0.0.1:"));
  // The 4a request carried the name to the server.
  ASSERT_TRUE(socks4a_server.WaitIdle());
  auto served = socks4a_server.tracker->Closed();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].metadata.domain, "localhost");
  std::filesystem::remove_all(dir);
}

// A UDP ASSOCIATE through the socks outbound to dante, with a UDP echo
// behind it: a SOCKS5 client on the mixed inbound, datagrams both ways.
TEST(ProxyOutboundTest, UdpThroughDante) {
  auto dir = testenv::TempDir();
  int dante_port = testenv::FreePort();
  auto dante = peers::StartDante(dir, dante_port);
  ASSERT_TRUE(dante->ok) << dante->Log();
  prototest::UdpEcho echo;
  int mixed = testenv::FreePort();
  Core core(Doc(mixed, json::array({Server("socks", "dante", dante_port)}), json::array(), "dante"));
  ASSERT_TRUE(core.ok()) << core.error;

  asio::io_context io;
  asio::ip::tcp::socket ctl(io);
  auto relay = testenv::Socks5Associate(ctl, mixed);
  ASSERT_TRUE(relay.has_value());

  asio::ip::udp::socket client(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  ::timeval tv{5, 0};
  setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  unsigned short echo_port = echo.port();
  for (int round = 0; round < 3; ++round) {
    std::string payload = "datagram through dante " + std::to_string(round);
    client.send_to(asio::buffer(testenv::Socks5Datagram(echo_port, payload)), *relay);
    std::uint8_t in[2048];
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    std::size_t n = client.receive_from(asio::buffer(in), from, 0, ec);
    ASSERT_FALSE(ec) << "round " << round << ": " << ec.message() << "\n" << dante->Log();
    ASSERT_GE(n, 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in) + 10, n - 10), payload);
    EXPECT_EQ((in[8] << 8) | in[9], echo_port) << "the reply names the echo server";
  }
  auto live = core.tracker->Live();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].metadata.network, adapter::Network::kUDP);
  EXPECT_EQ(live[0].chain, std::vector<std::string>{"dante"});
  ctl.close();
  EXPECT_TRUE(core.WaitIdle());
  std::filesystem::remove_all(dir);
}

// A SOCKS5 server played by the test: it answers the association with an
// unspecified relay address, sends one datagram from a stranger and one
// from the relay, then ends the control connection.
TEST(ProxyOutboundTest, UdpAssociationFollowsItsControlConnection) {
  asio::io_context sio;
  asio::ip::tcp::acceptor acceptor(sio, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket relay(sio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket stranger(sio, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string got_header, got_payload, server_error;
  std::thread server([&] {
    try {
      asio::ip::tcp::socket s = acceptor.accept();
      std::uint8_t hello[3];
      asio::read(s, asio::buffer(hello));
      std::uint8_t choice[] = {5, 0};
      asio::write(s, asio::buffer(choice));
      std::uint8_t req[10];
      asio::read(s, asio::buffer(req));
      if (req[1] != 3) throw std::runtime_error("not UDP ASSOCIATE");
      unsigned short rp = relay.local_endpoint().port();
      std::uint8_t rep[] = {5, 0, 0, 1, 0, 0, 0, 0, static_cast<std::uint8_t>(rp >> 8), static_cast<std::uint8_t>(rp)};
      asio::write(s, asio::buffer(rep));
      std::uint8_t in[2048];
      asio::ip::udp::endpoint from;
      std::size_t n = relay.receive_from(asio::buffer(in), from);
      got_header.assign(reinterpret_cast<char*>(in), 10);
      got_payload.assign(reinterpret_cast<char*>(in) + 10, n - 10);
      std::string spoof("\0\0\0\1\1\2\3\4\0\x35spoof", 15);
      stranger.send_to(asio::buffer(spoof), from);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string real("\0\0\0\1\1\2\3\4\0\x35real", 14);
      relay.send_to(asio::buffer(real), from);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      s.close();
    } catch (const std::exception& e) {
      server_error = e.what();
    }
  });

  prototest::TestContext ctx;
  outbound::RegisterDirect(ctx.mutable_registries());
  outbound::RegisterBlock(ctx.mutable_registries());
  outbound::RegisterSocks(ctx.mutable_registries());
  outbound::RegisterHttp(ctx.mutable_registries());
  auto out = ctx.Create(R"({"type":"socks","tag":"s","server":"127.0.0.1","server_port":)" +
                        std::to_string(acceptor.local_endpoint().port()) + "}");
  ASSERT_TRUE(out) << out.error().message;
  struct Seen {
    std::string first;
    adapter::Destination from;
    bool second_ended = false;
    std::string error;
  };
  Seen seen = ctx.Run([&]() -> Awaitable<Seen> {
    Seen r;
    Executor ex = co_await asio::this_coro::executor;
    adapter::ConnContext cc{ex, nullptr, {"s"}};
    auto dest = adapter::Destination::FromIP(netaddr::Addr::V4({1, 2, 3, 4}), 53);
    auto pc = co_await (*out)->ListenPacket(cc, dest);
    if (!pc) {
      r.error = pc.error().message;
      co_return r;
    }
    std::string q = "query";
    if (ErrorCode ec = co_await (*pc)->WriteTo(asio::buffer(q), dest)) {
      r.error = ec.message();
      co_return r;
    }
    char buf[2048];
    auto a = co_await (*pc)->ReadFrom(asio::buffer(buf));
    if (a.ec) {
      r.error = a.ec.message();
      co_return r;
    }
    r.first.assign(buf, a.n);
    r.from = a.from;
    // The server ended the control connection: the association ends too.
    auto b = co_await WithTimeout((*pc)->ReadFrom(asio::buffer(buf)), std::chrono::seconds(5));
    r.second_ended = b.has_value() && b->ec;
    co_return r;
  }());
  server.join();
  ASSERT_EQ(server_error, "");
  ASSERT_EQ(seen.error, "");
  EXPECT_EQ(got_header, std::string("\0\0\0\1\1\2\3\4\0\x35", 10));
  EXPECT_EQ(got_payload, "query");
  EXPECT_EQ(seen.first, "real") << "only the relay's datagrams count";
  EXPECT_EQ(seen.from.String(), "1.2.3.4:53");
  EXPECT_TRUE(seen.second_ended);
}

TEST(ProxyOutboundTest, OptionErrorsNameTheKey) {
  auto regs = instance::DefaultRegistries();
  struct Case {
    json outbound;
    const char* error;
  };
  const Case cases[] = {
      {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", "6"}},
       "outbounds[0].version: unknown SOCKS version \"6\" (want \"5\", \"4a\" or \"4\")"},
      {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"version", json::array({5})}},
       "outbounds[0].version: cannot read list as a string"},
      {{{"type", "socks"}, {"tag", "s"}, {"server", "127.0.0.1"}, {"server_port", 1080}, {"username", std::string(256, 'u')}},
       "outbounds[0].username: longer than 255 bytes"},
      {{{"type", "socks"}, {"tag", "s"}, {"server_port", 1080}}, "outbounds[0].server: missing server address"},
      {{{"type", "socks"}, {"tag", "s"}, {"server", "h"}, {"server_port", 1080}, {"udp", true}},
       "outbounds[0].udp: unknown field"},
      {{{"type", "http"}, {"tag", "h"}, {"server", "h"}, {"server_port", 0}},
       "outbounds[0].server_port: expected a port from 1 to 65535"},
      {{{"type", "http"}, {"tag", "h"}, {"server", "h"}, {"server_port", 8080}, {"username", "a:b"}},
       "outbounds[0].username: must not contain \":\""},
      {{{"type", "http"}, {"tag", "h"}, {"server", "h"}, {"server_port", 8080}, {"password", json::object()}},
       "outbounds[0].password: cannot read map as a string"},
  };
  for (const auto& c : cases) {
    json doc = {{"outbounds", json::array({c.outbound})}};
    auto r = instance::Parse(regs, doc.dump());
    ASSERT_FALSE(r) << c.outbound.dump();
    EXPECT_EQ(r.error().message, c.error);
  }
  // SOCKS4 carries no UDP.
  json doc = {{"outbounds", json::array({{{"type", "socks"}, {"tag", "s4"}, {"server", "127.0.0.1"},
                                          {"server_port", 1080}, {"version", "4a"}}})}};
  auto opts = instance::Parse(regs, doc.dump());
  ASSERT_TRUE(opts) << opts.error().message;
  instance::InstanceOptions io;
  io.console_log = false;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  ASSERT_TRUE(inst) << inst.error().message;
  auto* s4 = (*inst)->outbounds().Find("s4");
  ASSERT_NE(s4, nullptr);
  EXPECT_TRUE(s4->GetNetworks().tcp);
  EXPECT_FALSE(s4->GetNetworks().udp);
}

}  // namespace
}  // namespace ostrel::proxycore
