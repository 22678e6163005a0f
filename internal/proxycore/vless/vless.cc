#include "internal/proxycore/vless/vless.h"

#include <cstring>
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/utls/client.h"
#include "internal/proxycore/utls/hello.h"
#include "internal/proxycore/vless/vision.h"
#include "internal/proxycore/vmess/vmess.h"
#include "internal/proxycore/wire/header_stream.h"
#include "internal/proxycore/wire/xudp.h"

namespace ostrel::proxycore::vless {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using adapter::PacketResult;
using wire::Bytes;

wire::Bytes RequestHeader(const std::array<std::uint8_t, 16>& uuid, Command command, const Destination& dest,
                          std::span<const std::uint8_t> addons) {
  Bytes h;
  h.push_back(0);
  h.insert(h.end(), uuid.begin(), uuid.end());
  h.push_back(static_cast<std::uint8_t>(addons.size()));
  h.insert(h.end(), addons.begin(), addons.end());
  h.push_back(static_cast<std::uint8_t>(command));
  if (command != Command::kMux) (void)wire::AppendPortThenAddr(h, dest);
  return h;
}

namespace {


// version | addons length | addons
Awaitable<ErrorCode> ReadResponse(adapter::Stream& inner) {
  std::uint8_t h[2];
  if (ErrorCode ec = co_await adapter::ReadFull(inner, asio::buffer(h, 2))) co_return ec;
  if (h[0] != 0) co_return wire::MakeError(wire::Errc::kBadResponse);
  if (h[1] > 0) {
    std::uint8_t addons[255];
    if (ErrorCode ec = co_await adapter::ReadFull(inner, asio::buffer(addons, h[1]))) co_return ec;
  }
  co_return ErrorCode{};
}

// UDP: length | payload, to the destination of the request.
class PacketConn final : public adapter::PacketConn {
 public:
  PacketConn(adapter::StreamPtr s, Destination dest) : s_(std::move(s)), dest_(std::move(dest)) {}
  Executor GetExecutor() override { return s_->GetExecutor(); }
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    std::uint8_t l[2];
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(l, 2))) co_return PacketResult{ec};
    rbuf_.resize(wire::GetU16(l));
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(rbuf_))) co_return PacketResult{ec};
    std::size_t n = std::min(rbuf_.size(), buf.size());
    std::memcpy(buf.data(), rbuf_.data(), n);
    co_return PacketResult{{}, n, dest_};
  }
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination&) override {
    if (data.size() > 0xFFFF) co_return wire::MakeError(wire::Errc::kTooLarge);
    wbuf_.clear();
    wire::AppendU16(wbuf_, static_cast<std::uint16_t>(data.size()));
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }
  void Close() override { s_->Close(); }

 private:
  adapter::StreamPtr s_;
  Destination dest_;
  Bytes rbuf_, wbuf_;
};

struct Options {
  transport::ServerOptions server;
  std::array<std::uint8_t, 16> uuid{};
  bool xudp = false;
  bool vision = false;
  bool vision_udp443 = false;  // "xtls-rprx-vision-udp443": UDP to port 443 allowed
};

struct Fields {
  std::string uuid;
  std::string flow;
  std::string packet_encoding;
  static constexpr auto kFields =
      std::tuple{tree::Omitempty("uuid", &Fields::uuid), tree::Omitempty("flow", &Fields::flow),
                 tree::Omitempty("packet_encoding", &Fields::packet_encoding)};
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path,
    const adapter::Registries* registries) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(o, path, transport::kServerKeys));
  Options out;
  OSTREL_TRY_ASSIGN(out.server, transport::DecodeServerOptions(o, path, registries));
  auto id = vmess::ParseUuid(f.uuid);
  if (!id) return failure::Fail(KeyPath(path, "uuid") + ": " + id.error().message);
  out.uuid = *id;
  if (f.flow == "xtls-rprx-vision" || f.flow == "xtls-rprx-vision-udp443") {
    // Vision leaves the outer TLS for the raw connection: it needs TLS
    // right on TCP, made by our own client.
    const auto& tls = out.server.tls;
    if (out.server.transport || !tls || (!tls->reality && tls->fingerprint.empty())) {
      return failure::Fail(KeyPath(path, "flow") + ": flow \"" + f.flow +
                           "\" needs TLS directly on TCP with a utls fingerprint or reality");
    }
    out.vision = true;
    out.vision_udp443 = f.flow.ends_with("-udp443");
  } else if (f.flow.starts_with("xtls-rprx-direct") || f.flow.starts_with("xtls-rprx-splice") ||
             f.flow.starts_with("xtls-rprx-origin")) {
    return failure::Fail(KeyPath(path, "flow") + ": flow \"" + f.flow +
                         "\" is an old XTLS flow that servers no longer speak (they use xtls-rprx-vision); ask the "
                         "provider for a current link");
  } else if (!f.flow.empty()) {
    return failure::Fail(KeyPath(path, "flow") + ": flow \"" + f.flow +
                         "\" is not supported by this core (only xtls-rprx-vision is); the outbound is refused "
                         "rather than connecting without it");
  }
  if (f.packet_encoding == "xudp") {
    out.xudp = true;
  } else if (!f.packet_encoding.empty()) {
    return failure::Fail(KeyPath(path, "packet_encoding") + ": unsupported packet encoding \"" + f.packet_encoding +
                         "\"");
  }
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("vless", std::move(tag), adapter::Networks::Both(), std::move(d)),
        o_(std::move(o)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    if (o_.vision) co_return Vision(std::move(*s), Command::kTcp, dest);
    co_return wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kTcp, dest), ReadResponse);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    if (o_.vision && dest.port == 443 && !o_.vision_udp443) {
      // QUIC then falls back to TCP, which Vision carries better.
      co_return failure::Fail("vless: UDP to port 443 is not sent with flow xtls-rprx-vision");
    }
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    if (o_.vision) {
      // Under Vision, UDP goes as XUDP.
      auto mux = Vision(std::move(*s), Command::kMux, dest);
      if (!mux) co_return std::unexpected(mux.error());
      co_return wire::NewXudpPacketConn(std::move(*mux), dest);
    }
    if (o_.xudp) {
      auto mux = wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kMux, dest), ReadResponse);
      co_return wire::NewXudpPacketConn(std::move(mux), dest);
    }
    auto udp = wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kUdp, dest), ReadResponse);
    co_return std::make_unique<PacketConn>(std::move(udp), dest);
  }

 private:
  failure::Result<adapter::StreamPtr> Vision(adapter::StreamPtr s, Command command, const Destination& dest) {
    if (utls::NegotiatedVersion(s.get()) != utls::kTls13) {
      return failure::Fail("vless: flow xtls-rprx-vision needs TLS 1.3, and the server answered with TLS 1.2");
    }
    wire::Bytes addons = VisionAddons();
    return NewVisionStream(std::move(s), o_.uuid, RequestHeader(o_.uuid, command, dest, addons));
  }

  Options o_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  transport::RegisterServerOutbound<Options, Outbound>(registries, "vless", Decode);
}

}  // namespace ostrel::proxycore::vless
