/*
 * Turns server entries of the config into transports that carry DNS queries, and finds the name
 * servers the system itself uses. DecodeServerOptions checks an entry, Add ties its type to a
 * factory, and the transport goes through Start before Exchange. Here a query reaches the network
 * by ExchangeUDP, which turns to TCP for truncated replies, or through a SessionTransport, which
 * reuses idle connections. ExchangeUDP and FramedSession accept a reply only if Answers matches it
 * to the query. ServerAddresses resolves a server given by name; the local and DHCP transports
 * take addresses from system files.
 */
#include "internal/proxycore/dns/transport.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/dns/fakeip.h"
#include "internal/proxycore/dns/router.h"
#include "internal/proxycore/quic/tls_options.h"
#include "internal/proxycore/tls/tls.h"
#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::dns {

// In transport_https.cc and transport_quic.cc ("quic" and "h3").
adapter::DNSTransportPtr NewHTTPSTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o);
adapter::DNSTransportPtr NewQuicTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o);

namespace {

using adapter::InvalidAt;
using failure::Result;
using failure::Status;

constexpr std::array<std::string_view, 11> kServerKeys = {
    "server", "server_port", "path", "detour", "inet4_range", "inet6_range", "interface", "tls", "domain_resolver",
    "type", "tag"};

// Says whether a key has a meaning for a server type. Keys without a rule here, such as "type" and
// "tag", are taken by all types. "local" and "dhcp" take a detour but no server, as their
// addresses come from the system.
bool TypeTakes(std::string_view type, std::string_view key) {
  bool remote = type == "udp" || type == "tcp" || type == "tls" || type == "https" || type == "quic" || type == "h3";
  if (key == "server" || key == "server_port") return remote;
  if (key == "path") return type == "https" || type == "h3";
  if (key == "tls") return type == "tls" || type == "https" || type == "quic" || type == "h3";
  if (key == "inet4_range" || key == "inet6_range") return type == "fakeip";
  if (key == "interface") return type == "dhcp";
  if (key == "detour" || key == "domain_resolver") return type != "fakeip";
  return true;
}

std::uint16_t DefaultPort(std::string_view type) {
  if (type == "tls" || type == "quic") return 853;
  if (type == "https" || type == "h3") return 443;
  return 53;
}

adapter::ConnContext DialContext(Executor ex) { return adapter::ConnContext{ex, nullptr, {}}; }

// A reply that answers `query`: same ID, a response, the same question.
bool Answers(Wire query, Wire reply) {
  // The size check comes first because the ID and the flags are read from the header. ID and
  // response bit alone could let a late reply to another query through, hence the question is
  // compared as well.
  if (reply.size() < kHeaderSize || !IsResponse(reply) || ID(reply) != ID(query)) return false;
  auto q = ParseQuestion(query);
  if (!q) return true;
  auto r = ParseQuestion(reply);
  if (!r) return Rcode(reply) != kNoError;  // error replies may leave the question out
  return r->name == q->name && r->type == q->type && r->klass == q->klass;
}

// --- plain DNS ---

class UDPTransport final : public Transport {
 public:
  using Transport::Transport;
  Awaitable<Result<Bytes>> Exchange(Executor ex, std::span<const std::uint8_t> query) override {
    auto addrs = co_await ServerAddresses(ex);
    if (!addrs) co_return std::unexpected(addrs.error());
    co_return co_await ExchangeUDP(ex, adapter::Destination::FromIP(addrs->front(), options_.server_port),
                                   Bytes(query.begin(), query.end()));
  }
};

// One framed exchange after another over a stream.
class FramedSession final : public Session {
 public:
  // Takes over the stream; the destructor closes it, so dropping a session is enough to end the
  // connection.
  explicit FramedSession(adapter::StreamPtr s) : s_(std::move(s)) {}
  ~FramedSession() override { s_->Close(); }
  Executor GetExecutor() override { return s_->GetExecutor(); }
  bool Reusable() const override { return ok_; }

