/*
 * Decodes a WireGuard client's options and runs it as an endpoint whose TCP and UDP flows travel
 * inside the tunnel. DecodeEndpoint checks the configuration, and Start then builds a Runtime on
 * the stack thread, joining a Device, which handles encrypted datagrams, to an Interface, which
 * handles the plain packets inside them. Outgoing packets pass from the Interface through the
 * Device to Runtime::Send, then to a UDP socket or the detour's connection; incoming datagrams
 * take the reverse path through the read loops. Dials run on the caller's executor and hold a
 * shared reference to the Runtime, so Close can detach it while they are in progress.
 */
#include "internal/proxycore/wireguard/endpoint.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <future>
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/wireguard/netstack.h"

namespace ostrel::proxycore::wireguard {
namespace {

using adapter::KeyPath;
using failure::Fail;
using udp = asio::ip::udp;

constexpr auto kDialTimeout = std::chrono::seconds(15);

// Raw form of one peer. The numbers are wide and signed so that DecodeEndpoint sees a bad value as
// written: port 70000 is refused there, where a 16-bit field would have wrapped it to 4464. A new
// field also needs its entry in kFields.
struct PeerFields {
  std::string address;
  std::int64_t port = 0;
  std::string public_key;
  std::string pre_shared_key;
  std::vector<std::string> allowed_ips;
  std::vector<std::int64_t> reserved;
  std::int64_t persistent_keepalive_interval = 0;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("address", &PeerFields::address),
                 tree::Omitempty("port", &PeerFields::port),
                 tree::Omitempty("public_key", &PeerFields::public_key),
                 tree::Omitempty("pre_shared_key", &PeerFields::pre_shared_key),
                 tree::Omitempty("allowed_ips", &PeerFields::allowed_ips),
                 tree::Omitempty("reserved", &PeerFields::reserved),
                 tree::Omitempty("persistent_keepalive_interval", &PeerFields::persistent_keepalive_interval)};
};

struct Fields {
  std::vector<std::string> address;
  std::string private_key;
  std::int64_t mtu = 0;
  std::string detour;
  // Left undecoded here so that DecodeEndpoint can decode each peer under its own indexed path and
  // name that path in errors.
  std::vector<tree::Tree> peers;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("address", &Fields::address), tree::Omitempty("private_key", &Fields::private_key),
                 tree::Omitempty("mtu", &Fields::mtu), tree::Omitempty("detour", &Fields::detour),
                 tree::Omitempty("peers", &Fields::peers)};
};

failure::Error PathFail(std::string_view path, std::string_view key, const std::string& message) {
  return failure::Error{{}, KeyPath(path, key) + ": " + message, {}};
}

// The endpoint's live parts, all on the stack thread.
struct Runtime : std::enable_shared_from_this<Runtime> {
  explicit Runtime(adapter::Logger log) : log(std::move(log)) {}
  adapter::Logger log;
  std::unique_ptr<Device> device;
  std::shared_ptr<Interface> iface;
  // A family without a socket stays empty, and Send drops datagrams for it.
  std::optional<udp::socket> v4, v6;
  std::optional<asio::steady_timer> ticker;
  std::optional<udp::resolver> resolver;
  // A plain bool is enough, since it is set and read on the stack thread. The coroutines test it
  // again after a suspension, because Close may have run meanwhile.
  bool stopping = false;
  // Atomic because DialStream reads it from the caller's executor while the stack thread sets it.
  // Once true it stays true for the life of this Runtime.
  std::atomic<bool> handshaken{false};
  // With a detour: its packet connection and the datagrams waiting for it.
  bool detoured = false;
  // Null until ViaOpen has its connection; datagrams gather in via_queue until then.
  adapter::PacketConnPtr via;
  std::deque<std::pair<Bytes, UdpEndpoint>> via_queue;
  // True while a ViaWriter is scheduled or running, which keeps it to one writer and the datagrams
  // in order.
  bool via_writing = false;
  static constexpr std::size_t kViaQueue = 1024;

