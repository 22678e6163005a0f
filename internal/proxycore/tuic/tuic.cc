#include "internal/proxycore/tuic/tuic.h"

#include <sodium.h>
#include <uuid/uuid.h>

#include <cstring>
#include <deque>
#include <unordered_map>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/adapter/resolver.h"
#include "internal/proxycore/quic/packet_queue.h"
#include "internal/proxycore/quic/outbound.h"
#include "internal/proxycore/quic/pool.h"
#include "internal/proxycore/quic/server_options.h"
#include "internal/strfmt/format.h"
#include "internal/tree/record.h"

namespace ostrel::proxycore::tuic {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using udp = asio::ip::udp;

// --- wire ---

void AppendAddress(Bytes& out, const std::optional<Destination>& dest) {
  if (!dest) {
    out.push_back(0xff);
    return;
  }
  if (dest->IsDomain()) {
    out.push_back(0x00);
    out.push_back(static_cast<std::uint8_t>(std::min<std::size_t>(dest->domain.size(), 255)));
    out.insert(out.end(), dest->domain.begin(), dest->domain.begin() + std::min<std::size_t>(dest->domain.size(), 255));
  } else {
    auto a = adapter::ToAsio(dest->ip);
    if (a.is_v4()) {
      out.push_back(0x01);
      auto b = a.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(0x02);
      auto b = a.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    }
  }
  out.push_back(static_cast<std::uint8_t>(dest->port >> 8));
  out.push_back(static_cast<std::uint8_t>(dest->port));
}

failure::Result<std::pair<std::optional<Destination>, std::size_t>> ParseAddress(std::span<const std::uint8_t> in) {
  auto short_input = [] { return failure::Fail("tuic: short address"); };
  if (in.empty()) return short_input();
  std::size_t n = 0;
  Destination d;
  switch (in[0]) {
    case 0xff:
      return std::pair{std::optional<Destination>(), std::size_t{1}};
    case 0x00: {
      if (in.size() < 2 || in[1] == 0) return failure::Fail("tuic: bad domain address");
      n = 2 + in[1];
      if (in.size() < n + 2) return short_input();
      d.domain.assign(reinterpret_cast<const char*>(in.data() + 2), in[1]);
      break;
    }
    case 0x01: {
      n = 5;
      if (in.size() < n + 2) return short_input();
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 4);
      d.ip = adapter::FromAsio(asio::ip::address_v4(b));
      break;
    }
    case 0x02: {
      n = 17;
      if (in.size() < n + 2) return short_input();
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), in.data() + 1, 16);
      d.ip = adapter::FromAsio(asio::ip::address_v6(b));
      break;
    }
    default:
      return failure::Fail(strfmt::Sprintf("tuic: unknown address type %d", int(in[0])));
  }
  d.port = static_cast<std::uint16_t>((in[n] << 8) | in[n + 1]);
  return std::pair{std::optional<Destination>(std::move(d)), n + 2};
}

