#include "internal/proxycore/vless/vless.h"

#include <cstring>
#include <memory>

#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/vmess/vmess.h"
#include "internal/proxycore/wire/header_stream.h"
#include "internal/proxycore/wire/xudp.h"

namespace ostrel::proxycore::vless {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using adapter::PacketResult;
using wire::Bytes;

wire::Bytes RequestHeader(const std::array<std::uint8_t, 16>& uuid, Command command, const Destination& dest) {
  Bytes h;
  h.push_back(0);
  h.insert(h.end(), uuid.begin(), uuid.end());
  h.push_back(0);
  h.push_back(static_cast<std::uint8_t>(command));
  if (command != Command::kMux) (void)wire::AppendPortThenAddr(h, dest);
  return h;
}

namespace {

constexpr std::string_view kKeys[] = {"uuid", "flow", "packet_encoding"};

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
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  if (auto s = adapter::CheckKeys(o, path, {std::span<const std::string_view>(kKeys),
                                            std::span<const std::string_view>(transport::kServerKeys)});
      !s) {
    return std::unexpected(s.error());
  }
  Options out;
  auto server = transport::DecodeServerOptions(o, path);
  if (!server) return std::unexpected(server.error());
  out.server = std::move(*server);
  if (o.contains("uuid") && !o["uuid"].is_string()) return failure::Fail(KeyPath(path, "uuid") + ": expected a string");
  auto id = vmess::ParseUuid(o.value("uuid", std::string()));
  if (!id) return failure::Fail(KeyPath(path, "uuid") + ": " + id.error().message);
  out.uuid = *id;
  if (auto it = o.find("flow"); it != o.end() && !it->is_null()) {
    if (!it->is_string()) return failure::Fail(KeyPath(path, "flow") + ": expected a string");
    std::string flow = it->get<std::string>();
    if (!flow.empty()) {
      return failure::Fail(KeyPath(path, "flow") + ": flow \"" + flow +
                           "\" is not supported by this core (only plain VLESS is); the outbound is refused "
                           "rather than connecting without it");
    }
  }
  if (auto it = o.find("packet_encoding"); it != o.end() && !it->is_null()) {
    std::string pe = it->is_string() ? it->get<std::string>() : "?";
    if (pe == "xudp") {
      out.xudp = true;
    } else if (!pe.empty()) {
      return failure::Fail(KeyPath(path, "packet_encoding") + ": unsupported packet encoding \"" + pe + "\"");
    }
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
    co_return wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kTcp, dest), ReadResponse);
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    if (o_.xudp) {
      auto mux = wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kMux, dest), ReadResponse);
      co_return wire::NewXudpPacketConn(std::move(mux), dest);
    }
    auto udp = wire::NewHeaderStream(std::move(*s), RequestHeader(o_.uuid, Command::kUdp, dest), ReadResponse);
    co_return std::make_unique<PacketConn>(std::move(udp), dest);
  }

 private:
  Options o_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  transport::RegisterServerOutbound<Options, Outbound>(registries, "vless", Decode);
}

}  // namespace ostrel::proxycore::vless