  void Send(const UdpEndpoint& to, ByteView data) {
    if (to.port() == 0) return;  // not resolved yet
    if (detoured) {
      // When the queue is full the new datagram is dropped and the older ones keep their place,
      // which bounds memory while the detour is slow or not open yet.
      if (via_queue.size() >= kViaQueue) return;
      // Copied, because the view belongs to the caller and the writer runs after this call has
      // returned.
      via_queue.emplace_back(Bytes(data.begin(), data.end()), to);
      if (via && !via_writing) {
        // Set before the spawn, not inside the coroutine, so that another Send before the writer
        // first runs does not start a second one.
        via_writing = true;
        asio::co_spawn(StackThread(), ViaWriter(), asio::detached);
      }
      return;
    }
    auto& s = to.address().is_v4() ? v4 : v6;
    if (!s) return;
    ErrorCode ec;
    s->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);  // a full buffer drops it, as a link would
  }

  Awaitable<void> ReadLoop(udp::socket& s) {
    // Keeps the Runtime, and with it the socket behind s, alive while the coroutine is suspended.
    // The other coroutines here do the same.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await s.async_receive_from(asio::buffer(buf), from, kUseAwaitable);
      if (stopping) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // An error on one receive does not end reception; cancellation or stopping does.
        continue;
      }
      auto now = Clock::now();
      device->Receive(std::span(buf.data(), n), from, now);
      // Drains what else is queued without another trip through the reactor.
      for (int i = 0; i < 64 && !stopping; ++i) {
        // At most 64 further datagrams per wakeup, so 65 with the awaited one, after which other
        // work on the stack thread gets a turn.
        ErrorCode more;
        // Relies on the non-blocking mode set in Setup: an empty socket reports an error that ends
        // the drain, where a blocking one would stall the whole stack thread.
        std::size_t m = s.receive_from(asio::buffer(buf), from, 0, more);
        if (more) break;
        device->Receive(std::span(buf.data(), m), from, now);
      }
    }
  }

  Awaitable<void> ViaWriter() {
    auto self = shared_from_this();
    while (!stopping && !via_queue.empty()) {
      // Moved out of the queue so that the bytes stay valid throughout the write while Send
      // appends more.
      auto item = std::move(via_queue.front());
      via_queue.pop_front();
      auto dest = adapter::Destination::FromIP(adapter::FromAsio(item.second.address()), item.second.port());
      co_await via->WriteTo(asio::buffer(item.first), dest);
    }
    // No suspension lies between the loop's last empty check and this line, so a datagram cannot
    // be queued in between and left without a writer.
    via_writing = false;
  }

  // Opens the detour's packet connection, starts the writer for what is already waiting, then
  // serves as its read loop. The destination in first is used for opening; each write names its
  // own peer.
  Awaitable<void> ViaOpen(adapter::Outbound* out, adapter::Destination first) {
    auto self = shared_from_this();
    adapter::ConnContext cctx{StackThread()};
    cctx.chain.push_back(out->Tag());
    auto pc = co_await out->ListenPacket(cctx, first);
    if (!pc) {
      log.Error("detour {}: {}", out->Tag(), pc.error().message);
      co_return;
    }
    // Close may have run during the await, when via was still null and could not be closed there,
    // so the new connection is closed here.
    if (stopping) {
      (*pc)->Close();
      co_return;
    }
    via = std::move(*pc);
    // Send starts no writer while via is null, so datagrams queued during the open need one
    // started now.
    if (!via_queue.empty() && !via_writing) {
      via_writing = true;
      asio::co_spawn(StackThread(), ViaWriter(), asio::detached);
    }
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      auto r = co_await via->ReadFrom(asio::buffer(buf));
      if (stopping || r.ec == asio::error::operation_aborted) co_return;
      // A source given as a name cannot be turned into a UdpEndpoint, so such a datagram is
      // skipped.
      if (r.ec || !r.from.IsIP()) continue;
      device->Receive(std::span(buf.data(), r.n), UdpEndpoint(adapter::ToAsio(r.from.ip), r.from.port), Clock::now());
    }
  }

  // Drives the device's timers. There is no fixed period: after each tick the device names the
  // next deadline. Close sets stopping before it cancels the timer, so the woken loop ends.
  Awaitable<void> TickLoop() {
    auto self = shared_from_this();
    while (!stopping) {
      auto now = Clock::now();
      device->Tick(now);
      ticker->expires_at(device->NextTick(now));
      co_await ticker->async_wait(kUseAwaitable);
    }
  }

  // Looks up a peer given by host name, once. The arguments are taken by value because Setup's
  // list of unresolved peers is gone before the lookup ends. The first address found becomes the
  // peer's endpoint.
  Awaitable<void> Resolve(std::size_t peer, std::string host, std::uint16_t port) {
    auto self = shared_from_this();
    auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), kUseAwaitable);
    if (stopping) co_return;
    if (ec || results.empty()) {
      log.Error("cannot resolve peer address {}: {}", host, ec ? ec.message() : "no address");
      co_return;
    }
    device->SetPeerEndpoint(peer, results.begin()->endpoint());
  }
};

