// The "tun" inbound on the system stack: TCP from the device is handed to
// the kernel's TCP by address rewriting (see nat.h), UDP is carried as
// packets; both go to the router.

#include "internal/proxycore/tun/inbound.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "internal/duration/duration.h"
#include "internal/failure/try.h"
#include "internal/proxycore/adapter/address.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/listen.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/packet.h"
#include "internal/proxycore/adapter/router.h"
#include "internal/proxycore/adapter/stream.h"
#include "internal/proxycore/tun/device.h"
#include "internal/proxycore/tun/nat.h"
#include "internal/proxycore/tun/nft.h"
#include "internal/proxycore/tun/packet.h"
#include "internal/proxycore/tun/reassembly.h"
#include "internal/proxycore/tun/routes.h"
#include "internal/proxycore/tun/write_queue.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::tun {
namespace {

using adapter::Destination;
using adapter::KeyPath;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kNatFirst = 1024;
constexpr std::uint16_t kNatLast = 65535;
constexpr auto kExpireEvery = std::chrono::seconds(10);
constexpr std::size_t kMaxUdpSessions = 8192;
constexpr std::size_t kSessionQueue = 128;
constexpr auto kDefaultUdpTimeout = std::chrono::minutes(5);
// Resolvers ask each query from a port of its own: their sessions would
// fill the table long before the usual timeout.
constexpr auto kDnsUdpTimeout = std::chrono::seconds(20);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);

// Where auto_route keeps what it added, for the clean-up after a crash.
std::string StateDir() {
  if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x != nullptr && *x != '\0') return std::string(x) + "/ostrel";
  return "/run/ostrel";
}

// The address next to the device's own within its prefix: the peer the
// listener's accepted connections come from. Neither the network's first
// nor (IPv4) its broadcast address.
std::optional<netaddr::Addr> PeerAddress(const netaddr::Prefix& p) {
  const netaddr::Addr& a = p.addr();
  const int n = a.Is4() ? 4 : 16;
  const netaddr::Addr network = p.Masked().addr();
  for (int step : {1, -1}) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), a.data(), static_cast<std::size_t>(n));
    for (int i = n - 1; i >= 0; --i) {
      int v = b[static_cast<std::size_t>(i)] + step;
      b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
      if (v >= 0 && v <= 255) break;
    }
    netaddr::Addr c = a.Is4() ? netaddr::Addr::V4({b[0], b[1], b[2], b[3]}) : netaddr::Addr::V6(b);
    if (!p.Contains(c) || c == network) continue;
    if (a.Is4() && p.Bits() < 31 && netaddr::Prefix(c, p.Bits()).Masked().addr() == network) {
      bool broadcast = true;
      for (int bit = p.Bits(); bit < 32 && broadcast; ++bit) {
        broadcast = (c.data()[bit / 8] >> (7 - bit % 8)) & 1;
      }
      if (broadcast) continue;
    }
    return c;
  }
  return std::nullopt;
}

bool IsBroadcast(const netaddr::Addr& a) {
  return a.Is4() && a.data()[0] == 255 && a.data()[1] == 255 && a.data()[2] == 255 && a.data()[3] == 255;
}

// The device's side of one address family.
struct Family {
  bool on = false;
  netaddr::Addr local;  // the device's address; the listener binds it
  netaddr::Addr peer;   // where rewritten connections come from
  std::uint16_t port = 0;
};

// An accepted connection as the router sees it: from the device's client
// to its original destination. Bytes pass unchanged, so relays may splice.
class TunStream final : public adapter::WrapperStream {
 public:
  TunStream(adapter::StreamPtr inner, Destination local) : WrapperStream(std::move(inner)), local_(std::move(local)) {}
  Destination LocalAddress() const override { return local_; }

 private:
  Destination local_;
};

// What the router knows of a connection or session from the device.
adapter::Metadata FlowMetadata(const std::string& tag, const Flow& flow, adapter::Network network) {
  adapter::Metadata md;
  md.inbound_type = "tun";
  md.inbound_tag = tag;
  md.network = network;
  md.source = flow.src;
  md.source_port = flow.sport;
  md.destination = flow.dst;
  md.port = flow.dport;
  return md;
}

class UdpSession;

// Who takes the new flows from the device: the TUN inbound of one
// instance, with that instance's router and workers. Its count of open
// flows (TCP connections and UDP sessions) tells when the instance may go.
struct Owner {
  adapter::Router& router;
  std::string tag;
  Executor sessions;  // where its UDP sessions run
  Clock::duration udp_idle;
  std::atomic<std::size_t> open{0};
};

