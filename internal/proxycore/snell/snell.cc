#include "internal/proxycore/snell/snell.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>

#include "internal/b64/b64.h"
#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/context.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/adapter/options.h"
#include "internal/proxycore/transport/transport.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::snell {

using adapter::ConnContext;
using adapter::Destination;
using adapter::IoResult;
using adapter::KeyPath;
using adapter::StreamPtr;
using wire::Bytes;

cipher::Bytes DeriveKey(std::string_view psk, cipher::ByteView salt) {
  static const int init = sodium_init();
  (void)init;
  cipher::Bytes key(32);
  // Argon2id, 3 passes over 8 KiB; the psk is used as written.
  if (salt.size() != crypto_pwhash_SALTBYTES ||
      crypto_pwhash(key.data(), key.size(), psk.data(), psk.size(), salt.data(), 3, 8 * 1024,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    key.clear();
  }
  return key;
}

Bytes RequestHeader(Command command, const Destination& dest) {
  Bytes h = {0x01, static_cast<std::uint8_t>(command), 0x00};
  if (command == Command::kUdp || command == Command::kPing) return h;
  std::string host = dest.Host();
  h.push_back(static_cast<std::uint8_t>(host.size()));
  h.insert(h.end(), host.begin(), host.end());
  wire::AppendU16(h, dest.port);
  return h;
}

failure::Result<Crypter> Crypter::New(int version, std::string_view psk, cipher::ByteView salt) {
  cipher::Bytes key = DeriveKey(psk, salt);
  if (key.empty()) return failure::Fail("snell: key derivation failed");
  auto aead = version == 1 ? cipher::Aead::New(cipher::AeadAlgo::kChaCha20Poly1305, key)
                           : cipher::Aead::New(cipher::AeadAlgo::kAes128Gcm, cipher::ByteView(key).first(16));
  if (!aead) return std::unexpected(aead.error());
  return Crypter(std::move(*aead));
}

void Crypter::Seal(const std::uint8_t* in, std::size_t n, Bytes& out) {
  std::size_t at = out.size();
  out.resize(at + n + cipher::kTagSize);
  aead_.Seal(nonce_, in, n, out.data() + at);
  cipher::IncrementLE(nonce_);
}

bool Crypter::Open(std::uint8_t* in, std::size_t n) {
  bool ok = aead_.Open(nonce_, in, n, in);
  cipher::IncrementLE(nonce_);
  return ok;
}

void SealFrame(int version, Crypter& c, const std::uint8_t* data, std::size_t n, Bytes& out) {
  if (version >= 4) {
    // No padding: its interleaving with the payload is not known.
    std::uint8_t head[7] = {0x04, 0x00, 0x00, 0x00, 0x00, 0, 0};
    wire::PutU16(head + 5, static_cast<std::uint16_t>(n));
    c.Seal(head, sizeof head, out);
  } else {
    std::uint8_t len[2];
    wire::PutU16(len, static_cast<std::uint16_t>(n));
    c.Seal(len, 2, out);
    if (n == 0) return;
  }
  c.Seal(data, n, out);
}

namespace {

// ---------------------------------------------------------------------------
// simple-obfs layers

// Reads bytes of the server's first answer into a buffer; shared by both.
class ObfsBase : public adapter::Stream {
 public:
  explicit ObfsBase(StreamPtr inner) : inner_(std::move(inner)), in_(4096, 64 * 1024) {}
  Executor GetExecutor() override { return inner_->GetExecutor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }
  Destination RemoteAddress() const override { return inner_->RemoteAddress(); }

 protected:
  // Hands out buffered bytes first.
  std::size_t TakeBuffered(asio::mutable_buffer buf, std::size_t limit) {
    std::size_t n = std::min({buf.size(), in_.end - in_.pos, limit});
    std::memcpy(buf.data(), in_.buf.data() + in_.pos, n);
    in_.pos += n;
    return n;
  }
  StreamPtr inner_;
  wire::ReadBuffer in_;
  bool wrote_ = false;
};

class HttpObfs final : public ObfsBase {
 public:
  HttpObfs(StreamPtr inner, std::string host, std::uint16_t port)
      : ObfsBase(std::move(inner)), host_(std::move(host)), port_(port) {}

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (wrote_) co_return co_await inner_->WriteAll(data);
    wrote_ = true;
    std::uint8_t key[16];
    cipher::RandomBytes(key);
    std::string head = strfmt::Sprintf(
        "GET / HTTP/1.1\r\nHost: %s:%d\r\nUser-Agent: curl/7.%d.%d\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nContent-Length: %d\r\n\r\n",
        host_, port_, 60 + cipher::RandomU32() % 20, cipher::RandomU32() % 10,
        b64::Encode(std::string_view(reinterpret_cast<char*>(key), sizeof key), b64::Alphabet::kURL),
        data.size());
    Bytes out(head.begin(), head.end());
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    out.insert(out.end(), p, p + data.size());
    co_return co_await inner_->WriteAll(asio::buffer(out));
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (!head_done_) {
      // The response head ends at the first blank line; it has no body.
      for (;;) {
        std::string_view have(reinterpret_cast<const char*>(in_.buf.data() + in_.pos), in_.end - in_.pos);
        if (auto at = have.find("\r\n\r\n"); at != std::string_view::npos) {
          if (!have.starts_with("HTTP/1.1 101") && !have.starts_with("HTTP/1.0 101")) {
            co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
          }
          in_.pos += at + 4;
          head_done_ = true;
          break;
        }
        if (have.size() > 16 * 1024) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
        if (ErrorCode ec = co_await in_.Fill(*inner_, have.size() + 1)) co_return IoResult{ec, 0};
      }
    }
    if (in_.pos < in_.end) co_return IoResult{{}, TakeBuffered(buf, buf.size())};
    co_return co_await inner_->ReadSome(buf);
  }

 private:
  std::string host_;
  std::uint16_t port_;
  bool head_done_ = false;
};

class TlsObfs final : public ObfsBase {
 public:
  TlsObfs(StreamPtr inner, std::string host) : ObfsBase(std::move(inner)), host_(std::move(host)) {}

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    Bytes out;
    if (!wrote_) {
      wrote_ = true;
      std::size_t first = std::min(left, kMaxRecord - 212 - host_.size());
      out = TlsObfsHello(host_, {p, first});
      p += first;
      left -= first;
    }
    while (left > 0) {
      std::size_t n = std::min(left, kMaxRecord);
      out.insert(out.end(), {0x17, 0x03, 0x03});
      wire::AppendU16(out, static_cast<std::uint16_t>(n));
      out.insert(out.end(), p, p + n);
      p += n;
      left -= n;
    }
    co_return co_await inner_->WriteAll(asio::buffer(out));
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    if (record_left_ == 0) {
      // First answer: ServerHello, ChangeCipherSpec and a handshake header
      // (105 bytes); later records: a 3-byte type and version.
      std::size_t skip = first_ ? 105 : 3;
      if (ErrorCode ec = co_await in_.Fill(*inner_, skip + 2)) co_return IoResult{ec, 0};
      if (first_ && in_.buf[in_.pos] != 0x16) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      first_ = false;
      in_.pos += skip;
      record_left_ = wire::GetU16(in_.buf.data() + in_.pos);
      in_.pos += 2;
      if (record_left_ == 0) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
    }
    if (in_.pos == in_.end) {
      if (ErrorCode ec = co_await in_.Fill(*inner_, 1)) co_return IoResult{ec, 0};
    }
    std::size_t n = TakeBuffered(buf, record_left_);
    record_left_ -= n;
    co_return IoResult{{}, n};
  }

 private:
  static constexpr std::size_t kMaxRecord = 16 * 1024;
  std::string host_;
  bool first_ = true;
  std::size_t record_left_ = 0;
};