// Owns the options and at most one Runtime. Start and Close both block on work posted to the stack
// thread, so neither may be called from that thread: it would wait for itself.
class WireGuardEndpoint final : public adapter::Endpoint {
 public:
  WireGuardEndpoint(adapter::Context& ctx, adapter::Logger log, std::string tag, EndpointOptions o)
      : ctx_(ctx), log_(std::move(log)), tag_(std::move(tag)), options_(std::move(o)) {}
  ~WireGuardEndpoint() override { (void)Close(); }

  const std::string& Tag() const override { return tag_; }
  const std::string& Type() const override { return type_; }
  adapter::Networks GetNetworks() const override { return adapter::Networks::Both(); }
  std::vector<std::string> Dependencies() const override {
    if (options_.detour.empty()) return {};
    return {options_.detour};
  }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope&) override {
    // Other stages, and a repeated start while running, succeed without doing anything.
    if (stage != adapter::StartStage::kStart || runtime_) return {};
    std::promise<failure::Status> done;
    auto rt = std::make_shared<Runtime>(log_);
    // Capturing done by reference works because this call waits for the result before it returns.
    asio::post(StackThread(), [&, rt] { done.set_value(Setup(*rt)); });
    auto s = done.get_future().get();
    if (!s) return s;
    std::lock_guard l(mu_);
    // Published only after Setup succeeded, so a non-null result from Current is a Runtime that
    // was fully set up.
    runtime_ = rt;
    return {};
  }

  failure::Status Close() override {
    std::shared_ptr<Runtime> rt;
    {
      std::lock_guard l(mu_);
      // Moved out under the lock, so later dials find no Runtime and a second Close returns at
      // once. The lock is released before the wait below.
      rt = std::move(runtime_);
    }
    if (!rt) return {};
    std::promise<void> done;
    // The last reference goes on the stack thread, where its parts live.
    asio::post(StackThread(), [&done, rt = std::move(rt)]() mutable {
      // Set before anything is cancelled, so coroutines woken by the cancellations see it and
      // return.
      rt->stopping = true;
      if (rt->ticker) rt->ticker->cancel();
      if (rt->resolver) rt->resolver->cancel();
      ErrorCode ec;
      if (rt->v4) rt->v4->close(ec);
      if (rt->v6) rt->v6->close(ec);
      if (rt->via) rt->via->Close();
      if (rt->iface) rt->iface->Shutdown();
      rt.reset();
      done.set_value();
    });
    done.get_future().wait();
    return {};
  }

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(adapter::ConnContext& ctx,
                                                            const adapter::Destination& dest) override {
    auto rt = Current();
    if (!rt) co_return Fail("wireguard endpoint " + tag_ + " is not started");
    auto ip = co_await Address(ctx.executor, *rt, dest);
    if (!ip) co_return std::unexpected(ip.error());
    // Checked before dialing: without a matching peer the connect could not succeed, so the caller
    // gets the reason at once.
    if (!Routed(*ip))
      co_return Fail("no peer of wireguard endpoint " + tag_ + " has " + ip->String() + " in its allowed_ips");
    auto s = co_await rt->iface->DialTcp(ctx.executor, *ip, dest.port, kDialTimeout);
    // The hint is added only while no handshake has completed on this Runtime. After one, a failed
    // dial is reported as it came, since the keys evidently work.
    if (!s && !rt->handshaken.load()) {
      co_return Fail(
          s.error().message + " (no WireGuard handshake with the peer yet: check the keys and the peer's address)",
          s.error().code);
    }
    co_return s;
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(adapter::ConnContext& ctx,
                                                                  const adapter::Destination&) override {
    auto rt = Current();
    if (!rt) co_return Fail("wireguard endpoint " + tag_ + " is not started");
    // Resolves names for the UDP flow with the same family rules as DialStream. It holds its own
    // reference to the Runtime but a bare pointer to the endpoint. Port 0 is a filler, as only the
    // address is used.
    auto resolve = [this, rt](Executor ex, std::string host) -> Awaitable<failure::Result<netaddr::Addr>> {
      co_return co_await Address(ex, *rt, adapter::Destination::FromHost(host, 0));
    };
    co_return rt->iface->OpenUdp(ctx.executor, resolve);
  }

 private:
  bool Routed(const netaddr::Addr& ip) const {
    for (const auto& p : options_.peers) {
      for (const auto& pre : p.config.allowed_ips) {
        // The bit lengths, 32 or 128, must agree first, so an IPv4 address is matched against IPv4
        // prefixes only and ::/0 says nothing about 10.7.0.1.
        if (pre.addr().BitLen() == ip.BitLen() && pre.Contains(ip)) return true;
      }
    }
    return false;
  }

  std::shared_ptr<Runtime> Current() {
    std::lock_guard l(mu_);
    return runtime_;
  }

  // The destination's address in a family the tunnel has.
  Awaitable<failure::Result<netaddr::Addr>> Address(Executor ex, Runtime& rt, adapter::Destination dest) {
    bool has4 = rt.iface->HasFamily(true), has6 = rt.iface->HasFamily(false);
    if (dest.IsIP()) {
      if (dest.ip.Is4() ? !has4 : !has6) {
        co_return Fail(std::string("the tunnel has no IPv") + (dest.ip.Is4() ? "4" : "6") + " address for " +
                       dest.String());
      }
      co_return dest.ip;
    }
    // With one family in the tunnel the lookup asks for that family alone; the loop below still
    // filters the answers and takes the first usable one.
    auto strategy = has4 && has6 ? adapter::DomainStrategy::kAsIs
                    : has4       ? adapter::DomainStrategy::kIPv4Only
                                 : adapter::DomainStrategy::kIPv6Only;
    auto addrs = co_await ctx_.resolver().Lookup(ex, dest.domain, strategy);
    if (!addrs) co_return std::unexpected(addrs.error());
    for (const auto& a : *addrs) {
      if (a.Is4() ? has4 : has6) co_return a;
    }
    co_return Fail("lookup " + dest.domain + ": no address the tunnel can reach", failure::kDNS);
  }

  // Stack thread.
  failure::Status Setup(Runtime& rt) {
    auto ex = StackThread();
    DeviceConfig dc;
    dc.private_key = options_.private_key;
    dc.mtu = options_.mtu;
    bool want4 = false, want6 = false;
    std::vector<std::pair<std::size_t, PeerOptions>> unresolved;
    for (std::size_t i = 0; i < options_.peers.size(); ++i) {
      PeerConfig pc = options_.peers[i].config;
      ErrorCode ec;
      auto ip = asio::ip::make_address(options_.peers[i].address, ec);
      if (!ec) {
        pc.endpoint = UdpEndpoint(ip, options_.peers[i].port);
        (ip.is_v4() ? want4 : want6) = true;
      } else {
        unresolved.emplace_back(i, options_.peers[i]);
        // The family is unknown until the name resolves, so both sockets are wanted.
        want4 = want6 = true;
      }
      // Added even when unresolved, so that an index in dc.peers equals the one in options_.peers.
      // Resolve passes that index to SetPeerEndpoint.
      dc.peers.push_back(std::move(pc));
    }
    Device::Output out;
    // These callbacks hold a plain reference: the Runtime owns the device and the interface, and a
    // shared pointer here would be a cycle that keeps it alive forever.
    out.send = [&rt](const UdpEndpoint& to, ByteView d) { rt.Send(to, d); };
    out.deliver = [&rt](ByteView p) {
      // The device exists before the interface does, hence the check.
      if (rt.iface) rt.iface->Input(p);
    };
    out.log = [&rt](std::string line) {
      // The handshake state is read from the wording of the device's log line, so changing
      // "completed" there would also change what DialStream reports.
      if (line.find("completed") != std::string::npos) {
        rt.handshaken = true;
        rt.log.Info("{}", line);
      } else {
        rt.log.Warn("{}", line);
      }
    };
    rt.device = std::make_unique<Device>(std::move(dc), std::move(out));
    InterfaceConfig ic;
    ic.addresses = options_.address;
    ic.mtu = options_.mtu;
    ic.output = [&rt](ByteView p) { rt.device->SendPacket(p, Clock::now()); };
    auto iface = Interface::Create(std::move(ic));
    if (!iface) return std::unexpected(iface.error().Wrap("wireguard endpoint " + tag_));
    rt.iface = *iface;
    auto self = rt.shared_from_this();
    if (!options_.detour.empty()) {
      adapter::Outbound* via = ctx_.outbounds().Find(options_.detour);
      if (via == nullptr) {
        rt.iface->Shutdown();
        return Fail("wireguard endpoint " + tag_ + ": detour " + options_.detour + " not found");
      }
      rt.detoured = true;
      // DecodeEndpoint refuses an empty peer list, so there is a front element.
      const auto& first = options_.peers.front();
      asio::co_spawn(ex, self->ViaOpen(via, adapter::Destination::FromHost(first.address, first.port)), asio::detached);
    }
    ErrorCode ec4, ec6;
    // With a detour its outbound carries every datagram, and no sockets are opened here.
    if (rt.detoured) want4 = want6 = false;
    if (want4) {
      rt.v4.emplace(ex);
      // Each step runs only if the one before it succeeded, so ec4 keeps the first error. A
      // failure clears the socket, and the other family may still do.
      rt.v4->open(udp::v4(), ec4);
      if (!ec4 && !adapter::MarkSocket(rt.v4->native_handle())) ec4 = ErrorCode(errno, asio::error::get_system_category());
      if (!ec4) rt.v4->bind(udp::endpoint(udp::v4(), 0), ec4);
      if (!ec4) rt.v4->non_blocking(true, ec4);
      if (ec4) rt.v4.reset();
    }
    if (want6) {
      rt.v6.emplace(ex);
      rt.v6->open(udp::v6(), ec6);
      if (!ec6 && !adapter::MarkSocket(rt.v6->native_handle())) ec6 = ErrorCode(errno, asio::error::get_system_category());
      // Keeps IPv4 traffic off this socket, as IPv4 has a socket of its own.
      if (!ec6) rt.v6->set_option(asio::ip::v6_only(true), ec6);
      if (!ec6) rt.v6->bind(udp::endpoint(udp::v6(), 0), ec6);
      if (!ec6) rt.v6->non_blocking(true, ec6);
      if (ec6) rt.v6.reset();
    }
    // One working family is enough. A host without IPv6 and a peer given by name still starts on
    // v4 alone.
    if (!rt.detoured && !rt.v4 && !rt.v6) {
      rt.iface->Shutdown();
      return Fail("wireguard endpoint " + tag_ + ": cannot open a UDP socket: " + (ec4 ? ec4 : ec6).message());
    }
    if (rt.v4) asio::co_spawn(ex, self->ReadLoop(*rt.v4), asio::detached);
    if (rt.v6) asio::co_spawn(ex, self->ReadLoop(*rt.v6), asio::detached);
    rt.ticker.emplace(ex);
    asio::co_spawn(ex, self->TickLoop(), asio::detached);
    if (!unresolved.empty()) {
      rt.resolver.emplace(ex);
      for (auto& [i, p] : unresolved) asio::co_spawn(ex, self->Resolve(i, p.address, p.port), asio::detached);
    }
    return {};
  }

  adapter::Context& ctx_;
  adapter::Logger log_;
  std::string tag_;
  std::string type_ = "wireguard";
  EndpointOptions options_;
  // Guards the runtime_ pointer, not the Runtime's contents, which belong to the stack thread.
  std::mutex mu_;
  std::shared_ptr<Runtime> runtime_;
};

}  // namespace

