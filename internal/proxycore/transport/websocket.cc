// The "ws" transport: a WebSocket client (RFC 6455) over any Stream, with
// early data in a header or in the path, and the "httpupgrade" transport.

#include <algorithm>
#include <cstring>

#include <openssl/sha.h>

#include "internal/b64/b64.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/transport/http1.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::transport {

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;

namespace {

constexpr std::string_view kWsGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxFrame = 64 * 1024;

enum Opcode : std::uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string AcceptKey(const std::string& key) {
  std::string in = key + std::string(kWsGuid);
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return b64::Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string RequestPath(const std::string& path) {
  if (path.empty()) return "/";
  return path.front() == '/' ? path : "/" + path;
}

class WsStream final : public Stream {
 public:
  struct Core {
    StreamPtr inner;
    WebSocketOptions opts;
    adapter::TransportPeer peer;
    wire::HeaderState state = wire::HeaderState::kPending;
    wire::Gate ready;
    wire::AsyncMutex write_mu;
    bool closed = false;
    ErrorCode handshake_error;
    // Read side: bytes read from `inner` not parsed yet.
    std::vector<std::uint8_t> rbuf = std::vector<std::uint8_t>(16 * 1024);
    std::size_t rpos = 0, rend = 0;
    std::uint64_t frame_left = 0;  // payload bytes of the current data frame
    bool got_close = false;
    std::vector<std::uint8_t> wbuf;

    Core(StreamPtr s, WebSocketOptions o, adapter::TransportPeer p)
        : inner(std::move(s)), opts(std::move(o)), peer(std::move(p)), ready(inner->GetExecutor()),
          write_mu(inner->GetExecutor()) {}

    std::string Host() const {
      if (const std::string* h = FindHeader(opts.headers, "Host")) return *h;
      std::string name = peer.tls && !peer.tls_name.empty() ? peer.tls_name : peer.server.Host();
      return HostHeader(name, peer.server.port, peer.tls);
    }

    std::string What() const { return "websocket handshake with " + peer.server.String(); }

    // Sends the upgrade request (with `early` as early data) and reads the
    // answer. Failures become handshake_error for the stream's callers.
    Awaitable<failure::Status> Handshake(asio::const_buffer early) {
      std::uint8_t key_raw[16];
      cipher::RandomBytes(key_raw);
      std::string key = b64::Encode(std::string_view(reinterpret_cast<const char*>(key_raw), 16));
      std::string path = RequestPath(opts.path);
      std::string early_text;
      if (early.size() > 0) {
        early_text = b64::Encode(std::string_view(static_cast<const char*>(early.data()), early.size()),
                                 b64::Alphabet::kURL, false);
        if (opts.early_data_header_name.empty()) path += early_text;
      }
      std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + Host() +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                        "\r\nSec-WebSocket-Version: 13\r\n";
      for (const auto& [k, v] : opts.headers) {
        if (FindHeader({{k, v}}, "Host")) continue;
        req += k + ": " + v + "\r\n";
      }
      if (!early_text.empty() && !opts.early_data_header_name.empty()) {
        req += opts.early_data_header_name + ": " + early_text + "\r\n";
      }
      req += "\r\n";
      if (ErrorCode ec = co_await inner->WriteAll(asio::buffer(req))) co_return std::unexpected(wire::ToFailure(What(), ec));
      auto head = co_await ReadResponseHead(*inner, What());
      if (!head) co_return std::unexpected(head.error());
      if (head->status != 101) {
        co_return std::unexpected(adapter::CodedError(
            adapter::kErrProtocol, What() + ": unexpected status " + std::to_string(head->status) +
                                       (head->reason.empty() ? "" : " " + head->reason)));
      }
      auto it = head->headers.find("sec-websocket-accept");
      if (it == head->headers.end() || it->second != AcceptKey(key)) {
        co_return std::unexpected(adapter::CodedError(adapter::kErrProtocol, What() + ": bad Sec-WebSocket-Accept"));
      }
      if (head->rest.size() > rbuf.size()) rbuf.resize(head->rest.size());
      std::copy(head->rest.begin(), head->rest.end(), rbuf.begin());
      rpos = 0;
      rend = head->rest.size();
      co_return failure::Status{};
    }

    // Makes sure the handshake ran (without early data when nothing was
    // written yet).
    Awaitable<ErrorCode> EnsureOpen() {
      if (state == wire::HeaderState::kPending) {
        state = wire::HeaderState::kSending;
        auto s = co_await Handshake(asio::const_buffer());
        Done(s);
      }
      co_await ready.Wait();
      co_return closed ? ErrorCode(asio::error::operation_aborted) : handshake_error;
    }

    void Done(const failure::Status& s) {
      if (!s) handshake_error = wire::MakeError(wire::Errc::kHandshake);
      state = wire::HeaderState::kSent;
      ready.Open();
    }

