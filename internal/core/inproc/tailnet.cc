/*
 * Sends traffic for tailnet addresses through the platform's bindings and leaves other traffic to
 * the ordinary DIRECT outbound, under strict conditions. TailscaleDirect sorts each destination
 * with IsTailnetAddress: a tailnet one goes to the bindings, and its packet connection is wrapped
 * to keep to one peer; another must pass MixedDirect first. TailscaleDNS runs each query as an
 * Attempt listed in active_, so that Close and Reset can cancel it from outside while the
 * coroutine waits. Its mu_ guards that list, and each Attempt has a mutex of its own for its
 * connection. The two Register functions at the end tie the option decoders to the constructors.
 */
#include "internal/core/inproc/tailnet.h"

#include <utility>

#include "internal/core/inproc/boxcontext.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/dns/message.h"
#include "internal/proxycore/group/base.h"

namespace ostrel::core::inproc {

namespace adapter = proxycore::adapter;
namespace dns = proxycore::dns;
namespace asio = proxycore::asio;
using proxycore::Awaitable;
using proxycore::ErrorCode;
using proxycore::adapter::Network;

namespace {

constexpr std::string_view kQuad100 = "100.100.100.100";
constexpr std::string_view kNoBinding = "external Tailscale direct binding is currently supported on macOS only";
constexpr std::string_view kNoDNSBinding = "external Tailscale DNS interface binding is currently supported on macOS only";
constexpr std::size_t kMaxDatagram = 65535;

const netaddr::Prefix& Tailnet4() {
  static const netaddr::Prefix p = netaddr::Prefix::Parse("100.64.0.0/10").value();
  return p;
}
const netaddr::Prefix& Tailnet6() {
  static const netaddr::Prefix p = netaddr::Prefix::Parse("fd7a:115c:a1e0::/48").value();
  return p;
}

// The category has a single error, so message() ignores the value.
class DestinationChangedCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tailnet"; }
  std::string message(int) const override { return "Tailscale UDP packet destination changed"; }
};

// Holds a connection's address while the connection lives, so that the
// caller can see it. Cleared on the way out.
template <class T>
struct Holding {
  // Both references point into an Attempt, so the Attempt must outlive this object; ExchangeOver's
  // shared_ptr parameter sees to that.
  T*& slot;
  std::mutex& mu;
  ~Holding() {
    std::lock_guard lock(mu);
    slot = nullptr;
  }
};

}  // namespace

bool IsTailnetAddress(const netaddr::Addr& addr) {
  if (!addr.IsValid()) return false;
  // An IPv4-mapped IPv6 address is turned into IPv4 first; otherwise it would be held against the
  // IPv6 prefix and miss.
  netaddr::Addr a = Unmapped(addr);
  return a.Is4() ? Tailnet4().Contains(a) : Tailnet6().Contains(a);
}

ErrorCode TailnetDestinationChanged() {
  // An error code refers to its category and compares it by identity, so there must be one object
  // that lives on. The value is 1 because 0 would read as success.
  static const DestinationChangedCategory category;
  return ErrorCode(1, category);
}

// The text of "resolve" is not judged here; NewTailscaleDirect refuses unknown values.
failure::Result<TailscaleDirectOptions> DecodeTailscaleDirectOptions(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"resolve"};
  OSTREL_RETURN_IF_ERROR(adapter::CheckKeys(o, path, {kKeys}));
  TailscaleDirectOptions out;
  OSTREL_RETURN_IF_ERROR(proxycore::group::ReadString(o, path, "resolve", out.resolve));
  return out;
}