namespace {

Bytes Header(Command c) { return {kVersion, static_cast<std::uint8_t>(c)}; }
void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

Bytes Authenticate(const Uuid& uuid, std::span<const std::uint8_t, 32> token) {
  Bytes out = Header(Command::kAuthenticate);
  out.insert(out.end(), uuid.begin(), uuid.end());
  out.insert(out.end(), token.begin(), token.end());
  return out;
}

Bytes Connect(const Destination& dest) {
  Bytes out = Header(Command::kConnect);
  AppendAddress(out, dest);
  return out;
}

Bytes Dissociate(std::uint16_t assoc) {
  Bytes out = Header(Command::kDissociate);
  PutU16(out, assoc);
  return out;
}

Bytes Heartbeat() { return Header(Command::kHeartbeat); }

Bytes EncodePacket(const Packet& p) {
  Bytes out = Header(Command::kPacket);
  PutU16(out, p.assoc);
  PutU16(out, p.packet);
  out.push_back(p.total);
  out.push_back(p.index);
  PutU16(out, static_cast<std::uint16_t>(p.payload.size()));
  AppendAddress(out, p.address);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
  return out;
}

failure::Result<Packet> ParsePacket(std::span<const std::uint8_t> in) {
  if (in.size() < 10 || in[0] != kVersion || in[1] != static_cast<std::uint8_t>(Command::kPacket)) {
    return failure::Fail("tuic: not a packet command");
  }
  Packet p;
  p.assoc = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
  p.packet = static_cast<std::uint16_t>((in[4] << 8) | in[5]);
  p.total = in[6];
  p.index = in[7];
  std::size_t size = static_cast<std::size_t>((in[8] << 8) | in[9]);
  if (p.total == 0 || p.index >= p.total) return failure::Fail("tuic: bad fragment numbers");
  OSTREL_TRY_ASSIGN(auto addr, ParseAddress(in.subspan(10)));
  p.address = std::move(addr.first);
  auto rest = in.subspan(10 + addr.second);
  if (rest.size() != size) return failure::Fail("tuic: packet size does not match");
  p.payload.assign(rest.begin(), rest.end());
  return p;
}

std::vector<Packet> Fragment(std::uint16_t assoc, std::uint16_t packet, const Destination& dest,
                             std::span<const std::uint8_t> payload, std::size_t max) {
  Bytes addr;
  AppendAddress(addr, dest);
  std::size_t first_room = max > 10 + addr.size() ? max - 10 - addr.size() : 0;
  std::size_t room = max > 11 ? max - 11 : 0;
  if (first_room == 0 || room == 0) return {};
  std::size_t count = payload.size() <= first_room ? 1 : 1 + (payload.size() - first_room + room - 1) / room;
  if (count > 255) return {};
  std::vector<Packet> out;
  std::size_t off = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = std::min(i == 0 ? first_room : room, payload.size() - off);
    Packet p{assoc, packet, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(i), std::nullopt,
             Bytes(payload.begin() + off, payload.begin() + off + n)};
    if (i == 0) p.address = dest;
    out.push_back(std::move(p));
    off += n;
  }
  return out;
}

std::optional<Packet> Reassembler::Add(Packet p) {
  auto whole = join_.Add(std::move(p));
  if (whole && !whole->address) return std::nullopt;  // the first fragment must name the peer
  return whole;
}

// --- options ---

namespace {

struct Fields {
  std::string uuid, password, congestion_control, udp_relay_mode;
  bool zero_rtt_handshake = false;
  adapter::DurationText heartbeat;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("uuid", &Fields::uuid),
      tree::Omitempty("password", &Fields::password),
      tree::Omitempty("congestion_control", &Fields::congestion_control),
      tree::Omitempty("udp_relay_mode", &Fields::udp_relay_mode),
      tree::Omitempty("zero_rtt_handshake", &Fields::zero_rtt_handshake),
      tree::Omitempty("heartbeat", &Fields::heartbeat)};
};

constexpr quic::ServerRules kServer{"tuic"};

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