    Awaitable<ErrorCode> WriteFrame(std::uint8_t opcode, const std::uint8_t* p, std::size_t n) {
      std::size_t hdr = 2 + (n < 126 ? 0 : n <= 0xFFFF ? 2 : 8) + 4;
      wbuf.resize(hdr + n);
      std::uint8_t* w = wbuf.data();
      w[0] = static_cast<std::uint8_t>(0x80 | opcode);
      std::size_t pos = 2;
      if (n < 126) {
        w[1] = static_cast<std::uint8_t>(0x80 | n);
      } else if (n <= 0xFFFF) {
        w[1] = 0x80 | 126;
        wire::PutU16(w + 2, static_cast<std::uint16_t>(n));
        pos = 4;
      } else {
        w[1] = 0x80 | 127;
        wire::PutU64(w + 2, n);
        pos = 10;
      }
      std::uint8_t mask[4];
      cipher::RandomBytes(mask);
      std::memcpy(w + pos, mask, 4);
      pos += 4;
      for (std::size_t i = 0; i < n; ++i) w[pos + i] = p[i] ^ mask[i & 3];
      co_return co_await inner->WriteAll(asio::buffer(wbuf.data(), hdr + n));
    }

    Awaitable<ErrorCode> WriteData(const std::uint8_t* p, std::size_t n) {
      if (!co_await write_mu.Lock()) co_return ErrorCode(asio::error::operation_aborted);
      ErrorCode ec;
      while (!ec && n > 0) {
        std::size_t k = std::min(n, kMaxFrame);
        ec = co_await WriteFrame(kBinary, p, k);
        p += k;
        n -= k;
      }
      write_mu.Unlock();
      co_return ec;
    }

    // At least `n` unparsed bytes in rbuf.
    Awaitable<ErrorCode> Fill(std::size_t n) {
      if (rend - rpos >= n) co_return ErrorCode{};
      if (rpos > 0) {
        std::memmove(rbuf.data(), rbuf.data() + rpos, rend - rpos);
        rend -= rpos;
        rpos = 0;
      }
      if (rbuf.size() < n) rbuf.resize(n);
      while (rend < n) {
        IoResult r = co_await inner->ReadSome(asio::buffer(rbuf.data() + rend, rbuf.size() - rend));
        if (r.ec) co_return r.ec;
        rend += r.n;
      }
      co_return ErrorCode{};
    }
  };

  explicit WsStream(std::shared_ptr<Core> c) : core_(std::move(c)) {}

  Executor GetExecutor() override { return core_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = core_;
    if (ErrorCode ec = co_await c->EnsureOpen()) co_return IoResult{ec, 0};
    for (;;) {
      if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
      if (c->got_close) co_return IoResult{asio::error::eof, 0};
      if (c->frame_left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(c->frame_left, buf.size()));
        std::size_t have = c->rend - c->rpos;
        if (have > 0) {
          std::size_t n = std::min(want, have);
          std::memcpy(buf.data(), c->rbuf.data() + c->rpos, n);
          c->rpos += n;
          c->frame_left -= n;
          co_return IoResult{{}, n};
        }
        // Large payloads go straight into the caller's buffer.
        IoResult r = co_await c->inner->ReadSome(asio::buffer(buf.data(), want));
        if (r.ec) co_return r;
        c->frame_left -= r.n;
        co_return r;
      }
      // The next frame head.
      if (ErrorCode ec = co_await c->Fill(2)) co_return IoResult{ec, 0};
      const std::uint8_t* h = c->rbuf.data() + c->rpos;
      std::uint8_t opcode = h[0] & 0x0F;
      bool masked = h[1] & 0x80;
      std::uint64_t len = h[1] & 0x7F;
      std::size_t hl = 2 + (len == 126 ? 2 : len == 127 ? 8 : 0) + (masked ? 4 : 0);
      if (ErrorCode ec = co_await c->Fill(hl)) co_return IoResult{ec, 0};
      h = c->rbuf.data() + c->rpos;
      if (len == 126) len = wire::GetU16(h + 2);
      else if (len == 127) len = wire::GetU64(h + 2);
      if (masked) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};  // servers never mask
      c->rpos += hl;
      if (opcode == kCont || opcode == kText || opcode == kBinary) {
        c->frame_left = len;
        continue;
      }
      // Control frames: at most 125 bytes.
      if (len > 125) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      if (ErrorCode ec = co_await c->Fill(static_cast<std::size_t>(len))) co_return IoResult{ec, 0};
      std::vector<std::uint8_t> payload(c->rbuf.begin() + c->rpos, c->rbuf.begin() + c->rpos + len);
      c->rpos += len;
      if (opcode == kClose) {
        c->got_close = true;
        if (co_await c->write_mu.Lock()) {
          (void)co_await c->WriteFrame(kClose, payload.data(), std::min<std::size_t>(payload.size(), 2));
          c->write_mu.Unlock();
        }
        co_return IoResult{asio::error::eof, 0};
      }
      if (opcode == kPing) {
        if (co_await c->write_mu.Lock()) {
          ErrorCode ec = co_await c->WriteFrame(kPong, payload.data(), payload.size());
          c->write_mu.Unlock();
          if (ec) co_return IoResult{ec, 0};
        }
      }
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = core_;
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t n = data.size();
    if (c->state == wire::HeaderState::kPending) {
      c->state = wire::HeaderState::kSending;
      std::size_t early = std::min<std::size_t>(n, c->opts.max_early_data);
      auto s = co_await c->Handshake(asio::buffer(p, early));
      c->Done(s);
      if (!s) co_return c->handshake_error;
      p += early;
      n -= early;
    } else if (ErrorCode ec = co_await c->EnsureOpen()) {
      co_return ec;
    }
    if (n == 0) co_return ErrorCode{};
    co_return co_await c->WriteData(p, n);
  }