// Checks the shape of the options only. Which servers and networks are allowed is decided in
// TailscaleDNS::New.
failure::Result<TailscaleDNSOptions> DecodeTailscaleDNSOptions(const tree::Tree& o, std::string_view path) {
  static constexpr std::string_view kKeys[] = {"server", "server_port", "network"};
  OSTREL_RETURN_IF_ERROR(adapter::CheckKeys(o, path, {kKeys}));
  TailscaleDNSOptions out;
  OSTREL_RETURN_IF_ERROR(proxycore::group::ReadString(o, path, "server", out.server));
  OSTREL_RETURN_IF_ERROR(proxycore::group::ReadString(o, path, "network", out.network));
  // A missing or null port leaves 0, which New turns into 53. The type is tested before the value
  // is read, so a negative number or a string gets the same error text as 65536.
  if (auto it = o.find("server_port"); it != o.end() && !it->is_null()) {
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 65535) {
      return failure::Fail(adapter::KeyPath(path, "server_port") + ": expected a port from 0 to 65535");
    }
    out.server_port = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  return out;
}

// --- the outbounds ---

TailscaleDirect::TailscaleDirect(adapter::Context& ctx, std::string tag, TailnetBindings* bindings)
    : OutboundBase("ostrel-tailscale-direct", std::move(tag), adapter::Networks::Both(), {"DIRECT"}),
      ctx_(ctx),
      bindings_(bindings) {}

// Lets a non-tailnet address through only if the routing context proves where it came from: the
// same network and port, a domain that was resolved, a destination nobody rewrote, and this
// outbound as the chain's one hop. Each failed check returns its own text, and nothing is dialed
// here.
failure::Result<adapter::Outbound*> TailscaleDirect::MixedDirect(const adapter::ConnContext& ctx, Network network,
                                                                 const adapter::Destination& dest) const {
  const proxycore::adapter::Metadata* md = ctx.metadata;
  if (md == nullptr || tag_.empty() || md->network != network || md->domain.empty() || md->port != dest.port ||
      ctx.destination_rewritten || ctx.chain.empty() || ctx.chain.front() != tag_) {
    return failure::Fail("non-tailnet destination requires a resolved static DIRECT mixed route");
  }
  if (ctx.chain.size() != 1) return failure::Fail("mixed route did not select the bound dialer");
  bool has_dest = false, has_tailnet = false;
  const netaddr::Addr want = Unmapped(dest.ip);
  for (const auto& a : md->resolved) {
    // The loop has no early exit, so an invalid address fails the route even when both flags are
    // already set.
    if (!a.IsValid()) return failure::Fail("mixed DIRECT route contains an invalid address");
    has_dest = has_dest || Unmapped(a) == want;
    has_tailnet = has_tailnet || IsTailnetAddress(a);
  }
  if (!has_dest || !has_tailnet) {
    return failure::Fail("non-tailnet destination is not a member of a mixed DIRECT candidate set");
  }
  // Compares the object and not just the tag: another outbound registered under the same tag does
  // not pass.
  if (ctx_.outbounds().Find(tag_) != this) return failure::Fail("mixed route did not select the registered tailnet outbound");
  adapter::Outbound* direct = ctx_.outbounds().Find("DIRECT");
  // The tag alone is not enough, since an outbound of another type could be named "DIRECT" and
  // send the traffic elsewhere.
  if (direct == nullptr || direct->Type() != "direct") {
    return failure::Fail("mixed DIRECT route requires the registered ordinary DIRECT outbound");
  }
  return direct;
}

Awaitable<failure::Result<adapter::StreamPtr>> TailscaleDirect::DialStream(adapter::ConnContext& ctx,
                                                                          const adapter::Destination& dest) {
  // Names are refused because this outbound does no lookup of its own.
  if (!dest.IsIP()) co_return failure::Fail("Tailscale direct requires a resolved tailnet TCP/UDP destination");
  // Tailnet addresses are settled before MixedDirect, so they need no route metadata. Null
  // bindings fail here and never fall back to DIRECT.
  if (IsTailnetAddress(dest.ip)) {
    if (bindings_ == nullptr) co_return failure::Fail(std::string(kNoBinding));
    co_return co_await bindings_->DialTailnet(ctx, Unmapped(dest.ip), dest.port);
  }
  auto direct = MixedDirect(ctx, Network::kTCP, dest);
  if (!direct) co_return std::unexpected(direct.error());
  co_return co_await (*direct)->DialStream(ctx, dest);
}