failure::Result<Options> Decode(const tree::Tree& object, std::string_view path) {
  Options o;
  o.quic.idle_timeout = std::chrono::seconds(30);
  o.quic.keep_alive = std::chrono::milliseconds(0);  // Heartbeat commands instead
  o.quic.handshake_timeout = std::chrono::seconds(8);
  OSTREL_TRY_ASSIGN(auto f, quic::DecodeServerOutbound<Fields>(object, path, kServer, o));
  uuid_t u;
  if (f.uuid.size() != 36 || uuid_parse(f.uuid.c_str(), u) != 0) {
    return failure::Fail(strfmt::Sprintf("%s: not a UUID %q", KeyPath(path, "uuid"), f.uuid));
  }
  std::memcpy(o.uuid.data(), u, 16);
  o.password = f.password;
  o.zero_rtt = f.zero_rtt_handshake;
  o.quic.zero_rtt = o.zero_rtt;
  std::string cc = Lower(f.congestion_control);
  if (cc.empty() || cc == "cubic") {
    o.quic.congestion = quic::Congestion::kCubic;
  } else if (cc == "new_reno" || cc == "newreno") {
    o.quic.congestion = quic::Congestion::kReno;
  } else if (cc == "bbr") {
    o.quic.congestion = quic::Congestion::kBbr;
  } else {
    return failure::Fail(strfmt::Sprintf("%s: unknown congestion control %q", KeyPath(path, "congestion_control"),
                                         f.congestion_control));
  }
  std::string mode = Lower(f.udp_relay_mode);
  if (mode.empty() || mode == "native") {
    o.relay = RelayMode::kNative;
  } else if (mode == "quic") {
    o.relay = RelayMode::kQuic;
  } else {
    return failure::Fail(
        strfmt::Sprintf("%s: unknown UDP relay mode %q", KeyPath(path, "udp_relay_mode"), f.udp_relay_mode));
  }
  if (f.heartbeat.value.count() > 0) o.heartbeat = f.heartbeat.value;
  return o;
}

// --- outbound ---

namespace {

class Client;

class PacketConn final : public adapter::PacketConn {
 public:
  explicit PacketConn(std::shared_ptr<Client> c);
  ~PacketConn() override { Close(); }
  Executor GetExecutor() override;
  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override;
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override;
  void Close() override;

  void Deliver(Packet p) {
    if (auto whole = reassembler_.Add(std::move(p))) inbox_.Push(std::move(*whole));
  }
  void Fail() { inbox_.Fail(); }

 private:
  std::shared_ptr<Client> c_;
  std::uint16_t id_;
  std::uint16_t next_packet_ = 0;
  Reassembler reassembler_;
  quic::PacketQueue<Packet> inbox_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(const Options& o, Executor ex, adapter::Logger log) : o_(o), ex_(ex), log_(std::move(log)), heartbeat_(ex) {}

  Awaitable<failure::Status> Connect(adapter::Resolver& resolver) {
    auto address = co_await quic::ResolveServer(resolver, ex_, o_.server, o_.domain_strategy);
    if (!address) co_return std::unexpected(address.error());
    auto conn = co_await quic::Connection::Dial(ex_, udp::endpoint(*address, o_.server_port), o_.quic);
    if (!conn) co_return std::unexpected(conn.error().Wrap("tuic"));
    conn_ = *conn;
    if (conn_->HandshakeDone()) {
      if (auto a = co_await SendAuthentication(conn_, o_); !a) co_return a;
    } else {
      // Resumed with early data: relays go out now, the token (an exporter
      // of the finished handshake) follows; the server holds them until then.
      asio::co_spawn(ex_, AuthenticateAfterHandshake(conn_, o_, log_), asio::detached);
    }
    std::weak_ptr<Client> weak = weak_from_this();
    conn_->SetDatagramHandler([weak](std::span<const std::uint8_t> d) {
      if (auto c = weak.lock()) c->OnPacketBytes(d);
    });
    asio::co_spawn(ex_, HeartbeatLoop(), asio::detached);
    asio::co_spawn(ex_, Watch(), asio::detached);
    if (o_.relay == RelayMode::kQuic) asio::co_spawn(ex_, UniLoop(), asio::detached);
    co_return failure::Status{};
  }

  bool Alive() const { return conn_ && conn_->Alive(); }
  void Close() {
    closing_ = true;
    heartbeat_.cancel();
    if (conn_) conn_->Close(0);
    for (auto& [id, p] : sessions_) p->Fail();
  }
  const quic::ConnectionPtr& conn() const { return conn_; }
  const Options& options() const { return o_; }
  Executor executor() const { return ex_; }