  // WebSocket has no half close (a close frame ends both directions), and
  // the protocols above mark their own ends; the write side stays open.
  void ShutdownWrite() override {}

  void Close() override {
    if (core_->closed) return;
    core_->closed = true;
    core_->write_mu.Close();
    core_->ready.Open();
    core_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return core_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->inner->RemoteAddress(); }

 private:
  std::shared_ptr<Core> core_;
};

class WebSocket final : public adapter::Transport {
 public:
  WebSocket(WebSocketOptions o, adapter::TransportPeer p) : o_(std::move(o)), peer_(std::move(p)) {}
  std::string_view Alpn() const override { return "http/1.1"; }
  Awaitable<failure::Result<StreamPtr>> Dial(StreamPtr inner) override {
    auto core = std::make_shared<WsStream::Core>(std::move(inner), o_, peer_);
    if (o_.max_early_data == 0) {
      // No early data: the handshake happens now, so a refused upgrade is a
      // dial failure.
      core->state = wire::HeaderState::kSending;
      auto s = co_await core->Handshake(asio::const_buffer());
      core->Done(s);
      if (!s) {
        core->inner->Close();
        co_return std::unexpected(s.error());
      }
    }
    co_return std::make_unique<WsStream>(std::move(core));
  }

 private:
  WebSocketOptions o_;
  adapter::TransportPeer peer_;
};

class HttpUpgrade final : public adapter::Transport {
 public:
  HttpUpgrade(HttpUpgradeOptions o, adapter::TransportPeer p) : o_(std::move(o)), peer_(std::move(p)) {}
  std::string_view Alpn() const override { return "http/1.1"; }
  Awaitable<failure::Result<StreamPtr>> Dial(StreamPtr inner) override {
    std::string what = "http upgrade with " + peer_.server.String();
    std::string host = o_.host;
    if (host.empty()) {
      if (const std::string* h = FindHeader(o_.headers, "Host")) host = *h;
    }
    if (host.empty()) {
      host = HostHeader(peer_.tls && !peer_.tls_name.empty() ? peer_.tls_name : peer_.server.Host(),
                        peer_.server.port, peer_.tls);
    }
    std::string req = "GET " + RequestPath(o_.path) + " HTTP/1.1\r\nHost: " + host +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
    for (const auto& [k, v] : o_.headers) {
      if (FindHeader({{k, v}}, "Host")) continue;
      req += k + ": " + v + "\r\n";
    }
    req += "\r\n";
    if (ErrorCode ec = co_await inner->WriteAll(asio::buffer(req))) co_return std::unexpected(wire::ToFailure(what, ec));
    auto head = co_await ReadResponseHead(*inner, what);
    if (!head) co_return std::unexpected(head.error());
    if (head->status != 101) {
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrProtocol,
          what + ": unexpected status " + std::to_string(head->status) + (head->reason.empty() ? "" : " " + head->reason)));
    }
    std::vector<std::byte> rest(head->rest.size());
    std::memcpy(rest.data(), head->rest.data(), rest.size());
    if (rest.empty()) co_return std::move(inner);
    co_return std::make_unique<adapter::PrefixedStream>(std::move(inner), std::move(rest));
  }

 private:
  HttpUpgradeOptions o_;
  adapter::TransportPeer peer_;
};

}  // namespace

std::unique_ptr<adapter::Transport> NewWebSocket(WebSocketOptions options, const adapter::TransportPeer& peer) {
  return std::make_unique<WebSocket>(std::move(options), peer);
}

std::unique_ptr<adapter::Transport> NewHttpUpgrade(HttpUpgradeOptions options, const adapter::TransportPeer& peer) {
  return std::make_unique<HttpUpgrade>(std::move(options), peer);
}

}  // namespace ostrel::proxycore::transport