// Checks in order and stops at the first problem, naming the key's full path. Setup relies on what
// is ensured here, such as at least one peer and ports that fit 16 bits.
failure::Result<EndpointOptions> DecodeEndpoint(const tree::Tree& object, std::string_view path) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(object, path));
  EndpointOptions o;
  o.detour = f.detour;
  if (f.address.empty()) return std::unexpected(PathFail(path, "address", "at least one address is needed"));
  bool has6 = false;
  for (std::size_t i = 0; i < f.address.size(); ++i) {
    auto p = netaddr::Prefix::Parse(f.address[i]);
    if (!p) return std::unexpected(PathFail(path, "address", p.error().message));
    has6 |= p->addr().Is6();
    o.address.push_back(*p);
  }
  auto key = ParseKey(f.private_key);
  if (!key) return std::unexpected(PathFail(path, "private_key", key.error().message));
  o.private_key = *key;
  if (f.mtu != 0) {
    std::int64_t min = has6 ? 1280 : 576;
    if (f.mtu < min || f.mtu > 65535) {
      return std::unexpected(
          PathFail(path, "mtu", "must be between " + std::to_string(min) + " and 65535, not " + std::to_string(f.mtu)));
    }
    o.mtu = std::size_t(f.mtu);
  }
  if (f.peers.empty()) return std::unexpected(PathFail(path, "peers", "at least one peer is needed"));
  std::string peers_path = KeyPath(path, "peers");
  for (std::size_t i = 0; i < f.peers.size(); ++i) {
    std::string pp = KeyPath(peers_path, i);
    OSTREL_TRY_ASSIGN(auto pf, adapter::DecodeStrict<PeerFields>(f.peers[i], pp));
    PeerOptions peer;
    if (pf.address.empty()) return std::unexpected(PathFail(pp, "address", "the peer's address is needed"));
    // An absent port decodes as 0 and is refused here too.
    if (pf.port <= 0 || pf.port > 65535) {
      return std::unexpected(PathFail(pp, "port", "must be between 1 and 65535"));
    }
    peer.address = pf.address;
    peer.port = std::uint16_t(pf.port);
    auto pub = ParseKey(pf.public_key);
    if (!pub) return std::unexpected(PathFail(pp, "public_key", pub.error().message));
    peer.config.public_key = *pub;
    if (!pf.pre_shared_key.empty()) {
      auto psk = ParseKey(pf.pre_shared_key);
      if (!psk) return std::unexpected(PathFail(pp, "pre_shared_key", psk.error().message));
      peer.config.pre_shared_key = *psk;
    }
    // No list means the peer takes all traffic of both families; the loop below then has nothing
    // to add.
    if (pf.allowed_ips.empty()) {
      peer.config.allowed_ips = {*netaddr::Prefix::Parse("0.0.0.0/0"), *netaddr::Prefix::Parse("::/0")};
    }
    for (const auto& a : pf.allowed_ips) {
      auto p = netaddr::Prefix::Parse(a);
      if (!p) return std::unexpected(PathFail(pp, "allowed_ips", p.error().message));
      peer.config.allowed_ips.push_back(p->Masked());
    }
    if (!pf.reserved.empty()) {
      if (pf.reserved.size() != 3) return std::unexpected(PathFail(pp, "reserved", "needs exactly 3 bytes"));
      for (std::size_t b = 0; b < 3; ++b) {
        if (pf.reserved[b] < 0 || pf.reserved[b] > 255) {
          return std::unexpected(PathFail(pp, "reserved", "byte " + std::to_string(pf.reserved[b]) + " out of range"));
        }
        peer.config.reserved[b] = std::uint8_t(pf.reserved[b]);
      }
    }
    if (pf.persistent_keepalive_interval < 0 || pf.persistent_keepalive_interval > 65535) {
      return std::unexpected(PathFail(pp, "persistent_keepalive_interval", "must be between 0 and 65535"));
    }
    peer.config.persistent_keepalive = std::chrono::seconds(pf.persistent_keepalive_interval);
    o.peers.push_back(std::move(peer));
  }
  return o;
}

void RegisterEndpoint(adapter::Registries& registries) {
  registries.endpoint.Register<EndpointOptions>(
      "wireguard", DecodeEndpoint,
      [](adapter::Context& ctx, adapter::Router&, adapter::Logger log, const std::string& tag,
         const EndpointOptions& o) -> failure::Result<adapter::EndpointPtr> {
        return adapter::EndpointPtr(std::make_unique<WireGuardEndpoint>(ctx, std::move(log), tag, o));
      });
}

}  // namespace ostrel::proxycore::wireguard