// ---------------------------------------------------------------------------
// the encrypted stream

class SnellStream final : public adapter::Stream {
 public:
  SnellStream(StreamPtr inner, int version, Crypter writer, Crypter reader, wire::ReadBuffer in, Bytes first)
      : inner_(std::move(inner)),
        version_(version),
        writer_(std::move(writer)),
        reader_(std::move(reader)),
        in_(std::move(in)),
        plain_(std::move(first)) {}

  Executor GetExecutor() override { return inner_->GetExecutor(); }
  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }
  Destination RemoteAddress() const override { return inner_->RemoteAddress(); }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    std::size_t left = data.size();
    while (left > 0) {
      // Up to 64 KiB of payload per network write.
      out_.clear();
      for (std::size_t batch = 0; left > 0 && batch < 4; ++batch) {
        std::size_t n = std::min(left, kMaxPayload);
        SealFrame(version_, writer_, p, n, out_);
        p += n;
        left -= n;
      }
      if (ErrorCode ec = co_await inner_->WriteAll(asio::buffer(out_))) co_return ec;
    }
    co_return ErrorCode{};
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    while (plain_pos_ == plain_.size()) {
      if (eof_) co_return IoResult{asio::error::eof, 0};
      if (ErrorCode ec = co_await ReadFrame(reader_, version_, *inner_, in_, plain_)) co_return IoResult{ec, 0};
      plain_pos_ = 0;
      if (plain_.empty()) eof_ = true;  // the zero chunk
    }
    std::size_t n = std::min(buf.size(), plain_.size() - plain_pos_);
    std::memcpy(buf.data(), plain_.data() + plain_pos_, n);
    plain_pos_ += n;
    co_return IoResult{{}, n};
  }

  // The next whole frame (UDP: one datagram per frame); empty at the end.
  Awaitable<ErrorCode> ReadDatagram(Bytes& out) {
    if (plain_pos_ < plain_.size()) {
      out.assign(plain_.begin() + static_cast<std::ptrdiff_t>(plain_pos_), plain_.end());
      plain_pos_ = plain_.size();
      co_return ErrorCode{};
    }
    co_return co_await ReadFrame(reader_, version_, *inner_, in_, out);
  }

  // Reads and opens one frame into `out` (empty for a zero chunk).
  static Awaitable<ErrorCode> ReadFrame(Crypter& c, int version, adapter::Stream& inner, wire::ReadBuffer& in,
                                        Bytes& out) {
    std::size_t head = version >= 4 ? 7 : 2;
    if (ErrorCode ec = co_await in.Fill(inner, head + cipher::kTagSize)) co_return ec;
    std::uint8_t* h = in.buf.data() + in.pos;
    if (!c.Open(h, head + cipher::kTagSize)) co_return wire::MakeError(wire::Errc::kBadAuth);
    std::size_t pad = 0, n = 0;
    if (version >= 4) {
      pad = wire::GetU16(h + 3);
      n = wire::GetU16(h + 5);
    } else {
      n = wire::GetU16(h) & kMaxPayload;
    }
    in.pos += head + cipher::kTagSize;
    out.clear();
    if (n == 0) co_return ErrorCode{};
    // Padding is read as a block before the payload; a server that mixes it
    // into the payload fails the payload's tag.
    std::size_t total = pad + n + cipher::kTagSize;
    if (ErrorCode ec = co_await in.Fill(inner, total)) co_return ec;
    std::uint8_t* body = in.buf.data() + in.pos + pad;
    if (!c.Open(body, n + cipher::kTagSize)) co_return wire::MakeError(wire::Errc::kBadAuth);
    out.assign(body, body + n);
    in.pos += total;
    co_return ErrorCode{};
  }

 private:
  StreamPtr inner_;
  int version_;
  Crypter writer_, reader_;
  wire::ReadBuffer in_;
  Bytes plain_;
  std::size_t plain_pos_ = 0;
  bool eof_ = false;
  Bytes out_;
};

