#ifndef OSTREL_INTERNAL_PROXYCORE_QUIC_QUICTEST_H_
#define OSTREL_INTERNAL_PROXYCORE_QUIC_QUICTEST_H_

// Test helpers for the QUIC outbounds (tests only): running a coroutine
// while servers share the io_context, and curl through a running core.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/proxycore/instance/instance.h"
#include "internal/proxycore/prototest/core_curl_test.h"
#include "internal/proxycore/prototest/prototest.h"
#include "internal/proxycore/quic/server_thread.h"

namespace ostrel::proxycore::quic::testing {

// Runs `op` to its end; unlike TestContext::Run it does not wait for the
// io_context to run out of work (connections and servers keep it busy).
template <class T>
T RunOn(asio::io_context& io, Awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// Counts the 0-RTT packets that reach a server, coalesced ones included.
// With `handshake_only`, it also takes away every packet with a short header
// (1-RTT): the server completes handshakes and never hears what follows.
class EarlyPackets final : public PacketFilter {
 public:
  explicit EarlyPackets(bool handshake_only = false) : handshake_only_(handshake_only) {}
  void Seal(Bytes&) override {}
  bool Open(Bytes& d) override {
    std::size_t at = 0;
    while (at < d.size() && (d[at] & 0x80)) {  // long headers
      int type = (d[at] >> 4) & 0x3;
      std::size_t p = at + 5;
      for (int cid = 0; cid < 2 && p < d.size(); ++cid) p += 1 + d[p];
      if (type == 0) p += Varint(d, p);  // an Initial's token
      std::size_t len = Varint(d, p);
      if (p > d.size()) break;
      if (type == 1) ++early;
      at = p + len;
    }
    if (!handshake_only_) return true;
    if (at < d.size()) d.resize(at);
    return !d.empty();
  }
  std::atomic<int> early{0};

 private:
  const bool handshake_only_;
  // The varint at `p`; moves `p` past it.
  static std::size_t Varint(const Bytes& d, std::size_t& p) {
    if (p >= d.size()) return p = d.size() + 1, 0;
    std::size_t n = std::size_t{1} << (d[p] >> 6);
    std::size_t v = d[p] & 0x3f;
    for (std::size_t i = 1; i < n && p + i < d.size(); ++i) v = (v << 8) | d[p + i];
    p += n;
    return v;
  }
};

// An outbound test: a certificate for "proxy.test", a core context with the
// outbound `Register` adds, and an HTTP server to fetch from.
template <void (*Register)(adapter::Registries&)>
class OutboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert_ = prototest::MakeCert(dir_);
    ASSERT_FALSE(cert_.cert_path.empty());
  }
  // The "tls" object that trusts the test certificate.
  tree::Tree Tls() const {
    return {{"enabled", true}, {"server_name", "proxy.test"}, {"certificate_path", cert_.cert_path}};
  }
  failure::Result<adapter::OutboundPtr> Make(const tree::Tree& o) {
    Register(ctx_.mutable_registries());
    return ctx_.Create(o.dump());
  }

  prototest::TempDir dir_;
  prototest::Cert cert_;
  prototest::TestContext ctx_;
  prototest::HttpServer http_;
};

// Sends `size` pattern bytes through `pc` to the UDP echo server `dest` and
// wants the same bytes back from `dest` within 5 s.
inline Awaitable<failure::Status> EchoOnce(adapter::PacketConn& pc, const adapter::Destination& dest,
                                           std::size_t size) {
  std::string q = prototest::Pattern(size);
  if (ErrorCode ec = co_await pc.WriteTo(asio::buffer(q), dest)) co_return failure::Fail(ec.message());
  std::vector<char> buf(8192);
  auto got = co_await WithTimeout(pc.ReadFrom(asio::buffer(buf)), std::chrono::seconds(5));
  if (!got) co_return failure::Fail("no answer for " + std::to_string(size));
  if (got->ec) co_return failure::Fail(got->ec.message());
  if (got->from != dest) co_return failure::Fail("answer from " + got->from.String());
  if (std::string(buf.data(), got->n) != q) co_return failure::Fail("answer differs at " + std::to_string(size));
  co_return failure::Status{};
}

// Fetches `n` bytes with curl through a core (two workers) whose only
// route is `outbound`, over SOCKS5 and then HTTP CONNECT.
inline void CurlThroughCore(const prototest::TempDir& dir, const tree::Tree& outbound, std::uint16_t http_port,
                            std::size_t n) {
  prototest::CurlThroughCore(tree::Tree::array({outbound}), outbound["tag"].get<std::string>(), http_port, n, dir,
                             {.workers = 2, .http_connect = true});
}

// unbound on loopback answering "web.test. A 127.0.0.1"; nullptr when it
// is missing or does not start.
inline std::unique_ptr<prototest::Child> StartUnbound(const prototest::TempDir& dir, std::uint16_t& port) {
  if (!prototest::HasProgram("unbound") && !std::filesystem::exists("/usr/sbin/unbound")) return nullptr;
  port = prototest::FreeUdpPort();
  std::string conf =
      dir.Write("unbound.conf", prototest::UnboundConf(dir.path().string(), port, {"web.test. 300 IN A 127.0.0.1"}));
  auto child =
      std::make_unique<prototest::Child>(std::vector<std::string>{"unbound", "-d", "-c", conf}, (dir.path() / "unbound.log").string());
  if (!child->WaitTcp(port)) return nullptr;
  return child;
}

// A DNS query for web.test through `out`'s packet connection to the DNS
// server on 127.0.0.1:`port`: fails unless the answer has the query's id
// and the address 127.0.0.1.
inline Awaitable<failure::Status> AskDns(adapter::Outbound& out, std::uint16_t port) {
  auto dest = adapter::Destination::FromHost("127.0.0.1", port);
  adapter::ConnContext cc{co_await asio::this_coro::executor, nullptr, {}};
  auto pc = co_await out.ListenPacket(cc, dest);
  if (!pc) co_return std::unexpected(pc.error());
  std::string q = prototest::DnsQuery(0x5151, "web.test");
  if (ErrorCode ec = co_await (*pc)->WriteTo(asio::buffer(q), dest)) co_return failure::Fail("write: " + ec.message());
  char buf[2048];
  auto r = co_await WithTimeout((*pc)->ReadFrom(asio::buffer(buf)), std::chrono::seconds(5));
  if (!r) co_return failure::Fail("no DNS answer within 5s");
  if (r->ec) co_return failure::Fail("read: " + r->ec.message());
  std::string a(buf, r->n);
  if (a.size() < 12 || a[0] != 0x51 || a[1] != 0x51) co_return failure::Fail("not the answer to the query");
  if (a.find(std::string("\x7f\x00\x00\x01", 4)) == std::string::npos) co_return failure::Fail("no 127.0.0.1 in the answer");
  (*pc)->Close();
  co_return failure::Status{};
}

}  // namespace ostrel::proxycore::quic::testing

#endif  // OSTREL_INTERNAL_PROXYCORE_QUIC_QUICTEST_H_