Awaitable<failure::Result<adapter::PacketConnPtr>> TailscaleDirect::ListenPacket(adapter::ConnContext& ctx,
                                                                                const adapter::Destination& dest) {
  if (!dest.IsIP()) co_return failure::Fail("Tailscale direct requires a resolved tailnet UDP destination");
  if (IsTailnetAddress(dest.ip)) {
    if (bindings_ == nullptr) co_return failure::Fail(std::string(kNoBinding));
    // One unmapped address serves both the binding and the filter around its connection, so the
    // two agree on the peer.
    netaddr::Addr target = Unmapped(dest.ip);
    auto c = co_await bindings_->ListenTailnet(ctx, target);
    if (!c) co_return std::unexpected(c.error());
    co_return std::make_unique<TailnetPacketConn>(std::move(*c), target);
  }
  auto direct = MixedDirect(ctx, Network::kUDP, dest);
  if (!direct) co_return std::unexpected(direct.error());
  // The DIRECT connection is returned without the wrapper; the filter is for tailnet peers.
  co_return co_await (*direct)->ListenPacket(ctx, dest);
}

namespace {

// "resolve" set: dials need the route's resolved addresses, which this
// core does not hand to outbounds.
class DeferredTailscaleDirect final : public TailscaleDirect {
 public:
  DeferredTailscaleDirect(adapter::Context& ctx, std::string tag, TailnetBindings* bindings, std::string resolve)
      : TailscaleDirect(ctx, std::move(tag), bindings), resolve_(std::move(resolve)) {}
  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext&,
                                                            const adapter::Destination&) override {
    co_return failure::Fail("deferred Tailscale DIRECT requires a selected static route");
  }
  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext&,
                                                                  const adapter::Destination&) override {
    co_return failure::Fail("deferred Tailscale DIRECT requires a selected static route");
  }

 private:
  std::string resolve_;
};

}  // namespace

// An unknown "resolve" fails when the outbound is made. "direct" and "policy" are accepted at that
// point, and their dials then fail.
failure::Result<adapter::OutboundPtr> NewTailscaleDirect(adapter::Context& ctx, const std::string& tag,
                                                         const TailscaleDirectOptions& options,
                                                         TailnetBindings* bindings) {
  if (options.resolve.empty()) return std::make_unique<TailscaleDirect>(ctx, tag, bindings);
  if (options.resolve == "direct" || options.resolve == "policy") {
    return std::make_unique<DeferredTailscaleDirect>(ctx, tag, bindings, options.resolve);
  }
  return failure::Fail("unknown deferred Tailscale DIRECT resolver");
}

// --- TailnetPacketConn ---

TailnetPacketConn::TailnetPacketConn(adapter::PacketConnPtr inner, netaddr::Addr target)
    : WrapperPacketConn(std::move(inner)), target_(Unmapped(target)) {}

// Datagrams from other senders are dropped and the wait goes on, with the next one written over
// the same buffer. The port is not compared, so the peer may answer from any port. An error from
// the inner connection ends the loop.
Awaitable<adapter::PacketResult> TailnetPacketConn::ReadFrom(asio::mutable_buffer buf) {
  for (;;) {
    auto r = co_await inner_->ReadFrom(buf);
    if (r.ec) co_return r;
    if (r.from.IsIP() && Unmapped(r.from.ip) == target_) co_return r;
  }
}

Awaitable<ErrorCode> TailnetPacketConn::WriteTo(asio::const_buffer data, const adapter::Destination& to) {
  // The address must match but the port may vary. A host name fails too, as it cannot be compared
  // with the target.
  if (!to.IsIP() || Unmapped(to.ip) != target_) co_return TailnetDestinationChanged();
  co_return co_await inner_->WriteTo(data, to);
}

// --- the DNS transport ---