  Awaitable<Result<Bytes>> Exchange(Bytes query) override {
    // Lowered before the first byte goes out and raised only after a full matching reply. An
    // error, or a timeout that abandons this coroutine half-way, leaves it false; otherwise the
    // rest of an old reply could be read as the start of the next one.
    ok_ = false;
    Bytes framed = Frame(query);
    if (ErrorCode ec = co_await s_->WriteAll(asio::buffer(framed)); ec) {
      co_return std::unexpected(adapter::OpError("write", "tcp", s_->RemoteAddress().String(), "", ec));
    }
    std::uint8_t len[2];
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(len)); ec) {
      co_return std::unexpected(adapter::OpError("read", "tcp", s_->RemoteAddress().String(), "", ec));
    }
    // The length prefix is big-endian: 0x01 0x2c gives 300 bytes. A length below the header size
    // fails before the body is read, and the session stays unusable.
    Bytes reply(static_cast<std::size_t>((len[0] << 8) | len[1]));
    if (reply.size() < kHeaderSize) co_return failure::Fail("dns: short reply", std::string(adapter::kErrProtocol));
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(reply)); ec) {
      co_return std::unexpected(adapter::OpError("read", "tcp", s_->RemoteAddress().String(), "", ec));
    }
    if (!Answers(query, reply))
      co_return failure::Fail("dns: reply does not answer the query", std::string(adapter::kErrProtocol));
    ok_ = true;
    co_return reply;
  }

 private:
  adapter::StreamPtr s_;
  bool ok_ = false;
};

class TCPTransport final : public SessionTransport {
 public:
  using SessionTransport::SessionTransport;

 protected:
  Awaitable<Result<std::unique_ptr<Session>>> Connect(Executor ex) override {
    auto addrs = co_await ServerAddresses(ex);
    if (!addrs) co_return std::unexpected(addrs.error());
    auto s = co_await DialTCP(ex, adapter::Destination::FromIP(addrs->front(), options_.server_port));
    if (!s) co_return std::unexpected(s.error());
    co_return std::unique_ptr<Session>(std::make_unique<FramedSession>(std::move(*s)));
  }
};

class TLSTransport final : public SessionTransport {
 public:
  using SessionTransport::SessionTransport;

  // The base call passes each stage on to the dialer, so it comes before the return for other
  // stages. Connect uses tls_, which is null until kInitialize has succeeded.
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    OSTREL_RETURN_IF_ERROR(Transport::Start(stage, scope));
    if (stage != adapter::StartStage::kInitialize) return {};
    OSTREL_TRY_ASSIGN(auto o, tls::DecodeClientOptions(options_.tls.is_null() ? tree::Tree::object() : options_.tls,
                                                       options_.key_path + ".tls"));
    // The ALPN name of DNS over TLS, offered unless the config lists its own.
    if (o.alpn.empty()) o.alpn = {"dot"};
    auto c = tls::Client::New(o, options_.server);
    if (!c) return std::unexpected(c.error().Wrap(strfmt::Sprintf("dns server %q", options_.tag)));
    tls_ = std::move(*c);
    return {};
  }

 protected:
  Awaitable<Result<std::unique_ptr<Session>>> Connect(Executor ex) override {
    auto addrs = co_await ServerAddresses(ex);
    if (!addrs) co_return std::unexpected(addrs.error());
    auto s = co_await DialTCP(ex, adapter::Destination::FromIP(addrs->front(), options_.server_port));
    if (!s) co_return std::unexpected(s.error());
    auto t = co_await tls_->Handshake(std::move(*s));
    if (!t) co_return std::unexpected(t.error());
    co_return std::unique_ptr<Session>(std::make_unique<FramedSession>(std::move(*t)));
  }

 private:
  std::shared_ptr<tls::Client> tls_;
};

// --- the system's servers ---

class ListTransport : public Transport {
 public:
  using Transport::Transport;

  // Asks the servers in turn and returns the first reply. A reply with an error code such as
  // SERVFAIL also counts as one; only a failed exchange moves on. Each server gets the full time
  // of ExchangeUDP, so two silent servers cost two timeouts before the error of the last one is
  // returned.
  Awaitable<Result<Bytes>> Exchange(Executor ex, std::span<const std::uint8_t> query) override {
    std::vector<adapter::Destination> servers = Servers();
    failure::Error last{std::string(adapter::kErrDNS), "dns: no name server", {}};
    for (const auto& dest : servers) {
      auto r = co_await ExchangeUDP(ex, dest, Bytes(query.begin(), query.end()));
      if (r) co_return r;
      last = r.error();
    }
    co_return std::unexpected(last);
  }

 protected:
  virtual std::vector<adapter::Destination> Servers() = 0;
};

