/*
 * Relays each DNS query to the servers that a LocalDNS source names. Exchange waits through
 * WaitServers for a list that is not empty, then hands the query to ExchangeOne for one server
 * after another and returns the first answer, or the last error when none comes. ExchangeOne runs
 * one UDP or TCP exchange under its own time limit. All exchanges of a transport share the dialer,
 * which is built on first use. RegisterLocalDNS adds the factory that binds new transports to one
 * source.
 */
#include "internal/core/inproc/localdns.h"

#include <cstring>

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace dns = proxycore::dns;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using proxycore::kUseAwaitable;

namespace {

// A UDP length field has 16 bits, so a buffer of this size takes a whole datagram.
constexpr std::size_t kMaxDatagram = 65535;

}  // namespace

LocalDNSTransport::LocalDNSTransport(adapter::Context& ctx, adapter::Logger log, const dns::ServerOptions& options,
                                     LocalDNS& servers, Limits limits)
    : ctx_(ctx), log_(std::move(log)), tag_(options.tag), servers_(servers), limits_(limits) {
  // Both tags are only reported through Dependencies(); the exchanges use neither the resolver nor
  // the detour.
  if (!options.resolver.empty()) deps_.push_back(options.resolver);
  if (!options.detour.empty()) deps_.push_back(options.detour);
}

// call_once lets concurrent exchanges share one dialer. If NewDialer throws, the flag stays unset
// and the next call tries again.
adapter::Dialer& LocalDNSTransport::dialer() {
  // The server's own dialer settings are not used: a plain default dialer.
  std::call_once(dialer_once_, [this] { dialer_ = adapter::NewDialer(ctx_, adapter::DialOptions{}); });
  return *dialer_;
}

// The list is asked for before the deadline is tested, so known servers are returned at once even
// with a zero wait. The sleep is not shortened to fit the deadline: 3 s at 100 ms gives about 31
// questions, and the failure can come up to one poll late.
Awaitable<failure::Result<std::vector<LocalDNSTransport::Server>>> LocalDNSTransport::WaitServers() {
  auto deadline = std::chrono::steady_clock::now() + limits_.wait_servers;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto list = servers_.LocalDNSServers();
    if (!list.empty()) co_return list;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return failure::Fail("local dns: the network's DNS servers are not known yet");
    }
    timer.expires_after(limits_.poll);
    auto [ec] = co_await timer.async_wait(kUseAwaitable);
    if (ec) co_return std::unexpected(adapter::CodedError(adapter::kErrCanceled, "local dns: " + ec.message()));
  }
}

Awaitable<failure::Result<std::vector<std::uint8_t>>> LocalDNSTransport::Exchange(proxycore::Executor executor,
                                                                                 std::span<const std::uint8_t> query) {
  // The copy lives in this coroutine's frame, so the query stays valid through each suspension,
  // whatever becomes of the caller's buffer.
  dns::Bytes q(query.begin(), query.end());
  auto servers = co_await WaitServers();
  if (!servers) co_return std::unexpected(servers.error());
  failure::Result<dns::Bytes> last = failure::Fail("local dns: no server");
  for (const Server& s : *servers) {
    last = co_await ExchangeOne(executor, s, false, q);
    // The TCP result replaces the truncated answer even if it is an error; the loop then goes on
    // to the next server.
    if (last && dns::Truncated(*last)) last = co_await ExchangeOne(executor, s, true, q);
    // Success means that a message with the right ID came back. Its response code is not looked
    // at, so a "no such name" from the first server is final.
    if (last) co_return last;
  }
  co_return last;
}

