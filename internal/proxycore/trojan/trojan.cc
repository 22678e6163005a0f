#include "internal/proxycore/trojan/trojan.h"

#include <cstring>
#include <memory>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/header_stream.h"

namespace ostrel::proxycore::trojan {

using adapter::ConnContext;
using adapter::Destination;
using adapter::KeyPath;
using adapter::PacketResult;
using wire::Bytes;

wire::Bytes RequestHeader(std::string_view password, Command command, const Destination& dest) {
  std::string key = cipher::Hex(cipher::Sha224(cipher::View(password)));
  Bytes h(key.begin(), key.end());
  h.push_back('\r');
  h.push_back('\n');
  h.push_back(static_cast<std::uint8_t>(command));
  (void)wire::AppendSocksAddr(h, dest);
  h.push_back('\r');
  h.push_back('\n');
  return h;
}

namespace {

class PacketConn final : public adapter::PacketConn {
 public:
  PacketConn(adapter::StreamPtr s) : s_(std::move(s)) {}
  Executor GetExecutor() override { return s_->GetExecutor(); }

  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    // address | length | CRLF | payload; the address is read in two steps.
    std::uint8_t head[1 + 1 + 255 + 2 + 2 + 2];
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(head, 2))) co_return PacketResult{ec};
    std::size_t addr_len = head[0] == 1 ? 1 + 4 + 2 : head[0] == 4 ? 1 + 16 + 2 : head[0] == 3 ? 2 + head[1] + 2 : 0;
    if (addr_len == 0) co_return PacketResult{wire::MakeError(wire::Errc::kBadResponse)};
    std::size_t total = addr_len + 4;
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(head + 2, total - 2))) co_return PacketResult{ec};
    std::size_t used = 0;
    auto from = wire::ParseSocksAddr({head, addr_len}, used);
    if (!from || head[addr_len + 2] != '\r' || head[addr_len + 3] != '\n') {
      co_return PacketResult{wire::MakeError(wire::Errc::kBadResponse)};
    }
    rbuf_.resize(wire::GetU16(head + addr_len));
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(rbuf_))) co_return PacketResult{ec};
    std::size_t n = std::min(rbuf_.size(), buf.size());
    std::memcpy(buf.data(), rbuf_.data(), n);
    co_return PacketResult{{}, n, *from};
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    if (data.size() > 0xFFFF) co_return wire::MakeError(wire::Errc::kTooLarge);
    wbuf_.clear();
    if (!wire::AppendSocksAddr(wbuf_, to)) co_return wire::MakeError(wire::Errc::kBadAddress);
    wire::AppendU16(wbuf_, static_cast<std::uint16_t>(data.size()));
    wbuf_.push_back('\r');
    wbuf_.push_back('\n');
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }
  void Close() override { s_->Close(); }

 private:
  adapter::StreamPtr s_;
  Bytes rbuf_, wbuf_;
};

struct Options {
  transport::ServerOptions server;
  std::string password;
};

struct Fields {
  std::string password;
  static constexpr auto kFields = std::tuple{tree::Omitempty("password", &Fields::password)};
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path,
    const adapter::Registries* registries) {
  OSTREL_TRY_ASSIGN(auto f, adapter::DecodeStrict<Fields>(o, path, transport::kServerKeys));
  Options out;
  OSTREL_TRY_ASSIGN(out.server, transport::DecodeServerOptions(o, path, registries));
  if (f.password.empty()) return failure::Fail(KeyPath(path, "password") + ": trojan needs a password");
  out.password = std::move(f.password);
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d)
      : ServerOutbound("trojan", std::move(tag), adapter::Networks::Both(), std::move(d)),
        o_(std::move(o)) {}

  Awaitable<failure::Result<adapter::StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    co_return wire::NewHeaderStream(std::move(*s), RequestHeader(o_.password, Command::kConnect, dest));
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    auto udp = wire::NewHeaderStream(std::move(*s), RequestHeader(o_.password, Command::kUdpAssociate, dest));
    co_return std::make_unique<PacketConn>(std::move(udp));
  }

 private:
  Options o_;
};

}  // namespace

void RegisterOutbound(adapter::Registries& registries) {
  transport::RegisterServerOutbound<Options, Outbound>(registries, "trojan", Decode);
}

}  // namespace ostrel::proxycore::trojan