// UDP over one stream (command 6): a frame per datagram, client to server
// 0x01 | address | port | data, server to client address | port | data,
// where an IP address is its family byte (4 or 6) and its bytes.
class PacketConn final : public adapter::PacketConn {
 public:
  explicit PacketConn(std::unique_ptr<SnellStream> s) : s_(std::move(s)) {}
  Executor GetExecutor() override { return s_->GetExecutor(); }
  void Close() override { s_->Close(); }

  Awaitable<adapter::PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    for (;;) {
      if (ErrorCode ec = co_await s_->ReadDatagram(rbuf_)) co_return adapter::PacketResult{ec};
      if (rbuf_.empty()) co_return adapter::PacketResult{asio::error::eof};
      std::size_t alen = rbuf_[0] == 4 ? 4 : rbuf_[0] == 6 ? 16 : 0;
      if (alen == 0 || rbuf_.size() < 1 + alen + 2) {
        co_return adapter::PacketResult{wire::MakeError(wire::Errc::kBadResponse)};
      }
      netaddr::Addr ip = alen == 4 ? netaddr::Addr::V4({rbuf_[1], rbuf_[2], rbuf_[3], rbuf_[4]})
                                   : netaddr::Addr::V6([&] {
                                       std::array<std::uint8_t, 16> a;
                                       std::copy_n(rbuf_.begin() + 1, 16, a.begin());
                                       return a;
                                     }());
      std::size_t at = 1 + alen + 2;
      std::size_t n = std::min(buf.size(), rbuf_.size() - at);
      std::memcpy(buf.data(), rbuf_.data() + at, n);
      co_return adapter::PacketResult{{}, n, Destination::FromIP(ip, wire::GetU16(rbuf_.data() + 1 + alen))};
    }
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    wbuf_ = {0x01};
    if (to.IsDomain()) {
      if (to.domain.size() > 255) co_return wire::MakeError(wire::Errc::kBadAddress);
      wbuf_.push_back(static_cast<std::uint8_t>(to.domain.size()));
      wbuf_.insert(wbuf_.end(), to.domain.begin(), to.domain.end());
    } else {
      auto b16 = to.ip.As16();
      bool v4 = to.ip.Is4();
      wbuf_.insert(wbuf_.end(), {0x00, static_cast<std::uint8_t>(v4 ? 4 : 6)});
      wbuf_.insert(wbuf_.end(), b16.begin() + (v4 ? 12 : 0), b16.end());
    }
    wire::AppendU16(wbuf_, to.port);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    if (wbuf_.size() > kMaxPayload) co_return wire::MakeError(wire::Errc::kTooLarge);
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }

 private:
  std::unique_ptr<SnellStream> s_;
  Bytes rbuf_, wbuf_;
};