// The system resolver: /etc/hosts where nsswitch.conf puts "files" first
// (and as the fallback where it puts DNS first), then resolv.conf's servers.
class LocalTransport final : public ListTransport {
 public:
  LocalTransport(adapter::Context& ctx, adapter::Logger logger, ServerOptions o, SystemFiles files = {})
      : ListTransport(ctx, std::move(logger), std::move(o)),
        resolv_conf_(files.resolv_conf),
        hosts_(std::move(files)) {}

  Awaitable<Result<Bytes>> Exchange(Executor ex, std::span<const std::uint8_t> query) override {
    SystemHosts::Answer local;
    // The hosts lookup yields addresses only, so other types and classes leave local.addrs empty
    // and go straight to the servers.
    if (auto q = ParseQuestion(query); q && q->klass == kClassIN && (q->type == kTypeA || q->type == kTypeAAAA)) {
      local = hosts_.Lookup(q->name, q->type == kTypeAAAA);
    }
    if (local.order == FilesOrder::kFirst && !local.addrs.empty()) co_return AddressReply(query, local.addrs, kHostsTTL);
    auto r = co_await ListTransport::Exchange(ex, query);
    // Hosts entries step in here only when the exchange failed. An NXDOMAIN reply is a result and
    // is returned as it is.
    if (!r && local.order == FilesOrder::kAfterDNS && !local.addrs.empty()) {
      co_return AddressReply(query, local.addrs, kHostsTTL);
    }
    co_return r;
  }

 protected:
  // Read for every query: the file changes when the network does.
  std::vector<adapter::Destination> Servers() override { return ReadResolvConf(resolv_conf_); }

 private:
  // Short, so that an edit of the file shows soon through the answer cache.
  static constexpr std::uint32_t kHostsTTL = 10;
  // Has to stay declared before hosts_: members are initialised in this order, and the constructor
  // copies the path out of files before moving files into hosts_.
  std::string resolv_conf_;
  SystemHosts hosts_;
};

class DHCPTransport final : public ListTransport {
 public:
  using ListTransport::ListTransport;

  // If no name servers are found at kStart the transport fails to start, with its tag in the
  // error. Later reads in Servers are milder: a failed one keeps the list found before.
  failure::Status Start(adapter::StartStage stage, adapter::StartScope& scope) override {
    OSTREL_RETURN_IF_ERROR(Transport::Start(stage, scope));
    if (stage != adapter::StartStage::kStart) return {};
    auto found = FindDHCPServers("/", options_.interface_name);
    if (!found) return std::unexpected(found.error().Wrap(strfmt::Sprintf("dns server %q", options_.tag)));
    Keep(*found);
    log_.Info("DHCP name servers: {}", found->size());
    return {};
  }

 protected:
  // The lease is read again now and then: it changes with the network.
  std::vector<adapter::Destination> Servers() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::chrono::steady_clock::now() - read_at_ > kReread) {
      // Stamped before the lock is released, so that queries arriving meanwhile use the old list
      // instead of reading the files too. The lock has to go because Keep takes the same mutex,
      // which is not recursive.
      read_at_ = std::chrono::steady_clock::now();
      lock.unlock();
      if (auto found = FindDHCPServers("/", options_.interface_name); found) Keep(*found);
      lock.lock();
    }
    // Returned as a copy made under the lock; the caller walks it across suspensions while another
    // query may replace servers_.
    return servers_;
  }

 private:
  static constexpr std::chrono::seconds kReread{60};

  void Keep(const std::vector<netaddr::Addr>& addrs) {
    std::lock_guard<std::mutex> lock(mu_);
    servers_.clear();
    for (const auto& a : addrs) servers_.push_back(adapter::Destination::FromIP(a, 53));
    read_at_ = std::chrono::steady_clock::now();
  }

  std::mutex mu_;
  std::vector<adapter::Destination> servers_;
  std::chrono::steady_clock::time_point read_at_;
};

using MakeTransport = adapter::DNSTransportPtr (*)(adapter::Context&, adapter::Logger, ServerOptions);

template <class T>
adapter::DNSTransportPtr Make(adapter::Context& ctx, adapter::Logger logger, ServerOptions o) {
  return std::make_unique<T>(ctx, std::move(logger), std::move(o));
}