// Counts a flow of its owner while it lives.
class OpenFlow {
 public:
  explicit OpenFlow(Owner& o) : o_(o) { o_.open.fetch_add(1, std::memory_order_relaxed); }
  ~OpenFlow() { o_.open.fetch_sub(1, std::memory_order_release); }
  OpenFlow(const OpenFlow&) = delete;
  OpenFlow& operator=(const OpenFlow&) = delete;

 private:
  Owner& o_;
};

// A UDP session's datagrams from the device, waiting for its reader; on the
// session's executor only (the first before the session is known).
struct Inbox {
  explicit Inbox(Executor ex) : wake(ex) {}
  asio::steady_timer wake;
  std::deque<std::vector<std::uint8_t>> queue;
  bool closed = false;
};

// A listening socket of the stack's: the descriptors every inbound that
// serves the device accepts on (duplicates of them), kept here so that the
// port and its queue outlive any one instance.
struct Listening {
  bool redirect = false;  // auto_redirect's: nftables sends connections there
  std::vector<int> fds;
};

// The device and what its open flows need across a reload: the packet loop
// (on a thread of its own, as it outlives any one instance), the TCP
// address table, the UDP sessions, the listening sockets, the routes. The
// TUN inbounds of the instances side by side are its owners; the newest
// takes the new flows, and the last one to go stops it.
class Stack final : public adapter::HandOverState, public std::enable_shared_from_this<Stack> {
 public:
  Stack(std::unique_ptr<Device> device, adapter::Logger log)
      : device_(std::move(device)),
        fd_(device_->Release()),
        io_(std::make_unique<asio::io_context>(1)),
        desc_(std::in_place, io_->get_executor(), fd_),
        expire_(std::in_place, io_->get_executor()),
        log_(std::move(log)) {}
  ~Stack() override { (void)Stop(); }
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  Family v4, v6;
  TcpNat nat{kNatFirst, kNatLast, [] { return Clock::now(); }};
  Reassembler fragments{{}};
  std::vector<Listening> listening;
  std::unique_ptr<Routes> routes;
  bool mark_held = false;

  const Device& device() const { return *device_; }

  // The packet loop's thread.
  void Start() {
    for (auto& q : writes_) q = std::make_unique<WriteQueue>(fd_, kFrameSize);
    asio::co_spawn(*io_, ReadLoop(), asio::detached);
    asio::co_spawn(*io_, ExpireLoop(), asio::detached);
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_->run();
          return;
        } catch (...) {
          // A packet that threw: dropped; go on.
        }
      }
    });
  }

  // From here on `owner` takes the new flows.
  void Attach(Owner* owner) {
    std::lock_guard lock(mu_);
    owners_.push_back(owner);
  }
  // With `owner`'s workers stopped: its sessions get no more datagrams, and
  // the one attached before it takes the new flows again (none: they are
  // dropped). How many owners are left.
  std::size_t Detach(Owner* owner) {
    std::lock_guard lock(mu_);
    std::erase(owners_, owner);
    std::erase_if(sessions_, [owner](const auto& e) { return e.second.owner == owner; });
    return owners_.size();
  }

  // Removes the routes, stops the packet loop, closes the listening
  // sockets and the device. Not from the loop's thread. Idempotent.
  failure::Status Stop() {
    if (stopped_.exchange(true)) return {};
    failure::Status first;
    if (routes) {
      first = routes->Remove();
      routes.reset();
    }
    if (mark_held) {
      adapter::ReleaseSocketMark();
      mark_held = false;
    }
    io_->stop();
    if (thread_.joinable()) thread_.join();
    for (auto& q : writes_) q.reset();
    ErrorCode ec;
    desc_->close(ec);
    desc_.reset();
    expire_.reset();
    io_.reset();
    for (auto& l : listening) {
      for (int fd : l.fds) ::close(fd);
    }
    listening.clear();
    std::lock_guard lock(mu_);
    sessions_.clear();
    return first;
  }

  // One IP packet into the device behind its offload header; dropped when
  // the device's queue is full. From any thread while an owner runs.
  void Write(std::span<const std::uint8_t> header, std::span<const std::uint8_t> packet) {
    if (stopped_.load(std::memory_order_relaxed)) return;
    iovec iov[2] = {{const_cast<std::uint8_t*>(header.data()), header.size()},
                    {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    (void)!::writev(fd_, iov, 2);
  }
  // A packet with its checksums complete and no segmentation.
  void Write(std::span<const std::uint8_t> packet) {
    static constexpr std::uint8_t kPlain[Device::kHeaderSize] = {};
    Write(kPlain, packet);
  }

  void RemoveSession(const std::string& key, const Inbox* inbox) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(key);
    if (it != sessions_.end() && it->second.inbox.get() == inbox) sessions_.erase(it);
  }

 private:
  struct Session {
    std::shared_ptr<Inbox> inbox;
    Owner* owner;
  };

  Awaitable<void> ReadLoop();
  Awaitable<void> ExpireLoop() {
    for (;;) {
      expire_->expires_after(kExpireEvery);
      auto [ec] = co_await expire_->async_wait(kUseAwaitable);
      if (ec) co_return;
      nat.Expire();
      fragments.Expire();
    }
  }
  void Handle(std::span<std::uint8_t> frame);
  void HandleWhole(std::span<std::uint8_t> header, std::span<std::uint8_t> packet);
  void HandleTcp(std::span<std::uint8_t> header, std::span<std::uint8_t> packet, const PacketInfo& p);
  void HandleUdp(std::span<std::uint8_t> packet, const PacketInfo& p);
  void Queue(int way, std::span<std::uint8_t> header, std::span<std::uint8_t> packet);

  // One frame read from the device: the offload header and a packet of up
  // to 64 KiB.
  static constexpr std::size_t kFrameSize = Device::kHeaderSize + 65536;

  std::unique_ptr<Device> device_;  // name and index; the descriptor is fd_
  int fd_;
  std::unique_ptr<asio::io_context> io_;
  // Reset by Stop(), before the loop's context goes.
  std::optional<asio::posix::stream_descriptor> desc_;
  std::optional<asio::steady_timer> expire_;
  adapter::Logger log_;
  std::thread thread_;
  // TCP packets back into the device, one queue for each way (kToClient,
  // kToListener), so that the receiving sockets' work of the two runs on
  // two threads and a connection's packets stay in order. From Start until
  // the loop's thread has ended.
  static constexpr int kToClient = 0, kToListener = 1;
  std::array<std::unique_ptr<WriteQueue>, 2> writes_;
  // The way of the last large packet: the next read goes into its queue's
  // buffer, so that bulk data is not copied again.
  int read_into_ = kToClient;
  std::atomic<bool> stopped_{false};
  std::mutex mu_;  // owners_, sessions_
  std::vector<Owner*> owners_;  // the last one takes new flows
  std::unordered_map<std::string, Session> sessions_;
};