// ---------------------------------------------------------------------------
// options and the outbound

struct Fields {
  std::string psk;
  std::int64_t version = 0;
  std::string obfs_mode;
  std::string obfs_host;
  static constexpr auto kFields = std::tuple{
      tree::Omitempty("psk", &Fields::psk), tree::Omitempty("version", &Fields::version),
      tree::Omitempty("obfs_mode", &Fields::obfs_mode), tree::Omitempty("obfs_host", &Fields::obfs_host)};
};

enum class Obfs { kNone, kHttp, kTls };

struct Options {
  transport::ServerOptions server;
  std::string psk;
  int version = 4;
  Obfs obfs = Obfs::kNone;
  std::string obfs_host;
};

failure::Result<Options> Decode(const tree::Tree& o, std::string_view path) {
  Options out;
  auto f = transport::DecodeServerOutbound<Fields>(o, path, out.server);
  if (!f) return std::unexpected(f.error());
  if (f->psk.empty()) return failure::Fail(KeyPath(path, "psk") + ": snell needs a psk");
  out.psk = std::move(f->psk);
  if (f->version != 0 && (f->version < 1 || f->version > 4)) {
    return failure::Fail(strfmt::Sprintf("%s: snell version %d is not supported (1 to 4 are)", KeyPath(path, "version"),
                                         f->version));
  }
  out.version = f->version == 0 ? 4 : static_cast<int>(f->version);
  if (f->obfs_mode == "http") {
    out.obfs = Obfs::kHttp;
  } else if (f->obfs_mode == "tls") {
    out.obfs = Obfs::kTls;
  } else if (!f->obfs_mode.empty() && f->obfs_mode != "none") {
    return failure::Fail(strfmt::Sprintf("%s: unknown obfs mode %q (\"http\" or \"tls\")", KeyPath(path, "obfs_mode"),
                                         f->obfs_mode));
  }
  out.obfs_host = f->obfs_host.empty() ? "www.bing.com" : std::move(f->obfs_host);
  if (out.obfs_host.size() > 255 || out.obfs_host.find_first_of("\r\n") != std::string::npos) {
    return failure::Fail(KeyPath(path, "obfs_host") + ": not a host name");
  }
  return out;
}