// Registers the decoder and the factory for one type. The options arrive const, so they are
// copied, and the tag handed in by the registry replaces the decoded one.
void Add(adapter::Registries& regs, const char* type, MakeTransport make) {
  regs.dns_transport.Register<ServerOptions>(
      type, [](const tree::Tree& obj, std::string_view path) { return DecodeServerOptions(obj, path); },
      [make](adapter::Context& ctx, adapter::Router&, adapter::Logger logger, const std::string& tag,
             const ServerOptions& o) -> Result<adapter::DNSTransportPtr> {
        ServerOptions copy = o;
        copy.tag = tag;
        return make(ctx, std::move(logger), std::move(copy));
      });
}

}  // namespace

namespace {

// The entry as written in the config. tls and domain_resolver stay raw trees, since
// DecodeServerOptions decodes them later under their own paths. An absent string and an empty one
// look the same here, so checks for presence go back to the object.
struct ServerFields {
  std::string type;
  std::string tag;
  std::string server;
  std::uint16_t server_port = 0;
  std::string path;
  std::string detour;
  std::string inet4_range;
  std::string inet6_range;
  std::string interface_name;
  tree::Tree tls;
  tree::Tree domain_resolver;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("type", &ServerFields::type), tree::Omitempty("tag", &ServerFields::tag),
      tree::Omitempty("server", &ServerFields::server), tree::Omitempty("server_port", &ServerFields::server_port),
      tree::Omitempty("path", &ServerFields::path), tree::Omitempty("detour", &ServerFields::detour),
      tree::Omitempty("inet4_range", &ServerFields::inet4_range),
      tree::Omitempty("inet6_range", &ServerFields::inet6_range),
      tree::Omitempty("interface", &ServerFields::interface_name), tree::Omitempty("tls", &ServerFields::tls),
      tree::Omitempty("domain_resolver", &ServerFields::domain_resolver)};
};

}  // namespace

// Accepts a bare tag or the object form. A bad strategy is refused here, which ServerAddresses
// relies on when it uses the parsed strategy without testing it. A null value is an error here, so
// DecodeServerOptions tests for null before the call.
Result<ResolverChoice> DecodeResolverChoice(const tree::Tree& value, const std::string& path) {
  ResolverChoice r;
  if (value.is_string()) {
    r.server = value.get<std::string>();
    return r;
  }
  if (!value.is_object()) {
    return InvalidAt(path, strfmt::Sprintf("want a server tag or an object, got %s", tree::KindName(value)));
  }
  auto d = adapter::DecodeStrict<ResolverChoice>(value, path);
  if (!d) return d;
  if (d->strategy) {
    if (auto st = adapter::ParseDomainStrategy(*d->strategy); !st) {
      return InvalidAt(path + ".strategy", st.error().message);
    }
  }
  return d;
}