  std::uint16_t AddSession(PacketConn* p) {
    std::uint16_t id = next_assoc_++;
    while (sessions_.count(id)) id = next_assoc_++;
    sessions_[id] = p;
    return id;
  }
  void RemoveSession(std::uint16_t id) {
    if (!sessions_.erase(id) || !Alive()) return;
    // Tell the server to free its socket.
    asio::co_spawn(ex_, SendCommand(conn_, Dissociate(id)), asio::detached);
  }
  // Relays opened and not yet closed: heartbeats run while there are any.
  void Hold() { ++active_; }
  void Release() { --active_; }

  static Awaitable<failure::Status> SendAuthentication(quic::ConnectionPtr conn, const Options& o) {
    // The token: the TLS exporter with the UUID as label, the password as context.
    auto token = conn->ExportKeyingMaterial(
        o.uuid, {reinterpret_cast<const std::uint8_t*>(o.password.data()), o.password.size()}, 32);
    if (!token) co_return std::unexpected(token.error().Wrap("tuic"));
    auto s = co_await conn->OpenStream(false);
    if (!s) co_return std::unexpected(s.error().Wrap("tuic: authenticate"));
    Bytes auth = Authenticate(o.uuid, std::span<const std::uint8_t, 32>(token->data(), 32));
    if (ErrorCode ec = co_await (*s)->WriteAll(asio::buffer(auth))) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, "tuic: authenticate: " + ec.message()));
    }
    (*s)->ShutdownWrite();
    co_return failure::Status{};
  }

  static Awaitable<void> AuthenticateAfterHandshake(quic::ConnectionPtr conn, Options o, adapter::Logger log) {
    if (!co_await conn->WaitHandshake()) co_return;  // the close is logged elsewhere
    if (auto a = co_await SendAuthentication(conn, o); !a) {
      log.Log(adapter::Level::kWarn, a.error().message);
      conn->Close(0);
    }
  }

  static Awaitable<void> SendCommand(quic::ConnectionPtr conn, Bytes cmd) {
    auto s = co_await conn->OpenStream(false);
    if (!s) co_return;
    if (co_await (*s)->WriteAll(asio::buffer(cmd))) co_return;
    (*s)->ShutdownWrite();
  }

 private:
  Awaitable<void> HeartbeatLoop() {
    auto self = shared_from_this();
    while (Alive()) {
      heartbeat_.expires_after(o_.heartbeat);
      auto [ec] = co_await heartbeat_.async_wait(kUseAwaitable);
      if (ec || !Alive()) break;
      if (active_ > 0 || !sessions_.empty()) {
        Bytes hb = Heartbeat();
        conn_->SendDatagram(hb);
      }
    }
  }

  // Server packets on unidirectional streams ("quic" mode).
  Awaitable<void> UniLoop() {
    auto self = shared_from_this();
    while (Alive()) {
      auto s = co_await conn_->AcceptStream();
      if (!s) break;
      Bytes buf;
      std::uint8_t chunk[4096];
      for (;;) {
        auto r = co_await (*s)->ReadSome(asio::buffer(chunk));
        if (r.ec) break;
        buf.insert(buf.end(), chunk, chunk + r.n);
        if (buf.size() > 70000) break;
      }
      OnPacketBytes(buf);
    }
  }

  void OnPacketBytes(std::span<const std::uint8_t> d) {
    auto p = ParsePacket(d);
    if (!p) return;
    auto it = sessions_.find(p->assoc);
    if (it != sessions_.end()) it->second->Deliver(std::move(*p));
  }

  // Says once why a connection ended, unless we ended it.
  Awaitable<void> Watch() {
    auto self = shared_from_this();
    co_await quic::LogWhenClosed(conn_, log_, [this] { return closing_; });
  }

  Options o_;
  Executor ex_;
  adapter::Logger log_;
  bool closing_ = false;
  quic::ConnectionPtr conn_;
  std::uint16_t next_assoc_ = 0;
  std::unordered_map<std::uint16_t, PacketConn*> sessions_;
  int active_ = 0;
  asio::steady_timer heartbeat_;
};