// One exchange: its connection, closed when the exchange is cancelled.
struct TailscaleDNS::Attempt {
  explicit Attempt(proxycore::Executor ex) : executor(std::move(ex)) {}
  // Guards the flag and the two pointers below.
  std::mutex mu;
  proxycore::Executor executor;
  bool cancelled = false;
  // Neither pointer owns its connection; ExchangeOver does, and Holding sets the pointer back to
  // null before the connection is freed.
  adapter::Stream* stream = nullptr;
  adapter::PacketConn* packet = nullptr;

  // The flag is set at once, while the closing is posted to the exchange's executor, because the
  // caller may be on any thread. The posted handler holds its own shared_ptr, so it may run after
  // the exchange has ended; it then finds null pointers and does nothing.
  static void Cancel(const std::shared_ptr<Attempt>& a) {
    {
      std::lock_guard lock(a->mu);
      a->cancelled = true;
    }
    asio::post(a->executor, [a] {
      std::lock_guard lock(a->mu);
      if (a->stream != nullptr) a->stream->Close();
      if (a->packet != nullptr) a->packet->Close();
    });
  }
};

TailscaleDNS::TailscaleDNS(std::string tag, std::string address, std::string network, TailnetBindings* bindings,
                           TailscaleDNSLimits limits)
    : tag_(std::move(tag)),
      address_(std::move(address)),
      network_(std::move(network)),
      bindings_(bindings),
      limits_(limits) {}

failure::Result<std::unique_ptr<TailscaleDNS>> TailscaleDNS::New(std::string tag, const TailscaleDNSOptions& o,
                                                                 TailnetBindings* bindings, TailscaleDNSLimits limits) {
  if (o.server != kQuad100 || (o.network != "udp" && o.network != "tcp")) {
    return failure::Fail("external Tailscale DNS requires UDP or TCP Quad100");
  }
  std::uint16_t port = o.server_port == 0 ? 53 : o.server_port;
  std::string host = o.server.find(':') != std::string::npos ? "[" + o.server + "]" : o.server;
  return std::unique_ptr<TailscaleDNS>(
      new TailscaleDNS(std::move(tag), host + ":" + std::to_string(port), o.network, bindings, limits));
}

failure::Status TailscaleDNS::Start(adapter::StartStage stage, adapter::StartScope& scope) {
  // The closer is added in one stage only, so it is not registered again at each of the others. It
  // captures this, so the transport must still exist when the scope runs it.
  if (stage == adapter::StartStage::kStart) scope.AddCloser([this] { (void)Close(); });
  return {};
}

// The caller holds mu_. The list is emptied at once, so Active() answers 0 while the cancelled
// coroutines are still on their way out.
void TailscaleDNS::CancelAllLocked() {
  for (auto& [id, a] : active_) Attempt::Cancel(a);
  active_.clear();
}

failure::Status TailscaleDNS::Close() {
  std::lock_guard lock(mu_);
  // Set under the same lock under which Exchange tests it, so no exchange can enter the list after
  // it was cleared. A second Close finds nothing to cancel.
  closed_ = true;
  CancelAllLocked();
  return {};
}

void TailscaleDNS::Reset() {
  std::lock_guard lock(mu_);
  CancelAllLocked();
}

std::size_t TailscaleDNS::Active() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