// Fills the options in steps: strict decoding, keys the type does not use, port, TLS, resolver,
// then the needs of single types. The errors raised here carry the path of the key at fault.
Result<ServerOptions> DecodeServerOptions(const tree::Tree& obj, std::string_view path_view) {
  std::string path(path_view);
  ServerOptions o;
  o.key_path = path;
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<ServerFields>(obj, path));
  o.type = std::move(f.type);
  o.tag = std::move(f.tag);
  o.server = std::move(f.server);
  o.path = std::move(f.path);
  o.detour = std::move(f.detour);
  o.inet4_range = std::move(f.inet4_range);
  o.inet6_range = std::move(f.inet6_range);
  o.interface_name = std::move(f.interface_name);
  // Walks the raw object, because a key present but empty is lost in f. A null counts as absent. A
  // "path" on a "udp" server, for instance, fails at the key's own path.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it->is_null() && !TypeTakes(o.type, it.key())) {
      return InvalidAt(path + "." + it.key(), strfmt::Sprintf("not used by %q servers", o.type));
    }
  }
  // f.server_port is 0 both when the key is absent and when it is written as 0. Only the written 0
  // is an error; an absent port takes the type's default below.
  if (f.server_port == 0 && obj.contains("server_port") && !obj["server_port"].is_null()) {
    return InvalidAt(path + ".server_port", "want a port from 1 to 65535, got 0");
  }
  o.server_port = f.server_port;
  if (o.server_port == 0) o.server_port = DefaultPort(o.type);
  if (!f.tls.is_null()) {
    // The decoded options are dropped; the call is made for its errors, so a bad entry fails while
    // the config is read. TLSTransport decodes the tree again in Start.
    OSTREL_RETURN_IF_ERROR(tls::DecodeClientOptions(f.tls, path + ".tls"));
    if (o.type == "quic" || o.type == "h3") {
      quic::ClientOptions q;
      OSTREL_RETURN_IF_ERROR(quic::ApplyTls(f.tls, path + ".tls", o.server, q));
    }
    o.tls = f.tls;
  }
  if (!f.domain_resolver.is_null()) {
    OSTREL_TRY_ASSIGN(auto r, DecodeResolverChoice(f.domain_resolver, path + ".domain_resolver"));
    if (f.domain_resolver.is_object() && r.server.empty()) {
      return InvalidAt(path + ".domain_resolver.server", "missing");
    }
    o.resolver = std::move(r.server);
    o.resolver_strategy = std::move(r.strategy);
    o.resolver_disable_cache = r.disable_cache;
    o.resolver_disable_optimistic_cache = r.disable_optimistic_cache;
  }
  bool remote = TypeTakes(o.type, "server");
  if (remote && o.server.empty()) return InvalidAt(path + ".server", "missing");
  if (o.type == "https" || o.type == "h3") {
    if (o.path.empty()) o.path = "/dns-query";
    if (o.path.front() != '/') {
      return InvalidAt(path + ".path", strfmt::Sprintf("want a path starting with \"/\", got %q", o.path));
    }
  }
  if (o.type == "fakeip") {
    if (o.inet4_range.empty() && o.inet6_range.empty()) {
      return InvalidAt(path + ".inet4_range", "missing (a fakeip server needs a range)");
    }
    for (auto [key, range, v6] :
         {std::tuple{"inet4_range", &o.inet4_range, false}, {"inet6_range", &o.inet6_range, true}}) {
      if (range->empty()) continue;
      auto p = netaddr::Prefix::Parse(*range);
      if (!p || p->addr().Is6() != v6) {
        return InvalidAt(path + "." + key, strfmt::Sprintf("want an IPv%s prefix, got %q", v6 ? "6" : "4", *range));
      }
      // A /30 leaves 32 - 30 = 2 host bits and passes; a /31 leaves 1 and is refused. For IPv6 the
      // line lies between /126 and /127.
      int host_bits = p->addr().BitLen() - p->Bits();
      if (host_bits < 2) return InvalidAt(path + "." + key, strfmt::Sprintf("range %q is too small", *range));
    }
  }
  return o;
}

adapter::DNSTransportPtr NewLocalTransport(adapter::Context& ctx, adapter::Logger logger, std::string tag,
                                           SystemFiles files) {
  ServerOptions o;
  o.type = "local";
  o.tag = std::move(tag);
  o.server_port = 53;
  return std::make_unique<LocalTransport>(ctx, std::move(logger), std::move(o), std::move(files));
}

void RegisterUdpTransport(adapter::Registries& r) { Add(r, "udp", Make<UDPTransport>); }
void RegisterTcpTransport(adapter::Registries& r) { Add(r, "tcp", Make<TCPTransport>); }
void RegisterTlsTransport(adapter::Registries& r) { Add(r, "tls", Make<TLSTransport>); }
void RegisterHttpsTransport(adapter::Registries& r) { Add(r, "https", NewHTTPSTransport); }
void RegisterQuicTransport(adapter::Registries& r) { Add(r, "quic", NewQuicTransport); }
void RegisterH3Transport(adapter::Registries& r) { Add(r, "h3", NewQuicTransport); }
void RegisterLocalTransport(adapter::Registries& r) { Add(r, "local", Make<LocalTransport>); }
void RegisterDhcpTransport(adapter::Registries& r) { Add(r, "dhcp", Make<DHCPTransport>); }
void RegisterFakeIPTransport(adapter::Registries& r) { Add(r, "fakeip", Make<FakeIPTransport>); }

// --- Transport ---

Transport::Transport(adapter::Context& ctx, adapter::Logger logger, ServerOptions options)
    : ctx_(ctx), log_(std::move(logger)), options_(std::move(options)) {
  adapter::DialOptions d;
  d.detour = options_.detour;
  dialer_ = adapter::NewDialer(ctx_, std::move(d));
}

Transport::~Transport() = default;

