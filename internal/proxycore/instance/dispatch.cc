#include "internal/proxycore/instance/dispatch.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/relay.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/inbound/server.h"
#include "internal/proxycore/route/process.h"
#include "internal/proxycore/route/sniff.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::instance {

using adapter::Destination;
using adapter::StreamPtr;

namespace {

constexpr auto kSniffTimeout = std::chrono::milliseconds(300);
constexpr std::size_t kSniffMax = 16 * 1024;

std::string Describe(const adapter::Metadata& md) {
  std::string host = md.domain.empty() ? (md.destination.IsValid() ? md.destination.String() : std::string("?"))
                                       : md.domain;
  return netaddr::JoinHostPort(host, std::to_string(md.port));
}

std::string SourceText(const adapter::Metadata& md) {
  if (!md.source.IsValid()) return "?";
  return netaddr::JoinHostPort(md.source.String(), std::to_string(md.source_port));
}

// Bytes a TLS record header announces (0 when `data` is no TLS handshake).
std::size_t TLSRecordWant(const std::vector<std::byte>& data) {
  if (data.size() < 5 || data[0] != std::byte{0x16}) return 0;
  return 5 + ((static_cast<std::size_t>(data[3]) << 8) | static_cast<std::size_t>(data[4]));
}

// Sends datagrams meant for `from` to `to`, and shows replies from `to` as
// coming from `from` (a rule's override_address / override_port).
class RewritePacketConn final : public adapter::WrapperPacketConn {
 public:
  RewritePacketConn(adapter::PacketConnPtr inner, Destination from, Destination to)
      : WrapperPacketConn(std::move(inner)), from_(std::move(from)), to_(std::move(to)) {}
  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    adapter::PacketResult r = co_await inner_->ReadFrom(buf);
    if (!r.ec && (r.from == to_ || (to_.IsDomain() && r.from.port == to_.port))) r.from = from_;
    co_return r;
  }
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& dest) override {
    co_return co_await inner_->WriteTo(data, dest == from_ ? to_ : dest);
  }
  adapter::PacketConn* Inner() override { return nullptr; }

 private:
  Destination from_, to_;
};

// A SOCKS or CONNECT client still waiting for its answer (it sends nothing
// before it), or null. Reading it would answer success.
inbound::ReplyOnHandshake* AwaitingAnswer(adapter::Stream& client) {
  auto* r = dynamic_cast<inbound::ReplyOnHandshake*>(&client);
  return r != nullptr && r->AnswerPending() ? r : nullptr;
}

bool SniffsStreams(const route::Action& a) {
  return a.Sniffs(route::Action::Sniffer::kTLS) || a.Sniffs(route::Action::Sniffer::kHTTP);
}

// The process lookup reads /proc: it runs off the workers.
Awaitable<failure::Result<route::ProcessInfo>> FindProcessTask(const route::ProcessLookup* lookup,
                                                               adapter::Network net, netaddr::Addr src,
                                                               std::uint16_t sport, netaddr::Addr dst,
                                                               std::uint16_t dport) {
  if (*lookup) co_return (*lookup)(net, src, sport, dst, dport);
  co_return route::FindProcess(net, src, sport, dst, dport);
}

// The one way a connection is turned away: answered with `err` as its
// protocol says (unless `answer` is false: a "drop"), then closed.
template <class Client>
Awaitable<failure::Result<adapter::Router::Connected>> Refuse(Client& client, failure::Error err, bool answer) {
  if (answer) co_await client.HandshakeFailure(err);
  client.Close();
  co_return std::unexpected(std::move(err));
}

}  // namespace

struct Dispatcher::Decision {
  adapter::Outbound* outbound = nullptr;
  int rule_index = -1;
  std::string rule_text;
  Destination dest;
  std::optional<Destination> original;
  bool reject = false;
  route::Action::RejectMethod reject_method = route::Action::RejectMethod::kDefault;
  bool hijack = false;  // answer as DNS
  // A sniff left for after the dial: the client was not read.
  const route::Action* sniff_after_dial = nullptr;

  bool SameRoute(const Decision& o) const {
    return outbound == o.outbound && rule_index == o.rule_index && dest == o.dest && original == o.original &&
           reject == o.reject && reject_method == o.reject_method && hijack == o.hijack;
  }
};