// One UDP session from the device (one source and destination), the
// client side of a routed packet connection. Runs on its owner's executor.
class UdpSession final : public adapter::PacketConn {
 public:
  // `first` is the session's first packet, read as `info`.
  UdpSession(std::shared_ptr<Stack> stack, Owner& owner, std::shared_ptr<Inbox> inbox, Flow flow, std::string key,
             std::span<const std::uint8_t> first, PacketInfo info)
      : stack_(std::move(stack)), open_(owner), ex_(owner.sessions), inbox_(std::move(inbox)), flow_(std::move(flow)),
        key_(std::move(key)), first_info_(info) {
    // No answer quotes more than this.
    first_info_.end = std::min<std::size_t>(info.end, kQuote);
    first_.assign(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(first_info_.end));
  }
  ~UdpSession() override {
    if (!inbox_->closed) stack_->RemoveSession(key_, inbox_.get());
  }

  Executor GetExecutor() override { return ex_; }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    Inbox& in = *inbox_;
    while (in.queue.empty() && !in.closed) {
      in.wake.expires_at(Clock::time_point::max());
      (void)co_await in.wake.async_wait(kUseAwaitable);
    }
    if (in.closed) co_return adapter::PacketResult{asio::error::operation_aborted, 0, {}};
    std::vector<std::uint8_t> d = std::move(in.queue.front());
    in.queue.pop_front();
    const std::size_t n = std::min(d.size(), buf.size());
    std::memcpy(buf.data(), d.data(), n);
    co_return adapter::PacketResult{{}, n, Destination::FromIP(flow_.dst, flow_.dport)};
  }

  // A reply comes from where the outbound says, when that is an address of
  // the client's family; otherwise from the session's destination.
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& from) override {
    if (inbox_->closed) co_return ErrorCode(asio::error::operation_aborted);
    netaddr::Addr src = flow_.dst;
    std::uint16_t sport = flow_.dport;
    if (from.IsIP() && from.ip.BitLen() == flow_.src.BitLen()) {
      src = from.ip;
      sport = from.port;
    }
    auto pkt = BuildUdp(src, sport, flow_.src, flow_.sport,
                        std::span(static_cast<const std::uint8_t*>(data.data()), data.size()));
    if (pkt.empty()) co_return ErrorCode(asio::error::message_size);
    stack_->Write(pkt);
    co_return ErrorCode();
  }

  void Close() override {
    if (inbox_->closed) return;
    inbox_->closed = true;
    inbox_->queue.clear();
    inbox_->wake.cancel();
    stack_->RemoveSession(key_, inbox_.get());
  }

  Destination LocalAddress() const override { return Destination::FromIP(flow_.dst, flow_.dport); }

  Awaitable<ErrorCode> HandshakeSuccess(adapter::PacketConn*) override {
    first_.clear();
    first_.shrink_to_fit();
    co_return ErrorCode();
  }
  // A route that rejects the datagram, or an outbound whose peer refused
  // it, answers as a closed port would.
  Awaitable<void> HandshakeFailure(const failure::Error& error) override {
    if (!first_.empty() && (error.Is(failure::kRejected) || error.Is(failure::kRefused))) {
      if (auto icmp = PortUnreachable(first_, first_info_); !icmp.empty()) stack_->Write(icmp);
    }
    first_.clear();
    co_return;
  }

 private:
  std::shared_ptr<Stack> stack_;
  OpenFlow open_;
  Executor ex_;
  std::shared_ptr<Inbox> inbox_;
  Flow flow_;
  std::string key_;
  static constexpr std::size_t kQuote = 1280 - 48;
  std::vector<std::uint8_t> first_;  // the first packet, until the route is known
  PacketInfo first_info_;
};