std::vector<std::string> Transport::Dependencies() const {
  if (options_.resolver.empty()) return {};
  return {options_.resolver};
}

// Overrides have to call this for each stage, or the dialer misses it.
failure::Status Transport::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  return dialer_->Start(stage, scope);
}

failure::Status Transport::Close() { return {}; }

// Tries three ways in order: an address in the config needs no lookup, a configured resolver is
// asked through the router with its own cache and strategy settings, and otherwise the system
// resolver is used.
Awaitable<Result<std::vector<netaddr::Addr>>> Transport::ServerAddresses(Executor ex) {
  if (auto ip = netaddr::Addr::Parse(options_.server); ip) co_return std::vector<netaddr::Addr>{*ip};
  if (!options_.resolver.empty() && router_ != nullptr) {
    LookupOptions lo;
    lo.server = options_.resolver;
    if (options_.resolver_strategy) lo.strategy = *adapter::ParseDomainStrategy(*options_.resolver_strategy);
    lo.disable_cache = options_.resolver_disable_cache;
    lo.disable_optimistic_cache = options_.resolver_disable_optimistic_cache;
    co_return co_await router_->Lookup(ex, options_.server, lo);
  }
  static const std::unique_ptr<adapter::Resolver> system = adapter::NewSystemResolver();
  co_return co_await system->Lookup(ex, options_.server, adapter::DomainStrategy::kAsIs);
}

Awaitable<Result<adapter::StreamPtr>> Transport::DialTCP(Executor ex, const adapter::Destination& dest) {
  adapter::ConnContext cc = DialContext(ex);
  // There are two layers of result: an empty r means the time ran out, while a dial that failed in
  // time is the inner result and is passed on with its own error.
  auto r = co_await WithTimeout(dialer_->DialStream(cc, dest), kExchangeTimeout);
  if (!r) co_return std::unexpected(adapter::TimeoutError("dial tcp " + dest.String()));
  co_return std::move(*r);
}

Awaitable<Result<Bytes>> Transport::ExchangeUDP(Executor ex, adapter::Destination dest, Bytes query) {
  const std::uint16_t id = ID(query);
  // The query goes out under a random ID and Answers compares against that one. The caller's ID is
  // kept in id and put back into the reply, or into the query before it goes to TCP.
  const std::uint16_t wire_id = RandomID();
  SetID(query, wire_id);
  adapter::ConnContext cc = DialContext(ex);
  auto pc = co_await dialer_->ListenPacket(cc, dest);
  if (!pc) co_return std::unexpected(pc.error());
  adapter::PacketConn& conn = **pc;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + kExchangeTimeout;
  // A lost datagram is sent again, 1 s and then 2 s, 4 s ... after the last
  // send, while the deadline allows; any copy's answer is taken.
  auto resend_at = start;
  std::chrono::steady_clock::duration resend_after = std::chrono::seconds(1);
  Bytes buf(65535);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now >= resend_at) {
      if (ErrorCode ec = co_await conn.WriteTo(asio::buffer(query), dest); ec) {
        conn.Close();
        co_return std::unexpected(adapter::OpError("write", "udp", dest.String(), "", ec));
      }
      // Counted from the start, sends fall at about 0, 1, 3 and 7 s, each only if the deadline has
      // not passed.
      resend_at = now + resend_after;
      resend_after *= 2;
    }
    // Waits until the next send or the deadline, whichever is nearer. A timeout here is not an
    // error; the checks at the top of the loop decide what comes next.
    auto r = co_await WithTimeout(conn.ReadFrom(asio::buffer(buf)), std::min(deadline, resend_at) - now);
    if (!r) continue;
    if (r->ec) {
      conn.Close();
      co_return std::unexpected(adapter::OpError("read", "udp", dest.String(), "", r->ec));
    }
    // A packet from another address or port is ignored and the wait goes on. A source that is not
    // an IP cannot be compared and is left to Answers.
    if (r->from.IsIP() && (r->from.ip != dest.ip || r->from.port != dest.port)) continue;
    Wire reply(buf.data(), r->n);
    if (!Answers(query, reply)) continue;
    Bytes out(reply.begin(), reply.end());
    conn.Close();
    // The truncated reply is discarded and the whole query asked again over TCP at the same
    // address. That has its own time limits, so the call can last longer than kExchangeTimeout.
    if (Truncated(out)) {
      SetID(query, id);
      co_return co_await ExchangeTCP(ex, dest, std::move(query));
    }
    SetID(out, id);
    co_return out;
  }
  conn.Close();
  co_return std::unexpected(adapter::TimeoutError("read udp " + dest.String()));
}