Awaitable<failure::Result<dns::Bytes>> LocalDNSTransport::ExchangeOne(proxycore::Executor ex, const Server& server,
                                                                      bool tcp, dns::Wire query) {
  adapter::Destination dest = adapter::Destination::FromIP(server.first, server.second);
  const std::uint16_t id = dns::ID(query);
  // The closure and what it captures by reference live in this frame, so the inner coroutine must
  // not outlast it.
  auto one = [&]() -> Awaitable<failure::Result<dns::Bytes>> {
    adapter::ConnContext cc;
    cc.executor = ex;
    if (!tcp) {
      auto conn = co_await dialer().ListenPacket(cc, dest);
      if (!conn) co_return std::unexpected(conn.error());
      // Declared after conn and so destroyed before it: the connection is closed on each way out,
      // while the object still exists.
      struct Closer {
        adapter::PacketConn& c;
        ~Closer() { c.Close(); }
      } closer{**conn};
      if (auto ec = co_await (*conn)->WriteTo(asio::buffer(query.data(), query.size()), dest)) {
        co_return std::unexpected(adapter::OpError("write", "udp", dest.String(), "", ec));
      }
      std::vector<std::uint8_t> buf(kMaxDatagram);
      for (;;) {
        auto r = co_await (*conn)->ReadFrom(asio::buffer(buf));
        if (r.ec) co_return std::unexpected(adapter::OpError("read", "udp", dest.String(), "", r.ec));
        dns::Wire msg(buf.data(), r.n);
        // Too short or with another ID: drop it and read on. Only the per_server limit ends this
        // loop when no right answer comes.
        if (msg.size() < dns::kHeaderSize || dns::ID(msg) != id) continue;
        co_return dns::Bytes(msg.begin(), msg.end());
      }
    }
    auto conn = co_await dialer().DialStream(cc, dest);
    if (!conn) co_return std::unexpected(conn.error());
    struct Closer {
      adapter::Stream& s;
      ~Closer() { s.Close(); }
    } closer{**conn};
    dns::Bytes framed = dns::Frame(query);
    if (auto ec = co_await (*conn)->WriteAll(asio::buffer(framed))) {
      co_return std::unexpected(adapter::OpError("write", "tcp", dest.String(), "", ec));
    }
    for (;;) {
      std::uint8_t len[2];
      if (auto ec = co_await adapter::ReadFull(**conn, asio::buffer(len))) {
        co_return std::unexpected(adapter::OpError("read", "tcp", dest.String(), "", ec));
      }
      // DNS over TCP puts a two-byte length, high byte first, before each message: 0x01 0x2C is
      // 256 + 44 = 300 bytes.
      dns::Bytes msg((std::size_t(len[0]) << 8) | len[1]);
      if (auto ec = co_await adapter::ReadFull(**conn, asio::buffer(msg))) {
        co_return std::unexpected(adapter::OpError("read", "tcp", dest.String(), "", ec));
      }
      if (msg.size() >= dns::kHeaderSize && dns::ID(msg) == id) co_return msg;
    }
  };
  // One limit covers dialing, writing and all reads. The TCP retry gets a new one, so a server
  // that truncates can take nearly 10 s with the default of 5 s.
  auto r = co_await proxycore::WithTimeout(one(), limits_.per_server);
  // An empty outer result means the time ran out; the exchange's own answer or error is in the
  // inner one.
  if (!r) co_return std::unexpected(adapter::TimeoutError(std::string("local dns ") + (tcp ? "tcp " : "udp ") + dest.String()));
  co_return std::move(*r);
}

// The factory and the transports it makes keep a reference to `platform`, which must outlive them
// all.
void RegisterLocalDNS(adapter::Registries& registries, LocalDNS& platform) {
  registries.dns_transport.Register<dns::ServerOptions>(
      "local", dns::DecodeServerOptions,
      [&platform](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
                  const dns::ServerOptions& o) -> failure::Result<adapter::DNSTransportPtr> {
        dns::ServerOptions options = o;
        // The tag given to the factory wins over the one in the decoded options, which are const
        // and therefore copied first.
        options.tag = tag;
        return std::make_unique<LocalDNSTransport>(ctx, std::move(log), options, platform);
      });
}

}  // namespace ostrel::core::inproc