Dispatcher::Dispatcher(adapter::Context& ctx, std::unique_ptr<route::RuleList> rules, bool find_process,
                       adapter::Logger logger)
    : ctx_(ctx), routes_(MakeRoutes(std::move(rules))), find_process_(find_process), log_(std::move(logger)) {}

std::shared_ptr<const Dispatcher::Routes> Dispatcher::MakeRoutes(std::unique_ptr<route::RuleList> rules) {
  auto r = std::make_shared<Routes>();
  r->list = std::move(rules);
  return r;
}

void Dispatcher::SwapRules(std::unique_ptr<route::RuleList> rules) { routes_.store(MakeRoutes(std::move(rules))); }

void Dispatcher::AppendTracker(std::shared_ptr<adapter::ConnectionTracker> tracker) {
  if (tracker) trackers_.push_back(std::move(tracker));
}

Awaitable<void> Dispatcher::LookupProcess(adapter::Metadata& md, const Destination& local) {
  if (!md.source.IsValid() || !local.IsIP()) co_return;
  adapter::Network net = md.network;
  netaddr::Addr src = md.source, dst = local.ip;
  std::uint16_t sport = md.source_port, dport = local.port;
  auto [ep, r] = co_await asio::co_spawn(ctx_.BlockingExecutor(),
                                         FindProcessTask(&lookup_, net, src, sport, dst, dport), kUseAwaitable);
  if (ep || !r) {
    if (!ep && log_.Enabled(adapter::Level::kDebug)) log_.Debug("process of {}: {}", SourceText(md), r.error().message);
    co_return;
  }
  md.process_name = r->name;
  md.process_path = r->path;
}

Awaitable<void> Dispatcher::ReadForSniff(adapter::Stream& client, const adapter::Metadata& md,
                                        std::vector<std::byte>& sniffed) {
  std::vector<std::byte> buf(kSniffMax);
  std::size_t have = 0;
  auto deadline = std::chrono::steady_clock::now() + kSniffTimeout;
  for (int reads = 0; reads < 4; ++reads) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto r = co_await WithTimeout(client.ReadSome(asio::buffer(buf.data() + have, buf.size() - have)), left);
    if (!r || r->ec) {
      if (r && r->ec != asio::error::eof && log_.Enabled(adapter::Level::kDebug)) {
        log_.Debug("sniff {}: {}", SourceText(md), adapter::ReasonText(r->ec));
      }
      break;
    }
    have += r->n;
    sniffed.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have));
    std::size_t want = TLSRecordWant(sniffed);
    if (want == 0 || have >= want || have >= buf.size()) break;
  }
}

Awaitable<void> Dispatcher::Sniff(adapter::Metadata& md, const route::Action& a, adapter::Stream* client,
                                  asio::const_buffer peeked, std::vector<std::byte>& sniffed) {
  std::string_view view;
  if (peeked.size() > 0) {
    view = std::string_view(static_cast<const char*>(peeked.data()), peeked.size());
  } else if (client != nullptr && SniffsStreams(a)) {
    co_await ReadForSniff(*client, md, sniffed);
    view = std::string_view(reinterpret_cast<const char*>(sniffed.data()), sniffed.size());
  }
  SniffBytes(md, a, view);
}

void Dispatcher::SniffBytes(adapter::Metadata& md, const route::Action& a, std::string_view view) {
  if (a.Sniffs(route::Action::Sniffer::kTLS)) {
    if (auto sni = route::SniffTLSServerName(view)) {
      md.protocol = "tls";
      md.sniffed_domain = *sni;
      return;
    }
  }
  if (a.Sniffs(route::Action::Sniffer::kHTTP)) {
    if (auto host = route::SniffHTTPHost(view)) {
      md.protocol = "http";
      md.sniffed_domain = *host;
    }
  }
}