Awaitable<Result<Bytes>> Transport::ExchangeTCP(Executor ex, adapter::Destination dest, Bytes query) {
  auto s = co_await DialTCP(ex, dest);
  if (!s) co_return std::unexpected(s.error());
  // Serves one exchange and closes the stream when it goes out of scope; connections opened for
  // truncated replies are not kept.
  FramedSession session(std::move(*s));
  auto r = co_await WithTimeout(session.Exchange(std::move(query)), kExchangeTimeout);
  if (!r) co_return std::unexpected(adapter::TimeoutError("read tcp " + dest.String()));
  co_return std::move(*r);
}

// --- SessionTransport ---

std::unique_ptr<Session> SessionTransport::TakeIdle(const Executor& ex) {
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired sessions are dropped when a query looks for one, not by a timer, so without queries
  // they may stay open past kIdleFor.
  std::erase_if(idle_, [&](const Idle& i) { return now - i.since > kIdleFor; });
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    // A session's I/O runs on its executor, so one made on another executor is left for queries
    // that run there.
    if (it->session->GetExecutor() == ex) {
      auto s = std::move(it->session);
      idle_.erase(it);
      return s;
    }
  }
  return nullptr;
}

void SessionTransport::PutIdle(std::unique_ptr<Session> s) {
  std::lock_guard<std::mutex> lock(mu_);
  // Sessions are appended, so the front one has been idle longest and makes room.
  if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
  idle_.push_back({std::move(s), std::chrono::steady_clock::now()});
}

Awaitable<Result<Bytes>> SessionTransport::Exchange(Executor ex, std::span<const std::uint8_t> query) {
  Bytes q(query.begin(), query.end());
  // A kept connection first; when the server has dropped it, one fresh try.
  if (auto s = TakeIdle(ex)) {
    auto r = co_await WithTimeout(s->Exchange(q), kExchangeTimeout);
    // r is empty on timeout and *r holds the exchange's own failure. In both cases the session is
    // dropped and the query goes out on a new connection, so a server may see it twice.
    if (r && *r) {
      if (s->Reusable()) PutIdle(std::move(s));
      co_return std::move(*r);
    }
  }
  // Connect and the exchange after it are timed apart. With a kept connection that hangs first, a
  // call can take up to three times kExchangeTimeout.
  auto fresh = co_await WithTimeout(Connect(ex), kExchangeTimeout);
  if (!fresh) co_return std::unexpected(adapter::TimeoutError(strfmt::Sprintf("connect %s", options_.server)));
  if (!*fresh) co_return std::unexpected(fresh->error());
  std::unique_ptr<Session> s = std::move(**fresh);
  auto r = co_await WithTimeout(s->Exchange(std::move(q)), kExchangeTimeout);
  if (!r) co_return std::unexpected(adapter::TimeoutError(strfmt::Sprintf("exchange %s", options_.server)));
  if (*r && s->Reusable()) PutIdle(std::move(s));
  co_return std::move(*r);
}

failure::Status SessionTransport::Close() {
  // Declared outside the block so that the sessions are destroyed after mu_ is released.
  std::vector<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
  }
  return Transport::Close();
}

// --- system configuration ---

std::vector<adapter::Destination> ReadResolvConf(const std::string& path) {
  std::vector<adapter::Destination> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    auto a = netaddr::Addr::Parse(value);
    if (!a) continue;
    out.push_back(adapter::Destination::FromIP(*a, 53));
  }
  if (out.empty()) out.push_back(adapter::Destination::FromIP(*netaddr::Addr::Parse("127.0.0.1"), 53));
  return out;
}

namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void AddAddrs(std::string_view text, std::vector<netaddr::Addr>& out) {
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    if (auto a = netaddr::Addr::Parse(word); a && std::find(out.begin(), out.end(), *a) == out.end()) {
      out.push_back(*a);
    }
    word.clear();
  };
  for (char c : text) {
    if (c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\n') {
      flush();
    } else {
      word.push_back(c);
    }
  }
  flush();
}