class Outbound final : public transport::ServerOutbound {
 public:
  Outbound(std::string tag, Options o, std::unique_ptr<transport::ServerDialer> d)
      // UDP is known for versions 1 to 3 only.
      : ServerOutbound("snell", std::move(tag), o.version < 4 ? adapter::Networks::Both() : adapter::Networks::TCPOnly(),
                       std::move(d)),
        o_(std::move(o)) {}

  Awaitable<failure::Result<StreamPtr>> DialStream(ConnContext& ctx, const Destination& dest) override {
    std::string host = dest.Host();
    if (host.empty() || host.size() > 255) co_return failure::Fail("snell: cannot carry the address " + dest.String());
    auto s = co_await Open(ctx, Command::kConnect, dest);
    if (!s) co_return std::unexpected(s.error());
    co_return StreamPtr(std::move(*s));
  }

  Awaitable<failure::Result<adapter::PacketConnPtr>> ListenPacket(ConnContext& ctx, const Destination& dest) override {
    if (o_.version >= 4) co_return co_await OutboundBase::ListenPacket(ctx, dest);
    auto s = co_await Open(ctx, Command::kUdp, dest);
    if (!s) co_return std::unexpected(s.error());
    co_return adapter::PacketConnPtr(std::make_unique<PacketConn>(std::move(*s)));
  }

 private:
  // The connection, the obfs layer, then the request and its answer.
  Awaitable<failure::Result<std::unique_ptr<SnellStream>>> Open(ConnContext& ctx, Command command,
                                                                const Destination& dest) {
    auto s = co_await dialer_->DialStream(ctx);
    if (!s) co_return std::unexpected(s.error());
    StreamPtr conn = std::move(*s);
    if (o_.obfs == Obfs::kHttp) conn = NewHttpObfs(std::move(conn), o_.obfs_host, o_.server.server_port);
    if (o_.obfs == Obfs::kTls) conn = NewTlsObfs(std::move(conn), o_.obfs_host);
    auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.server.dial.connect_timeout);
    adapter::Stream* raw = conn.get();
    auto r = co_await WithTimeout(Handshake(*raw, command, dest), limit);
    if (!r) {
      conn->Close();
      co_return std::unexpected(adapter::TimeoutError("snell handshake with " + dialer_->server().String()));
    }
    if (!*r) {
      conn->Close();
      co_return std::unexpected(r->error());
    }
    auto& h = **r;
    co_return std::make_unique<SnellStream>(std::move(conn), o_.version, std::move(h.writer), std::move(h.reader),
                                            std::move(h.in), std::move(h.first));
  }

  struct Opened {
    Crypter writer, reader;
    wire::ReadBuffer in;
    Bytes first;  // data after the status byte
  };

  // Sends the salt and the request, reads the server's salt and status.
  Awaitable<failure::Result<Opened>> Handshake(adapter::Stream& conn, Command command, Destination dest) {
    std::string what = "snell handshake with " + dialer_->server().String();
    Bytes out(kSaltSize);
    cipher::RandomBytes(out);
    auto writer = Crypter::New(o_.version, o_.psk, out);
    if (!writer) co_return std::unexpected(writer.error());
    Bytes header = RequestHeader(command, dest);
    SealFrame(o_.version, *writer, header.data(), header.size(), out);
    if (ErrorCode ec = co_await conn.WriteAll(asio::buffer(out))) co_return std::unexpected(wire::ToFailure(what, ec));

    wire::ReadBuffer in(4096, 64 * 1024);
    if (ErrorCode ec = co_await in.Fill(conn, kSaltSize)) co_return std::unexpected(wire::ToFailure(what, ec));
    auto reader = Crypter::New(o_.version, o_.psk, {in.buf.data() + in.pos, kSaltSize});
    if (!reader) co_return std::unexpected(reader.error());
    in.pos += kSaltSize;
    Bytes first;
    // The status byte may come in a frame of its own.
    while (first.empty()) {
      if (ErrorCode ec = co_await SnellStream::ReadFrame(*reader, o_.version, conn, in, first)) {
        co_return std::unexpected(wire::ToFailure(what, ec));
      }
    }
    if (first[0] == 0x02) {
      std::string msg;
      if (first.size() >= 3) msg.assign(first.begin() + 3, first.begin() + std::min<std::size_t>(first.size(), 3 + first[2]));
      co_return std::unexpected(adapter::CodedError(
          adapter::kErrRefused, strfmt::Sprintf("%s: the server refused %s: %q (code %d)", what, dest.String(), msg,
                                                first.size() > 1 ? first[1] : 0)));
    }
    if (first[0] != 0x00) {
      co_return std::unexpected(adapter::CodedError(adapter::kErrProtocol, what + ": unexpected answer to the request"));
    }
    first.erase(first.begin());
    co_return Opened{std::move(*writer), std::move(*reader), std::move(in), std::move(first)};
  }

  Options o_;
};

}  // namespace