// On the inbox's executor.
void Push(Inbox& in, std::vector<std::uint8_t> datagram) {
  if (in.closed || in.queue.size() >= kSessionQueue) return;
  in.queue.push_back(std::move(datagram));
  in.wake.cancel();
}

Awaitable<void> Stack::ReadLoop() {
  for (;;) {
    auto [ec] = co_await desc_->async_wait(asio::posix::descriptor_base::wait_read, kUseAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || stopped_) co_return;
      log_.Error("read from the device: {}", adapter::ReasonText(ec));
      co_return;
    }
    // Everything queued, without going back to the reactor per packet.
    for (int i = 0; i < 256 && !stopped_; ++i) {
      std::span<std::uint8_t> buf = writes_[read_into_]->Next();
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      Handle(buf.first(static_cast<std::size_t>(n)));
    }
  }
}

void Stack::Handle(std::span<std::uint8_t> frame) {
  if (frame.size() <= Device::kHeaderSize) return;
  auto header = frame.first(Device::kHeaderSize);
  auto packet = frame.subspan(Device::kHeaderSize);
  if (Reassembler::IsFragment(packet)) {
    auto whole = fragments.Add(packet);
    if (!whole) return;
    std::uint8_t plain[Device::kHeaderSize] = {};
    HandleWhole(plain, *whole);
    return;
  }
  HandleWhole(header, packet);
}

void Stack::HandleWhole(std::span<std::uint8_t> header, std::span<std::uint8_t> packet) {
  // Every address answers a ping, as a local stack would.
  if (auto reply = EchoReply(packet); !reply.empty()) {
    Write(reply);
    return;
  }
  auto p = ParsePacket(packet);
  if (!p) return;
  if (p->protocol == kProtoTCP) {
    HandleTcp(header, packet, *p);
  } else {
    HandleUdp(packet, *p);
  }
}

void Stack::HandleTcp(std::span<std::uint8_t> header, std::span<std::uint8_t> packet, const PacketInfo& p) {
  const Family& f = p.version == 4 ? v4 : v6;
  if (!f.on) return;
  // The kernel completes the checksum (VIRTIO_NET_HDR_F_NEEDS_CSUM); the
  // header goes back unchanged, offsets and segment size included.
  const bool partial = (header[0] & 0x01) != 0;
  const bool reply = p.src == f.local && p.sport == f.port && p.dst == f.peer;
  if (reply) {
    // The listener's side of a connection: back to the client, as if from
    // the destination it asked for.
    auto flow = nat.Reply(p.dport);
    if (!flow) return;
    Rewrite(packet, p, flow->dst, flow->dport, flow->src, flow->sport, partial);
  } else {
    auto port = nat.Outgoing(Flow{p.src, p.sport, p.dst, p.dport}, p.IsTcpSyn());
    if (!port) {
      // A connection nobody knows (a stale one, or one from before a
      // restart): reset, so that the client need not wait for its time-out.
      if (auto rst = TcpReset(packet, p); !rst.empty()) Write(rst);
      return;
    }
    Rewrite(packet, p, f.peer, *port, f.local, f.port, partial);
  }
  Queue(reply ? kToClient : kToListener, header, packet.first(p.end));
}