// The interface of the default IPv4 route ("/proc/net/route").
std::string DefaultRouteInterface(const std::string& root) {
  std::ifstream f(fs::path(root) / "proc/net/route");
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    std::istringstream w(line);
    std::string iface, dest;
    if (w >> iface >> dest && dest == "00000000") return iface;
  }
  return {};
}

}  // namespace

// Gathers name servers from the leases of one interface. root stands before each path, so another
// directory tree can be searched. Results of the three lease formats are joined in out without
// duplicates; the resolv.conf files count only when that leaves nothing.
Result<std::vector<netaddr::Addr>> FindDHCPServers(const std::string& root, std::string iface) {
  fs::path r(root);
  if (iface.empty()) iface = DefaultRouteInterface(root);
  if (iface.empty()) {
    return failure::Fail("dhcp: no interface given and no default route to take one from",
                         std::string(adapter::kErrDNS));
  }
  std::vector<netaddr::Addr> out;
  // Directories may be missing. With ec the iterator reports that instead of throwing, and !ec
  // ends the loop.
  std::error_code ec;
  // systemd-networkd: /run/systemd/netif/leases/<ifindex>, "DNS=a b".
  std::string index = ReadText(r / "sys/class/net" / iface / "ifindex");
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  auto key_lines = [&](const fs::path& p, std::string_view key) {
    std::istringstream in(ReadText(p));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(key, 0) == 0) AddAddrs(std::string_view(line).substr(key.size()), out);
    }
  };
  if (!index.empty()) key_lines(r / "run/systemd/netif/leases" / index, "DNS=");
  // NetworkManager's internal client: /var/lib/NetworkManager/internal-<uuid>-<iface>.lease.
  for (const auto& dir : {r / "var/lib/NetworkManager", r / "run/NetworkManager"}) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      // The dash is part of the match: a lease of veth0 does not pass for eth0.
      if (name.size() > iface.size() + 6 && name.ends_with("-" + iface + ".lease")) key_lines(it->path(), "DNS=");
    }
    ec.clear();
  }
  // dhclient: "interface \"eth0\";" ... "option domain-name-servers a, b;" per lease; the last lease wins.
  for (const auto& dir : {r / "var/lib/dhcp", r / "var/lib/dhclient", r / "var/lib/NetworkManager"}) {
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (name.find("dhclient") == std::string::npos || !name.ends_with(".leases")) continue;
      std::istringstream in(ReadText(it->path()));
      std::string line;
      // Set by the interface line and reset at the next "lease {", so an option counts only if it
      // follows the interface line within the same lease.
      bool ours = false;
      std::vector<netaddr::Addr> last;
      while (std::getline(in, line)) {
        if (line.find("lease {") != std::string::npos) ours = false;
        if (line.find("interface \"" + iface + "\"") != std::string::npos) ours = true;
        auto pos = line.find("option domain-name-servers ");
        if (ours && pos != std::string::npos) {
          // Replaced, not extended: of several leases for the interface the last in the file
          // stays.
          last.clear();
          // 27 is the length of the text searched for above, including its trailing space.
          AddAddrs(std::string_view(line).substr(pos + 27), last);
        }
      }
      for (const auto& a : last) {
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
      }
    }
    ec.clear();
  }
  // No lease (a static address, or a DHCP client whose leases we cannot read): the
  // servers the system was configured with stand in. Loopback stubs are left out,
  // since with the TUN device up they would send queries back into the engine.
  if (out.empty()) {
    for (const auto& conf : {r / "run/systemd/resolve/resolv.conf", r / "etc/resolv.conf"}) {
      for (const auto& d : ReadResolvConf(conf.string())) {
        if (!d.ip.IsLoopback() && !d.ip.IsUnspecified() && std::find(out.begin(), out.end(), d.ip) == out.end()) {
          out.push_back(d.ip);
        }
      }
      if (!out.empty()) break;
    }
  }
  if (out.empty()) {
    return failure::Fail(strfmt::Sprintf("dhcp: no DHCP lease with name servers found for interface %q "
                                         "(looked for systemd-networkd, NetworkManager and dhclient leases), "
                                         "and no name server but loopback in resolv.conf; "
                                         "use a \"local\" server or give servers by address",
                                         iface),
                         std::string(adapter::kErrDNS));
  }
  return out;
}

}  // namespace ostrel::proxycore::dns