PacketConn::PacketConn(std::shared_ptr<Client> c)
    : c_(std::move(c)), id_(c_->AddSession(this)), inbox_(c_->executor()) {}

Executor PacketConn::GetExecutor() { return c_->executor(); }

Awaitable<adapter::PacketResult> PacketConn::ReadFrom(asio::mutable_buffer buf) {
  auto p = co_await inbox_.Pop([this] { return c_->Alive(); });
  if (!p) co_return adapter::PacketResult{p.error()};
  std::size_t n = std::min(buf.size(), p->payload.size());
  std::memcpy(buf.data(), p->payload.data(), n);
  co_return adapter::PacketResult{{}, n, *p->address};
}

Awaitable<ErrorCode> PacketConn::WriteTo(asio::const_buffer data, const Destination& to) {
  if (inbox_.closed()) co_return asio::error::operation_aborted;
  if (!c_->Alive()) co_return asio::error::connection_reset;
  std::span<const std::uint8_t> payload(static_cast<const std::uint8_t*>(data.data()), data.size());
  std::uint16_t pkt = next_packet_++;
  if (c_->options().relay == RelayMode::kQuic) {
    auto parts = Fragment(id_, pkt, to, payload, 65535);
    if (parts.size() != 1) co_return asio::error::message_size;
    co_await Client::SendCommand(c_->conn(), EncodePacket(parts[0]));
    co_return ErrorCode{};
  }
  auto parts = Fragment(id_, pkt, to, payload, c_->conn()->MaxDatagramPayload());
  if (parts.empty()) co_return asio::error::message_size;
  for (const auto& p : parts) {
    Bytes d = EncodePacket(p);
    (void)c_->conn()->SendDatagram(d);
  }
  co_return ErrorCode{};
}

void PacketConn::Close() {
  if (inbox_.closed()) return;
  inbox_.Close();
  c_->RemoveSession(id_);
}

// A TCP relay's stream: counts as an open relay for the heartbeats.
class RelayStream final : public adapter::WrapperStream {
 public:
  RelayStream(adapter::StreamPtr inner, std::shared_ptr<Client> c) : WrapperStream(std::move(inner)), c_(std::move(c)) {
    c_->Hold();
  }
  ~RelayStream() override { c_->Release(); }
  // The Connect header was written underneath: not a plain copy.
  Stream* Inner() override { return nullptr; }

 private:
  std::shared_ptr<Client> c_;
};

class Outbound final : public quic::PooledOutbound<Options, Client> {
 public:
  Outbound(adapter::Context& ctx, std::string tag, Options o, adapter::Logger log)
      : PooledOutbound("tuic", ctx, std::move(tag), std::move(o), std::move(log)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto c = co_await GetClient(ctx.executor);
    if (!c) co_return std::unexpected(c.error());
    auto s = co_await (*c)->conn()->OpenStream();
    if (!s) co_return std::unexpected(s.error().Wrap("tuic"));
    Bytes cmd = Connect(dest);
    if (ErrorCode ec = co_await (*s)->WriteAll(asio::buffer(cmd))) {
      co_return failure::Fail(adapter::CodedError(adapter::kErrClosed, "tuic: connect: " + ec.message()));
    }
    adapter::StreamPtr out = std::make_unique<RelayStream>(std::move(*s), *c);
    co_return out;
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination&) override {
    auto c = co_await GetClient(ctx.executor);
    if (!c) co_return std::unexpected(c.error());
    adapter::PacketConnPtr out = std::make_unique<PacketConn>(*c);
    co_return out;
  }
};

}  // namespace

adapter::OutboundPtr NewOutbound(adapter::Context& ctx, std::string tag, Options options, adapter::Logger log) {
  return std::make_unique<Outbound>(ctx, std::move(tag), std::move(options), std::move(log));
}

void RegisterOutbound(adapter::Registries& registries) {
  quic::RegisterPooledOutbound<Options>(registries, "tuic", Decode, NewOutbound);
}

}  // namespace ostrel::proxycore::tuic