Bytes TlsObfsHello(std::string_view host, cipher::ByteView payload) {
  const std::size_t n = payload.size(), h = host.size();
  Bytes b;
  b.reserve(217 + n + h);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  wire::AppendU16(b, static_cast<std::uint16_t>(212 + n + h));
  b.push_back(0x01);
  b.push_back(0x00);
  wire::AppendU16(b, static_cast<std::uint16_t>(208 + n + h));
  b.insert(b.end(), {0x03, 0x03});
  std::uint8_t random[32];
  cipher::RandomBytes(random);
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  random[0] = static_cast<std::uint8_t>(now >> 24);
  random[1] = static_cast<std::uint8_t>(now >> 16);
  random[2] = static_cast<std::uint8_t>(now >> 8);
  random[3] = static_cast<std::uint8_t>(now);
  b.insert(b.end(), random, random + 32);
  b.push_back(32);
  std::uint8_t session[32];
  cipher::RandomBytes(session);
  b.insert(b.end(), session, session + 32);
  static constexpr std::uint16_t kSuites[] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b,
                                              0xc02f, 0x009e, 0xc024, 0xc028, 0x006b, 0xc023, 0xc027,
                                              0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013, 0x0033,
                                              0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
  wire::AppendU16(b, sizeof kSuites);
  for (std::uint16_t s : kSuites) wire::AppendU16(b, s);
  b.insert(b.end(), {0x01, 0x00});
  wire::AppendU16(b, static_cast<std::uint16_t>(79 + n + h));
  // session_ticket carries the payload
  wire::AppendU16(b, 0x0023);
  wire::AppendU16(b, static_cast<std::uint16_t>(n));
  b.insert(b.end(), payload.begin(), payload.end());
  // server_name
  wire::AppendU16(b, 0x0000);
  wire::AppendU16(b, static_cast<std::uint16_t>(h + 5));
  wire::AppendU16(b, static_cast<std::uint16_t>(h + 3));
  b.push_back(0x00);
  wire::AppendU16(b, static_cast<std::uint16_t>(h));
  b.insert(b.end(), host.begin(), host.end());
  // ec_point_formats, supported_groups, signature_algorithms, encrypt_then_mac, extended_master_secret
  static constexpr std::uint8_t kTail[] = {
      0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      //
      0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  //
      0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03,
      0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
      0x00, 0x16, 0x00, 0x00,  //
      0x00, 0x17, 0x00, 0x00};
  b.insert(b.end(), std::begin(kTail), std::end(kTail));
  return b;
}

StreamPtr NewHttpObfs(StreamPtr inner, std::string host, std::uint16_t port) {
  return std::make_unique<HttpObfs>(std::move(inner), std::move(host), port);
}

StreamPtr NewTlsObfs(StreamPtr inner, std::string host) {
  return std::make_unique<TlsObfs>(std::move(inner), std::move(host));
}

void RegisterOutbound(adapter::Registries& registries) {
  transport::RegisterServerOutbound<Options, Outbound>(registries, "snell", Decode);
}

}  // namespace ostrel::proxycore::snell