// A TCP packet goes in the order the loop read its connection's: from the
// buffer it was read into when that is its way's, else copied into one.
void Stack::Queue(int way, std::span<std::uint8_t> header, std::span<std::uint8_t> packet) {
  constexpr std::size_t kLarge = 4096;
  if (packet.size() >= kLarge) read_into_ = way;
  WriteQueue& q = *writes_[static_cast<std::size_t>(way)];
  std::span<std::uint8_t> buf = q.Next();
  const std::size_t n = header.size() + packet.size();
  if (header.data() != buf.data() || packet.data() != buf.data() + header.size()) {
    if (n > buf.size()) {
      q.Drain();
      Write(header, packet);
      return;
    }
    std::memcpy(buf.data(), header.data(), header.size());
    std::memcpy(buf.data() + header.size(), packet.data(), packet.size());
  }
  q.Commit(n);
}

void Stack::HandleUdp(std::span<std::uint8_t> packet, const PacketInfo& p) {
  if (p.dst.IsMulticast() || IsBroadcast(p.dst) || p.dport == 0) return;
  Flow flow{p.src, p.sport, p.dst, p.dport};
  std::string key = FlowKey(flow);
  auto payload = packet.subspan(p.payload, p.end - p.payload);
  std::vector<std::uint8_t> datagram(payload.begin(), payload.end());
  // Posted under the lock: an owner leaves (Detach) only with its workers
  // stopped, and nothing reaches them after that.
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(key); it != sessions_.end()) {
    asio::post(it->second.inbox->wake.get_executor(),
               [in = it->second.inbox, d = std::move(datagram)]() mutable { Push(*in, std::move(d)); });
    return;
  }
  if (owners_.empty() || sessions_.size() >= kMaxUdpSessions) return;
  Owner& owner = *owners_.back();
  auto inbox = std::make_shared<Inbox>(owner.sessions);
  inbox->queue.push_back(std::move(datagram));
  auto conn = std::make_unique<UdpSession>(shared_from_this(), owner, inbox, flow, key, packet, p);
  sessions_.emplace(std::move(key), Session{std::move(inbox), &owner});
  adapter::Metadata md = FlowMetadata(owner.tag, flow, adapter::Network::kUDP);
  const Clock::duration idle =
      flow.dport == 53 ? std::min<Clock::duration>(owner.udp_idle, kDnsUdpTimeout) : owner.udp_idle;
  asio::co_spawn(owner.sessions, owner.router.RoutePacket(std::move(conn), std::move(md), idle), asio::detached);
}

// Gives the address table's port back and uncounts the flow, also when the
// connection's coroutine is destroyed with its instance.
struct Accepted {
  std::shared_ptr<Stack> stack;
  std::uint16_t port;
  OpenFlow open;
  ~Accepted() { stack->nat.Release(port); }
};

// A connection the listener took from the fake peer.
Awaitable<void> ServeRewritten(std::shared_ptr<Stack> stack, Owner& owner, asio::ip::tcp::socket sock, Flow flow,
                               std::uint16_t port) {
  Accepted held{stack, port, OpenFlow(owner)};
  auto tcp = std::make_unique<adapter::TcpStream>(std::move(sock), Destination::FromIP(flow.src, flow.sport));
  adapter::StreamPtr s = std::make_unique<TunStream>(std::move(tcp), Destination::FromIP(flow.dst, flow.dport));
  adapter::Metadata md = FlowMetadata(owner.tag, flow, adapter::Network::kTCP);
  co_await owner.router.RouteStream(std::move(s), std::move(md));
}

Awaitable<void> ServeRedirected(Owner& owner, asio::ip::tcp::socket sock, asio::ip::tcp::endpoint peer) {
  OpenFlow open(owner);
  // A connection that nftables did not redirect here has none.
  auto orig = OriginalDestination(sock.native_handle());
  if (!orig) co_return;
  Flow flow{adapter::FromAsio(peer.address()), peer.port(), orig->first, orig->second};
  auto tcp = std::make_unique<adapter::TcpStream>(std::move(sock), adapter::FromEndpoint(peer));
  adapter::StreamPtr s = std::make_unique<TunStream>(std::move(tcp), Destination::FromIP(flow.dst, flow.dport));
  adapter::Metadata md = FlowMetadata(owner.tag, flow, adapter::Network::kTCP);
  co_await owner.router.RouteStream(std::move(s), std::move(md));
}

using AcceptHandler = std::function<void(asio::ip::tcp::socket, const asio::ip::tcp::endpoint&)>;