Awaitable<void> Dispatcher::Resolve(adapter::Metadata& md, const route::Action& a) {
  if (md.Host().empty() || !md.resolved.empty()) co_return;
  const adapter::DomainStrategy strategy = a.strategy;
  Executor ex = co_await asio::this_coro::executor;
  std::string host = md.Host();
  failure::Result<std::vector<netaddr::Addr>> r;
  if (dns_ != nullptr) {
    dns::LookupOptions o;
    o.server = a.server;
    if (strategy != adapter::DomainStrategy::kAsIs) o.strategy = strategy;
    o.disable_cache = a.disable_cache;
    o.disable_optimistic_cache = a.disable_optimistic_cache;
    o.metadata = &md;
    r = co_await dns_->Lookup(ex, host, std::move(o));
  } else {
    r = co_await ctx_.resolver().Lookup(ex, host, strategy);
  }
  if (r && !r->empty()) {
    md.resolved = *r;
    if (!md.destination.IsValid()) md.destination = r->front();
  } else if (!r && log_.Enabled(adapter::Level::kDebug)) {
    log_.Debug("resolve {}: {}", host, r.error().message);
  }
}

Awaitable<failure::Result<Dispatcher::Decision>> Dispatcher::Decide(const Routes& routes, adapter::Metadata& md, adapter::Stream* client,
                                                                    asio::const_buffer peeked,
                                                                    std::vector<std::byte>& sniffed,
                                                                    bool sniff_after_dial) {
  Decision d;
  // An address a fake-IP server handed out stands for its name.
  if (dns_ != nullptr && md.domain.empty() && md.destination.IsValid()) {
    if (auto name = dns_->FakeIPDomain(md.destination)) md.domain = *name;
  }
  d.dest = md.domain.empty() ? Destination::FromIP(md.destination, md.port) : Destination{md.domain, {}, md.port};
  bool sniff_done = false;
  std::size_t start = 0;
  const route::Action* action = nullptr;
  const route::RuleList* rules = routes.list.get();
  while (rules != nullptr) {
    auto m = rules->MatchFrom(md, start);
    if (m.index < 0 || m.action == nullptr) break;
    const route::Action& a = *m.action;
    start = static_cast<std::size_t>(m.index) + 1;
    if (a.kind == route::Action::Kind::kSniff) {
      if (sniff_done || md.network != adapter::Network::kTCP) continue;
      sniff_done = true;
      if (sniff_after_dial && SniffsStreams(a)) {
        d.sniff_after_dial = &a;
        continue;
      }
      co_await Sniff(md, a, client, peeked, sniffed);
      continue;
    }
    if (a.kind == route::Action::Kind::kResolve) {
      co_await Resolve(md, a);
      continue;
    }
    d.rule_index = m.index;
    if (routes.list && static_cast<std::size_t>(m.index) < routes.list->size()) {
      d.rule_text = routes.list->Text(static_cast<std::size_t>(m.index));
    }
    action = &a;
    break;
  }
  if (action != nullptr && action->kind == route::Action::Kind::kReject) {
    d.reject = true;
    d.reject_method = action->reject_method;
    co_return d;
  }
  if (action != nullptr && action->kind == route::Action::Kind::kHijackDNS) {
    d.hijack = true;
    co_return d;
  }
  std::string tag;
  if (action != nullptr) {
    tag = action->outbound;
    if (!action->override_address.empty() || action->override_port != 0) {
      d.original = d.dest;
      if (!action->override_address.empty()) {
        std::uint16_t port = d.dest.port;
        d.dest = Destination::FromHost(action->override_address, port);
      }
      if (action->override_port != 0) d.dest.port = action->override_port;
    }
  } else if (rules != nullptr) {
    tag = rules->Final();
  }
  d.outbound = tag.empty() ? ctx_.outbounds().Default() : ctx_.outbounds().Find(tag);
  if (d.outbound == nullptr) co_return failure::Fail(strfmt::Sprintf("outbound %q not found", tag));
  co_return d;
}

Awaitable<bool> Dispatcher::SniffCannotChange(const Routes& routes, const adapter::Metadata& asked,
                                              const Decision& d) {
  const route::Action& a = *d.sniff_after_dial;
  std::vector<std::byte> unused;
  for (auto [sniffer, protocol] : {std::pair{route::Action::Sniffer::kTLS, "tls"},
                                   std::pair{route::Action::Sniffer::kHTTP, "http"}}) {
    if (!a.Sniffs(sniffer)) continue;
    adapter::Metadata md = asked;
    md.protocol = protocol;
    auto other = co_await Decide(routes, md, nullptr, asio::const_buffer(), unused, false);
    if (!other || !other->SameRoute(d)) co_return false;
  }
  co_return true;
}