Awaitable<failure::Result<std::vector<std::uint8_t>>> TailscaleDNS::Exchange(proxycore::Executor executor,
                                                                            std::span<const std::uint8_t> query) {
  // The coroutine's own copy of the query, as it suspends several times and may send the same
  // bytes again over TCP.
  std::vector<std::uint8_t> q(query.begin(), query.end());
  auto question = dns::ParseQuestion(q);
  // The question count is the big-endian number in bytes 4 and 5 of a DNS header: 0x00, 0x01 is 1.
  // A shorter message counts as 0 and is refused below.
  std::size_t questions = q.size() >= 6 ? (std::size_t(q[4]) << 8 | q[5]) : 0;
  if (!question || questions != 1 || dns::IsResponse(q)) {
    co_return failure::Fail("external Tailscale DNS requires one query question");
  }
  auto attempt = std::make_shared<Attempt>(executor);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return failure::Fail("use of closed network connection");
    // Ids only go up, so the erase at the end cannot hit another exchange's entry.
    id = ++next_;
    active_[id] = attempt;
  }
  // The closure needs a name: a coroutine lambda reaches its captures through the closure object,
  // which must therefore live until the wait below is over.
  auto body = [&]() -> Awaitable<failure::Result<std::vector<std::uint8_t>>> {
    auto r = co_await ExchangeOver(attempt, executor, network_ == "tcp", q);
    // A truncated UDP answer is asked for again over TCP with the same Attempt, so a cancel still
    // reaches it. When TCP was the configured network there is no second try, and a truncated
    // answer fails.
    if (r && dns::Truncated(*r) && network_ == "udp") r = co_await ExchangeOver(attempt, executor, true, q);
    if (r && dns::Truncated(*r)) co_return failure::Fail("truncated final DNS response");
    co_return r;
  };
  // One time limit spans both tries: with 5 seconds, a UDP try that took 2 leaves 3 for TCP.
  auto limited = co_await proxycore::WithTimeout(body(), limits_.exchange);
  {
    std::lock_guard lock(mu_);
    // Does nothing if Close or Reset has already emptied the list.
    active_.erase(id);
  }
  failure::Result<std::vector<std::uint8_t>> r =
      limited ? std::move(*limited)
              : failure::Result<std::vector<std::uint8_t>>(std::unexpected(adapter::TimeoutError("dns exchange")));
  if (!r) co_return failure::Fail(r.error().Wrap("external Tailscale DNS"));
  co_return r;
}