Awaitable<void> AcceptLoop(asio::ip::tcp::acceptor& acc, AcceptHandler handler) {
  auto ex = acc.get_executor();
  for (;;) {
    asio::ip::tcp::endpoint peer;
    auto [ec, sock] = co_await acc.async_accept(peer, kUseAwaitable);
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc.is_open()) co_return;
      asio::steady_timer t(ex, kAcceptRetry);
      co_await t.async_wait(kUseAwaitable);
      continue;
    }
    // One accepted as the acceptor stopped for a reload is served.
    handler(std::move(sock), peer);
    if (!acc.is_open()) co_return;
  }
}

class TunInbound final : public adapter::Inbound {
 public:
  TunInbound(adapter::Context& ctx, adapter::Router& router, adapter::Logger log, std::string tag, Options o)
      : ctx_(ctx), log_(std::move(log)), o_(std::move(o)) {
    if (o_.stack == "gvisor" || o_.stack == "mixed") {
      log_.Warn("stack \"{}\" runs on the system stack: TCP goes through the kernel's own", o_.stack);
    }
    if (!o_.include_package.empty() || !o_.exclude_package.empty()) {
      log_.Warn("include_package and exclude_package apply on Android only; ignored");
    }
    for (const auto& a : o_.address) addresses_.push_back(*netaddr::Prefix::Parse(a));
    // The device's options: a like inbound (same key) takes the device over.
    Options device = o_;
    device.udp_timeout.clear();
    device.stack.clear();
    key_ = "tun " + tree::EncodeJSON(device);
    owner_.reset(new Owner{router, std::move(tag), {}, UdpTimeout()});
  }
  ~TunInbound() override { (void)Close(); }

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return owner_->tag; }

  failure::Status Start(adapter::StartStage stage, adapter::StartScope&) override {
    if (stage != adapter::StartStage::kStart) return {};
    auto s = Open();
    if (!s) (void)Close();
    return s;
  }

  failure::Status Close() override {
    // The workers have stopped: no accept loop runs again, and every
    // object of the workers' io_contexts must go before they do.
    for (auto& acc : acceptors_) {
      ErrorCode ec;
      acc->close(ec);
    }
    handlers_.clear();
    acceptors_.clear();
    adopted_.reset();
    failure::Status first;
    if (stack_) {
      if (stack_->Detach(owner_.get()) == 0) first = stack_->Stop();
      stack_.reset();
    }
    return first;
  }

  std::size_t OpenClients() const override { return owner_->open.load(std::memory_order_acquire); }
  std::string ListenKey() const override { return key_; }
  bool MustTakeOver() const override { return true; }
  std::shared_ptr<adapter::HandOverState> SharedState() override { return stack_; }
  void AdoptState(std::shared_ptr<adapter::HandOverState> state) override {
    adopted_ = std::dynamic_pointer_cast<Stack>(std::move(state));
  }
  // The device, its table and its listening sockets stay with the stack;
  // only this instance's acceptors close.
  void StopAccepting(bool) override {
    std::vector<std::future<void>> done;
    for (auto& acc : acceptors_) {
      auto p = std::make_shared<std::promise<void>>();
      done.push_back(p->get_future());
      asio::post(acc->get_executor(), [a = acc.get(), p] {
        ErrorCode ec;
        a->close(ec);
        p->set_value();
      });
    }
    for (auto& f : done) f.wait();
  }

 private:
  failure::Status Open() {
    auto workers = ctx_.Workers();
    if (workers.empty()) return failure::Fail("tun: no workers");
    owner_->sessions = workers[0];
    if (adopted_) {
      stack_ = std::move(adopted_);
      if (auto s = AcceptOnStack(); !s) return s;
      stack_->Attach(owner_.get());
      StartAccepting();
      log_.Info("tun inbound took over {}", stack_->device().name());
      return {};
    }
    const std::string state_dir = StateDir();
    if (o_.auto_route) {
      if (auto s = CleanStale(state_dir); !s) log_.Warn("clean-up of an earlier run: {}", s.error().message);
    }
    DeviceConfig dc;
    dc.name = o_.interface_name;
    dc.mtu = o_.mtu == 0 ? kDefaultMtu : static_cast<int>(o_.mtu);
    dc.addresses = addresses_;
    OSTREL_TRY_ASSIGN(auto dev, Device::Open(dc));
    // The stack owns the descriptor from here; closing it removes the device.
    stack_ = std::make_shared<Stack>(std::move(dev), log_);
    stack_->Attach(owner_.get());

    for (const auto& p : addresses_) {
      Family& f = p.addr().Is4() ? stack_->v4 : stack_->v6;
      if (f.on) continue;  // the first address of each family serves
      auto peer = PeerAddress(p);
      if (!peer) {
        return failure::Fail(strfmt::Sprintf("address %s: no room for a second address; use a shorter prefix",
                                             p.String()));
      }
      OSTREL_TRY_ASSIGN(auto port, Listen(p.addr(), 0, false));
      f.local = p.addr();
      f.peer = *peer;
      f.port = port;
      f.on = true;
    }
    std::uint16_t redirect_port = 0;
    if (o_.auto_redirect) {
      // One port on every address of both families, where nftables sends
      // what it redirects.
      OSTREL_TRY_ASSIGN(auto port, Listen(netaddr::Addr::V4({0, 0, 0, 0}), 0, true));
      OSTREL_RETURN_IF_ERROR(Listen(netaddr::Addr::V6({}), port, true));
      redirect_port = port;
    }
    if (o_.auto_route || o_.auto_redirect) {
      RoutePlan plan;
      plan.interface_name = stack_->device().name();
      plan.if_index = stack_->device().index();
      plan.address = addresses_;
      if (auto s = Prefixes(o_.route_address, plan.route_address); !s) return s;
      if (auto s = Prefixes(o_.route_exclude_address, plan.route_exclude_address); !s) return s;
      plan.include_interface = o_.include_interface;
      plan.exclude_interface = o_.exclude_interface;
      plan.strict_route = o_.strict_route;
      plan.auto_redirect = o_.auto_redirect;
      plan.table_index = static_cast<int>(o_.iproute2_table_index);
      plan.rule_index = static_cast<int>(o_.iproute2_rule_index);
      plan.redirect_port = redirect_port;
      plan.state_dir = state_dir;
      // The engine's own sockets carry the mark the rules let past the
      // device; held before the rules exist, so no dial slips into it.
      adapter::HoldSocketMark(kOutboundMark);
      stack_->mark_held = true;
      OSTREL_TRY_ASSIGN(auto r, Routes::Install(plan));
      stack_->routes = std::move(r);
    }
    stack_->Start();
    StartAccepting();
    log_.Info("tun inbound started on {} (mtu {})", stack_->device().name(), dc.mtu);
    return {};
  }

  static failure::Status Prefixes(const std::vector<std::string>& in, std::vector<netaddr::Prefix>& out) {
    for (const auto& t : in) out.push_back(*netaddr::Prefix::Parse(t));
    return {};
  }

  Clock::duration UdpTimeout() const {
    if (o_.udp_timeout.empty()) return kDefaultUdpTimeout;
    auto d = duration::Parse(o_.udp_timeout);
    if (!d || d->count() <= 0) return kDefaultUdpTimeout;
    return std::chrono::duration_cast<Clock::duration>(*d);
  }

  AcceptHandler Handler(bool redirect) {
    Owner* owner = owner_.get();
    if (redirect) {
      return [owner](asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer) {
        auto ex = sock.get_executor();
        asio::co_spawn(ex, ServeRedirected(*owner, std::move(sock), peer), asio::detached);
      };
    }
    return [stack = stack_, owner](asio::ip::tcp::socket sock, const asio::ip::tcp::endpoint& peer_ep) {
      const Family& fam = peer_ep.address().is_v4() ? stack->v4 : stack->v6;
      if (adapter::FromAsio(peer_ep.address()) != fam.peer) return;  // not one of ours
      auto flow = stack->nat.Accept(peer_ep.port());
      if (!flow) return;
      auto ex = sock.get_executor();
      asio::co_spawn(ex, ServeRewritten(stack, *owner, std::move(sock), *flow, peer_ep.port()), asio::detached);
    };
  }

  // A TCP listener on addr:port (0: chosen by the kernel), one socket per
  // worker with SO_REUSEPORT, kept by the stack; its port.
  failure::Result<std::uint16_t> Listen(const netaddr::Addr& addr, std::uint16_t port, bool redirect) {
    asio::ip::tcp::endpoint ep(adapter::ToAsio(addr), port);
    const std::string text = adapter::FromEndpoint(ep).String();
    Listening& l = stack_->listening.emplace_back();
    l.redirect = redirect;
    for (const Executor& ex : ctx_.Workers()) {
      OSTREL_TRY_ASSIGN(auto acc, adapter::ListenReusePort(ex, ep, text, true));
      const int kept = ::fcntl(acc->native_handle(), F_DUPFD_CLOEXEC, 0);
      if (kept < 0) return failure::Fail(strfmt::Sprintf("listen %s: dup: %s", text, std::strerror(errno)));
      l.fds.push_back(kept);
      handlers_[acc.get()] = Handler(redirect);
      acceptors_.push_back(std::move(acc));
    }
    return ep.port();
  }

  // Acceptors on duplicates of the stack's listening sockets, spread over
  // this instance's workers.
  failure::Status AcceptOnStack() {
    auto workers = ctx_.Workers();
    for (const Listening& l : stack_->listening) {
      for (std::size_t i = 0; i < l.fds.size(); ++i) {
        auto acc = std::make_unique<asio::ip::tcp::acceptor>(workers[i % workers.size()]);
        const int fd = ::fcntl(l.fds[i], F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return failure::Fail(strfmt::Sprintf("tun: take over the listener: %s", std::strerror(errno)));
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        ErrorCode ec;
        acc->assign(sa.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          return failure::Fail("tun: take over the listener: " + ec.message());
        }
        handlers_[acc.get()] = Handler(l.redirect);
        acceptors_.push_back(std::move(acc));
      }
    }
    return {};
  }

  void StartAccepting() {
    for (auto& acc : acceptors_) {
      auto& a = *acc;
      asio::co_spawn(a.get_executor(), AcceptLoop(a, handlers_[&a]), asio::detached);
    }
  }

  adapter::Context& ctx_;
  adapter::Logger log_;
  const std::string type_ = "tun";
  Options o_;
  std::string key_;
  std::vector<netaddr::Prefix> addresses_;
  std::unique_ptr<Owner> owner_;
  std::shared_ptr<Stack> adopted_;  // the running instance's, until Start
  std::shared_ptr<Stack> stack_;
  std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::unordered_map<asio::ip::tcp::acceptor*, AcceptHandler> handlers_;
};