Awaitable<failure::Result<adapter::Router::Connected>> Dispatcher::Connect(StreamPtr client, adapter::Metadata& md,
                                                                          asio::const_buffer peeked, bool serve_dns) {
  // Bytes read while sniffing; sent to the remote once it is connected.
  std::vector<std::byte> prefix;
  const std::shared_ptr<const Routes> routes = routes_.load();
  if (find_process_ || routes->NeedsProcess()) co_await LookupProcess(md, client->LocalAddress());
  // A client that named its host and waits for its answer is routed by that
  // name and sniffed once answered, so that the answer carries the dial's
  // failure; unless what the sniff could find changes the route. Its route
  // then follows the name it asked for, not one its first bytes name.
  inbound::ReplyOnHandshake* awaiting = nullptr;
  if (peeked.size() == 0 && md.network == adapter::Network::kTCP && !md.domain.empty()) {
    awaiting = AwaitingAnswer(*client);
  }
  std::optional<adapter::Metadata> asked;
  if (awaiting != nullptr) asked = md;
  auto d = co_await Decide(*routes, md, client.get(), peeked, prefix, awaiting != nullptr);
  if (d && d->sniff_after_dial != nullptr && !co_await SniffCannotChange(*routes, *asked, *d)) {
    md = std::move(*asked);
    d = co_await Decide(*routes, md, client.get(), peeked, prefix, false);
  }
  if (!d) {
    log_.Error("connection from {} to {}: {}", SourceText(md), Describe(md), d.error().message);
    co_return co_await Refuse(*client, d.error(), true);
  }
  if (d->hijack && (!serve_dns || dns_ == nullptr)) {
    // A request the inbound carries itself (plain HTTP) is no DNS stream.
    d->reject = true;
    d->reject_method = route::Action::RejectMethod::kDefault;
  }
  if (d->reject) {
    failure::Error err = adapter::CodedError(adapter::kErrRejected, "rejected by rule");
    log_.Info("connection from {} to {} rejected", SourceText(md), Describe(md));
    co_return co_await Refuse(*client, std::move(err), d->reject_method != route::Action::RejectMethod::kDrop);
  }
  if (d->hijack) {
    log_.Info("{} tcp from {} to {} answered as DNS", md.inbound_tag, SourceText(md), Describe(md));
    // Bytes the sniffers took are the first query.
    if (!prefix.empty()) client = std::make_unique<adapter::PrefixedStream>(std::move(client), std::move(prefix));
    if (ErrorCode ec = co_await client->HandshakeSuccess(nullptr); !ec) co_await dns_->ServeStream(*client, md);
    client->Close();
    co_return Connected{};
  }
  adapter::Outbound& out = *d->outbound;
  if (!out.GetNetworks().Has(adapter::Network::kTCP)) {
    failure::Error err{{}, strfmt::Sprintf("outbound %q does not support TCP", out.Tag()), {}};
    co_return co_await Refuse(*client, std::move(err), true);
  }
  const route::Action* sniff_after = d->sniff_after_dial;
  adapter::ConnContext cc{client->GetExecutor(), &md, {out.Tag()}};
  cc.destination_rewritten = d->original.has_value();
  adapter::RouteInfo info{md, d->rule_index, d->rule_text, out, d->dest, d->original ? &*d->original : nullptr, cc};
  for (auto& t : trackers_) client = t->RoutedConnection(info, std::move(client));
  if (log_.Enabled(adapter::Level::kInfo)) {
    log_.Info("{} {} from {} to {} via {}", md.inbound_tag, adapter::NetworkName(md.network), SourceText(md),
              d->dest.String(), out.Tag());
  }
  auto remote = co_await out.DialStream(cc, d->dest);
  if (!remote) {
    log_.Error("outbound/{}[{}]: connection to {}: {}", out.Type(), out.Tag(), d->dest.String(),
               remote.error().message);
    co_return co_await Refuse(*client, remote.error(), true);
  }
  ErrorCode ec;
  if (sniff_after != nullptr) {
    // The client is answered, then its first bytes are sniffed; the
    // trackers' report follows, with what the sniff found.
    ec = co_await awaiting->HandshakeSuccess(remote->get());
    if (!ec) {
      co_await ReadForSniff(*awaiting, md, prefix);
      SniffBytes(md, *sniff_after, std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
    }
  }
  if (ErrorCode reported = co_await client->HandshakeSuccess(remote->get()); !ec) ec = reported;
  if (!ec && !prefix.empty()) {
    ec = co_await (*remote)->WriteAll(asio::buffer(prefix.data(), prefix.size()));
    if (!ec) adapter::CountReadAll(*client, prefix.size());
  }
  if (ec) {
    client->Close();
    (*remote)->Close();
    co_return std::unexpected(adapter::OpError("write", "tcp", d->dest.String(), "", ec));
  }
  co_return Connected{std::move(client), std::move(*remote)};
}

Awaitable<void> Dispatcher::RouteStream(StreamPtr client, adapter::Metadata md) {
  auto c = co_await Connect(std::move(client), md, asio::const_buffer(), true);
  if (!c || c->remote == nullptr) co_return;
  co_await adapter::Relay(*c->client, *c->remote);
}

Awaitable<failure::Result<adapter::Router::Connected>> Dispatcher::ConnectStream(StreamPtr client, adapter::Metadata md,
                                                                                asio::const_buffer peeked) {
  co_return co_await Connect(std::move(client), md, peeked, false);
}

Awaitable<void> Dispatcher::RoutePacket(adapter::PacketConnPtr client, adapter::Metadata md,
                                        std::chrono::steady_clock::duration idle) {
  const std::shared_ptr<const Routes> routes = routes_.load();
  if (find_process_ || routes->NeedsProcess()) co_await LookupProcess(md, client->LocalAddress());
  std::vector<std::byte> none;
  auto d = co_await Decide(*routes, md, nullptr, asio::const_buffer(), none, false);
  if (!d) {
    log_.Error("packet connection from {} to {}: {}", SourceText(md), Describe(md), d.error().message);
    (void)co_await Refuse(*client, d.error(), false);
    co_return;
  }
  if (d->reject || (d->hijack && dns_ == nullptr)) {
    log_.Info("packet connection from {} to {} rejected", SourceText(md), Describe(md));
    failure::Error err = adapter::CodedError(adapter::kErrRejected, "rejected by rule");
    (void)co_await Refuse(*client, std::move(err), false);
    co_return;
  }
  if (d->hijack) {
    log_.Info("{} udp from {} to {} answered as DNS", md.inbound_tag, SourceText(md), Describe(md));
    if (ErrorCode ec = co_await client->HandshakeSuccess(nullptr); !ec) co_await dns_->ServePacket(*client, md, idle);
    client->Close();
    co_return;
  }
  adapter::Outbound& out = *d->outbound;
  // Checked before the trackers see the session, as for TCP: a session no
  // outbound carries is no connection of `out`'s.
  if (!out.GetNetworks().Has(adapter::Network::kUDP)) {
    failure::Error err{{}, strfmt::Sprintf("outbound %q does not support UDP", out.Tag()), {}};
    (void)co_await Refuse(*client, std::move(err), true);
    co_return;
  }
  adapter::ConnContext cc{client->GetExecutor(), &md, {out.Tag()}};
  cc.destination_rewritten = d->original.has_value();
  adapter::RouteInfo info{md, d->rule_index, d->rule_text, out, d->dest, d->original ? &*d->original : nullptr, cc};
  for (auto& t : trackers_) client = t->RoutedPacketConnection(info, std::move(client));
  if (log_.Enabled(adapter::Level::kInfo)) {
    log_.Info("{} udp from {} to {} via {}", md.inbound_tag, SourceText(md), d->dest.String(), out.Tag());
  }
  auto remote = co_await out.ListenPacket(cc, d->dest);
  if (!remote) {
    log_.Error("outbound/{}[{}]: packet connection to {}: {}", out.Type(), out.Tag(), d->dest.String(),
               remote.error().message);
    (void)co_await Refuse(*client, remote.error(), true);
    co_return;
  }
  ErrorCode ec = co_await client->HandshakeSuccess(remote->get());
  if (ec) {
    client->Close();
    (*remote)->Close();
    co_return;
  }
  adapter::PacketConnPtr out_conn = std::move(*remote);
  // Datagrams for the session's destination go to the rewritten one.
  if (d->original) out_conn = std::make_unique<RewritePacketConn>(std::move(out_conn), *d->original, d->dest);
  co_await adapter::RelayPackets(*client, *out_conn, idle);
}

}  // namespace ostrel::proxycore::instance