// Runs one try over one connection and checks the answer. The connection lives in this frame; the
// Attempt merely gets a pointer to it.
Awaitable<failure::Result<std::vector<std::uint8_t>>> TailscaleDNS::ExchangeOver(std::shared_ptr<Attempt> attempt,
                                                                                proxycore::Executor ex, bool tcp,
                                                                                std::span<const std::uint8_t> query) {
  auto canceled = [] { return failure::Fail(adapter::CodedError(adapter::kErrCanceled, "operation canceled")); };
  if (bindings_ == nullptr) co_return failure::Fail(std::string(kNoDNSBinding));
  std::vector<std::uint8_t> answer;
  if (tcp) {
    auto s = co_await bindings_->DialTailscaleDNSStream(ex, address_);
    if (!s) co_return std::unexpected(s.error());
    {
      std::lock_guard lock(attempt->mu);
      // Catches a cancel that came during the dial, when there was no connection to close yet.
      // Testing the flag and storing the pointer under one lock leaves no gap: a later cancel
      // finds the pointer.
      if (attempt->cancelled) co_return canceled();
      attempt->stream = s->get();
    }
    // The order of these locals matters, as they are destroyed in reverse: the closer closes the
    // stream, then hold clears the pointer under the lock, and then the stream is freed. A posted
    // cancel thus cannot reach a freed stream.
    Holding<adapter::Stream> hold{attempt->stream, attempt->mu};
    struct Closer {
      adapter::Stream& s;
      ~Closer() { s.Close(); }
    } closer{**s};
    // DNS over TCP puts a two-byte length before each message; datagrams need none.
    auto framed = dns::Frame(query);
    if (auto ec = co_await (*s)->WriteAll(asio::buffer(framed))) {
      co_return std::unexpected(adapter::OpError("write", "tcp", address_, "", ec));
    }
    std::uint8_t len[2];
    if (auto ec = co_await adapter::ReadFull(**s, asio::buffer(len))) {
      co_return std::unexpected(adapter::OpError("read", "tcp", address_, "", ec));
    }
    // The length is big-endian: bytes 0x01, 0x2C make 300.
    answer.resize((std::size_t(len[0]) << 8) | len[1]);
    if (auto ec = co_await adapter::ReadFull(**s, asio::buffer(answer))) {
      co_return std::unexpected(adapter::OpError("read", "tcp", address_, "", ec));
    }
  } else {
    auto p = co_await bindings_->DialTailscaleDNSPacket(ex, address_);
    if (!p) co_return std::unexpected(p.error());
    {
      std::lock_guard lock(attempt->mu);
      if (attempt->cancelled) co_return canceled();
      attempt->packet = p->get();
    }
    // The same order of destruction as for the stream.
    Holding<adapter::PacketConn> hold{attempt->packet, attempt->mu};
    struct Closer {
      adapter::PacketConn& c;
      ~Closer() { c.Close(); }
    } closer{**p};
    std::size_t colon = address_.rfind(':');
    std::string host = address_.substr(0, colon);
    if (host.starts_with("[")) host = host.substr(1, host.size() - 2);
    auto to = adapter::Destination::FromHost(host, static_cast<std::uint16_t>(std::stoi(address_.substr(colon + 1))));
    if (auto ec = co_await (*p)->WriteTo(asio::buffer(query.data(), query.size()), to)) {
      co_return std::unexpected(adapter::OpError("write", "udp", address_, "", ec));
    }
    // Room for the largest datagram first, then cut down to the bytes that came.
    answer.resize(kMaxDatagram);
    auto r = co_await (*p)->ReadFrom(asio::buffer(answer));
    if (r.ec) co_return std::unexpected(adapter::OpError("read", "udp", address_, "", r.ec));
    answer.resize(r.n);
  }
  // The answer must be a response to this very question.
  auto want = dns::ParseQuestion(query);
  auto got = dns::ParseQuestion(answer);
  std::size_t questions = answer.size() >= 6 ? (std::size_t(answer[4]) << 8 | answer[5]) : 0;
  // The opcode is the four bits below the top bit of byte 2. For 0x81, shifting by 3 gives 16 and
  // the mask leaves 0, the same as for a query's 0x01, so the response bit does not disturb the
  // comparison.
  auto opcode = [](std::span<const std::uint8_t> m) { return (m[2] >> 3) & 0x0f; };
  // The failed parses must be tested first: the later terms read got and want, and opcode reads
  // byte 2 without a length check.
  if (!got || !want || !dns::IsResponse(answer) || dns::ID(answer) != dns::ID(query) ||
      opcode(answer) != opcode(query) || questions != 1 || got->name != want->name || got->type != want->type ||
      got->klass != want->klass) {
    co_return failure::Fail("invalid DNS response");
  }
  co_return answer;
}

// The factory keeps the bare pointer and hands it to each outbound it makes, so non-null bindings
// must outlive the registry and those outbounds.
void RegisterTailnet(adapter::Registries& registries, TailnetBindings* bindings) {
  registries.outbound.Register<TailscaleDirectOptions>(
      "ostrel-tailscale-direct", DecodeTailscaleDirectOptions,
      [bindings](adapter::Context& ctx, adapter::Router&, adapter::Logger, const std::string& tag,
                 const TailscaleDirectOptions& o) { return NewTailscaleDirect(ctx, tag, o, bindings); });
}

void RegisterTailnetDNS(adapter::Registries& registries, TailnetBindings* bindings) {
  registries.dns_transport.Register<TailscaleDNSOptions>(
      "ostrel-tailscale-dns", DecodeTailscaleDNSOptions,
      [bindings](adapter::Context&, adapter::Router&, adapter::Logger, const std::string& tag,
                 const TailscaleDNSOptions& o) -> failure::Result<adapter::DNSTransportPtr> {
        // A refusal from New is returned as it is. No limits are passed, so registered transports
        // get the default exchange time.
        OSTREL_TRY_ASSIGN(auto t, TailscaleDNS::New(tag, o, bindings));
        return adapter::DNSTransportPtr(std::move(t));
      });
}

}  // namespace ostrel::core::inproc