failure::Status CheckPrefixes(const std::vector<std::string>& list, std::string_view path, std::string_view key) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!netaddr::Prefix::Parse(list[i])) {
      return failure::Fail(KeyPath(KeyPath(path, key), i) + ": not an address prefix");
    }
  }
  return {};
}

}  // namespace

failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path) {
  auto o = adapter::DecodeStrict<Options>(object, path);
  if (!o) return std::unexpected(o.error());
  for (auto [key, list] : {std::pair{"address", &o->address}, std::pair{"route_address", &o->route_address},
                           std::pair{"route_exclude_address", &o->route_exclude_address}}) {
    OSTREL_RETURN_IF_ERROR(CheckPrefixes(*list, path, key));
  }
  if (o->address.empty()) return failure::Fail(KeyPath(path, "address") + ": missing (the device needs an address)");
  if (o->interface_name.size() > 15) {
    return failure::Fail(KeyPath(path, "interface_name") + ": longer than 15 bytes");
  }
  if (o->mtu != 0 && (o->mtu < 576 || o->mtu > 65535)) {
    return failure::Fail(strfmt::Sprintf("%s: %d out of range (576 to 65535)", KeyPath(path, "mtu"), o->mtu));
  }
  if (o->mtu != 0 && o->mtu < 1280) {
    for (const auto& a : o->address) {
      if (netaddr::Prefix::Parse(a)->addr().Is6()) {
        return failure::Fail(strfmt::Sprintf("%s: %d is below 1280, too small for IPv6", KeyPath(path, "mtu"), o->mtu));
      }
    }
  }
  if (!o->stack.empty() && o->stack != "system" && o->stack != "gvisor" && o->stack != "mixed") {
    return failure::Fail(
        strfmt::Sprintf("%s: unknown stack %q (want system, gvisor or mixed)", KeyPath(path, "stack"), o->stack));
  }
  if (!o->udp_timeout.empty()) {
    auto d = duration::Parse(o->udp_timeout);
    if (!d) return failure::Fail(KeyPath(path, "udp_timeout") + ": " + d.error().message);
    if (d->count() <= 0) return failure::Fail(KeyPath(path, "udp_timeout") + ": must be positive");
  }
  if (o->iproute2_table_index < 0 || o->iproute2_table_index > 0x7fffffff) {
    return failure::Fail(KeyPath(path, "iproute2_table_index") + ": out of range");
  }
  if (o->iproute2_rule_index < 0 || o->iproute2_rule_index > 32765 - kRuleBand) {
    return failure::Fail(KeyPath(path, "iproute2_rule_index") + ": out of range");
  }
  return o;
}

void RegisterInbound(adapter::Registries& r) {
  r.inbound.Register<Options>(
      "tun", DecodeOptions,
      [](adapter::Context& ctx, adapter::Router& router, adapter::Logger log, const std::string& tag,
         const Options& o) -> failure::Result<adapter::InboundPtr> {
        return std::make_unique<TunInbound>(ctx, router, std::move(log), tag, o);
      });
}

}  // namespace ostrel::proxycore::tun
